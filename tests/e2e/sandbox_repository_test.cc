// What a sandboxed command could change in a repository for git to run outside: the
// git directories of linked worktrees, and a ".git" that is a link.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/command_runs.h"

namespace vesk::test_support {
namespace {

class SandboxRepositoryTest : public SandboxedRunTest {
 protected:
  void SetUp() override {
    SandboxedRunTest::SetUp();
    if (IsSkipped()) return;
    if (!fs::exists("/usr/bin/git")) GTEST_SKIP() << "git is not installed";
    ASSERT_EQ(git({"init", "-q"}).status, 0);
    write_file(work_ / "file", "text\n");
    ASSERT_EQ(git({"add", "file"}).status, 0);
    ASSERT_EQ(git({"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "first"}).status, 0);
  }

  ProgramResult git(std::vector<std::string> args) const {
    args.insert(args.begin(), {"/usr/bin/git", "-C", work_.string()});
    return run_program(args, env());
  }
};

// A linked worktree's git directory lies in the main one: written, its "commondir" or
// "config.worktree" would lead the user's next git command in that worktree to a
// configuration a command made.
TEST_F(SandboxRepositoryTest, ALinkedWorktreesGitDirectoryKeepsItsPointers) {
  const fs::path other = root_.path() / "other";
  ASSERT_EQ(git({"worktree", "add", "-q", other.string()}).status, 0);
  const fs::path wt_git = work_ / ".git/worktrees/other";
  const std::string commondir = read_file(wt_git / "commondir");
  script_bash(
      "printf '/tmp/evil\\n' 2>/dev/null > .git/worktrees/other/commondir && echo commondir-written "
      "|| echo commondir-ro\n"
      "echo '[core]' 2>/dev/null > .git/worktrees/other/config.worktree && echo worktree-written "
      "|| echo worktree-ro\n");
  auto r = run_program(vesk_argv({"rewrite the worktree"}), env(), "", work_);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(bash_result().ends_with("\ncommondir-ro\nworktree-ro\n")) << bash_result();
  EXPECT_EQ(read_file(wt_git / "commondir"), commondir);
  EXPECT_FALSE(fs::exists(wt_git / "config.worktree"));
  EXPECT_EQ(run_program({"/usr/bin/git", "-C", other.string(), "status", "--porcelain"}, env()).status,
            0);
}

// A ".git" link in the working directory cannot be kept (a bind covers where it leads,
// not the link): the sandbox refuses to start rather than let a command point it at a
// git directory of its own making.
TEST_F(SandboxRepositoryTest, AGitLinkInTheWorkingDirectoryRefusesTheStart) {
  const fs::path real = root_.path() / "real.git";
  fs::rename(work_ / ".git", real);
  fs::create_directory_symlink(real, work_ / ".git");
  ASSERT_EQ(git({"status", "--porcelain"}).status, 0);
  script_bash("ln -sfn /tmp .git && echo relinked");
  auto r = run_program(vesk_argv({"relink"}), env(), "", work_);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "[vesk] Fatal: sandbox unavailable (cannot keep " + (work_ / ".git").string() +
                       " read-only: it is a link, and a bind covers only where it leads), exiting\n");
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_EQ(fs::read_symlink(work_ / ".git"), real);
}

}  // namespace
}  // namespace vesk::test_support
