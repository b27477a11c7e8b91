/*
 * Turns JSON text into a value tree by recursive descent, templated so that one parser fills both
 * sorted and ordered objects. document() calls value(), which chooses on the next byte and
 * recurses through array() and object(), while string() and number() read the leaves. They share
 * one cursor, pos_, that never moves back. A failing step stores its text and byte index and
 * returns false, which each caller passes straight up; document() then builds the final message.
 * The public functions at the end differ in value type, strictness and whether a repeated key is
 * noted.
 */
#include "core/base/json_parser.h"

#include <fmt/format.h>

#include <charconv>
#include <climits>
#include <cmath>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "core/base/text.h"

namespace vesk::json {
namespace {

// Bounds the mutual recursion of value(), array() and object(), and with it the stack that hostile
// or broken input can use.
constexpr int kDepthLimit = 128;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for anything but a hex digit, which hex4() takes as a bad escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Holds a view of the text, not a copy, so the text must outlive the parser. The cursor starts at
// zero and is not rewound, so one parser reads one document.
template <class J>
class Parser {
 public:
  // With `duplicates`, a lenient parser records the first repeated key there.
  Parser(std::string_view text, bool strict, std::optional<std::string>* duplicates = nullptr)
      : s_(text), strict_(strict), duplicates_(duplicates) {}

  // The value must be followed by nothing but white space. In "1 x" the cursor stops at index 2
  // and peek_error() reports column 3. On failure the partly built value is dropped.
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
    // Capped at the text size, so at the end of input the column is the length of the last line
    // and not one more.
    return error_at(std::move(what), std::min(s_.size(), pos_ + 1));
  }
  // Returns false so that a caller can record the error and leave in one return statement.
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

  // Matches the rest of a literal whose first letter value() has consumed. A wrong byte is
  // consumed before the comparison, so "nulx" reports column 4.
  bool ident(std::string_view rest) {
    for (char c : rest) {
      if (pos_ >= s_.size()) return error("EOF while parsing a value");
      if (s_[pos_++] != c) return error("expected ident");
    }
    return true;
  }

  // `depth` is the number of arrays and objects already open around this value. The cursor is left
  // just past the value on success.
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
        // The sign is consumed here, but a leading digit is left in place for number(), which
        // needs `positive` to find where the text began.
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
        // The 127th nested bracket arrives with depth 126 and passes, since 127 < 128; the 128th
        // arrives with depth 127 and is refused before it is consumed.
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
    // The type has to be set first, because get_ref throws when the value does not hold an array.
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
        // Checked after the comma, so "[]" is accepted while "[1,]" is refused at the bracket.
        if (s_[pos_] == ']') return peek_error("trailing comma");
      }
      // The element is parsed in place. The reference stays good because nothing else is appended
      // to this array until value() returns.
      arr.emplace_back();
      if (!value(arr.back(), depth)) return false;
    }
  }

  // Keys are checked for repetition as soon as they are read, before their value is parsed, so an
  // outer repetition is noted ahead of one nested inside its value.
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
      // Runs before the duplicate check, so a duplicate error's column includes white space after
      // the key: 11, not 10, for the second key of {"a":1,"a" :2}.
      skip_ws();
      bool duplicate;
      if (obj.size() < 16) {
        duplicate = obj.find(key) != obj.end();
      } else {
        // Filled once, when the object already has 16 keys; from then on the insert below keeps it
        // in step with the object.
        if (seen.empty()) {
          for (const auto& kv : obj) seen.insert(kv.first);
        }
        duplicate = !seen.insert(key).second;
      }
      if (duplicate && strict_) return error(fmt::format("duplicate field `{}`", key));
      if (duplicate && duplicates_ && !*duplicates_) *duplicates_ = key;
      if (pos_ >= s_.size()) return peek_error("EOF while parsing an object");
      if (s_[pos_] != ':') return peek_error("expected `:`");
      ++pos_;
      // The value is parsed apart from the object, so `key` must stay intact until the value is
      // complete.
      J val;
      if (!value(val, depth)) return false;
      if (duplicate) {
        // Assigning to the existing entry keeps its place in an ordered object:
        // {"b":1,"a":2,"b":3} becomes {"b":3,"a":2}.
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

  // Code units outside the surrogate range stand alone. A leading surrogate must be followed at
  // once by a second escape holding a trailing one.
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

  // Entered just past the opening quote with `out` empty. Plain bytes are copied in runs, and
  // `start` marks the run not yet copied.
  bool string(std::string& out) {
    size_t start = pos_;
    for (;;) {
      while (pos_ < s_.size()) {
        // Unsigned, because with a signed char the bytes of multi-byte characters would be
        // negative and pass for control characters.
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
    // The text handed to from_chars below must include the minus sign, which value() has already
    // passed.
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
        // Tests before multiplying, so the sum cannot wrap. With 1844674407370955161 read so far,
        // a next digit 5 still fits u64, but 6 exceeds the limit of 1844674407370955160 and makes
        // the number a double.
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
        // Negating in unsigned arithmetic also covers 2^63, whose negative is INT64_MIN and has no
        // positive int64_t counterpart.
        out = static_cast<int64_t>(0 - significand);
      } else {
        // The magnitude fits u64 but its negative does not fit i64, as with -9223372036854775809.
        out = -static_cast<double>(significand);
      }
      return true;
    }
    double v = 0;
    const char* b = s_.data() + start;
    const char* e = s_.data() + pos_;
    const auto res = std::from_chars(b, e, v);
    // from_chars gives the same code for too large and too small and leaves v unchanged, so the
    // text itself has to decide. 1e-400 becomes 0.0 and 1e400 is an error.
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
  std::optional<std::string>* duplicates_;
  size_t pos_ = 0;
  std::string what_;
  size_t err_index_ = 0;
};

}  // namespace

// Needs just the sign of the decimal exponent, since the caller knows the value is outside the
// range of a double. 0.001e400 gives -3 + 400 = 397, too large; 1e-400 gives 0 - 400, too small.
bool number_text_overflows(std::string_view num) {
  if (!num.empty() && num.front() == '-') num.remove_prefix(1);
  // Decimal magnitude of the first non-zero digit, before the exponent.
  long long magnitude = 0;
  bool found = false;
  size_t i = 0, int_digits = 0;
  for (; i < num.size() && is_digit(num[i]); ++i) {
    // Leading zeros are not counted, so 123.4 has three digits and magnitude 2.
    if (found || num[i] != '0') {
      found = true;
      ++int_digits;
    }
  }
  if (found) {
    magnitude = static_cast<long long>(int_digits) - 1;
  } else if (i < num.size() && num[i] == '.') {
    // Each place after the point lowers the magnitude up to the first non-zero digit: 0.001 ends
    // at -3.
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
    // The cap keeps a very long exponent from overflowing long long while leaving it far beyond
    // the range of a double.
    for (; j < num.size(); ++j) exp = std::min<long long>(exp * 10 + (num[j] - '0'), 1LL << 40);
    if (neg) exp = -exp;
  }
  return magnitude + exp >= 0;
}

Result<Json> parse_strict(std::string_view text) { return Parser<Json>(text, true).document(); }
Result<OrderedJson> parse_strict_ordered(std::string_view text) {
  return Parser<OrderedJson>(text, true).document();
}
Result<Json> parse(std::string_view text) { return Parser<Json>(text, false).document(); }
Result<OrderedJson> parse_ordered(std::string_view text) {
  return Parser<OrderedJson>(text, false).document();
}
Result<Json> parse_noting_duplicates(std::string_view text,
                                     std::optional<std::string>& first_duplicate) {
  // The parser writes a key only while this is empty, so a leftover value would hide the real
  // first repetition. A key may be left here even when parsing then fails.
  first_duplicate.reset();
  return Parser<Json>(text, false, &first_duplicate).document();
}

}  // namespace vesk::json
