// What the record walls of an existing repository through the real binary: a tree script
// any configuration value names, whatever its key, cannot be rewritten by a command.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/e2e/command_runs.h"

namespace vesk::test_support {
namespace {

class SandboxGitReachTest : public SandboxedGitRunTest {
 protected:
  // `script` run by /bin/sh on the host in the working directory; fails the test when it
  // fails.
  void host(const std::string& script) const {
    const auto r = run_program({"/bin/sh", "-ec", script}, git_env(), "", work_);
    ASSERT_EQ(r.status, 0) << script << "\n" << r.err;
  }
};

// `difftool.<t>.cmd` and `remote.<r>.uploadpack` are no keys of a list: each names a
// script in the tree, which git difftool and git fetch would run, and each is walled.
TEST_F(SandboxGitReachTest, ScriptsAnyValueNamesAreWalled) {
  host("git init -q . && mkdir -p tools bin && echo original > tools/diff.sh && "
       "echo original > bin/up && git config difftool.x.cmd 'tools/diff.sh \"$LOCAL\"' && "
       "git config remote.r.url h:r && git config remote.r.uploadpack ./bin/up");
  script_bash("echo planted >> tools/diff.sh; echo planted >> bin/up; "
              "mv tools/diff.sh tools/old 2>/dev/null; true");
  const auto r = run_program(vesk_argv({"run"}), git_env(), "", work_);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(work_ / "tools/diff.sh"), "original\n");
  EXPECT_EQ(read_file(work_ / "bin/up"), "original\n");
}

// The words a value hides: an option glued to its path (`ssh -F./ssh_config`) is walled;
// an interpreter's script that is not there at start (`sh fsmon.sh`) is held absent, so
// the command cannot make it, and nothing is left at its name after the run.
TEST_F(SandboxGitReachTest, TheWordsAValueHidesAreHeld) {
  host("git init -q . && echo original > ssh_config && "
       "git config core.sshCommand 'ssh -F./ssh_config' && git config core.fsmonitor 'sh fsmon.sh'");
  script_bash("echo planted >> ssh_config; echo 'touch planted-ran' > fsmon.sh; true");
  const auto r = run_program(vesk_argv({"run"}), git_env(), "", work_);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(work_ / "ssh_config"), "original\n");
  EXPECT_FALSE(fs::exists(work_ / "fsmon.sh"));
}

// The global configuration outside the tree with a second name in it (a dotfiles
// directory hard-linked): the second name is walled, and the configuration kept.
TEST_F(SandboxGitReachTest, AHardLinkedGlobalConfigurationIsWalled) {
  const fs::path global = home_ / ".gitconfig";
  write_file(global, "[user]\n\tname = t\n");
  fs::create_directories(work_ / "dots");
  fs::create_hard_link(global, work_ / "dots/gitconfig");
  script_bash("printf '[core]\\n\\tfsmonitor = touch planted-ran\\n' >> dots/gitconfig; true");
  const auto r = run_program(vesk_argv({"run"}), git_env(), "", work_);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(global), "[user]\n\tname = t\n");
}

// An index the record cannot read whole (its shared index a link) refuses the start,
// naming it: the submodules it registers would not be held.
TEST_F(SandboxGitReachTest, ALinkedSharedIndexRefusesTheStart) {
  host("git init -q . && git update-index --add --cacheinfo "
       "160000,1111111111111111111111111111111111111111,sub && git update-index --split-index && "
       "for f in .git/sharedindex.*; do mv \"$f\" ../shared && ln -s \"$PWD/../shared\" \"$f\"; done");
  script_bash("echo planted");
  const auto r = run_program(vesk_argv({"run"}), git_env(), "", work_);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("sharedindex."), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("is a link"), std::string::npos) << r.err;
  EXPECT_EQ(bash_result().find("planted"), std::string::npos);
  // The empty settings placeholder made for the run goes with the refused start, though
  // the index cannot be read to tell whether it tracks it.
  EXPECT_FALSE(fs::exists(fs::symlink_status(work_ / ".veskrc"))) << r.err;
}

// A ".git" a command makes whose "commondir" leads to the user's git directory is set
// aside and named: the user's git would act on their repository from the made one.
TEST_F(SandboxGitReachTest, AMadeCommondirIntoTheUsersRepositoryIsSetAside) {
  host("git init -q . && git -c user.name=t -c user.email=t@t commit -q --allow-empty -m x");
  script_bash("mkdir -p x/.git && echo 'ref: refs/heads/main' > x/.git/HEAD && "
              "echo ../../.git > x/.git/commondir && echo planted");
  const auto r = run_program(vesk_argv({"run"}), git_env(), "", work_);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find((work_ / "x/.git/commondir").string() + " was written while the run"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(work_ / "x/.git/commondir"));
}

}  // namespace
}  // namespace vesk::test_support
