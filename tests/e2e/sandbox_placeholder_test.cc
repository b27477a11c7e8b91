// The placeholder a sandboxed run keeps in a repository (an empty ".veskrc" where the
// working directory has none): git inside passes over it, so that `git status` and
// `git clean -fd` work as in the repository without it. It is made on a file system
// that refuses the no-replace rename too, and a file of the user's that a command of
// another run holds locks on is never taken for one.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/e2e/command_runs.h"
#include "tests/support/scripted_server.h"
#include "tests/support/shell_quote.h"

namespace vesk::test_support {
namespace {

class SandboxPlaceholderTest : public SandboxedRunTest {
 protected:
  void SetUp() override {
    SandboxedRunTest::SetUp();
    if (IsSkipped()) return;
    if (!fs::exists("/usr/bin/git")) GTEST_SKIP() << "git is not installed";
  }

  ProgramResult git(const fs::path& dir, std::vector<std::string> args) const {
    args.insert(args.begin(),
                {"/usr/bin/git", "-c", "user.name=t", "-c", "user.email=t@t", "-C", dir.string()});
    return run_program(args, env());
  }
};

// In a repository without a ".veskrc", started at the top and in a subdirectory: a
// command's `git status` does not show the placeholder, and `git clean -fd` removes
// what the command left and nothing else; the user's `git status` on the host shows the
// command's change alone afterwards, and the exclude file is as it was. The ".veskrc"
// still cannot be written inside.
TEST_F(SandboxPlaceholderTest, GitInsidePassesOverThePlaceholder) {
  const std::string command =
      "printf 'more\\n' >> file; printf 'new\\n' > fresh\n"
      "git status --porcelain | sed 's/^/inside: /'\n"
      "mkdir -p junk && : > junk/x && : > loose\n"
      "git clean -fdq && echo cleaned\n"
      "test -e loose || test -e junk || test -e fresh || echo junk-gone\n"
      ": 2>/dev/null > .veskrc && echo veskrc-written || echo veskrc-ro\n";
  int n = 0;
  for (const std::string subdir : {"", "pkg"}) {
    SCOPED_TRACE(subdir);
    const fs::path repo = fs::canonical(root_.path()) / ("repo-" + std::to_string(++n));
    const fs::path cwd = subdir.empty() ? repo : repo / subdir;
    fs::create_directories(cwd);
    ASSERT_EQ(git(repo, {"init", "-q"}).status, 0);
    write_file(cwd / "file", "text\n");
    ASSERT_EQ(git(repo, {"add", "-A"}).status, 0);
    ASSERT_EQ(git(repo, {"commit", "-qm", "first"}).status, 0);
    const std::string exclude_before = read_file(repo / ".git/info/exclude");
    // Below the top, the repository is made writable too, so that git inside finds it;
    // the command works in the working directory all the same.
    write_file(vesk_home_ / ".veskrc",
               std::string(kUserSettings) +
                   (subdir.empty() ? ""
                                   : "write_dirs = [" + nlohmann::json(repo.string()).dump() + "]\n"));
    script_bash("cd " + shell_quote(cwd) + "\n" + command);
    auto r = run_program(vesk_argv({"clean it"}), env(), "", cwd);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string shown = latest_bash_result();
    const std::string prefix = subdir.empty() ? "" : subdir + "/";
    EXPECT_NE(shown.find("inside:  M " + prefix + "file\ninside: ?? " + prefix +
                         "fresh\ncleaned\njunk-gone\nveskrc-ro\n"),
              std::string::npos)
        << shown;
    EXPECT_EQ(shown.find(".veskrc\n"), std::string::npos) << shown;
    EXPECT_EQ(git(repo, {"status", "--porcelain"}).out, " M " + prefix + "file\n");
    EXPECT_EQ(read_file(repo / ".git/info/exclude"), exclude_before);
  }
}

// Where the file system refuses the kernel's no-replace rename (a preloaded library
// stands in for one), the ".veskrc" placeholder is made all the same: a command cannot
// write the next run's settings, and it is gone after the run, with nothing left beside
// it.
TEST_F(SandboxPlaceholderTest, PlaceholdersAreMadeWhereTheFileSystemRefusesTheNoReplaceRename) {
  const fs::path cwd = fs::canonical(root_.path()) / "repo";
  fs::create_directories(cwd);
  ASSERT_EQ(git(cwd, {"init", "-q"}).status, 0);
  script_bash(": 2>/dev/null > .veskrc && echo veskrc-written || echo veskrc-ro\n");
  auto run_env = env();
  const fs::path shim = fs::path(vesk_binary()).parent_path() / "libvesk_no_noreplace.so";
  ASSERT_TRUE(fs::exists(shim)) << shim;
  // By name, found on the library path: LD_PRELOAD parts its list at spaces, which a
  // checkout's path may hold.
  run_env["LD_LIBRARY_PATH"] = shim.parent_path().string();
  run_env["LD_PRELOAD"] = shim.filename().string();
  run_env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
  auto r = run_program(vesk_argv({"write the settings"}), run_env, "", cwd);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string shown = latest_bash_result();
  EXPECT_NE(shown.find("veskrc-ro\n"), std::string::npos) << shown;
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(cwd)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{".git"});
}

// A command of one run holds a read lock and a shared flock on the user's own empty
// project ".veskrc" (bound read-only) while a second run starts; that lock ends before
// the second run does. The file is the user's: it is there after both runs.
TEST_F(SandboxPlaceholderTest, AFileACommandHoldsLocksOnStaysTheUsers) {
  write_file(work_ / ".veskrc", "");
  const fs::path a_locked = work_ / "a-locked";
  const fs::path a_may_end = work_ / "a-may-end";
  const fs::path b_started = work_ / "b-started";
  const fs::path b_may_end = work_ / "b-may-end";
  const auto wait_for = [](const fs::path& file) {
    return "while [ ! -e " + shell_quote(file) + " ]; do sleep 0.05; done";
  };
  testing::ScriptedServer server_a;
  testing::ScriptedServer server_b;
  script_command(server_a,
                 "/usr/bin/python3 -c 'import fcntl, os, sys, time\n"
                 "fd = os.open(\".veskrc\", os.O_RDONLY)\n"
                 "fcntl.lockf(fd, fcntl.LOCK_SH)\n"
                 "fcntl.flock(fd, fcntl.LOCK_SH)\n"
                 "open(sys.argv[1], \"w\").close()\n"
                 "while not os.path.exists(sys.argv[2]): time.sleep(0.05)\n' " +
                     shell_quote(a_locked) + " " + shell_quote(a_may_end));
  script_command(server_b, "touch " + shell_quote(b_started) + "; " + wait_for(b_may_end));
  for (const char* d : {"a", "b"}) fs::create_directories(root_.path() / d);
  SpawnedProgram a(vesk_argv({"first"}), env_for(server_a), work_, root_.path() / "a");
  ASSERT_TRUE(wait_for_file(a_locked)) << a.err() << tool_message(server_a);
  SpawnedProgram b(vesk_argv({"second"}), env_for(server_b), work_, root_.path() / "b");
  ASSERT_TRUE(wait_for_file(b_started)) << b.err();
  write_file(a_may_end, "");
  EXPECT_EQ(a.wait(), 0) << a.err();
  write_file(b_may_end, "");
  EXPECT_EQ(b.wait(), 0) << b.err();
  ASSERT_TRUE(fs::exists(work_ / ".veskrc")) << "the user's file was removed";
  EXPECT_EQ(read_file(work_ / ".veskrc"), "");
}

}  // namespace
}  // namespace vesk::test_support
