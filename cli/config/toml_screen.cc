#include "cli/config/toml_screen.h"

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace vesk::cli {
namespace {

// Where the scan is: in plain TOML, or inside something whose characters the parser
// takes as they are.
enum class Context : uint8_t { Plain, Comment, Basic, Literal, MultiBasic, MultiLiteral };

// The code point of the UTF-8 sequence at `at` and its length; a byte that starts no
// valid sequence counts as one character of its own value.
std::pair<uint32_t, size_t> decode(std::string_view text, size_t at) {
  const auto b = static_cast<unsigned char>(text[at]);
  size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  if (len == 1 || at + len > text.size()) return {b, 1};
  uint32_t cp = b & (0x3F >> (len - 1));
  for (size_t i = 1; i < len; ++i) {
    const auto c = static_cast<unsigned char>(text[at + i]);
    if ((c & 0xC0) != 0x80) return {b, 1};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, len};
}

// The number of `c` in a row at `at`.
size_t run_of(std::string_view text, size_t at, char c) {
  size_t n = 0;
  while (at + n < text.size() && text[at + n] == c) ++n;
  return n;
}

// Whether `c` may start a key: a bare-key character or a quote.
bool starts_key(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '"' || c == '\'';
}

// The index of the first character at or after `at` that is not a space or a tab (nor,
// with `lines`, a line end).
size_t skip_blank(std::string_view text, size_t at, bool lines) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' ||
                              (lines && (text[at] == '\n' || text[at] == '\r')))) {
    ++at;
  }
  return at;
}

}  // namespace

Status screen_toml_text(std::string_view text) {
  Context context = Context::Plain;
  uint64_t line = 1;
  uint64_t column = 1;
  auto refuse = [&](std::string_view what, uint32_t cp) -> Status {
    return failf("{} U+{:04X} at line {} column {}", what, cp, line, column);
  };
  // The open arrays and inline tables ('[' or '{' each; a '[' inside one is no table
  // header), and whether the line holds nothing but blanks so far.
  std::string open;
  bool blank_line = true;
  // Whether a value may start here, and whether a bare value (a number, a date, a
  // boolean) is being read: the parser reads one on to the next terminator, taking a
  // quote in it (`1"`) as part of it rather than as the start of a string.
  bool value_next = false;
  bool bare_value = false;
  size_t bare_start = 0;
  // The parser tests the character after an escaping backslash in a multi-line basic
  // string, and the first one after a line-ending backslash's blanks, with a white-space
  // check that is undefined for most non-ASCII characters: one there is refused.
  size_t no_non_ascii_at = std::string_view::npos;
  size_t i = 0;
  // A byte-order mark may open the text.
  if (text.starts_with("\xEF\xBB\xBF")) i = 3;
  while (i < text.size()) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      // Single-line strings and comments end with their line (an unterminated string
      // is the parser's error to report).
      if (context != Context::MultiBasic && context != Context::MultiLiteral) {
        context = Context::Plain;
      }
      ++line;
      column = 1;
      blank_line = true;
      bare_value = false;
      if (open.empty()) value_next = false;
      ++i;
      continue;
    }
    if ((byte < 0x20 && c != '\t' && !(c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) ||
        byte == 0x7F) {
      return refuse("invalid control character", byte);
    }
    size_t width = 1;
    if (byte >= 0x80) {
      const auto [cp, len] = decode(text, i);
      if (context == Context::Plain || i == no_non_ascii_at) {
        return refuse("unexpected non-ASCII character", cp);
      }
      width = len;
    } else {
      switch (context) {
        case Context::Plain:
          if (bare_value) {
            if (c == ' ' || c == '\t') {
              // A date may go on with its time after a space: what follows is read
              // as a value too. A date, a space and a single digit the parser takes
              // back wrongly, reading on past what ends the value: refused.
              const auto digit = [&](size_t at) {
                return at < text.size() && text[at] >= '0' && text[at] <= '9';
              };
              if (c == ' ' && i - bare_start == 10 && text[bare_start + 4] == '-' &&
                  text[bare_start + 7] == '-' && digit(i + 1) && i + 2 < text.size() &&
                  !digit(i + 2) && static_cast<unsigned char>(text[i + 2]) < 0x80) {
                column += 2;
                return refuse("unexpected character", static_cast<unsigned char>(text[i + 2]));
              }
              bare_value = false;
              value_next = true;
              break;
            }
            bare_value = std::string_view("\r,]}#").find(c) == std::string_view::npos;
            if (bare_value) break;
          }
          if (c == '#') {
            context = Context::Comment;
          } else if (c == '[' && open.empty() && blank_line) {
            // A table header: the parser takes what follows the bracket (or the two
            // brackets) and blanks as the start of a key, assuming it can be one.
            // (A bracket after the first one and blanks is the parser's own error.)
            const bool table_array = i + 1 < text.size() && text[i + 1] == '[';
            if (table_array) width = 2;
            const size_t at = skip_blank(text, i + width, false);
            // (Control and non-ASCII characters are refused as such below.)
            const auto next = at < text.size() ? static_cast<unsigned char>(text[at]) : 0;
            const bool printable = (next >= 0x20 && next < 0x7F) || next == '\n' || next == '\r';
            if (at < text.size() && printable && !starts_key(text[at]) && text[at] != ']' &&
                (table_array || text[at] != '[')) {
              column += at - i;
              return refuse("unexpected character", static_cast<unsigned char>(text[at]));
            }
          } else if (c == '[' || c == '{') {
            open += c;
            value_next = c == '[';
          } else if (c == ']' || c == '}') {
            if (!open.empty()) open.pop_back();
            value_next = false;
          } else if (c == '=' || c == ',') {
            value_next = c == '=' || open.ends_with('[');
          } else if (c == '"' || c == '\'') {
            value_next = false;
            const bool multi = run_of(text, i, c) >= 3;
            context = c == '"' ? (multi ? Context::MultiBasic : Context::Basic)
                               : (multi ? Context::MultiLiteral : Context::Literal);
            if (multi) width = 3;
          } else if (c != ' ' && c != '\t' && value_next) {
            value_next = false;
            bare_value = true;
            bare_start = i;
          }
          break;
        case Context::Comment:
          break;
        case Context::Basic:
        case Context::MultiBasic:
          if (c == '\\') {
            // An escaped quote or backslash neither ends the string nor escapes; any
            // other escaped character is checked as it comes.
            if (i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\')) {
              width = 2;
            } else {
              no_non_ascii_at = skip_blank(text, i + 1, context == Context::MultiBasic);
            }
            break;
          }
          [[fallthrough]];
        case Context::Literal:
        case Context::MultiLiteral: {
          const char quote = context == Context::Basic || context == Context::MultiBasic ? '"' : '\'';
          if (c != quote) break;
          if (context == Context::Basic || context == Context::Literal) {
            context = Context::Plain;
          } else if (const size_t run = run_of(text, i, quote); run >= 3) {
            // Up to two quotes before the closing three belong to the string; a longer
            // run is the parser's error, and what follows it is plain text all the same.
            context = Context::Plain;
            width = run;
          }
          break;
        }
      }
    }
    if (c != ' ' && c != '\t') blank_line = false;
    i += width;
    column += width == 1 || byte >= 0x80 ? 1 : width;
  }
  return {};
}

}  // namespace vesk::cli
