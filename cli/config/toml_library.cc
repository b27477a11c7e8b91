// The TOML parser's implementation, compiled once here: every other source includes
// its headers only for the declarations.
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
