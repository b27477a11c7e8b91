#include "cli/config/toml_screen.h"

#include <gtest/gtest.h>

#include <string>

#include "cli/config/config_file.h"

namespace vesk::cli {
namespace {

using namespace std::string_literals;

TEST(TomlScreenTest, ControlAndNonAsciiCharactersOutsideStringsAndCommentsAreRefused) {
  struct Case {
    std::string text;
    std::string error;  // empty: the text passes the screen
  };
  const Case cases[] = {
      // The two texts that break the parser's own assumptions.
      {"[\0"s, "invalid control character U+0000 at line 1 column 2"},
      {"[\x01", "invalid control character U+0001 at line 1 column 2"},
      {"\xC8\xA8", "unexpected non-ASCII character U+0228 at line 1 column 1"},
      {"[a]\nx = 1\n  \xC8\xA8 = 2", "unexpected non-ASCII character U+0228 at line 3 column 3"},
      {"[tools]\nk\x02y = 1", "invalid control character U+0002 at line 2 column 2"},
      {"[s\x7F]", "invalid control character U+007F at line 1 column 3"},
      {"cl\xC3\xA9 = 1", "unexpected non-ASCII character U+00E9 at line 1 column 3"},
      {"x = 1\r2", "invalid control character U+000D at line 1 column 6"},
      // TOML allows control characters in strings and comments no more than elsewhere.
      {"a = \"\x01\"", "invalid control character U+0001 at line 1 column 6"},
      {"# \x1b[2J", "invalid control character U+001B at line 1 column 3"},
      // Columns count characters, as the parser's do.
      {"a = \"\xC3\xA9\" \xC3\xA9", "unexpected non-ASCII character U+00E9 at line 1 column 9"},
      // After each kind of string the text is plain again.
      {"a = 'x' \xC3\xA9", "unexpected non-ASCII character U+00E9 at line 1 column 9"},
      {"a = \"\\\"\" \xC3\xA9", "unexpected non-ASCII character U+00E9 at line 1 column 10"},
      {"a = \"\"\"x\n\"\"\"\"\" \xC3\xA9", "unexpected non-ASCII character U+00E9 at line 2 column 7"},
      {"a = '''x\n'''' \xC3\xA9", "unexpected non-ASCII character U+00E9 at line 2 column 6"},
      {"a = \"x\n\xC3\xA9", "unexpected non-ASCII character U+00E9 at line 2 column 1"},
      // Non-ASCII text where TOML takes it, tabs and line ends pass (and parse).
      {"\xEF\xBB\xBF# caf\xC3\xA9\r\n[provider]\t# \xC8\xA8\nmodel = \"\xC8\xA8\" # \xE2\x9C\x93\n", ""},
      {"[provider]\nmodel = 'caf\xC3\xA9'\nbase_url = \"\"\"\n\xC3\xA9 \" \"\" \\\"\"\" \xC3\xA9\n\"\"\"\n", ""},
      {"[provider.model_aliases]\n'k\xC3\xA9' = '''\n\xC3\xA9 '' \xC3\xA9'''\n\"t\xC3\xA9\" = \"x\"", ""},
      {"[provider]\nmodel = \"\\\\\" # \xC3\xA9", ""},
  };
  for (const Case& c : cases) {
    const Status screened = screen_toml_text(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(screened) << c.text << ": " << screened.error().message();
      const auto read = read_config_toml(c.text);
      EXPECT_TRUE(read) << c.text << ": " << read.error().message();
    } else {
      ASSERT_FALSE(screened) << c.text;
      EXPECT_EQ(screened.error().message(), c.error) << c.text;
      // The settings reader refuses it before the parser sees it.
      const auto read = read_config_toml(c.text);
      ASSERT_FALSE(read) << c.text;
      EXPECT_EQ(read.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace vesk::cli
