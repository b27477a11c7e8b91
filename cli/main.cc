// The program entry: puts back the signal state a parent may have left it (ignored
// SIGCHLD, blocked signals), hides the provider key from the process's /proc files,
// stays a minimal init when it is the first process of a PID namespace, installs the fault
// hook and the handlers that end running commands when a signal ends the program,
// runs the front end and maps its outcome to the exit status.
#include <fcntl.h>
#include <signal.h>
#include <time.h>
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

// The program process, for the init's signal forwarding.
volatile sig_atomic_t g_program = 0;

// Per terminating signal, how many copies came from outside the sandbox by themselves
// and have not yet been met by the launcher's passing on of its own copy. A copy from
// outside (sent to the whole process group, or a terminal's Ctrl+C, which goes to its
// whole foreground process group) reached the program too, and the launcher as well.
volatile sig_atomic_t g_unmatched[NSIG] = {};

// Passes on a signal once. The launcher passes each terminating signal it takes on as
// the sandbox's passed-on signal (its value the signal): passed to the program, unless
// the same signal came here by itself first, from outside the sandbox (its sender, a
// process outside or the kernel, has no number here), and so to the program as well.
// One sent from inside the sandbox is passed on.
extern "C" void forward_signal(int sig, siginfo_t* info, void*) {
  const int saved = errno;
  const auto program = static_cast<pid_t>(g_program);
  if (sig == vesk::sandbox::passed_on_signal()) {
    const int passed = info->si_value.sival_int;
    if (info->si_code == SI_QUEUE && passed > 0 && passed < NSIG) {
      if (g_unmatched[passed] > 0) {
        g_unmatched[passed] = g_unmatched[passed] - 1;
      } else {
        (void)vesk::base::send_signal(program, passed);
      }
    }
  } else if (info->si_pid == 0) {
    g_unmatched[sig] = g_unmatched[sig] + 1;
  } else {
    (void)vesk::base::send_signal(program, sig);
  }
  errno = saved;
}

// The first process of a PID namespace (both sandboxes start the program so) inherits
// every orphan of the namespace and ignores signals it has no handler for. There the
// process forks: the child goes on as the program, the parent stays a minimal init
// that reaps every process reparented to it (so no zombie of a finished command
// holds a process id or a process group), passes INT, TERM, HUP and QUIT on to the
// program, and ends as the program ended.
void stay_init_if_first_process() {
  if (::getpid() != 1) return;
  // A sandbox whose launcher died while it was being made: nothing is left to wait
  // for the run, and nothing would end it.
  if (vesk::sandbox::launcher_gone()) ::_exit(1);
  // The sandbox's backend ignores the terminating signals (they reach this process from
  // the launcher, or by themselves); the program must not keep ignoring them until it
  // installs its handlers, or one passed on to it meanwhile would be lost. Those the
  // user had the launcher ignore stay ignored, here and in the program.
  const sigset_t kept = vesk::sandbox::take_ignored_signals();
  for (int sig : kTerminatingSignals) {
    if (sigismember(&kept, sig) != 1) ::signal(sig, SIG_DFL);
  }
  const pid_t program = ::fork();
  if (program <= 0) return;  // the program itself, or no fork: go on unsupervised
  g_program = program;
  struct sigaction sa {};
  sa.sa_sigaction = forward_signal;
  sa.sa_flags = SA_SIGINFO;
  // One at a time: the handler keeps counts.
  sigemptyset(&sa.sa_mask);
  for (int sig : kTerminatingSignals) sigaddset(&sa.sa_mask, sig);
  sigaddset(&sa.sa_mask, vesk::sandbox::passed_on_signal());
  for (int sig : kTerminatingSignals) {
    if (sigismember(&kept, sig) != 1) ::sigaction(sig, &sa, nullptr);
  }
  ::sigaction(vesk::sandbox::passed_on_signal(), &sa, nullptr);
  // Inside the sandbox, the launcher checks what was left for git on the host when a
  // process a command left running ends, and every few seconds while a process other
  // than the program lives (a command, or one a command left), without waiting for
  // the answer. SIGCHLD stays pending until it is waited for: none is missed between a
  // look and the wait.
  const int check_fd = vesk::sandbox::background_check_fd();
  sigset_t child;
  sigemptyset(&child);
  sigaddset(&child, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &child, nullptr);
  struct System final : vesk::sandbox::FirstProcessWorld {
    System(pid_t program, int check_fd, const sigset_t& child)
        : program(program), check_fd(check_fd), child(child) {}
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
    void wait(std::optional<std::chrono::nanoseconds> bound) override {
      if (!bound) {
        (void)::sigwaitinfo(&child, nullptr);
        return;
      }
      const timespec wait{static_cast<time_t>(bound->count() / 1'000'000'000),
                          static_cast<long>(bound->count() % 1'000'000'000)};
      (void)::sigtimedwait(&child, nullptr, &wait);
    }
    bool others_running() override { return vesk::sandbox::others_running(program); }
    void ask() override { vesk::sandbox::ask_in_background(check_fd); }
    pid_t program;
    int check_fd;
    sigset_t child;
  } system(program, check_fd, child);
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
