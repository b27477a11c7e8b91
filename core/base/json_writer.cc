/*
 * Writes a JSON value tree as text, compact or indented, by appending to one string. write_value()
 * switches on the stored type and calls itself for array elements and object members; numbers and
 * strings go to their own helpers, which the single-value functions near the end use as well. A
 * negative indent means compact and is passed down unchanged, while pretty output starts at level
 * 0 and adds one per level. Object members come out in the order in which the object iterates.
 */
#include "core/base/json_writer.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "core/base/text.h"

namespace vesk::json {
namespace {

void write_float(std::string& out, double v) {
  // JSON has no literal for infinity or NaN.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // The shortest round-trip digits come from to_chars in scientific form
  // ("1.2345e+02"); they are then laid out the way ryu's format64 does.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  // Taking the sign off first lets the layouts below deal with digits alone. Negative zero keeps
  // its sign and comes out as -0.0.
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const size_t e_pos = sci.find('e');
  // The shortest form of a double has at most 17 significant digits, so this cannot overflow.
  char digits[32];
  int length = 0;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits[length++] = c;
  }
  int exp10 = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  // from_chars accepts a leading minus but not a plus.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
  // value = 0.d1d2...dn * 10^kk; k is the exponent of the last digit.
  const int kk = exp10 + 1;
  const int k = kk - length;
  // Whole numbers below 1e16. 100 has the digit "1", kk = 3 and k = 2, giving "1", "00" and ".0";
  // the suffix keeps it a double when read back.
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
    // kk - 1 is the original exponent, now without a plus or padding zeros: 1.5e-07 becomes
    // 1.5e-7.
    out += std::to_string(kk - 1);
  }
}

// Copies unescaped bytes in runs; `start` is the first byte not yet written. The input should be
// valid UTF-8, because bytes from 0x80 up pass through as they are.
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
  // Writes what follows the last escape, or the whole string if there was none.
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
  // The longest values, -9223372036854775808 and 18446744073709551615, take 20 characters.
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
  // Signed and unsigned integers are stored as different types and must be read as such:
  // 18446744073709551615 taken as int64_t would print as -1.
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
      // Skipped when nothing was written, so an empty array stays "[]" in pretty form too.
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

}  // namespace

std::string format_float(double v) {
  std::string out;
  write_float(out, v);
  return out;
}

std::string quote(std::string_view s) {
  std::string out;
  // Room for the two quotes; escapes can still make the string grow.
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
  // Level 0 is what selects the pretty form. No newline is added after the value.
  write_value(out, value, 0);
  return out;
}
std::string dump_pretty(const OrderedJson& value) {
  std::string out;
  write_value(out, value, 0);
  return out;
}
// Appends to whatever `out` already holds, without clearing it.
void dump_to(std::string& out, const Json& value) { write_value(out, value, -1); }
void dump_to(std::string& out, const OrderedJson& value) { write_value(out, value, -1); }

}  // namespace vesk::json
