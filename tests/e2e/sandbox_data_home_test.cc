// A data home the user reaches through a link of their own in the home directory (a
// GNU stow layout: ~/.vesk a relative link to "dotfiles/vesk"), named by HOME alone or
// by VESK_HOME through the link: a sandboxed run starts, stores its session there, and
// a later one continues it.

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

}  // namespace
}  // namespace vesk::test_support
