// Reading a record's fields out of a parsed JSON value, and the messages of a
// strict record reader for records read by hand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/json_types.h"

namespace vesk::json {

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

// `s` in double quotes as error messages show a text: backslash, quote and control
// characters escaped ("\n", "\u{1b}"), invalid UTF-8 replaced.
std::string debug_quote(std::string_view s);

}  // namespace vesk::json
