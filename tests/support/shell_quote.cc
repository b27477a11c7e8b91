/*
 * Builds the quoted word character by character, treating only the single quote specially.
 */
#include "tests/support/shell_quote.h"

namespace vesk::test_support {

std::string shell_quote(std::string_view word) {
  std::string out = "'";
  for (const char c : word) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes: close them, add \', open them again.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace vesk::test_support
