// The launcher's signals. From before it makes the first file on the host until the
// sandboxed run is over, the terminating signals (SIGINT, SIGTERM, SIGHUP, SIGQUIT)
// are blocked and read from a descriptor instead, so that none ends the launcher while
// it has files on the host to remove: one that comes while it starts waits until the
// backend runs. Each is then passed on to the sandboxed program itself, which takes it
// as it does outside the sandbox (it ends its commands with SIGTERM, records what it
// records, and ends as the signal ends it), rather than to the backend, which would die
// of it and take the sandbox with it outright. The backend ignores them: one sent to
// the launcher's whole process group (by `timeout`, a service manager, a shell's SIGHUP
// when the terminal goes) reaches the program by itself, and would otherwise end the
// backend, and with it the sandbox, before the program had ended its commands.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <vector>

#include "core/base/error.h"

namespace vesk::sandbox {

// The terminating signals (kTerminatingSignals, core/tools/process.h) and SIGCHLD
// blocked in the calling thread (the launcher runs no other) for the object's lifetime,
// and read from a descriptor instead. At its end the mask is put back as it was: a
// terminating signal still pending then takes its ordinary effect. Moved, never copied.
class LauncherSignals {
 public:
  // Fails with "cannot take the signals: {system error}" (the mask as it was).
  static Result<LauncherSignals> block();

  LauncherSignals(LauncherSignals&& other) noexcept;
  LauncherSignals& operator=(LauncherSignals&&) = delete;
  LauncherSignals(const LauncherSignals&) = delete;
  LauncherSignals& operator=(const LauncherSignals&) = delete;
  ~LauncherSignals();

  // The mask before, which every child of the launcher gets.
  const sigset_t& ordinary_mask() const { return ordinary_; }
  // The terminating signals this process ignored when they were taken: the user's
  // choice (nohup, a job started with `&`), which the sandboxed program keeps.
  const sigset_t& ignored() const { return ignored_; }
  // Readable while a blocked signal is pending.
  int fd() const { return fd_; }
  // The pending signals, taken: the terminating ones this process does not ignore, in
  // the order they came (SIGCHLD, which only wakes the wait, is taken and left out).
  std::vector<int> take();

 private:
  LauncherSignals(const sigset_t& ordinary, const sigset_t& ignored, int fd)
      : ordinary_(ordinary), ignored_(ignored), fd_(fd) {}

  sigset_t ordinary_{};
  sigset_t ignored_{};
  int fd_ = -1;
  bool active_ = true;
};

// Names, in the environment of the backend and so of the sandboxed program, the
// terminating signals the user had the launcher ignore (LauncherSignals::ignored, as
// numbers separated by commas): the backend ignores all of them for its own sake, and
// the program could not tell the user's choice from that.
inline constexpr const char* kIgnoredSignalsVar = "VESK_IGNORED_SIGNALS";

// Sets kIgnoredSignalsVar to the terminating signals in `ignored`, or unsets it when
// there are none.
void name_ignored_signals(const sigset_t& ignored);

// In the sandboxed program: the terminating signals kIgnoredSignalsVar names, the
// variable unset (commands do not inherit it). Empty without it.
sigset_t take_ignored_signals();

// Names, in the sandboxed program's environment, the read end of a pipe whose write
// end only the launcher holds: it reads as ended once the launcher is gone.
inline constexpr const char* kLauncherFdVar = "VESK_LAUNCHER_FD";

// In the sandboxed program's first process: whether the launcher that kLauncherFdVar
// names is gone (its pipe closed), the descriptor closed and the variable unset. A
// program the backend starts after the launcher died, which no parent-death signal on
// the way could end any more, ends on it. False without the variable.
bool launcher_gone();

// In the backend's child, between fork and exec (async-signal-safe): the terminating
// signals ignored, which the program the backend starts inherits until it installs
// handlers of its own, every other signal at its default (SIGCHLD above all: ignored,
// the backend's children would be reaped unseen, and the backend would wait for them
// for good) but an ignored SIGXFSZ, which the program keeps as it does outside the
// sandbox (a write past a file-size limit then fails rather than kills it), and the
// mask `ordinary`.
void prepare_backend_signals(const sigset_t& ordinary);

// The signal a terminating signal is passed on as to the sandbox's first process, the
// terminating signal its queued value. The sandboxed processes share the launcher's
// process group (the backend keeps it, for the terminal's sake): a signal sent to the
// whole group (by a process, or by a terminal's Ctrl+C) reaches the program by itself,
// and the launcher, which cannot tell it from one sent to it alone, passes it on all
// the same. Passed on as itself, the program would take it twice (a SIGINT as the
// second Ctrl+C, which leaves at once); passed on as this, the first process tells the
// two apart: it passes on a signal the launcher passed on unless the same signal came
// to it from outside the sandbox by itself first (sent to the group, which reached the
// program too).
int passed_on_signal();

// Passes `sig` on to the run under the backend `backend`: as passed_on_signal() to the
// backend's child that has a handler for both (the sandboxed program, the first process
// of its sandbox, which passes it on to the program proper). Before there is one, the backend is killed
// (SIGKILL, as it ignores `sig`), which ends the sandbox as the signal would have ended
// the program so early; true then. A `backend` of 1 or less is none: nothing is sent.
bool pass_signal_on(pid_t backend, int sig);

// Kills (SIGKILL) and reaps every child the calling process still has in a PID
// namespace below its own, until it has none left there (true) or `bound` has passed
// (false); what it reaps meanwhile may be any of its children. For the launcher, a
// subreaper: what the backend left once it is gone (the first process of the sandbox's
// PID namespace, whose end takes the namespace with it) is its child then; another
// child (one the process had before it exec'd the launcher, a wrapper's job, and what
// such a job leaves) lies in the launcher's own namespace and is left alone.
bool end_children_left(std::chrono::milliseconds bound);

}  // namespace vesk::sandbox
