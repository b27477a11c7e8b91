/*
 * Converts parsed JSON values into typed record fields, or into errors with one fixed wording. A
 * reader method goes through required() or optional(), which look the key up and hand the value to
 * an as_*_t converter; that converter returns the typed value or an error built from describe_t().
 * The templates serve both key orders, and the plain overloads and the explicit instantiations at
 * the end make them usable elsewhere. A reader holds only a reference to the object and the record
 * name, so its methods can be called in any order.
 */
#include "core/base/json_fields.h"

#include <fmt/format.h>

#include <climits>
#include <nlohmann/json.hpp>

#include "core/base/json_writer.h"
#include "core/base/text.h"

namespace vesk::json {
namespace {

// Names a value's kind and, for scalars, its content, as the "invalid type" messages need it.
// Arrays and objects give only a word, so a large value can't flood a message.
template <class J>
std::string describe_t(const J& v) {
  using nlohmann::detail::value_t;
  switch (v.type()) {
    case value_t::null:
    case value_t::discarded:
      return "null";
    case value_t::boolean:
      return v.template get<bool>() ? "boolean `true`" : "boolean `false`";
    case value_t::number_integer:
      return fmt::format("integer `{}`", v.template get<int64_t>());
    case value_t::number_unsigned:
      return fmt::format("integer `{}`", v.template get<uint64_t>());
    // format_float() keeps the number as the writers print it, such as `1e21`.
    case value_t::number_float:
      return fmt::format("floating point `{}`", format_float(v.template get<double>()));
    case value_t::string:
      return "string " + debug_quote(v.template get_ref<const std::string&>());
    case value_t::binary:
      return "byte array";
    case value_t::array:
      return "sequence";
    case value_t::object:
      return "map";
  }
  // The switch has no default, so a compiler can warn when a kind is left out; this return covers
  // a value outside the enum.
  return "null";
}

template <class J>
Error invalid_type_t(const J& v, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", describe_t(v), expected));
}

// For a number of the right kind but out of range. T keeps the caller's signedness, so -1 prints
// as `-1` and 18446744073709551615 prints in full.
template <class T>
Error invalid_value_int(T n, std::string_view expected) {
  return Error(fmt::format("invalid value: integer `{}`, expected {}", n, expected));
}

template <class J>
Result<std::string> as_string_t(const J& v) {
  if (!v.is_string()) return fail(invalid_type_t(v, "a string"));
  return v.template get<std::string>();
}

template <class J>
Result<bool> as_bool_t(const J& v) {
  if (!v.is_boolean()) return fail(invalid_type_t(v, "a boolean"));
  return v.template get<bool>();
}

template <class J>
Result<uint64_t> as_u64_t(const J& v) {
  // is_number_integer() is true for unsigned values too, so this test must come first. Read as
  // int64_t, 18446744073709551615 would become -1 and be refused.
  if (v.is_number_unsigned()) return v.template get<uint64_t>();
  // A value built in code from an int is stored as signed even when it is not negative, so signed
  // numbers are accepted from 0 up. Floats fail below, even 5.0.
  if (v.is_number_integer()) {
    const auto n = v.template get<int64_t>();
    if (n < 0) return fail(invalid_value_int(n, "u64"));
    return static_cast<uint64_t>(n);
  }
  return fail(invalid_type_t(v, "u64"));
}

template <class J>
Result<int64_t> as_i64_t(const J& v) {
  if (v.is_number_unsigned()) {
    const auto n = v.template get<uint64_t>();
    // Compared as unsigned, since a cast to int64_t first would hide the overflow:
    // 9223372036854775807 passes and 9223372036854775808 is refused.
    if (n > static_cast<uint64_t>(INT64_MAX)) return fail(invalid_value_int(n, "i64"));
    return static_cast<int64_t>(n);
  }
  if (v.is_number_integer()) return v.template get<int64_t>();
  return fail(invalid_type_t(v, "i64"));
}

template <class J>
Result<uint32_t> as_u32_t(const J& v) {
  // Both non-negative storage kinds are widened to 64 bits before the range test, so 4294967296 is
  // refused instead of being cut to 0.
  if (v.is_number_unsigned() || (v.is_number_integer() && v.template get<int64_t>() >= 0)) {
    const auto n = v.template get<uint64_t>();
    if (n > UINT32_MAX) return fail(invalid_value_int(n, "u32"));
    return static_cast<uint32_t>(n);
  }
  // Only negative integers get this far, and they are reported as a bad value, not a bad type.
  if (v.is_number_integer()) return fail(invalid_value_int(v.template get<int64_t>(), "u32"));
  return fail(invalid_type_t(v, "u32"));
}

// Integers are accepted, but above 2^53 they may be rounded: 9007199254740993 becomes
// 9007199254740992.
template <class J>
Result<double> as_f64_t(const J& v) {
  if (v.is_number_float()) return v.template get<double>();
  if (v.is_number_unsigned()) return static_cast<double>(v.template get<uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.template get<int64_t>());
  return fail(invalid_type_t(v, "f64"));
}

}  // namespace

std::string describe(const Json& value) { return describe_t(value); }
std::string describe(const OrderedJson& value) { return describe_t(value); }

Error invalid_type(const Json& value, std::string_view expected) {
  return invalid_type_t(value, expected);
}
Error invalid_type(const OrderedJson& value, std::string_view expected) {
  return invalid_type_t(value, expected);
}
Error invalid_length(size_t len, std::string_view expected) {
  return Error(fmt::format("invalid length {}, expected {}", len, expected));
}
Error missing_field(std::string_view key) { return Error(fmt::format("missing field `{}`", key)); }
Error duplicate_field(std::string_view key) {
  return Error(fmt::format("duplicate field `{}`", key));
}
// An empty list falls through to the last form and gives a bare "one of ", so unknown_field()
// handles that case itself.
std::string expected_names(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}
Error unknown_field(std::string_view key, std::span<const std::string_view> allowed) {
  if (allowed.empty()) return Error(fmt::format("unknown field `{}`, there are no fields", key));
  return Error(fmt::format("unknown field `{}`, expected {}", key, expected_names(allowed)));
}
Error unknown_field(std::string_view key, std::initializer_list<std::string_view> allowed) {
  // The span only views the caller's list, which outlives this call; the message is complete
  // before it returns.
  return unknown_field(key, std::span<const std::string_view>(allowed.begin(), allowed.size()));
}
Error unknown_variant(std::string_view word, std::span<const std::string_view> allowed) {
  return Error(fmt::format("unknown variant `{}`, expected {}", word, expected_names(allowed)));
}

// The converters above are local to this file, so these overloads are how other code reaches them,
// one for each key order.
Result<std::string> as_string(const Json& v) { return as_string_t(v); }
Result<std::string> as_string(const OrderedJson& v) { return as_string_t(v); }
Result<uint64_t> as_u64(const Json& v) { return as_u64_t(v); }
Result<uint64_t> as_u64(const OrderedJson& v) { return as_u64_t(v); }
Result<int64_t> as_i64(const Json& v) { return as_i64_t(v); }
Result<int64_t> as_i64(const OrderedJson& v) { return as_i64_t(v); }
Result<uint32_t> as_u32(const Json& v) { return as_u32_t(v); }
Result<uint32_t> as_u32(const OrderedJson& v) { return as_u32_t(v); }
Result<double> as_f64(const Json& v) { return as_f64_t(v); }
Result<double> as_f64(const OrderedJson& v) { return as_f64_t(v); }
Result<bool> as_bool(const Json& v) { return as_bool_t(v); }
Result<bool> as_bool(const OrderedJson& v) { return as_bool_t(v); }

// ---------------------------------------------------------------------------
// BasicFieldReader

template <class J>
BasicFieldReader<J>::BasicFieldReader(const J& object, std::string_view record_name)
    : object_(object), record_(record_name) {}

// The check is made on use and not in the constructor, which has no way to return an error.
template <class J>
Status BasicFieldReader<J>::check_object() const {
  if (!object_.is_object()) return fail(invalid_type_t(object_, "struct " + record_));
  return {};
}

// The pointer refers into the object itself, so it is valid only while that object lives and is
// not changed. nullptr stands for both an absent key and a non-object; callers that must tell them
// apart run check_object() first.
template <class J>
const J* BasicFieldReader<J>::find(std::string_view key) const {
  if (!object_.is_object()) return nullptr;
  const auto& obj = object_.template get_ref<const typename J::object_t&>();
  // The two object types store their members differently, so the choice is made at compile time: a
  // map lookup for Json, a scan that returns the first match for the ordered form.
  if constexpr (std::is_same_v<J, Json>) {
    const auto it = obj.find(key);  // sorted map with a transparent comparator
    return it == obj.end() ? nullptr : &it->second;
  } else {
    for (const auto& kv : obj) {  // declared order: records are small
      if (kv.first == key) return &kv.second;
    }
    return nullptr;
  }
}

template <class J>
Result<const J*> BasicFieldReader<J>::value(std::string_view key) const {
  // Must precede find(), or an array would be reported as a missing field instead of as the wrong
  // type.
  if (auto s = check_object(); !s) return fail(std::move(s.error()));
  const J* v = find(key);
  if (!v) return fail(missing_field(key));
  return v;
}

namespace {

// Runs `convert` on a required field.
template <class T, class J, class F>
Result<T> required(const BasicFieldReader<J>& r, std::string_view key, F convert) {
  // value() has already dealt with a non-object and an absent key, so the pointer is not null
  // here. A JSON null does reach `convert`, which refuses it as a wrong type.
  auto v = r.value(key);
  if (!v) return fail(std::move(v).error());
  return convert(**v);
}

// Runs `convert` on an optional field: absent and null give nullopt.
template <class T, class J, class F>
Result<std::optional<T>> optional(const BasicFieldReader<J>& r, std::string_view key, F convert) {
  // find() gives nullptr for a non-object, so without this check an array would read as a record
  // whose optional fields are all absent.
  if (auto s = r.check_object(); !s) return fail(std::move(s.error()));
  const J* v = r.find(key);
  if (!v || v->is_null()) return std::optional<T>();
  // A value that is present but of the wrong type is an error and doesn't fall back to nullopt.
  auto x = convert(*v);
  if (!x) return fail(std::move(x).error());
  return std::optional<T>(std::move(*x));
}

}  // namespace

// In this and the following getters the result type is spelled out because it can't be deduced
// from the arguments; the converter fixes the accepted kinds and the messages.
template <class J>
Result<std::string> BasicFieldReader<J>::string(std::string_view key) const {
  return required<std::string>(*this, key, as_string_t<J>);
}
template <class J>
Result<std::optional<std::string>> BasicFieldReader<J>::opt_string(std::string_view key) const {
  return optional<std::string>(*this, key, as_string_t<J>);
}
template <class J>
Result<uint64_t> BasicFieldReader<J>::u64(std::string_view key) const {
  return required<uint64_t>(*this, key, as_u64_t<J>);
}
template <class J>
Result<std::optional<uint64_t>> BasicFieldReader<J>::opt_u64(std::string_view key) const {
  return optional<uint64_t>(*this, key, as_u64_t<J>);
}
template <class J>
Result<int64_t> BasicFieldReader<J>::i64(std::string_view key) const {
  return required<int64_t>(*this, key, as_i64_t<J>);
}
template <class J>
Result<std::optional<int64_t>> BasicFieldReader<J>::opt_i64(std::string_view key) const {
  return optional<int64_t>(*this, key, as_i64_t<J>);
}
template <class J>
Result<uint32_t> BasicFieldReader<J>::u32(std::string_view key) const {
  return required<uint32_t>(*this, key, as_u32_t<J>);
}
template <class J>
Result<double> BasicFieldReader<J>::f64(std::string_view key) const {
  return required<double>(*this, key, as_f64_t<J>);
}
template <class J>
Result<bool> BasicFieldReader<J>::boolean(std::string_view key) const {
  return required<bool>(*this, key, as_bool_t<J>);
}
template <class J>
Result<std::optional<bool>> BasicFieldReader<J>::opt_boolean(std::string_view key) const {
  return optional<bool>(*this, key, as_bool_t<J>);
}

// Walks the object in its own order and stops at the first key not listed. For
// {"zz":1,"b":2,"a":3} with only "a" allowed, the ordered form reports `zz` and the sorted form
// `b`. A key with a null value still counts as present.
template <class J>
Status BasicFieldReader<J>::deny_unknown(std::initializer_list<std::string_view> allowed) const {
  if (auto s = check_object(); !s) return s;
  for (auto it = object_.begin(); it != object_.end(); ++it) {
    bool known = false;
    for (auto name : allowed) known = known || name == it.key();
    if (!known) return fail(unknown_field(it.key(), allowed));
  }
  return {};
}

// The member definitions are in this file and the header declares both instantiations extern, so
// other files link to these two. Another JSON type would need its own line here and in the header.
template class BasicFieldReader<Json>;
template class BasicFieldReader<OrderedJson>;

std::string debug_quote(std::string_view raw) {
  // Invalid bytes are replaced before the loop because the decode below is dereferenced without a
  // check and relies on valid UTF-8.
  const std::string valid = text::is_valid_utf8(raw) ? std::string(raw) : text::lossy_utf8(raw);
  std::string out = "\"";
  size_t i = 0;
  while (i < valid.size()) {
    const auto d = *text::decode_char(valid, i);
    const char32_t c = d.code_point;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
        } else {
          // Copies the character's original bytes, so non-ASCII text stays readable and needs no
          // encoding again.
          out.append(valid, i, d.length);
        }
    }
    // The length is in bytes, not characters, which keeps `i` at the start of a character for the
    // next decode.
    i += d.length;
  }
  out += '"';
  return out;
}

}  // namespace vesk::json
