// The session lock: one process (and one session context) at a time may work on a
// session directory. Two openers would interleave their appends and their start-up
// repairs and corrupt the journals, so start-up takes an exclusive advisory lock
// (flock) on `session.lock` in the session directory and keeps it for the life of
// the session context.
//
// flock locks belong to an open file description, so a second opener is refused
// whether it is another process or another context in this one, and the kernel
// drops the lock with the descriptor: a crashed process never leaves a session
// locked. The file itself is left in place and holds nothing.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/base/error.h"

namespace vesk::session {

// The lock file's name inside a session directory.
inline constexpr std::string_view kSessionLockFileName = "session.lock";

// Holds the lock while alive; move-only. Destruction (or release()) unlocks.
class SessionLock {
 public:
  SessionLock() = default;
  SessionLock(SessionLock&& other) noexcept;
  SessionLock& operator=(SessionLock&& other) noexcept;
  SessionLock(const SessionLock&) = delete;
  SessionLock& operator=(const SessionLock&) = delete;
  ~SessionLock();

  bool held() const { return fd_ >= 0; }
  const std::filesystem::path& path() const { return path_; }
  // Drops the lock now. Idempotent.
  void release();

 private:
  friend Result<SessionLock> lock_session_dir(const std::filesystem::path&, std::string_view);
  SessionLock(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::filesystem::path path_;
};

// Creates `session.lock` in `dir` when missing (0666 before the umask) and takes the
// exclusive lock without waiting. The directory must exist. Errors: "session {id} is
// already open elsewhere ({path} is locked by another process or session)" when
// someone holds it; the system error of the open or lock otherwise, under "cannot lock
// session {id}".
Result<SessionLock> lock_session_dir(const std::filesystem::path& dir, std::string_view session_id);

}  // namespace vesk::session
