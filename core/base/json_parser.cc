#include "core/base/json.h"

#include <fmt/format.h>

#include <charconv>
#include <climits>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "core/base/text.h"

namespace vesk::json {
namespace {

// ---------------------------------------------------------------------------
// Writing

void write_float(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // The shortest round-trip digits come from to_chars in scientific form
  // ("1.2345e+02"); they are then laid out the way ryu's format64 does.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const size_t e_pos = sci.find('e');
  char digits[32];
  int length = 0;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits[length++] = c;
  }
  int exp10 = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
  // value = 0.d1d2...dn * 10^kk; k is the exponent of the last digit.
  const int kk = exp10 + 1;
  const int k = kk - length;
  if (0 <= k && kk <= 16) {
    out.append(digits, static_cast<size_t>(length));
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    out.append(digits, static_cast<size_t>(kk));
    out += '.';
    out.append(digits + kk, static_cast<size_t>(length - kk));
  } else if (-5 < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out.append(digits, static_cast<size_t>(length));
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits + 1, static_cast<size_t>(length - 1));
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
}

void write_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    const char* esc = nullptr;
    switch (b) {
      case '"':
        esc = "\\\"";
        break;
      case '\\':
        esc = "\\\\";
        break;
      case '\n':
        esc = "\\n";
        break;
      case '\r':
        esc = "\\r";
        break;
      case '\t':
        esc = "\\t";
        break;
      case '\b':
        esc = "\\b";
        break;
      case '\f':
        esc = "\\f";
        break;
      default:
        if (b >= 0x20) continue;
    }
    out.append(s.data() + start, i - start);
    start = i + 1;
    if (esc) {
      out += esc;
    } else {
      const char u[] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
      out.append(u, sizeof u);
    }
  }
  out.append(s.data() + start, s.size() - start);
}

void write_string(std::string& out, std::string_view s) {
  out += '"';
  if (text::is_valid_utf8(s)) {
    write_escaped(out, s);
  } else {
    write_escaped(out, text::lossy_utf8(s));
  }
  out += '"';
}

template <class T>
void write_int(std::string& out, T n) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, res.ptr);
}

void newline_indent(std::string& out, int level) {
  out += '\n';
  out.append(static_cast<size_t>(level) * 2, ' ');
}

// `indent` < 0: compact; otherwise the nesting level of `v` in pretty form.
template <class J>
void write_value(std::string& out, const J& v, int indent) {
  using nlohmann::detail::value_t;
  switch (v.type()) {
    case value_t::null:
    case value_t::discarded:
      out += "null";
      return;
    case value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case value_t::number_integer:
      write_int(out, v.template get<int64_t>());
      return;
    case value_t::number_unsigned:
      write_int(out, v.template get<uint64_t>());
      return;
    case value_t::number_float:
      write_float(out, v.template get<double>());
      return;
    case value_t::string:
      write_string(out, v.template get_ref<const std::string&>());
      return;
    case value_t::binary: {
      // Bytes are written as an array of numbers.
      const auto& bin = v.get_binary();
      out += '[';
      for (size_t i = 0; i < bin.size(); ++i) {
        if (i) out += ',';
        if (indent >= 0) newline_indent(out, indent + 1);
        out += std::to_string(bin[i]);
      }
      if (indent >= 0 && !bin.empty()) newline_indent(out, indent);
      out += ']';
      return;
    }
    case value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (indent >= 0) newline_indent(out, indent + 1);
        write_value(out, e, indent < 0 ? indent : indent + 1);
      }
      if (indent >= 0 && !first) newline_indent(out, indent);
      out += ']';
      return;
    }
    case value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (indent >= 0) newline_indent(out, indent + 1);
        write_string(out, it.key());
        out += indent >= 0 ? ": " : ":";
        write_value(out, it.value(), indent < 0 ? indent : indent + 1);
      }
      if (indent >= 0 && !first) newline_indent(out, indent);
      out += '}';
      return;
    }
  }
}

// ---------------------------------------------------------------------------
// Parsing

constexpr int kDepthLimit = 128;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

template <class J>
class Parser {
 public:
  Parser(std::string_view text, bool strict) : s_(text), strict_(strict) {}

  Result<J> document() {
    J out;
    if (!value(out, 0)) return fail(Error(message()));
    skip_ws();
    if (pos_ < s_.size()) {
      peek_error("trailing characters");
      return fail(Error(message()));
    }
    return out;
  }

 private:
  // Errors are reported at a byte index: error() at the current index (the bytes
  // consumed so far), peek_error() one further (including the byte looked at).
  bool error(std::string what) { return error_at(std::move(what), pos_); }
  bool peek_error(std::string what) {
    return error_at(std::move(what), std::min(s_.size(), pos_ + 1));
  }
  bool error_at(std::string what, size_t index) {
    what_ = std::move(what);
    err_index_ = index;
    return false;
  }
  std::string message() const {
    const std::string_view before = s_.substr(0, err_index_);
    const size_t nl = before.rfind('\n');
    const size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
    size_t line = 1;
    for (size_t i = 0; i < line_start; ++i) line += s_[i] == '\n';
    return fmt::format("{} at line {} column {}", what_, line, err_index_ - line_start);
  }

  void skip_ws() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
      ++pos_;
    }
  }

  bool ident(std::string_view rest) {
    for (char c : rest) {
      if (pos_ >= s_.size()) return error("EOF while parsing a value");
      if (s_[pos_++] != c) return error("expected ident");
    }
    return true;
  }

  bool value(J& out, int depth) {
    skip_ws();
    if (pos_ >= s_.size()) return peek_error("EOF while parsing a value");
    switch (s_[pos_]) {
      case 'n':
        ++pos_;
        if (!ident("ull")) return false;
        out = nullptr;
        return true;
      case 't':
        ++pos_;
        if (!ident("rue")) return false;
        out = true;
        return true;
      case 'f':
        ++pos_;
        if (!ident("alse")) return false;
        out = false;
        return true;
      case '-':
        ++pos_;
        return number(false, out);
      case '"': {
        ++pos_;
        std::string str;
        if (!string(str)) return false;
        out = std::move(str);
        return true;
      }
      case '[':
        if (depth + 1 >= kDepthLimit) return peek_error("recursion limit exceeded");
        ++pos_;
        return array(out, depth + 1);
      case '{':
        if (depth + 1 >= kDepthLimit) return peek_error("recursion limit exceeded");
        ++pos_;
        return object(out, depth + 1);
      default:
        if (is_digit(s_[pos_])) return number(true, out);
        return peek_error("expected value");
    }
  }

  bool array(J& out, int depth) {
    out = J::array();
    auto& arr = out.template get_ref<typename J::array_t&>();
    for (bool first = true;; first = false) {
      skip_ws();
      if (pos_ >= s_.size()) return peek_error("EOF while parsing a list");
      if (s_[pos_] == ']') {
        ++pos_;
        return true;
      }
      if (!first) {
        if (s_[pos_] != ',') return peek_error("expected `,` or `]`");
        ++pos_;
        skip_ws();
        if (pos_ >= s_.size()) return peek_error("EOF while parsing a value");
        if (s_[pos_] == ']') return peek_error("trailing comma");
      }
      arr.emplace_back();
      if (!value(arr.back(), depth)) return false;
    }
  }

  bool object(J& out, int depth) {
    out = J::object();
    auto& obj = out.template get_ref<typename J::object_t&>();
    // Large objects get a hash set for the duplicate check, so that ordered objects
    // (linear lookup) do not make it quadratic.
    std::unordered_set<std::string> seen;
    for (bool first = true;; first = false) {
      skip_ws();
      if (pos_ >= s_.size()) return peek_error("EOF while parsing an object");
      if (s_[pos_] == '}') {
        ++pos_;
        return true;
      }
      if (!first) {
        if (s_[pos_] != ',') return peek_error("expected `,` or `}`");
        ++pos_;
        skip_ws();
        if (pos_ >= s_.size()) return peek_error("EOF while parsing a value");
        if (s_[pos_] == '}') return peek_error("trailing comma");
      }
      if (s_[pos_] != '"') return peek_error("key must be a string");
      ++pos_;
      std::string key;
      if (!string(key)) return false;
      skip_ws();
      bool duplicate;
      if (obj.size() < 16) {
        duplicate = obj.find(key) != obj.end();
      } else {
        if (seen.empty()) {
          for (const auto& kv : obj) seen.insert(kv.first);
        }
        duplicate = !seen.insert(key).second;
      }
      if (duplicate && strict_) return error(fmt::format("duplicate field `{}`", key));
      if (pos_ >= s_.size()) return peek_error("EOF while parsing an object");
      if (s_[pos_] != ':') return peek_error("expected `:`");
      ++pos_;
      J val;
      if (!value(val, depth)) return false;
      if (duplicate) {
        obj.find(key)->second = std::move(val);  // the last one wins
      } else {
        obj.emplace(std::move(key), std::move(val));
      }
    }
  }

  bool hex4(uint16_t& out) {
    if (pos_ + 4 > s_.size()) {
      pos_ = s_.size();
      return error("EOF while parsing a string");
    }
    uint16_t n = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hex_value(s_[pos_++]);
      if (h < 0) return error("invalid escape");
      n = static_cast<uint16_t>((n << 4) | h);
    }
    out = n;
    return true;
  }

  bool unicode_escape(std::string& out) {
    uint16_t n1 = 0;
    if (!hex4(n1)) return false;
    if (n1 >= 0xDC00 && n1 <= 0xDFFF) return error("lone leading surrogate in hex escape");
    if (n1 < 0xD800 || n1 > 0xDBFF) {
      text::append_code_point(out, n1);
      return true;
    }
    for (char expect : {'\\', 'u'}) {
      if (pos_ >= s_.size()) return error("EOF while parsing a string");
      if (s_[pos_++] != expect) return error("unexpected end of hex escape");
    }
    uint16_t n2 = 0;
    if (!hex4(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return error("lone leading surrogate in hex escape");
    text::append_code_point(out, 0x10000 + ((char32_t{n1} - 0xD800) << 10) + (n2 - 0xDC00));
    return true;
  }

  bool escape(std::string& out) {
    if (pos_ >= s_.size()) return error("EOF while parsing a string");
    switch (s_[pos_++]) {
      case '"':
        out += '"';
        return true;
      case '\\':
        out += '\\';
        return true;
      case '/':
        out += '/';
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        return unicode_escape(out);
      default:
        return error("invalid escape");
    }
  }

  bool string(std::string& out) {
    size_t start = pos_;
    for (;;) {
      while (pos_ < s_.size()) {
        const auto b = static_cast<unsigned char>(s_[pos_]);
        if (b == '"' || b == '\\' || b < 0x20) break;
        ++pos_;
      }
      if (pos_ >= s_.size()) return error("EOF while parsing a string");
      const char c = s_[pos_];
      out.append(s_.data() + start, pos_ - start);
      ++pos_;
      if (c == '"') {
        // Escapes only add whole characters, so checking the result checks the raw bytes.
        if (!text::is_valid_utf8(out)) return error("invalid unicode code point");
        return true;
      }
      if (c != '\\')
        return error("control character (\\u0000-\\u001F) found while parsing a string");
      if (!escape(out)) return false;
      start = pos_;
    }
  }

  bool number(bool positive, J& out) {
    const size_t start = positive ? pos_ : pos_ - 1;
    if (pos_ >= s_.size()) return error("EOF while parsing a value");
    const char first = s_[pos_++];
    uint64_t significand = 0;
    bool is_float = false;
    if (first == '0') {
      if (pos_ < s_.size() && is_digit(s_[pos_])) return peek_error("invalid number");
    } else if (first >= '1' && first <= '9') {
      significand = static_cast<uint64_t>(first - '0');
      while (pos_ < s_.size() && is_digit(s_[pos_])) {
        const auto d = static_cast<uint64_t>(s_[pos_] - '0');
        if (!is_float && significand > (UINT64_MAX - d) / 10) is_float = true;  // too long
        if (!is_float) significand = significand * 10 + d;
        ++pos_;
      }
    } else {
      return error("invalid number");
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      const size_t digits_start = pos_;
      while (pos_ < s_.size() && is_digit(s_[pos_])) ++pos_;
      if (pos_ == digits_start) {
        return peek_error(pos_ < s_.size() ? "invalid number" : "EOF while parsing a value");
      }
      is_float = true;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ >= s_.size()) return error("EOF while parsing a value");
      if (!is_digit(s_[pos_++])) return error("invalid number");
      while (pos_ < s_.size() && is_digit(s_[pos_])) ++pos_;
      is_float = true;
    }
    if (!is_float) {
      if (positive) {
        out = significand;
      } else if (significand == 0) {
        out = -0.0;  // "-0" is read as a float, as the reference reader does
      } else if (significand <= uint64_t{1} << 63) {
        out = static_cast<int64_t>(0 - significand);
      } else {
        out = -static_cast<double>(significand);
      }
      return true;
    }
    double v = 0;
    const char* b = s_.data() + start;
    const char* e = s_.data() + pos_;
    const auto res = std::from_chars(b, e, v);
    if (res.ec == std::errc::result_out_of_range) {
      if (number_text_overflows(std::string_view(b, static_cast<size_t>(e - b)))) {
        return error("number out of range");
      }
      v = positive ? 0.0 : -0.0;
    } else if (res.ec != std::errc() || res.ptr != e || !std::isfinite(v)) {
      return error("number out of range");
    }
    out = v;
    return true;
  }

  std::string_view s_;
  bool strict_;
  size_t pos_ = 0;
  std::string what_;
  size_t err_index_ = 0;
};

// ---------------------------------------------------------------------------
// Reading fields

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
  return "null";
}

template <class J>
Error invalid_type_t(const J& v, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", describe_t(v), expected));
}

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
  if (v.is_number_unsigned()) return v.template get<uint64_t>();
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
    if (n > static_cast<uint64_t>(INT64_MAX)) return fail(invalid_value_int(n, "i64"));
    return static_cast<int64_t>(n);
  }
  if (v.is_number_integer()) return v.template get<int64_t>();
  return fail(invalid_type_t(v, "i64"));
}

template <class J>
Result<uint32_t> as_u32_t(const J& v) {
  if (v.is_number_unsigned() || (v.is_number_integer() && v.template get<int64_t>() >= 0)) {
    const auto n = v.template get<uint64_t>();
    if (n > UINT32_MAX) return fail(invalid_value_int(n, "u32"));
    return static_cast<uint32_t>(n);
  }
  if (v.is_number_integer()) return fail(invalid_value_int(v.template get<int64_t>(), "u32"));
  return fail(invalid_type_t(v, "u32"));
}

template <class J>
Result<double> as_f64_t(const J& v) {
  if (v.is_number_float()) return v.template get<double>();
  if (v.is_number_unsigned()) return static_cast<double>(v.template get<uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.template get<int64_t>());
  return fail(invalid_type_t(v, "f64"));
}

}  // namespace

// ---------------------------------------------------------------------------

bool number_text_overflows(std::string_view num) {
  if (!num.empty() && num.front() == '-') num.remove_prefix(1);
  // Decimal magnitude of the first non-zero digit, before the exponent.
  long long magnitude = 0;
  bool found = false;
  size_t i = 0, int_digits = 0;
  for (; i < num.size() && is_digit(num[i]); ++i) {
    if (found || num[i] != '0') {
      found = true;
      ++int_digits;
    }
  }
  if (found) {
    magnitude = static_cast<long long>(int_digits) - 1;
  } else if (i < num.size() && num[i] == '.') {
    for (++i; i < num.size() && is_digit(num[i]); ++i) {
      --magnitude;
      if (num[i] != '0') break;
    }
  }
  const size_t e = num.find_first_of("eE");
  long long exp = 0;
  if (e != std::string_view::npos) {
    size_t j = e + 1;
    bool neg = false;
    if (num[j] == '+' || num[j] == '-') neg = num[j++] == '-';
    for (; j < num.size(); ++j) exp = std::min<long long>(exp * 10 + (num[j] - '0'), 1LL << 40);
    if (neg) exp = -exp;
  }
  return magnitude + exp >= 0;
}

std::string format_float(double v) {
  std::string out;
  write_float(out, v);
  return out;
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  write_string(out, s);
  return out;
}

std::string dump(const Json& value) {
  std::string out;
  write_value(out, value, -1);
  return out;
}
std::string dump(const OrderedJson& value) {
  std::string out;
  write_value(out, value, -1);
  return out;
}
std::string dump_pretty(const Json& value) {
  std::string out;
  write_value(out, value, 0);
  return out;
}
std::string dump_pretty(const OrderedJson& value) {
  std::string out;
  write_value(out, value, 0);
  return out;
}
void dump_to(std::string& out, const Json& value) { write_value(out, value, -1); }
void dump_to(std::string& out, const OrderedJson& value) { write_value(out, value, -1); }

Result<Json> parse_strict(std::string_view text) { return Parser<Json>(text, true).document(); }
Result<OrderedJson> parse_strict_ordered(std::string_view text) {
  return Parser<OrderedJson>(text, true).document();
}
Result<Json> parse(std::string_view text) { return Parser<Json>(text, false).document(); }
Result<OrderedJson> parse_ordered(std::string_view text) {
  return Parser<OrderedJson>(text, false).document();
}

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
  return unknown_field(key, std::span<const std::string_view>(allowed.begin(), allowed.size()));
}
Error unknown_variant(std::string_view word, std::span<const std::string_view> allowed) {
  return Error(fmt::format("unknown variant `{}`, expected {}", word, expected_names(allowed)));
}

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

template <class J>
Status BasicFieldReader<J>::check_object() const {
  if (!object_.is_object()) return fail(invalid_type_t(object_, "struct " + record_));
  return {};
}

template <class J>
const J* BasicFieldReader<J>::find(std::string_view key) const {
  if (!object_.is_object()) return nullptr;
  const auto& obj = object_.template get_ref<const typename J::object_t&>();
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
  if (auto s = check_object(); !s) return fail(s.error());
  const J* v = find(key);
  if (!v) return fail(missing_field(key));
  return v;
}

namespace {

// Runs `convert` on a required field.
template <class T, class J, class F>
Result<T> required(const BasicFieldReader<J>& r, std::string_view key, F convert) {
  auto v = r.value(key);
  if (!v) return fail(std::move(v).error());
  return convert(**v);
}

// Runs `convert` on an optional field: absent and null give nullopt.
template <class T, class J, class F>
Result<std::optional<T>> optional(const BasicFieldReader<J>& r, std::string_view key, F convert) {
  if (auto s = r.check_object(); !s) return fail(s.error());
  const J* v = r.find(key);
  if (!v || v->is_null()) return std::optional<T>();
  auto x = convert(*v);
  if (!x) return fail(std::move(x).error());
  return std::optional<T>(std::move(*x));
}

}  // namespace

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

template class BasicFieldReader<Json>;
template class BasicFieldReader<OrderedJson>;

std::string debug_quote(std::string_view raw) {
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
          out.append(valid, i, d.length);
        }
    }
    i += d.length;
  }
  out += '"';
  return out;
}

}  // namespace vesk::json
