#include "core/sandbox/sandbox_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ranges>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "core/base/send_signal.h"
#include "core/base/signal_origin.h"
#include "core/sandbox/sandbox_mount_check.h"
#include "core/tools/process.h"
#include "core/tools/signal_state.h"

namespace vesk::sandbox {
namespace {

bool terminating(int sig) {
  return std::ranges::find(tools::kTerminatingSignals, sig) != std::end(tools::kTerminatingSignals);
}

// `text` when it is a whole decimal number.
std::optional<int> number_in(std::string_view text) {
  int n = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// The bit of a byte on the launcher's pipe that marks a signal a terminal's key sent;
// the rest is the signal's number.
constexpr int kFromTerminalBit = 0x80;

// Up to `max` bytes of the file `name` of process `pid` ("self" for this one) in /proc; empty
// when it cannot be read.
std::string read_proc(const std::string& pid, const char* name, size_t max) {
  std::ifstream in("/proc/" + pid + "/" + name, std::ios::binary);
  std::string text(max, '\0');
  in.read(text.data(), static_cast<std::streamsize>(max));
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

// The rest of the line of /proc/<pid>/status that starts with `key` (as "SigCgt:"); empty when
// there is none.
std::string status_line(const std::string& pid, std::string_view key) {
  const std::string status = read_proc(pid, "status", 16384);
  const size_t at = status.find("\n" + std::string(key));
  if (at == std::string::npos) return {};
  const size_t from = at + 1 + key.size();
  return status.substr(from, status.find('\n', from) - from);
}

// The parent of process `pid`, from /proc/<pid>/stat: past the command name (which may
// hold anything, parentheses and spaces included), the state, then the parent.
std::optional<pid_t> parent_of(pid_t pid) {
  const std::string stat = read_proc(std::to_string(pid), "stat", 4096);
  const size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  int parent = 0;
  if (std::sscanf(stat.c_str() + name_end + 1, " %*c %d", &parent) != 1) return std::nullopt;
  return static_cast<pid_t>(parent);
}

// Whether process `pid` has a handler for `sig` (its "SigCgt" mask).
bool catches(pid_t pid, int sig) {
  unsigned long long mask = 0;
  return std::sscanf(status_line(std::to_string(pid), "SigCgt:").c_str(), " %llx", &mask) == 1 &&
         sig >= 1 && sig <= 64 && ((mask >> (sig - 1)) & 1) != 0;
}

// How deep in nested PID namespaces process `pid` lies (the numbers of its "NSpid" line);
// 0 when that cannot be read.
size_t pid_namespace_depth(const std::string& pid) {
  std::istringstream line(status_line(pid, "NSpid:"));
  size_t depth = 0;
  for (long number; line >> number;) ++depth;
  return depth;
}

// The processes whose parent is `parent`.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::optional<pid_t> pid = number_in(it->path().filename().native());
    if (pid && parent_of(*pid) == parent) out.push_back(*pid);
  }
  return out;
}

// Sends `sig` to `pid` while it is still a child of `parent`: through a process
// descriptor, so that the number cannot have passed to another process between the
// check and the signal (plain kill where the kernel has no process descriptors).
bool signal_child(pid_t parent, pid_t pid, int sig) {
  if (!base::signallable(pid)) return false;
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return errno == ENOSYS && base::send_signal(pid, sig);
  const bool sent = parent_of(pid) == parent && base::send_signal_through(static_cast<int>(fd), sig);
  ::close(static_cast<int>(fd));
  return sent;
}

}  // namespace

Result<LauncherSignals> LauncherSignals::block() {
  // The terminating signals, and SIGCHLD, which wakes the wait when the backend ends.
  sigset_t taken;
  sigset_t ignored;
  sigemptyset(&taken);
  sigemptyset(&ignored);
  sigaddset(&taken, SIGCHLD);
  for (int sig : tools::kTerminatingSignals) {
    sigaddset(&taken, sig);
    if (tools::signal_ignored(sig)) sigaddset(&ignored, sig);
  }
  sigset_t ordinary;
  if (const int rc = ::pthread_sigmask(SIG_BLOCK, &taken, &ordinary); rc != 0) {
    return failf("cannot take the signals: {}", std::strerror(rc));
  }
  const int fd = ::signalfd(-1, &taken, SFD_NONBLOCK | SFD_CLOEXEC);
  int pass[2] = {-1, -1};
  if (fd < 0 || ::pipe2(pass, O_CLOEXEC) != 0 ||
      ::fcntl(pass[1], F_SETFL, O_NONBLOCK) != 0) {
    const int error = errno;
    for (const int open : {fd, pass[0], pass[1]}) {
      if (open >= 0) ::close(open);
    }
    ::pthread_sigmask(SIG_SETMASK, &ordinary, nullptr);
    return failf("cannot take the signals: {}", std::strerror(error));
  }
  return LauncherSignals(ordinary, ignored, fd, pass);
}

LauncherSignals::LauncherSignals(LauncherSignals&& other) noexcept
    : ordinary_(other.ordinary_), ignored_(other.ignored_), fd_(std::exchange(other.fd_, -1)),
      pass_{std::exchange(other.pass_[0], -1), std::exchange(other.pass_[1], -1)} {}

LauncherSignals::~LauncherSignals() {
  if (fd_ < 0) return;
  for (const int fd : {fd_, pass_[0], pass_[1]}) ::close(fd);
  ::pthread_sigmask(SIG_SETMASK, &ordinary_, nullptr);
}

Status LauncherSignals::hand_on(std::vector<int>& inherited_fds) {
  if (::fcntl(pass_[0], F_SETFD, 0) != 0 ||
      ::setenv(kLauncherFdVar, std::to_string(pass_[0]).c_str(), 1) != 0) {
    return failf("cannot hand on the signals: {}", std::strerror(errno));
  }
  inherited_fds.push_back(pass_[0]);
  return {};
}

std::vector<PassedSignal> LauncherSignals::take() {
  std::vector<PassedSignal> out;
  signalfd_siginfo info;
  for (;;) {
    const ssize_t n = ::read(fd_, &info, sizeof info);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof info)) return out;  // none left
    const int sig = static_cast<int>(info.ssi_signo);
    if (sig == SIGCHLD || tools::signal_ignored(sig)) continue;
    out.push_back({sig, base::sent_by_terminal(info.ssi_code)});
  }
}

void name_ignored_signals(const sigset_t& ignored) {
  std::string names;
  for (int sig : tools::kTerminatingSignals) {
    if (sigismember(&ignored, sig) == 1) names += (names.empty() ? "" : ",") + std::to_string(sig);
  }
  if (names.empty()) {
    ::unsetenv(kIgnoredSignalsVar);
  } else {
    ::setenv(kIgnoredSignalsVar, names.c_str(), 1);
  }
}

sigset_t take_ignored_signals() {
  sigset_t out;
  sigemptyset(&out);
  const char* named = std::getenv(kIgnoredSignalsVar);
  const std::string text = named ? named : "";
  ::unsetenv(kIgnoredSignalsVar);
  for (const auto item : std::views::split(text, ',')) {
    // Only a terminating signal: no other may be kept ignored this way.
    const std::optional<int> sig = number_in(std::string_view(item.begin(), item.end()));
    if (sig && terminating(*sig)) sigaddset(&out, *sig);
  }
  return out;
}

int take_launcher_fd() {
  const char* named = std::getenv(kLauncherFdVar);
  const std::optional<int> fd = named ? descriptor_number(named) : std::nullopt;
  ::unsetenv(kLauncherFdVar);
  if (!fd || ::fcntl(*fd, F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(*fd, F_SETFL, O_NONBLOCK) != 0) {
    return -1;
  }
  return *fd;
}

bool launcher_gone(int fd) {
  pollfd pipe_end{fd, POLLIN, 0};
  int ready;
  while ((ready = ::poll(&pipe_end, 1, 0)) < 0 && errno == EINTR) {
  }
  // Bytes still unread keep it readable: it is gone once the launcher's end is closed.
  return ready == 1 && (pipe_end.revents & (POLLHUP | POLLERR)) != 0;
}

std::vector<PassedSignal> take_passed_on(int fd, bool& gone) {
  std::vector<PassedSignal> out;
  unsigned char bytes[64];
  for (;;) {
    const ssize_t n = ::read(fd, bytes, sizeof bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) gone = true;
    if (n <= 0) return out;
    for (const unsigned char byte : std::span(bytes, static_cast<size_t>(n))) {
      const int sig = byte & ~kFromTerminalBit;
      if (terminating(sig)) out.push_back({sig, (byte & kFromTerminalBit) != 0});
    }
  }
}

void prepare_backend_signals(const sigset_t& ordinary) {
  tools::reset_signal_dispositions(tools::KeptIgnored::FileSize);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (int sig : tools::kTerminatingSignals) ::sigaction(sig, &ignore, nullptr);
  ::sigprocmask(SIG_SETMASK, &ordinary, nullptr);
}

ProcessView proc_view() { return ProcessView{children_of, catches}; }

bool pass_signal_on(pid_t backend, PassedSignal passed, int pass_on_fd, const ProcessView& view) {
  const int sig = passed.sig;
  // No backend of ours: the "children" of 0 are processes entered into this PID
  // namespace from outside it, of 1 every orphan.
  if (!base::signallable(backend)) return false;
  const std::vector<pid_t> children = view.children_of(backend);
  if (std::ranges::any_of(children, [&](pid_t child) { return view.catches(child, sig); })) {
    const char byte = static_cast<char>(passed.from_terminal ? sig | kFromTerminalBit : sig);
    ssize_t n;
    while ((n = ::write(pass_on_fd, &byte, 1)) < 0 && errno == EINTR) {
    }
    if (n == 1) return false;
  }
  (void)base::send_signal(backend, SIGKILL);
  return true;
}

bool end_children_left(std::chrono::milliseconds bound) {
  const pid_t self = ::getpid();
  // Where the kernel names no namespaces, every child is taken for the sandbox's.
  const size_t own_depth = pid_namespace_depth("self");
  const auto end = std::chrono::steady_clock::now() + bound;
  for (;;) {
    pid_t reaped;
    while ((reaped = ::waitpid(-1, nullptr, WNOHANG)) > 0) {
    }
    if (reaped < 0 && errno == ECHILD) return true;
    if (reaped < 0 && errno != EINTR) return false;
    // One that is a child now and not yet ended (a killed one ends at once).
    std::vector<pid_t> left = children_of(self);
    std::erase_if(left, [&](pid_t child) {
      return own_depth != 0 && pid_namespace_depth(std::to_string(child)) <= own_depth;
    });
    if (left.empty()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    for (const pid_t child : left) (void)signal_child(self, child, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace vesk::sandbox
