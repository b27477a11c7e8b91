// The check of what a sandboxed command left for git on the host (core/sandbox/git_audit.h),
// made while the run goes on: the sandboxed program asks the launcher over an inherited socket
// once a batch of calls that may have written has ended (and waits for the answer before the
// results go to the model: one walk for the batch), and when the model's answer ends; the
// sandbox's first process asks, without waiting, when a process a command left running ends and
// every few seconds while any such process or command lives. The launcher sets aside what was
// written, names it on standard error, and answers with those lines.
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
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/base/fileops.h"

namespace vesk::sandbox {

struct SandboxMount;  // core/sandbox/sandbox_mounts.h

// Names, in the sandboxed program's environment, its end of the socket.
inline constexpr const char* kGitCheckFdVar = "VESK_GIT_CHECK_FD";

// Names, in the sandboxed program's environment, the descriptor of the Walled record.
inline constexpr const char* kWalledFdVar = "VESK_WALLED_FD";

// What the launcher holds so no command changes what the user's git reads, as told to the program:
// to say so at start, and why a write there is refused. Paths absolute and lexically normal.
struct Walled {
  // Repositories whose git directories are read-only inside: those found below the writable
  // directories, and the working directory's when its git directory lies outside them.
  size_t repositories = 0;
  // Read-only inside: a write in one fails ("Read-only file system"), a move or removal of one
  // too ("Device or resource busy").
  std::vector<std::string> read_only{};
  // Bound over themselves: writable, but not movable or removable ("Device or resource busy").
  std::vector<std::string> in_place{};
  // Those of `read_only` that are the sandbox's own: an empty placeholder holding a name absent,
  // a copy of an exclude file. Walled like the others, but named only where nothing else is.
  std::vector<std::string> own{};
  // The settings files the run reads (or would read: each missing one held absent by an empty
  // placeholder), read-only inside.
  std::vector<std::string> settings{};
  // The top of the working directory's repository, when its git directory lies outside the writable
  // ones and the top is not the working directory (a start in a subdirectory of a dotfiles
  // repository at ~): named at start, as the count does not say which. Empty otherwise.
  std::string enclosing{};
  // The working directory, when it is read-only inside (the home directory, or a directory
  // holding it, stays read-only); empty when it is writable.
  std::string read_only_cwd{};
  // The top of the working directory's repository, when git cannot see it inside
  // (SandboxHost::git_unseen); empty otherwise.
  std::string git_unseen{};
  // Where commands' temporary files go, private to the run: a half-done move's copy is looked
  // for there too. Not in the record's text: inside the sandbox it is always "/tmp".
  std::string private_tmp = "/tmp";
  bool operator==(const Walled&) const = default;
};

// The record as text and back (paths may hold any byte but NUL).
std::string encode_walled(const Walled& walled);
Result<Walled> decode_walled(std::string_view text);

// The git directory of the repository `cwd` lies in (the nearest ".git" at or above it, a
// ".git" file followed), and its common directory when it has one, when the directory `mounts`
// show them read-only inside: a start in a subdirectory, or in a linked worktree, in the home
// directory or a read directory. Empty when there is none, when no mount shows it (it is not
// there inside), or when a writable mount covers it (the record counts it).
std::vector<std::string> enclosing_read_only_git(const std::vector<SandboxMount>& mounts,
                                                 std::string_view cwd);

// The directory at or above `cwd` holding the ".git" enclosing_read_only_git finds, when that is
// not `cwd` itself; empty otherwise.
std::string enclosing_top(std::string_view cwd);

// The lines said at start on the terminal, and to the model in its system prompt: that the
// working directory is read-only and what to do (read_only_cwd), and how many repositories' git directories are
// read-only (read_only_git_line), naming the enclosing one when it is not its own (enclosing).
std::vector<std::string> walled_start_lines(const Walled& walled);

// "the git directories of {n} repositories are read-only ..." ("1 repository").
std::string read_only_git_line(size_t repositories);

// "the working directory {dir} is read-only in this sandboxed run ..." and what to do.
std::string read_only_cwd_line(std::string_view dir);

inline constexpr std::string_view kPrivateTmpLine =
    "/tmp in this sandboxed run is private to it and emptied when the run ends: nothing put "
    "there reaches the user or outlasts the run";

// At most this much of the check's lines goes back with an answer (the rest is named by their
// number; all of them are on the terminal).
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

// Runs the launcher's check: an exception it throws (no memory, a system, parse or file system
// error) becomes the failure returned and never leaves here, so neither launcher nor run ends.
std::optional<CheckFailure> run_check(const std::function<void()>& check) noexcept;

// The launcher's check: compares, sets aside, prints its lines on standard error, and
// returns them (masked as printed) for the calls it answers.
using CheckLines = std::function<std::vector<std::string>()>;

// The launcher's end. Moved, never copied; closes both ends it holds at its end. Requests coalesce:
// those waiting when a check starts are all answered by it, with one answer naming the last of them
// (taken for every request up to it); a request that comes while a check runs waits for the next,
// which starts after it came. The first process's requests (ask_in_background) want no answer.
class CheckChannel {
 public:
  // Makes the socket pair: the program's end inheritable, named in kGitCheckFdVar and added to
  // `inherited_fds`; the launcher's end closed at exec. Fails with "cannot open the channel of
  // the check after each command: {system error}".
  static Result<CheckChannel> open(std::vector<int>& inherited_fds);

  // Declared alone: the class is neither copied nor assigned.
  CheckChannel(CheckChannel&& other) noexcept;

  // Readable when the program asks.
  int fd() const { return launcher_fd_.get(); }
  // Takes every request waiting, runs `check` once for all of them (run_check) and answers them
  // with its lines, or with what it failed of when it threw. `starts` (when set) is told, before
  // the check, whether a request waits for its answer. False once the program's end is closed.
  bool serve(const CheckLines& check, const std::function<void(bool answered)>& starts = {});

 private:
  CheckChannel(int launcher_fd, int program_fd)
      : launcher_fd_(launcher_fd), program_fd_(program_fd) {}

  base::UniqueFd launcher_fd_;
  base::UniqueFd program_fd_;
};

// The sandboxed program's end. Threads may ask at once: each request is sent as it comes and
// answered by the first check that starts after it; one waiting thread reads all the answers.
class LauncherCheck {
 public:
  // The end kGitCheckFdVar names, made close-on-exec (commands never hold it), the variable
  // unset; null without it, or when it names no socket. The record kWalledFdVar names is read,
  // its descriptor closed and the variable unset with it.
  static std::shared_ptr<LauncherCheck> take_from_environment();

  LauncherCheck(int fd, std::chrono::milliseconds bound, Walled walled = {})
      : fd_(fd), bound_(bound), walled_(std::move(walled)) {}

  // Asks the launcher to check and waits for its answer: the check's lines (none when it found
  // nothing). Fails with "the launcher is gone", "the launcher did not answer within {n} seconds",
  // "cannot ask the launcher: {system error}", or "the launcher's check failed: {what}".
  Result<std::vector<std::string>> after_command() const;

  // What the launcher holds for git (kWalledFdVar, as take_from_environment read it).
  const Walled& walled() const { return walled_; }

  // What the model of every session of the run (the main agent's, each sub-agent's) is told for
  // the whole of it, in its system prompt: walled_start_lines and kPrivateTmpLine. The same
  // lines for as long as the run lasts.
  std::vector<std::string> standing_facts() const;

  // How many requests have failed so far (each is a call whose result is unchecked).
  uint64_t failures() const { return failures_.load(); }
  size_t waiting() const;

 private:
  struct Waiter;
  // Reads one answer, waiting up to `deadline`, and hands it to the waiting requests it covers;
  // false when the wait ended without one.
  bool read_answer(std::unique_lock<std::mutex>& lock,
                   std::chrono::steady_clock::time_point deadline) const;

  base::UniqueFd fd_;  // neither copied nor assigned, as the mutex is not
  std::chrono::milliseconds bound_;
  mutable std::mutex mutex_;
  mutable std::condition_variable answered_;
  mutable uint32_t asked_ = 0;          // the number of the last request
  mutable bool reading_ = false;        // a waiting thread reads the answers
  mutable std::vector<Waiter*> waiting_;
  mutable std::atomic<uint64_t> failures_ = 0;
  Walled walled_;
};

// For the sandbox's first process (which reaps what commands left running): the program's end
// as its environment names it, kept (the program takes it after), close-on-exec; -1 without it.
int background_check_fd();

// Asks for a check on `fd` without waiting for an answer. Never blocks: when the
// launcher has not taken earlier requests yet, the check those bring covers this one.
void ask_in_background(int fd) noexcept;

// How often the sandbox's first process asks while a process other than itself and the program
// lives (a command, or a process a command left running).
inline constexpr std::chrono::seconds kBackgroundCheckEvery{2};

// Whether /proc names a process other than the calling one and `program`: in the sandbox's own
// PID namespace, a command running or one a command left running. True when it cannot be read
// (the check is then asked for regardless).
bool others_running(int program);

// What the sandbox's first process waits on and acts through while the program runs: the
// system in the program (cli/main.cc), a script in a test.
class FirstProcessWorld {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~FirstProcessWorld() = default;
  virtual Clock::time_point now() = 0;
  // Reaps every child that has ended: the program's status (the first process ends with it)
  // once it ended, or 1 when no child can be waited for; `left_ended` set when another ended.
  virtual std::optional<int> reap(bool& left_ended) = 0;
  // Passes on to the program the signals the launcher handed over meanwhile.
  virtual void pass_on() {}
  // Waits until a child ends (SIGCHLD), the launcher hands a signal over, or `bound` has
  // passed; may come back earlier (another SIGCHLD). Without a bound, waits for those alone.
  virtual void wait(std::optional<std::chrono::nanoseconds> bound) = 0;
  virtual bool others_running() = 0;  // others_running(program)
  virtual void ask() = 0;             // ask_in_background on the channel
};

// The first process's loop while the program runs, on `world`: a check is asked for when a
// process a command left ends, and every kBackgroundCheckEvery while any process but the
// program lives, on its own clock (a SIGCHLD that comes more often never puts a look off); with
// no channel (`checking` false) it only reaps. Returns the program's status.
int first_process_loop(FirstProcessWorld& world, bool checking);

}  // namespace vesk::sandbox
