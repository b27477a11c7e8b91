#include "core/tools/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <dirent.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "core/base/fileops.h"
#include "core/base/text.h"

extern char** environ;

namespace vesk::tools {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kPoll{10};
constexpr std::chrono::milliseconds kTerminateGrace{250};
constexpr std::chrono::milliseconds kReaderGrace{1000};

constexpr std::string_view kWithheld[] = {
    "DEEPSEEK_API_KEY",
    "VESK_INHERITED_API_KEY",
    "VESK_INHERITED_CONFIG",
};

Error system_error_text(int err) { return Error(std::strerror(err), err); }

void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

// waitpid that retries when a signal interrupts it.
pid_t wait_retrying(pid_t pid, int* status, int flags) {
  pid_t r;
  do {
    r = ::waitpid(pid, status, flags);
  } while (r < 0 && errno == EINTR);
  return r;
}

// Blocks until the child has been reaped (or cannot be waited for any more).
void reap_blocking(ChildProcess& child) {
  if (child.reaped()) return;
  int status = 0;
  (void)wait_retrying(child.pid(), &status, 0);
  child.mark_reaped();
}

// "NAME=value" entries of this process's environment minus the withheld names.
std::vector<std::string> child_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool withheld = std::any_of(std::begin(kWithheld), std::end(kWithheld),
                                [&](std::string_view w) { return w == name; });
    if (!withheld) out.emplace_back(entry);
  }
  return out;
}

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

void OutputCapture::append(std::string_view bytes) {
  std::lock_guard lock(mu_);
  size_t room = data_.size() >= kOutputCaptureCap ? 0 : kOutputCaptureCap - data_.size();
  if (bytes.size() > room) {
    data_.append(bytes.substr(0, room));
    truncated_ = true;
  } else {
    data_.append(bytes);
  }
}

std::string OutputCapture::collect(std::string_view label) const {
  std::lock_guard lock(mu_);
  std::string text = text::lossy_utf8(data_);
  if (truncated_) {
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += fmt::format("[... truncated {} after {} bytes ...]", label, kOutputCaptureCap);
  }
  return text;
}

size_t OutputCapture::size() const {
  std::lock_guard lock(mu_);
  return data_.size();
}

bool OutputCapture::truncated() const {
  std::lock_guard lock(mu_);
  return truncated_;
}

void read_pipe_into_capture(OutputCapture& capture, int fd) {
  char buf[kPipeReadChunk];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    capture.append(std::string_view(buf, static_cast<size_t>(n)));
  }
  close_fd(fd);
}

ProcessStatus process_status_of(const WaitOutcome& outcome) {
  using Kind = ProcessStatus::Kind;
  if (outcome.timed_out) return {Kind::TimedOut, -1};
  if (outcome.cancelled) return {Kind::Interrupted, -1};
  if (outcome.signal) return {Kind::Signaled, *outcome.signal};
  return {Kind::Exited, outcome.exit_code.value_or(-1)};
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)),
      stderr_fd_(std::exchange(other.stderr_fd_, -1)),
      reaped_(std::exchange(other.reaped_, true)) {}

ChildProcess::~ChildProcess() {
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
  if (!reaped_) {
    ::kill(-pid_, SIGKILL);
    reap_blocking(*this);
  }
}

std::span<const std::string_view> withheld_child_variables() { return kWithheld; }

Result<ChildProcess> start_child(std::span<const std::string> argv,
                                 const std::filesystem::path& cwd) {
  if (argv.empty()) return fail(system_error_text(EINVAL));
  // Close-on-exec, so that no other child started meanwhile inherits a write end
  // (which would keep our readers from ever seeing end of file).
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return fail(system_error_text(errno));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    close_fd(out[0]);
    close_fd(out[1]);
    return fail(system_error_text(e));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Never the agent's own input: a command that reads it would otherwise stop the
  // agent (SIGTTIN on a terminal) or eat a host's protocol input.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  // Nothing else of ours: descriptors opened without close-on-exec (the model
  // connection's socket among them) would otherwise live on in a command that outlasts
  // this process, holding the connection open after we died.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF |
                                      POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);

  std::vector<std::string> args(argv.begin(), argv.end());
  std::vector<char*> arg_ptrs = pointers_to(args);
  std::vector<std::string> env = child_environment();
  std::vector<char*> env_ptrs = pointers_to(env);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0].c_str(), &actions, &attr, arg_ptrs.data(),
                          env_ptrs.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close_fd(out[1]);
  close_fd(err[1]);
  if (rc != 0) {
    close_fd(out[0]);
    close_fd(err[0]);
    return fail(system_error_text(rc));
  }
  return ChildProcess(pid, out[0], err[0]);
}

Result<std::vector<ReaderThread>> start_readers(ChildProcess& child,
                                                const std::shared_ptr<OutputCapture>& out,
                                                const std::shared_ptr<OutputCapture>& err) {
  std::vector<ReaderThread> readers;
  std::pair<int, std::shared_ptr<OutputCapture>> streams[] = {{child.take_stdout_fd(), out},
                                                              {child.take_stderr_fd(), err}};
  for (size_t i = 0; i < 2; ++i) {
    auto& [fd, capture] = streams[i];
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
      readers.push_back(ReaderThread{std::thread([fd = fd, capture = capture, done] {
                                       read_pipe_into_capture(*capture, fd);
                                       done->store(true);
                                     }),
                                     done});
    } catch (const std::system_error& e) {
      for (size_t j = i; j < 2; ++j) close_fd(streams[j].first);
      ::kill(-child.pid(), SIGKILL);
      reap_blocking(child);
      for (ReaderThread& r : readers) r.thread.detach();
      return fail(fmt::format("failed to start an output reader thread: {}", e.what()));
    }
  }
  return readers;
}

CancelCheck cancel_check(CancelToken token, InterruptFlag interrupt) {
  return [token = std::move(token), interrupt = std::move(interrupt)] {
    return token.is_cancelled() || (interrupt && interrupt->load());
  };
}

namespace {

// Whether some member of the group is more than a zombie. Orphans that the init
// process does not reap (as in many containers) stay zombies for a long time and
// would otherwise make every termination look unconfirmed. When /proc cannot be
// read, every member counts as alive.
bool group_has_live_member(pid_t pgid) {
  base::DirHandle proc(::opendir("/proc"));
  if (!proc) return true;
  const std::shared_ptr<base::FileOps> files = base::real_file_ops();
  while (dirent* entry = ::readdir(proc.get())) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::string stat =
        files->read_file(fmt::format("/proc/{}/stat", entry->d_name)).value_or(std::string());
    // "pid (comm) state ppid pgrp ...": comm may hold anything, so parse after the last ')'.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    long pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && state != 'Z' && state != 'X') return true;
  }
  return false;
}

}  // namespace

bool group_is_alive(pid_t pgid) {
  if (::kill(-pgid, 0) != 0) return errno != ESRCH;
  return group_has_live_member(pgid);
}

GroupTermination terminate_process_group(ChildProcess& child) {
  const pid_t pgid = child.pid();
  ::kill(-pgid, SIGTERM);
  auto start = Clock::now();
  for (;;) {
    if (!child.reaped()) {
      int status = 0;
      pid_t r = wait_retrying(child.pid(), &status, WNOHANG);
      if (r < 0) {
        ::kill(-pgid, SIGKILL);
        reap_blocking(child);
        break;
      }
      if (r == child.pid()) child.mark_reaped();
    }
    if (!group_is_alive(pgid)) {
      reap_blocking(child);
      return GroupTermination::Confirmed;
    }
    if (Clock::now() - start >= kTerminateGrace) {
      ::kill(-pgid, SIGKILL);
      reap_blocking(child);
      break;
    }
    std::this_thread::sleep_for(kPoll);
  }
  auto second = Clock::now();
  while (group_is_alive(pgid) && Clock::now() - second < kTerminateGrace) {
    std::this_thread::sleep_for(kPoll);
  }
  return group_is_alive(pgid) ? GroupTermination::Unconfirmed : GroupTermination::Confirmed;
}

Result<WaitOutcome> wait_with_deadline(ChildProcess& child, std::vector<ReaderThread>& readers,
                                       std::chrono::milliseconds timeout,
                                       const CancelCheck& cancelled, std::string_view context) {
  auto detach_all = [&] {
    for (ReaderThread& r : readers) {
      if (r.thread.joinable()) r.thread.detach();
    }
  };
  const auto start = Clock::now();
  WaitOutcome outcome;
  for (;;) {
    int status = 0;
    pid_t r = wait_retrying(child.pid(), &status, WNOHANG);
    if (r < 0) {
      int e = errno;
      // Not ours to wait for any more; never signal a group we cannot account for.
      child.mark_reaped();
      detach_all();
      return fail(fmt::format("Error: {}: {}", context, std::strerror(e)));
    }
    if (r == child.pid()) {
      child.mark_reaped();
      if (WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
      break;
    }
    if (cancelled && cancelled()) {
      outcome.termination = terminate_process_group(child);
      outcome.cancelled = true;
      break;
    }
    if (Clock::now() - start >= timeout) {
      outcome.termination = terminate_process_group(child);
      outcome.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(kPoll);
  }

  // A reader stays open while anything outside the group still holds the pipe's
  // write end; give it a moment, then leave it behind.
  const auto grace_start = Clock::now();
  auto all_done = [&] {
    return std::all_of(readers.begin(), readers.end(),
                       [](const ReaderThread& r) { return r.done->load(); });
  };
  while (!all_done() && Clock::now() - grace_start < kReaderGrace) {
    std::this_thread::sleep_for(kPoll);
  }
  detach_all();
  return outcome;
}

Result<ChildRun> run_child_to_end(ChildProcess& child, std::chrono::milliseconds timeout,
                                  const CancelCheck& cancelled, std::string_view context) {
  auto out = std::make_shared<OutputCapture>();
  auto err = std::make_shared<OutputCapture>();
  auto readers = start_readers(child, out, err);
  if (!readers) return fail(std::move(readers.error()));
  auto outcome = wait_with_deadline(child, *readers, timeout, cancelled, context);
  if (!outcome) return fail(std::move(outcome.error()));
  return ChildRun{out->collect("stdout"), err->collect("stderr"), *outcome};
}

Result<TempScript> TempScript::create(std::string_view content, std::string_view suffix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = (tmp && *tmp) ? tmp : "/tmp";
  std::string path = fmt::format("{}/vesk-script-XXXXXX{}", dir, suffix);
  auto failure = [](int e) {
    return fail(Error(fmt::format("failed to write temporary script file: {}", std::strerror(e)), e));
  };
  int fd = ::mkostemps(path.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) return failure(errno);
  TempScript script(path);
  size_t written = 0;
  while (written < content.size()) {
    ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      close_fd(fd);
      return failure(e);
    }
    written += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return failure(errno);
  return script;
}

TempScript::~TempScript() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

}  // namespace vesk::tools
