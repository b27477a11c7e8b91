/*
 * Opens libcurl at run time, looks up each needed function by name and hands callers a table of
 * pointers. The first call to curl_library() does the work in load(), and the outcome, table or
 * error text, stays in one static that later calls read. Global initialisation runs only after
 * every lookup has succeeded.
 */
#include "core/llm/curl_library.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace vesk::llm {
namespace {

// The soname of the libcurl ABI this program is built against.
constexpr const char* kSoname = "libcurl.so.4";

struct Loaded {
  CurlLibrary library{};
  std::string error;  // empty when loaded
};

// F is deduced from the slot, so each pointer keeps its declared libcurl type. Only the first
// missing name is recorded, because later failures find error already filled.
template <class F>
bool resolve(void* handle, const char* name, F& slot, std::string& error) {
  slot = reinterpret_cast<F>(dlsym(handle, name));
  if (slot == nullptr && error.empty()) error = std::string("missing function ") + name;
  return slot != nullptr;
}

Loaded load() {
  Loaded out;
  // RTLD_NOW makes unresolved symbols fail here instead of at a later call; RTLD_LOCAL keeps
  // libcurl's symbols out of lookups by other libraries.
  void* handle = dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    out.error = reason != nullptr ? reason : kSoname;
    return out;
  }
  CurlLibrary& c = out.library;
  std::string& e = out.error;
  // Kept out of the table because it is called once, below.
  decltype(&::curl_global_init) global_init = nullptr;
  resolve(handle, "curl_global_init", global_init, e);
  resolve(handle, "curl_easy_init", c.easy_init, e);
  resolve(handle, "curl_easy_cleanup", c.easy_cleanup, e);
  resolve(handle, "curl_easy_reset", c.easy_reset, e);
  resolve(handle, "curl_easy_setopt", c.easy_setopt, e);
  resolve(handle, "curl_easy_getinfo", c.easy_getinfo, e);
  resolve(handle, "curl_easy_strerror", c.easy_strerror, e);
  resolve(handle, "curl_multi_init", c.multi_init, e);
  resolve(handle, "curl_multi_cleanup", c.multi_cleanup, e);
  resolve(handle, "curl_multi_add_handle", c.multi_add_handle, e);
  resolve(handle, "curl_multi_remove_handle", c.multi_remove_handle, e);
  resolve(handle, "curl_multi_perform", c.multi_perform, e);
  resolve(handle, "curl_multi_poll", c.multi_poll, e);
  resolve(handle, "curl_multi_wakeup", c.multi_wakeup, e);
  resolve(handle, "curl_multi_info_read", c.multi_info_read, e);
  resolve(handle, "curl_multi_strerror", c.multi_strerror, e);
  resolve(handle, "curl_share_init", c.share_init, e);
  resolve(handle, "curl_share_cleanup", c.share_cleanup, e);
  resolve(handle, "curl_share_setopt", c.share_setopt, e);
  resolve(handle, "curl_slist_append", c.slist_append, e);
  resolve(handle, "curl_slist_free_all", c.slist_free_all, e);
  // Must precede the call below: global_init is null if its lookup failed.
  if (!e.empty()) return out;
  if (global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) e = "global initialisation failed";
  return out;
}

}  // namespace

// A function-local static is initialised once even when threads race, the others waiting for
// load() to finish. A failure is kept too, so later calls report the same error without retrying.
Result<const CurlLibrary*> curl_library() {
  // Process-wide by nature: libcurl's global state is itself process-wide.
  static const Loaded loaded = load();
  if (!loaded.error.empty()) return failf("cannot load libcurl: {}", loaded.error);
  return &loaded.library;
}

}  // namespace vesk::llm
