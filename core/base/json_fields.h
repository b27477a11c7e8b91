// JSON helpers on top of nlohmann-json.
//
// Two key orders occur in the files this system writes: ascending byte order
// (`nlohmann::json`, whose objects are std::map) and a declared order
// (`nlohmann::ordered_json`). The writers below never throw: text that is not
// valid UTF-8 is written lossily, non-finite floats become null, and floats use
// the shortest round-trip form with a fraction or exponent ("1.0", "0.25", "1e21",
// "1.5e-7").
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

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

// For a decimal number text (optional "-", digits, fraction, exponent) whose value a
// double cannot hold: true when it is too large, false when too small (it reads as
// zero). Decided by the value, mantissa and exponent together.
bool number_text_overflows(std::string_view num);

// The float form above for one number ("1.0", "1e21"); "null" when not finite.
std::string format_float(double v);
// `s` as a JSON string literal with quotes, escaped the same way as dump().
std::string quote(std::string_view s);
// `s` in double quotes as error messages show a text: backslash, quote and control
// characters escaped ("\n", "\u{1b}"), invalid UTF-8 replaced.
std::string debug_quote(std::string_view s);

// Strict parsing of one JSON document: no text after the value (white space aside),
// duplicate object keys refused ("duplicate field `x`"), nesting of 128 arrays/objects
// or more refused ("recursion limit exceeded"; 127 levels are accepted). Error messages
// follow the form "{what} at line {l} column {c}", where the column counts the bytes of
// the line up to and including the offending one ("EOF while parsing a value at line 1
// column 0" for empty input, "trailing characters at line 1 column 3" for "1 x").
// Integers that fit u64 or i64 stay integers ("-0" and the others become doubles);
// numbers with a fraction or exponent are doubles; a double that overflows is "number
// out of range". Strings must be valid UTF-8 ("invalid unicode code point") and may not
// hold lone surrogate escapes ("lone leading surrogate in hex escape").
Result<Json> parse_strict(std::string_view text);
Result<OrderedJson> parse_strict_ordered(std::string_view text);

// Lenient parsing (last duplicate wins); otherwise the same rules and messages.
Result<Json> parse(std::string_view text);
Result<OrderedJson> parse_ordered(std::string_view text);

// Reading a record's fields out of a parsed object with the messages a strict
// record reader gives: "missing field `x`", "invalid type: integer `5`, expected a
// string", "invalid value: integer `-1`, expected u64", "unknown field `x`, expected
// `a` or `b`". The messages carry no position. Works on both key orders; use the
// ordered one when "the first unknown field" must be the first in document order.
template <class J>
class BasicFieldReader {
 public:
  // `object` must outlive the reader. A non-object gives an error on every use
  // ("invalid type: sequence, expected struct {record}").
  BasicFieldReader(const J& object, std::string_view record_name);

  // The not-an-object error above, or success.
  Status check_object() const;

  Result<std::string> string(std::string_view key) const;                     // "a string"
  Result<std::optional<std::string>> opt_string(std::string_view key) const;  // absent or null
  Result<uint64_t> u64(std::string_view key) const;
  Result<std::optional<uint64_t>> opt_u64(std::string_view key) const;
  Result<int64_t> i64(std::string_view key) const;
  Result<std::optional<int64_t>> opt_i64(std::string_view key) const;
  Result<uint32_t> u32(std::string_view key) const;
  Result<double> f64(std::string_view key) const;    // integers are accepted too
  Result<bool> boolean(std::string_view key) const;  // "a boolean"
  Result<std::optional<bool>> opt_boolean(std::string_view key) const;
  // The raw value; "missing field `x`" when absent.
  Result<const J*> value(std::string_view key) const;
  const J* find(std::string_view key) const;  // nullptr when absent or not an object
  // Refuses the first key (in the object's order) outside `allowed` with the
  // "unknown field" message.
  Status deny_unknown(std::initializer_list<std::string_view> allowed) const;

 private:
  const J& object_;
  std::string record_;
};
extern template class BasicFieldReader<Json>;
extern template class BasicFieldReader<OrderedJson>;
using FieldReader = BasicFieldReader<Json>;
using OrderedFieldReader = BasicFieldReader<OrderedJson>;

// Converting one value with the same messages ("invalid type: null, expected u64").
Result<std::string> as_string(const Json& v);
Result<std::string> as_string(const OrderedJson& v);
Result<uint64_t> as_u64(const Json& v);
Result<uint64_t> as_u64(const OrderedJson& v);
Result<int64_t> as_i64(const Json& v);
Result<int64_t> as_i64(const OrderedJson& v);
Result<uint32_t> as_u32(const Json& v);
Result<uint32_t> as_u32(const OrderedJson& v);
Result<double> as_f64(const Json& v);
Result<double> as_f64(const OrderedJson& v);
Result<bool> as_bool(const Json& v);
Result<bool> as_bool(const OrderedJson& v);

// Describes a value the way the messages above do: "integer `5`", "string \"a\"",
// "boolean `true`", "map", "sequence", "null", "floating point `1.5`".
std::string describe(const Json& value);
std::string describe(const OrderedJson& value);

// The reader's messages, for records read by hand (e.g. from an array form).
// "invalid type: {describe}, expected {expected}"
Error invalid_type(const Json& value, std::string_view expected);
Error invalid_type(const OrderedJson& value, std::string_view expected);
// "invalid length {len}, expected {expected}"
Error invalid_length(size_t len, std::string_view expected);
Error missing_field(std::string_view key);    // "missing field `x`"
Error duplicate_field(std::string_view key);  // "duplicate field `x`"
// "unknown field `x`, expected `a`" / "... expected `a` or `b`" / "... expected one of
// `a`, `b`, `c`" / "unknown field `x`, there are no fields".
Error unknown_field(std::string_view key, std::initializer_list<std::string_view> allowed);
Error unknown_field(std::string_view key, std::span<const std::string_view> allowed);
// "unknown variant `x`, expected ..." with the names listed as above.
Error unknown_variant(std::string_view word, std::span<const std::string_view> allowed);
// The list of an unknown-name message: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names(std::span<const std::string_view> names);

}  // namespace vesk::json
