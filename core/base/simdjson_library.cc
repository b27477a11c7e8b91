#include "core/base/simdjson_library.h"

#include <dlfcn.h>
#include <simdjson.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace vesk::base {
namespace {

// The soname of the library ABI the program is built against.
constexpr const char* kSoname = "libsimdjson.so.14";

using ActiveFn = simdjson::internal::atomic_ptr<const simdjson::implementation>& (*)();
using ValidateFn = bool (*)(const char*, size_t) noexcept;
using FromCharsFn = double (*)(const char*) noexcept;
using FromCharsEndFn = double (*)(const char*, const char*) noexcept;

struct Loaded {
  ActiveFn active = nullptr;
  ValidateFn validate = nullptr;
  FromCharsFn from_chars = nullptr;
  FromCharsEndFn from_chars_end = nullptr;
  const simdjson::internal::error_code_info* error_codes = nullptr;
  std::string error;  // empty when loaded
};

Loaded load() {
  Loaded out;
  void* handle = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = ::dlerror();
    out.error = reason != nullptr ? reason : kSoname;
    return out;
  }
  // The linker names of the functions defined below and of the error table.
  out.active = reinterpret_cast<ActiveFn>(
      ::dlsym(handle, "_ZN8simdjson25get_active_implementationEv"));
  out.validate = reinterpret_cast<ValidateFn>(::dlsym(handle, "_ZN8simdjson13validate_utf8EPKcm"));
  out.from_chars =
      reinterpret_cast<FromCharsFn>(::dlsym(handle, "_ZN8simdjson8internal10from_charsEPKc"));
  out.from_chars_end =
      reinterpret_cast<FromCharsEndFn>(::dlsym(handle, "_ZN8simdjson8internal10from_charsEPKcS2_"));
  out.error_codes = static_cast<const simdjson::internal::error_code_info*>(
      ::dlsym(handle, "_ZN8simdjson8internal11error_codesE"));
  if (out.active == nullptr || out.validate == nullptr || out.from_chars == nullptr ||
      out.from_chars_end == nullptr || out.error_codes == nullptr)
    out.error = std::string("missing symbol in ") + kSoname;
  return out;
}

const Loaded& library() {
  // Process-wide by nature, as the library itself is.
  static const Loaded loaded = load();
  return loaded;
}

// Without the library there is no answer to give: a JSON line would read as malformed
// and valid text as invalid, and callers would act on that. The program stops instead.
const Loaded& required() {
  const Loaded& l = library();
  if (!l.error.empty()) {
    std::fprintf(stderr, "Error: cannot load libsimdjson: %s\n", l.error.c_str());
    std::abort();
  }
  return l;
}

}  // namespace

Status load_simdjson() {
  const Loaded& l = library();
  if (!l.error.empty()) return failf("cannot load libsimdjson: {}", l.error);
  return {};
}

const char* simdjson_error_message(int code) {
  if (code < 0 || code >= static_cast<int>(simdjson::NUM_ERROR_CODES)) return "unknown error";
  return required().error_codes[code].message;
}

}  // namespace vesk::base

// The definitions the program's calls bind to, in place of the library's. (The
// number-parsing fallbacks are called only from header code that unoptimised builds
// keep.)
namespace simdjson {

internal::atomic_ptr<const implementation>& get_active_implementation() {
  return vesk::base::required().active();
}

bool validate_utf8(const char* buf, size_t len) noexcept {
  return vesk::base::required().validate(buf, len);
}

namespace internal {

double from_chars(const char* first) noexcept { return vesk::base::required().from_chars(first); }

double from_chars(const char* first, const char* end) noexcept {
  return vesk::base::required().from_chars_end(first, end);
}

}  // namespace internal

}  // namespace simdjson
