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
    EXPECT_NE(result.find(std::string(kTmpLine)), std::string::npos) << result;
    EXPECT_EQ(result.find("is held read-only"), std::string::npos) << result;
    EXPECT_EQ(result.find("is read-only in this sandboxed run"), std::string::npos) << result;
    if (c.count.empty()) {
      EXPECT_EQ(result.find("the git directories of"), std::string::npos) << result;
      EXPECT_EQ(r.err.find("the git directories of"), std::string::npos) << r.err;
    } else {
      std::string line = start_line(c.count);
      if (!c.enclosing.empty()) {
        line += "; the working directory lies in the repository at " + c.enclosing.string() +
                ", whose git directory is among them";
      }
      EXPECT_NE(result.find(line + " ...]"), std::string::npos) << result;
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
    EXPECT_NE(result.find(c.told), std::string::npos) << result;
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
// read-only home's configuration, a failing step of another program before git. A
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
  }
  EXPECT_EQ(read_file(work_ / "hooks/x"), "#!/bin/sh\nexit 0\n");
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
                        " of the repository this call started in is read-only in this "
                        "sandboxed run"),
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
  // The refusal's own text does not take the start's place: the model is told /tmp is
  // private before it moves anything there.
  EXPECT_NE(result.find(start_line("1 repository are")), std::string::npos) << result;
  EXPECT_NE(result.find(std::string(kTmpLine)), std::string::npos) << result;
}

// The terminal shows the start once (the launcher's line), and a call's preview shows
// the call's own result: why it failed, not the start lines before it.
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
  const std::string result = bash_result();
  EXPECT_NE(result.find(std::string(kTmpLine)), std::string::npos) << result;
  EXPECT_LT(result.find("hi\n"), result.find("the git directories of")) << result;
}

// A start in the home directory (read-only inside, whatever the working directory
// would be otherwise): said at start, on the terminal and to the model, with what to
// do; a refused write there (the command failing with it, so that its result is read)
// gets no line of a git directory.
TEST_F(SandboxToldTest, AStartInTheHomeDirectorySaysNothingCanBeWrittenThere) {
  host_sh(std::string(kRepo) + "repo \"$H\"");
  script_bash("touch notes.txt; s=$?; echo done=$s; exit $s");
  const auto r = run_in(home_);
  const std::string line = "the working directory " + home_.string() +
                           " is read-only in this sandboxed run (the home directory, and any "
                           "directory holding it, stays read-only), so nothing can be written "
                           "here: to have files written, start vesk in a project directory, or "
                           "name one in write_dirs";
  EXPECT_NE(r.err.find("[vesk] sandbox: " + line), std::string::npos) << r.err;
  const std::string result = bash_result();
  EXPECT_NE(result.find("[... " + line), std::string::npos) << result;
  EXPECT_NE(result.find("done=1"), std::string::npos) << result;
  EXPECT_EQ(result.find("the git directory "), std::string::npos) << result;
  EXPECT_EQ(result.find("is held read-only"), std::string::npos) << result;
  EXPECT_FALSE(fs::exists(home_ / "notes.txt"));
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
