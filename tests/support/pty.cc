#include "core/base/send_signal.h"
#include "tests/support/pty.h"
#include "tests/support/run_program.h"
#include "tests/support/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vesk::test_support {
namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds left_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

}  // namespace

PtyProcess::PtyProcess(const std::vector<std::string>& argv,
                       const std::map<std::string, std::string>& env,
                       const std::filesystem::path& cwd) {
  // Everything the child needs is built before the fork: between fork and exec a
  // multithreaded parent's child may only make async-signal-safe calls.
  const ChildArgs child(argv, env);
  const std::string dir = cwd.string();

  // A line-editing terminal that turns Ctrl+C into SIGINT and Ctrl+D into the end of
  // input, without echo: the output is the program's alone.
  termios tio{};
  tio.c_iflag = ICRNL | IXON;
  tio.c_oflag = OPOST | ONLCR;
  tio.c_cflag = CS8 | CREAD;
  tio.c_lflag = ISIG | ICANON | IEXTEN;
  tio.c_cc[VINTR] = 0x03;
  tio.c_cc[VEOF] = 0x04;
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  cfsetispeed(&tio, B38400);
  cfsetospeed(&tio, B38400);
  winsize size{24, 80, 0, 0};

  pid_ = ::forkpty(&master_, nullptr, &tio, &size);
  if (pid_ < 0) throw std::runtime_error(std::string("forkpty failed: ") + std::strerror(errno));
  if (pid_ == 0) {
    take_default_signals_in_child();
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execve(child.argv()[0], child.argv(), child.envp());
    ::_exit(127);
  }
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);
}

PtyProcess::~PtyProcess() {
  if (pid_ > 0 && !status_) {
    base::send_signal(pid_, SIGKILL);
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
  }
  if (master_ >= 0) ::close(master_);
}

void PtyProcess::type(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(master_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      throw std::runtime_error(std::string("write to terminal failed: ") + std::strerror(errno));
    text.remove_prefix(static_cast<size_t>(n));
  }
}

bool PtyProcess::press_ctrl_c() {
  type("\x03");
  // Polling the far side with no line to read there waits until the kernel's worker has
  // handed what was typed to the line discipline, which sends the SIGINT as it does so.
  const int far = ::open(::ptsname(master_), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (far < 0) return false;
  pollfd fd{far, POLLIN, 0};
  (void)::poll(&fd, 1, 0);
  ::close(far);
  return wait_signal_taken(pid_, SIGINT);
}

bool PtyProcess::read_some(std::chrono::milliseconds timeout) {
  pollfd fd{master_, POLLIN, 0};
  const int ready = ::poll(&fd, 1, static_cast<int>(timeout.count()));
  if (ready <= 0) return ready == 0 || errno == EINTR;
  char buf[4096];
  const ssize_t n = ::read(master_, buf, sizeof buf);
  if (n > 0) {
    output_.append(buf, static_cast<size_t>(n));
    return true;
  }
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  return false;  // EIO: every copy of the terminal's far side is closed
}

bool PtyProcess::wait_for(std::string_view text, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (const size_t at = output_.find(text, matched_); at != std::string::npos) {
      matched_ = at + text.size();
      return true;
    }
    if (Clock::now() >= deadline || !read_some(left_until(deadline))) return false;
  }
}

std::optional<int> PtyProcess::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  bool open = true;
  while (!status_) {
    int raw = 0;
    const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      status_ = exit_code(raw);
      break;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    // The output ends before the process is reaped; until then the read is the wait.
    if (open) {
      open = read_some(std::min(left_until(deadline), std::chrono::milliseconds(50)));
    } else {
      ::poll(nullptr, 0, 10);
    }
  }
  // What the process wrote last is still in the terminal.
  while (open) {
    pollfd fd{master_, POLLIN, 0};
    if (::poll(&fd, 1, 0) <= 0) break;
    open = read_some(std::chrono::milliseconds(0));
  }
  return status_;
}

}  // namespace vesk::test_support
