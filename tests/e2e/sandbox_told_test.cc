// What a sandboxed run tells the model and the terminal about what the sandbox holds:
// at start, wherever the run starts (a repository's subdirectory, a linked worktree, a
// tree with no repository) and whatever the first call is; and with a call's result, a
// write refused at a walled path of every kind, named, never one refused elsewhere; a
// git command that fails without a word in a read-only repository; a Write of a walled
// file.

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/base/json_writer.h"
#include "core/session/messages.h"
#include "tests/e2e/command_runs.h"
#include "tests/support/compaction_runs.h"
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

  // The system prompt of request `n` to `server`.
  static std::string system_of(const testing::ScriptedServer& server, size_t n) {
    if (server.request_count() <= n) return "";
    const nlohmann::json body = server.request(n).body_json();
    for (const nlohmann::json& m : body["messages"]) {
      if (m["role"] == "system") return m["content"].get<std::string>();
    }
    return "";
  }

  // Whether every request to `server` (at least `least` of them) tells `fact` in its system
  // prompt: the model is told it for the whole run, whatever a compaction kept.
  static void expect_told_in_every_request(const testing::ScriptedServer& server,
                                           std::string_view fact, size_t least = 2) {
    EXPECT_GE(server.request_count(), least);
    for (size_t n = 0; n < server.request_count(); ++n) {
      EXPECT_NE(system_of(server, n).find("\n- " + std::string(fact)), std::string::npos)
          << "request " << n << ":\n" << system_of(server, n);
    }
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
// and the private /tmp, in the system prompt of every request and on the terminal: a start in a
// subdirectory of a repository and in a linked worktree of one (in the home directory,
// read-only inside) counts that repository; a tree with none says /tmp alone, and a
// write refused in the read-only home directory is not taken for a walled one.
TEST_F(SandboxToldTest, TheStartIsToldWhereverTheRunStarts) {
  struct Case {
    std::string name;
    std::string setup;
    fs::path start_in;
    std::string count;  // empty: no start line
    fs::path enclosing;  // the repository named as the one the start lies in
  };
  const Case cases[] = {
      {"no repository", "mkdir -p \"$W/plain\"", work_ / "plain", "", {}},
      {"a repository's subdirectory", "repo \"$H/repo\" && mkdir -p \"$H/repo/src/deep\"",
       home_ / "repo/src/deep", "1 repository are", home_ / "repo"},
      {"a linked worktree", "repo \"$H/main\" && git -C \"$H/main\" worktree add -q \"$W/wt\"",
       work_ / "wt", "1 repository are", {}},
      // Last: the home directory becomes a repository.
      {"the home's dotfiles repository", "repo \"$H\" && mkdir -p \"$H/proj\"", home_ / "proj",
       "1 repository are", home_},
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
    // The model's system prompt tells the start in every request; the result is the call's.
    expect_told_in_every_request(server, kTmpLine);
    EXPECT_EQ(result.find("this sandboxed run"), std::string::npos) << result;
    EXPECT_NE(r.err.find("[vesk] sandbox: " + std::string(kTmpLine)), std::string::npos) << r.err;
    if (c.count.empty()) {
      EXPECT_EQ(system_of(server, 0).find("the git directories of"), std::string::npos);
      EXPECT_EQ(r.err.find("the git directories of"), std::string::npos) << r.err;
    } else {
      std::string line = start_line(c.count);
      if (!c.enclosing.empty()) {
        line += "; the working directory lies in the repository at " + c.enclosing.string() +
                ", whose git directory is among them";
      }
      expect_told_in_every_request(server, line + "\n");
      EXPECT_NE(r.err.find("[vesk] sandbox: " + line + "\n"), std::string::npos) << r.err;
    }
  }
}

// A repository whose git directory lies where no directory of the sandbox shows it (a
// start in its subdirectory, in a linked worktree of it): its git directory is bound
// read-only, so that git's reading commands work and a commit or a planted hook fails;
// one reached through a link cannot be bound, and the start says git cannot see it.
TEST_F(SandboxToldTest, ARepositoryOutsideTheSandboxIsShownReadOnlyOrSaidUnseen) {
  const fs::path root = home_.parent_path();
  struct Case {
    std::string name;
    std::string setup;  // R names the tree's root
    fs::path start_in;
    fs::path repo;  // on the host, where git commits afterwards
    std::string told;  // the start line
  };
  const std::string outside = "the git directories of 1 repository are read-only in this "
                              "sandboxed run: commits, branches and stashes are the user's to make";
  const Case cases[] = {
      {"a subdirectory", "repo \"$R/srv/x\" && mkdir \"$R/srv/x/sub\"", root / "srv/x/sub",
       root / "srv/x",
       outside + "; the working directory lies in the repository at " + (root / "srv/x").string() +
           ", whose git directory is among them"},
      {"a linked worktree", "repo \"$R/srv/y\" && git -C \"$R/srv/y\" worktree add -q \"$W/wt\"",
       work_ / "wt", root / "srv/y", outside},
      {"a linked worktree's subdirectory",
       "repo \"$R/srv/v\" && git -C \"$R/srv/v\" worktree add -q \"$R/wtv\" && "
       "mkdir \"$R/wtv/sub\"",
       root / "wtv/sub", root / "srv/v", outside},
      {"a git directory through a link",
       "repo \"$R/srv/z\" && mv \"$R/srv/z/.git\" \"$R/gits-z\" && "
       "ln -s ../../gits-z \"$R/srv/z/.git\" && mkdir \"$R/srv/z/sub\"",
       root / "srv/z/sub", root / "srv/z",
       "git cannot see the repository at " + (root / "srv/z").string() +
           " from inside this sandboxed run"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_sh(std::string(kRepo) + "R=" + shell_quote(root) + "\n" + c.setup);
    testing::ScriptedServer server;
    CommandRunTest::script_command(
        server,
        "git status --short >/dev/null && echo status-ok; git log --format=log-%s\n"
        "git commit -q --allow-empty -m inside 2>/dev/null && echo commit-ran || "
        "echo commit-failed\n"
        "echo 'touch \"$PWD/planted-ran\"' 2>/dev/null > \"$(git rev-parse --git-common-dir)/hooks/"
        "post-commit\" && chmod +x \"$(git rev-parse --git-common-dir)/hooks/post-commit\"; true");
    auto env = git_env();
    env["DEEPSEEK_BASE_URL"] = server.base_url();
    const auto r = run_program(vesk_argv({"try"}), env, "", c.start_in);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string result = tool_message(server);
    EXPECT_NE(r.err.find("[vesk] sandbox: " + c.told), std::string::npos) << r.err;
    expect_told_in_every_request(server, c.told);
    if (c.name == "a git directory through a link") {
      EXPECT_NE(result.find("not a git repository"), std::string::npos) << result;
    } else {
      EXPECT_NE(result.find("status-ok\nlog-first\ncommit-failed\n"), std::string::npos)
          << result;
    }
    host_sh("cd " + shell_quote(c.repo) + " && git commit -q --allow-empty -m after && "
            "test \"$(git log --format=%s | tr '\\n' ' ')\" = 'after first ' && "
            "! find . -name planted-ran | grep -q .");
  }
}

// A refused write at each walled kind is told in the call's result: a bare repository,
// the git directory a ".git" file leads to, a hooks directory core.hooksPath names, the
// top git directory moved (a mount point cannot be); each path as the output named it
// (relative: the command may have run anywhere), with what is held at or below the
// call's directory.
TEST_F(SandboxToldTest, EveryWalledKindIsToldWhenAWriteThereIsRefused) {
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
      "touch " + shell_quote(work_ / ".git/absolute") + "\n"
      "echo done");
  run_in(work_);
  const std::string result = bash_result();
  for (const std::string named : {"vendor/plain/hooks/post-update",
                                  "gitdirs/sub/hooks/post-checkout", ".husky/pre-commit", ".git"}) {
    EXPECT_NE(result.find("[... the write to " + named + " (a path from the directory the "
                          "command was in) was refused"),
              std::string::npos)
        << named << "\n" << result;
  }
  EXPECT_NE(result.find("held at or below " + work_.string() + ": "), std::string::npos) << result;
  EXPECT_NE(result.find(held_read_only(work_ / ".git")), std::string::npos) << result;
  EXPECT_EQ(result.find("sub/.git-is-a-file (a path"), std::string::npos) << result;
}

// A relative path in a refusal is named as the output gave it, with what is held at
// or below the call's directory, wherever the command ran: after "cd sub &&", in a
// subshell, with git's "-C", in a shell the command started ("bash -c 'cd sub && ...'",
// which no reading of the text follows), never as the top repository's git directory.
TEST_F(SandboxToldTest, ARelativeRefusalIsNamedAsTheOutputGaveIt) {
  host_sh(std::string(kRepo) + "repo \"$W\" && repo \"$W/sub\" && repo \"$W/lib\"");
  const std::string named =
      "the write to .git/config (a path from the directory the command was in) was refused: it "
      "may lie in what this sandboxed run holds read-only or in place, what the user's git "
      "reads (held at or below " + work_.string() + ": ";
  for (const std::string command :
       {"cd sub && echo x > .git/config", "(cd lib && git config user.name x)",
        "git -C lib config user.name x", "bash -c 'cd sub && git config user.name x'",
        "sh -c 'cd lib; echo x > .git/config'"}) {
    SCOPED_TRACE(command);
    testing::ScriptedServer server;
    CommandRunTest::script_command(server, command);
    auto env = git_env();
    env["DEEPSEEK_BASE_URL"] = server.base_url();
    const auto r = run_program(vesk_argv({"try"}), env, "", work_);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string result = tool_message(server);
    EXPECT_NE(result.find("Read-only file system"), std::string::npos) << result;
    EXPECT_NE(result.find(named), std::string::npos) << result;
    EXPECT_EQ(result.find("is held read-only"), std::string::npos) << result;
    EXPECT_EQ(result.find("of the repository this call started in"), std::string::npos) << result;
  }
}

// The repository line only where git failed a write it needed (a test above: git
// stash's silence), never for a failure of another kind: an unreachable clone, the
// read-only home's configuration, a failing step of another program before git. git's
// own refusals (a branch with a slash, a branch, a tag) name the git directory. A
// temporary file renamed over a held file (sed -i) names the held file, after a text of
// 40 KB too (read in time linear in its size; a reading of its "cd"s took tens of
// seconds).
TEST_F(SandboxToldTest, TheLinesComeOnlyWhereTheyAreTrue) {
  host_sh(std::string(kRepo) +
          "repo \"$W\"\nmkdir \"$W/hooks\" && printf '#!/bin/sh\\nexit 0\\n' > \"$W/hooks/x\"\n"
          "ln -s ../../hooks/x \"$W/.git/hooks/pre-commit\"\n");
  std::string long_text;
  for (int i = 0; long_text.size() < 40 * 1024; ++i) {
    long_text += "cd d" + std::to_string(i) + " 2>/dev/null && cd e; ";
  }
  const std::string sed_line =
      "the write to hooks/x (a path from the directory the command was in) was refused";
  struct Case {
    std::string command;
    std::string line;  // empty: no line of the sandbox's
  };
  const Case cases[] = {
      {"git clone -q http://127.0.0.1:9/none.git clone", ""},
      {"git config --global user.name someone", ""},
      {"sh -c 'echo step failed >&2; exit 3' && git add file", ""},
      {"sed -i s/0/1/ hooks/x", sed_line},
      {long_text + "sed -i s/0/1/ hooks/x", sed_line},
      // git's own words, with no errno, and a ref never taken for a path.
      {"git checkout -q -b fix/x", held_read_only(work_ / ".git")},
      {"git branch topic", held_read_only(work_ / ".git")},
      {"git tag v1", held_read_only(work_ / ".git")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command.substr(0, 60));
    testing::ScriptedServer server;
    CommandRunTest::script_command(server, c.command);
    auto env = git_env();
    env["DEEPSEEK_BASE_URL"] = server.base_url();
    const auto r = run_program(vesk_argv({"try"}), env, "", work_);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string result = tool_message(server);
    EXPECT_NE(result.find("Exit code: "), std::string::npos) << result;
    EXPECT_EQ(result.find("Exit code: 0"), std::string::npos) << result;
    // The start lines are the run's, said with any first result.
    result = result.substr(0, result.find("[... " + start_line("1 repository are")));
    if (c.line.empty()) {
      EXPECT_EQ(result.find("this sandboxed run"), std::string::npos) << result;
    } else {
      EXPECT_NE(result.find(c.line), std::string::npos) << result;
    }
    EXPECT_EQ(result.find("the write to refs"), std::string::npos) << result;
  }
  EXPECT_EQ(read_file(work_ / "hooks/x"), "#!/bin/sh\nexit 0\n");
}

// git stash in a read-only repository exits 1 and says nothing: the result says why,
// from a subdirectory past an empty ".git" too. A
// commit in a linked worktree of a repository in the home directory (read-only inside)
// names the worktree's git directory there.
TEST_F(SandboxToldTest, AGitCommandThatFailsInAReadOnlyRepositoryIsTold) {
  host_sh(std::string(kRepo) + "repo \"$W\"\nmkdir -p \"$W/src/.git\" \"$W/src/deep\"\n"
          "repo \"$H/main\" && git -C \"$H/main\" worktree add -q \"$W/wt\"");
  const std::string told = "the git directory " + (work_ / ".git").string() +
                           " of the repository this call started in is read-only in this "
                           "sandboxed run";
  script_bash("echo more >> file && git stash");
  run_in(work_);
  std::string result = bash_result();
  EXPECT_NE(result.find(told), std::string::npos) << result;

  // Past an empty ".git", which git passes over, as every line takes the repository.
  {
    testing::ScriptedServer server;
    CommandRunTest::script_command(server, "echo more >> ../../file && git stash");
    auto env = git_env();
    env["DEEPSEEK_BASE_URL"] = server.base_url();
    const auto r = run_program(vesk_argv({"try"}), env, "", work_ / "src/deep");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(tool_message(server).find(told), std::string::npos) << tool_message(server);
    EXPECT_NE(r.err.find("; the working directory lies in the repository at " + work_.string()),
              std::string::npos)
        << r.err;
  }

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
  // The model is told /tmp is private before it moves anything there, and after.
  expect_told_in_every_request(server_, start_line("1 repository are"));
  expect_told_in_every_request(server_, kTmpLine);
}

// A Write of the project's settings file, which the sandbox holds (empty, where there is
// none): said in vesk's words, naming no other held path.
TEST_F(SandboxToldTest, AWriteOfTheSettingsFileSaysItIsHeld) {
  host_sh(std::string(kRepo) + "repo \"$W\"");
  server_.reply(testing::Reply::sse()
                    .tool_call(0, "call_1", "Write",
                               nlohmann::json{{"path", ".veskrc"},
                                              {"content", "[context]\nmax_context = 1\n"}}
                                   .dump())
                    .finish("tool_calls")
                    .done());
  server_.reply(testing::Reply::answer("done"));
  run_in(work_);
  const std::string result = tool_message(server_);
  EXPECT_NE(result.find(".veskrc was not written: " + (work_ / ".veskrc").string() +
                        " is a settings file of vesk, held read-only in this sandboxed run"),
            std::string::npos)
      << result;
  EXPECT_EQ(result.find("busy"), std::string::npos) << result;
  EXPECT_EQ(result.find(" held read-only in this sandboxed run (the user's git"),
            std::string::npos)
      << result;
  EXPECT_FALSE(fs::exists(work_ / ".veskrc"));
}

// The terminal shows the start once (the launcher's lines, /tmp's too), and a call's
// preview shows the call's own result: why it failed.
TEST_F(SandboxToldTest, ThePreviewShowsTheCallsOwnResult) {
  host_sh(std::string(kRepo) + "repo \"$W\"");
  server_.reply(testing::Reply::sse()
                    .tool_call(0, "call_1", "Bash", nlohmann::json{{"command", "echo hi"}}.dump())
                    .tool_call(1, "call_2", "Bash",
                               nlohmann::json{{"command", "echo x > .git/config"}}.dump())
                    .finish("tool_calls")
                    .done());
  server_.reply(testing::Reply::answer("done"));
  const auto r = run_in(work_);
  EXPECT_NE(r.out.find("hi\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(".git/config: Read-only file system\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("the git directories of"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(std::string(kTmpLine)), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("[vesk] sandbox: " + start_line("1 repository are")), std::string::npos)
      << r.err;
  const std::string tmp = "[vesk] sandbox: " + std::string(kTmpLine);
  ASSERT_NE(r.err.find(tmp), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(tmp, r.err.find(tmp) + 1), std::string::npos) << r.err;
}

// A start in the home directory (read-only inside, whatever the working directory
// would be otherwise): said at start, on the terminal and to the model, with what to
// do; a plain write refused there, in a command that fails, gets the start's words for
// it and no line of a git directory.
TEST_F(SandboxToldTest, AStartInTheHomeDirectorySaysNothingCanBeWrittenThere) {
  host_sh(std::string(kRepo) + "repo \"$H\"");
  script_bash("touch notes.txt; echo done=$?; echo x > notes.txt");
  const auto r = run_in(home_);
  const std::string line = "the working directory " + home_.string() +
                           " is read-only in this sandboxed run (the home directory, and any "
                           "directory holding it, stays read-only), so nothing can be written "
                           "here: to have files written, start vesk in a project directory, or "
                           "name one in write_dirs";
  EXPECT_NE(r.err.find("[vesk] sandbox: " + line), std::string::npos) << r.err;
  expect_told_in_every_request(server_, line);
  const std::string result = bash_result();
  EXPECT_NE(result.find("Exit code: "), std::string::npos) << result;
  EXPECT_NE(result.find("[... the write was refused: " + line), std::string::npos) << result;
  EXPECT_NE(result.find("done="), std::string::npos) << result;
  EXPECT_EQ(result.find("the git directory "), std::string::npos) << result;
  EXPECT_EQ(result.find("is held read-only"), std::string::npos) << result;
  EXPECT_FALSE(fs::exists(home_ / "notes.txt"));
}

// A sub-agent as the first call, asked to put a folder aside in /tmp: its model is told
// from its first request on that /tmp is the run's own and emptied at the end, and so is
// the main agent's, before and after.
TEST_F(SandboxToldTest, TheStartReachesTheModelWhenASubAgentComesFirst) {
  host_sh(std::string(kRepo) + "repo \"$W\" && mkdir \"$W/olddata\"");
  server_.reply(testing::Reply::sse()
                    .tool_call(0, "call_sub", "SubAgent",
                               nlohmann::json{{"prompt", "back olddata up to /tmp"},
                                              {"description", "helper"}}
                                   .dump())
                    .finish("tool_calls")
                    .done());
  server_.reply(testing::Reply::sse()
                    .tool_call(0, "call_in", "Bash",
                               nlohmann::json{{"command", "cp -r olddata /tmp/ && echo in"}}.dump())
                    .finish("tool_calls")
                    .done());
  server_.reply(testing::Reply::answer("sub-agent done"));
  server_.reply(testing::Reply::answer("done"));
  run_in(work_);
  ASSERT_EQ(server_.request_count(), 4u);
  EXPECT_NE(tool_message_of(2).find("in\n"), std::string::npos) << tool_message_of(2);
  // Request 1 is the sub-agent's first.
  EXPECT_NE(server_.request(1).body_json().dump().find("back olddata up to /tmp"),
            std::string::npos);
  expect_told_in_every_request(server_, kTmpLine, 4);
  expect_told_in_every_request(server_, start_line("1 repository are"), 4);
}

// A 16k session compacted, then asked to put a folder aside in /tmp: every request of the
// model that runs commands, before the compaction and after, tells it that /tmp is the
// run's own and emptied at its end.
TEST_F(SandboxToldTest, TheStandingFactsOutlastACompaction) {
  host_sh(std::string(kRepo) + "repo \"$W\" && mkdir \"$W/olddata\"");
  server_.reply(testing::Reply::answer("ready"));
  run_in(work_);
  std::string history;
  for (int i = 0; i < 6; ++i) {
    history += vesk::json::dump(session::user_prompt_message(
                   "task " + std::to_string(i) + " " + std::string(5000, 'p'))) +
               "\n";
    history += vesk::json::dump(session::assistant_message(
                   "", "done " + std::to_string(i) + " " + std::string(5000, 'a'), {})) +
               "\n";
  }
  const fs::path conversation = session_dir() / "conversation.jsonl";
  write_file(conversation, read_file(conversation) + history);
  write_file(vesk_home_ / ".veskrc",
             std::string(kUserSettings) +
                 "[context]\nmax_context = 16384\ncontext_compact_pct = 1\n"
                 "context_compact_tail_tokens = 200\n");
  testing::ScriptedServer server;
  server.set_fallback([](const testing::RecordedRequest& r) {
    return test_support::command_then_answer(r, "mv olddata /tmp/olddata && echo moved");
  });
  auto env = git_env();
  env["DEEPSEEK_BASE_URL"] = server.base_url();
  const auto r = run_program(vesk_argv({"--continue", "put olddata aside"}), env, "", work_);
  ASSERT_EQ(r.status, 0) << r.err;
  size_t summary = server.request_count();
  for (size_t n = 0; n < server.request_count(); ++n) {
    if (test_support::is_summary_request(server.request(n))) summary = std::min(summary, n);
  }
  ASSERT_LT(summary + 2, server.request_count()) << "a compaction, then the turn";
  // The summary's own request runs no command: its prompt is the summariser's.
  for (size_t n = summary + 1; n < server.request_count(); ++n) {
    if (test_support::is_summary_request(server.request(n))) continue;
    EXPECT_NE(system_of(server, n).find("\n- " + std::string(kTmpLine)), std::string::npos)
        << "request " << n;
  }
  EXPECT_NE(system_of(server_, 0).find(std::string(kTmpLine)), std::string::npos)
      << "in the run before";
}

// A move of a directory holding a repository, across the held directories: mv copies it
// and deletes its files, all but the held git directory. The line is read from the tree:
// after "cd sub && mv vendor/lib lib2" it names sub/vendor/lib, never the top vendor/lib
// (which holds an uncommitted change); it comes first, where the terminal's preview shows
// it; and its undo, run as printed, puts the files back and leaves every other repository
// as it was.
TEST_F(SandboxToldTest, AHalfDoneMoveIsReadFromTheTree) {
  host_sh(std::string(kRepo) +
          "repo \"$W\" && repo \"$W/vendor/lib\" && echo changed >> \"$W/vendor/lib/file\" && "
          "mkdir -p \"$W/sub/vendor\" && repo \"$W/sub/vendor/lib\" && "
          "echo more >> \"$W/sub/vendor/lib/file\"");
  script_bash("cd sub && mv vendor/lib lib2");
  const auto r = run_in(work_);
  const std::string result = bash_result();
  const std::string moved = (work_ / "sub/vendor/lib").string();
  EXPECT_NE(result.find("[... half done: a move of the repository at " + moved), std::string::npos)
      << result;
  EXPECT_EQ(result.find((work_ / "vendor/lib").string()), std::string::npos) << result;
  EXPECT_NE(r.out.find("[... half done: a move of the repository at " + moved + " copied"),
            std::string::npos)
      << r.out;
  // Every command the line gives, run as printed on the host.
  for (size_t at = result.find('`'); at != std::string::npos;) {
    const size_t end = result.find('`', at + 1);
    ASSERT_NE(end, std::string::npos) << result;
    const std::string command = result.substr(at + 1, end - at - 1);
    host_sh(command);
    at = result.find('`', end + 1);
  }
  EXPECT_EQ(read_file(work_ / "vendor/lib/file"), "text\nchanged\n");
  EXPECT_EQ(read_file(work_ / "sub/vendor/lib/file"), "text\nmore\n");
  EXPECT_FALSE(fs::exists(work_ / "sub/lib2"));
  host_sh("cd \"$W/vendor/lib\" && test \"$(git status --porcelain)\" = ' M file' && "
          "cd \"$W/sub/vendor/lib\" && test \"$(git status --porcelain)\" = ' M file'");
}

// The same move from inside the directory ("cd vendor && mv lib ../third_party/lib"):
// one half-done line and no line per file mv could not remove; a repository whose name
// holds a space is put back by the undo run as printed (the model's next call), and the
// copy it removes is not named at the end as one the run made.
TEST_F(SandboxToldTest, AHalfDoneMoveIsOneLineAndItsUndoPutsTheFilesBack) {
  host_sh(std::string(kRepo) + "repo \"$W\" && repo \"$W/vendor/my lib\" && "
                               "mkdir \"$W/third_party\" && seq 1 30 | while read n; do "
                               "echo $n > \"$W/vendor/my lib/f$n\"; done && "
                               "git -C \"$W/vendor/my lib\" add . && "
                               "git -C \"$W/vendor/my lib\" commit -qm files");
  server_.set_fallback([](const testing::RecordedRequest& request) {
    const nlohmann::json messages = request.body_json()["messages"];
    std::string last;  // the last call's result
    size_t calls = 0;
    for (const nlohmann::json& m : messages) {
      if (m["role"] != "tool") continue;
      ++calls;
      last = m.value("content", "");
    }
    if (calls == 0) {
      return std::move(testing::Reply::sse()
                           .tool_call(0, "call_mv", "Bash",
                                      nlohmann::json{{"command",
                                                      "cd vendor && mv 'my lib' "
                                                      "'../third_party/my lib'"}}
                                          .dump())
                           .finish("tool_calls")
                           .done());
    }
    if (calls > 1 || last.find("half done") == std::string::npos) {
      return testing::Reply::answer("done");
    }
    std::string undo;
    for (size_t at = last.find('`'); at != std::string::npos;) {
      const size_t end = last.find('`', at + 1);
      if (end == std::string::npos) break;
      undo += (undo.empty() ? "" : " && ") + last.substr(at + 1, end - at - 1);
      at = last.find('`', end + 1);
    }
    return std::move(testing::Reply::sse()
                         .tool_call(0, "call_undo", "Bash",
                                    nlohmann::json{{"command", undo + " && echo undone"}}.dump())
                         .finish("tool_calls")
                         .done());
  });
  const auto r = run_in(work_);
  ASSERT_GE(server_.request_count(), 3u) << tool_message_of(1);
  const std::string moved = tool_message_of(1);
  size_t told = 0;
  size_t notes = 0;
  for (size_t at = moved.find("[... "); at != std::string::npos; at = moved.find("[... ", at + 1)) {
    ++told;
    notes += moved.find(" ...]", at) - at;
  }
  EXPECT_EQ(told, 1u) << moved;
  EXPECT_LT(notes, 4096u) << moved;
  EXPECT_NE(moved.find("half done: a move of the repository at " +
                       (work_ / "vendor/my lib").string()),
            std::string::npos)
      << moved;
  const nlohmann::json last = server_.request(server_.request_count() - 1).body_json();
  EXPECT_NE(last["messages"].back().value("content", "").find("undone"), std::string::npos)
      << last.dump();
  EXPECT_EQ(read_file(work_ / "vendor/my lib/f30"), "30\n");
  EXPECT_FALSE(fs::exists(work_ / "third_party/my lib"));
  host_sh("cd \"$W/vendor/my lib\" && test -z \"$(git status --porcelain)\"");
  EXPECT_EQ(r.err.find("third_party/my lib"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace vesk::test_support
