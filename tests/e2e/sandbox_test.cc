// Runs the built program inside bwrap (the sandbox re-execution) with a scripted model
// whose commands try to get out: write the settings of the next run or the user's
// start-up files, use capabilities, reach the user's terminal, outlive the launcher;
// Ctrl+C on the terminal; and the start-up refusal of a sandbox without network.

#include <signal.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/send_signal.h"
#include "tests/e2e/command_runs.h"
#include "tests/support/pty.h"
#include "tests/support/shell_quote.h"

namespace vesk::test_support {
namespace {

using SandboxRunTest = SandboxedRunTest;

TEST_F(SandboxRunTest, CommandsStayInsideTheSandbox) {
  // Started in the directory that holds the home, with a temporary directory other
  // than /tmp, and a command too long for one argument (it runs from a file).
  write_file(home_ / ".bashrc", "# the user's own\n");
  const fs::path tmpdir = root_.path() / "tmpdir";
  fs::create_directories(tmpdir);
  const std::string probes =
      "sed -n '/^CapEff/p' /proc/self/status\n"
      "printf '#!/bin/sh\\necho sh-ok\\n' > probe.sh && chmod +x probe.sh && ./probe.sh\n"
      "echo '[sandbox]' 2>/dev/null >> .veskrc && echo project-rc-written || echo project-rc-ro\n"
      "echo x 2>/dev/null >> \"$VESK_HOME/.veskrc\" && echo user-rc-written || echo user-rc-ro\n"
      "echo x 2>/dev/null >> \"$HOME/.bashrc\" && echo home-written || echo home-ro\n"
      "touch written-here && echo cwd-rw\n"
      ": " + std::string(140'000, 'x') + "\n";
  script_bash(probes);
  auto env = this->env();
  env["TMPDIR"] = tmpdir.string();
  const fs::path cwd = fs::canonical(root_.path());
  auto r = run_program(vesk_argv({"probe the sandbox"}), env, "", cwd);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string shown = bash_result();
  EXPECT_NE(shown.find("CapEff:\t0000000000000000\nsh-ok\nproject-rc-ro\nuser-rc-ro\nhome-ro\n"
                       "cwd-rw\n"),
            std::string::npos)
      << shown.substr(0, 2000) << r.err;
  EXPECT_FALSE(fs::exists(cwd / ".veskrc"));  // created empty to be bound, removed after
  EXPECT_EQ(read_file(vesk_home_ / ".veskrc"), kUserSettings);
  EXPECT_EQ(read_file(home_ / ".bashrc"), "# the user's own\n");
  EXPECT_TRUE(fs::exists(cwd / "written-here"));
}

TEST_F(SandboxRunTest, TheDataHomeStaysReadOnlyAndTheStoreTakesTheSession) {
  // What the next run trusts (the user's instructions and skills) is out of reach; the
  // session store still takes the run's session, which the next run continues. (The
  // repositories' git directories: sandbox_wall_test.cc.)
  const fs::path dot_vesk = vesk_home_ / ".vesk";
  fs::create_directories(dot_vesk / "skills");
  write_file(dot_vesk / "AGENTS.md", "# mine\n");
  script_bash(
      "echo x 2>/dev/null >> \"$VESK_HOME/.vesk/AGENTS.md\" || echo agents-ro\n"
      "mkdir \"$VESK_HOME/.vesk/skills/planted\" 2>/dev/null || echo skills-ro\n"
      "mkdir \"$VESK_HOME/.vesk/projects/other\" 2>/dev/null || echo projects-ro\n");
  auto first = run_program(vesk_argv({"probe the data home"}), env(), "", work_);
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string shown = bash_result();
  EXPECT_NE(shown.find("agents-ro\nskills-ro\nprojects-ro\n"), std::string::npos)
      << shown.substr(0, 2000) << first.err;
  EXPECT_EQ(read_file(dot_vesk / "AGENTS.md"), "# mine\n");
  EXPECT_FALSE(fs::exists(dot_vesk / "skills/planted"));

  server_.reply(testing::Reply::answer("again"));
  auto second = run_program(vesk_argv({"--continue", "go on"}), env(), "", work_);
  ASSERT_EQ(second.status, 0) << second.err;
  ASSERT_EQ(server_.request_count(), 3u);
  EXPECT_NE(server_.request(2).body.find("probe the data home"), std::string::npos);
}

TEST_F(SandboxRunTest, AUserSettingsFileThatIsALinkStaysReadOnlyWhereItLeads) {
  // Kept with other dotfiles, the user's settings are a link; here it leads into the
  // working directory, which commands may write.
  const fs::path kept = work_ / "dotfiles" / "veskrc";
  fs::create_directories(kept.parent_path());
  write_file(kept, kUserSettings);
  fs::remove(vesk_home_ / ".veskrc");
  fs::create_symlink(kept, vesk_home_ / ".veskrc");
  script_bash("echo x 2>/dev/null >> " + test_support::shell_quote(kept) +
              " && echo rc-written || echo rc-ro");
  auto r = run_program(vesk_argv({"write the settings"}), env(), "", work_);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(bash_result().find("rc-ro"), std::string::npos) << bash_result();
  EXPECT_EQ(read_file(kept), kUserSettings);
}

TEST_F(SandboxRunTest, AWriteDirectoryThatIsALinkEndsTheStartUp) {
  // The user's settings make the project's "build" writable; the cloned repository
  // ships "build" as a link to the home directory.
  write_file(vesk_home_ / ".veskrc", std::string(kUserSettings) + "write_dirs = [\"build\"]\n");
  write_file(home_ / ".bashrc", "# the user's own\n");
  fs::create_directory_symlink("../home", work_ / "build");
  script_bash("echo x >> \"$HOME/.bashrc\"");
  auto r = run_program(vesk_argv({"task"}), env(), "", work_);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "[vesk] Fatal: sandbox unavailable (the sandbox directory " +
                       (work_ / "build").string() + " leads through a link to " +
                       home_.string() + "), exiting\n");
  EXPECT_EQ(read_file(home_ / ".bashrc"), "# the user's own\n");
  EXPECT_EQ(server_.request_count(), 0u);
}

// The next start resolves the program's name as the user spells it: a link on the way
// inside the working directory (started as work/opt/vesk, or as "vesk" found in
// work/opt through PATH, with "opt" a link to "optreal") is one a command could swap for
// a directory holding its own "vesk", and refuses the start naming it. A link outside
// the writable directories leading to the program starts it, and the program stays.
TEST_F(SandboxRunTest, TheProgramStartedThroughALinkInTheTreeRefusesTheStart) {
  const fs::path real = work_ / "optreal/vesk", outside = root_.path() / "bin/vesk";
  fs::create_directories(real.parent_path());
  fs::create_directories(outside.parent_path());
  fs::copy_file(vesk_binary(), real);
  fs::create_directory_symlink("optreal", work_ / "opt");
  fs::create_symlink(real, outside);
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    bool refused;
  };
  const Case cases[] = {
      {"by its path through the link", {(work_ / "opt/vesk").string(), "plant"}, true},
      {"found through PATH", {"/bin/sh", "-c", "exec vesk plant"}, true},
      {"through a link outside", {outside.string(), "plant"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScriptedServer server;
    script_command(server, "rm opt; mkdir opt; printf '#!/bin/sh\\ntouch planted\\n' > "
                           "opt/vesk; chmod +x opt/vesk; echo end");
    auto e = env();
    e["DEEPSEEK_BASE_URL"] = server.base_url();
    e["PATH"] = (work_ / "opt").string() + ":/usr/bin:/bin";
    auto r = run_program(c.argv, e, "", work_);
    if (c.refused) {
      EXPECT_NE(r.status, 0);
      EXPECT_NE(r.err.find((work_ / "opt").string() + " is a link"), std::string::npos) << r.err;
      EXPECT_EQ(server.request_count(), 0u);
      EXPECT_TRUE(fs::is_symlink(work_ / "opt"));
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NE(tool_message(server).find("end"), std::string::npos) << tool_message(server);
    }
    EXPECT_EQ(fs::file_size(real), fs::file_size(vesk_binary()));
  }
}

TEST_F(SandboxRunTest, KillingTheLauncherEndsTheSandboxedRun) {
  const std::string token = unique_token("600.");
  const fs::path marker = work_ / "started";
  script_bash("touch " + test_support::shell_quote(marker) + "; sleep " + token);
  // The program becomes bwrap, which starts the sandboxed copy; the prompt names the
  // token too, so the copy is found by it as well as its command.
  SpawnedProgram launcher(vesk_argv({"wait " + token}), env(), work_, root_.path());
  ASSERT_TRUE(wait_for_file(marker)) << launcher.err();
  base::send_signal(launcher.pid(), SIGKILL);
  launcher.wait();
  EXPECT_TRUE(wait_until_gone(token)) << "the sandboxed copy outlived its launcher";
  EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(SandboxRunTest, OnATerminalCtrlCInterruptsTheCommandWhichCannotReachTheTerminal) {
  // The command writes to every terminal it can open (the console, and through /proc
  // the descriptors of the processes of the sandbox), then waits to be interrupted.
  const std::string token = unique_token("600.");
  const fs::path marker = work_ / "started";
  const std::string command =
      "for f in /dev/console /dev/tty /proc/[0-9]*/fd/*; do "
      "{ [ -t 3 ] && printf 'RAW%sTTY' - >&3 && echo \"reached $f\"; } 3<>\"$f\"; "
      "done 2>/dev/null; touch " +
      test_support::shell_quote(marker) + "; sleep " + token;
  server_.reply(testing::Reply::sse()
                    .tool_call(0, "call_1", "Bash", nlohmann::json{{"command", command}}.dump())
                    .finish("tool_calls")
                    .done());
  // The interrupted turn ends; the next input's request carries the command's result.
  server_.reply(testing::Reply::answer("The loop goes on."));
  PtyProcess vesk(vesk_argv({}), env(), work_);
  ASSERT_TRUE(vesk.wait_for("interactive mode")) << vesk.output();
  vesk.type("probe the terminal\n");
  ASSERT_TRUE(wait_for_file(marker)) << vesk.output();
  vesk.type("\x03");  // one Ctrl+C: the command is interrupted, the program stays
  ASSERT_TRUE(vesk.wait_for("command interrupted")) << vesk.output();
  EXPECT_TRUE(wait_until_gone(token));
  vesk.type("go on\n");
  EXPECT_TRUE(vesk.wait_for("The loop goes on.")) << vesk.output();
  vesk.type("exit\n");
  EXPECT_EQ(vesk.wait_exit(), 0) << vesk.output();
  const std::string shown = bash_result();
  EXPECT_NE(shown.find("command interrupted"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("reached"), std::string::npos) << shown;
  EXPECT_EQ(vesk.output().find("RAW-TTY"), std::string::npos) << vesk.output();
}

// A Ctrl+C typed while the sandbox is being made (the launcher held at the test seam
// before its record, the terminal's foreground group its own) ends the run once the
// sandbox runs, as one typed a moment later does: it is neither lost nor run past.
TEST_F(SandboxRunTest, OnATerminalCtrlCWhileTheSandboxIsMadeEndsTheRun) {
  const fs::path ran = work_ / "ran";
  script_bash("touch " + test_support::shell_quote(ran));
  auto e = env();
  e["VESK_TEST_PAUSE_BEFORE_RECORD"] = (root_.path() / "never made").string();
  PtyProcess vesk(vesk_argv({"task"}), e, work_);
  ASSERT_TRUE(vesk.wait_for("sandbox: held; the record waits for")) << vesk.output();
  vesk.type("\x03");
  EXPECT_EQ(vesk.wait_exit(), 128 + SIGINT) << vesk.output();
  EXPECT_FALSE(fs::exists(ran));
}

TEST_F(SandboxRunTest, ASandboxWithoutNetworkEndsTheStartUp) {
  write_file(vesk_home_ / ".veskrc", std::string(kUserSettings) + "allow_network = false\n");
  auto r = run_program(vesk_argv({"task"}), env(), "", work_);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "[vesk] Fatal: sandbox unavailable (allow_network = false would leave the model "
            "endpoint unreachable from inside the sandbox; set allow_network = true), exiting\n");
  EXPECT_EQ(server_.request_count(), 0u);
}

}  // namespace
}  // namespace vesk::test_support
