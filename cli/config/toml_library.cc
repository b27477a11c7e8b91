// The TOML parser's implementation, compiled once here: every other source includes
// its headers only for the declarations.
#define TOML_IMPLEMENTATION
#include <toml++/impl/preprocessor.h>

// The parser states what it believes of its input as assumptions: an assertion in a
// build with assertions, an optimiser hint (undefined behaviour when false) in some
// compilers without. Settings text is hostile, and hostile text breaks several of them
// (a date followed by a letter where the time starts, a closing brace where an array
// element starts): unchecked and not assumed, each such point goes on to the parser's
// own error for the character it then meets.
#undef TOML_ASSERT_ASSUME
#define TOML_ASSERT_ASSUME(expr) static_assert(true)

#include <toml++/toml.h>
