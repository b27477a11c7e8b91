// Sandboxed runs and the launcher around them: two runs at once in one repository, the
// terminating signals the launcher passes on, and the backend's own errors.

#include <signal.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/base/send_signal.h"
#include "tests/e2e/command_runs.h"
#include "tests/support/pty.h"
#include "tests/support/shell_quote.h"
#include "tests/support/signals.h"

namespace vesk::test_support {
namespace {

class SandboxRunsTest : public SandboxedRunTest {
 protected:
  // A shell command that waits until the test makes `file`.
  static std::string wait_for(const fs::path& file) {
    return "while [ ! -e " + shell_quote(file) + " ]; do sleep 0.05; done";
  }
};

// Run A makes the placeholder that keeps the project's ".veskrc" from being written;
// run B, started while A runs, binds it too (and the git directory is read-only for
// both).
// They stay while B still uses them when A ends (removed, they would take B's binds
// with them, and B's commands would write the files on the host), and are gone once
// both have ended.
TEST_F(SandboxRunsTest, TwoRunsInOneRepositoryShareThePlaceholders) {
  for (const char* d : {".git/objects", ".git/refs"}) fs::create_directories(work_ / d);
  write_file(work_ / ".git/HEAD", "ref: refs/heads/main\n");
  const fs::path a_started = work_ / "a-started";
  const fs::path b_started = work_ / "b-started";
  const fs::path a_may_end = work_ / "a-may-end";
  const fs::path b_may_write = work_ / "b-may-write";
  testing::ScriptedServer server_a;
  testing::ScriptedServer server_b;
  script_command(server_a, "touch " + shell_quote(a_started) + "; " + wait_for(a_may_end));
  script_command(server_b,
                 "touch " + shell_quote(b_started) + "; " + wait_for(b_may_write) + "\n" +
                     "printf '../evil\\n' 2>/dev/null > .git/commondir && echo commondir-written "
                     "|| echo commondir-ro\n"
                     "echo '[core]' 2>/dev/null > .git/config.worktree && echo worktree-written "
                     "|| echo worktree-ro\n"
                     "echo '[sandbox]' 2>/dev/null > .veskrc && echo veskrc-written || "
                     "echo veskrc-ro\n");
  for (const char* d : {"a", "b"}) fs::create_directories(root_.path() / d);
  SpawnedProgram a(vesk_argv({"first"}), env_for(server_a), work_, root_.path() / "a");
  ASSERT_TRUE(wait_for_file(a_started)) << a.err();
  SpawnedProgram b(vesk_argv({"second"}), env_for(server_b), work_, root_.path() / "b");
  ASSERT_TRUE(wait_for_file(b_started)) << b.err();
  write_file(a_may_end, "");
  EXPECT_EQ(a.wait(), 0) << a.err();
  write_file(b_may_write, "");
  EXPECT_EQ(b.wait(), 0) << b.err();
  const std::string shown = tool_message(server_b);
  EXPECT_NE(shown.find("commondir-ro\nworktree-ro\nveskrc-ro\n"), std::string::npos) << shown;
  for (const char* left : {".git/commondir", ".git/config.worktree", ".veskrc"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(work_ / left))) << left;
  }
}

// A terminating signal sent to the program, or to its whole process group (as
// `timeout` and service managers send them), is the program's to take, sandboxed or
// not: it ends the running command with SIGTERM, which the command sees (its trap
// runs), and ends as the signal ends it. The launcher passes it on to the sandboxed
// program, and the backend ignores it: were the backend to die of it, the sandbox
// would end outright, the command with it.
TEST_F(SandboxRunsTest, ATerminatingSignalIsTheSandboxedProgramsToTake) {
  for (const bool sandboxed : {false, true}) {
    for (const bool to_the_group : {false, true}) {
      SCOPED_TRACE(std::string(sandboxed ? "sandboxed" : "not sandboxed") +
                   (to_the_group ? ", to the process group" : ", to the program"));
      write_file(vesk_home_ / ".veskrc", sandboxed ? std::string(kUserSettings) : "");
      const std::string token = unique_token("600.");
      const fs::path started = work_ / ("started-" + token);
      const fs::path got_term = work_ / ("got-term-" + token);
      testing::ScriptedServer server;
      // The trap writes its file with a shell builtin, long before the program gives up
      // waiting for the command and kills it.
      script_command(server, "trap ': > " + got_term.filename().string() + "; exit 3' TERM; : > " +
                                 shell_quote(started) + "; sleep " + token + " & wait");
      // Started in a process group of its own, which the signal may go to.
      std::vector<std::string> argv = vesk_argv({"run it"});
      argv.insert(argv.begin(), "/usr/bin/setsid");
      SpawnedProgram vesk(argv, env_for(server), work_, root_.path());
      ASSERT_TRUE(wait_for_file(started)) << vesk.err();
      ASSERT_TRUE(wait_for_processes(token, 2));  // the shell and its sleep
      if (to_the_group) {
        ASSERT_TRUE(base::send_group_signal(vesk.pid(), SIGTERM));
      } else {
        ASSERT_TRUE(send_signal_and_wait_taken(vesk.pid(), SIGTERM));
      }
      ASSERT_TRUE(wait_for_file(got_term)) << "the command never saw the signal";
      EXPECT_EQ(vesk.wait(), 128 + SIGTERM) << vesk.err();
      EXPECT_TRUE(wait_until_gone(token)) << "the command outlived the program";
    }
  }
}

// The backend's own message (a home directory that is missing, which the sandbox binds
// by its name and leaves to the backend to find) reaches the terminal without the
// control sequences the directory's name holds.
TEST_F(SandboxRunsTest, TheBackendsOwnErrorsReachTheTerminalFiltered) {
  const fs::path root = fs::canonical(root_.path());
  auto environment = env();
  environment["HOME"] = (root / "gone\x1b]0;pwned\x07\x1b[2J").string();
  auto r = run_program(vesk_argv({"task"}), environment, "", work_);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("bwrap: Can't find source path " + (root / "gone").string() +
                       ": No such file or directory"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find_first_of("\x1b\x07"), std::string::npos) << r.err;
  EXPECT_EQ(server_.request_count(), 0u);
}

// The sandboxed program writes to the launcher's own standard error, not through the
// backend's filtered pipe: on a terminal, its hint keeps its colour there.
TEST_F(SandboxRunsTest, TheSandboxedProgramWritesToTheLaunchersStandardError) {
  server_.reply(testing::Reply::answer("All done."));
  PtyProcess p(vesk_argv({"look around"}), env(), work_);
  EXPECT_EQ(p.wait_exit(), 0) << p.output();
  EXPECT_NE(p.output().find("\x1b[90mResume with: --session "), std::string::npos) << p.output();
}

}  // namespace
}  // namespace vesk::test_support
