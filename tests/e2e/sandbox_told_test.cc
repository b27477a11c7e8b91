// What a sandboxed run tells the model and the terminal about what the sandbox holds:
// at start, wherever the run starts (a repository's subdirectory, a linked worktree, a
// tree with no repository) and whatever the first call is; and with a call's result, a
// write refused at a walled path of every kind, named, never one refused elsewhere; a
// git command that fails without a word in a read-only repository; a Write of a walled
// file.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/e2e/command_runs.h"
#include "tests/support/shell_quote.h"

namespace vesk::test_support {
namespace {

constexpr std::string_view kTmpLine =
    "/tmp in this sandboxed run is private to it and emptied when the run ends";

std::string start_line(std::string_view count) {
  return "the git directories of " + std::string(count) +
         " read-only in this sandboxed run: commits, branches and stashes are the user's to make";
}

std::string held_read_only(const fs::path& path) {
  return path.string() + " is held read-only in this sandboxed run";
}

class SandboxToldTest : public SandboxedGitRunTest {
 protected:
  // Runs a shell script on the host (git's identity set), in the tree's root; `W` names
  // the working directory, `H` the home directory (read-only inside).
  void host_sh(const std::string& script) const {
    auto r = run_program({"/bin/sh", "-ec", "W=" + shell_quote(work_) + "; H=" +
                                                shell_quote(home_) + "\n" + script},
                         git_env(), "", root_.path());
    ASSERT_EQ(r.status, 0) << script << "\n" << r.err;
  }

  // Runs vesk in `cwd` with the replies scripted; the run succeeds.
  ProgramResult run_in(const fs::path& cwd) {
    auto r = run_program(vesk_argv({"try"}), git_env(), "", cwd);
    EXPECT_EQ(r.status, 0) << r.err;
    return r;
  }

  // The first tool message of request `n`.
  std::string tool_message_of(size_t n) const {
    if (server_.request_count() <= n) return "";
    const nlohmann::json body = server_.request(n).body_json();
    for (const nlohmann::json& m : body["messages"]) {
      if (m["role"] == "tool") return m["content"].get<std::string>();
    }
    return "";
  }

  static constexpr const char* kRepo =
      "repo() { git init -q -b main \"$1\" && echo text > \"$1/file\" && "
      "git -C \"$1\" add file && git -C \"$1\" commit -qm first; }\n";
};

// The start line, with the number of repositories whose git directories are read-only,
// and the private /tmp, at the first result and on the terminal: a start in a
// subdirectory of a repository and in a linked worktree of one (in the home directory,
// read-only inside) counts that repository; a tree with none says /tmp alone, and a
// write refused in the read-only home directory is not taken for a walled one.
TEST_F(SandboxToldTest, TheStartIsToldWhereverTheRunStarts) {
  struct Case {
    std::string name;
    std::string setup;
    fs::path start_in;
    std::string count;  // empty: no start line
  };
  const Case cases[] = {
      {"no repository", "mkdir -p \"$W/plain\"", work_ / "plain", ""},
      {"a repository's subdirectory", "repo \"$H/repo\" && mkdir -p \"$H/repo/src/deep\"",
       home_ / "repo/src/deep", "1 repository are"},
      {"a linked worktree", "repo \"$H/main\" && git -C \"$H/main\" worktree add -q \"$W/wt\"",
       work_ / "wt", "1 repository are"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_sh(std::string(kRepo) + c.setup);
    testing::ScriptedServer server;
    CommandRunTest::script_command(server, "touch ~/.gitconfig; echo touched=$?");
    auto env = git_env();
    env["DEEPSEEK_BASE_URL"] = server.base_url();
    const auto r = run_program(vesk_argv({"try"}), env, "", c.start_in);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string result = tool_message(server);
    EXPECT_NE(result.find("touched=1"), std::string::npos) << result;
    EXPECT_NE(result.find(std::string(kTmpLine)), std::string::npos) << result;
    EXPECT_EQ(result.find("is held read-only"), std::string::npos) << result;
    EXPECT_EQ(result.find("is read-only in this sandboxed run"), std::string::npos) << result;
    if (c.count.empty()) {
      EXPECT_EQ(result.find("the git directories of"), std::string::npos) << result;
      EXPECT_EQ(r.err.find("the git directories of"), std::string::npos) << r.err;
    } else {
      EXPECT_NE(result.find(start_line(c.count)), std::string::npos) << result;
      EXPECT_NE(r.err.find("[vesk] sandbox: " + start_line(c.count) + "\n"), std::string::npos)
          << r.err;
    }
  }
}

// A refused write at each walled kind names the walled path in the call's result: a
// bare repository, the git directory a ".git" file leads to, a hooks directory
// core.hooksPath names, the top git directory moved (a mount point cannot be); a git
// command in a repository whose git directory lies outside the writable directories
// (a start in its subdirectory) too.
TEST_F(SandboxToldTest, EveryWalledKindIsNamedWhenAWriteThereIsRefused) {
  host_sh(std::string(kRepo) +
          "repo \"$W\"\n"
          "git init -q --bare \"$W/vendor/plain\"\n"
          "mkdir \"$W/gitdirs\" && git init -q --separate-git-dir \"$W/gitdirs/sub\" \"$W/sub\"\n"
          "mkdir \"$W/.husky\" && printf '#!/bin/sh\\nexit 0\\n' > \"$W/.husky/pre-commit\"\n"
          "git -C \"$W\" config core.hooksPath .husky\n");
  script_bash(
      "touch vendor/plain/hooks/post-update\n"
      "touch sub/.git-is-a-file gitdirs/sub/hooks/post-checkout\n"
      "echo 'exit 1' >> .husky/pre-commit\n"
      "mv .git .git-aside\n"
      "echo done");
  run_in(work_);
  const std::string result = bash_result();
  for (const fs::path& walled :
       {work_ / "vendor/plain", work_ / "gitdirs/sub", work_ / ".husky", work_ / ".git"}) {
    EXPECT_NE(result.find(held_read_only(walled)), std::string::npos) << walled << "\n" << result;
  }
  EXPECT_EQ(result.find(held_read_only(work_ / "sub")), std::string::npos) << result;
}

// A relative path in a refusal is from the directory the command was in, not the
// call's: after "cd sub &&", in a subshell's "cd", and with git's "-C", the walled path
// named is that repository's git directory, never the top one; where the text leaves
// either directory possible (a "cd" that may have failed), the path is named as the
// output gave it.
TEST_F(SandboxToldTest, ARelativeRefusalIsNamedFromWhereTheCommandRan) {
  host_sh(std::string(kRepo) + "repo \"$W\" && repo \"$W/sub\" && repo \"$W/lib\"");
  struct Case {
    std::string command;
    fs::path walled;  // empty: named as the output gave it
  };
  const Case cases[] = {
      {"cd sub && echo x > .git/config", work_ / "sub/.git"},
      {"(cd lib && git config user.name x)", work_ / "lib/.git"},
      {"git -C lib config user.name x", work_ / "lib/.git"},
      {"cd sub; echo x > .git/config", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    testing::ScriptedServer server;
    CommandRunTest::script_command(server, c.command);
    auto env = git_env();
    env["DEEPSEEK_BASE_URL"] = server.base_url();
    const auto r = run_program(vesk_argv({"try"}), env, "", work_);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string result = tool_message(server);
    EXPECT_NE(result.find("Read-only file system"), std::string::npos) << result;
    EXPECT_EQ(result.find(held_read_only(work_ / ".git")), std::string::npos) << result;
    if (c.walled.empty()) {
      EXPECT_NE(result.find("the write to .git/config (a path from the directory the command "
                            "was in) was refused"),
                std::string::npos)
          << result;
      EXPECT_EQ(result.find("is held read-only"), std::string::npos) << result;
    } else {
      EXPECT_NE(result.find(held_read_only(c.walled)), std::string::npos) << result;
    }
  }
}

// git stash in a read-only repository exits 1 and says nothing: the result says why. A
// commit in a linked worktree of a repository in the home directory (read-only inside)
// names the worktree's git directory there.
TEST_F(SandboxToldTest, AGitCommandThatFailsInAReadOnlyRepositoryIsTold) {
  host_sh(std::string(kRepo) + "repo \"$W\"\n"
          "repo \"$H/main\" && git -C \"$H/main\" worktree add -q \"$W/wt\"");
  script_bash("echo more >> file && git stash");
  run_in(work_);
  std::string result = bash_result();
  EXPECT_NE(result.find("the git directory " + (work_ / ".git").string() +
                        " is read-only in this sandboxed run"),
            std::string::npos)
      << result;

  testing::ScriptedServer server;
  CommandRunTest::script_command(server, "git commit -q --allow-empty -m x");
  auto env = git_env();
  env["DEEPSEEK_BASE_URL"] = server.base_url();
  const auto r = run_program(vesk_argv({"try"}), env, "", work_ / "wt");
  ASSERT_EQ(r.status, 0) << r.err;
  result = tool_message(server);
  EXPECT_NE(result.find(held_read_only(home_ / "main/.git/worktrees/wt")), std::string::npos)
      << result;
}

// A Write of a walled file (a hook script core.hooksPath names) says the sandbox holds
// it, not the system's "Device or resource busy", and the terminal shows it failed.
TEST_F(SandboxToldTest, AWriteOfAWalledFileSaysTheSandboxHoldsIt) {
  host_sh(std::string(kRepo) +
          "repo \"$W\"\nmkdir \"$W/hooks\" && printf '#!/bin/sh\\nexit 0\\n' > \"$W/hooks/x\"\n"
          "ln -s ../../hooks/x \"$W/.git/hooks/pre-commit\"\n");
  server_.reply(testing::Reply::sse()
                    .tool_call(0, "call_1", "Write",
                               nlohmann::json{{"path", "hooks/x"}, {"content", "exit 1\n"}}.dump())
                    .finish("tool_calls")
                    .done());
  server_.reply(testing::Reply::answer("done"));
  const auto r = run_in(work_);
  const std::string result = tool_message(server_);
  EXPECT_NE(result.find("hooks/x was not written: " + held_read_only(work_ / "hooks/x")),
            std::string::npos)
      << result;
  EXPECT_EQ(result.find("busy"), std::string::npos) << result;
  EXPECT_EQ(read_file(work_ / "hooks/x"), "#!/bin/sh\nexit 0\n");
  EXPECT_NE(r.out.find("Error: hooks/x was not written"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("OK: wrote"), std::string::npos) << r.out;
}

// A sub-agent as the first call: its own calls take nothing of the start, which goes
// with the main agent's first result.
TEST_F(SandboxToldTest, TheStartReachesTheModelWhenASubAgentComesFirst) {
  host_sh(std::string(kRepo) + "repo \"$W\"");
  server_.reply(testing::Reply::sse()
                    .tool_call(0, "call_sub", "SubAgent",
                               nlohmann::json{{"prompt", "look"}, {"description", "helper"}}.dump())
                    .finish("tool_calls")
                    .done());
  server_.reply(testing::Reply::sse()
                    .tool_call(0, "call_in", "Bash", nlohmann::json{{"command", "echo in"}}.dump())
                    .finish("tool_calls")
                    .done());
  server_.reply(testing::Reply::answer("sub-agent done"));
  server_.reply(testing::Reply::answer("done"));
  run_in(work_);
  ASSERT_EQ(server_.request_count(), 4u);
  const std::string inner = tool_message_of(2);
  EXPECT_NE(inner.find("in\n"), std::string::npos) << inner;
  EXPECT_EQ(inner.find(std::string(kTmpLine)), std::string::npos) << inner;
  const std::string main = tool_message_of(3);
  EXPECT_NE(main.find(start_line("1 repository are")), std::string::npos) << main;
  EXPECT_NE(main.find(std::string(kTmpLine)), std::string::npos) << main;
}

}  // namespace
}  // namespace vesk::test_support
