/*
 * Makes closures that look up variables in the live process environment or in a fixed map, and
 * filters either one's answers down to valid UTF-8.
 */
#include "cli/config/env.h"

#include <cstdlib>
#include <utility>

#include "core/base/text.h"

namespace vesk::cli {

EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a null-terminated name, which a string_view does not promise, hence the
    // temporary string.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

EnvLookup env_from_map(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

std::optional<std::string> env_text(const EnvLookup& env, std::string_view name) {
  auto v = env(name);
  if (!v || !text::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

}  // namespace vesk::cli
