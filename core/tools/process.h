// Child-process control for the tools that run outside programs (`Bash`, `Python`):
// a child is started as the leader of a session and process group of its own (no
// controlling terminal) with its output streams piped and its standard input on
// /dev/null, both pipes are drained by two reader threads into capped captures, and
// the caller waits for the child under a deadline and a cancel check; at the deadline
// or on cancellation the whole group is ended with SIGTERM, then SIGKILL.
//
// Every running child is listed in a small process-wide registry so that the program
// can end their groups when it is itself ended by a signal
// (terminate_live_child_groups).
//
// Everything here blocks the calling thread; it is meant for the blocking pool.
#pragma once

#include <signal.h>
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
#include <utility>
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
// terminating zero byte); a longer script goes through a private file.
inline constexpr size_t kMaxArgumentBytes = 131072;
// How long a group gets between SIGTERM and SIGKILL.
inline constexpr std::chrono::milliseconds kTerminateGrace{250};
// How long the readers get to reach the end of their pipes once the child has ended.
inline constexpr std::chrono::milliseconds kReaderGrace{1000};
// Readers left behind on a pipe that a process outside the group keeps open; beyond
// this many, a reader that would be left behind is stopped instead (closing its end).
inline constexpr int kMaxLingeringReaders = 16;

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

// Reads `fd` in 8192-byte chunks into `capture` until end of file or a read error (an
// interrupted read is retried), then closes `fd`. Keeps draining after the cap, so a
// chatty child never blocks on a full pipe.
void read_pipe_into_capture(OutputCapture& capture, int fd);

class ReaderState;

// A running reader thread: the body of read_pipe_into_capture, which also stops when
// asked to and, once the waiting call has dropped the capture, drains without keeping
// anything.
struct ReaderThread {
  std::thread thread;
  std::shared_ptr<ReaderState> state;
  // Whether its body has returned.
  bool done() const;
};

// How ending a process group went.
enum class GroupTermination : uint8_t {
  NotNeeded,    // the process ended by itself
  Confirmed,    // the group no longer exists
  // Some member was still alive when termination gave up, or a descendant that left
  // the group (another process group of the command's session, or a process still
  // holding the output pipes) was seen alive afterwards.
  Unconfirmed,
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

// A started child: the leader of its own session and process group (its pid is the
// group id), with the read ends of its two output pipes until the readers take them.
// Listed in the registry of live groups until it is reaped. If it is destroyed
// unreaped, its group is killed and the child reaped.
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

  // Without blocking: nothing while the child runs; otherwise its wait status, the
  // child reaped (and taken off the registry first, so that its number is never
  // signalled once it may be reused). Fails with the system error.
  Result<std::optional<int>> try_reap();
  // Blocks until the child has been reaped (or cannot be waited for any more).
  void reap();
  // Records that the child can no longer be waited for.
  void forget();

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
// input /dev/null, standard output and standard error piped, a session and process
// group of its own (so no controlling terminal), no other descriptor of this process,
// default signal dispositions and an empty signal mask; killed (SIGKILL) when the
// calling thread ends, so that the command dies with this process even when that is
// killed outright. The child's environment is
// this process's without the variables in withheld_child_variables(). Fails with the
// system error's text alone (e.g. "No such file or directory").
Result<ChildProcess> start_child(std::span<const std::string> argv,
                                 const std::filesystem::path& cwd);

// The environment variables no child of a tool inherits: the provider key the
// program reads.
std::span<const std::string_view> withheld_child_variables();

// The signals that end the program and, with it, the running commands (Ctrl+C, Ctrl+\\,
// TERM, HUP): their handlers call terminate_live_child_groups, and a thread starting a
// child blocks them, so that such a handler never waits for that thread.
inline constexpr int kTerminatingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Ends the process group of every child still listed as running (after waiting, up
// to kTerminateGrace, for children other threads are starting): SIGTERM, then
// SIGKILL to the groups still there after kTerminateGrace. Async-signal-safe (atomics,
// kill and nanosleep only), so that a handler of a terminating signal may call it
// before the program ends.
void terminate_live_child_groups() noexcept;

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
// terminated. Then gives the readers up to kReaderGrace to reach end of file and
// leaves the others behind. After a termination, a reader still open or another
// live process group of the child's session makes the termination Unconfirmed. Fails
// with "Error: {context}: {system error}" when the status check fails (the child is
// then not signalled and the readers are left at once).
Result<WaitOutcome> wait_with_deadline(ChildProcess& child, std::vector<ReaderThread>& readers,
                                       std::chrono::milliseconds timeout,
                                       const CancelCheck& cancelled, std::string_view context);

// Sends SIGTERM to the child's group, SIGKILL after kTerminateGrace if it is still
// there, reaps the child, and waits up to kTerminateGrace more for the group to vanish.
GroupTermination terminate_process_group(ChildProcess& child);

// Whether any process of the group still exists (a probe that fails for any reason
// but ESRCH counts as alive; zombies do not count when /proc can be read).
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

// Starts `argv` in `cwd` and runs it to its end (run_child_to_end). A start failure
// is `start_prefix` followed by the system error's text.
Result<ChildRun> run_command(std::span<const std::string> argv, const std::filesystem::path& cwd,
                             std::chrono::milliseconds timeout, const CancelCheck& cancelled,
                             std::string_view context, std::string_view start_prefix);

// A private copy of a script too long to pass as one argument: the file `name` in a
// directory of its own (mode 0700) under $TMPDIR, or /tmp when that cannot be used;
// both removed when the object goes.
class PrivateScript {
 public:
  // Fails with "failed to write temporary script file: {system error}".
  static Result<PrivateScript> create(std::string_view content, std::string_view name);
  PrivateScript(PrivateScript&& other) noexcept
      : dir_(std::exchange(other.dir_, {})), path_(std::exchange(other.path_, {})) {}
  PrivateScript& operator=(PrivateScript&&) = delete;
  PrivateScript(const PrivateScript&) = delete;
  ~PrivateScript();

  const std::string& path() const { return path_; }

 private:
  PrivateScript(std::string dir, std::string path) : dir_(std::move(dir)), path_(std::move(path)) {}
  std::string dir_;
  std::string path_;
};

// True when `argument` cannot be passed to a program as one argument.
inline bool exceeds_argument_limit(std::string_view argument) {
  return argument.size() + 1 > kMaxArgumentBytes;
}

// The argument vector that runs a script: `inline_args` followed by the script when it
// fits in one argument; otherwise `file_args` followed by the path of a private copy
// named `file_name`, which lives as long as this value.
struct ScriptCommand {
  std::vector<std::string> argv;
  std::optional<PrivateScript> file;
};
Result<ScriptCommand> script_command(std::vector<std::string> inline_args,
                                     std::vector<std::string> file_args, std::string_view script,
                                     std::string_view file_name);

}  // namespace vesk::tools
