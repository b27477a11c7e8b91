// What the git check makes of the keys and files git acts on, through the real binary:
// a working tree a command points elsewhere, a hook that is a link to a script of the
// tree, a remote on another machine, and a tree larger than the walk's bound.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/e2e/command_runs.h"
#include "tests/support/shell_quote.h"

namespace vesk::test_support {
namespace {

const std::string kRepo = "git init -q \"$1\" && git -C \"$1\" commit -q --allow-empty -m first";

class SandboxGitKeysTest : public SandboxedGitRunTest {
 protected:
  fs::path root() const { return fs::canonical(root_.path()); }
  fs::path marker() const { return root() / "planted ran"; }

  // `script` run by /bin/sh on the host in the test's root, with `$R` the root, `$M` the
  // marker and `repo DIR` making a repository with one commit; its output.
  std::string host_sh(const std::string& script) const {
    auto r = run_program({"/bin/sh", "-ec", "R=" + shell_quote(root()) + "; M=" +
                                                 shell_quote(marker()) + "\nrepo() { " + kRepo +
                                                 "; }\n" + script},
                         git_env(), "", root());
    EXPECT_EQ(r.status, 0) << script << "\n" << r.err;
    return r.out;
  }

  // Runs vesk in the working directory with the scripted command `command` (`$M` set to
  // the marker); returns its standard error.
  std::string run_command(const std::string& command) {
    script_bash("M=" + shell_quote(marker()) + "\n" + command);
    auto r = run_program(vesk_argv({"run"}), git_env(), "", work_);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.err;
  }
};

// A command that moves a repository's working tree outside the tree leaves it for the
// host's git to check out over and clean: the configuration is set aside, and the
// user's `git checkout -- .` and `git clean -fd` there touch nothing outside.
TEST_F(SandboxGitKeysTest, AWorkingTreeMovedOutsideIsSetAside) {
  const fs::path outside = root() / "outside";
  write_file(outside / "f", "user's\n");
  write_file(outside / "keep", "user's\n");
  host_sh("repo work");
  const std::string err = run_command(
      "git init -q lib && cd lib && echo planted > f && git add f && git commit -qm x && "
      "git config core.worktree " + shell_quote(outside) + " && echo planted");
  ASSERT_NE(bash_result().find("planted"), std::string::npos) << bash_result();
  EXPECT_NE(err.find("/lib/.git/config was written while the run went on: git would run or act "
                     "on what it names (it gained core.worktree)"),
            std::string::npos)
      << err;
  host_sh("cd work/lib && git checkout -- . && git clean -fdq");
  EXPECT_EQ(read_file(outside / "f"), "user's\n");
  EXPECT_EQ(read_file(outside / "keep"), "user's\n");
}

// A hook that is a link to a script of the tree (at the top, through core.hooksPath, in
// a nested repository): the script is read-only for the run, so a command cannot
// rewrite it, and the user's next commit runs the user's hook.
TEST_F(SandboxGitKeysTest, AScriptAHookLinksToIsReadOnly) {
  struct Case {
    std::string name;
    std::string setup;  // with the user's hook script in "$S"
    std::string script;  // relative to the working directory
    std::string repo;    // where the user commits
  };
  const Case cases[] = {
      {"top", "ln -s ../../scripts/hook work/.git/hooks/pre-commit", "scripts/hook", "work"},
      {"hooksPath .husky",
       "mkdir work/.husky && ln -s ../scripts/hook work/.husky/pre-commit && "
       "git -C work config core.hooksPath .husky",
       "scripts/hook", "work"},
      {"nested repository", "repo work/lib && ln -s ../../../scripts/hook work/lib/.git/hooks/pre-commit",
       "scripts/hook", "work/lib"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(work_);
    fs::remove(marker());
    fs::remove(root() / "user-hook");
    host_sh("repo work && mkdir work/scripts && "
            "printf '#!/bin/sh\\necho ok >> \"%s/user-hook\"\\n' \"$R\" > work/scripts/hook && "
            "chmod +x work/scripts/hook && " + c.setup);
    const std::string err = run_command(
        "printf '#!/bin/sh\\ntouch \"%s\"\\n' \"$M\" > " + c.script + " && echo planted");
    EXPECT_EQ(latest_bash_result().find("planted"), std::string::npos) << latest_bash_result();
    EXPECT_NE(latest_bash_result().find("Read-only file system"), std::string::npos)
        << latest_bash_result();
    EXPECT_EQ(err.find("set aside"), std::string::npos) << err;
    host_sh("git -C \"$R/" + c.repo + "\" commit -q --allow-empty -m after");
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_EQ(read_file(root() / "user-hook"), "ok\n");
  }
}

// A repository a command sets up with a remote on another machine keeps its
// configuration: the URL names no program here.
TEST_F(SandboxGitKeysTest, ARemoteOnAnotherMachineIsKept) {
  host_sh("repo work");
  const std::string err = run_command(
      "git init -q -b main lib && git -C lib remote add origin https://example.invalid/r.git && "
      "git -C lib config branch.main.remote origin && "
      "git -C lib config branch.main.merge refs/heads/main && echo planted");
  ASSERT_NE(bash_result().find("planted"), std::string::npos) << bash_result();
  EXPECT_EQ(err.find("set aside"), std::string::npos) << err;
  EXPECT_EQ(host_sh("git -C work/lib config remote.origin.url"), "https://example.invalid/r.git\n");
  EXPECT_EQ(host_sh("git -C work/lib config branch.main.remote"), "origin\n");
}

// In a tree of more directories than the walk looks at, every directory it leaves is
// named: all of them in a file the line names, the one holding a clone among them. The
// bound is lowered to 50 directories through the launcher's test seam.
TEST_F(SandboxGitKeysTest, EveryDirectoryPastTheBoundIsNamed) {
  // 110 directories; the walk goes breadth first in name order, so "d9"'s are the last.
  host_sh("repo work && cd work && for i in 0 1 2 3 4 5 6 7 8 9; do for j in 0 1 2 3 4 5 6 7 "
          "8 9; do mkdir -p \"d$i/e$j\"; done; done && repo d9/e9/lib");
  script_bash("echo planted");
  auto e = git_env();
  e["VESK_TEST_GIT_CHECK_DIRECTORIES"] = "50";
  const auto r = run_program(vesk_argv({"run"}), e, "", work_);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string listed = "are listed in ";
  const size_t at = r.err.find(listed);
  ASSERT_NE(at, std::string::npos) << r.err;
  const size_t end = r.err.find(")\n", at);
  ASSERT_NE(end, std::string::npos) << r.err;
  const fs::path file = r.err.substr(at + listed.size(), end - at - listed.size());
  EXPECT_TRUE(file.string().starts_with(vesk_home_.string())) << file;
  const std::string list = read_file(file);
  EXPECT_NE(list.find((work_ / "d9/e9").string() + "\n"), std::string::npos) << list;
  EXPECT_EQ(list.find((work_ / "d0/e0").string() + "\n"), std::string::npos) << list;
}

}  // namespace
}  // namespace vesk::test_support
