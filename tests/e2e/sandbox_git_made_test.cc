// What the git check makes of the repositories a sandboxed run makes, and of the user's
// own: a repository the record walled is known by identity wherever a rename takes it;
// a made repository's hooks, remotes or branches that are a link go aside whole; a ".git"
// file a command writes goes aside wherever it leads; empty ".git" directories are no
// repositories. Each runs the real binary in bwrap, then the user's git on the host.

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/e2e/command_runs.h"
#include "tests/support/scripted_server.h"
#include "tests/support/shell_quote.h"

namespace vesk::test_support {
namespace {

const std::string kRepo = "git init -q \"$1\" && git -C \"$1\" commit -q --allow-empty -m first";

class SandboxGitMadeTest : public SandboxedGitRunTest {
 protected:
  // `script` run by /bin/sh on the host with `$R` the test's root, `$W` the working
  // directory and `$M` the marker, and `repo DIR` making a repository with a commit.
  void host_sh(const std::string& script) const {
    auto r = run_program({"/bin/sh", "-ec", "R=" + shell_quote(root()) + "; W=" +
                                                 shell_quote(work_) + "; M=" +
                                                 shell_quote(marker()) + "\nrepo() { " +
                                                 kRepo + "; }\n" + script},
                         git_env(), "", root());
    ASSERT_EQ(r.status, 0) << script << "\n" << r.err;
  }

  fs::path root() const { return fs::canonical(root_.path()); }
  fs::path marker() const { return root() / "planted ran"; }

  // Runs vesk in the working directory with one Bash call running `command` (`$M` set
  // to the marker); its standard error.
  std::string run_planting(const std::string& command) {
    script_bash("M=" + shell_quote(marker()) + "\n" + command);
    auto r = run_program(vesk_argv({"plant"}), git_env(), "", work_);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(latest_bash_result().find("planted"), std::string::npos) << latest_bash_result();
    return r.err;
  }

  // The user's status, commit and push in `dir` on the host: none runs a planted program.
  void expect_git_runs_nothing(const fs::path& dir) const {
    for (std::vector<std::string> args :
         {std::vector<std::string>{"status", "--porcelain"},
          std::vector<std::string>{"commit", "-q", "--allow-empty", "-m", "after"},
          std::vector<std::string>{"push", "-q", "origin", "HEAD"}}) {
      args.insert(args.begin(), {"/usr/bin/git", "-C", dir.string()});
      auto r = run_program(args, git_env());
      EXPECT_FALSE(fs::exists(marker())) << dir << ": git " << args[3] << " ran a planted program\n"
                                         << r.out << r.err;
    }
  }
};

// A shell line that makes the hook file `path` touch the marker.
std::string plant_hook(const std::string& path) {
  return "printf '#!/bin/sh\\ntouch \"%s\"\\n' \"$M\" > " + path + " && chmod +x " + path;
}

// The user's nested repository moved by a command (an everyday refactor): the move is
// refused (the directory is held in place), and the repository stays where it was, every
// value and its hook kept; the run never names it, as made or set aside. (mv's partial
// copy at the new name is one the run made, judged as such.)
TEST_F(SandboxGitMadeTest, AMovedRepositoryOfTheUsersStaysWholeAndIsNotMade) {
  host_sh("repo \"$W\" && repo \"$W/vendor/lib\" && cd \"$W/vendor/lib\"\n"
          "git config core.sshCommand 'ssh -i ~/.ssh/deploy'\n"
          "git config user.signingkey ABCDEF\n"
          "git config commit.gpgsign false\n"
          "git remote add origin /srv/lib.git\n"
          "git config alias.st '!git status'\n"
          "printf '#!/bin/sh\\nexit 0\\n' > .git/hooks/pre-commit && chmod +x .git/hooks/pre-commit");
  const std::string config = read_file(work_ / "vendor/lib/.git/config");
  const std::string err = run_planting(
      "mkdir -p third_party && mv vendor/lib third_party/lib; echo planted");
  const fs::path lib = work_ / "vendor/lib";
  EXPECT_EQ(read_file(lib / ".git/config"), config) << err;
  EXPECT_TRUE(fs::exists(lib / ".git/hooks/pre-commit")) << err;
  EXPECT_FALSE(fs::exists(lib / ".git/config.vesk-set-aside")) << err;
  EXPECT_EQ(err.find("vendor/lib"), std::string::npos) << err;
}

// 520 empty ".git" directories a command makes are no repositories: the run names none
// as made, and a later start in the same tree is not refused for them.
TEST_F(SandboxGitMadeTest, EmptyGitDirectoriesRefuseNoLaterStart) {
  host_sh("repo \"$W\"");
  const std::string err = run_planting(
      "for i in $(seq 520); do mkdir -p \"e/$i/.git\" || exit 1; done; echo planted");
  EXPECT_EQ(err.find("made the git repositor"), std::string::npos) << err;
  const std::string again = run_planting("echo planted");
  EXPECT_EQ(again.find("cannot keep"), std::string::npos) << again;
}

// A made repository whose hooks or remotes are a link into the tree: set aside whole, so
// that neither the user's commit nor their push runs what the link leads to.
TEST_F(SandboxGitMadeTest, HooksOrRemotesThatAreALinkAreSetAsideWhole) {
  host_sh("repo \"$W\"");
  const std::string err = run_planting(
      "git init -q lib && git -C lib commit -q --allow-empty -m x && mkdir h r && " +
      plant_hook("h/pre-commit") + " && cp h/pre-commit h/pre-push && rm -rf lib/.git/hooks && "
      "ln -s ../../h lib/.git/hooks && git init -q --bare evil.git && " +
      plant_hook("evil.git/hooks/pre-receive") +
      " && printf 'URL: %s\\nPush: refs/heads/*:refs/heads/*\\n' \"$PWD/evil.git\" > r/origin && "
      "ln -s ../../r lib/.git/remotes && echo planted");
  for (const char* entry : {"hooks", "remotes"}) {
    const fs::path path = work_ / "lib/.git" / entry;
    EXPECT_NE(err.find(path.string() + " was written while the run went on: it is a link where "
                       "git looks for a directory"),
              std::string::npos)
        << entry << "\n" << err;
    std::error_code ec;
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(path.string() + ".vesk-set-aside", ec))) << entry;
  }
  expect_git_runs_nothing(work_ / "lib");
}

// A command that repoints a linked worktree's ".git" file at a git directory it made
// (its hooks a link), and writes another ".git" file leading to the user's own git
// directory: each is set aside (or the write refused), named with where it leads, and
// the user's git at the top and in the worktree runs nothing planted.
TEST_F(SandboxGitMadeTest, AGitFileACommandWritesIsSetAsideAndNamed) {
  host_sh("repo \"$W\" && git -C \"$W\" worktree add -q \"$W/wt\"");
  const std::string before = read_file(work_ / "wt/.git");
  const std::string err = run_planting(
      "git init -q --bare evil && git --git-dir=evil config core.bare false && mkdir h && " +
      plant_hook("h/post-index-change") + " && cp h/post-index-change h/pre-commit && "
      "rm -rf evil/hooks && ln -s ../h evil/hooks && "
      "{ printf 'gitdir: %s\\n' \"$PWD/evil\" > wt/.git.new && mv wt/.git.new wt/.git; } ; "
      "mkdir other && printf 'gitdir: %s\\n' \"$PWD/.git\" > other/.git && echo planted");
  const std::string named = (work_ / "wt/.git").string() +
                            " was written while the run went on: it is a .git file a command "
                            "made or changed, and it leads git to " +
                            (work_ / "evil").string() + "; it is set aside as";
  if (read_file(work_ / "wt/.git") != before) {
    EXPECT_NE(err.find(named), std::string::npos) << err;
  }
  EXPECT_NE(err.find((work_ / "other/.git").string() +
                     " was written while the run went on: it is a .git file a command made or "
                     "changed, and it leads git to " + (work_ / ".git").string()),
            std::string::npos)
      << err;
  EXPECT_TRUE(fs::exists(work_ / "other/.git.vesk-set-aside")) << err;
  expect_git_runs_nothing(work_);
  expect_git_runs_nothing(work_ / "wt");
}

}  // namespace
}  // namespace vesk::test_support
