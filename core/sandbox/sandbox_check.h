// The check of what a sandboxed command left for git on the host (core/sandbox/
// git_audit.h), made while the run goes on rather than only when it ends: the
// sandboxed program asks the launcher over a socket it inherits when each call ends
// (and waits for the answer before the call's result goes on to the model) and when
// the model's answer ends; the sandbox's first process asks, without waiting, when a
// process a command left running ends and every few seconds while any such process or
// command lives. The launcher sets aside what was written, names it on standard error,
// and answers with those lines.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace vesk::sandbox {

// Names, in the sandboxed program's environment, its end of the socket.
inline constexpr const char* kGitCheckFdVar = "VESK_GIT_CHECK_FD";

// Names, in the sandboxed program's environment, how many repositories the launcher
// keeps read-only for the run (core/sandbox/sandbox_git.h).
inline constexpr const char* kReadOnlyGitVar = "VESK_READ_ONLY_GIT";

// The line said once at start, on the terminal and to the model.
std::string read_only_git_line(size_t repositories);

// The line added to a call's result whose output shows a write refused inside a git
// directory; nothing for any other output.
std::optional<std::string> refused_git_write_line(std::string_view output);

// What the sandboxed program adds to a call's result besides the check's lines.
struct CallNotes {
  std::optional<std::string> start;    // read_only_git_line, with the first call's
  std::optional<std::string> refused;  // refused_git_write_line's
};

// How long the sandboxed program waits for an answer: far beyond a check of the
// largest tree the walk takes.
inline constexpr std::chrono::seconds kCheckAnswerBound{60};

// At most this much of the check's lines goes back with an answer (the rest is named
// by their number; all of them are on the terminal).
inline constexpr size_t kAnswerLinesMax = 8 * 1024;

// What a check that threw says: the exception's text (cut to fit), held without
// allocating, so that a check that ran out of memory says so all the same.
class CheckFailure {
 public:
  static constexpr size_t kMaxText = 480;
  explicit CheckFailure(std::string_view text) noexcept;
  std::string_view text() const { return {text_, size_}; }

 private:
  char text_[kMaxText];
  size_t size_ = 0;
};

// Runs the launcher's check: an exception it throws (no memory, a system, parse or file
// system error) becomes the failure returned, and never leaves here, so that neither
// the launcher nor the run ends for it.
std::optional<CheckFailure> run_check(const std::function<void()>& check) noexcept;

// The launcher's check: compares, sets aside, prints its lines on standard error, and
// returns them (masked as printed) for the calls it answers.
using CheckLines = std::function<std::vector<std::string>()>;

// The launcher's end. Moved, never copied; closes both ends it holds at its end.
//
// Requests coalesce: those waiting when a check starts are all answered by it, with
// one answer naming the last of them (the program takes it for every request up to
// that one); a request that comes while a check runs waits for the next, which starts
// after it came. A request numbered 0 (kBackgroundRequest) wants no answer.
class CheckChannel {
 public:
  // Makes the socket pair: the program's end inheritable, named in kGitCheckFdVar and
  // added to `inherited_fds`; the launcher's end closed at exec. Fails with "cannot
  // open the channel of the check after each command: {system error}".
  static Result<CheckChannel> open(std::vector<int>& inherited_fds);

  CheckChannel(CheckChannel&& other) noexcept;
  CheckChannel& operator=(CheckChannel&&) = delete;
  CheckChannel(const CheckChannel&) = delete;
  CheckChannel& operator=(const CheckChannel&) = delete;
  ~CheckChannel();

  // Readable when the program asks.
  int fd() const { return launcher_fd_; }
  // Takes every request waiting, runs `check` once for all of them (run_check) and
  // answers them, with the check's lines or with what it failed of when it threw.
  // `starts` (when set) is told, before the check, whether a request waits for its
  // answer. False once the program's end is closed (nothing more will come).
  bool serve(const CheckLines& check, const std::function<void(bool answered)>& starts = {});

 private:
  CheckChannel(int launcher_fd, int program_fd)
      : launcher_fd_(launcher_fd), program_fd_(program_fd) {}
  // Sends the answer to the requests up to `number`.
  void answer(uint32_t number, const std::optional<CheckFailure>& failed,
              const std::vector<std::string>& lines);

  int launcher_fd_ = -1;
  int program_fd_ = -1;
};

// The number of a request that wants no answer (the check after a process a command
// left running ended, or while it runs).
inline constexpr uint32_t kBackgroundRequest = 0;

// The sandboxed program's end. Any number of threads may ask at once: each request
// is sent as it comes and answered by the first check that starts after it; one of the
// waiting threads reads the answers for all of them.
class LauncherCheck {
 public:
  // The end kGitCheckFdVar names, made close-on-exec (commands never hold it), the
  // variable unset; null without it, or when it names no socket.
  static std::shared_ptr<LauncherCheck> take_from_environment();

  LauncherCheck(int fd, std::chrono::milliseconds bound) : fd_(fd), bound_(bound) {}
  LauncherCheck(const LauncherCheck&) = delete;
  LauncherCheck& operator=(const LauncherCheck&) = delete;
  ~LauncherCheck();

  // Asks the launcher to check, and waits for its answer: the check's lines (none when
  // it found nothing). Fails with "the launcher is gone", "the launcher did not answer
  // within {n} seconds", "cannot ask the launcher: {system error}", or "the launcher's
  // check failed: {what}" when the check threw.
  Result<std::vector<std::string>> after_command() const;

  // The lines the sandboxed program adds to a call's result besides the check's: the
  // start line (read_only_git_line) with the first call's, when the launcher keeps any
  // repository read-only (kReadOnlyGitVar, read and unset with the socket's variable),
  // and refused_git_write_line's for `output`.
  CallNotes notes(std::string_view output) const;

  // How many requests have failed so far (each is a call whose result is unchecked).
  uint64_t failures() const { return failures_.load(); }
  // How many requests wait for their answer now.
  size_t waiting() const;

 private:
  struct Waiter;
  // Reads one answer, waiting up to `deadline`, and hands it to the waiting requests
  // it covers; false when the wait ended without one.
  bool read_answer(std::unique_lock<std::mutex>& lock,
                   std::chrono::steady_clock::time_point deadline) const;

  int fd_;
  std::chrono::milliseconds bound_;
  mutable std::mutex mutex_;
  mutable std::condition_variable answered_;
  mutable uint32_t asked_ = 0;          // the number of the last request
  mutable bool reading_ = false;        // a waiting thread reads the answers
  mutable std::vector<Waiter*> waiting_;
  mutable std::atomic<uint64_t> failures_ = 0;
  size_t read_only_repositories_ = 0;
  mutable std::atomic<bool> start_said_ = false;
};

// The sandbox's first process (which reaps the processes commands left running): the
// program's end as its environment names it, kept (not taken: the program takes it
// after), close-on-exec; -1 without it.
int background_check_fd();

// Asks for a check on `fd` without waiting for an answer. Never blocks: when the
// launcher has not taken earlier requests yet, the check those bring covers this one.
void ask_in_background(int fd) noexcept;

// How often the sandbox's first process asks while a process other than itself and
// the program lives (a command, or a process a command left running).
inline constexpr std::chrono::seconds kBackgroundCheckEvery{2};

// Whether the process list (/proc) names a process other than the calling one and
// `program`: in the sandbox's own PID namespace, a command running or a process a
// command left running. True when it cannot be read (the check is then asked for
// regardless).
bool others_running(int program);

// What the sandbox's first process waits on and acts through while the program runs:
// the system in the program (cli/main.cc), a script in a test.
class FirstProcessWorld {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~FirstProcessWorld() = default;
  virtual Clock::time_point now() = 0;
  // Reaps every child that has ended: the program's status (as the first process ends
  // with it) once it ended, or 1 when no child can be waited for; `left_ended` set when
  // another process ended.
  virtual std::optional<int> reap(bool& left_ended) = 0;
  // Waits until a child ends (SIGCHLD), or `bound` has passed; may come back earlier
  // (another SIGCHLD). Waits for the child alone without a bound.
  virtual void wait(std::optional<std::chrono::nanoseconds> bound) = 0;
  // others_running(program).
  virtual bool others_running() = 0;
  // ask_in_background on the channel.
  virtual void ask() = 0;
};

// The first process's loop while the program runs, on `world`: a check is asked for
// when a process a command left ends, and every kBackgroundCheckEvery while any process
// but the program lives, on its own clock (a SIGCHLD that comes more often never puts a
// look off); with no channel (`checking` false) it only reaps. Returns the program's
// status.
int first_process_loop(FirstProcessWorld& world, bool checking);

}  // namespace vesk::sandbox
