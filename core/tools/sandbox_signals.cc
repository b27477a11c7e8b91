/*
 * Passes signals sent to the launcher on to one backend process, through a handler that finds its
 * target in a global pid, so only one SignalsToBackend can be in use at a time. SIGINT is
 * forwarded only if leave_ctrl_c_to_the_sandboxed_program() has not set it to ignored before
 * construction.
 */
#include "core/tools/sandbox_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace vesk::tools {
namespace {

// The backend run while the launcher waits: the terminating signals this process gets
// are passed on to it.
volatile sig_atomic_t g_backend = 0;

extern "C" void pass_signal_to_backend(int sig) {
  const int saved = errno;
  // With pid 0, kill would signal the launcher's own process group.
  if (g_backend > 0) ::kill(static_cast<pid_t>(g_backend), sig);
  errno = saved;
}

}  // namespace

SignalsToBackend::SignalsToBackend(pid_t pid) {
  // Set before the handlers go in, so the first signal already has a target.
  g_backend = pid;
  struct sigaction sa {};
  sa.sa_handler = pass_signal_to_backend;
  sigemptyset(&sa.sa_mask);
  for (size_t i = 0; i < std::size(kForwarded); ++i) {
    struct sigaction current {};
    ::sigaction(kForwarded[i], nullptr, &current);
    // A signal ignored on entry, as SIGHUP is under nohup, stays ignored.
    if (current.sa_handler == SIG_IGN) continue;
    ::sigaction(kForwarded[i], &sa, &previous_[i]);
    set_[i] = true;
  }
}

SignalsToBackend::~SignalsToBackend() {
  for (size_t i = 0; i < std::size(kForwarded); ++i) {
    if (set_[i]) ::sigaction(kForwarded[i], &previous_[i], nullptr);
  }
  g_backend = 0;
}

void leave_ctrl_c_to_the_sandboxed_program() {
  const int tty = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (tty < 0) return;  // no controlling terminal
  // If tcgetpgrp fails, its -1 matches no group and SIGINT stays as it was.
  const bool foreground = ::tcgetpgrp(tty) == ::getpgrp();
  ::close(tty);
  if (foreground) ::signal(SIGINT, SIG_IGN);
}

}  // namespace vesk::tools
