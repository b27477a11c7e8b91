// Runs the built program with settings texts that break the TOML library's own
// assumptions (a control byte in a table header, a non-ASCII letter where white space
// may stand) and their kin, as a project `.veskrc` and as `--config` text: each must
// end the start-up with a parse error naming the line and column, never an abort.

#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/command_runs.h"
#include "tests/support/files.h"

namespace vesk::test_support {
namespace {

using namespace std::string_literals;

class SettingsScreenTest : public CommandRunTest {};

TEST_F(SettingsScreenTest, HostileSettingsTextIsAParseErrorInTheFileAndInConfigText) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"[\0"s, "invalid control character U+0000 at line 1 column 2"},
      {"[\x01", "invalid control character U+0001 at line 1 column 2"},
      {"\xC8\xA8 = 1\n", "unexpected non-ASCII character U+0228 at line 1 column 1"},
      {"[provider]\n \xC8\xA8", "unexpected non-ASCII character U+0228 at line 2 column 2"},
      {"[tools]\nk\x02y = 1", "invalid control character U+0002 at line 2 column 2"},
      {"[provider]\nmod\xC3\xA9l = 'x'", "unexpected non-ASCII character U+00E9 at line 2 column 4"},
      {"[ =", "unexpected character U+003D at line 1 column 3"},
      {"[provider]\nmodel = \"\"\"\\\n\xC3\xA9\"\"\"", "unexpected non-ASCII character U+00E9 at line 3 column 1"},
      {"[provider]\nmodel = 1\"\xC3\xA9\"", "unexpected non-ASCII character U+00E9 at line 2 column 11"},
      {"# caf\xC3\xA9\n[provider]\nmodel = \"\xC8\xA8\" # \xE2\x9C\x93\n", ""},
      {"[provider]\nmodel = \"\"\"\\\n  x\xC3\xA9\"\"\"\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.error.empty()) {
      server_.reply(testing::Reply::answer("ok"));
      server_.reply(testing::Reply::answer("ok"));
    }
    write_file(work_ / ".veskrc", c.text);
    auto file = run_program(vesk_argv({"hi"}), env(), "", work_);
    fs::remove(work_ / ".veskrc");
    auto text = run_program(vesk_argv({"--config", c.text, "hi"}), env(), "", work_);
    if (c.error.empty()) {
      EXPECT_EQ(file.status, 0) << file.err;
      EXPECT_EQ(text.status, 0) << text.err;
      continue;
    }
    EXPECT_EQ(file.status, 1) << file.err;
    EXPECT_NE(file.err.find("Error: failed to parse config file " + (work_ / ".veskrc").string() +
                            ": " + c.error + "\n"),
              std::string::npos)
        << file.err;
    if (c.text.find('\0') != std::string::npos) continue;  // no argument holds a NUL
    EXPECT_EQ(text.status, 1) << text.err;
    EXPECT_NE(text.err.find("Error: failed to parse the --config text: " + c.error + "\n"),
              std::string::npos)
        << text.err;
  }
}

}  // namespace
}  // namespace vesk::test_support
