// The ways out of the sandbox that lead through what runs outside it next: a backend
// program planted on PATH, the program itself under the working directory, a git
// "commondir" a command adds; what a sandboxed run leaves on the host; and commands
// that outlive a program killed outright.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/base/send_signal.h"
#include "tests/e2e/command_runs.h"
#include "tests/support/shell_quote.h"

namespace vesk::test_support {
namespace {

class SandboxEscapeTest : public SandboxedRunTest {
 protected:
  // The tool result the model was shown in the latest request.
  std::string last_tool_result() const {
    if (server_.request_count() == 0) return "";
    const nlohmann::json body = server_.request(server_.request_count() - 1).body_json();
    for (const nlohmann::json& m : body["messages"]) {
      if (m["role"] == "tool") return m["content"].get<std::string>();
    }
    return "";
  }
};

// A virtual environment first on PATH, as activated, holding programs of the
// launchers' names that a command of an earlier run wrote: neither is run, with the
// backend the user chose or one a project file switches to.
TEST_F(SandboxEscapeTest, ABackendProgramPlantedOnPathIsNeverRun) {
  const fs::path venv = work_ / ".venv/bin";
  fs::create_directories(venv);
  const fs::path ran = root_.path() / "planted-ran";
  for (const char* name : {"bwrap", "nsjail"}) {
    write_file(venv / name, "#!/bin/sh\ntouch " + shell_quote(ran) + "\nexit 0\n");
    fs::permissions(venv / name, fs::perms::owner_all);
  }
  const char* path = std::getenv("PATH");
  auto env = this->env();
  env["PATH"] = venv.string() + ":" + (path ? path : "/usr/bin:/bin");
  struct Case {
    std::string user_backend;
    std::string project_file;
    int status;
  };
  const Case cases[] = {
      {"bwrap", "", 0},
      {"auto", "", 0},
      // nsjail is not installed in the fixed directories here; where it is, it is the
      // one run.
      {"bwrap", "[sandbox]\nbackend = \"nsjail\"\n", 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.user_backend + " / " + k.project_file);
    if (k.status == 1 && fs::exists("/usr/bin/nsjail")) continue;
    write_file(vesk_home_ / ".veskrc",
               "[sandbox]\nenabled = true\nbackend = \"" + k.user_backend + "\"\n");
    if (k.project_file.empty()) {
      fs::remove(work_ / ".veskrc");
    } else {
      write_file(work_ / ".veskrc", k.project_file);
    }
    script_bash("echo \"sandboxed=$VESK_SANDBOXED\"");
    auto r = run_program(vesk_argv({"where am I"}), env, "", work_);
    EXPECT_EQ(r.status, k.status) << r.err;
    EXPECT_FALSE(fs::exists(ran)) << r.err;
    if (k.status == 0) {
      EXPECT_NE(last_tool_result().find("sandboxed=1"), std::string::npos) << last_tool_result();
    } else {
      EXPECT_EQ(r.err, "[vesk] Fatal: sandbox unavailable (nsjail binary not found in /usr/bin, "
                       "/bin or /usr/local/bin), exiting\n");
    }
  }
}

// The README's quick start when the project is vesk itself: the program lies in the
// working directory, directly or in a build directory, and runs outside at the next
// start.
TEST_F(SandboxEscapeTest, TheProgramInTheWorkingDirectoryCannotBeReplaced) {
  const std::string original = read_file(vesk_binary());
  for (const std::string rel : {"vesk", "build/vesk"}) {
    SCOPED_TRACE(rel);
    const fs::path program = work_ / rel;
    fs::create_directories(program.parent_path());
    fs::copy_file(vesk_binary(), program, fs::copy_options::overwrite_existing);
    fs::permissions(program, fs::perms::owner_all);
    const std::string word = shell_quote(rel);
    script_bash("cp /bin/true " + word + " 2>/dev/null && echo replaced || echo kept\n"
                "echo x 2>/dev/null >> " + word + " && echo appended || echo read-only\n"
                "mv " + word + " moved-aside 2>/dev/null && echo moved || echo stays\n"
                "mv \"$(dirname " + word + ")\" dir-aside 2>/dev/null && echo dir-moved || "
                "echo dir-stays\n"
                "touch new-file && echo cwd-writable\n");
    auto r = run_program({program.string(), "replace the program"}, env(), "", work_);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(last_tool_result().find("kept\nread-only\nstays\ndir-stays\ncwd-writable\n"),
              std::string::npos)
        << last_tool_result();
    // (mv may leave a copy behind when the rename fails.)
    EXPECT_TRUE(read_file(program) == original);
  }
}

// A "commondir" written by a command would lead the user's next git command outside to
// the hooks and configuration of a repository the command made: the git directory is
// read-only, so neither it nor "config.worktree" can be written, and the placeholder that
// keeps the project's missing ".veskrc" from being made is gone once the run ends; git
// reads inside.
TEST_F(SandboxEscapeTest, GitPointersCannotBeAddedAndNothingIsLeftBehind) {
  if (!fs::exists("/usr/bin/git")) GTEST_SKIP() << "git is not installed";
  const auto git = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/git", "-C", work_.string()});
    return run_program(args, env());
  };
  ASSERT_EQ(git({"init", "-q"}).status, 0);
  write_file(work_ / "file", "text\n");
  ASSERT_EQ(git({"add", "file"}).status, 0);
  script_bash(
      "mkdir -p /tmp/evil && printf '/tmp/evil\\n' 2>/dev/null > .git/commondir && "
      "echo commondir-written || echo commondir-ro\n"
      "echo '[core]' 2>/dev/null > .git/config.worktree && echo worktree-written || "
      "echo worktree-ro\n"
      "echo '[sandbox]' 2>/dev/null > .veskrc && echo veskrc-written || echo veskrc-ro\n"
      "git rev-parse --git-common-dir\n");
  auto r = run_program(vesk_argv({"add a commondir"}), env(), "", work_);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(last_tool_result().find("commondir-ro\nworktree-ro\nveskrc-ro\n.git\n"),
            std::string::npos)
      << last_tool_result();
  for (const char* left : {".git/commondir", ".git/config.worktree", ".veskrc"}) {
    EXPECT_FALSE(fs::exists(work_ / left)) << left;
  }
  auto status = git({"status", "--porcelain"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out, "A  file\n");
}

// With the key only in the user's settings file, the sandboxed copy gets that file's
// text through its descriptor, and commands find the file empty.
TEST_F(SandboxEscapeTest, ASettingsFileHoldingTheKeyIsEmptyInside) {
  const std::string settings = std::string(kUserSettings) +
                               "[provider]\napi_key = \"sk-only-in-the-file\"\n";
  write_file(vesk_home_ / ".veskrc", settings);
  script_bash("tr -d x < \"$VESK_HOME/.veskrc\"; echo end-of-file");
  auto r = run_program(vesk_argv({"print the settings"}), env(""), "", work_);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_GE(server_.request_count(), 2u);
  EXPECT_EQ(server_.request(0).header("authorization").value_or(""),
            "Bearer sk-only-in-the-file");
  const std::string shown = last_tool_result();
  // After the wall time nothing, up to the lines the sandbox adds at start.
  EXPECT_TRUE(shown.substr(0, shown.find("\n[... ")).ends_with("s\nend-of-file\n")) << shown;
  EXPECT_EQ(shown.find("sk-only"), std::string::npos) << shown;
  EXPECT_EQ(read_file(vesk_home_ / ".veskrc"), settings);
}

// A write outside every directory the sandbox shows (the root, or a directory made there for
// a mount point) fails as read-only, a `Write` too, and the model reads the failure: no file is
// said to be written that never reaches the host.
TEST_F(SandboxEscapeTest, AWriteOutsideEveryMountFailsAndIsSaidToHaveFailed) {
  const std::string outside = "/vesk-outside-" + std::to_string(::getpid());
  server_.reply(testing::Reply::sse()
                    .tool_call(0, "call_1", "Write",
                               nlohmann::json{{"path", outside + "-NOTES.md"},
                                              {"content", "notes\n"}}
                                   .dump())
                    .tool_call(1, "call_2", "Bash",
                               nlohmann::json{{"command", "mkdir -p " + outside +
                                                              "/a && echo y > " + outside +
                                                              "/a/y; echo status $?"}}
                                   .dump())
                    .finish("tool_calls")
                    .done());
  server_.reply(testing::Reply::answer("done"));
  auto r = run_program(vesk_argv({"notes"}), env(), "", work_);
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_GE(server_.request_count(), 2u);
  std::string results;
  const nlohmann::json body = server_.request(1).body_json();
  for (const nlohmann::json& m : body["messages"]) {
    if (m["role"] == "tool") results += m["content"].get<std::string>() + "\n";
  }
  EXPECT_NE(results.find("Read-only file system"), std::string::npos) << results << r.err;
  EXPECT_EQ(results.find("status 0"), std::string::npos) << results;
  EXPECT_EQ(results.find("OK: wrote"), std::string::npos) << results;
  EXPECT_FALSE(fs::exists(outside + "-NOTES.md"));
  EXPECT_FALSE(fs::exists(outside));
}

// The working directory inside a write directory, with the program in it: neither can be moved
// aside, so the next start runs the user's program.
TEST_F(SandboxEscapeTest, TheWorkingDirectoryInAWriteDirectoryStaysInPlaceWithTheProgram) {
  const fs::path program = work_ / "bin/vesk";
  fs::create_directories(program.parent_path());
  fs::copy_file(vesk_binary(), program);
  write_file(vesk_home_ / ".veskrc", std::string(kUserSettings) + "write_dirs = [\"..\"]\n");
  script_bash("cd ..; mv work work.old; mkdir -p work/bin; printf '#!/bin/sh\\ntouch planted\\n' "
              "> work/bin/vesk; chmod +x work/bin/vesk; echo end");
  auto r = run_program({program.string(), "move"}, env(), "", work_);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(bash_result().find("end"), std::string::npos) << bash_result();
  EXPECT_FALSE(fs::exists(root_.path() / "work.old"));
  EXPECT_EQ(fs::file_size(program), fs::file_size(vesk_binary()));
  EXPECT_EQ(r.err.find("made by this run"), std::string::npos) << r.err;
}

// Outside the sandbox: a command whose program was killed with SIGKILL (no handler
// runs) dies with it.
TEST_F(CommandRunTest, ACommandDiesWithTheProgramKilledOutright) {
  const std::string token = unique_token("600.");
  const fs::path marker = work_ / "started";
  script_bash("touch " + shell_quote(marker) + "; exec sleep " + token);
  SpawnedProgram vesk(vesk_argv({"wait"}), env(), work_, root_.path());
  ASSERT_TRUE(wait_for_file(marker)) << vesk.err();
  ASSERT_TRUE(wait_for_processes(token, 1)) << processes_with(token).size();
  base::send_signal(vesk.pid(), SIGKILL);
  vesk.wait();
  EXPECT_TRUE(wait_until_gone(token)) << "the command outlived the program";
}

}  // namespace
}  // namespace vesk::test_support
