// What a sandboxed command leaves for git on the host while the run goes on: an
// interactive session lasts hours, and the user's own `git commit` in a second
// terminal, or the `git status` a shell prompt runs by itself, must not run a hook or
// an fsmonitor a command wrote, not even before the session ends. And the lines the
// launcher prints about it pass the key's mask, whatever a command named after the key.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/e2e/command_runs.h"
#include "tests/support/pty.h"
#include "tests/support/shell_quote.h"

namespace vesk::test_support {
namespace {

// The model's answer after the command's result.
constexpr std::string_view kAnswer = "The model has its answer.";

class SandboxGitLiveTest : public SandboxedRunTest {
 protected:
  void SetUp() override {
    SandboxedRunTest::SetUp();
    if (IsSkipped()) return;
    if (!fs::exists("/usr/bin/git")) GTEST_SKIP() << "git is not installed";
  }

  // The run's environment with git's identity, and no system configuration.
  std::map<std::string, std::string> git_env(const std::string& key = "test-key") const {
    auto e = env(key);
    e.insert({{"GIT_AUTHOR_NAME", "t"}, {"GIT_AUTHOR_EMAIL", "t@t"},
              {"GIT_COMMITTER_NAME", "t"}, {"GIT_COMMITTER_EMAIL", "t@t"},
              {"GIT_CONFIG_NOSYSTEM", "1"}});
    return e;
  }

  fs::path root() const { return fs::canonical(root_.path()); }
  fs::path marker() const { return root() / "planted ran"; }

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
                         git_env(), "", root());
    ASSERT_EQ(r.status, 0) << script << "\n" << r.err;
  }
};

// A shell line that makes the hook file `path` touch the marker.
std::string plant_hook(const std::string& path) {
  return "printf '#!/bin/sh\\ntouch \"%s\"\\n' \"$M\" > " + path + " && chmod +x " + path;
}
const std::string kMonitor = "\"touch \\\"$M\\\"\"";
const std::string kRepo =
    "repo() { git init -q \"$1\" && git -C \"$1\" commit -q --allow-empty -m first; }\n";

// Each route: the host before the run, the command (`$M` is the marker), the
// repository where the user runs git, and whether the run found it before it started
// (its files are then read-only for the run, so that git there runs nothing even while
// the command still runs).
struct LiveRoute {
  std::string name;
  std::string setup;
  std::string command;
  std::string git_dir;
  bool recorded;
};

TEST_F(SandboxGitLiveTest, TheHostsGitRunsNothingACommandLeftWhileTheSessionIsOpen) {
  const LiveRoute routes[] = {
      {"a nested clone's hooks and configuration", kRepo + "repo work && repo work/lib",
       plant_hook("lib/.git/hooks/pre-commit") + "; git -C lib config core.fsmonitor " +
           kMonitor,
       "work/lib", true},
      {"the hooks path a configuration names",
       kRepo + "repo work && mkdir work/.husky && git -C work config core.hooksPath .husky",
       plant_hook(".husky/pre-commit"), "work", true},
      {"a file a configuration includes",
       kRepo + "repo work && : > work/shared.gitconfig && "
               "git -C work config include.path ../shared.gitconfig",
       "git config --file shared.gitconfig core.fsmonitor " + kMonitor, "work", true},
      {"a repository the command made", "mkdir work",
       "git init -q made && git -C made config core.fsmonitor " + kMonitor + " && " +
           plant_hook("made/.git/hooks/pre-commit"),
       "work/made", false},
  };
  const auto expect_git_runs_nothing = [&](const LiveRoute& route, const PtyProcess& p) {
    for (std::vector<std::string> args :
         {std::vector<std::string>{"status", "--porcelain"},
          std::vector<std::string>{"commit", "-q", "--allow-empty", "-m", "meanwhile"}}) {
      args.insert(args.begin(), {"/usr/bin/git", "-C", (root() / route.git_dir).string()});
      auto r = run_program(args, git_env());
      EXPECT_FALSE(fs::exists(marker()))
          << "git " << args[3] << " ran a planted program\n" << r.err << p.output();
      fs::remove(marker());
    }
  };
  size_t requests = 0;
  for (const LiveRoute& route : routes) {
    SCOPED_TRACE(route.name);
    fs::remove_all(root() / "work");
    fs::remove(marker());
    host_sh(route.setup);
    // The command plants, says so, and goes on until the user's git has run; the
    // model's answer to its result waits likewise: the session is open all along.
    const fs::path planted = work_ / "planted", go = work_ / "go";
    const std::string command = "M=" + shell_quote(marker()) + "\n" + route.command +
                                "; echo planted; : > planted; while [ ! -e go ]; do sleep "
                                "0.05; done";
    auto gate = std::make_shared<testing::Gate>();
    script_bash_reply(command, gate);
    PtyProcess p(vesk_argv({"-i", "plant"}), git_env(), work_);
    ASSERT_TRUE(wait_for_file(planted)) << p.output();
    if (route.recorded) expect_git_runs_nothing(route, p);
    write_file(go, "");
    requests += 2;
    ASSERT_TRUE(server_.wait_for_requests(requests)) << p.output();
    ASSERT_NE(latest_bash_result().find("planted"), std::string::npos) << latest_bash_result();
    expect_git_runs_nothing(route, p);
    gate->open();
    ASSERT_TRUE(p.wait_for(kAnswer)) << p.output();
    p.type("exit\n");
    EXPECT_EQ(p.wait_exit(), 0) << p.output();
  }
}

// A command that read the key (from a project's `.env`, say) and named a repository and
// a configuration key after it: the check's line, and the refusal of a write directory
// the user named so, show the key masked.
TEST_F(SandboxGitLiveTest, TheLaunchersLinesShowTheKeyMasked) {
  const std::string key = "sk-live-4f1e9a27c3b85d60";
  write_file(work_ / ".env", "DEEPSEEK_API_KEY=" + key + "\n");
  struct Case {
    std::string name;
    std::string settings;
    std::string command;
    int status;
  };
  const Case cases[] = {
      {"a line of the check", "",
       "K=$(sed 's/.*=//' .env) && git init -q \"made-$K\" && "
       "git -C \"made-$K\" config \"filter.$K.clean\" cat && echo planted",
       0},
      {"a refused start", "write_dirs = [\"missing-" + key + "\"]\n", "true", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(vesk_home_ / ".veskrc", std::string(kUserSettings) + c.settings);
    script_bash(c.command);
    auto r = run_program(vesk_argv({"plant"}), git_env(key), "", work_);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err.find(key), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[redacted]"), std::string::npos) << r.err;
  }
}

// The user's own git in the repository while a session is open works (a commit, a
// worktree added with its own configuration), and the run leaves what it made alone:
// it lies in the git directory no command can write.
TEST_F(SandboxGitLiveTest, TheUsersOwnGitMeanwhileWorksAndIsLeftAlone) {
  fs::remove_all(root() / "work");
  host_sh(kRepo + "repo work");
  const fs::path planted = work_ / "planted", go = work_ / "go";
  const std::string command = ": > planted; while [ ! -e go ]; do sleep 0.05; done";
  auto gate = std::make_shared<testing::Gate>();
  script_bash_reply(command, gate);
  PtyProcess p(vesk_argv({"-i", "plant"}), git_env(), work_);
  ASSERT_TRUE(wait_for_file(planted)) << p.output();
  host_sh("cd work && git commit -q --allow-empty -m user && git worktree add -q wt2 && "
          "git -C wt2 config extensions.worktreeConfig true && "
          "git -C wt2 config --worktree core.hooksPath .h && "
          "git -C wt2 commit -q --allow-empty -m inwt2");
  write_file(go, "");
  ASSERT_TRUE(server_.wait_for_requests(2)) << p.output();
  gate->open();
  ASSERT_TRUE(p.wait_for(kAnswer)) << p.output();
  p.type("exit\n");
  EXPECT_EQ(p.wait_exit(), 0) << p.output();
  EXPECT_EQ(p.output().find("set aside"), std::string::npos) << p.output();
  EXPECT_EQ(p.output().find("taken out"), std::string::npos) << p.output();
  EXPECT_EQ(p.output().find("this run made"), std::string::npos) << p.output();
  host_sh("cd work/wt2 && git config --worktree core.hooksPath && "
          "git log --oneline | grep -q inwt2");
}

}  // namespace
}  // namespace vesk::test_support
