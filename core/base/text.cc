/*
 * Validates, repairs, trims, cuts and cleans byte strings that are meant to be UTF-8 but may not
 * be. Most of the character-wise functions rest on decode(), which takes one step at a byte offset
 * and reports a length of at least 1 even for bad bytes, so their loops move forward on any input.
 * Control sequences are removed by a small state machine, shown_char(), which sees one decoded
 * character at a time and keeps its place in a StripState that the caller may carry from one piece
 * of text to the next.
 */
#include "core/base/text.h"

#include <cstdint>
#include <optional>
#include <utility>

#include <utf8proc.h>

namespace vesk::text {

Status refuse_nul_byte(std::string_view text, std::string_view what) {
  if (text.find('\0') == std::string_view::npos) return {};
  return failf("{} contains a NUL byte", what);
}

namespace {

// One step of UTF-8 decoding at s[i]. `len` is the length of the well-formed
// sequence, or of the maximal invalid subpart (at least 1) when `valid` is false.
struct Step {
  char32_t cp;
  uint8_t len;
  bool valid;
};

inline bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

// Needs i < s.size(), since the first byte is read unchecked. The lead byte fixes how many bytes
// follow and each adds six bits: C3 A9 starts with 3, then (3 << 6) | 0x29 gives U+00E9.
Step decode(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  int need;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t cp;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII; they end in the
  // invalid branch with stray continuation bytes and F5 to FF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {0xFFFD, 1, false};
  }
  size_t j = i + 1;
  for (int k = 0; k < need; ++k, ++j) {
    if (j >= s.size()) return {0xFFFD, static_cast<uint8_t>(j - i), false};
    const auto b = static_cast<unsigned char>(s[j]);
    const unsigned char l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
    // The offending byte is not counted, so the caller decodes it afresh: E2 41 gives an invalid
    // step of length 1, and the 'A' after it survives.
    if (b < l || b > h) return {0xFFFD, static_cast<uint8_t>(j - i), false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, static_cast<uint8_t>(need + 1), true};
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Length of a White_Space character that ends `s`, or 0. Every such character is a
// complete sequence whose lead byte cannot be a continuation byte, so matching the
// suffix is enough.
size_t white_space_suffix(std::string_view s) {
  if (s.empty()) return 0;
  const auto last = static_cast<unsigned char>(s.back());
  if (last < 0x80) return ((last >= 0x09 && last <= 0x0D) || last == 0x20) ? 1 : 0;
  if (s.size() >= 2 && static_cast<unsigned char>(s[s.size() - 2]) == 0xC2 &&
      (last == 0x85 || last == 0xA0))
    return 2;
  if (s.size() >= 3) {
    // The length must be exactly 3, or a shorter character starting at this offset would be taken
    // for the suffix.
    const Step st = decode(s, s.size() - 3);
    if (st.valid && st.len == 3 && is_white_space(st.cp)) return 3;
  }
  return 0;
}

// Does not check c: surrogates and values above U+10FFFF must be replaced beforehand, as
// from_code_point and append_code_point do.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const Step st = decode(bytes, i);
    if (!st.valid) return false;
    i += st.len;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    // Copy the longest valid run in one go.
    size_t run = i;
    // After a break this holds the invalid step, whose length says how much to skip. For 61 FF 62
    // the run is "a", then one U+FFFD is written and i becomes 1 + 1 = 2, where "b" starts the
    // next run.
    Step st{0, 0, true};
    while (run < bytes.size()) {
      if (static_cast<unsigned char>(bytes[run]) < 0x80) {
        ++run;
        continue;
      }
      st = decode(bytes, run);
      if (!st.valid) break;
      run += st.len;
    }
    out.append(bytes.data() + i, run - i);
    if (run >= bytes.size()) break;
    out += "\xEF\xBF\xBD";
    i = run + st.len;
  }
  return out;
}

std::string_view trim_start(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const Step st = decode(s, i);
    if (!st.valid || !is_white_space(st.cp)) break;
    i += st.len;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  while (size_t n = white_space_suffix(s)) s.remove_suffix(n);
  return s;
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::string join_words(std::string_view s) {
  std::string out;
  size_t i = 0;
  bool gap = false;
  while (i < s.size()) {
    const Step st = decode(s, i);
    if (st.valid && is_white_space(st.cp)) {
      // Leading white space leaves the gap unset because nothing has been written yet, and a
      // trailing gap is never written, since a space is added only ahead of the next character.
      // Invalid bytes count as word characters and are copied unchanged.
      gap = !out.empty();
    } else {
      if (gap) out += ' ';
      gap = false;
      out.append(s.substr(i, st.len));
    }
    i += st.len;
  }
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string xml_escape(std::string_view text, bool quotes) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        if (quotes) {
          out += "&quot;";
          break;
        }
        [[fallthrough]];
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string format_thousands(uint64_t n) {
  const std::string digits = std::to_string(n);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  // Size of the leading group, 1 to 3 digits. For 1234567 it is 7 % 3 = 1, so commas go before
  // indexes 1 and 4, giving 1,234,567; a multiple of three takes 3, which avoids a comma at the
  // front.
  const size_t first = digits.size() % 3 == 0 ? 3 : digits.size() % 3;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i >= first && (i - first) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

std::string unicode_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {  // the common case, without a table look-up
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : static_cast<char>(b));
      ++i;
      continue;
    }
    // The loop condition keeps i inside s, the one case in which decode_char returns a value.
    // Invalid bytes arrive as U+FFFD and are written that way, so the result is well-formed even
    // when the input is not.
    const DecodedChar c = *decode_char(s, i);
    if (c.code_point == U'\u0130') {
      // The one unconditional mapping to more than one character: capital I with dot
      // above is "i" and a combining dot, so it never lowercases to plain ASCII "i".
      out += "i\u0307";
    } else {
      append_code_point(out, static_cast<char32_t>(
                                 utf8proc_tolower(static_cast<utf8proc_int32_t>(c.code_point))));
    }
    i += c.length;
  }
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// An invalid subpart counts as one character, which matches the single U+FFFD that lossy_utf8
// writes for it.
size_t char_count(std::string_view s) {
  size_t n = 0, i = 0;
  while (i < s.size()) {
    i += static_cast<unsigned char>(s[i]) < 0x80 ? 1 : decode(s, i).len;
    ++n;
  }
  return n;
}

size_t floor_char_boundary(std::string_view s, size_t index) {
  if (index >= s.size()) return s.size();
  if (!is_cont(static_cast<unsigned char>(s[index]))) return index;
  // Look back for the lead byte whose sequence (or invalid subpart) covers `index`.
  for (size_t back = 1; back <= 3 && back <= index; ++back) {
    const size_t j = index - back;
    if (is_cont(static_cast<unsigned char>(s[j]))) continue;
    // If the sequence ends at or before `index`, the byte there is a stray continuation byte and
    // forms its own unit: C3 A9 A9 with index 2 stays at 2.
    return j + decode(s, j).len > index ? j : index;
  }
  return index;
}

std::string_view prefix_bytes(std::string_view s, size_t max_bytes) {
  return s.substr(0, floor_char_boundary(s, max_bytes));
}

std::string_view prefix_chars(std::string_view s, size_t max_chars) {
  size_t i = 0;
  for (size_t n = 0; n < max_chars && i < s.size(); ++n) {
    i += static_cast<unsigned char>(s[i]) < 0x80 ? 1 : decode(s, i).len;
  }
  return s.substr(0, i);
}

std::string from_code_point(char32_t c) {
  std::string out;
  append_utf8(out, (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) ? 0xFFFD : c);
  return out;
}

void append_code_point(std::string& out, char32_t c) {
  append_utf8(out, (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) ? 0xFFFD : c);
}

std::optional<DecodedChar> decode_char(std::string_view s, size_t index) {
  if (index >= s.size()) return std::nullopt;
  const Step st = decode(s, index);
  return DecodedChar{st.cp, st.len, st.valid};
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  // An empty pattern matches at every position without moving pos, so the loop below would never
  // end.
  if (from.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (size_t hit; (hit = text.find(from, pos)) != std::string_view::npos; pos = hit + from.size()) {
    out.append(text.substr(pos, hit - pos));
    out.append(to);
  }
  out.append(text.substr(pos));
  return out;
}

// Each character outside the kept ASCII set becomes one dash, however many bytes it has, so "é/b"
// gives "--b". Different names can therefore map to the same result.
std::string map_name_chars(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_';
    const auto decoded = decode_char(s, i);
    i += decoded ? decoded->length : 1;
    out.push_back(keep ? c : '-');
  }
  return out;
}

namespace {

// Bounds how many characters an unterminated sequence may swallow before text is shown again.
constexpr uint64_t kSequenceLimit = 4096;

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The controls that reorder text on screen: a path or a title holding one can show
// its characters in another order than they are (a file name ending "txt.exe"
// displayed as "exe.txt").
bool is_bidi_control(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

// Returns the character to show, or nothing when it is dropped, and advances `st`. For ESC [ 3 1 m
// the phases are Escape, Csi, Csi, Csi and Ground, with nothing shown, because 'm' lies in the
// range of final bytes.
std::optional<char32_t> shown_char(char32_t c, bool valid, StripState& st) {
  using Phase = StripState::Phase;
  // An operating-system command left open ends at the line's end: what follows is
  // the text of the next line, not more of the command, and is kept.
  if ((st.phase == Phase::Osc || st.phase == Phase::OscEscape) && (c == '\n' || c == '\r')) {
    st = {Phase::Ground, 0, false};
  }
  switch (st.phase) {
    case Phase::Ground: {
      // Every character seen in Ground clears the flag, so only a line feed directly after a
      // carriage return is absorbed: CR LF gives one line break, CR CR LF gives two.
      const bool after_cr = std::exchange(st.after_cr, false);
      if (c == 0x1B) {
        st = {Phase::Escape, 0, false};
      } else if (c == 0x9B) {
        st = {Phase::Csi, 0, false};
      } else if (c == 0x9D) {
        st = {Phase::Osc, 0, false};
      } else if (c == '\r') {
        st.after_cr = true;
        return U'\n';
      } else if (c == '\n') {
        if (!after_cr) return U'\n';
      } else if (c == '\t') {
        return U'\t';
      } else if (is_control(c) || is_bidi_control(c)) {
        // dropped
      } else {
        return valid ? c : U'\uFFFD';
      }
      return std::nullopt;
    }
    case Phase::Escape:
      if (c == '(' || c == ')' || c == '*' || c == '+' || c == '-' || c == '.' || c == '/') {
        st.phase = Phase::Charset;
      } else if (c == '[') {
        st.phase = Phase::Csi;
      } else if (c == ']') {
        st.phase = Phase::Osc;
      } else if (c == 0x1B) {
        st.count = 0;
      } else {
        st.phase = Phase::Ground;
      }
      break;
    case Phase::Charset:
      st.phase = Phase::Ground;
      break;
    case Phase::Csi:
      ++st.count;
      if (st.count > kSequenceLimit || (c >= 0x40 && c <= 0x7E)) st.phase = Phase::Ground;
      break;
    case Phase::Osc:
      ++st.count;
      if (st.count > kSequenceLimit || c == 0x07) {
        st.phase = Phase::Ground;
      } else if (c == 0x1B) {
        st.phase = Phase::OscEscape;
      }
      break;
    case Phase::OscEscape:
      if (c == 0x1B) {
        ++st.count;
      } else if (c == '\\') {
        st.phase = Phase::Ground;
      } else {
        ++st.count;
        st.phase = Phase::Osc;
      }
      break;
  }
  return std::nullopt;
}

// `st` carries an open escape sequence or a pending CR into the next call, but no partial UTF-8.
// Pieces must be cut between characters, or both halves of a split one decode as invalid.
std::string strip_control_sequences(std::string_view input, StripState& st, LineBreaks breaks) {
  const bool flatten = breaks == LineBreaks::Flatten;
  std::string out;
  out.reserve(input.size());
  for (size_t i = 0; i < input.size();) {
    const Step decoded = decode(input, i);
    const std::string_view bytes = input.substr(i, decoded.len);
    i += decoded.len;
    const std::optional<char32_t> shown = shown_char(decoded.cp, decoded.valid, st);
    if (!shown) continue;
    // Tests the shown character rather than the input, since a carriage return comes back as a
    // line feed; flattened, CR LF becomes one space.
    if (*shown == '\n' || *shown == '\t') {
      out.push_back(flatten ? ' ' : static_cast<char>(*shown));
    } else if (decoded.valid) {
      out.append(bytes);
    } else {
      append_utf8(out, *shown);
    }
  }
  return out;
}

std::string strip_control_sequences(std::string_view text, LineBreaks breaks) {
  StripState state;
  return strip_control_sequences(text, state, breaks);
}

}  // namespace vesk::text
