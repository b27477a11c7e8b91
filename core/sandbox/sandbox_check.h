// The check of what a sandboxed command left for git on the host (core/tools/
// git_audit.h), made when each command ends rather than only when the run does: the
// sandboxed program asks the launcher over a socket it inherits, and waits for the
// answer before the call's result goes on to the model. The launcher sets aside what
// the command wrote, names it on standard error, and then answers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace vesk::sandbox {

// Names, in the sandboxed program's environment, its end of the socket.
inline constexpr const char* kGitCheckFdVar = "VESK_GIT_CHECK_FD";

// How long the sandboxed program waits for an answer: far beyond a check of the
// largest tree the walk takes.
inline constexpr std::chrono::seconds kCheckAnswerBound{60};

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

// The launcher's end. Moved, never copied; closes both ends it holds at its end.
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
  // answers the last, with what the check failed of when it threw. False once the
  // program's end is closed (nothing more will come).
  bool serve(const std::function<void()>& check);

 private:
  CheckChannel(int launcher_fd, int program_fd)
      : launcher_fd_(launcher_fd), program_fd_(program_fd) {}

  int launcher_fd_ = -1;
  int program_fd_ = -1;
};

// The sandboxed program's end: one request at a time, from any thread.
class LauncherCheck {
 public:
  // The end kGitCheckFdVar names, made close-on-exec (commands never hold it), the
  // variable unset; null without it, or when it names no socket.
  static std::shared_ptr<LauncherCheck> take_from_environment();

  LauncherCheck(int fd, std::chrono::milliseconds bound) : fd_(fd), bound_(bound) {}
  LauncherCheck(const LauncherCheck&) = delete;
  LauncherCheck& operator=(const LauncherCheck&) = delete;
  ~LauncherCheck();

  // Asks the launcher to check, and waits for its answer. Fails with "the launcher is
  // gone", "the launcher did not answer within {n} seconds", "cannot ask the launcher:
  // {system error}", or "the launcher's check failed: {what}" when the check threw.
  Status after_command() const;

 private:
  int fd_;
  std::chrono::milliseconds bound_;
  mutable std::mutex mutex_;
  mutable uint32_t asked_ = 0;  // the number of the last request
};

}  // namespace vesk::sandbox
