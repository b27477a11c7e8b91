// The reader shared by every section of a configuration file. It checks one TOML
// table against a record's keys and converts each value to the key's type, with the
// messages users see:
//   unknown field `x`, expected one of `a`, `b`, `c`
//   invalid type: boolean `true`, expected a string
//   invalid value: integer `300`, expected u8
//   unknown variant `Full`, expected one of `off`, `evidence`, ...
// Each message ends with the position of the offending key or value
// (" at line L column C"). Keys are taken in document order and the first error
// ends the reading.
#pragma once

#include <toml++/toml.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/config/shared_json.h"

namespace vesk::cli {

using config::SharedJson;

// A TOML value handed from the file reader to a section reader; lets section
// headers name it without including toml++.
struct TomlValue {
  const toml::node& node;
};

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_list(std::span<const std::string_view> words);

// How the messages describe a value: "string \"x\"", "integer `5`",
// "floating point `1.5`", "boolean `true`", "sequence", "map", "date-time".
std::string describe_toml_value(const toml::node& node);

// "invalid type: {describe}, expected {expected}" at the value's position.
Error toml_type_error(const toml::node& node, std::string_view expected);
// The same without the value itself, for values that may be secrets
// ("invalid type: string, expected a map").
Error toml_type_error_redacted(const toml::node& node, std::string_view expected);

// The entries of a table in the order they were written (toml++ keeps them sorted
// by key; messages must name the first bad entry the user wrote).
std::vector<std::pair<const toml::key*, const toml::node*>> table_in_document_order(
    const toml::table& table);

// " at line L column C" for a source region, or "" when it has none.
std::string toml_position(const toml::source_region& where);

// Typed conversions of one value; the expected words are those of the messages.
Result<std::string> read_string(const toml::node& node);                    // "a string"
Result<bool> read_bool(const toml::node& node);                             // "a boolean"
Result<int32_t> read_i32(const toml::node& node);                           // "i32"
Result<uint8_t> read_u8(const toml::node& node);                            // "u8"
Result<uint32_t> read_u32(const toml::node& node);                          // "u32"
Result<uint64_t> read_usize(const toml::node& node);                        // "usize"
Result<double> read_f64(const toml::node& node);                            // "f64"; ints taken
Result<std::vector<std::string>> read_string_list(const toml::node& node);  // "a sequence"
Result<std::map<std::string, std::string>> read_string_map(const toml::node& node);  // "a map"
Result<std::map<std::string, SharedJson>> read_json_map(const toml::node& node);     // "a map"
// Any value as JSON: tables become objects, arrays arrays, date-times their TOML text.
SharedJson toml_to_json(const toml::node& node);

// One word of an enumeration, matched byte for byte. Another string fails with
// "unknown variant `{}`, expected {list}"; a value that is not a string with
// "wanted string or table" (a table with the type error).
template <class E>
Result<E> read_variant(const toml::node& node,
                       std::span<const std::pair<std::string_view, E>> words);

// One key of a record and what to do with its value.
struct SectionField {
  std::string_view key;
  std::function<Status(const toml::node&)> read;
  // A section of its own (`[tools.edit]`), whose reader names its keys itself.
  bool section = false;
};

// Reads a section: it must be a table ("invalid type: ..., expected struct
// {record}"), every key must be one of `fields` (listed in their order in the
// unknown-key message), and each value goes to its field's reader. A value the reader
// refuses is named by its key before its position ("... for key `max_tokens` at line 2
// column 14"); a section of its own puts its name in front ("for key `tools.edit.mode`").
Status read_section(const toml::node& section, std::string_view record,
                    std::span<const SectionField> fields);

// A field that stores the converted value into an optional member.
template <class T, class Read>
SectionField field(std::string_view key, std::optional<T>& out, Read read) {
  return {key, [&out, read](const toml::node& n) -> Status {
            auto v = read(n);
            if (!v) return fail(std::move(v.error()));
            out = std::move(*v);
            return {};
          }};
}

// The same for a key that holds a section of its own, read by `read` with read_section.
template <class T, class Read>
SectionField subsection(std::string_view key, std::optional<T>& out, Read read) {
  SectionField f = field(key, out, read);
  f.section = true;
  return f;
}

// A size: a whole number of 0 or more, or a string that is a size text (parse_size)
// ("invalid type: ..., expected a string or a whole number"; "invalid value: string
// \"lots\", expected a size: a whole number with an optional k, m or g suffix", and the
// same for a negative number).
Result<uint64_t> read_size(const toml::node& node);

// ---- template implementation ----

Error toml_unknown_variant(const toml::node& node, std::string_view value,
                           std::span<const std::string_view> words);
Error toml_wanted_string_or_table(const toml::node& node);

template <class E>
Result<E> read_variant(const toml::node& node,
                       std::span<const std::pair<std::string_view, E>> words) {
  if (const auto* s = node.as_string()) {
    for (const auto& [w, v] : words) {
      if (s->get() == w) return v;
    }
    std::vector<std::string_view> names;
    names.reserve(words.size());
    for (const auto& [w, v] : words) names.push_back(w);
    return std::unexpected(toml_unknown_variant(node, s->get(), names));
  }
  if (node.is_table()) return std::unexpected(toml_type_error(node, "a string"));
  return std::unexpected(toml_wanted_string_or_table(node));
}

}  // namespace vesk::cli
