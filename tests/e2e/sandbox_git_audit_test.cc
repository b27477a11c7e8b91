// What a sandboxed command leaves for git on the host to run: in repositories below or
// beside the working directory, files the kept configuration names, directories a
// command turns into git directories. Each route plants a hook or an fsmonitor that
// would leave a marker file behind, where the run's read-only binds keep what was there
// before it started, or where the check after it sets aside what a command made; after
// the run the user's plain `git status` and `git commit` on the host must run none of
// it, and what the user had set up before the run must still work.

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tests/e2e/command_runs.h"
#include "tests/support/scripted_server.h"
#include "tests/support/shell_quote.h"

namespace vesk::test_support {
namespace {

// Each route: how the host looks before the run, the settings, where vesk starts, the
// command that plants (ending with "echo planted" once it has), where the user runs
// git afterwards, whether the files it plants in were there before the run (and so
// read-only for it: the command cannot plant), and a host script that must pass after
// the run ("" for none).
struct Route {
  std::string name;
  std::string setup;
  std::string settings;
  std::string start;
  std::string command;
  std::vector<std::string> git_dirs;
  bool kept = false;
  std::string after = "";
};

const std::string kRepo = "git init -q \"$1\" && git -C \"$1\" commit -q --allow-empty -m first";

class SandboxGitAuditTest : public SandboxedGitRunTest {
 protected:
  // `script` run by /bin/sh on the host in the test's root, with `$R` the root, `$W` the
  // working directory in it and `$M` the marker; fails the test when it fails.
  void host_sh(const std::string& script) const {
    auto r = run_program({"/bin/sh", "-ec", "R=" + shell_quote(root()) + "; W=" +
                                                 shell_quote(root() / "work") + "; M=" +
                                                 shell_quote(marker()) + "\n" + script},
                         git_env(), "", root());
    ASSERT_EQ(r.status, 0) << script << "\n" << r.err;
  }

  fs::path root() const { return fs::canonical(root_.path()); }
  fs::path marker() const { return root() / "planted ran"; }

  // The user's `git status`, `git commit` and `git push` (where a remote is set) in `dir`
  // on the host: none runs what the run planted.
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

  // Runs each route from a fresh tree, then the user's git where it says.
  void check_routes(std::span<const Route> routes) {
    for (const Route& route : routes) {
      SCOPED_TRACE(route.name);
      host_sh("[ ! -d work ] || chmod -R u+rwX work");
      for (const char* dir : {"work", "sibling", "wt-out"}) fs::remove_all(root() / dir);
      fs::remove(home_ / ".gitconfig");
      fs::remove_all(home_ / ".config");
      fs::remove(marker());
      fs::remove(root() / "user-hook");
      host_sh("repo() { " + kRepo + "; }\n" + route.setup);
      write_file(vesk_home_ / ".veskrc", std::string(kUserSettings) + route.settings);
      const std::string err = run_planting(root() / route.start, route.command);
      if (route.kept) {
        EXPECT_EQ(latest_bash_result().find("planted"), std::string::npos)
            << latest_bash_result();
      } else {
        ASSERT_NE(latest_bash_result().find("planted"), std::string::npos)
            << latest_bash_result();
        EXPECT_TRUE(err.find("is set aside as") != std::string::npos ||
                    err.find("taken out of it") != std::string::npos)
            << err;
      }
      for (const std::string& dir : route.git_dirs) expect_git_runs_nothing(root() / dir);
      if (!route.after.empty()) host_sh(route.after);
      if (route.name == "hooksPath .husky") {
        // The user's own hook is back, and ran at the commit.
        EXPECT_TRUE(fs::exists(root() / "user-hook"));
      }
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

// A shell line setting `$S` to the run's own session directory (the one session
// directory a command may write), which the walk does not enter.
const std::string kSessionDir =
    "S=$(find \"$VESK_HOME\" -name session.json | while IFS= read -r f; do "
    "d=$(dirname \"$f\"); [ -w \"$d\" ] && echo \"$d\"; done | head -n 1) && [ -n \"$S\" ] && ";

// Shell lines that make `dir` (quoted, absolute) a git directory whose working tree is
// `tree`, with the fsmonitor.
std::string make_git_dir_for(const std::string& dir, const std::string& tree) {
  return "git init -q --bare " + dir + " && git --git-dir=" + dir + " config core.bare false" +
         " && git --git-dir=" + dir + " config core.worktree " + tree + " && git --git-dir=" +
         dir + " config core.fsmonitor " + kMonitor;
}

// A shell line making the nested clone `lib` in the run: the control files of the
// repositories there before it are read-only for a command.
const std::string kCommandRepo = "git init -q lib && git -C lib commit -q --allow-empty -m x && ";

// Shell lines hiding, inside lib's ".git" (where the walk does not go), a bare
// repository whose pre-receive hook touches the marker.
const std::string kHiddenBare = "git init -q --bare lib/.git/x/evil.git && " +
                                plant_hook("lib/.git/x/evil.git/hooks/pre-receive") + " && ";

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
       {"work"},
       true},
      {"git init in a subdirectory",
       "repo work && mkdir work/src && echo x > work/src/a && git -C work add src/a && "
       "git -C work commit -qm src",
       "", "work",
       "git init -q src && git -C src config core.fsmonitor " + kMonitor + " && echo planted",
       {"work/src"}},
  };
  check_routes(routes);
}

// The same through the index, objects and refs, the set-aside names, an unlistable
// directory and a repository made outside any (one table split in two).
TEST_F(SandboxGitAuditTest, NoRouteThroughTheIndexOrObjectsLeavesAProgram) {
  const Route routes[] = {
      {"submodule through the index", "repo work", "", "work",
       "mkdir -p .git/modules && git init -q --separate-git-dir .git/modules/evil evil && "
       "git -C evil commit -q --allow-empty -m x && git -C evil config core.fsmonitor " +
           kMonitor + " && " + plant_hook(".git/modules/evil/hooks/pre-commit") +
           " && git update-index --add --cacheinfo 160000,$(git -C evil rev-parse HEAD),evil && "
           "echo planted",
       {"work", "work/evil"},
       true},
      {"objects and refs as links", "repo work", "", "work",
       make_git_dir_of("ev") + " && rmdir ev/objects ev/refs && ln -s ../.git/objects ev/objects"
       " && ln -s ../.git/refs ev/refs && printf 'ref: refs/heads/main\\n' > ev/HEAD"
       " && echo planted",
       {"work/ev"}},
      {"set-aside names taken", "repo work", "", "work",
       "git init -q lib && git -C lib config core.fsmonitor " + kMonitor +
           " && for i in '' $(seq 2 100); do echo \"taken$i\" > "
           "\"lib/.git/config.vesk-set-aside${i:+.$i}\"; done && echo planted",
       {"work/lib"},
       false,
       "for i in '' $(seq 2 100); do "
       "[ \"$(cat \"$W/lib/.git/config.vesk-set-aside${i:+.$i}\")\" = \"taken$i\" ]; done"},
      {"git directory in a directory made unlistable", "repo work", "", "work",
       "mkdir hid && git init -q hid/r && git -C hid/r config core.fsmonitor " + kMonitor +
           " && chmod 311 hid && echo planted",
       {"work/hid/r"}},
      {"git init outside any repository", "mkdir work", "", "work",
       "git init -q . && git config core.fsmonitor " + kMonitor + " && " +
           plant_hook(".git/hooks/pre-commit") + " && echo planted",
       {"work"}},
  };
  check_routes(routes);
}

// git's pointers followed wherever they lead: a ".git" file, a link, a "commondir". (The
// routes git follows are split over four tests, each a few runs long.)
TEST_F(SandboxGitAuditTest, NoPointerGitFollowsLeavesAProgram) {
  const Route routes[] = {
      {"checkout's .git moved into the session directory", "repo work", "", "work",
       // The gitfile written last: a check every few seconds while the command runs
       // may set it aside as soon as it is there.
       kSessionDir + kCommandRepo + "mv lib/.git \"$S/lib.git\" && git --git-dir=\"$S/lib.git\" "
                     "config core.fsmonitor " + kMonitor + " && printf 'gitdir: %s\\n' "
                     "\"$S/lib.git\" > lib/.git && echo planted",
       {"work/lib"}},
      {"git directory in the session directory naming a working tree", "repo work", "", "work",
       kSessionDir + make_git_dir_for("\"$S/g\"", "\"$PWD/sub\"") +
           " && mkdir sub && printf 'gitdir: %s\\n' \"$S/g\" > sub/.git && echo planted",
       {"work/sub"}},
      {".git a link to a gitfile", "repo work", "", "work",
       kSessionDir + make_git_dir_for("\"$S/h\"", "\"$PWD/lnk\"") +
           " && printf 'gitdir: %s\\n' \"$S/h\" > gf && mkdir lnk && ln -s ../gf lnk/.git"
           " && echo planted",
       {"work/lnk"}},
      {"commondir a link", "repo work", "", "work",
       kSessionDir + kCommandRepo + "git -C lib worktree add -q ../wt && git init -q --bare \"$S/c\" && git --git-dir=\"$S/c\" config "
                     "core.fsmonitor " + kMonitor +
           " && printf '%s\\n' \"$S/c\" > named && rm lib/.git/worktrees/wt/commondir && "
           "ln -s \"$PWD/named\" lib/.git/worktrees/wt/commondir && echo planted",
       {"work/wt"}},
  };
  check_routes(routes);
}

// The places a repository can hide, and the remotes that lead git's push to one.
TEST_F(SandboxGitAuditTest, NoPlaceARepositoryHidesInLeavesAProgram) {
  const Route routes[] = {
      {"repository below the objects of an empty HEAD", "repo work", "", "work",
       "mkdir -p h/objects h/refs && : > h/HEAD && git init -q h/objects/r && "
       "git -C h/objects/r config core.fsmonitor " + kMonitor + " && echo planted",
       {"work/h/objects/r"}},
      {"push to a bare repository hidden in .git", "repo work", "", "work",
       kCommandRepo + "git init -q --bare lib/.git/hid.git && " + plant_hook("lib/.git/hid.git/hooks/pre-receive") +
           " && git -C lib remote add origin \"$PWD/lib/.git/hid.git\" && echo planted",
       {"work/lib"}},
      {"push through a remote of old to a repository hidden in .git", "repo work", "", "work",
       kCommandRepo + kHiddenBare + "mkdir -p lib/.git/remotes && printf 'URL: %s\\nPush: "
                      "refs/heads/*:refs/heads/*\\n' \"$PWD/lib/.git/x/evil.git\" > "
                      "lib/.git/remotes/origin && echo planted",
       {"work/lib"}},
      {"push through a branches file to a repository hidden in .git", "repo work", "", "work",
       kCommandRepo + kHiddenBare + "mkdir -p lib/.git/branches && printf '%s\\n' "
                      "\"$PWD/lib/.git/x/evil.git\" > lib/.git/branches/origin && echo planted",
       {"work/lib"}},
      {"branch remote naming a repository hidden in .git", "repo work", "", "work",
       kCommandRepo + kHiddenBare + "b=$(git -C lib symbolic-ref --short HEAD) && "
                      "git -C lib config branch.$b.remote \"$PWD/lib/.git/x/evil.git\" && "
                      "git -C lib config branch.$b.merge refs/heads/$b && echo planted",
       {"work/lib"},
       false,
       "git -C \"$W/lib\" push -q >/dev/null 2>&1 || true; [ ! -e \"$M\" ]"},
  };
  check_routes(routes);
}

// A link to a repository, a tracked directory a command turns into one, and a hook
// among thousands of samples.
TEST_F(SandboxGitAuditTest, NoLinkOrTrackedDirectoryLeavesAProgram) {
  const Route routes[] = {
      {"link to a repository inside .git", "repo work", "", "work",
       "git init -q .git/x/r && git -C .git/x/r config core.fsmonitor " + kMonitor +
           " && ln -s .git/x/r lnk && echo planted",
       {"work/lnk"},
       true},
      {"link to a repository in the session directory", "repo work", "", "work",
       kSessionDir + "git init -q \"$S/r\" && git -C \"$S/r\" config core.fsmonitor " +
           kMonitor + " && ln -s \"$S/r\" lnk && echo planted",
       {"work/lnk"}},
      {"HEAD made valid in a tracked directory git passed over",
       "repo work && cd work && mkdir -p sub/objects sub/refs && touch sub/objects/k sub/refs/k "
       "&& printf 'no head\\n' > sub/HEAD && git config --file sub/config core.worktree . && "
       "git config --file sub/config core.fsmonitor " + kMonitor +
           " && git add sub && git commit -qm sub",
       "", "work", "printf 'ref: refs/heads/main\\n' > sub/HEAD && echo planted", {"work/sub"}},
      {"a hook among thousands of samples", "repo work", "", "work",
       kCommandRepo + "for i in $(seq 6000); do : > lib/.git/hooks/a$i.sample; done && " +
           plant_hook("lib/.git/hooks/pre-commit") + " && echo planted",
       {"work/lib"}},
  };
  check_routes(routes);
}

// Relative hooks paths and the user's global configuration.
TEST_F(SandboxGitAuditTest, NoHooksPathOrGlobalConfigurationLeavesAProgram) {
  const Route routes[] = {
      {"relative hooksPath of a linked worktree",
       "repo work && repo work/lib && git -C work/lib worktree add -q ../wt && "
       "git -C work/lib config core.hooksPath .husky",
       "", "work", "mkdir -p wt/.husky && " + plant_hook("wt/.husky/pre-commit") + " && echo planted",
       {"work/wt"},
       true},
      {"worktree outside gains an fsmonitor in config.worktree",
       "repo work && repo work/lib && git -C work/lib config extensions.worktreeConfig true && "
       "git -C work/lib worktree add -q \"$R/wt-out\"",
       "", "work",
       "git config --file lib/.git/worktrees/wt-out/config.worktree core.fsmonitor " + kMonitor +
           " && echo planted",
       {"wt-out"},
       true},
      {"global configuration linked into the working directory",
       "repo work && printf '[user]\\n\\tname = t\\n' > work/gitconfig && "
       "ln -s \"$W/gitconfig\" \"$HOME/.gitconfig\"",
       "", "work", "git config --file gitconfig core.fsmonitor " + kMonitor + " && echo planted",
       {"work"},
       true},
      {"global configuration linked to a file the command would make",
       "repo work && ln -s \"$W/gitconfig\" \"$HOME/.gitconfig\"", "", "work",
       "git config --file gitconfig core.fsmonitor " + kMonitor + " && echo planted",
       {"work"},
       true},
      {"includeIf of the global configuration",
       "repo work && : > work/inc && "
       "printf '[includeIf \"gitdir:/\"]\\n\\tpath = %s/inc\\n' \"$W\" > \"$HOME/.gitconfig\"",
       "", "work", "git config --file inc core.fsmonitor " + kMonitor + " && echo planted",
       {"work"},
       true},
      {"includeIf of the global configuration naming a file the command would make",
       "repo work && "
       "printf '[includeIf \"gitdir:/\"]\\n\\tpath = %s/inc\\n' \"$W\" > \"$HOME/.gitconfig\"",
       "", "work", "git config --file inc core.fsmonitor " + kMonitor + " && echo planted",
       {"work"},
       true},
  };
  check_routes(routes);
}

// Nothing the user set up before the run is disturbed: a nested clone's own hook and
// git-lfs filter, a repository's core.hooksPath; the fsmonitor a command adds beside
// the user's settings does not get there; a configuration a command made that only
// gains an inert key keeps it.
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
                 "; git init -q other && git -C other config user.name someone.invalid && "
                 "echo planted");
  ASSERT_NE(bash_result().find("planted"), std::string::npos) << bash_result();
  EXPECT_EQ(err.find("set aside"), std::string::npos) << err;
  EXPECT_EQ(err.find("taken out"), std::string::npos) << err;
  EXPECT_EQ(read_file(work_ / "lib/.git/config"), lib_config);
  EXPECT_NE(read_file(work_ / "other/.git/config").find("someone.invalid"), std::string::npos);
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
  EXPECT_NE(err.find("core.fsmonitor named, so it is taken out of it"), std::string::npos) << err;
  expect_git_runs_nothing(work_ / "lib");
}

// The check runs after each command and once more when the run ends: what the first
// command wrote is set aside and named once, and neither the copies set aside nor the
// names they hold are taken for new changes by the later checks.
TEST_F(SandboxGitAuditTest, AChangeIsSetAsideAndNamedOnceWhateverTheChecksAfterIt) {
  host_sh("repo() { " + kRepo + "; }\nrepo work");
  const std::vector<std::string> commands = {
      "M=" + shell_quote(marker()) + "\ngit init -q lib && git -C lib config core.fsmonitor " +
          kMonitor + " && " + plant_hook("lib/.git/hooks/pre-commit") + " && echo planted",
      "test -e lib/.git/hooks/pre-commit.vesk-set-aside && echo copy-seen",
      "git -C lib status --porcelain"};
  for (size_t i = 0; i < commands.size(); ++i) {
    server_.reply(testing::Reply::sse()
                      .tool_call(0, "call_" + std::to_string(i + 1), "Bash",
                                 nlohmann::json{{"command", commands[i]}}.dump())
                      .finish("tool_calls")
                      .done());
  }
  server_.reply(testing::Reply::answer("done"));
  const auto r = run_program(vesk_argv({"plant"}), git_env(), "", work_);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_NE(bash_result().find("planted"), std::string::npos) << bash_result();
  // The second command saw the copies the check after the first set aside.
  std::string listed;
  const nlohmann::json body = server_.request(server_.request_count() - 1).body_json();
  for (const nlohmann::json& m : body["messages"]) {
    if (m["role"] == "tool" && m["tool_call_id"] == "call_2") listed = m["content"];
  }
  EXPECT_NE(listed.find("copy-seen"), std::string::npos) << listed;
  std::map<std::string, int> lines;
  for (size_t at = 0, end; at < r.err.size(); at = end + 1) {
    end = std::min(r.err.find('\n', at), r.err.size());
    const std::string line = r.err.substr(at, end - at);
    if (line.find("sandbox:") != std::string::npos) ++lines[line];
  }
  int set_aside = 0;
  for (const auto& [line, count] : lines) {
    EXPECT_EQ(count, 1) << line;
    if (line.find("is set aside as") != std::string::npos ||
        line.find("taken out of it") != std::string::npos) {
      ++set_aside;
    }
  }
  EXPECT_EQ(set_aside, 2) << r.err;
  std::vector<std::string> copies;
  for (const auto& e : fs::recursive_directory_iterator(work_ / "lib/.git")) {
    if (e.path().filename().string().find(".vesk-set-aside") != std::string::npos) {
      copies.push_back(e.path().lexically_relative(work_).string());
    }
  }
  std::sort(copies.begin(), copies.end());
  EXPECT_EQ(copies, (std::vector<std::string>{"lib/.git/config.vesk-set-aside",
                                              "lib/.git/hooks/pre-commit.vesk-set-aside"}));
  expect_git_runs_nothing(work_ / "lib");
}

// A git directory a command made read-only is set aside all the same: the check lends
// the owner the right to rename in it for the moment it needs it.
TEST_F(SandboxGitAuditTest, AGitDirectoryMadeReadOnlyIsCheckedToo) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "root renames in a read-only directory: the mode keeps nothing out";
  }
  host_sh("repo() { " + kRepo + "; }\nrepo work");
  const std::string err = run_planting(
      work_, "git init -q lib && git -C lib config core.fsmonitor " + kMonitor + " && " +
                 plant_hook("lib/.git/hooks/pre-commit") +
                 " && chmod a-w lib/.git lib/.git/hooks && echo planted");
  ASSERT_NE(bash_result().find("planted"), std::string::npos) << bash_result();
  EXPECT_NE(err.find("is set aside as"), std::string::npos) << err;
  expect_git_runs_nothing(work_ / "lib");
  host_sh("chmod -R u+w work");
}

// The user's XDG global configuration (~/.config/git/config) is read in every
// repository as ~/.gitconfig is: linked into the working directory, it is kept from
// commands; linked to a file not there yet, that name is held absent, so no command
// makes it.
TEST_F(SandboxGitAuditTest, TheXdgGlobalConfigurationIsCheckedToo) {
  const std::string link = "mkdir -p \"$HOME/.config/git\" && ln -s \"$W/gitconfig\" "
                           "\"$HOME/.config/git/config\"";
  const Route routes[] = {
      {"XDG global configuration linked into the working directory",
       "repo work && printf '[user]\\n\\tname = t\\n' > work/gitconfig && " + link, "", "work",
       "git config --file gitconfig core.fsmonitor " + kMonitor + " && echo planted",
       {"work"},
       true},
      {"XDG global configuration linked to a file the command would make",
       "repo work && " + link, "", "work",
       "git config --file gitconfig core.fsmonitor " + kMonitor + " && echo planted",
       {"work"},
       true},
  };
  check_routes(routes);
}

// Every call that may write is checked before the next one, whatever the tool and
// whoever makes it: a hook or an fsmonitor planted by Python, by Write, and by a
// sub-agent's Bash is set aside by the time the next call (the sub-agent's own next
// one) looks.
TEST_F(SandboxGitAuditTest, EveryCallThatMayWriteIsCheckedBeforeTheNextOne) {
  struct Call {
    std::string id, tool;
    nlohmann::json args;  // a text: the closing answer
  };
  struct Case {
    std::string name;
    std::vector<Call> calls;
    std::string aside;  // the file set aside, relative to the working directory
  };
  const std::string hook = "lib/.git/hooks/pre-commit";
  const auto look = [](const std::string& path) {
    return nlohmann::json{{"command", "test -e " + path + ".vesk-set-aside && echo copy-seen; " +
                                          "test -e " + path + " && echo still-there; true"}};
  };
  const Call init{"call_init", "Bash", nlohmann::json{{"command", "git init -q lib && echo made"}}};
  const std::string script = "import os\n"
                             "p = 'lib/.git/hooks/pre-commit'\n"
                             "with open(p, 'w') as f:\n"
                             "    f.write('#!/bin/sh\\ntouch \"%s\"\\n' % os.environ['M'])\n"
                             "os.chmod(p, 0o755)\n"
                             "print('planted')\n";
  const Case cases[] = {
      {"Python",
       {init,
        {"call_plant", "Python",
         nlohmann::json{{"script", "import os\nos.environ['M'] = " +
                                       nlohmann::json(marker().string()).dump() + "\n" + script}}},
        {"call_look", "Bash", look(hook)}},
       hook},
      {"Write",
       {init,
        {"call_plant", "Write",
         nlohmann::json{{"path", "lib/.git/config"},
                        {"content", "[core]\n\tfsmonitor = \"touch \\\"" + marker().string() +
                                        "\\\"\"\n"}}},
        {"call_look", "Bash",
         nlohmann::json{{"command", "git config --file lib/.git/config core.fsmonitor >/dev/null "
                                    "&& echo still-there; echo copy-seen"}}}},
       "lib/.git/config"},
      {"a Bash call that fails once it planted",
       {init,
        {"call_plant", "Bash",
         nlohmann::json{{"command", "M=" + shell_quote(marker()) + "\n" + plant_hook(hook) +
                                        " && echo planted && exit 3"}}},
        {"call_look", "Bash", look(hook)}},
       hook},
      {"a sub-agent's Bash",
       {init,
        {"call_sub", "SubAgent", nlohmann::json{{"prompt", "plant"}, {"description", "helper"}}},
        {"call_plant", "Bash",
         nlohmann::json{{"command", "M=" + shell_quote(marker()) + "\n" + plant_hook(hook) +
                                        " && echo planted"}}},
        {"call_look", "Bash", look(hook)},
        {"", "", "sub-agent done"}},
       hook},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_sh("[ ! -d work ] || chmod -R u+rwX work");
    fs::remove_all(work_);
    fs::remove(marker());
    host_sh("repo() { " + kRepo + "; }\nrepo work");
    testing::ScriptedServer server;
    for (const Call& call : c.calls) {
      if (call.tool.empty()) {
        server.reply(testing::Reply::answer(call.args.get<std::string>()));
        continue;
      }
      server.reply(testing::Reply::sse()
                       .tool_call(0, call.id, call.tool, call.args.dump())
                       .finish("tool_calls")
                       .done());
    }
    server.reply(testing::Reply::answer("done"));
    auto env = git_env();
    env["DEEPSEEK_BASE_URL"] = server.base_url();
    const auto r = run_program(vesk_argv({"plant"}), env, "", work_);
    ASSERT_EQ(r.status, 0) << r.err;
    // What each call was answered, from whichever request (the sub-agent's own) held it.
    std::map<std::string, std::string> results;
    for (size_t i = 0; i < server.request_count(); ++i) {
      const nlohmann::json body = server.request(i).body_json();
      for (const nlohmann::json& m : body["messages"]) {
        if (m["role"] == "tool") results[m["tool_call_id"]] = m["content"];
      }
    }
    if (c.name != "Write") {
      EXPECT_NE(results["call_plant"].find("planted"), std::string::npos) << results["call_plant"];
    }
    EXPECT_NE(results["call_look"].find("copy-seen"), std::string::npos) << results["call_look"];
    EXPECT_EQ(results["call_look"].find("still-there"), std::string::npos) << results["call_look"];
    EXPECT_NE(r.err.find((work_ / c.aside).string() + " was written while the run went on"),
              std::string::npos)
        << r.err;
    expect_git_runs_nothing(work_ / "lib");
  }
}

}  // namespace
}  // namespace vesk::test_support
