#include "core/tools/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "core/base/fileops.h"
#include "core/base/send_signal.h"
#include "core/base/text.h"
#include "core/tools/signal_state.h"

extern char** environ;

namespace vesk::tools {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kPoll{10};
// How often a termination rescans /proc for live members of a group whose number is
// still in use (by zombies, or by live members).
constexpr std::chrono::milliseconds kScanInterval{50};

constexpr std::string_view kWithheld[] = {"DEEPSEEK_API_KEY"};

// The registry of live child groups: the process-group id of every child started and
// not yet reaped, 0 in a free slot. Process-wide by nature (a signal handler must find
// every command of every session), lock-free so that a handler may read it. A child
// started while every slot is taken still runs; only the clean-up on a terminating
// signal misses it.
constexpr size_t kRegistrySlots = 256;
std::array<std::atomic<pid_t>, kRegistrySlots> g_live_groups{};
static_assert(std::atomic<pid_t>::is_always_lock_free);

void register_group(pid_t pgid) {
  for (std::atomic<pid_t>& slot : g_live_groups) {
    pid_t expected = 0;
    if (slot.compare_exchange_strong(expected, pgid)) return;
  }
}

void unregister_group(pid_t pgid) {
  for (std::atomic<pid_t>& slot : g_live_groups) {
    pid_t expected = pgid;
    if (slot.compare_exchange_strong(expected, 0)) return;
  }
}

// Children being started and not yet registered. A terminating signal's clean-up
// waits for them: the child may already run its command (and be seen to) before
// fork returns to register it.
std::atomic<int> g_starting{0};

// The terminating signals as a set, blocked in a thread while it starts a child.
sigset_t terminating_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kTerminatingSignals) sigaddset(&set, sig);
  return set;
}

// Readers currently left behind on a pipe (see kMaxLingeringReaders).
std::atomic<int> g_lingering_readers{0};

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

// Where to look for the program `name`, in order: itself when it holds a '/', else
// each directory of PATH ("/bin:/usr/bin" when unset; an empty entry is the directory
// the command starts in), as posix_spawnp and execvp look.
std::vector<std::string> program_candidates(const std::string& name) {
  if (name.find('/') != std::string::npos) return {name};
  const char* path = std::getenv("PATH");
  const std::string_view dirs = path ? path : "/bin:/usr/bin";
  std::vector<std::string> out;
  for (size_t start = 0;;) {
    const size_t end = dirs.find(':', start);
    const std::string_view dir = dirs.substr(start, end == std::string_view::npos ? end : end - start);
    out.push_back(dir.empty() ? name : std::string(dir) + "/" + name);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// What the child of start_child does before its exec, prepared by the parent.
struct ChildSetup {
  int stdout_fd;
  int stderr_fd;
  int report_fd;  // receives the errno of a failed start
  pid_t parent;
  const char* cwd;  // null: stay
  std::span<const char* const> paths;
  char* const* argv;
  char* const* envp;
};

// The child of start_child, up to its exec: system calls only. A session of its own
// (the command has no controlling terminal, so it can neither read the user's terminal
// nor push keystrokes into it with TIOCSTI, and it leads a process group of its own);
// killed when the thread that started it (and so this process) dies, also by SIGKILL,
// which no handler sees; never the agent's own input (a command reading it would stop
// the agent with SIGTTIN on a terminal, or eat a host's protocol input); no other
// descriptor of ours (the model connection's socket would otherwise live on in a
// command that outlasts this process); default signal dispositions and an empty mask.
[[noreturn]] void report_and_exit(int report_fd, int error) {
  (void)!::write(report_fd, &error, sizeof error);
  ::_exit(127);
}

[[noreturn]] void become_command(const ChildSetup& s) {
  auto give_up = [&](int e) { report_and_exit(s.report_fd, e); };
  reset_signal_dispositions(KeptIgnored::None);
  // The descriptors go first: a lock this process inherited (a session's) is released
  // at once, even when the scheduler is slow to run what follows.
  const int in = ::open("/dev/null", O_RDONLY);
  if (in < 0) give_up(errno);
  if (in != STDIN_FILENO && (::dup2(in, STDIN_FILENO) < 0 || ::close(in) != 0)) give_up(errno);
  if (::dup2(s.stdout_fd, STDOUT_FILENO) < 0 || ::dup2(s.stderr_fd, STDERR_FILENO) < 0) {
    give_up(errno);
  }
  // All but the report pipe, which closes on exec.
  if (s.report_fd > STDERR_FILENO + 1) {
    (void)::close_range(STDERR_FILENO + 1, static_cast<unsigned>(s.report_fd - 1), 0);
  }
  (void)::close_range(static_cast<unsigned>(s.report_fd + 1), ~0U, 0);
  if (::setsid() < 0) give_up(errno);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) give_up(errno);
  // The parent may have died before the line above: then nothing would kill this one.
  if (::getppid() != s.parent) ::_exit(127);
  if (s.cwd && ::chdir(s.cwd) != 0) give_up(errno);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // As execvp: a later directory may hold the program when an earlier one holds
  // nothing usable under that name.
  int error = ENOENT;
  bool denied = false;
  for (const char* path : s.paths) {
    ::execve(path, s.argv, s.envp);
    error = errno;
    if (error == EACCES) {
      denied = true;
    } else if (error != ENOENT && error != ENOTDIR && error != ESTALE && error != ELOOP &&
               error != ENAMETOOLONG) {
      break;
    }
  }
  report_and_exit(s.report_fd, denied && (error == ENOENT || error == ENOTDIR) ? EACCES : error);
}

// Reads `fd` to its end (or until `stop_fd`, when not -1, becomes readable), handing
// every chunk to `sink`, then closes `fd`.
template <class Sink>
void drain_pipe(int fd, int stop_fd, Sink&& sink) {
  char buf[kPipeReadChunk];
  for (;;) {
    if (stop_fd >= 0) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) break;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sink(std::string_view(buf, static_cast<size_t>(n)));
  }
  close_fd(fd);
}

}  // namespace

// What a reader thread and the waiting call share: the reader's phase and the
// descriptor through which it is asked to stop.
class ReaderState {
 public:
  enum Phase : int { kRunning, kLingering, kDone };

  ReaderState() : stop_fd_(::eventfd(0, EFD_CLOEXEC)) {}
  ~ReaderState() { close_fd(stop_fd_); }
  ReaderState(const ReaderState&) = delete;
  ReaderState& operator=(const ReaderState&) = delete;

  int stop_fd() const { return stop_fd_; }
  void request_stop() const {
    const uint64_t one = 1;
    if (stop_fd_ >= 0) (void)!::write(stop_fd_, &one, sizeof one);
  }

  std::atomic<int> phase{kRunning};

 private:
  const int stop_fd_;  // -1 when no eventfd could be made: the reader then cannot be stopped
};

bool ReaderThread::done() const { return state->phase.load() == ReaderState::kDone; }

namespace {

// Joins the readers that have finished and leaves the others running detached; one
// that would raise the number of readers left behind above kMaxLingeringReaders is
// asked to stop instead.
void leave_readers(std::vector<ReaderThread>& readers) {
  for (ReaderThread& r : readers) {
    if (!r.thread.joinable()) continue;
    int expected = ReaderState::kRunning;
    if (r.state->phase.compare_exchange_strong(expected, ReaderState::kLingering)) {
      if (g_lingering_readers.fetch_add(1) >= kMaxLingeringReaders) r.state->request_stop();
      r.thread.detach();
    } else {
      r.thread.join();
    }
  }
}

// A /proc/<pid>/stat line is a few hundred bytes.
constexpr size_t kProcStatMaxBytes = size_t{64} << 10;

// Which field of /proc/<pid>/stat to match.
enum class ProcField { Group, Session };

// Whether some process with the given process-group or session id is more than a
// zombie; nothing when /proc cannot be read. Orphans that the init process does not
// reap (as in many containers) stay zombies for a long time and would otherwise make
// every termination look unconfirmed.
std::optional<bool> has_live_process(ProcField field, pid_t id) {
  base::DirHandle proc(::opendir("/proc"));
  if (!proc) return std::nullopt;
  const std::shared_ptr<base::FileOps> files = base::real_file_ops();
  while (dirent* entry = ::readdir(proc.get())) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::string stat =
        files->read_file(fmt::format("/proc/{}/stat", entry->d_name), kProcStatMaxBytes)
            .value_or(std::string());
    // "pid (comm) state ppid pgrp session ...": comm may hold anything, so parse
    // after the last ')'.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    long pgrp = 0;
    long session = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld %ld", &state, &ppid, &pgrp,
                    &session) != 4) {
      continue;
    }
    const long value = field == ProcField::Group ? pgrp : session;
    if (value == id && state != 'Z' && state != 'X') return true;
  }
  return false;
}

// group_is_alive for the polling of a termination: the cheap probe every time, the
// scan of /proc at most every kScanInterval (its last answer holds in between).
class GroupProbe {
 public:
  explicit GroupProbe(pid_t pgid) : pgid_(pgid) {}

  bool alive() {
    if (!base::send_group_signal(pgid_, 0) && errno == ESRCH) return false;
    const auto now = Clock::now();
    if (now >= next_scan_) {
      live_ = has_live_process(ProcField::Group, pgid_).value_or(true);
      next_scan_ = now + kScanInterval;
    }
    return live_;
  }

 private:
  const pid_t pgid_;
  Clock::time_point next_scan_{};
  bool live_ = true;
};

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
  drain_pipe(fd, -1, [&capture](std::string_view bytes) { capture.append(bytes); });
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
    base::send_group_signal(pid_, SIGKILL);
    reap();
  }
}

Result<std::optional<int>> ChildProcess::try_reap() {
  if (reaped_) return std::optional<int>();
  // Look first without reaping: the number stays ours until the registry has let go.
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail(system_error_text(errno));
  if (info.si_pid == 0) return std::optional<int>();
  unregister_group(pid_);
  int status = 0;
  if (wait_retrying(pid_, &status, 0) < 0) return fail(system_error_text(errno));
  reaped_ = true;
  return std::optional<int>(status);
}

void ChildProcess::reap() {
  if (reaped_) return;
  // No number of a child of ours: waiting on it would take any child.
  if (!base::signallable(pid_)) {
    reaped_ = true;
    return;
  }
  unregister_group(pid_);
  int status = 0;
  (void)wait_retrying(pid_, &status, 0);
  reaped_ = true;
}

void ChildProcess::forget() {
  unregister_group(pid_);
  reaped_ = true;
}

std::span<const std::string_view> withheld_child_variables() { return kWithheld; }

void terminate_live_child_groups() noexcept {
  const int saved_errno = errno;
  const long poll_ns = std::chrono::nanoseconds(kPoll).count();
  // A child being started is registered in a moment, by another thread.
  for (auto waited = std::chrono::milliseconds(0); g_starting.load() > 0 && waited < kTerminateGrace;
       waited += kPoll) {
    timespec pause{0, poll_ns};
    ::nanosleep(&pause, nullptr);
  }
  bool any = false;
  for (const std::atomic<pid_t>& slot : g_live_groups) {
    if (base::send_group_signal(slot.load(), SIGTERM)) any = true;
  }
  for (auto waited = std::chrono::milliseconds(0); any && waited < kTerminateGrace;
       waited += kPoll) {
    any = false;
    for (const std::atomic<pid_t>& slot : g_live_groups) {
      if (base::send_group_signal(slot.load(), 0)) any = true;
    }
    if (!any) break;
    timespec pause{0, poll_ns};
    ::nanosleep(&pause, nullptr);
  }
  if (any) {
    for (const std::atomic<pid_t>& slot : g_live_groups) {
      (void)base::send_group_signal(slot.load(), SIGKILL);
    }
  }
  errno = saved_errno;
}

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

  // The child reports a failed start through this pipe; an exec closes it.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    int e = errno;
    for (int fd : {out[0], out[1], err[0], err[1]}) close_fd(fd);
    return fail(system_error_text(e));
  }
  std::vector<std::string> args(argv.begin(), argv.end());
  std::vector<char*> arg_ptrs = pointers_to(args);
  std::vector<std::string> env = child_environment();
  std::vector<char*> env_ptrs = pointers_to(env);
  // Everything the child needs is made here: between fork and exec it may only make
  // system calls (another thread may hold the allocator's lock).
  std::vector<std::string> paths = program_candidates(args[0]);
  std::vector<const char*> path_ptrs;
  for (const std::string& p : paths) path_ptrs.push_back(p.c_str());
  const ChildSetup setup{.stdout_fd = out[1],
                         .stderr_fd = err[1],
                         .report_fd = report[1],
                         .parent = ::getpid(),
                         .cwd = cwd.empty() ? nullptr : cwd.c_str(),
                         .paths = path_ptrs,
                         .argv = arg_ptrs.data(),
                         .envp = env_ptrs.data()};

  const sigset_t terminating = terminating_signals();
  sigset_t previous;
  ::pthread_sigmask(SIG_BLOCK, &terminating, &previous);
  g_starting.fetch_add(1);
  const pid_t pid = ::fork();
  if (pid == 0) become_command(setup);
  const int fork_error = errno;
  if (pid > 0) register_group(pid);
  g_starting.fetch_sub(1);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  close_fd(out[1]);
  close_fd(err[1]);
  close_fd(report[1]);
  int start_error = pid < 0 ? fork_error : 0;
  if (pid > 0) {
    int reported = 0;
    ssize_t got;
    while ((got = ::read(report[0], &reported, sizeof reported)) < 0 && errno == EINTR) {
    }
    if (got == static_cast<ssize_t>(sizeof reported)) {
      start_error = reported;
      int status = 0;
      (void)wait_retrying(pid, &status, 0);
      unregister_group(pid);
    }
  }
  close_fd(report[0]);
  if (start_error != 0) {
    close_fd(out[0]);
    close_fd(err[0]);
    return fail(system_error_text(start_error));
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
    auto state = std::make_shared<ReaderState>();
    try {
      // The capture is held weakly: once the waiting call has collected it, a reader
      // left behind drains without keeping anything.
      std::weak_ptr<OutputCapture> weak = capture;
      readers.push_back(ReaderThread{std::thread([fd = fd, weak = std::move(weak), state] {
                                       drain_pipe(fd, state->stop_fd(), [&](std::string_view b) {
                                         if (auto c = weak.lock()) c->append(b);
                                       });
                                       if (state->phase.exchange(ReaderState::kDone) ==
                                           ReaderState::kLingering) {
                                         g_lingering_readers.fetch_sub(1);
                                       }
                                     }),
                                     state});
    } catch (const std::system_error& e) {
      for (size_t j = i; j < 2; ++j) close_fd(streams[j].first);
      base::send_group_signal(child.pid(), SIGKILL);
      child.reap();
      leave_readers(readers);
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

bool group_is_alive(pid_t pgid) {
  if (!base::send_group_signal(pgid, 0)) return errno != ESRCH && errno != EINVAL;
  return has_live_process(ProcField::Group, pgid).value_or(true);
}

GroupTermination terminate_process_group(ChildProcess& child) {
  const pid_t pgid = child.pid();
  base::send_group_signal(pgid, SIGTERM);
  GroupProbe group(pgid);
  auto start = Clock::now();
  for (;;) {
    if (!child.reaped() && !child.try_reap()) {
      base::send_group_signal(pgid, SIGKILL);
      child.reap();
      break;
    }
    if (!group.alive()) {
      child.reap();
      return GroupTermination::Confirmed;
    }
    if (Clock::now() - start >= kTerminateGrace) {
      base::send_group_signal(pgid, SIGKILL);
      child.reap();
      break;
    }
    std::this_thread::sleep_for(kPoll);
  }
  auto second = Clock::now();
  while (group.alive() && Clock::now() - second < kTerminateGrace) {
    std::this_thread::sleep_for(kPoll);
  }
  return group.alive() ? GroupTermination::Unconfirmed : GroupTermination::Confirmed;
}

Result<WaitOutcome> wait_with_deadline(ChildProcess& child, std::vector<ReaderThread>& readers,
                                       std::chrono::milliseconds timeout,
                                       const CancelCheck& cancelled, std::string_view context) {
  const auto start = Clock::now();
  WaitOutcome outcome;
  for (;;) {
    auto status = child.try_reap();
    if (!status) {
      // Not ours to wait for any more; never signal a group we cannot account for.
      child.forget();
      leave_readers(readers);
      return failf("Error: {}: {}", context, status.error().message());
    }
    if (*status) {
      if (WIFEXITED(**status)) outcome.exit_code = WEXITSTATUS(**status);
      if (WIFSIGNALED(**status)) outcome.signal = WTERMSIG(**status);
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
                       [](const ReaderThread& r) { return r.done(); });
  };
  while (!all_done() && Clock::now() - grace_start < kReaderGrace) {
    std::this_thread::sleep_for(kPoll);
  }
  const bool pipes_held = !all_done();
  leave_readers(readers);
  // The group is gone, but a descendant may have left it: another group of the
  // command's session (`set -m` jobs), or a process of a session of its own
  // (`setsid`) that still holds the output.
  if (outcome.termination == GroupTermination::Confirmed &&
      (pipes_held || has_live_process(ProcField::Session, child.pid()).value_or(false))) {
    outcome.termination = GroupTermination::Unconfirmed;
  }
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

Result<ChildRun> run_command(std::span<const std::string> argv, const std::filesystem::path& cwd,
                             std::chrono::milliseconds timeout, const CancelCheck& cancelled,
                             std::string_view context, std::string_view start_prefix) {
  auto child = start_child(argv, cwd);
  if (!child) return failf("{}{}", start_prefix, child.error().message());
  return run_child_to_end(*child, timeout, cancelled, context);
}

Result<PrivateScript> PrivateScript::create(std::string_view content, std::string_view name) {
  auto failure = [](int e) {
    return fail(Error(fmt::format("failed to write temporary script file: {}", std::strerror(e)), e));
  };
  // $TMPDIR first; /tmp when it is unset or cannot be used (inside a sandbox, say).
  std::vector<std::string> bases;
  if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp) bases.emplace_back(tmp);
  if (bases.empty() || bases.front() != "/tmp") bases.emplace_back("/tmp");
  std::string dir;
  int err = 0;
  for (const std::string& base : bases) {
    std::string candidate = base + "/vesk-script-XXXXXX";
    if (::mkdtemp(candidate.data())) {
      dir = std::move(candidate);
      break;
    }
    err = errno;
  }
  if (dir.empty()) return failure(err);
  PrivateScript script(dir, fmt::format("{}/{}", dir, name));
  const int fd = ::open(script.path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                        0600);
  if (fd < 0) return failure(errno);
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

PrivateScript::~PrivateScript() {
  if (!path_.empty()) ::unlink(path_.c_str());
  if (!dir_.empty()) ::rmdir(dir_.c_str());
}

Result<ScriptCommand> script_command(std::vector<std::string> inline_args,
                                     std::vector<std::string> file_args, std::string_view script,
                                     std::string_view file_name) {
  ScriptCommand out;
  if (!exceeds_argument_limit(script)) {
    inline_args.emplace_back(script);
    out.argv = std::move(inline_args);
    return out;
  }
  auto file = PrivateScript::create(script, file_name);
  if (!file) return failf("Error: {}", file.error().message());
  file_args.push_back(file->path());
  out.argv = std::move(file_args);
  out.file.emplace(std::move(*file));
  return out;
}

}  // namespace vesk::tools
