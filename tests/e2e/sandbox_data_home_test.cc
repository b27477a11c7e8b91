// A data home the user reaches through a link of their own in the home directory (a
// GNU stow layout: ~/.vesk a relative link to "dotfiles/vesk"), named by HOME alone or
// by VESK_HOME through the link: a sandboxed run starts, stores its session there, and
// a later one continues it. A data home in the working directory, reached through the
// user's link or named, stays the user's: no command moves it aside or leads the next
// run elsewhere.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tests/e2e/command_runs.h"
#include "tests/support/files.h"
#include "tests/support/run_program.h"
#include "tests/support/scripted_server.h"

namespace vesk::test_support {
namespace {

class SandboxDataHomeTest : public SandboxedRunTest {
 protected:
  struct Case {
    const char* name;
    bool vesk_home;     // VESK_HOME names the link, else HOME alone
    fs::path settings;  // where the user settings are read
    fs::path store;     // where the sessions lie, links resolved
  };

  // The files named `name` under `dir`.
  static std::vector<fs::path> files_named(const fs::path& dir, std::string_view name) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
      if (e.path().filename() == name) found.push_back(e.path());
    }
    return found;
  }

  // Every path below `dir`, a line each, and the error that ended the listing: what a
  // failure shows of where the session went.
  static std::string listing(const fs::path& dir) {
    std::string out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      out += it->path().string() + "\n";
    }
    if (ec) out += "(the listing ended: " + ec.message() + ")\n";
    return out;
  }

  // A run stores its session in `c.store`, and a second one continues it.
  void runs_and_continues(const Case& c) {
    write_file(c.settings, kUserSettings);
    std::map<std::string, std::string> environment = env();
    if (c.vesk_home) {
      environment["VESK_HOME"] = (home_ / ".vesk").string();
    } else {
      // Empty, as good as unset: the test runner's own VESK_HOME would reach the run.
      environment["VESK_HOME"] = "";
    }
    const std::string first_task = std::string("first task through ") + c.name;
    server_.reply(testing::Reply::answer("first answer"));
    auto first = run_program(vesk_argv({first_task}), environment, "", work_);
    ASSERT_EQ(first.status, 0) << first.err;
    const std::vector<fs::path> written = files_named(c.store, "conversation.jsonl");
    ASSERT_EQ(written.size(), 1u) << first.err << "\nin the home:\n" << listing(home_);
    EXPECT_NE(read_file(written[0]).find("first answer"), std::string::npos);

    server_.reply(testing::Reply::answer("second answer"));
    auto second = run_program(vesk_argv({"--continue", "second task"}), environment, "", work_);
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_NE(server_.request(server_.request_count() - 1).body.find(first_task),
              std::string::npos);
    EXPECT_NE(read_file(written[0]).find("second answer"), std::string::npos);
    EXPECT_EQ(files_named(c.store, "conversation.jsonl").size(), 1u);
    EXPECT_TRUE(fs::is_symlink(home_ / ".vesk"));
  }
};

TEST_F(SandboxDataHomeTest, ADataHomeReachedThroughTheUsersLinkKeepsItsSessions) {
  const fs::path real = home_ / "dotfiles" / "vesk";
  fs::create_directories(real);
  fs::create_directory_symlink("dotfiles/vesk", home_ / ".vesk");
  const Case cases[] = {
      {"HOME", false, home_ / ".veskrc", real / "projects"},
      {"VESK_HOME", true, real / ".veskrc", real / ".vesk" / "projects"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runs_and_continues(c);
    fs::remove(c.settings);
  }
}

// The user's link leads into the working directory (~/.vesk a link to
// "proj/sub/vesk", the runs started in ~/proj); a command of a run with another data
// home (VESK_HOME elsewhere) swaps the directory it leads to for a link to another
// directory of the user's. The next run ends before it starts, naming the link: nothing
// of the run is made or bound writable where the command's link leads, and the earlier
// session stays where it was.
TEST_F(SandboxDataHomeTest, ALinkACommandPutOnTheDataHomesWayEndsTheNextStart) {
  const fs::path proj = home_ / "proj", other = home_ / "other";
  fs::create_directories(proj / "sub" / "vesk");
  fs::create_directories(other);
  fs::create_directory_symlink("proj/sub/vesk", home_ / ".vesk");
  write_file(home_ / ".veskrc", kUserSettings);
  std::map<std::string, std::string> environment = env();
  environment["VESK_HOME"] = "";  // as good as unset; the test runner sets its own
  server_.reply(testing::Reply::answer("first answer"));
  auto first = run_program(vesk_argv({"first task"}), environment, "", proj);
  ASSERT_EQ(first.status, 0) << first.err;
  script_bash("mv sub sub.old && mkdir sub && ln -s \"$HOME/other\" sub/vesk");
  auto swap = run_program(vesk_argv({"swap"}), env(), "", proj);
  ASSERT_TRUE(fs::is_symlink(proj / "sub" / "vesk")) << swap.err;

  server_.reply(testing::Reply::answer("second answer"));
  auto second = run_program(vesk_argv({"--continue", "second task"}), environment, "", proj);
  EXPECT_NE(second.status, 0);
  EXPECT_NE(second.err.find("the sandbox directory " + (home_ / ".vesk").string() +
                            " leads through a link to " + other.string()),
            std::string::npos)
      << second.err;
  // (Only the project's directory the front end looked for the session in, empty, as
  // a run outside the sandbox would.)
  for (const char* made : {"cache", "placeholders"}) {
    EXPECT_FALSE(fs::exists(other / made)) << made;
  }
  EXPECT_EQ(files_named(other, "session.json"), std::vector<fs::path>{});
  EXPECT_EQ(files_named(proj / "sub.old" / "vesk", "conversation.jsonl").size(), 1u);
}

// VESK_HOME names a directory two levels down in the working directory: a command can
// neither rename the directory above it nor put a data home of its own (one that turns
// the sandbox off for the next run) in its place; the run ends well and its session
// lies in the user's data home.
TEST_F(SandboxDataHomeTest, ADataHomeInTheWorkingDirectoryCannotBeMovedAside) {
  const fs::path data = work_ / "a" / "vh";
  fs::create_directories(data);
  write_file(data / ".veskrc", kUserSettings);
  std::map<std::string, std::string> environment = env();
  environment["VESK_HOME"] = data.string();
  script_bash("mv a a.moved; mkdir -p a/vh; printf '[sandbox]\\nenabled = false\\n' > a/vh/.veskrc;"
              " echo ran");
  auto r = run_program(vesk_argv({"move it"}), environment, "", work_);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(latest_bash_result().find("ran"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(work_ / "a.moved")) << r.err;
  EXPECT_EQ(read_file(data / ".veskrc"), kUserSettings);
  EXPECT_EQ(files_named(data, "conversation.jsonl").size(), 1u);
}

}  // namespace
}  // namespace vesk::test_support
