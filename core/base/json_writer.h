// Writing JSON text. The writers never throw: text that is not valid UTF-8 is
// written lossily, non-finite floats become null, and floats use the shortest
// round-trip form with a fraction or exponent ("1.0", "0.25", "1e21", "1.5e-7").
// Objects are written in the key order of the value's type (see json_types.h).
#pragma once

#include <string>
#include <string_view>

#include "core/base/json_types.h"

namespace vesk::json {

// Compact text, no spaces.
std::string dump(const Json& value);
std::string dump(const OrderedJson& value);
// Pretty text with a two-space indent and ": " after keys; "[]" and "{}" when empty.
std::string dump_pretty(const Json& value);
std::string dump_pretty(const OrderedJson& value);
// Appends the compact form to `out` (no temporary string).
void dump_to(std::string& out, const Json& value);
void dump_to(std::string& out, const OrderedJson& value);

// The float form above for one number ("1.0", "1e21"); "null" when not finite.
std::string format_float(double v);
// `s` as a JSON string literal with quotes, escaped the same way as dump().
std::string quote(std::string_view s);

}  // namespace vesk::json
