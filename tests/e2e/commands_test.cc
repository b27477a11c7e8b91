// Runs the built program end to end with a scripted model that has it run Bash
// commands which try to reach beyond their bounds: the user's terminal, and a life
// longer than the program's (the provider key: key_reach_test.cc).

#include <signal.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/e2e/command_runs.h"
#include "tests/support/pty.h"
#include "tests/support/shell_quote.h"
#include "tests/support/signals.h"

namespace vesk::test_support {
namespace {

class CommandsTest : public CommandRunTest {};

TEST_F(CommandsTest, EveryWayTheProgramEndsEndsTheRunningCommand) {
  // The command ignores SIGTERM, so only the SIGKILL that follows it ends it.
  struct Case {
    std::vector<int> signals;
    int status;
  };
  const Case cases[] = {
      {{SIGTERM}, 128 + SIGTERM},
      {{SIGHUP}, 128 + SIGHUP},
      {{SIGQUIT}, 128 + SIGQUIT},  // Ctrl+\ on a terminal
      // A process's second SIGINT is the same interrupt (only a terminal's second
      // press ends the program at once: signals_inherited_test.cc).
      {{SIGINT, SIGINT}, 130},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signals.size() == 1 ? strsignal(c.signals[0]) : "SIGINT twice");
    testing::ScriptedServer server;
    const std::string token = unique_token("600.");
    const fs::path marker = work_ / ("started-" + token);
    server.reply(testing::Reply::sse()
                     .tool_call(0, "call_1", "Bash",
                                nlohmann::json{{"command", "trap '' TERM; touch " +
                                                               test_support::shell_quote(marker) +
                                                               "; sleep " + token}}
                                    .dump())
                     .finish("tool_calls")
                     .done());
    auto env = this->env();
    env["DEEPSEEK_BASE_URL"] = server.base_url();
    SpawnedProgram vesk(vesk_argv({"run it"}), env, work_, root_.path());
    ASSERT_TRUE(wait_for_file(marker)) << vesk.err();
    // Each once the program has taken the one before, so that it sees both (signals
    // of one kind do not queue), and without a pause, so that the second comes while
    // the interrupted command is still there.
    for (int sig : c.signals) ASSERT_TRUE(send_signal_and_wait_taken(vesk.pid(), sig));
    EXPECT_EQ(vesk.wait(), c.status) << vesk.err();
    EXPECT_TRUE(wait_until_gone(token)) << "the command outlived the program";
  }
}

TEST_F(CommandsTest, CommandsHaveNoTerminal) {
  // The program runs on a terminal of its own; its command cannot open it (and so
  // cannot push keystrokes into it for the user's shell).
  script_bash("exec 3</dev/tty && echo tty-open || echo no-tty");
  PtyProcess vesk(vesk_argv({"use the terminal"}), env(), work_);
  EXPECT_EQ(vesk.wait_exit(), 0) << vesk.output();
  const std::string shown = bash_result();
  EXPECT_NE(shown.find("no-tty"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("tty-open"), std::string::npos) << shown;
}

TEST_F(CommandsTest, AsTheFirstProcessOfAPidNamespaceTheProgramReapsOrphans) {
  // nsjail starts the program so; unshare does the same here. An ordinary user may make one
  // only inside a user namespace of their own (-r), where they are root.
  std::vector<std::string> unshare = {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc"};
  const auto works = [&] {
    std::vector<std::string> probe = unshare;
    probe.push_back("/bin/true");
    return run_program(probe).status == 0;
  };
  if (!works()) unshare.insert(unshare.begin() + 1, "-r");
  if (!works()) GTEST_SKIP() << "cannot create a PID namespace here, with or without -r";
  // The orphan is reparented to the first process; once it has ended, it must not
  // stay a zombie.
  script_bash(
      "sh -c 'sleep 0.1 & echo $! > orphan'; p=$(cat orphan); st=S; "
      "for i in $(seq 200); do st=$(sed -n 's/^State:\t\\(.\\).*/\\1/p' /proc/$p/status "
      "2>/dev/null); [ -z \"$st\" ] && break; sleep 0.05; done; echo \"state:$st.\"");
  unshare.insert(unshare.end(), {vesk_binary(), "reap"});
  auto r = run_program(unshare, env(), "", work_);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string shown = bash_result();
  EXPECT_NE(shown.find("state:."), std::string::npos) << shown;
}

}  // namespace
}  // namespace vesk::test_support
