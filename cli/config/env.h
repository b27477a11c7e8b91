// The environment as the configuration reads it: through a lookup passed in, so
// that tests never touch the process environment, and warnings collected in a
// list that the front end prints as "[vesk] Warning: {}".
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::cli {

// Warnings of a configuration step, in the order they arose, without the
// "[vesk] Warning: " prefix.
using Warnings = std::vector<std::string>;

// Returns the raw value of an environment variable, or nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment (getenv).
EnvLookup process_env();
// A fixed set of variables; every other name is unset.
EnvLookup env_from_map(std::map<std::string, std::string, std::less<>> vars);

// The value of `name` when it is set and valid UTF-8; nothing otherwise (a value
// that is not valid UTF-8 counts as unset everywhere in the configuration).
std::optional<std::string> env_text(const EnvLookup& env, std::string_view name);

}  // namespace vesk::cli
