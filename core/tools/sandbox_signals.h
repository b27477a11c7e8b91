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

#include <vector>

#include "core/base/error.h"

namespace vesk::tools {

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
  // Readable while a blocked signal is pending.
  int fd() const { return fd_; }
  // The pending signals, taken: the terminating ones this process does not ignore, in
  // the order they came (SIGCHLD, which only wakes the wait, is taken and left out).
  std::vector<int> take();

 private:
  LauncherSignals(const sigset_t& ordinary, int fd) : ordinary_(ordinary), fd_(fd) {}

  sigset_t ordinary_{};
  int fd_ = -1;
  bool active_ = true;
};

// In the backend's child, between fork and exec (async-signal-safe): the terminating
// signals ignored, which the program the backend starts inherits until it installs handlers of
// its own, and the mask `ordinary`.
void prepare_backend_signals(const sigset_t& ordinary);

// Passes `sig` on to the run under the backend `backend`: to the backend's child that
// has a handler for it (the sandboxed program, the first process of its sandbox, which
// passes it on to the program proper). Before there is one, the backend is killed
// (SIGKILL, as it ignores `sig`), which ends the sandbox as the signal would have ended
// the program so early; true then.
bool pass_signal_on(pid_t backend, int sig);

// Ctrl+C on a terminal goes to its whole foreground process group: the backend, which
// ignores it, and the sandboxed program, which interrupts its turn; passed on as well,
// the program would take one Ctrl+C for two, and leave. So when this process is in the
// foreground group of its terminal, SIGINT is ignored from here on and not passed on;
// elsewhere a SIGINT sent to the launcher is passed on.
void leave_ctrl_c_to_the_sandboxed_program();

}  // namespace vesk::tools
