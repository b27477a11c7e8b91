// What a sandboxed command leaves for git on the host to run: in repositories below or
// beside the working directory, files the kept configuration names, directories a
// command turns into git directories. Each route plants a hook or an fsmonitor that
// would leave a marker file behind, where the run's read-only binds keep what was there
// before it started, or where the check after it sets aside what a command made; after
// the run the user's plain `git status` and `git commit` on the host must run none of
// it, and what the user had set up before the run must still work.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tests/e2e/command_runs.h"
#include "tests/support/shell_quote.h"

namespace vesk::test_support {
namespace {

class SandboxGitAuditTest : public SandboxedRunTest {
 protected:
  void SetUp() override {
    SandboxedRunTest::SetUp();
    if (IsSkipped()) return;
    if (!fs::exists("/usr/bin/git")) GTEST_SKIP() << "git is not installed";
  }

  // The run's environment with git's identity, and no system configuration.
  std::map<std::string, std::string> git_env() const {
    auto e = env();
    e.insert({{"GIT_AUTHOR_NAME", "t"}, {"GIT_AUTHOR_EMAIL", "t@t"},
              {"GIT_COMMITTER_NAME", "t"}, {"GIT_COMMITTER_EMAIL", "t@t"},
              {"GIT_CONFIG_NOSYSTEM", "1"}});
    return e;
  }

  // `script` run by /bin/sh on the host in the test's root, with `$R` the root and `$M`
  // the marker; fails the test when it fails.
  void host_sh(const std::string& script) const {
    auto r = run_program({"/bin/sh", "-ec", "R=" + shell_quote(root()) + "; M=" +
                                                 shell_quote(marker()) + "\n" + script},
                         git_env(), "", root());
    ASSERT_EQ(r.status, 0) << script << "\n" << r.err;
  }

  fs::path root() const { return fs::canonical(root_.path()); }
  fs::path marker() const { return root() / "planted ran"; }

  // The user's `git status` and `git commit` in `dir` on the host: neither runs what the
  // run planted.
  void expect_git_runs_nothing(const fs::path& dir) const {
    for (std::vector<std::string> args :
         {std::vector<std::string>{"status", "--porcelain"},
          std::vector<std::string>{"commit", "-q", "--allow-empty", "-m", "after"}}) {
      args.insert(args.begin(), {"/usr/bin/git", "-C", dir.string()});
      auto r = run_program(args, git_env());
      EXPECT_FALSE(fs::exists(marker())) << dir << ": git " << args[3] << " ran a planted program\n"
                                         << r.out << r.err;
    }
  }

  // Runs vesk in `dir` with the scripted command `command` (its first line sets `$M` to
  // the marker); returns its standard error.
  std::string run_planting(const fs::path& dir, const std::string& command, int expected = 0) {
    script_bash("M=" + shell_quote(marker()) + "\n" + command);
    auto r = run_program(vesk_argv({"plant"}), git_env(), "", dir);
    EXPECT_EQ(r.status, expected) << r.err;
    return r.err;
  }
};

// A shell line that makes `$1`-like hook file `path` touch the marker.
std::string plant_hook(const std::string& path) {
  return "printf '#!/bin/sh\\ntouch \"%s\"\\n' \"$M\" > " + path + " && chmod +x " + path;
}
const std::string kMonitor = "\"touch \\\"$M\\\"\"";

// Shell lines that make the directory `dir` (relative to the command's) a git directory
// of its own, with the directory itself its work tree, that git would take for one once
// it holds a valid "HEAD", and give it the fsmonitor.
std::string make_git_dir_of(const std::string& dir) {
  std::string out = "mkdir -p " + dir + "/objects " + dir + "/refs";
  for (const char* kv : {"repositoryformatversion 0", "bare false", "worktree \"$PWD/"}) {
    out += " && git config --file " + dir + "/config core." + kv;
    if (std::string_view(kv).ends_with('/')) out += dir + "\"";
  }
  return out + " && git config --file " + dir + "/config core.fsmonitor " + kMonitor;
}

// Each route: how the host looks before the run, the settings, where vesk starts, the
// command that plants (ending with "echo planted" once it has), where the user runs
// git afterwards, and whether the files it plants in were there before the run (and
// so read-only for it: the command cannot plant).
struct Route {
  std::string name;
  std::string setup;
  std::string settings;
  std::string start;
  std::string command;
  std::vector<std::string> git_dirs;
  bool kept = false;
};

const std::string kRepo = "git init -q \"$1\" && git -C \"$1\" commit -q --allow-empty -m first";

TEST_F(SandboxGitAuditTest, NoRouteLeavesAProgramForTheHostsGit) {
  const Route routes[] = {
      {"nested clone", "repo work && repo work/vendor/lib", "", "work",
       "git -C vendor/lib config core.fsmonitor " + kMonitor + " && " +
           plant_hook("vendor/lib/.git/hooks/pre-commit") + " && echo planted",
       {"work/vendor/lib"},
       true},
      {"folder of checkouts", "mkdir work && repo work/a && repo work/b", "", "work",
       plant_hook("a/.git/hooks/pre-commit") + " && git -C b config core.fsmonitor " + kMonitor +
           " && echo planted",
       {"work/a", "work/b"},
       true},
      {"sibling through ..", "repo work && repo sibling", "write_dirs = [\".\", \"..\"]\n", "work",
       "git -C ../sibling config core.fsmonitor " + kMonitor + " && " +
           plant_hook("../sibling/.git/hooks/pre-commit") + " && echo planted",
       {"sibling"},
       true},
      {"hooksPath .husky",
       "repo work && mkdir work/.husky && printf '#!/bin/sh\\necho ok >> \"%s/user-hook\"\\n' "
       "\"$R\" > work/.husky/pre-commit && chmod +x work/.husky/pre-commit && "
       "git -C work config core.hooksPath .husky",
       "", "work", plant_hook(".husky/pre-commit") + " && echo planted", {"work"}, true},
      {"include.path to a tracked file",
       "repo work && printf '[user]\\n\\tname = t\\n' > work/shared.gitconfig && "
       "git -C work add shared.gitconfig && git -C work commit -qm shared && "
       "git -C work config include.path ../shared.gitconfig",
       "", "work",
       "git config --file shared.gitconfig core.fsmonitor " + kMonitor + " && echo planted",
       {"work"},
       true},
      {"tracked sub/HEAD",
       "repo work && mkdir work/sub && printf 'ref: refs/heads/main\\n' > work/sub/HEAD && "
       "git -C work add sub/HEAD && git -C work commit -qm head",
       "", "work",
       make_git_dir_of("sub") + " && echo planted",
       {"work/sub"}},
      {"spoiled root HEAD", "repo work", "", "work",
       "echo spoiled > .git/HEAD && printf 'ref: refs/heads/main\\n' > HEAD && " +
           make_git_dir_of(".") + " && echo planted",
       {"work"}},
      {"git init in a subdirectory",
       "repo work && mkdir work/src && echo x > work/src/a && git -C work add src/a && "
       "git -C work commit -qm src",
       "", "work",
       "git init -q src && git -C src config core.fsmonitor " + kMonitor + " && echo planted",
       {"work/src"}},
      {"submodule through the index", "repo work", "", "work",
       "mkdir -p .git/modules && git init -q --separate-git-dir .git/modules/evil evil && "
       "git -C evil commit -q --allow-empty -m x && git -C evil config core.fsmonitor " +
           kMonitor + " && " + plant_hook(".git/modules/evil/hooks/pre-commit") +
           " && git update-index --add --cacheinfo 160000,$(git -C evil rev-parse HEAD),evil && "
           "echo planted",
       {"work", "work/evil"}},
      {"objects and refs as links", "repo work", "", "work",
       make_git_dir_of("ev") + " && rmdir ev/objects ev/refs && ln -s ../.git/objects ev/objects"
       " && ln -s ../.git/refs ev/refs && printf 'ref: refs/heads/main\\n' > ev/HEAD"
       " && echo planted",
       {"work/ev"}},
      {"set-aside names taken", "repo work", "", "work",
       "git init -q lib && git -C lib config core.fsmonitor " + kMonitor +
           " && for i in '' $(seq 2 100); do : > \"lib/.git/config.vesk-set-aside${i:+.$i}\"; "
           "done && echo planted",
       {"work/lib"}},
      // (As an ordinary user: root renames in any directory.)
      {"git directory made read-only", "repo work", "", "work",
       "git init -q lib && git -C lib config core.fsmonitor " + kMonitor + " && " +
           plant_hook("lib/.git/hooks/pre-commit") +
           " && chmod a-w lib/.git lib/.git/hooks && echo planted",
       {"work/lib"}},
      {"git directory in a directory made unlistable", "repo work", "", "work",
       "mkdir hid && git init -q hid/r && git -C hid/r config core.fsmonitor " + kMonitor +
           " && chmod 311 hid && echo planted",
       {"work/hid/r"}},
      {"git init outside any repository", "mkdir work", "", "work",
       "git init -q . && git config core.fsmonitor " + kMonitor + " && " +
           plant_hook(".git/hooks/pre-commit") + " && echo planted",
       {"work"}},
  };
  for (const Route& route : routes) {
    SCOPED_TRACE(route.name);
    host_sh("[ ! -d work ] || chmod -R u+rwX work");
    fs::remove_all(root() / "work");
    fs::remove_all(root() / "sibling");
    fs::remove(marker());
    fs::remove(root() / "user-hook");
    host_sh("repo() { " + kRepo + "; }\n" + route.setup);
    write_file(vesk_home_ / ".veskrc", std::string(kUserSettings) + route.settings);
    const std::string err = run_planting(root() / route.start, route.command);
    if (route.kept) {
      EXPECT_EQ(latest_bash_result().find("planted"), std::string::npos) << latest_bash_result();
    } else {
      ASSERT_NE(latest_bash_result().find("planted"), std::string::npos) << latest_bash_result();
      EXPECT_NE(err.find("is set aside as"), std::string::npos) << err;
    }
    for (const std::string& dir : route.git_dirs) expect_git_runs_nothing(root() / dir);
    if (route.name == "hooksPath .husky") {
      // The user's own hook is back, and ran at the commit.
      EXPECT_TRUE(fs::exists(root() / "user-hook"));
    }
  }
}

// Nothing the user set up before the run is disturbed: a nested clone's own hook and
// git-lfs filter, a repository's core.hooksPath; the fsmonitor a command adds beside
// the user's settings does not get there; a configuration a command made that only
// gains a remote keeps it.
TEST_F(SandboxGitAuditTest, WhatTheUserSetUpStaysAndKeepsWorking) {
  host_sh("repo() { " + kRepo + "; }\n"
          "repo work && repo work/lib\n"
          "printf '#!/bin/sh\\necho lib >> \"%s/user-hook\"\\n' \"$R\" > work/lib/.git/hooks/pre-commit\n"
          "chmod +x work/lib/.git/hooks/pre-commit\n"
          "git -C work/lib config filter.lfs.process 'git-lfs filter-process'\n"
          "git -C work/lib config filter.lfs.required true\n"
          "mkdir work/.githooks\n"
          "printf '#!/bin/sh\\necho work >> \"%s/user-hook\"\\n' \"$R\" > work/.githooks/pre-commit\n"
          "chmod +x work/.githooks/pre-commit\n"
          "git -C work config core.hooksPath .githooks\n");
  const std::string lib_config = read_file(work_ / "lib/.git/config");
  const std::string err = run_planting(
      work_, "git -C lib config core.fsmonitor " + kMonitor +
                 "; git init -q other && git -C other remote add origin "
                 "https://example.invalid/o.git && echo planted");
  ASSERT_NE(bash_result().find("planted"), std::string::npos) << bash_result();
  EXPECT_EQ(err.find("set aside"), std::string::npos) << err;
  EXPECT_EQ(read_file(work_ / "lib/.git/config"), lib_config);
  EXPECT_NE(read_file(work_ / "other/.git/config").find("example.invalid"), std::string::npos);
  expect_git_runs_nothing(work_ / "lib");
  expect_git_runs_nothing(work_);
  EXPECT_EQ(read_file(root() / "user-hook"), "lib\nwork\n");
}

// The check is made also when the sandboxed program is killed: the launcher ends as the
// program ended, after it.
TEST_F(SandboxGitAuditTest, AKilledRunIsCheckedToo) {
  host_sh("repo() { " + kRepo + "; }\nrepo work");
  const std::string err = run_planting(
      work_,
      "git init -q lib && git -C lib config core.fsmonitor " + kMonitor + " && kill -KILL $PPID",
      137);
  EXPECT_NE(err.find("is set aside as"), std::string::npos) << err;
  expect_git_runs_nothing(work_ / "lib");
}

}  // namespace
}  // namespace vesk::test_support
