// A check of settings text before the TOML library parses it. The library (toml++ 3.3)
// relies on assumptions that hostile text breaks: a table header holding a control
// byte fails an internal assertion in its key parser, and a non-ASCII letter where
// white space may stand reaches a point it treats as unreachable. Both are refused
// here, where TOML refuses them anyway, as the parse errors they are.
#pragma once

#include <string_view>

#include "core/base/error.h"

namespace vesk::cli {

// Refuses a control character other than tab, line feed and a carriage return before
// a line feed (TOML allows none anywhere, strings and comments included), and a
// non-ASCII character outside strings (basic, literal, multi-line) and comments (a
// byte-order mark at the very start excepted). The error is "{what} at line {n}
// column {m}", columns counted in characters from 1, as the parser's errors are.
Status screen_toml_text(std::string_view text);

}  // namespace vesk::cli
