#include "core/tools/sandbox_launch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/tools/sandbox_signals.h"

namespace vesk::tools {

Result<int> run_backend(const std::string& program, std::span<const std::string> argv,
                        std::vector<Placeholder> placeholders, LauncherSignals& signals) {
  std::vector<char*> ptrs;
  for (const std::string& a : argv) ptrs.push_back(const_cast<char*>(a.c_str()));
  ptrs.push_back(nullptr);
  auto remove_all = [&] { placeholders.clear(); };
  auto failed = [&](int e) {
    remove_all();
    return fail(Error(fmt::format("exec({}) failed: {}", program, std::strerror(e)), e));
  };
  // The child reports a failed exec here; a successful one closes it.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return failed(errno);
  const pid_t parent = ::getpid();
  const sigset_t& ordinary = signals.ordinary_mask();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The backend dies with the launcher (killed, say), and the sandbox with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    // The launcher's blocked signals are its own: the backend, and the program it
    // starts, take signals as programs do.
    ::sigprocmask(SIG_SETMASK, &ordinary, nullptr);
    ::execv(program.c_str(), ptrs.data());
    const int e = errno;
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  const int fork_error = errno;
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return failed(fork_error);
  }
  int exec_error = 0;
  ssize_t got;
  while ((got = ::read(report[0], &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  // Waits for the backend, passing on the signals that come meanwhile (and those that
  // came while the launcher started); SIGCHLD wakes the wait when it ends.
  int status = 0;
  for (;;) {
    const pid_t ended = ::waitpid(pid, &status, WNOHANG);
    if (ended == pid || (ended < 0 && errno != EINTR)) break;
    pollfd wake{signals.fd(), POLLIN, 0};
    if (ended == 0 && ::poll(&wake, 1, -1) < 0 && errno != EINTR) {
      // Nothing to wait on: wait for the backend alone.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    for (const int sig : signals.take()) pass_signal_on(pid, sig);
  }
  if (got == static_cast<ssize_t>(sizeof exec_error)) return failed(exec_error);
  remove_all();
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace vesk::tools
