// The messages a start-up ends with: each names what failed and what to do, quotes
// what the settings or the disk said without letting it drive the terminal, and comes
// before any session is made.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

// An OSC 52 clipboard write and a screen clear, as TOML string escapes.
constexpr std::string_view kHostileToml = "\\u001b]52;c;ZXZpbA==\\u0007\\u001b[2J";

class StartupMessagesTest : public ::testing::Test {
 protected:
  StartupMessagesTest() { fs::create_directories(work_); }

  test_support::ProgramResult run(std::vector<std::string> args) {
    args.insert(args.begin(), test_support::vesk_binary());
    // Nothing listens there: a run that got as far as a request would fail on it.
    return test_support::run_program(args,
                                     {{"VESK_HOME", home_.path().string()},
                                      {"DEEPSEEK_API_KEY", "test-key"},
                                      {"DEEPSEEK_BASE_URL", "http://127.0.0.1:9"}},
                                     "", work_);
  }
  void user_settings(std::string_view text) { test_support::write_file(home_.path() / ".veskrc", text); }
  bool any_session() const { return fs::exists(home_.path() / ".vesk"); }

  test_support::TempDir home_{"vesk-e2e-startup"};
  fs::path work_ = home_.path() / "work";
};

TEST_F(StartupMessagesTest, EachRefusalNamesWhatFailedBeforeAnySessionIsMade) {
  const std::string user_file = (home_.path() / ".veskrc").string();
  struct Case {
    std::string settings;
    std::vector<std::string> args;
    std::string error;  // all of standard error
  };
  const Case cases[] = {
      {"[generation]\nmax_tokens = 0\n", {"hi"},
       "Error: max_tokens must be greater than 0 (generation.max_tokens in " + user_file + ")\n"},
      {"[sandbox]\nenabled = true\nbackend = \"docker\"\n", {"hi"},
       "Error: unknown sandbox backend \"docker\" in [sandbox] backend; expected \"auto\", "
       "\"bwrap\", \"nsjail\" or \"off\"\n"},
      {"", {"--mission", "no-such-mission.md", "hi"},
       "Error: failed to read mission file no-such-mission.md: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    user_settings(c.settings);
    const auto r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.error);
    EXPECT_FALSE(any_session());
  }

  // A skill that does not exist: one prefix, and the skills there are.
  user_settings("");
  const auto skill = run({"--skill", "tddd", "hi"});
  EXPECT_EQ(skill.status, 1);
  EXPECT_TRUE(skill.err.starts_with(
      "Error: runtime configuration failed: skill not found: tddd; available skills: "))
      << skill.err;
  EXPECT_NE(skill.err.find("tdd"), std::string::npos) << skill.err;
  EXPECT_EQ(skill.err.find("Error: ", 1), std::string::npos) << skill.err;
}

TEST_F(StartupMessagesTest, TextFromTheSettingsOrTheDiskCannotDriveTheTerminal) {
  // A settings value quoted by a start-up error.
  user_settings("[sandbox]\nenabled = true\nbackend = \"" + std::string(kHostileToml) + "\"\n");
  const auto value = run({"hi"});
  EXPECT_EQ(value.status, 1);
  EXPECT_NE(value.err.find("unknown sandbox backend"), std::string::npos) << value.err;
  EXPECT_EQ(value.err.find('\x1b'), std::string::npos) << value.err;
  EXPECT_EQ(value.err.find('\x07'), std::string::npos) << value.err;

  // A path quoted by the sandbox's start-up failure.
  if (!fs::exists("/usr/bin/bwrap")) GTEST_SKIP() << "bwrap is not installed";
  user_settings("[sandbox]\nenabled = true\nbackend = \"bwrap\"\nallow_network = true\n"
                "write_dirs = [\"/nonexistent/" + std::string(kHostileToml) + "x\"]\n");
  const auto path = run({"hi"});
  EXPECT_NE(path.status, 0);
  EXPECT_NE(path.err.find("[vesk] Fatal: sandbox unavailable ("), std::string::npos) << path.err;
  EXPECT_NE(path.err.find("/nonexistent/x"), std::string::npos) << path.err;
  EXPECT_EQ(path.err.find('\x1b'), std::string::npos) << path.err;
  EXPECT_EQ(path.err.find('\x07'), std::string::npos) << path.err;
}

}  // namespace
}  // namespace vesk
