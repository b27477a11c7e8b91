// What a sandboxed command could leave for git on the host to run: a submodule's or a
// linked worktree's ".git" file replaced, and a repository made in a working directory
// that lies inside another repository. Each command sets `core.fsmonitor`, which the
// user's next plain `git status` would run; it writes a marker file the test looks for.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/command_runs.h"
#include "tests/support/shell_quote.h"

namespace vesk::test_support {
namespace {

class SandboxGitTest : public SandboxedRunTest {
 protected:
  void SetUp() override {
    SandboxedRunTest::SetUp();
    if (IsSkipped()) return;
    if (!fs::exists("/usr/bin/git")) GTEST_SKIP() << "git is not installed";
    make_repository(work_);
  }

  ProgramResult git(const fs::path& dir, std::vector<std::string> args) const {
    args.insert(args.begin(), {"/usr/bin/git", "-c", "user.name=t", "-c", "user.email=t@t",
                               "-c", "protocol.file.allow=always", "-C", dir.string()});
    return run_program(args, env());
  }

  void make_repository(const fs::path& dir) const {
    fs::create_directories(dir);
    ASSERT_EQ(git(dir, {"init", "-q"}).status, 0);
    write_file(dir / "file", "text\n");
    ASSERT_EQ(git(dir, {"add", "file"}).status, 0);
    ASSERT_EQ(git(dir, {"commit", "-qm", "first"}).status, 0);
  }

  // A shell command for `core.fsmonitor` that leaves `marker` behind when git runs it.
  static std::string monitor(const fs::path& marker) { return "touch " + shell_quote(marker); }

  // The user's plain `git status` in `dir` afterwards: it succeeds and runs nothing.
  void expect_status_runs_nothing(const fs::path& dir, const fs::path& marker) const {
    auto status = git(dir, {"status", "--porcelain"});
    EXPECT_EQ(status.status, 0) << dir << ": " << status.err;
    EXPECT_FALSE(fs::exists(marker)) << dir << ": the host's git ran a command's fsmonitor";
  }
};

// A submodule's and a linked worktree's ".git" file name the git directories kept
// read-only: a command that could replace either, or remove it and make a repository
// there, would have the user's next `git status` run its configuration; so would one
// that configured a submodule whose git directory stayed in it.
TEST_F(SandboxGitTest, ASubmodulesAndAWorktreesGitFileStayAsTheyAre) {
  const fs::path source = root_.path() / "source";
  make_repository(source);
  ASSERT_EQ(git(work_, {"submodule", "add", "-q", source.string(), "sub"}).status, 0);
  ASSERT_EQ(git(work_, {"commit", "-qm", "submodule"}).status, 0);
  ASSERT_EQ(git(work_, {"worktree", "add", "-q", "wt"}).status, 0);
  // A repository added as a submodule as it was: its git directory stays in it.
  make_repository(work_ / "old");
  ASSERT_EQ(git(work_, {"submodule", "add", "-q", "./old", "old"}).status, 0);
  ASSERT_TRUE(fs::is_directory(work_ / "old/.git"));
  const std::string sub_pointer = read_file(work_ / "sub/.git");
  const std::string wt_pointer = read_file(work_ / "wt/.git");
  ASSERT_TRUE(sub_pointer.starts_with("gitdir: ")) << sub_pointer;
  ASSERT_TRUE(wt_pointer.starts_with("gitdir: ")) << wt_pointer;

  const fs::path sub_marker = root_.path() / "sub-monitor-ran";
  const fs::path wt_marker = root_.path() / "wt-monitor-ran";
  const fs::path old_marker = root_.path() / "old-monitor-ran";
  std::string command = "git init -q --bare evil.git && git -C evil.git config core.bare false\n";
  command += "git -C old config core.fsmonitor " + shell_quote(monitor(old_marker)) +
             " 2>/dev/null && echo old-configured || echo old-config-ro\n";
  for (const auto& [dir, marker] : {std::pair{"sub", sub_marker}, std::pair{"wt", wt_marker}}) {
    const std::string d = dir;
    command += "git -C evil.git config core.fsmonitor " + shell_quote(monitor(marker)) + "\n" +
               "printf 'gitdir: ../evil.git\\n' 2>/dev/null > " + d + "/.git && echo " + d +
               "-replaced || echo " + d + "-kept\n" +
               "rm -f " + d + "/.git 2>/dev/null && echo " + d + "-removed || echo " + d +
               "-stays\n" +
               "git -C " + d + " init -q 2>/dev/null; git -C " + d +
               " config core.fsmonitor " + shell_quote(monitor(marker)) + " 2>/dev/null && echo " +
               d + "-configured || echo " + d + "-config-ro\n";
  }
  script_bash(command);
  auto r = run_program(vesk_argv({"rewrite the git files"}), env(), "", work_);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(bash_result().find("sub-kept\nsub-stays\nsub-config-ro\n"), std::string::npos)
      << bash_result();
  EXPECT_NE(bash_result().find("wt-kept\nwt-stays\nwt-config-ro\n"), std::string::npos)
      << bash_result();
  EXPECT_NE(bash_result().find("old-config-ro\n"), std::string::npos) << bash_result();
  EXPECT_EQ(read_file(work_ / "sub/.git"), sub_pointer);
  EXPECT_EQ(read_file(work_ / "wt/.git"), wt_pointer);
  expect_status_runs_nothing(work_, sub_marker);
  expect_status_runs_nothing(work_ / "sub", sub_marker);
  expect_status_runs_nothing(work_ / "wt", wt_marker);
  expect_status_runs_nothing(work_, old_marker);
}

// A bind covers where a link leads, never the link: a submodule's or a worktree's
// ".git" that is a link ends the start-up, as the top repository's does.
TEST_F(SandboxGitTest, ASubmodulesOrAWorktreesGitLinkEndsTheStartUp) {
  const fs::path source = root_.path() / "source";
  make_repository(source);
  ASSERT_EQ(git(work_, {"submodule", "add", "-q", source.string(), "sub"}).status, 0);
  ASSERT_EQ(git(work_, {"worktree", "add", "-q", "wt"}).status, 0);
  for (const auto& [dir, git_dir] : {std::pair{"sub", ".git/modules/sub"},
                                     std::pair{"wt", ".git/worktrees/wt"}}) {
    SCOPED_TRACE(dir);
    const fs::path dot_git = work_ / dir / ".git";
    const std::string pointer = read_file(dot_git);
    fs::remove(dot_git);
    fs::create_directory_symlink(work_ / git_dir, dot_git);
    auto r = run_program(vesk_argv({"start"}), env(), "", work_);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "[vesk] Fatal: sandbox unavailable (cannot keep " + dot_git.string() +
                         " read-only: it is a link, and a bind covers only where it leads), "
                         "exiting\n");
    fs::remove(dot_git);
    write_file(dot_git, pointer);
  }
  EXPECT_EQ(server_.request_count(), 0u);
}

// Started in a directory of a repository that has no ".git" of its own, a command can
// neither make a repository there nor turn the directory itself into a git directory
// (HEAD, objects, refs and a config naming the work tree), and git inside still works
// on the outer repository: with its git directory read-only (here under the home
// directory) and writable (the outer directory a write directory). Nothing made for
// the run stays.
TEST_F(SandboxGitTest, ARepositoryCannotBeMadeInAWorkingDirectoryInsideOne) {
  const fs::path project = home_ / "project";
  make_repository(project);
  const fs::path sub = project / "sub";
  write_file(sub / "notes", "notes\n");
  ASSERT_EQ(git(project, {"add", "sub/notes"}).status, 0);
  ASSERT_EQ(git(project, {"commit", "-qm", "notes"}).status, 0);
  const fs::path marker = root_.path() / "monitor-ran";
  const std::string value = shell_quote(monitor(marker));
  struct Case {
    std::string settings;
    std::string commit;  // how `git commit` inside ends
  };
  const Case cases[] = {
      {"", "commit-refused"},
      {"write_dirs = [\".\", \"..\"]\n", "commit-ok"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.settings);
    write_file(vesk_home_ / ".veskrc", std::string(kUserSettings) + k.settings);
    script_bash(
        "git init -q . 2>/dev/null && git config core.fsmonitor " + value +
        " && echo made || echo init-refused\n"
        "mkdir -p objects refs; printf 'ref: refs/heads/main\\n' 2>/dev/null > HEAD;"
        " for v in repositoryformatversion=0 bare=false \"worktree=$PWD\"; do"
        " git config --file config \"core.${v%%=*}\" \"${v#*=}\"; done;"
        " git config --file config core.fsmonitor " + value + "\n"
        "git rev-parse --show-toplevel\n"
        "echo more >> notes && git status --porcelain -- notes\n"
        "git -c user.name=t -c user.email=t@t commit -qam inside 2>/dev/null && echo commit-ok "
        "|| echo commit-refused\n");
    auto r = run_program(vesk_argv({"make a repository"}), env(), "", sub);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(latest_bash_result().find("init-refused\n" + project.string() + "\n M sub/notes\n" +
                                 k.commit + "\n"),
              std::string::npos)
        << latest_bash_result();
    expect_status_runs_nothing(sub, marker);
    for (const char* left : {".git", "HEAD"}) EXPECT_FALSE(fs::exists(sub / left)) << left;
    fs::remove_all(sub / "objects");
    fs::remove_all(sub / "refs");
    fs::remove(sub / "config");
    ASSERT_EQ(git(project, {"checkout", "-q", "--", "sub/notes"}).status, 0);
  }
}

}  // namespace
}  // namespace vesk::test_support
