#include "core/sandbox/sandbox_check.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace vesk::sandbox {

namespace {

// An answer: the number of the request answered, then the text of a failed check (none
// when it passed). One packet.
struct Answer {
  uint32_t number = 0;
  char failure[CheckFailure::kMaxText];
};

}  // namespace

CheckFailure::CheckFailure(std::string_view text) noexcept
    : size_(std::min(text.size(), kMaxText)) {
  std::memcpy(text_, text.data(), size_);
}

std::optional<CheckFailure> run_check(const std::function<void()>& check) noexcept {
  // Nothing in the handlers allocates: a check that ran out of memory is said as well.
  try {
    check();
    return std::nullopt;
  } catch (const std::exception& e) {
    return CheckFailure(e.what());
  } catch (...) {
    return CheckFailure("unknown exception");
  }
}

Result<CheckChannel> CheckChannel::open(std::vector<int>& inherited_fds) {
  const auto failed = [](int error) {
    return fail(Error::from_errno("cannot open the channel of the check after each command",
                                  error));
  };
  // Each request and answer is one packet: a read never takes half of one.
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return failed(errno);
  CheckChannel channel(ends[0], ends[1]);
  if (::fcntl(ends[1], F_SETFD, 0) != 0 || ::fcntl(ends[0], F_SETFL, O_NONBLOCK) != 0 ||
      ::setenv(kGitCheckFdVar, std::to_string(ends[1]).c_str(), 1) != 0) {
    return failed(errno);
  }
  inherited_fds.push_back(ends[1]);
  return channel;
}

CheckChannel::CheckChannel(CheckChannel&& other) noexcept
    : launcher_fd_(std::exchange(other.launcher_fd_, -1)),
      program_fd_(std::exchange(other.program_fd_, -1)) {}

CheckChannel::~CheckChannel() {
  if (launcher_fd_ >= 0) ::close(launcher_fd_);
  if (program_fd_ >= 0) ::close(program_fd_);
}

bool CheckChannel::serve(const std::function<void()>& check) {
  // The program's end stays open here too while the backend starts; once it has the
  // descriptor, this process needs its own copy no more, and the program's end going
  // away then reads as the end of the channel.
  if (program_fd_ >= 0) {
    ::close(program_fd_);
    program_fd_ = -1;
  }
  uint32_t last = 0;
  bool asked = false;
  for (;;) {
    uint32_t number = 0;
    const ssize_t n = ::recv(launcher_fd_, &number, sizeof number, 0);
    if (n == static_cast<ssize_t>(sizeof number)) {
      last = number;
      asked = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n > 0) continue;  // not a request: passed over
    if (!asked) return false;  // the program's end is closed
    break;
  }
  if (!asked) return true;
  Answer answer;
  answer.number = last;
  size_t size = sizeof answer.number;
  if (const std::optional<CheckFailure> failed = run_check(check)) {
    // Never empty: an empty text would read as a passed check.
    const std::string_view text = failed->text().empty() ? "no reason given" : failed->text();
    std::memcpy(answer.failure, text.data(), text.size());
    size += text.size();
  }
  while (::send(launcher_fd_, &answer, size, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
  return true;
}

std::shared_ptr<LauncherCheck> LauncherCheck::take_from_environment() {
  const char* named = std::getenv(kGitCheckFdVar);
  if (!named) return nullptr;
  const std::string text(named);
  ::unsetenv(kGitCheckFdVar);  // commands do not inherit it
  int fd = -1;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), fd);
  if (error != std::errc() || end != text.data() + text.size() || fd <= STDERR_FILENO) {
    return nullptr;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return nullptr;
  (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return std::make_shared<LauncherCheck>(fd, kCheckAnswerBound);
}

LauncherCheck::~LauncherCheck() { ::close(fd_); }

Status LauncherCheck::after_command() const {
  const std::lock_guard lock(mutex_);
  const uint32_t number = ++asked_;
  while (::send(fd_, &number, sizeof number, MSG_NOSIGNAL) < 0) {
    if (errno == EINTR) continue;
    if (errno == EPIPE || errno == ECONNRESET) return fail("the launcher is gone");
    return fail(Error::from_errno("cannot ask the launcher", errno));
  }
  const auto deadline = std::chrono::steady_clock::now() + bound_;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd answer{fd_, POLLIN, 0};
    const int ready = left.count() > 0 ? ::poll(&answer, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return fail(Error::from_errno("cannot ask the launcher", errno));
    if (ready == 0) {
      return failf("the launcher did not answer within {} seconds",
                   std::chrono::duration_cast<std::chrono::seconds>(bound_).count());
    }
    Answer got;
    const ssize_t n = ::recv(fd_, &got, sizeof got, MSG_DONTWAIT);
    if (n == 0) return fail("the launcher is gone");
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) return fail(Error::from_errno("cannot ask the launcher", errno));
    // An answer to a request that was given up on is passed over.
    if (n < static_cast<ssize_t>(sizeof got.number) || got.number != number) continue;
    const size_t text_size = static_cast<size_t>(n) - sizeof got.number;
    if (text_size == 0) return {};
    return failf("the launcher's check failed: {}", std::string_view(got.failure, text_size));
  }
}

}  // namespace vesk::sandbox
