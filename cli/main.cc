// The program entry: puts back the signal state a parent may have left it (ignored
// SIGCHLD, blocked signals), hides the provider key from the process's /proc files,
// stays a minimal init when it is the first process of a PID namespace, installs the fault
// hook and the handlers that end running commands when a signal ends the program,
// runs the front end and maps its outcome to the exit status.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/secrets.h"
#include "core/base/panic.h"
#include "core/base/send_signal.h"
#include "core/base/signal_origin.h"
#include "core/tools/process.h"
#include "core/sandbox/sandbox_check.h"
#include "core/sandbox/sandbox_signals.h"
#include "core/tools/signal_state.h"

namespace {

// The terminating signals end the program (Ctrl+C included: a handler the run installs
// for it replaces this one while it lives, and puts this one back).
using vesk::tools::kTerminatingSignals;

// Set by the first terminating signal handled. A second one (a signal sent both to the
// program and to its process group, as `timeout` sends it, or passed on as well by the
// first process of a sandbox) could otherwise reach another thread while the first is
// handled, and end the program before its commands were ended.
// (An atomic_flag is always lock-free, so the handler may set it.)
std::atomic_flag g_ending;

// Ends the groups of the commands still running, then lets the signal end the program
// as it would have (delivered again, by default, once the handler returns). Later
// terminating signals are left to the first.
extern "C" void on_terminating_signal(int sig) {
  if (g_ending.test_and_set()) return;
  vesk::tools::terminate_live_child_groups();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// A terminating signal the program ignores (the user's choice, kept by
// take_default_signal_state) stays ignored.
void end_commands_on_terminating_signals() {
  struct sigaction sa {};
  sa.sa_handler = on_terminating_signal;
  sa.sa_flags = 0;
  sigemptyset(&sa.sa_mask);
  for (int sig : kTerminatingSignals) {
    if (!vesk::tools::signal_ignored(sig)) ::sigaction(sig, &sa, nullptr);
  }
}

// Whoever started the program chose its signal state, and the program inherits it
// through exec: every signal it ignored, and every signal it blocked. Some service
// managers and wrappers ignore SIGCHLD, which has the kernel reap every child unseen
// (each wait for a command fails with "No child processes", and its exit status is
// lost); a blocked terminating signal would never end the program. So every ignored
// signal but those a user ignores on purpose goes back to its default, and none stays
// blocked. (Handlers, and the flags such as SA_NOCLDWAIT, do not survive exec.)
void take_default_signal_state() {
  vesk::tools::reset_signal_dispositions(vesk::tools::KeptIgnored::UserChoice);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// The first process takes the terminating signals that reach it by themselves, and
// does nothing with them: what the user sends the run reaches the launcher, which
// passes it on through its pipe (core/sandbox/sandbox_signals.h), and a signal sent to
// the whole process group (a terminal's Ctrl+C, `kill -INT -PGID`) reaches the program
// by itself. Whatever sender and code a signal here claims, a command may have queued
// it. The handler marks the process as ready for the launcher's signals (a launcher
// that finds none kills the sandbox instead), and keeps a signal from outside the PID
// namespace from ending the first process, and the sandbox with it. A Ctrl+C from
// the terminal that reaches it (one no command can forge) shows that the program gets
// the presses itself (sandbox::copy_needed).
std::atomic<bool> g_caught_a_press{false};
static_assert(std::atomic<bool>::is_always_lock_free);
extern "C" void take_no_signal(int sig, siginfo_t* info, void*) {
  if (sig == SIGINT && vesk::base::sent_by_terminal(info->si_code)) g_caught_a_press.store(true);
}

// The first process of a PID namespace (both sandboxes start the program so) inherits
// every orphan of the namespace and ignores signals it has no handler for. There the
// process forks: the child goes on as the program, the parent stays a minimal init
// that reaps every process reparented to it (so no zombie of a finished command
// holds a process id or a process group), passes on to the program the terminating
// signals the launcher passes on, and ends as the program ended.
void stay_init_if_first_process() {
  if (::getpid() != 1) return;
  int launcher = vesk::sandbox::take_launcher_fd();
  // A sandbox whose launcher died while it was being made: nothing is left to wait
  // for the run, and nothing would end it.
  if (launcher >= 0 && vesk::sandbox::launcher_gone(launcher)) ::_exit(1);
  // The sandbox's backend ignores the terminating signals (they reach this process from
  // the launcher, or by themselves); the program must not keep ignoring them until it
  // installs its handlers, or one passed on to it meanwhile would be lost. Those the
  // user had the launcher ignore stay ignored, here and in the program.
  const sigset_t kept = vesk::sandbox::take_ignored_signals();
  for (int sig : kTerminatingSignals) {
    if (sigismember(&kept, sig) != 1) ::signal(sig, SIG_DFL);
  }
  const pid_t program = ::fork();
  if (program <= 0) {
    // The program itself, or no fork: go on unsupervised. The launcher's pipe is the
    // first process's alone.
    if (launcher >= 0) ::close(launcher);
    return;
  }
  struct sigaction sa {};
  sa.sa_sigaction = take_no_signal;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  for (int sig : kTerminatingSignals) {
    if (sigismember(&kept, sig) != 1) ::sigaction(sig, &sa, nullptr);
  }
  // Inside the sandbox, the launcher checks what was left for git on the host when a
  // process a command left running ends, and every few seconds while a process other
  // than the program lives (a command, or one a command left), without waiting for
  // the answer. SIGCHLD stays pending until it is read: none is missed between a look
  // and the wait.
  const int check_fd = vesk::sandbox::background_check_fd();
  sigset_t child;
  sigemptyset(&child);
  sigaddset(&child, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &child, nullptr);
  const int children = ::signalfd(-1, &child, SFD_NONBLOCK | SFD_CLOEXEC);
  struct System final : vesk::sandbox::FirstProcessWorld {
    System(pid_t program, int check_fd, int children, int launcher)
        : program(program), check_fd(check_fd), children(children), launcher(launcher) {}
    Clock::time_point now() override { return Clock::now(); }
    std::optional<int> reap(bool& left_ended) override {
      int status = 0;
      pid_t pid;
      while ((pid = ::waitpid(-1, &status, WNOHANG)) != 0) {
        if (pid < 0 && errno == EINTR) continue;
        if (pid < 0) return 1;
        if (pid == program) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        left_ended = true;
      }
      return std::nullopt;
    }
    void pass_on() override {
      if (launcher < 0) return;
      bool gone = false;
      for (const vesk::sandbox::PassedSignal& passed :
           vesk::sandbox::take_passed_on(launcher, gone)) {
        if (vesk::sandbox::copy_needed(passed, g_caught_a_press.load())) {
          (void)vesk::base::send_signal(program, passed.sig);
        }
      }
      if (gone) {
        ::close(launcher);
        launcher = -1;
      }
    }
    void wait(std::optional<std::chrono::nanoseconds> bound) override {
      int timeout_ms = -1;
      if (bound) {
        timeout_ms = static_cast<int>(
            std::chrono::ceil<std::chrono::milliseconds>(*bound).count());
      }
      // Without a descriptor for SIGCHLD, the ends are looked for every few milliseconds.
      if (children < 0 && (timeout_ms < 0 || timeout_ms > 50)) timeout_ms = 50;
      pollfd wake[] = {{children, POLLIN, 0}, {launcher, POLLIN, 0}};
      (void)::poll(wake, 2, timeout_ms);
      signalfd_siginfo taken;
      while (children >= 0 && ::read(children, &taken, sizeof taken) > 0) {
      }
    }
    bool others_running() override { return vesk::sandbox::others_running(program); }
    void ask() override { vesk::sandbox::ask_in_background(check_fd); }
    pid_t program;
    int check_fd;
    int children;
    int launcher;
  } system(program, check_fd, children, launcher);
  ::_exit(vesk::sandbox::first_process_loop(system, check_fd >= 0));
}

}  // namespace

int main(int argc, char** argv) {
  // A standard stream started closed (`vesk -i <&- >&-`) would lend its number to the
  // first file the run opens: the interactive reader would read the session's lock file
  // and the terminal output would land in events.jsonl. /dev/null holds the number.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    // open() takes the lowest free number, which is `fd`: the ones below are open.
    if (::fcntl(fd, F_GETFD) < 0 &&
        ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) < 0) {
      return 1;
    }
  }
  take_default_signal_state();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // Before any command can run (and before a second thread exists).
  vesk::cli::hide_process_secrets(argc, argv);
  stay_init_if_first_process();
  // A reader that goes away (`vesk --print ... | head`) must not kill the agent in the
  // middle of a turn: writes to standard output then fail with EPIPE, which the
  // writers report and survive.
  std::signal(SIGPIPE, SIG_IGN);
  end_commands_on_terminating_signals();
  vesk::install_panic_hook();
  auto status = vesk::cli::run_cli(args, argc > 0 ? argv[0] : "");
  std::fflush(stdout);
  // A command the shutdown could not stop must not outlive the program.
  vesk::tools::terminate_live_child_groups();
  if (!status) {
    std::fprintf(stderr, "Error: %s\n", status.error().message().c_str());
    return 1;
  }
  return *status;
}
