#include "core/sandbox/sandbox_check.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/base/text.h"

namespace vesk::sandbox {

namespace {

// An answer, one packet: the number of the last request answered, whether the check
// failed, then the text of the failure, or the check's lines one after the other
// (each ended by a line break).
struct Answer {
  uint32_t number = 0;
  uint8_t failed = 0;
  char text[std::max(CheckFailure::kMaxText, kAnswerLinesMax + 64)];
};
constexpr size_t kAnswerHead = offsetof(Answer, text);

// Whether request `a` was sent no later than `b` (numbers wrap around).
bool not_after(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) <= 0; }

// Reads every request waiting on `fd`: whether any came, and the number of the last
// that wants an answer in `last` (left alone when none does). `closed` at the end of
// the channel.
bool take_requests(int fd, std::optional<uint32_t>& last, bool& closed) {
  bool asked = false;
  for (;;) {
    uint32_t number = 0;
    const ssize_t n = ::recv(fd, &number, sizeof number, MSG_DONTWAIT);
    if (n == static_cast<ssize_t>(sizeof number)) {
      asked = true;
      if (number != kBackgroundRequest) last = number;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) continue;  // not a request: passed over
    closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    return asked;
  }
}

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

bool CheckChannel::serve(const CheckLines& check,
                         const std::function<void(bool answered)>& starts) {
  // The program's end stays open here too while the backend starts; once it has the
  // descriptor, this process needs its own copy no more, and the program's end going
  // away then reads as the end of the channel.
  if (program_fd_ >= 0) {
    ::close(program_fd_);
    program_fd_ = -1;
  }
  std::optional<uint32_t> last;
  bool closed = false;
  if (!take_requests(launcher_fd_, last, closed)) return !closed;
  if (starts) starts(last.has_value());
  std::vector<std::string> lines;
  const std::optional<CheckFailure> failed = run_check([&] { lines = check(); });
  if (last) answer(*last, failed, lines);
  return true;
}

void CheckChannel::answer(uint32_t number, const std::optional<CheckFailure>& failed,
                          const std::vector<std::string>& lines) {
  Answer answer;
  answer.number = number;
  size_t size = 0;
  if (failed) {
    // Never empty: an empty text would read as a passed check.
    const std::string_view text = failed->text().empty() ? "no reason given" : failed->text();
    std::memcpy(answer.text, text.data(), text.size());
    size = text.size();
    answer.failed = 1;
  } else {
    // As many whole lines as fit, then how many more there are.
    size_t taken = 0;
    for (const std::string& line : lines) {
      const std::string_view cut = text::prefix_bytes(line, kAnswerLinesMax - 1);
      if (size + cut.size() + 1 > kAnswerLinesMax) break;
      std::memcpy(answer.text + size, cut.data(), cut.size());
      size += cut.size();
      answer.text[size++] = '\n';
      ++taken;
    }
    if (taken < lines.size()) {
      const auto more = fmt::format_to_n(answer.text + size, sizeof answer.text - size,
                                         "({} more lines on the terminal)\n",
                                         lines.size() - taken);
      size += std::min(static_cast<size_t>(more.size), sizeof answer.text - size);
    }
  }
  while (::send(launcher_fd_, &answer, kAnswerHead + size, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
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
  auto check = std::make_shared<LauncherCheck>(fd, kCheckAnswerBound);
  if (const char* n = std::getenv(kReadOnlyGitVar)) {
    const std::string_view count(n);
    (void)std::from_chars(count.data(), count.data() + count.size(),
                          check->read_only_repositories_);
    ::unsetenv(kReadOnlyGitVar);
  }
  return check;
}

CallNotes LauncherCheck::notes(std::string_view output) const {
  CallNotes out;
  if (read_only_repositories_ == 0) return out;
  if (!start_said_.exchange(true)) out.start = read_only_git_line(read_only_repositories_);
  out.refused = refused_git_write_line(output);
  return out;
}

std::string read_only_git_line(size_t repositories) {
  return fmt::format("the git directories of {} repositories are read-only in this sandboxed "
                     "run: commits, branches and stashes are the user's to make",
                     repositories);
}

std::optional<std::string> refused_git_write_line(std::string_view output) {
  // git names the file it could not write: "fatal: Unable to create
  // '/w/.git/index.lock': Read-only file system", "error: could not lock config file
  // .git/config: Read-only file system".
  while (!output.empty()) {
    const size_t end = output.find('\n');
    const std::string_view line = output.substr(0, end);
    output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
    if (line.find(".git") == std::string_view::npos) continue;
    const size_t create = line.find("Unable to create '");
    if (line.find("Read-only file system") != std::string_view::npos ||
        (create != std::string_view::npos && line.find(".lock'", create) != std::string_view::npos)) {
      return "a write into a git directory was refused: git directories are read-only in this "
             "sandboxed run; the user can run the command in their own terminal";
    }
  }
  return std::nullopt;
}

LauncherCheck::~LauncherCheck() { ::close(fd_); }

// One request while it waits: filled by whichever thread reads its answer.
struct LauncherCheck::Waiter {
  uint32_t number = 0;
  std::optional<Result<std::vector<std::string>>> outcome;
};

bool LauncherCheck::read_answer(std::unique_lock<std::mutex>& lock,
                                std::chrono::steady_clock::time_point deadline) const {
  // Every request still waiting gets `outcome`.
  const auto to_all = [&](Result<std::vector<std::string>> outcome) {
    for (Waiter* w : waiting_) w->outcome = outcome;
    waiting_.clear();
    return true;
  };
  Answer got;
  ssize_t n = -1;
  int error = 0;  // a failure of the socket itself
  lock.unlock();
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{fd_, POLLIN, 0};
    const int polled = left.count() > 0 ? ::poll(&ready, 1, static_cast<int>(left.count())) : 0;
    if (polled < 0 && errno == EINTR) continue;
    if (polled < 0) error = errno;
    if (polled <= 0) break;
    n = ::recv(fd_, &got, sizeof got, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) error = errno;
    break;
  }
  lock.lock();
  if (n == 0) return to_all(fail("the launcher is gone"));
  if (error != 0) return to_all(fail(Error::from_errno("cannot ask the launcher", error)));
  if (n < static_cast<ssize_t>(kAnswerHead)) return false;
  const std::string_view text(got.text, static_cast<size_t>(n) - kAnswerHead);
  Result<std::vector<std::string>> outcome;
  if (got.failed) {
    outcome = failf("the launcher's check failed: {}", text);
  } else {
    std::vector<std::string> lines;
    for (std::string_view rest = text; !rest.empty();) {
      const size_t end = std::min(rest.find('\n'), rest.size());
      lines.emplace_back(rest.substr(0, end));
      rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    outcome = std::move(lines);
  }
  // Every request up to the one it names; an answer to requests given up on reaches
  // none (their threads are gone from the list).
  std::erase_if(waiting_, [&](Waiter* w) {
    if (!not_after(w->number, got.number)) return false;
    w->outcome = outcome;
    return true;
  });
  return true;
}

Result<std::vector<std::string>> LauncherCheck::after_command() const {
  std::unique_lock lock(mutex_);
  Waiter me;
  me.number = ++asked_;
  if (me.number == kBackgroundRequest) me.number = ++asked_;
  // Sent while the lock is held: the requests reach the launcher in the order of
  // their numbers.
  while (::send(fd_, &me.number, sizeof me.number, MSG_NOSIGNAL) < 0) {
    if (errno == EINTR) continue;
    ++failures_;
    if (errno == EPIPE || errno == ECONNRESET) return fail("the launcher is gone");
    return fail(Error::from_errno("cannot ask the launcher", errno));
  }
  waiting_.push_back(&me);
  const auto deadline = std::chrono::steady_clock::now() + bound_;
  while (!me.outcome) {
    bool in_time = true;
    if (!reading_) {
      reading_ = true;
      in_time = read_answer(lock, deadline);
      reading_ = false;
      answered_.notify_all();  // a thread still waiting reads next
    } else {
      in_time = answered_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    }
    if (!me.outcome && !in_time && std::chrono::steady_clock::now() >= deadline) {
      std::erase(waiting_, &me);
      me.outcome = failf("the launcher did not answer within {} seconds",
                         std::chrono::duration_cast<std::chrono::seconds>(bound_).count());
    }
  }
  if (!*me.outcome) ++failures_;
  return std::move(*me.outcome);
}

size_t LauncherCheck::waiting() const {
  const std::lock_guard lock(mutex_);
  return waiting_.size();
}

int background_check_fd() {
  const char* named = std::getenv(kGitCheckFdVar);
  if (!named) return -1;
  const std::string_view text(named);
  int fd = -1;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), fd);
  if (error != std::errc() || end != text.data() + text.size() || fd <= STDERR_FILENO) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return -1;
  // The first process runs no program; what it starts (the program) takes its own.
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  return own;
}

void ask_in_background(int fd) noexcept {
  if (fd < 0) return;
  const uint32_t number = kBackgroundRequest;
  while (::send(fd, &number, sizeof number, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno == EINTR) {
  }
}

bool others_running(int program) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return true;
  const long self = ::getpid();
  bool found = false;
  while (const dirent* entry = ::readdir(proc)) {
    const std::string_view name(entry->d_name);
    long pid = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error != std::errc() || end != name.data() + name.size()) continue;
    if (pid != self && pid != program) {
      found = true;
      break;
    }
  }
  ::closedir(proc);
  return found;
}

int first_process_loop(FirstProcessWorld& world, bool checking) {
  auto next_look = world.now() + kBackgroundCheckEvery;
  for (;;) {
    bool left_ended = false;
    if (const std::optional<int> status = world.reap(left_ended)) return *status;
    if (left_ended && checking) world.ask();
    if (!checking) {
      world.wait(std::nullopt);
      continue;
    }
    const auto now = world.now();
    if (now >= next_look) {
      if (world.others_running()) world.ask();
      next_look = now + kBackgroundCheckEvery;
      continue;
    }
    world.wait(std::chrono::duration_cast<std::chrono::nanoseconds>(next_look - now));
  }
}

}  // namespace vesk::sandbox
