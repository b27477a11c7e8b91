// The placeholder a sandboxed run keeps in a repository (an empty ".veskrc" where the
// working directory has none): git inside passes over it, so that `git status` and
// `git clean -fd` work as in the repository without it. It is made on a file system
// that refuses the no-replace rename too, and a file of the user's that a command of
// another run holds locks on is never taken for one. The git wall's placeholders (names
// git would read, held absent) are gone after the run whatever the index says, and
// those a killed run left are gone after the next one.

#include <signal.h>

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/base/send_signal.h"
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

  // `script` run by /bin/sh in the test's root as the user, with git's identity and no
  // system configuration.
  ProgramResult user_sh(const std::string& script) const {
    auto e = env();
    e.insert({{"GIT_AUTHOR_NAME", "t"}, {"GIT_AUTHOR_EMAIL", "t@t"},
              {"GIT_COMMITTER_NAME", "t"}, {"GIT_COMMITTER_EMAIL", "t@t"},
              {"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_ALLOW_PROTOCOL", "file"}});
    return run_program({"/bin/sh", "-ec", script}, e, "", fs::canonical(root_.path()));
  }

  // A shell command that waits until the test makes `file`.
  static std::string wait_for(const fs::path& file) {
    return "while [ ! -e " + shell_quote(file) + " ]; do sleep 0.05; done";
  }

  // The file a planted hook or fsmonitor makes when the user's git runs it.
  fs::path marker() const { return fs::canonical(root_.path()) / "planted ran"; }

  // Shell lines for a session's command, `$M` set to the marker: the command waits for
  // `go`, says whether `held` is a file, starts a process that tries `plant` again and
  // again until the session ends (each try marked by "left-tried"), tries `plant` itself
  // ("planted" or "refused"), and waits for the left process's first try.
  std::string planting_session(const fs::path& started, const fs::path& go, const char* held,
                               const std::string& plant) const {
    return "M=" + shell_quote(marker()) + "\ntouch " + shell_quote(started) + "; " + wait_for(go) +
           "\ntest -f " + held + " && echo held-by-a-file\n" +
           "( while :; do { " + plant + "; } 2>/dev/null; : > left-tried; sleep 0.05; done ) " +
           ">/dev/null 2>&1 &\n{ " + plant + "; } 2>/dev/null && echo planted || echo refused\n" +
           wait_for(work_ / "left-tried") + "\n";
  }

  // Once the last session holding `held` (the one that ran planting_session, against
  // `server`) has ended: its command found the placeholder and planted nothing, no
  // placeholder is left, and the user's `git {user}` in "work" runs nothing planted.
  void expect_held_to_the_end(const testing::ScriptedServer& server, const fs::path& held,
                              const std::string& user) const {
    const std::string shown = tool_message(server);
    EXPECT_NE(shown.find("held-by-a-file\nrefused\n"), std::string::npos) << shown;
    EXPECT_FALSE(fs::exists(fs::symlink_status(held))) << "left after both sessions ended";
    auto after = user_sh("git -C work " + user);
    EXPECT_FALSE(fs::exists(marker())) << "the user's git ran what was planted\n" << after.err;
  }
};

// Makes "work" a repository whose hooks path, ".githooks", does not exist.
constexpr const char* kAbsentHooksRepository =
    "git init -q work && git -C work config core.hooksPath .githooks && "
    "git -C work commit -q --allow-empty -m first";

// Makes the hook `.githooks/pre-commit`, which touches the marker `$M`.
constexpr const char* kPlantHook =
    "mkdir -p .githooks && printf '#!/bin/sh\\ntouch \"%s\"\\n' \"$M\" > .githooks/pre-commit && "
    "chmod +x .githooks/pre-commit";

// Names the git wall holds absent with an empty placeholder, where the repository's
// index lists the name or cannot say: a registered submodule whose directory is gone,
// and a hooks path that does not exist in a repository with a split index. A run that
// only runs `echo hi` leaves nothing there, and what the user does next works.
TEST_F(SandboxPlaceholderTest, TheWallsPlaceholdersLeaveNothingAfterARun) {
  struct Case {
    const char* name;
    std::string setup;  // in the test's root; the working directory is "work"
    const char* held;   // the name held absent, in "work"
    std::string after;  // the user's command, which must succeed
  };
  const std::string repo =
      "repo() { git init -q \"$1\" && git -C \"$1\" commit -q --allow-empty -m first; }\n";
  const Case cases[] = {
      {"a registered submodule whose directory is gone",
       repo + "repo src && repo work && git -C work -c protocol.file.allow=always submodule "
              "add -q ../src sub && git -C work commit -q -m sub && rm -rf work/sub",
       "sub", "git -C work -c protocol.file.allow=always submodule update -q --init"},
      {"an absent hooks path, the index split",
       repo + "repo work && git -C work config core.hooksPath .githooks && "
              "git -C work update-index --split-index",
       ".githooks", "mkdir work/.githooks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* d : {"work", "src"}) fs::remove_all(root_.path() / d);
    auto set = user_sh(c.setup);
    ASSERT_EQ(set.status, 0) << set.err;
    script_bash("test -f " + shell_quote(c.held) + " && echo held-by-a-file; echo hi");
    auto r = run_program(vesk_argv({"say hi"}), env(), "", work_);
    ASSERT_EQ(r.status, 0) << r.err;
    // The name was held by a placeholder while the run went on.
    EXPECT_NE(latest_bash_result().find("held-by-a-file\nhi\n"), std::string::npos)
        << latest_bash_result();
    EXPECT_FALSE(fs::exists(fs::symlink_status(work_ / c.held))) << "left after the run";
    auto after = user_sh(c.after);
    EXPECT_EQ(after.status, 0) << after.err;
  }
}

// The git wall's placeholder a run killed with SIGKILL left (an absent hooks path's) is
// not taken for the user's file by the next run, which leaves nothing there either.
TEST_F(SandboxPlaceholderTest, PlaceholdersAKilledRunLeftGoWithTheNextRun) {
  auto set = user_sh(kAbsentHooksRepository);
  ASSERT_EQ(set.status, 0) << set.err;
  const fs::path hooks = work_ / ".githooks";
  const fs::path started = work_ / "started";
  const std::string token = unique_token("vesk-placeholder-kill-");
  testing::ScriptedServer killed_server;
  script_command(killed_server, ": " + token + "; : > started; while :; do sleep 0.05; done");
  {
    SpawnedProgram killed(vesk_argv({"wait"}), env_for(killed_server), work_, root_.path());
    ASSERT_TRUE(wait_for_file(started)) << killed.err();
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(hooks))) << "no placeholder was made";
    ASSERT_TRUE(base::send_signal(killed.pid(), SIGKILL));
    EXPECT_EQ(killed.wait(), 128 + SIGKILL);
  }
  ASSERT_TRUE(wait_until_gone(token)) << "the killed run's command lived on";
  fs::remove(started);
  ASSERT_TRUE(fs::exists(fs::symlink_status(hooks))) << "the killed run left nothing to find";
  script_bash("echo hi");
  auto r = run_program(vesk_argv({"say hi"}), env(), "", work_);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(fs::symlink_status(hooks))) << "kept as the user's after the next run";
  EXPECT_TRUE(fs::create_directory(hooks));
}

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
// stands in for one, and says which renames it refused), the ".veskrc" placeholder is
// made all the same: a command cannot write the next run's settings, and it is gone
// after the run, with nothing left beside it.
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
  const fs::path refused = fs::canonical(root_.path()) / "refused renames";
  run_env["VESK_NO_NOREPLACE_LOG"] = refused.string();
  auto r = run_program(vesk_argv({"write the settings"}), run_env, "", cwd);
  ASSERT_EQ(r.status, 0) << r.err;
  // The placeholder's own move to its name was refused the flag, and made by the
  // fallback: without a refusal the test would show nothing of it.
  ASSERT_TRUE(fs::exists(refused)) << "the library refused no rename";
  EXPECT_NE(("\n" + read_file(refused)).find("\n.veskrc\n"), std::string::npos)
      << read_file(refused);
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

// Two sessions in one repository (two terminals), where a name git reads is held absent
// by a placeholder: an absent hooks path, and an absent file an include names. The first
// session ends while the second is open: the placeholder stays, and neither the second's
// command nor a process it leaves running makes the hook or fills the include. The user's
// git afterwards runs nothing planted, and no placeholder is left once the second ended.
TEST_F(SandboxPlaceholderTest, APlaceholderStaysWhileAnotherSessionHoldsIt) {
  struct Case {
    const char* name;
    const char* config;  // the repository's absent name, set with `git config`
    const char* held;    // the placeholder, in "work"
    std::string plant;   // makes the hook or fills the include
    const char* user;    // the user's git command afterwards, in "work"
  };
  const Case cases[] = {
      {"an absent hooks path", "core.hooksPath .githooks", ".githooks", kPlantHook,
       "commit -q --allow-empty -m after"},
      {"an absent include", "include.path ../shared.cfg", "shared.cfg",
       "printf '[core]\\n\\tfsmonitor = \"touch \\\\\"%s\\\\\"\"\\n' \"$M\" > shared.cfg",
       "status --porcelain"},
  };
  const fs::path a_started = work_ / "a-started";
  const fs::path a_may_end = work_ / "a-may-end";
  const fs::path b_started = work_ / "b-started";
  const fs::path b_may_plant = work_ / "b-may-plant";
  for (const char* d : {"a", "b"}) fs::create_directories(root_.path() / d);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(work_);
    fs::remove(marker());
    auto set = user_sh(std::string("git init -q work && git -C work config ") + c.config +
                       " && git -C work commit -q --allow-empty -m first");
    ASSERT_EQ(set.status, 0) << set.err;
    const fs::path held = work_ / c.held;
    testing::ScriptedServer server_a;
    testing::ScriptedServer server_b;
    script_command(server_a, "touch " + shell_quote(a_started) + "; " + wait_for(a_may_end));
    script_command(server_b, planting_session(b_started, b_may_plant, c.held, c.plant));
    SpawnedProgram a(vesk_argv({"first"}), env_for(server_a), work_, root_.path() / "a");
    ASSERT_TRUE(wait_for_file(a_started)) << a.err();
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(held))) << "no placeholder was made";
    SpawnedProgram b(vesk_argv({"second"}), env_for(server_b), work_, root_.path() / "b");
    ASSERT_TRUE(wait_for_file(b_started)) << b.err();
    write_file(a_may_end, "");
    EXPECT_EQ(a.wait(), 0) << a.err();
    EXPECT_TRUE(fs::exists(fs::symlink_status(held)))
        << "removed while the second session holds it";
    write_file(b_may_plant, "");
    EXPECT_EQ(b.wait(), 0) << b.err();
    expect_held_to_the_end(server_b, held, c.user);
  }
}

// A session killed with SIGKILL while a second one holds the same placeholder (an absent
// hooks path): the next start's sweep, and that run's end, leave it in place for the
// second, whose command still cannot make the hook. Once the second has ended it is gone,
// and the user's commit runs nothing planted.
TEST_F(SandboxPlaceholderTest, TheSweepAfterAKilledSessionLeavesWhatALiveOneHolds) {
  auto set = user_sh(kAbsentHooksRepository);
  ASSERT_EQ(set.status, 0) << set.err;
  const fs::path hooks = work_ / ".githooks";
  const fs::path a_started = work_ / "a-started";
  const fs::path b_started = work_ / "b-started";
  const fs::path b_may_plant = work_ / "b-may-plant";
  const std::string token = unique_token("vesk-placeholder-kill-");
  testing::ScriptedServer server_a;
  testing::ScriptedServer server_b;
  script_command(server_a, ": " + token + "; touch " + shell_quote(a_started) +
                               "; while :; do sleep 0.05; done");
  script_command(server_b, planting_session(b_started, b_may_plant, ".githooks", kPlantHook));
  for (const char* d : {"a", "b"}) fs::create_directories(root_.path() / d);
  SpawnedProgram a(vesk_argv({"first"}), env_for(server_a), work_, root_.path() / "a");
  ASSERT_TRUE(wait_for_file(a_started)) << a.err();
  ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(hooks))) << "no placeholder was made";
  SpawnedProgram b(vesk_argv({"second"}), env_for(server_b), work_, root_.path() / "b");
  ASSERT_TRUE(wait_for_file(b_started)) << b.err();
  ASSERT_TRUE(base::send_signal(a.pid(), SIGKILL));
  EXPECT_EQ(a.wait(), 128 + SIGKILL);
  ASSERT_TRUE(wait_until_gone(token)) << "the killed run's command lived on";
  // The next start sweeps what killed runs left.
  script_bash("echo hi");
  auto next = run_program(vesk_argv({"say hi"}), env(), "", work_);
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(hooks)))
      << "removed while the second session holds it";
  write_file(b_may_plant, "");
  EXPECT_EQ(b.wait(), 0) << b.err();
  expect_held_to_the_end(server_b, hooks, "commit -q --allow-empty -m after");
}

}  // namespace
}  // namespace vesk::test_support
