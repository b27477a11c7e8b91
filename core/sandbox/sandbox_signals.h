// The launcher's signals. From before it makes the first file on the host until the
// sandboxed run is over, the terminating signals (SIGINT, SIGTERM, SIGHUP, SIGQUIT) are
// blocked and read from a descriptor, so that none ends the launcher while it has files
// on the host to remove. Each is passed on to the sandboxed program, which takes it as
// outside the sandbox, not to the backend, which ignores them (killed, it would take
// the sandbox with it outright).
//
// A signal is passed on as a byte on a pipe whose write end the launcher alone holds,
// read by the sandbox's first process, never as a signal: a command may send the first
// process any signal with any sender and code it claims.
//
// A Ctrl+C reaches the terminal's whole foreground process group. Where the program is
// in it (bwrap), it takes each press itself, and a copy could merge with the next press
// and swallow it; so the launcher marks a press it passes on, and the first process
// sends no copy of one once it has caught a press itself (copy_needed). With nsjail (a
// session of its own) every press reaches the program as the launcher's copy.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <vector>

#include "core/base/error.h"

namespace vesk::sandbox {

// A terminating signal the launcher took, and whether a terminal's key sent it (the
// kernel's code for it, base::sent_by_terminal): a press of Ctrl+C, or Ctrl+\.
struct PassedSignal {
  int sig = 0;
  bool from_terminal = false;
  bool operator==(const PassedSignal&) const = default;
};

// The terminating signals and SIGCHLD blocked in the calling thread (the launcher runs
// no other) for the object's lifetime and read from a descriptor; at its end the mask
// is put back, and a signal still pending takes its ordinary effect.
class LauncherSignals {
 public:
  // Fails with "cannot take the signals: {system error}" (the mask as it was).
  static Result<LauncherSignals> block();

  // Moved, never copied nor assigned.
  LauncherSignals(LauncherSignals&& other) noexcept;
  ~LauncherSignals();

  // The mask before, which every child of the launcher gets.
  const sigset_t& ordinary_mask() const { return ordinary_; }
  // The terminating signals this process ignored when they were taken: the user's
  // choice (nohup, a job started with `&`), which the sandboxed program keeps.
  const sigset_t& ignored() const { return ignored_; }
  // Readable while a blocked signal is pending.
  int fd() const { return fd_; }
  // The write end of the pipe the signals are passed on through (pass_signal_on), the
  // launcher's alone (closed at exec), never blocking.
  int pass_on_fd() const { return pass_[1]; }
  // Hands the pipe's read end on to the sandbox: kept open across exec, named in
  // kLauncherFdVar, and added to `inherited_fds`. Fails with "cannot hand on the
  // signals: {system error}".
  Status hand_on(std::vector<int>& inherited_fds);
  // The pending signals, taken: the terminating ones this process does not ignore, in
  // the order they came (SIGCHLD, which only wakes the wait, is taken and left out).
  std::vector<PassedSignal> take();

 private:
  LauncherSignals(const sigset_t& ordinary, const sigset_t& ignored, int fd, const int pass[2])
      : ordinary_(ordinary), ignored_(ignored), fd_(fd), pass_{pass[0], pass[1]} {}

  sigset_t ordinary_{};
  sigset_t ignored_{};
  int fd_ = -1;
  int pass_[2] = {-1, -1};  // fd_ and pass_ are -1 in one moved from
};

// Names, in the environment of the backend and the sandboxed program, the terminating
// signals the user had the launcher ignore (LauncherSignals::ignored), as numbers
// separated by commas: the backend ignores them all, which hides the user's choice.
inline constexpr const char* kIgnoredSignalsVar = "VESK_IGNORED_SIGNALS";

// Sets kIgnoredSignalsVar to the terminating signals in `ignored`, or unsets it when
// there are none.
void name_ignored_signals(const sigset_t& ignored);

// In the sandboxed program: the terminating signals kIgnoredSignalsVar names, the
// variable unset (commands do not inherit it). Empty without it.
sigset_t take_ignored_signals();

// Names, in the sandboxed program's environment, the read end of the pipe whose write
// end only the launcher holds: it carries the signals the launcher passes on, one byte
// each (the signal's number), and reads as ended once the launcher is gone.
inline constexpr const char* kLauncherFdVar = "VESK_LAUNCHER_FD";

// In the sandboxed program's first process: the descriptor kLauncherFdVar names (above
// standard error), made close-on-exec and non-blocking, the variable unset; else -1.
int take_launcher_fd();

// Whether the launcher whose pipe `fd` is (take_launcher_fd) is gone, its end closed: a
// program started after the launcher died, which no parent-death signal ends, ends on it.
bool launcher_gone(int fd);

// In the first process: the terminating signals the launcher passed on through its
// pipe `fd` not yet taken, in order; `gone` set once its end is closed and all read.
std::vector<PassedSignal> take_passed_on(int fd, bool& gone);

// In the first process: whether the program is to be sent `passed`, given whether the
// first process has caught a Ctrl+C itself (`caught_a_press`): once it has, every press
// passed on is one the program, in the same process group, took itself (the first
// process takes its pending signals before it reads the launcher's copy).
constexpr bool copy_needed(const PassedSignal& passed, bool caught_a_press) {
  return !(passed.sig == SIGINT && passed.from_terminal && caught_a_press);
}

// In the backend's child, between fork and exec (async-signal-safe): the terminating
// signals ignored (until the program installs its handlers), every other signal at its
// default (SIGCHLD above all) but SIGXFSZ, kept ignored as outside, and the mask
// `ordinary`.
void prepare_backend_signals(const sigset_t& ordinary);

// What pass_signal_on looks at: the processes whose parent is a process, and whether
// a process has a handler for a signal (its "SigCgt" mask). Tests give their own.
struct ProcessView {
  std::function<std::vector<pid_t>(pid_t parent)> children_of;
  std::function<bool(pid_t pid, int sig)> catches;
};
// The view /proc gives.
ProcessView proc_view();

// Passes `passed` on to the run under the backend `backend`: as a byte on the pipe
// `pass_on_fd`, once the backend's child (the sandbox's first process, which reads the
// pipe) has a handler for it. Before that, or when the byte cannot be written, the
// backend is killed (SIGKILL, as it ignores `sig`), which ends the sandbox as the signal
// would have ended the program so early; true then. A `backend` of 1 or less is none:
// nothing is sent or written.
bool pass_signal_on(pid_t backend, PassedSignal passed, int pass_on_fd,
                    const ProcessView& view = proc_view());

// Kills (SIGKILL) and reaps every child the calling process still has in a PID
// namespace below its own, until it has none left there (true) or `bound` has passed
// (false); what it reaps meanwhile may be any of its children. For the launcher, a
// subreaper: what the backend left is its child then, while a child in its own
// namespace (one it had before it exec'd the launcher, a wrapper's job) is left alone.
bool end_children_left(std::chrono::milliseconds bound);

}  // namespace vesk::sandbox
