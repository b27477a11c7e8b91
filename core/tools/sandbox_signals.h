// The launcher's signals while the backend runs: the terminating signals the launcher
// receives are passed on to the backend, and Ctrl+C on a terminal is left to the
// sandboxed program, which gets it from the terminal itself.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <iterator>

namespace vesk::tools {

// Passes the terminating signals (SIGINT, SIGTERM, SIGHUP, SIGQUIT) this process
// receives on to `pid` for the object's lifetime, but for one this process ignores
// (Ctrl+C on a terminal, which reaches the backend by itself); the handlers before are
// put back after. One at a time: the handler finds the process in a global.
class SignalsToBackend {
 public:
  explicit SignalsToBackend(pid_t pid);
  ~SignalsToBackend();
  SignalsToBackend(const SignalsToBackend&) = delete;
  SignalsToBackend& operator=(const SignalsToBackend&) = delete;

 private:
  static constexpr int kForwarded[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  struct sigaction previous_[std::size(kForwarded)] {};
  bool set_[std::size(kForwarded)] = {};
};

// Ctrl+C on a terminal goes to its whole foreground process group: bwrap, which passes
// no signal on and would die of it (taking the sandbox with it), and the sandboxed
// program, which interrupts its turn. So when this process is in the foreground group
// of its terminal, SIGINT is ignored from here on, which bwrap inherits; the program
// installs handlers of its own. Elsewhere a SIGINT sent to the launcher still ends it.
void leave_ctrl_c_to_the_sandboxed_program();

}  // namespace vesk::tools
