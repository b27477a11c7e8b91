// A check of settings text before the TOML library parses it. The library (toml++ 3.3)
// relies on assumptions that hostile text breaks: a table header holding a control
// byte, or opening with a character no key starts with, fails an internal assertion in
// its key parser; a non-ASCII letter where white space may stand (in plain TOML, or
// after a backslash in a basic string) reaches a point it treats as unreachable; a date
// followed by a space and a single digit makes it read back past the end of the value.
// Each is refused here, where TOML refuses it anyway, as the parse error it is.
#pragma once

#include <string_view>

#include "core/base/error.h"

namespace vesk::cli {

// Refuses, as "{what} U+{code} at line {n} column {m}" (columns counted in characters
// from 1, as the parser's errors are):
// - "invalid control character": a control character other than tab, line feed and a
//   carriage return before a line feed (TOML allows none anywhere, strings and
//   comments included);
// - "unexpected non-ASCII character": one outside strings (basic, literal, multi-line)
//   and comments (a byte-order mark at the very start excepted);
// - "unexpected non-ASCII character": one right after a backslash in a basic string,
//   or after the blanks that follow a line-ending backslash in a multi-line one;
// - "unexpected character": the first character after a table header's opening
//   bracket (or brackets) and blanks when no key can start with it;
// - "unexpected character": the character after a date, a space and a single digit.
// A quote glued to a bare value is part of that value, as the parser reads it, and
// opens no string.
Status screen_toml_text(std::string_view text);

}  // namespace vesk::cli
