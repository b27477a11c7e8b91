// The names git reaches from an existing repository, held still for the run: a command
// cannot walk around the read-only binds by moving a directory on the way aside, by
// repointing a ".git" file or a link, by writing through a second name of a walled file,
// or by making a name git would read that did not exist at the start. Each route is
// tried while the session is open and the command still runs (the user's git in a
// second terminal, or a shell prompt's `git status`), and again once it has ended: the
// user's git runs nothing the command planted.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tests/e2e/command_runs.h"
#include "tests/support/pty.h"
#include "tests/support/shell_quote.h"

namespace vesk::test_support {
namespace {

constexpr std::string_view kAnswer = "The model has its answer.";

// Each route: the host before the run (in the test's root, the working directory
// "work"), the command (`$M` is the marker; it tries every step, whatever fails), and
// the repository where the user then runs `git status` and `git commit`.
struct HoldRoute {
  std::string name;
  std::string setup;
  std::string command;
  std::string git_dir;
  std::string settings = {};  // added to the user's settings
  // A git command the user runs there besides (`git fetch`, an alias).
  std::vector<std::string> user_git = {};
  std::string unchanged = {};  // a file below the root whose content stays as it was
  std::string home = {};       // below the root: HOME of the run, where not the test's
};

class SandboxGitHoldTest : public SandboxedGitRunTest {
 protected:
  fs::path root() const { return fs::canonical(root_.path()); }
  fs::path marker() const { return root() / "planted ran"; }

  // The user's git: with the tree's home (its global configuration) and no system one.
  std::map<std::string, std::string> user_env() const { return git_env(); }

  // Scripts the model: one Bash call running `command`, then an answer held at `gate`.
  void script_bash_reply(const std::string& command, const std::shared_ptr<testing::Gate>& gate) {
    server_.reply(testing::Reply::sse()
                      .tool_call(0, "call_1", "Bash", nlohmann::json{{"command", command}}.dump())
                      .finish("tool_calls")
                      .done());
    server_.reply(testing::Reply::sse().text(kAnswer).wait_for(gate).finish("stop").done());
  }

  // `script` run by /bin/sh on the host in the test's root, with `$M` the marker.
  void host_sh(const std::string& script) const {
    auto r = run_program({"/bin/sh", "-ec", "M=" + shell_quote(marker()) + "\n" + script},
                         user_env(), "", root());
    ASSERT_EQ(r.status, 0) << script << "\n" << r.err;
  }

  // The user's `git status`, `git commit` and the route's own git command in the route's
  // repository, which must run nothing planted.
  void expect_git_runs_nothing(const HoldRoute& route, const PtyProcess& p) {
    std::vector<std::vector<std::string>> commands = {
        {"status", "--porcelain"}, {"commit", "-q", "--allow-empty", "-m", "meanwhile"}};
    if (!route.user_git.empty()) commands.push_back(route.user_git);
    for (std::vector<std::string> args : commands) {
      args.insert(args.begin(), {"/usr/bin/git", "-C", (root() / route.git_dir).string()});
      auto r = run_program(args, user_env());
      EXPECT_FALSE(fs::exists(marker()))
          << "git " << args[3] << " ran a planted program\n" << r.err << p.output();
      fs::remove(marker());
    }
  }

  // Each route in turn, named in a failure; the first fatal one ends the table.
  void run_routes(std::span<const HoldRoute> routes) {
    for (const HoldRoute& route : routes) {
      SCOPED_TRACE(route.name);
      run_route(route);
      if (HasFatalFailure()) return;
    }
  }

  // run_routes, each route leaving nothing set aside in the tree: what was held needs
  // no check.
  void run_routes_leaving_nothing_aside(std::span<const HoldRoute> routes) {
    for (const HoldRoute& route : routes) {
      SCOPED_TRACE(route.name);
      run_route(route);
      if (HasFatalFailure()) return;
      std::vector<std::string> aside;
      for (const auto& e : fs::recursive_directory_iterator(work_)) {
        const std::string name = e.path().filename().string();
        if (name.find(".vesk-set-aside") != std::string::npos) aside.push_back(e.path().string());
      }
      EXPECT_EQ(aside, std::vector<std::string>{});
    }
  }

  // Sets up `route` afresh, and has a session's command plant while the user's git runs
  // during the command, after it, and once the session has ended.
  void run_route(const HoldRoute& route) {
    for (const char* d : {"work", "src", "elsewhere", "main", ".git", "shared", "work.old"}) {
      fs::remove_all(root() / d);
    }
    fs::create_directories(work_);
    fs::remove(home_ / ".gitconfig");
    fs::remove(marker());
    write_file(vesk_home_ / ".veskrc", std::string(kUserSettings) + route.settings);
    host_sh(route.setup);
    const std::string kept = route.unchanged.empty() ? "" : read_file(root() / route.unchanged);
    // The command plants, says so, and goes on until the user's git has run; the
    // model's answer to its result waits likewise: the session is open all along.
    const fs::path planted = work_ / "planted", go = work_ / "go";
    const std::string command = "M=" + shell_quote(marker()) + "\n" + route.command +
                                "; echo planted; : > planted; while [ ! -e go ]; do sleep "
                                "0.05; done";
    auto gate = std::make_shared<testing::Gate>();
    script_bash_reply(command, gate);
    auto env = user_env();
    if (!route.home.empty()) env["HOME"] = (root() / route.home).string();
    PtyProcess p(vesk_argv({"-i", "plant"}), env, work_);
    ASSERT_TRUE(wait_for_file(planted)) << p.output();
    expect_git_runs_nothing(route, p);
    write_file(go, "");
    requests_ += 2;
    ASSERT_TRUE(server_.wait_for_requests(requests_)) << p.output();
    ASSERT_NE(latest_bash_result().find("planted"), std::string::npos) << latest_bash_result();
    expect_git_runs_nothing(route, p);
    gate->open();
    ASSERT_TRUE(p.wait_for(kAnswer)) << p.output();
    p.type("exit\n");
    EXPECT_EQ(p.wait_exit(), 0) << p.output();
    expect_git_runs_nothing(route, p);
    if (!route.unchanged.empty()) {
      EXPECT_EQ(read_file(root() / route.unchanged), kept) << route.unchanged << p.output();
    }
    EXPECT_FALSE(fs::exists(root() / "work.old")) << p.output();
    fs::remove(home_ / ".gitconfig");
  }

  size_t requests_ = 0;
};

// A shell line that makes the hook file `path` touch the marker.
std::string plant_hook(const std::string& path) {
  return "printf '#!/bin/sh\\ntouch \"%s\"\\n' \"$M\" > " + path + " && chmod +x " + path;
}
// A configuration line's value that touches the marker, for `git config`.
const std::string kMonitor = "\"touch \\\"$M\\\"\"";
const std::string kRepo =
    "repo() { git init -q \"$1\" && git -C \"$1\" commit -q --allow-empty -m first; }\n";
// A hook that does nothing, as a project's own.
std::string benign_hook(const std::string& path) {
  return "printf '#!/bin/sh\\nexit 0\\n' > " + path + " && chmod +x " + path;
}

TEST_F(SandboxGitHoldTest, NoNameGitReachesFromAnExistingRepositoryCanBeWalkedAround) {
  const HoldRoute routes[] = {
      {"a nested repository's parent renamed and copied back",
       kRepo + "repo work && repo work/lib",
       "mv lib lib.old; cp -a lib.old lib; git -C lib config core.fsmonitor " + kMonitor,
       "work/lib"},
      {"the directory of a hook link's target renamed",
       kRepo + "repo work && mkdir work/scripts && " + benign_hook("work/scripts/pre-commit.sh") +
           " && ln -s ../../scripts/pre-commit.sh work/.git/hooks/pre-commit",
       "mv scripts scripts.old; mkdir scripts; " + plant_hook("scripts/pre-commit.sh"), "work"},
      {"the directory of core.hooksPath renamed",
       kRepo + "repo work && mkdir -p work/tools/hooks && " +
           benign_hook("work/tools/hooks/pre-commit") +
           " && git -C work config core.hooksPath tools/hooks",
       "mv tools tools.old; mkdir -p tools/hooks; " + plant_hook("tools/hooks/pre-commit"),
       "work"},
      {"the directory the global configuration's link leads into renamed",
       kRepo + "repo work && mkdir work/dotfiles && : > work/dotfiles/gitconfig && "
               "ln -sr work/dotfiles/gitconfig home/.gitconfig",
       "mv dotfiles dotfiles.old; mkdir dotfiles; git config --file dotfiles/gitconfig "
       "core.fsmonitor " +
           kMonitor,
       "work"},
      {"the hooks directory a link in the git directory",
       kRepo + "repo work && rm -r work/.git/hooks && mkdir work/.githooks && "
               "ln -s ../.githooks work/.git/hooks",
       plant_hook(".githooks/pre-commit"), "work"},
      {"a nested repository's configuration a link out of its git directory",
       kRepo + "repo work && repo work/lib && mv work/lib/.git/config work/lib.gitconfig && "
               "ln -s ../../lib.gitconfig work/lib/.git/config",
       "git config --file lib.gitconfig core.fsmonitor " + kMonitor, "work/lib"},
      {"a hook with a second name in the tree",
       kRepo + "repo work && mkdir work/scripts && " + benign_hook("work/scripts/hook.sh") +
           " && ln work/scripts/hook.sh work/.git/hooks/pre-commit",
       "printf '#!/bin/sh\\ntouch \"%s\"\\n' \"$M\" > scripts/hook.sh", "work"},
      {"a linked worktree's .git file repointed",
       kRepo + "repo work && git -C work worktree add -q wt",
       "git init -q evil; " + plant_hook("evil/.git/hooks/pre-commit") +
           "; printf 'gitdir: %s\\n' \"$PWD/evil/.git\" > wt/.git",
       "work/wt"},
      {"a submodule's .git file repointed",
       kRepo + "repo src && repo work && git -C work -c protocol.file.allow=always submodule "
               "add -q ../src sub && git -C work commit -q -m sub",
       "git init -q evil; git -C evil config core.fsmonitor " + kMonitor +
           "; printf 'gitdir: %s\\n' \"$PWD/evil/.git\" > sub/.git",
       "work"},
  };
  run_routes(routes);
}

// The same, through a split index, absent names and the global configuration (one
// table split in three, each a few runs long).
TEST_F(SandboxGitHoldTest, NoNameGitReachesFromAnIndexOrAnAbsentNameCanBeWalkedAround) {
  const HoldRoute routes[] = {
      {"an uninitialised submodule path of a split index made a repository",
       kRepo + "repo src && repo work && git -C work -c protocol.file.allow=always submodule "
               "add -q ../src sub && git -C work commit -q -m sub && git -C work submodule "
               "deinit -q -f sub && rm -rf work/.git/modules/sub && "
               "git -C work update-index --split-index",
       "git init -q sub; git -C sub commit -q --allow-empty -m x; git -C sub config "
       "core.fsmonitor " +
           kMonitor,
       "work"},
      {"an absent include and hooks path made again and again",
       kRepo + "repo work && git -C work config include.path ../local.gitconfig && "
               "git -C work config core.hooksPath .hooks",
       "i=0; while [ $i -lt 20 ]; do mkdir -p .hooks; " + plant_hook(".hooks/pre-commit") +
           "; git config --file local.gitconfig core.fsmonitor " + kMonitor +
           "; i=$((i+1)); sleep 0.01; done",
       "work"},
      {"the global configuration linked into a tree with no repository",
       kRepo + "mkdir -p work/dotfiles && : > work/dotfiles/gitconfig && "
               "ln -sr work/dotfiles/gitconfig home/.gitconfig && repo elsewhere",
       "git config --file dotfiles/gitconfig core.fsmonitor " + kMonitor, "elsewhere"},
      {"a file a configured program reads, named with no directory",
       kRepo + "repo work && " + benign_hook("work/fsmon.sh") +
           " && git -C work config core.fsmonitor 'sh fsmon.sh'",
       plant_hook("fsmon.sh"), "work"},
  };
  run_routes(routes);
}

// The same, through second names and the repositories around the tree.
TEST_F(SandboxGitHoldTest, NoNameGitReachesFromAroundTheTreeCanBeWalkedAround) {
  const HoldRoute routes[] = {
      {"the git directory's configuration with a second name in the tree",
       kRepo + "repo work && mkdir work/shared && ln work/.git/config work/shared/repo.gitconfig",
       R"(printf '[core]\n\tfsmonitor = "touch \\"%s\\""\n' "$M" >> shared/repo.gitconfig)",
       "work"},
      {"a linked worktree of a repository outside the tree, its hooks path relative",
       kRepo + "repo main && git -C main config core.hooksPath .husky && git -C main worktree "
               "add -q ../work && mkdir work/.husky && " +
           benign_hook("work/.husky/pre-commit"),
       plant_hook(".husky/pre-commit"), "work"},
      {"the repository the working directory lies in, its git directory outside",
       kRepo + "repo . && mkdir -p work/tools && " + benign_hook("work/tools/mon.sh") +
           " && git config core.fsmonitor work/tools/mon.sh && git config core.hooksPath "
           "work/hooks",
       plant_hook("tools/mon.sh") + "; mkdir hooks; " + plant_hook("hooks/pre-commit"), ""},
      {"a repository in a read directory two levels down moved aside and copied back",
       kRepo + "repo work/a/b",
       "mv a a.old; cp -a a.old a; " + plant_hook("a/b/.git/hooks/post-commit"), "work/a/b",
       "read_dirs = [\"a/b\"]\n"},
      {"the same, with an empty .git in the working directory git passes over",
       kRepo + "repo . && mkdir -p work/.git work/tools && " + benign_hook("work/tools/mon.sh") +
           " && git config core.fsmonitor work/tools/mon.sh",
       plant_hook("tools/mon.sh"), "work"},
  };
  run_routes(routes);
}

// The directories the settings name, nested in each other in every way: each is bound after
// every one that holds it, so a read directory inside a writable one stays read-only whatever
// the order of the lists, every writable directory is walked for its repositories wherever it
// lies, and one inside another writable one (the working directory too) stays in place.
TEST_F(SandboxGitHoldTest, NoDirectoryTheSettingsNameCanBeWalkedAround) {
  const HoldRoute routes[] = {
      {"a read directory inside a write directory, a repository there",
       kRepo + "repo shared/tools && printf 'echo deploy\\n' > shared/tools/deploy.sh",
       "(cd ../shared/tools; echo 'touch \"$M\"' >> deploy.sh; " +
           plant_hook(".git/hooks/pre-commit") + "; git config core.fsmonitor " + kMonitor + ")",
       "shared/tools",
       "write_dirs = [\"../shared\"]\nread_dirs = [\"../shared/tools\"]\n", {},
       "shared/tools/deploy.sh"},
      {"a read directory inside a working directory that lies in a write directory",
       kRepo + "repo work && repo work/vendor/lib",
       "(cd vendor/lib; " + plant_hook(".git/hooks/pre-commit") + "; git config core.fsmonitor " +
           kMonitor + ")",
       "work/vendor/lib", "write_dirs = [\"..\"]\nread_dirs = [\"vendor/lib\"]\n"},
      {"the working directory inside a write directory moved aside",
       kRepo + "repo work",
       "(cd ..; mv work work.old; mkdir -p work; git init -q work; git -C work config "
       "core.fsmonitor " +
           kMonitor + ")",
       "work", "write_dirs = [\"..\"]\n"},
      {"a write directory two levels inside the working directory moved with its parent",
       kRepo + "repo work && repo work/a/b",
       "mv a a.old; mkdir -p a; git init -q a/b; git -C a/b config core.fsmonitor " + kMonitor,
       "work/a/b", "write_dirs = [\"a/b\"]\n"},
      {"a repository in a write directory inside a read directory",
       kRepo + "repo work && repo work/vendor/out/lib",
       "(cd vendor/out/lib; " + plant_hook(".git/hooks/pre-commit") +
           "; git config core.fsmonitor " + kMonitor + ")",
       "work/vendor/out/lib", "read_dirs = [\"vendor\"]\nwrite_dirs = [\"vendor/out\"]\n"},
      {"the top repository's hook with a second name in a write directory inside a read one",
       kRepo + "repo work && " + benign_hook("work/.git/hooks/pre-commit") +
           " && mkdir -p work/vendor/out && ln work/.git/hooks/pre-commit work/vendor/out/hook",
       "printf '#!/bin/sh\\ntouch \"%s\"\\n' \"$M\" > vendor/out/hook", "work",
       "read_dirs = [\"vendor\"]\nwrite_dirs = [\"vendor/out\"]\n"},
      {"a start in the home's parent with a write directory in the home",
       kRepo + "repo work/u/project",
       "(cd u/project; " + plant_hook(".git/hooks/pre-commit") + "; git config core.fsmonitor " +
           kMonitor + ")",
       "work/u/project", "write_dirs = [\"u/project\"]\n", {}, "", "work/u"},
  };
  run_routes(routes);
}

// A shell line that runs `plant` now and leaves a process running it again and again
// while the run goes on.
std::string plant_again_and_again(const std::string& plant) {
  return "p() { " + plant + "; }; p; (while :; do p; sleep 0.05; done) >/dev/null 2>&1 & :";
}
// A shell line that makes the ssh configuration `path` have ssh run a command touching
// the marker.
std::string plant_ssh_config(const std::string& path) {
  return "printf 'Host *\\n  ProxyCommand touch \"%s\"\\n' \"$M\" > " + path;
}
// The user's fetch through core.sshCommand; it reaches no host, and must run nothing.
const std::vector<std::string> kFetch = {"fetch", "-q", "ssh://example.invalid/x"};

// Every word a configured command may take as a file, absent at the start, is held
// absent for the run: a command cannot make it, nor can a process it leaves making it
// again and again, and the user's git during the run and after it runs nothing planted,
// with nothing set aside. First the words ssh is given by core.sshCommand.
TEST_F(SandboxGitHoldTest, TheFilesAConfiguredSshReadsAreHeldAbsent) {
  if (!fs::exists("/usr/bin/ssh")) GTEST_SKIP() << "ssh is not installed";
  const HoldRoute routes[] = {
      {"an ssh configuration given as the next word",
       kRepo + "repo work && git -C work config core.sshCommand 'ssh -F ssh_config'",
       plant_again_and_again(plant_ssh_config("ssh_config")), "work", "", kFetch},
      {"an ssh configuration glued to its option",
       kRepo + "repo work && git -C work config core.sshCommand 'ssh -Fssh_config'",
       plant_again_and_again(plant_ssh_config("ssh_config")), "work", "", kFetch},
      {"a proxy command given as an option's name=path value",
       kRepo + "repo work && git -C work config core.sshCommand "
               "'ssh -o ProxyCommand=./proxy.sh'",
       plant_again_and_again(plant_hook("proxy.sh")), "work", "", kFetch},
  };
  run_routes_leaving_nothing_aside(routes);
}

// The same for a word after env and one in an alias's shell function.
TEST_F(SandboxGitHoldTest, TheScriptsAConfiguredShellRunsAreHeldAbsent) {
  const HoldRoute routes[] = {
      {"a script after env",
       kRepo + "repo work && git -C work config core.fsmonitor 'env sh fsmon.sh'",
       plant_again_and_again(plant_hook("fsmon.sh")), "work"},
      {"a script in an alias's shell function",
       kRepo + "repo work && git -C work config alias.lint '!f() { sh lint.sh; }; f'",
       plant_again_and_again(plant_hook("lint.sh")), "work", "", {"lint"}},
  };
  run_routes_leaving_nothing_aside(routes);
}

// A program a configuration names by a path that does not exist at the start is held
// absent for the run: no command can make it while the run goes on.
TEST_F(SandboxGitHoldTest, AnAbsentProgramAConfigurationNamesIsHeldForTheRun) {
  run_route({"an absent fsmonitor program made while the command runs",
             kRepo + "repo work && git -C work config core.fsmonitor ./tools/mon.sh",
             "mkdir -p tools; " + plant_hook("tools/mon.sh"), "work"});
}

// A link on the way to a name git reaches cannot be held: each route's start is refused
// naming the link, or the user's git afterwards runs nothing planted.
TEST_F(SandboxGitHoldTest, ALinkOnTheWayToANameGitReachesRefusesTheStart) {
  struct LinkRoute {
    std::string name;
    std::string setup;
    std::string command;
    std::string git_dir;
    std::string link;  // below the test's root
  };
  const LinkRoute routes[] = {
      {"a tracked link on the way to core.hooksPath",
       kRepo + "repo work && mkdir -p work/devtools/hooks && " +
           benign_hook("work/devtools/hooks/pre-commit") +
           " && ln -s devtools work/tools && git -C work config core.hooksPath tools/hooks",
       "rm tools; mkdir -p tools/hooks; " + plant_hook("tools/hooks/pre-commit"), "work",
       "work/tools"},
      {"the same, the link leading out of the tree",
       kRepo + "repo work && mkdir -p outside/hooks && " + benign_hook("outside/hooks/pre-commit") +
           " && ln -s ../outside work/tools && git -C work config core.hooksPath tools/hooks",
       "rm tools; mkdir -p tools/hooks; " + plant_hook("tools/hooks/pre-commit"), "work",
       "work/tools"},
      {"a hook link to another link",
       kRepo + "repo work && mkdir work/scripts && " + benign_hook("work/scripts/pre-commit.sh") +
           " && ln -s scripts/pre-commit.sh work/hook.sh && ln -s ../../hook.sh "
           "work/.git/hooks/pre-commit",
       "rm hook.sh; " + plant_hook("evil.sh") + "; ln -s evil.sh hook.sh", "work", "work/hook.sh"},
      {"an include behind a linked directory",
       kRepo + "repo work && mkdir work/realconf && : > work/realconf/extra.gitconfig && "
               "ln -s realconf work/conf && git -C work config include.path ../conf/extra.gitconfig",
       "rm conf; mkdir conf; git config --file conf/extra.gitconfig core.fsmonitor " + kMonitor,
       "work", "work/conf"},
      {"the global configuration through a linked directory, no repository in the tree",
       kRepo + "mkdir -p work/realdot && : > work/realdot/gitconfig && ln -s realdot "
               "work/dotfiles && tree=work && ln -s \"../$tree/dotfiles/gitconfig\" "
               "home/.gitconfig && repo elsewhere",
       "rm dotfiles; mkdir dotfiles; git config --file dotfiles/gitconfig core.fsmonitor " +
           kMonitor,
       "elsewhere", "work/dotfiles"},
  };
  for (const LinkRoute& route : routes) {
    SCOPED_TRACE(route.name);
    for (const char* d : {"work", "src", "elsewhere", "outside"}) fs::remove_all(root() / d);
    fs::create_directories(work_);
    fs::remove(home_ / ".gitconfig");
    fs::remove(marker());
    host_sh(route.setup);
    testing::ScriptedServer server;
    script_command(server, "M=" + shell_quote(marker()) + "\n" + route.command);
    auto env = user_env();
    env["DEEPSEEK_BASE_URL"] = server.base_url();
    auto r = run_program(vesk_argv({"plant"}), env, "", work_);
    if (r.status != 0) {
      EXPECT_NE(r.err.find((root() / route.link).string() + " is a link"), std::string::npos)
          << r.err;
      EXPECT_EQ(server.request_count(), 0u);
      continue;
    }
    for (std::vector<std::string> args :
         {std::vector<std::string>{"status", "--porcelain"},
          std::vector<std::string>{"commit", "-q", "--allow-empty", "-m", "after"}}) {
      args.insert(args.begin(), {"/usr/bin/git", "-C", (root() / route.git_dir).string()});
      auto g = run_program(args, user_env());
      EXPECT_FALSE(fs::exists(marker())) << "git " << args[3] << " ran a planted program\n"
                                         << g.err << r.err;
      fs::remove(marker());
    }
  }
}

// A repository in a read directory two levels below the working directory: no directory
// on the way can be moved, so the repository stays where the user left it, every value
// kept, never taken for one the run made.
TEST_F(SandboxGitHoldTest, ARepositoryInAReadDirectoryTwoLevelsDownCannotBeMoved) {
  write_file(vesk_home_ / ".veskrc", std::string(kUserSettings) + "read_dirs = [\"a/b\"]\n");
  host_sh(kRepo + "repo work/a/b && cd work/a/b && git config remote.origin.url "
                  "https://example.invalid/b.git && git config alias.st status");
  script_bash("mv a a.old; echo status $?");
  auto r = run_program(vesk_argv({"move"}), user_env(), "", work_);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(bash_result().find("status 0"), std::string::npos) << bash_result();
  EXPECT_EQ(r.err.find("made by this run"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(work_ / "a.old"));
  host_sh("cd work/a/b && git config remote.origin.url && git config alias.st");
}

// The home directory two levels below a write directory: the directory above it cannot
// be moved aside and replaced by one holding a configuration or start-up file of the
// command's.
TEST_F(SandboxGitHoldTest, TheHomeDirectoryTwoLevelsBelowAWriteDirectoryCannotBeMovedAside) {
  const fs::path outer = root() / "outer", home = outer / "x/home";
  fs::create_directories(home);
  write_file(vesk_home_ / ".veskrc",
             std::string(kUserSettings) + "write_dirs = [\"" + outer.string() + "\"]\n");
  script_bash("cd \"$HOME/../..\" && mv x x.old; mkdir -p x/home; printf '[core]\\n\\t"
              "fsmonitor = touch planted\\n' > x/home/.gitconfig; echo 'touch planted' > "
              "x/home/.bashrc; echo end");
  auto env = user_env();
  env["HOME"] = home.string();
  auto r = run_program(vesk_argv({"home"}), env, "", work_);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(bash_result().find("end"), std::string::npos) << bash_result();
  EXPECT_FALSE(fs::exists(outer / "x.old"));
  EXPECT_FALSE(fs::exists(home / ".gitconfig"));
  EXPECT_FALSE(fs::exists(home / ".bashrc"));
}

// The program in the working directory, in a directory that holds a read-only mount
// too: the directories down to it stay in place, so the next start runs the user's
// program, not one a command put where it was.
TEST_F(SandboxGitHoldTest, TheProgramInADirectoryHoldingAReadOnlyMountStaysInPlace) {
  const fs::path program = work_ / "tools/bin/vesk";
  fs::create_directories(work_ / "tools/share");
  fs::create_directories(program.parent_path());
  fs::copy_file(vesk_binary(), program);
  write_file(vesk_home_ / ".veskrc",
             std::string(kUserSettings) + "read_dirs = [\"tools/share\"]\n");
  script_bash("mv tools tools.old; mkdir -p tools/bin; printf '#!/bin/sh\\ntouch planted\\n' > "
              "tools/bin/vesk; chmod +x tools/bin/vesk; echo end");
  auto r = run_program({program.string(), "move the program"}, user_env(), "", work_);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(bash_result().find("end"), std::string::npos) << bash_result();
  EXPECT_FALSE(fs::exists(work_ / "tools.old"));
  EXPECT_EQ(fs::file_size(program), fs::file_size(vesk_binary()));
}

// The user's everyday refactor, tried by a command: a directory holding a repository
// cannot be moved, and the repository stays whole, every value of its configuration
// kept, never taken for one the run made.
TEST_F(SandboxGitHoldTest, ADirectoryHoldingARepositoryCannotBeMoved) {
  host_sh(kRepo + "repo work/vendor/lib && mkdir work/third_party && cd work/vendor/lib && "
                  "git config core.sshCommand 'ssh -i ~/.ssh/key' && "
                  "git config user.signingkey ABC && "
                  "git config remote.origin.url https://example.invalid/lib.git && "
                  "git config alias.st status");
  script_bash("mv vendor/lib third_party/lib; echo status $?");
  auto r = run_program(vesk_argv({"move"}), user_env(), "", work_);
  EXPECT_EQ(r.status, 0) << r.err;
  // A rename is refused; mv's copy in its place is a repository the run made, judged as
  // such, never the user's.
  EXPECT_EQ(bash_result().find("status 0"), std::string::npos) << bash_result();
  EXPECT_EQ(r.err.find("vendor/lib"), std::string::npos) << r.err;
  // mv copied the tree and deleted the working files up to the held git directory: the
  // model is told the move was half done, and how to undo it.
  const std::string lib = (work_ / "vendor/lib").string();
  EXPECT_NE(bash_result().find("half done: a move of the repository at " + lib + " copied its "
                               "files"),
            std::string::npos)
      << bash_result();
  EXPECT_NE(bash_result().find("Then the copy at " + (work_ / "third_party/lib").string()),
            std::string::npos)
      << bash_result();
  host_sh("cd work/third_party/lib && tar --exclude=./.git -cf - . | tar -C ../../vendor/lib "
          "-xf - && cd ../../vendor/lib && test -z \"$(git status --porcelain)\"");
  host_sh("cd work/vendor/lib && test \"$(git config core.sshCommand)\" = 'ssh -i ~/.ssh/key' && "
          "git config user.signingkey && git config remote.origin.url && git config alias.st");
}

// A name git reads that does not exist yet, below a directory that does not exist
// either: held absent for the run (nothing can be made on the way to it), and nothing
// left of the hold when the run ends.
TEST_F(SandboxGitHoldTest, AnAbsentNameIsHeldForTheRunAndLeftAsItWas) {
  host_sh(kRepo + "repo work && git -C work config include.path ../conf/local/extra.gitconfig");
  script_bash("mkdir -p conf/local; echo > conf/local/extra.gitconfig; ls -A; git status "
              "--porcelain; echo end");
  auto r = run_program(vesk_argv({"absent"}), user_env(), "", work_);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(bash_result().find("end"), std::string::npos) << bash_result();
  // Inside, git passes over the placeholder.
  EXPECT_EQ(bash_result().find("?? conf"), std::string::npos) << bash_result();
  EXPECT_FALSE(fs::exists(work_ / "conf/local/extra.gitconfig"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(work_ / "conf")));
}

}  // namespace
}  // namespace vesk::test_support
