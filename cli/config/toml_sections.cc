/*
 * Turns parsed TOML nodes into typed values, and turns whatever does not fit into a message ending
 * with its line and column. read_section walks a table's entries in document order, matches each
 * key to a field and hands the value to that field's reader; the first failure stops the walk.
 * Readers know nothing of the key they serve: they report the value and its position, and
 * read_section adds the key's name afterwards by editing the finished text. The wording of the
 * messages is therefore something this code depends on, not just output.
 */
#include "cli/config/toml_sections.h"

#include "cli/config/values.h"
#include "core/base/json_fields.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

namespace vesk::cli {
namespace {

// Floats as the messages show them: always with a fraction or exponent.
std::string float_text(double v) {
  // NaN and the infinities are handled before formatting because their text has neither a point
  // nor, for "inf", an exponent, and would otherwise gain ".0" below.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::string s = fmt::format("{}", v);
  // 5.0 formats as "5" and becomes "5.0", so it cannot be mistaken for an integer; 1e+30 already
  // holds an "e" and stays as it is.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

template <class T>
std::string stream_text(const T& v) {
  std::ostringstream os;
  os << v;
  return os.str();
}

// The position comes last in the text, and naming_key relies on that to find where a key's name
// goes.
Error at(const toml::source_region& where, std::string message) {
  return Error(ErrorKind::InvalidInput, message + toml_position(where));
}

Error range_error(const toml::node& node, int64_t v, std::string_view expected) {
  return at(node.source(), fmt::format("invalid value: integer `{}`, expected {}", v, expected));
}

// TOML integers arrive as int64_t, so the range is checked at that width before narrowing: 300
// read as uint8_t is refused instead of wrapping to 44.
template <class T>
Result<T> read_int(const toml::node& node, std::string_view expected) {
  const auto* i = node.as_integer();
  if (i == nullptr) return std::unexpected(toml_type_error(node, expected));
  const int64_t v = i->get();
  if constexpr (std::is_signed_v<T>) {
    if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
      return std::unexpected(range_error(node, v, expected));
    }
  } else {
    // The sign is tested first because the cast would turn -1 into the largest uint64_t, which
    // passes the limit for a 64-bit target.
    if (v < 0 || static_cast<uint64_t>(v) > std::numeric_limits<T>::max()) {
      return std::unexpected(range_error(node, v, expected));
    }
  }
  return static_cast<T>(v);
}

// Recurses through arrays and tables. JSON has no date or time type, so those become strings, and
// a node of no type becomes null.
nlohmann::json to_json(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return node.as_string()->get();
    case toml::node_type::integer:
      return node.as_integer()->get();
    case toml::node_type::floating_point:
      return node.as_floating_point()->get();
    case toml::node_type::boolean:
      return node.as_boolean()->get();
    case toml::node_type::date:
      return stream_text(node.as_date()->get());
    case toml::node_type::time:
      return stream_text(node.as_time()->get());
    case toml::node_type::date_time:
      return stream_text(node.as_date_time()->get());
    case toml::node_type::array: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& e : *node.as_array()) out.push_back(to_json(e));
      return out;
    }
    case toml::node_type::table: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& [k, v] : *node.as_table()) out[std::string(k.str())] = to_json(v);
      return out;
    }
    case toml::node_type::none:
      break;
  }
  return nullptr;
}

// naming_key both writes this text and searches for it, so nested sections work only while the two
// uses share one spelling.
constexpr std::string_view kForKey = " for key `";

// The error of a value the reader of `key` refused, naming the key (see read_section).
// Errors that name no key of their own (an unknown field, a section that is no table)
// stay as they are.
Error naming_key(const Error& error, std::string_view key, bool section) {
  std::string message = error.message();
  if (section) {
    // The nested reader has already named its own key, so this level only prefixes it: "for key
    // `mode`" becomes "for key `edit.mode`", and one level further out "for key
    // `tools.edit.mode`". The search runs from the end because a quoted value earlier in the
    // message may contain the same words.
    const size_t at = message.rfind(kForKey);
    if (at == std::string::npos) return error;
    message.insert(at + kForKey.size(), fmt::format("{}.", key));
  } else {
    // The name goes just before the position, or at the end when there is none. Searching
    // backwards skips a string value that itself contains " at line ".
    size_t at = message.rfind(" at line ");
    if (at == std::string::npos) at = message.size();
    message.insert(at, fmt::format("{}{}`", kForKey, key));
  }
  return Error(ErrorKind::InvalidInput, std::move(message));
}

}  // namespace

std::vector<std::pair<const toml::key*, const toml::node*>> table_in_document_order(
    const toml::table& table) {
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  entries.reserve(table.size());
  // The pointers refer into the table, so the result must not outlive it.
  for (const auto& [k, v] : table) entries.emplace_back(&k, &v);
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.first->source().begin;
    const auto& pb = b.first->source().begin;
    return std::pair(pa.line, pa.column) < std::pair(pb.line, pb.column);
  });
  return entries;
}

std::string toml_position(const toml::source_region& where) {
  if (!where.begin) return "";
  return fmt::format(" at line {} column {}", where.begin.line, where.begin.column);
}

std::string expected_list(std::span<const std::string_view> words) {
  return json::expected_names(words);
}

// Where a value is shown, the kind comes first and a space follows; toml_type_error_redacted cuts
// there, so a new kind must keep that shape.
std::string describe_toml_value(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return "string " + json::debug_quote(node.as_string()->get());
    case toml::node_type::integer:
      return fmt::format("integer `{}`", node.as_integer()->get());
    case toml::node_type::floating_point:
      return fmt::format("floating point `{}`", float_text(node.as_floating_point()->get()));
    case toml::node_type::boolean:
      return fmt::format("boolean `{}`", node.as_boolean()->get());
    case toml::node_type::array:
      return "sequence";
    case toml::node_type::table:
      return "map";
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time:
      return "date-time";
    case toml::node_type::none:
      break;
  }
  return "unit value";
}

Error toml_type_error(const toml::node& node, std::string_view expected) {
  return at(node.source(),
            fmt::format("invalid type: {}, expected {}", describe_toml_value(node), expected));
}

Error toml_type_error_redacted(const toml::node& node, std::string_view expected) {
  std::string what = describe_toml_value(node);
  // Keep the kind of value ("string", "integer", ...) and drop the value itself.
  what = what.substr(0, what.find(' '));
  // The cut leaves only "floating" of "floating point `1.5`", so the second word is put back.
  // "sequence", "map" and "date-time" contain no space and come through whole.
  if (what == "floating") what = "floating point";
  return at(node.source(), fmt::format("invalid type: {}, expected {}", what, expected));
}

Error toml_unknown_variant(const toml::node& node, std::string_view value,
                           std::span<const std::string_view> words) {
  return at(node.source(),
            fmt::format("unknown variant `{}`, expected {}", value, expected_list(words)));
}

Error toml_wanted_string_or_table(const toml::node& node) {
  return at(node.source(), "wanted string or table");
}

Result<std::string> read_string(const toml::node& node) {
  if (const auto* s = node.as_string()) return s->get();
  return std::unexpected(toml_type_error(node, "a string"));
}

Result<bool> read_bool(const toml::node& node) {
  if (const auto* b = node.as_boolean()) return b->get();
  return std::unexpected(toml_type_error(node, "a boolean"));
}

Result<int32_t> read_i32(const toml::node& node) { return read_int<int32_t>(node, "i32"); }
Result<uint8_t> read_u8(const toml::node& node) { return read_int<uint8_t>(node, "u8"); }
Result<uint32_t> read_u32(const toml::node& node) { return read_int<uint32_t>(node, "u32"); }
Result<uint64_t> read_usize(const toml::node& node) { return read_int<uint64_t>(node, "usize"); }

Result<double> read_f64(const toml::node& node) {
  if (const auto* f = node.as_floating_point()) return f->get();
  // Lets a user write 1 for 1.0. Integers beyond 2^53 may be rounded to the nearest double.
  if (const auto* i = node.as_integer()) return static_cast<double>(i->get());
  return std::unexpected(toml_type_error(node, "f64"));
}

Result<uint64_t> read_size(const toml::node& node) {
  // Shared by negative integers and strings that are no size; other types get the type error
  // instead.
  const auto refused = [&node] {
    return std::unexpected(at(
        node.source(), fmt::format("invalid value: {}, expected a size: a whole number with an "
                                   "optional k, m or g suffix",
                                   describe_toml_value(node))));
  };
  if (const auto* n = node.as_integer()) {
    if (n->get() < 0) return refused();
    return static_cast<uint64_t>(n->get());
  }
  const auto* s = node.as_string();
  if (s == nullptr) return std::unexpected(toml_type_error(node, "a string or a whole number"));
  if (auto n = parse_size(s->get())) return *n;
  return refused();
}

Result<std::vector<std::string>> read_string_list(const toml::node& node) {
  const auto* arr = node.as_array();
  if (arr == nullptr) return std::unexpected(toml_type_error(node, "a sequence"));
  std::vector<std::string> out;
  out.reserve(arr->size());
  for (const auto& e : *arr) {
    auto s = read_string(e);
    // The error carries the element's position, not the array's, and the strings read so far are
    // dropped.
    if (!s) return fail(std::move(s.error()));
    out.push_back(std::move(*s));
  }
  return out;
}

Result<std::map<std::string, std::string>> read_string_map(const toml::node& node) {
  const auto* table = node.as_table();
  if (table == nullptr) return std::unexpected(toml_type_error(node, "a map"));
  std::map<std::string, std::string> out;
  // The resulting map is sorted either way; document order decides which of several bad values is
  // reported.
  for (const auto& [k, v] : table_in_document_order(*table)) {
    auto s = read_string(*v);
    if (!s) return fail(std::move(s.error()));
    out.emplace(std::string(k->str()), std::move(*s));
  }
  return out;
}

Result<std::map<std::string, SharedJson>> read_json_map(const toml::node& node) {
  const auto* table = node.as_table();
  if (table == nullptr) return std::unexpected(toml_type_error(node, "a map"));
  std::map<std::string, SharedJson> out;
  // The conversion has no failure to report, so the table's own order will do here.
  for (const auto& [k, v] : *table) out.emplace(std::string(k.str()), toml_to_json(v));
  return out;
}

SharedJson toml_to_json(const toml::node& node) {
  return std::make_shared<const nlohmann::json>(to_json(node));
}

Status read_section(const toml::node& section, std::string_view record,
                    std::span<const SectionField> fields) {
  const auto* table = section.as_table();
  if (table == nullptr) {
    return std::unexpected(toml_type_error(section, fmt::format("struct {}", record)));
  }
  for (const auto& [key, value] : table_in_document_order(*table)) {
    const auto it = std::find_if(fields.begin(), fields.end(),
                                 [&](const SectionField& f) { return f.key == key->str(); });
    // The position is the key's, not the value's, and the message has no "for key" part, so
    // enclosing sections pass it on unchanged.
    if (it == fields.end()) {
      std::vector<std::string_view> names;
      names.reserve(fields.size());
      for (const auto& f : fields) names.push_back(f.key);
      return std::unexpected(at(key->source(), fmt::format("unknown field `{}`, expected {}",
                                                           key->str(), expected_list(names))));
    }
    // Readers made by field() store as they go, so after a failure the values of earlier keys are
    // already set. Fields whose keys are absent from the table are not touched.
    if (auto st = it->read(*value); !st) {
      return std::unexpected(naming_key(st.error(), key->str(), it->section));
    }
  }
  return {};
}

}  // namespace vesk::cli
