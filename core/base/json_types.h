// The two JSON value types of this system, without the weight of
// <nlohmann/json.hpp>. Two key orders occur in the files this system writes:
// ascending byte order (`Json`, whose objects are std::map) and a declared order
// (`OrderedJson`).
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace vesk::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

}  // namespace vesk::json
