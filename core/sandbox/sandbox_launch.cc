#include "core/sandbox/sandbox_launch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/base/fileops.h"
#include "core/base/text.h"

namespace vesk::sandbox {
namespace {

// A line of the backend's standard error longer than this is passed on in pieces.
constexpr size_t kLineMax = 64 * 1024;

using Clock = std::chrono::steady_clock;

// How long the launcher goes on ending what the backend left (for a loaded machine).
constexpr std::chrono::seconds kLeftBound{10};

// Writes `text` to standard error, whole (what cannot be written is lost).
void write_stderr(std::string_view text) {
  (void)base::real_file_ops()->write_all(STDERR_FILENO, text);
}

// The backend's own messages (which may quote a configured directory's name), passed on
// to this process's standard error line by line, without control sequences.
class FilteredErrors {
 public:
  explicit FilteredErrors(const base::SecretMask* mask) : mask_(mask) {}

  void add(std::string_view bytes) {
    pending_.append(bytes);
    const size_t eol = pending_.rfind('\n');
    if (eol == std::string::npos && pending_.size() < kLineMax) return;
    size_t end = eol == std::string::npos ? pending_.size() : eol + 1;
    if (eol == std::string::npos) {
      // Not inside a UTF-8 sequence, which the filter would take for a broken one.
      for (size_t i = pending_.size(); i > 0 && pending_.size() - i < 4; --i) {
        const auto byte = static_cast<unsigned char>(pending_[i - 1]);
        if (byte < 0x80) break;
        if (byte >= 0xC0) {
          const size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
          if (pending_.size() - (i - 1) < length) end = i - 1;
          break;
        }
      }
      // Nor inside what may be the start of a key.
      if (mask_) {
        end = std::min(end, mask_->settled_prefix(std::string_view(pending_).substr(0, end)));
      }
    }
    emit(std::string_view(pending_).substr(0, end));
    pending_.erase(0, end);
  }

  void finish() {
    emit(pending_);
    pending_.clear();
  }

 private:
  void emit(std::string_view text) {
    std::string clean = text::strip_control_sequences(text, state_);
    write_stderr(mask_ ? mask_->mask(clean) : clean);
  }

  const base::SecretMask* mask_;
  std::string pending_;
  text::StripState state_;
};

// Reads what `fd` holds now into `errors`; false at its end (or on an error).
bool read_errors(int fd, FilteredErrors& errors) {
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) errors.add(std::string_view(buffer, static_cast<size_t>(n)));
  }
  return n < 0 && errno == EAGAIN;
}

// A call waits for a check: said on the terminal once it has waited this long.
constexpr std::chrono::seconds kSayWaitAfter{2};

// The launcher's checks, served on a thread of their own, so that signals and messages
// pass on while a walk runs; requests that come meanwhile are served by the next check.
class CheckThread {
 public:
  CheckThread(CheckChannel& channel, const CheckLines& check) : channel_(channel), check_(check) {
    try {
      if (::pipe2(stop_, O_CLOEXEC) == 0 && ::pipe2(started_, O_CLOEXEC | O_NONBLOCK) == 0) {
        thread_ = std::thread([this] { serve(); });
      }
    } catch (...) {
      // No thread: the caller serves the channel itself.
    }
    if (!thread_.joinable()) close_stop();
  }
  ~CheckThread() { stop(); }

  // False when no thread could be had: the caller serves the channel itself.
  bool running() const { return thread_.joinable(); }

  // Waits for the check running (if any) to end, and serves no more.
  void stop() {
    if (thread_.joinable()) {
      const char byte = 0;
      while (::write(stop_[1], &byte, 1) < 0 && errno == EINTR) {
      }
      thread_.join();
    }
    close_stop();
  }

  // Since when a call has waited for the check running (the clock's count; 0: none).
  int64_t waited_since() const { return waited_since_.load(); }
  // Readable once a check a call waits for has started (drain_started empties it).
  int started_fd() const { return started_[0]; }
  void drain_started() const {
    char bytes[64];
    while (::read(started_[0], bytes, sizeof bytes) > 0) {
    }
  }

 private:
  void serve() {
    try {
      for (;;) {
        pollfd wake[] = {{channel_.fd(), POLLIN, 0}, {stop_[0], POLLIN, 0}};
        // Interrupted, it finds nothing ready and polls again.
        if (::poll(wake, 2, -1) < 0 && errno != EINTR) return;
        if (wake[1].revents != 0) return;
        if (wake[0].revents == 0) continue;
        const bool open = channel_.serve(check_, [&](bool answered) {
          if (!answered) return;
          waited_since_ = Clock::now().time_since_epoch().count();
          const char byte = 0;
          (void)!::write(started_[1], &byte, 1);
        });
        waited_since_ = 0;
        if (!open) return;
      }
    } catch (...) {
      // What waits for an answer is told, when its bound has passed, that none came.
    }
  }

  void close_stop() {
    for (int* fd : {&stop_[0], &stop_[1], &started_[0], &started_[1]}) {
      if (*fd >= 0) ::close(std::exchange(*fd, -1));
    }
  }

  CheckChannel& channel_;
  const CheckLines& check_;
  int stop_[2] = {-1, -1};
  int started_[2] = {-1, -1};
  std::atomic<int64_t> waited_since_ = 0;
  std::thread thread_;
};

}  // namespace

Result<int> run_backend(const std::string& program, std::span<const std::string> argv,
                        std::vector<Placeholder> placeholders, LauncherSignals& signals,
                        const LauncherService& service) {
  std::vector<char*> ptrs;
  for (const std::string& a : argv) ptrs.push_back(const_cast<char*>(a.c_str()));
  ptrs.push_back(nullptr);
  auto failed = [&](int e) {
    placeholders.clear();
    return fail(Error::from_errno(fmt::format("exec({}) failed", program), e));
  };
  // The child reports a failed exec on `report` (a successful one closes it).
  int report[2] = {-1, -1};
  int errors[2];
  if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(errors, O_CLOEXEC) != 0) {
    const int error = errno;
    if (report[0] >= 0) ::close(report[0]);
    if (report[1] >= 0) ::close(report[1]);
    return failed(error);
  }
  const pid_t parent = ::getpid();
  name_ignored_signals(signals.ignored());
  // Whatever of the sandbox outlives the backend becomes this process's child, ended
  // below: the sandbox's first process, left waiting for a word from a backend killed
  // early, would wait for good, holding the secrets' descriptor.
  int was_subreaper = 0;
  (void)::prctl(PR_GET_CHILD_SUBREAPER, &was_subreaper);
  (void)::prctl(PR_SET_CHILD_SUBREAPER, 1);
  const auto end_the_rest = [&] {
    (void)end_children_left(kLeftBound);
    if (!was_subreaper) (void)::prctl(PR_SET_CHILD_SUBREAPER, 0);
  };
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The backend dies with the launcher (killed, say), and the sandbox with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    // The launcher's blocked signals are its own; the terminating ones are the
    // program's to take.
    prepare_backend_signals(signals.ordinary_mask());
    if (::dup2(errors[1], STDERR_FILENO) >= 0) ::execv(program.c_str(), ptrs.data());
    const int e = errno;
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  const int fork_error = errno;
  ::close(report[1]);
  ::close(errors[1]);
  if (pid < 0) {
    ::close(report[0]);
    ::close(errors[0]);
    end_the_rest();
    return failed(fork_error);
  }
  int exec_error = 0;
  ssize_t got;
  while ((got = ::read(report[0], &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  // Waits for the backend (SIGCHLD wakes the wait), passing on the signals that come
  // meanwhile and its messages, whose pipe is read as it fills.
  (void)::fcntl(errors[0], F_SETFL, O_NONBLOCK);
  FilteredErrors shown(service.mask);
  bool errors_open = true;
  // The checks run beside this loop; where no thread can be had, in it.
  std::optional<CheckThread> checking;
  if (service.checks) checking.emplace(*service.checks, service.check);
  bool checks_open = service.checks != nullptr && !checking->running();
  int64_t wait_said = 0;  // the start of the check whose wait was said
  int status = 0;
  int killed_for = 0;  // the signal the backend was killed for
  int wait_error = 0;
  for (;;) {
    const pid_t ended = ::waitpid(pid, &status, WNOHANG);
    if (ended == pid) break;
    if (ended < 0 && errno != EINTR) {
      wait_error = errno;
      break;
    }
    // A call that has waited a while for its check is said on the terminal.
    int timeout = -1;
    if (const int64_t since = checking ? checking->waited_since() : 0;
        since != 0 && since != wait_said) {
      const auto waited = Clock::now() - Clock::time_point(Clock::duration(since));
      if (waited >= kSayWaitAfter) {
        write_stderr(
            "[vesk] sandbox: waiting for the git check of what the commands left; the call's "
            "result goes on once it has answered\n");
        wait_said = since;
      } else {
        timeout = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(kSayWaitAfter - waited).count() +
            1);
      }
    }
    pollfd wake[] = {{signals.fd(), POLLIN, 0},
                     {errors_open ? errors[0] : -1, POLLIN, 0},
                     {checks_open ? service.checks->fd() : -1, POLLIN, 0},
                     {checking && checking->running() ? checking->started_fd() : -1, POLLIN, 0}};
    if (ended == 0 && ::poll(wake, 4, timeout) < 0 && errno != EINTR) {
      // Nothing to wait on: wait for the backend alone.
      pid_t waited;
      while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
      }
      if (waited < 0) wait_error = errno;
      break;
    }
    if (errors_open && wake[1].revents != 0) errors_open = read_errors(errors[0], shown);
    if (checks_open && wake[2].revents != 0) checks_open = service.checks->serve(service.check);
    if (wake[3].revents != 0) checking->drain_started();
    for (const PassedSignal& taken : signals.take()) {
      if (pass_signal_on(pid, taken, signals.pass_on_fd()) && killed_for == 0) {
        killed_for = taken.sig;
      }
    }
  }
  if (checking) checking->stop();
  end_the_rest();
  // What is left once the sandbox is gone (nothing in it holds the pipe any more).
  if (errors_open) (void)read_errors(errors[0], shown);
  shown.finish();
  ::close(errors[0]);
  if (got == static_cast<ssize_t>(sizeof exec_error)) return failed(exec_error);
  placeholders.clear();
  // Its status is lost (reaped elsewhere): never reported as a success.
  if (wait_error != 0) return fail(Error::from_errno("cannot wait for the sandbox", wait_error));
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL && killed_for != 0) {
    return 128 + killed_for;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace vesk::sandbox
