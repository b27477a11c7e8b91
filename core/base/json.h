// JSON helpers on top of nlohmann-json.
//
// Two key orders occur in the files this system writes: ascending byte order
// (`nlohmann::json`, whose objects are std::map) and a declared order
// (`nlohmann::ordered_json`). The writers below never throw: text that is not
// valid UTF-8 is written lossily, non-finite floats become null, and floats use
// the shortest round-trip form with a fraction or exponent ("1.0", "0.25", "1e21",
// "1.5e-7").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/base/error.h"

namespace vesk::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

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

// Strict parsing of one JSON document: no text after the value (white space aside),
// duplicate object keys refused ("duplicate field `x`"), nesting deeper than 128
// refused. Error messages follow the form "{what} at line {l} column {c}".
Result<Json> parse_strict(std::string_view text);
Result<OrderedJson> parse_strict_ordered(std::string_view text);

// Lenient parsing (last duplicate wins); same error messages as above.
Result<Json> parse(std::string_view text);

// Reading a record's fields out of a parsed object with the messages a strict
// record reader gives: "missing field `x`", "invalid type: integer `5`, expected a
// string", "invalid value: integer `-1`, expected u64", "unknown field `x`,
// expected one of `a`, `b`".
class FieldReader {
 public:
  // `object` must outlive the reader. A non-object gives an error on first use
  // ("invalid type: ..., expected struct {record}").
  FieldReader(const Json& object, std::string_view record_name);

  Result<std::string> string(std::string_view key) const;
  Result<std::optional<std::string>> opt_string(std::string_view key) const;  // absent or null
  Result<uint64_t> u64(std::string_view key) const;
  Result<std::optional<uint64_t>> opt_u64(std::string_view key) const;
  Result<int64_t> i64(std::string_view key) const;
  Result<uint32_t> u32(std::string_view key) const;
  Result<double> f64(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  // The raw value; "missing field `x`" when absent.
  Result<const Json*> value(std::string_view key) const;
  const Json* find(std::string_view key) const;  // nullptr when absent
  // Refuses keys outside `allowed` with the "unknown field" message.
  Status deny_unknown(std::initializer_list<std::string_view> allowed) const;

 private:
  const Json& object_;
  std::string record_;
};

// Describes a value the way the messages above do: "integer `5`", "string \"a\"",
// "boolean `true`", "map", "sequence", "null", "floating point `1.5`".
std::string describe(const Json& value);

}  // namespace vesk::json
