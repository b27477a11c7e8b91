// Child-process control for the tools that run outside programs (`Bash`, `Python`):
// a child is started as the leader of a process group of its own with its output
// streams piped and its standard input on /dev/null, both pipes are drained by two
// reader threads into capped captures, and the caller waits for the child under a
// deadline and a cancel check; at the deadline or on cancellation the whole group is
// ended with SIGTERM, then SIGKILL.
//
// Everything here blocks the calling thread; it is meant for the blocking pool.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/base/error.h"
#include "core/cancel.h"

namespace vesk::tools {

// How a child process of a tool ended, as the tool reports it beside its exit code.
struct ProcessStatus {
  enum class Kind : uint8_t { Exited = 0, Signaled = 1, TimedOut = 2, Interrupted = 3 };
  Kind kind = Kind::Exited;
  int32_t code = -1;  // the exit code (Exited; -1 when none) or the signal (Signaled)
  bool operator==(const ProcessStatus&) const = default;
};

// The most bytes one capture keeps of a stream.
inline constexpr size_t kOutputCaptureCap = 1'000'000;
// One read from a pipe.
inline constexpr size_t kPipeReadChunk = 8192;
// The longest single argument Linux passes to a program (MAX_ARG_STRLEN, counting the
// terminating zero byte); a longer script goes through a temporary file.
inline constexpr size_t kMaxArgumentBytes = 131072;

// The capture of one output stream, shared by its reader thread and the waiting
// call. Thread-safe: one mutex guards the bytes and the mark.
class OutputCapture {
 public:
  // Appends what fits under kOutputCaptureCap; the rest is dropped and marks the
  // capture truncated.
  void append(std::string_view bytes);
  // The bytes as text (invalid UTF-8 replaced by U+FFFD); when bytes were dropped,
  // the note "[... truncated {label} after 1000000 bytes ...]" on a line of its own.
  std::string collect(std::string_view label) const;

  size_t size() const;
  bool truncated() const;

 private:
  mutable std::mutex mu_;
  std::string data_;       // guarded by mu_
  bool truncated_ = false;  // guarded by mu_
};

// The free-function names of the capture operations.
inline void append_to_capture(OutputCapture& capture, std::string_view bytes) {
  capture.append(bytes);
}
inline std::string collect_stream_output(const OutputCapture& capture, std::string_view label) {
  return capture.collect(label);
}

// The body of a reader thread: reads `fd` in 8192-byte chunks into `capture` until
// end of file or a read error (an interrupted read is retried), then closes `fd`.
// Keeps draining after the cap, so a chatty child never blocks on a full pipe.
void read_pipe_into_capture(OutputCapture& capture, int fd);

// A running reader thread. `done` is raised when its body has returned.
struct ReaderThread {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

// How ending a process group went.
enum class GroupTermination : uint8_t {
  NotNeeded,    // the process ended by itself
  Confirmed,    // the group no longer exists
  Unconfirmed,  // some member was still alive when termination gave up
};

// The result of waiting for one child. When timed_out or cancelled is set, exit_code
// and signal are absent; the two flags are never both set.
struct WaitOutcome {
  std::optional<int32_t> exit_code;
  std::optional<int32_t> signal;
  bool timed_out = false;
  bool cancelled = false;
  GroupTermination termination = GroupTermination::NotNeeded;
};

// TimedOut, Interrupted, Signaled with the signal, or Exited with the code (-1 when
// none), in that order of precedence.
ProcessStatus process_status_of(const WaitOutcome& outcome);

// A started child: the leader of its own process group (its pid is the group id),
// with the read ends of its two output pipes until the readers take them. If it is
// destroyed unreaped, its group is killed and the child reaped.
class ChildProcess {
 public:
  ChildProcess(pid_t pid, int stdout_fd, int stderr_fd)
      : pid_(pid), stdout_fd_(stdout_fd), stderr_fd_(stderr_fd) {}
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  bool reaped() const { return reaped_; }
  // Records that the child has been waited for (or can no longer be).
  void mark_reaped() { reaped_ = true; }

  // Hands the pipe's read end to the caller (-1 once taken).
  int take_stdout_fd() { return std::exchange(stdout_fd_, -1); }
  int take_stderr_fd() { return std::exchange(stderr_fd_, -1); }

 private:
  pid_t pid_;
  int stdout_fd_;
  int stderr_fd_;
  bool reaped_ = false;
};

// Starts argv[0] (found through PATH) with the given arguments in `cwd`: standard
// input /dev/null, standard output and standard error piped, a process group of its
// own, no other descriptor of this process, default signal dispositions and an empty
// signal mask. The child's environment is this process's without the variables in
// withheld_child_variables(). Fails with the system error's text alone (e.g. "No such
// file or directory").
Result<ChildProcess> start_child(std::span<const std::string> argv,
                                 const std::filesystem::path& cwd);

// The environment variables no child of a tool inherits: the provider key the
// program reads and the ones that carry secrets into a re-executed copy of it.
std::span<const std::string_view> withheld_child_variables();

// Starts the reader for standard output, then the one for standard error. When a
// thread cannot be started the child's group is killed, and the error is returned.
Result<std::vector<ReaderThread>> start_readers(ChildProcess& child,
                                                const std::shared_ptr<OutputCapture>& out,
                                                const std::shared_ptr<OutputCapture>& err);

// Polled about every 10 ms while waiting; true ends the wait as cancelled.
using CancelCheck = std::function<bool()>;

// A check that is true once `token` is cancelled or `interrupt` (when not null) is raised.
CancelCheck cancel_check(CancelToken token, InterruptFlag interrupt);

// Waits for the child: every 10 ms a non-blocking status check, then the cancel
// check, then the deadline; on cancellation or at the deadline the group is
// terminated. Then gives the readers up to 1 second to reach end of file and
// detaches them. Fails with "Error: {context}: {system error}" when the status check
// fails (the child is then not signalled and the readers are detached at once).
Result<WaitOutcome> wait_with_deadline(ChildProcess& child, std::vector<ReaderThread>& readers,
                                       std::chrono::milliseconds timeout,
                                       const CancelCheck& cancelled, std::string_view context);

// Sends SIGTERM to the child's group, SIGKILL after 250 ms if it is still there,
// reaps the child, and waits up to 250 ms more for the group to vanish.
GroupTermination terminate_process_group(ChildProcess& child);

// Whether any process of the group still exists (a probe that fails for any reason
// but ESRCH counts as alive).
bool group_is_alive(pid_t pgid);

// What one finished child left: its two streams as text and how it ended.
struct ChildRun {
  std::string stdout_text;
  std::string stderr_text;
  WaitOutcome outcome;
};

// Starts the readers, waits (as wait_with_deadline) and collects both streams with
// the labels "stdout" and "stderr".
Result<ChildRun> run_child_to_end(ChildProcess& child, std::chrono::milliseconds timeout,
                                  const CancelCheck& cancelled, std::string_view context);

// A private temporary file (mode 0600, under $TMPDIR or /tmp) holding a script too
// long to pass as one argument; removed when the object goes.
class TempScript {
 public:
  // Fails with "failed to write temporary script file: {system error}".
  static Result<TempScript> create(std::string_view content, std::string_view suffix);
  TempScript(TempScript&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempScript& operator=(TempScript&&) = delete;
  TempScript(const TempScript&) = delete;
  ~TempScript();

  const std::string& path() const { return path_; }

 private:
  explicit TempScript(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// True when `argument` cannot be passed to a program as one argument.
inline bool exceeds_argument_limit(std::string_view argument) {
  return argument.size() + 1 > kMaxArgumentBytes;
}

}  // namespace vesk::tools
