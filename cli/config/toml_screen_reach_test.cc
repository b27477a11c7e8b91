#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <string>

#include "cli/config/config_file.h"
#include "cli/config/toml_screen.h"

namespace vesk::cli {
namespace {

// Texts that reach the parser's unchecked assumptions through ASCII table headers and
// escapes in multi-line strings, and valid texts of the same shapes that must still pass.
TEST(TomlScreenTest, HeaderStartsAndCharactersAfterBackslashesTheParserAssumesAreRefused) {
  struct Case {
    std::string text;
    std::string error;  // empty: the text passes the screen and parses
  };
  const Case cases[] = {
      // A table header whose key cannot start where the parser assumes it does.
      {"[=", "unexpected character U+003D at line 1 column 2"},
      {"a = 1\n[ }", "unexpected character U+007D at line 2 column 3"},
      {"[[ #", "unexpected character U+0023 at line 1 column 4"},
      {"[[[", "unexpected character U+005B at line 1 column 3"},
      {"[\n", "unexpected character U+000A at line 1 column 2"},
      // A non-ASCII character where the parser asks whether it is white space: after
      // an escaping backslash, and after a line-ending backslash and its blanks.
      {"a = \"\"\"\\\xC3\xA9\"\"\"", "unexpected non-ASCII character U+00E9 at line 1 column 9"},
      {"a = \"\"\"\\ \t\xC3\xA9\"\"\"",
       "unexpected non-ASCII character U+00E9 at line 1 column 11"},
      {"a = \"\"\"\\\n  \r\n\t\xE3\x80\x81\"\"\"",
       "unexpected non-ASCII character U+3001 at line 3 column 2"},
      // A quote glued to a value opens no string: the parser reads on to the value's end.
      {"d = 1\"\xC3\xA9\"", "unexpected non-ASCII character U+00E9 at line 1 column 7"},
      {"d = [1979-05-2'\xC3\xA9']", "unexpected non-ASCII character U+00E9 at line 1 column 16"},
      {"d = 1979-05-27T07:3='\xE3\x80\x81",
       "unexpected non-ASCII character U+3001 at line 1 column 22"},
      {"d = 1979-05-2[[\"\"\"7\xC8\xA8",
       "unexpected non-ASCII character U+0228 at line 1 column 20"},
      {"d = 1979-05-27 07:3\"\xC3\xA9\"",
       "unexpected non-ASCII character U+00E9 at line 1 column 21"},
      {"d = [1979-05-27 0#\xC3\xA9\n]", "unexpected character U+0023 at line 1 column 18"},
      // The same at the start of a line inside a multi-line array: after the bracket,
      // after a comma, and after a comment or a blank line.
      {"d = [\n1\"\xC3\xA9\"]", "unexpected non-ASCII character U+00E9 at line 2 column 3"},
      {"d = [1,\n  2'\xC3\xA9']", "unexpected non-ASCII character U+00E9 at line 2 column 5"},
      {"d = [ # first\n\n\t1979-05-2'\xC3\xA9'\n]",
       "unexpected non-ASCII character U+00E9 at line 3 column 12"},
      {"x = { a = [\n1\"\xC3\xA9\"] }", "unexpected non-ASCII character U+00E9 at line 2 column 3"},
      // Valid text of those shapes.
      {"a = \"x\"\nb=['y',\"z\",{c.\"d\"='\xC3\xA9',e=1,f=\"\xC3\xA9\"},2,\"\xC3\xA9\"]\nc=1 # "
       "\xC3\xA9\ng = 1979-05-27 07:32:00 # \xC3\xA9\nh = [1 , \"\xC3\xA9\" ]\nd=[\n1, # "
       "\xC3\xA9\n\"\xC3\xA9\"]\n\t\"e\" = 1\n[ provider ]\n[[mcp]]\n[ \"q\" . 'r' ]\nx = [\n  [ "
       "{a = 1} ],\n  [ +1 ], [ [2] ]\n]\n",
       ""},
      {"a = \"\"\"\\\n  x\xC3\xA9 \\\\\xC3\xA9 \\u00e9\"\"\"\nb = \"\\\\\xC3\xA9\"\n", ""},
      {"\xEF\xBB\xBF"
       "a = '''x''''' # \xC3\xA9\r\nb = \"\"\"\\\"\"\"\\\"\"\"\"\n",
       ""},
  };
  for (const Case& c : cases) {
    const Status screened = screen_toml_text(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(screened) << c.text << ": " << screened.error().message();
      EXPECT_NO_THROW((void)toml::parse(c.text)) << c.text;
    } else {
      const auto read = read_config_toml(c.text);
      ASSERT_FALSE(screened) << c.text;
      EXPECT_EQ(screened.error().message(), c.error) << c.text;
      ASSERT_FALSE(read) << c.text;
      EXPECT_EQ(read.error().message(), c.error) << c.text;
    }
  }
}

// ASCII text that breaks the parser's assumptions about values: each is the parse error
// it is (an assertion failure or an optimiser hint taken as true before).
TEST(TomlScreenTest, TextBreakingTheParsersValueAssumptionsIsAParseError) {
  for (const std::string text :
       {"[provider]\nmodel = [1,}", "[provider]\nmodel = 1979-05-27TT07:32:00Z",
        "[provider]\nmodel = {a = 1, b = [1,}"}) {
    EXPECT_TRUE(screen_toml_text(text)) << text;
    const auto read = read_config_toml(text);
    ASSERT_FALSE(read) << text;
    EXPECT_NE(read.error().message().find("at line 2"), std::string::npos)
        << read.error().message();
  }
}

}  // namespace
}  // namespace vesk::cli
