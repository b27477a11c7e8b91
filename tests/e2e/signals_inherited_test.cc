// The signal state a program inherits from whoever starts it (a service manager, a
// wrapper): SIGCHLD ignored and signals blocked do not change how vesk waits for its
// commands or takes a terminating signal, with the sandbox or without; a SIGHUP the user
// ignores (nohup) stays ignored, and so does a SIGINT in the interactive mode.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/send_signal.h"
#include "tests/e2e/command_runs.h"
#include "tests/support/pty.h"
#include "tests/support/shell_quote.h"
#include "tests/support/signals.h"
#include "tests/support/wait_bound.h"

namespace vesk::test_support {
namespace {

// What the starting process does before it executes vesk (Perl, whose `exec` keeps the
// ignored signals and the mask).
struct Start {
  const char* name;
  const char* setup;
};
constexpr Start kStarts[] = {
    {"SIGCHLD ignored", "$SIG{CHLD} = 'IGNORE';"},
    {"SIGCHLD ignored and signals blocked",
     "$SIG{CHLD} = 'IGNORE'; sigprocmask(SIG_BLOCK, POSIX::SigSet->new(SIGCHLD, SIGTERM, SIGINT, "
     "SIGHUP, SIGQUIT, SIGALRM, SIGPIPE));"},
};

class InheritedSignalsTest : public CommandRunTest {
 protected:
  // `args` run by vesk as `setup` left it, in a session and process group of its own.
  std::vector<std::string> started_by(const std::string& setup,
                                      const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"/usr/bin/setsid",
                                     "/usr/bin/perl",
                                     "-MPOSIX",
                                     "-e",
                                     setup + " exec {$ARGV[0]} @ARGV or exit 126;",
                                     "--"};
    for (const std::string& a : vesk_argv(args)) argv.push_back(a);
    return argv;
  }

  // Runs `argv` to its end, or kills it once the shared bound has passed (a run that hangs): its status.
  int run_to_end(const std::vector<std::string>& argv,
                 const std::map<std::string, std::string>& env) {
    const fs::path out = root_.path() / "out";
    fs::create_directories(out);
    SpawnedProgram program(argv, env, work_, out);
    if (!ended_within(program)) {
      base::send_group_signal(program.pid(), SIGKILL);
      ADD_FAILURE() << "the run hangs: " << program.err();
    }
    last_err_ = program.err();
    return program.wait();
  }

  static bool ended_within(const SpawnedProgram& program,
                           std::chrono::milliseconds bound = test_support::kWaitBound) {
    for (auto end = std::chrono::steady_clock::now() + bound;;
         std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(program.pid()), &info, WEXITED | WNOHANG | WNOWAIT) ==
              0 &&
          info.si_pid != 0) {
        return true;
      }
      if (std::chrono::steady_clock::now() >= end) return false;
    }
  }

  // Runs vesk, as `setup` left it, on a command that sleeps until it is ended; `send`
  // signals the run (given vesk's pid, which leads its process group) once the command
  // runs. The run's status (its standard error in last_err_); the command must not
  // outlive the run.
  // `first`, when given, is run by the command before it marks itself started.
  int signalled_while_a_command_runs(const std::string& setup,
                                     const std::function<bool(pid_t)>& send,
                                     const std::string& first = "") {
    const std::string token = unique_token("600.");
    const fs::path started = work_ / ("started-" + token);
    testing::ScriptedServer server;
    script_command(server, first + ": > " + shell_quote(started) + "; sleep " + token);
    const fs::path out = root_.path() / "out";
    fs::create_directories(out);
    SpawnedProgram vesk(started_by(setup, {"run it"}), env_for(server), work_, out);
    if (!wait_for_file(started) || !wait_for_processes(token, 1)) {
      ADD_FAILURE() << "the command did not start: " << vesk.err();
      return -1;
    }
    EXPECT_TRUE(send(vesk.pid()));
    const bool ended = ended_within(vesk);
    if (!ended) base::send_group_signal(vesk.pid(), SIGKILL);
    EXPECT_TRUE(ended) << "the signal did not end the run";
    const int status = vesk.wait();
    last_err_ = vesk.err();
    EXPECT_TRUE(wait_until_gone(token)) << "the command outlived the program";
    return status;
  }

  std::string last_err_;
};

// The runs of a test with the sandbox off and on (skipped where bwrap cannot build one).
class InheritedSignalsRunTest : public InheritedSignalsTest,
                                public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    if (!sandboxed()) return;
    if (!bwrap_works()) GTEST_SKIP() << "bwrap cannot create namespaces on this machine";
    write_file(vesk_home_ / ".veskrc", "[sandbox]\nenabled = true\nbackend = \"bwrap\"\n");
  }

  static bool sandboxed() { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Sandbox, InheritedSignalsRunTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Sandboxed" : "Plain";
                         });

// A sandboxed run (skipped where bwrap cannot build one).
class ForgedSignalsTest : public InheritedSignalsTest {
 protected:
  void SetUp() override {
    if (!bwrap_works()) GTEST_SKIP() << "bwrap cannot create namespaces on this machine";
    write_file(vesk_home_ / ".veskrc", "[sandbox]\nenabled = true\nbackend = \"bwrap\"\n");
  }
};

// A command queues the sandbox's first process (pid 1 inside) every terminating signal,
// many times over, with the sender the kernel writes for one outside the sandbox, as
// the launcher is (0), and the codes a process may give a signal it sends another
// (SI_QUEUE, SI_TIMER: the sender is the queuer's to write then). None of them is the
// user's: the user's own SIGTERM, and SIGINT, to the launcher afterwards still end the
// run at once (143, 130), and its command with it. The command writes how many of its
// signals the kernel took.
TEST_F(ForgedSignalsTest, NoSignalACommandQueuesStandsInForTheUsers) {
  const fs::path forged = work_ / "forged";
  // pidfd_open (434) and pidfd_send_signal (424) have these numbers on every machine;
  // the siginfo: signal, errno, code, sender, user, value.
  const std::string forge =
      "my $fd = syscall(434, 1, 0); my $sent = 0; if ($fd >= 0) { for my $round (1 .. 50) { "
      "for my $sig (1, 2, 3, 15) { for my $code (-1, -2) { "
      "my $info = pack('iiiiiIq', $sig, 0, $code, 0, 0, 0, $sig) . (\"\\0\" x 96); "
      "$sent++ if syscall(424, $fd, $sig, $info, 0) == 0; } } } } print \"$sent\\n\";";
  const std::string first = "perl -e " + shell_quote(forge) + " > " + shell_quote(forged) + "; ";
  for (const std::pair<int, int>& c : {std::pair{SIGTERM, 128 + SIGTERM}, std::pair{SIGINT, 130}}) {
    const int sig = c.first, status = c.second;
    SCOPED_TRACE(strsignal(sig));
    EXPECT_EQ(signalled_while_a_command_runs(
                  "", [sig](pid_t vesk) { return base::send_signal(vesk, sig); }, first),
              status)
        << last_err_;
    EXPECT_EQ(read_file(forged), "400\n");
  }
}

// A command's exit status reaches the model and the run ends as it should, with no hang;
// a failed run's status is the launcher's too.
TEST_P(InheritedSignalsRunTest, CommandsAreWaitedForAndStatusesAreTrue) {
  for (const Start& start : kStarts) {
    SCOPED_TRACE(start.name);
    testing::ScriptedServer server;
    script_command(server, "echo ran-here; exit 7");
    EXPECT_EQ(run_to_end(started_by(start.setup, {"run it"}), env_for(server)), 0) << last_err_;
    const std::string shown = tool_message(server);
    EXPECT_NE(shown.find("ran-here"), std::string::npos) << shown;
    EXPECT_NE(shown.find('7'), std::string::npos) << shown;
    EXPECT_EQ(shown.find("No child processes"), std::string::npos) << shown;

    testing::ScriptedServer refusing;
    refusing.reply(testing::Reply::error(400, "{\"error\":{\"message\":\"bad request\"}}"));
    EXPECT_EQ(run_to_end(started_by(start.setup, {"fail"}), env_for(refusing)), 1) << last_err_;
  }
}

// A terminating signal ends the run and its command, also when whoever started vesk
// had it blocked.
TEST_P(InheritedSignalsRunTest, ATerminatingSignalEndsTheRun) {
  for (const Start& start : kStarts) {
    SCOPED_TRACE(start.name);
    EXPECT_EQ(signalled_while_a_command_runs(
                  start.setup, [](pid_t vesk) { return base::send_signal(vesk, SIGTERM); }),
              128 + SIGTERM)
        << last_err_;
  }
}

// A SIGINT sent to the whole process group (as `timeout -s INT` and service managers
// send it) is one interrupt, sandboxed too, where the launcher, the backend and the
// sandbox's first process take it as well: the running command's call ends with its
// interrupted result, and the run ends with 130 after the resume hint (taken twice, it
// would be the second Ctrl+C that leaves at once, with neither).
TEST_P(InheritedSignalsRunTest, AnInterruptToTheWholeGroupIsOneInterrupt) {
  EXPECT_EQ(signalled_while_a_command_runs(
                "", [](pid_t vesk) { return base::send_group_signal(vesk, SIGINT); }),
            130)
      << last_err_;
  EXPECT_NE(last_err_.find("Resume with: --session "), std::string::npos) << last_err_;
  EXPECT_TRUE(any_file_contains(vesk_home_, "[... command interrupted ...]"));
}

// The same sender's SIGINT to the program and then to its whole group (as `timeout -s
// INT` sends it: kill(pid), then kill(0)) is one interrupt too, however long apart the
// two arrive: a SIGINT a process sends never counts toward the double Ctrl+C, which
// only a terminal's presses make. The second goes out only once the first is taken (by
// the program, or sandboxed by the launcher, which passes its copy on while the group's
// copy reaches the program by itself), so that the two never merge while pending:
// every round delivers two or more. A run that took them as Ctrl+C twice would end at
// once, with neither the interrupted result nor the resume hint.
TEST_P(InheritedSignalsRunTest, AnInterruptToTheProgramAndThenItsGroupIsOneInterrupt) {
  constexpr int kRounds = 10;
  const std::string interrupted = "[... command interrupted ...]";
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const size_t recorded = files_containing(vesk_home_, interrupted).size();
    EXPECT_EQ(signalled_while_a_command_runs("",
                                             [](pid_t vesk) {
                                               return send_signal_and_wait_taken(vesk, SIGINT) &&
                                                      base::send_group_signal(vesk, SIGINT);
                                             }),
              130)
        << last_err_;
    EXPECT_NE(last_err_.find("Resume with: --session "), std::string::npos) << last_err_;
    EXPECT_GT(files_containing(vesk_home_, interrupted).size(), recorded);
  }
}

// The processes whose parent is `parent`.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& entry = it->path();
    const std::string name = entry.filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(entry / "stat");
    const size_t name_end = stat.rfind(')');
    int ppid = 0;
    if (name_end != std::string::npos &&
        std::sscanf(stat.c_str() + name_end + 1, " %*c %d", &ppid) == 1 && ppid == parent) {
      out.push_back(static_cast<pid_t>(std::stoi(name)));
    }
  }
  return out;
}

// Whether every thread of process `pid` is stopped (SIGSTOP): a signal sent to it now
// stays pending until it is continued.
bool all_threads_stopped(pid_t pid) {
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  bool any = false;
  for (fs::directory_iterator it(tasks, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string stat = read_file(it->path() / "stat");
    const size_t name_end = stat.rfind(')');
    char state = 0;
    if (name_end == std::string::npos ||
        std::sscanf(stat.c_str() + name_end + 1, " %c", &state) != 1 || state != 'T') {
      return false;
    }
    any = true;
  }
  return any;
}

// Stops process `pid` and waits (up to the shared bound) until all its threads are.
bool stop_process(pid_t pid) {
  if (!base::send_signal(pid, SIGSTOP)) return false;
  for (auto end = std::chrono::steady_clock::now() + kWaitBound;
       std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
    if (all_threads_stopped(pid)) return true;
  }
  return false;
}

// Two Ctrl+C typed on a terminal are two presses however close they come (the kernel
// sends them, not a process): the second ends the run at once, without waiting for the
// command the first interrupted, which shrugs off SIGTERM until it is killed, and
// without the resume hint. The second is typed once the command has seen the first
// one's SIGTERM. Sandboxed, the program takes each press itself, as the launcher does:
// a copy of the first press passed on to it as well would be a SIGINT still pending
// when the second press comes, which the second would merge into. The test makes that
// order sure: the sandbox's first process is held stopped while the first press comes
// (the launcher's pipe keeps what it passes on), then the program is held while the
// first process goes on and has done with the pipe, and the second press comes while
// the program is still held.
TEST_P(InheritedSignalsRunTest, TwoCtrlCOnATerminalEndTheRunAtOnce) {
  const std::string token = unique_token("600.");
  const fs::path started = work_ / ("started-" + token);
  const fs::path termed = work_ / ("termed-" + token);
  testing::ScriptedServer server;
  script_command(server, "termed=" + shell_quote(termed) + "; trap ': > \"$termed\"' TERM; : > " +
                             shell_quote(started) + "; while :; do sleep 0.05; done; echo " +
                             token);
  PtyProcess vesk(vesk_argv({"run it"}), env_for(server), work_);
  ASSERT_TRUE(wait_for_file(started)) << vesk.output();
  pid_t first = 0, program = 0;
  if (sandboxed()) {
    // The launcher's child is the backend, whose child is the sandbox's first process,
    // whose child is the program.
    const std::vector<pid_t> backend = children_of(vesk.pid());
    ASSERT_EQ(backend.size(), 1u);
    const std::vector<pid_t> firsts = children_of(backend[0]);
    ASSERT_EQ(firsts.size(), 1u);
    first = firsts[0];
    const std::vector<pid_t> programs = children_of(first);
    ASSERT_EQ(programs.size(), 1u);
    program = programs[0];
    ASSERT_TRUE(stop_process(first));
  }
  ASSERT_TRUE(vesk.press_ctrl_c());
  ASSERT_TRUE(wait_for_file(termed)) << vesk.output();
  if (sandboxed()) {
    ASSERT_TRUE(stop_process(program));
    ASSERT_TRUE(base::send_signal(first, SIGCONT));
    // At rest with its pipes empty: it has read what the launcher passed on, and acted.
    ASSERT_TRUE(wait_until_at_rest(first));
  }
  ASSERT_TRUE(vesk.press_ctrl_c());
  if (sandboxed()) {
    ASSERT_TRUE(all_threads_stopped(program)) << "the second press came after the program went on";
    ASSERT_TRUE(base::send_signal(program, SIGCONT));
  }
  EXPECT_EQ(vesk.wait_exit(), 130) << vesk.output();
  EXPECT_EQ(vesk.output().find("Resume with"), std::string::npos) << vesk.output();
  EXPECT_TRUE(wait_until_gone(token)) << "the command outlived the program";
}

// Under nohup a SIGHUP to the whole process group (a terminal that goes away) leaves the
// run going, sandboxed too: the launcher tells the sandboxed program, whose backend
// ignores the signal for its own sake, that the user ignores it.
TEST_P(InheritedSignalsRunTest, AnIgnoredHangupStaysIgnored) {
  const std::string token = unique_token("600.");
  const fs::path started = work_ / ("started-" + token);
  const fs::path may_end = work_ / ("may-end-" + token);
  testing::ScriptedServer server;
  script_command(server, ": > " + shell_quote(started) + "; while [ ! -e " + shell_quote(may_end) +
                             " ]; do sleep 0.05; done; echo " + token);
  const fs::path out = root_.path() / "out";
  fs::create_directories(out);
  SpawnedProgram vesk(started_by("$SIG{HUP} = 'IGNORE';", {"run it"}), env_for(server), work_, out);
  ASSERT_TRUE(wait_for_file(started)) << vesk.err();
  ASSERT_TRUE(base::send_group_signal(vesk.pid(), SIGHUP));
  ASSERT_TRUE(send_signal_and_wait_taken(vesk.pid(), SIGHUP));
  write_file(may_end, "");
  const bool ended = ended_within(vesk);
  if (!ended) base::send_group_signal(vesk.pid(), SIGKILL);
  EXPECT_TRUE(ended) << "the run did not end";
  EXPECT_EQ(vesk.wait(), 0) << vesk.err();
  EXPECT_NE(tool_message(server).find(token), std::string::npos) << tool_message(server);
}

// An interactive run started with SIGINT ignored (a job that a shell without job control
// starts with `&`, which a Ctrl+C meant for the foreground program reaches too) keeps it
// ignored: two presses neither interrupt its task nor end it.
TEST_F(InheritedSignalsTest, AnIgnoredInterruptStaysIgnoredInTheInteractiveMode) {
  const std::string token = unique_token("600.");
  const fs::path started = work_ / ("started-" + token);
  const fs::path may_end = work_ / ("may-end-" + token);
  const fs::path may_exit = work_ / ("may-exit-" + token);
  testing::ScriptedServer server;
  script_command(server, ": > " + shell_quote(started) + "; while [ ! -e " + shell_quote(may_end) +
                             " ]; do sleep 0.05; done; echo " + token);
  // Standard input says "exit" once the test lets it.
  auto env = env_for(server);
  env["VESK_TEST_MAY_EXIT"] = may_exit.string();
  const std::string setup =
      "$SIG{INT} = 'IGNORE'; open(STDIN, '-|', '/bin/sh', '-c', "
      "'while [ ! -e \"$0\" ]; do sleep 0.05; done; echo exit', $ENV{VESK_TEST_MAY_EXIT}) "
      "or exit 125;";
  const fs::path out = root_.path() / "out";
  fs::create_directories(out);
  SpawnedProgram vesk(started_by(setup, {"-i", "run it"}), env, work_, out);
  ASSERT_TRUE(wait_for_file(started)) << vesk.err();
  for (int press = 0; press < 2; ++press) {
    ASSERT_TRUE(send_signal_and_wait_taken(vesk.pid(), SIGINT));
    ASSERT_TRUE(wait_until_at_rest(vesk.pid()));
  }
  write_file(may_end, "");
  EXPECT_TRUE(server.wait_for_requests(2)) << vesk.err();
  write_file(may_exit, "");
  const bool ended = ended_within(vesk);
  if (!ended) base::send_group_signal(vesk.pid(), SIGKILL);
  EXPECT_TRUE(ended) << "the run did not end";
  EXPECT_EQ(vesk.wait(), 0) << vesk.err();
  EXPECT_NE(tool_message(server).find(token), std::string::npos) << tool_message(server);
}

}  // namespace
}  // namespace vesk::test_support
