// The session lock: one process (and one session context) at a time may work on a
// session directory. Two openers would interleave their appends and their start-up
// repairs and corrupt the journals, so start-up takes an exclusive advisory lock
// (flock) on `session.lock` in the session directory and keeps it for the life of
// the session context.
//
// A listing that stores a derived title in `session.json` must not write beside a run
// that rewrites the file, yet must never make a run starting at the same moment fail:
// it takes an open-file-description record lock (fcntl) on the same file instead, and
// only when free. A run holds that lock too, for its life, taking it after its flock
// and waiting for a listing that holds it (a listing holds it for one small write).
// The two kinds of lock do not interact, so a listing never stands in a run's way; a
// listing that keeps the record lock (a stopped process) makes the run give up after
// a bounded wait, as if the session were open elsewhere.
//
// flock locks belong to an open file description, so a second opener is refused
// whether it is another process or another context in this one, and the kernel
// drops the lock with the descriptor: a crashed process never leaves a session
// locked. The file itself is left in place and holds nothing.
#pragma once

#include <chrono>
#include <filesystem>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/async/backoff.h"
#include "core/base/error.h"

namespace vesk::session {

// The lock file's name inside a session directory.
inline constexpr std::string_view kSessionLockFileName = "session.lock";

// How long a run waits for a listing's record lock (or for another run's creation lock
// of a name), and what ends the wait early.
using SessionLockWait = async::RetryWait;

// Takes the record lock of the open lock file `fd` without waiting, as
// fcntl(F_OFD_SETLK) over the whole file does: 0, or -1 with errno set. Null: the
// system's. Tests stand in one for a file system without record locks.
using RecordLockCall = int (*)(int fd);

// Holds a lock file's lock while alive (a session's lock, a listing's record lock, a
// name's creation lock); move-only. Destruction (or release()) unlocks, and removes the
// file first where the lock is of that kind (a name's creation lock).
class SessionLock {
 public:
  SessionLock() = default;
  SessionLock(SessionLock&& other) noexcept;
  SessionLock& operator=(SessionLock&& other) noexcept;
  SessionLock(const SessionLock&) = delete;
  SessionLock& operator=(const SessionLock&) = delete;
  ~SessionLock();

  bool held() const { return fd_ >= 0; }
  // The descriptor the lock is held through (-1 when none), for handing it to a child
  // process, which then holds the lock with it.
  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  // Drops the lock now. Idempotent.
  void release();
  // The path of the lock file after its directory was renamed: the lock stays.
  void moved_to(std::filesystem::path path) { path_ = std::move(path); }

  // Whether release() removes the lock file before it unlocks.
  enum class OnRelease : uint8_t { KeepFile, RemoveFile };
  // Takes over `fd`, open on the locked file at `path`.
  SessionLock(int fd, std::filesystem::path path, OnRelease on_release = OnRelease::KeepFile)
      : fd_(fd), path_(std::move(path)), on_release_(on_release) {}

 private:
  int fd_ = -1;
  std::filesystem::path path_;
  OnRelease on_release_ = OnRelease::KeepFile;
};

// The Cancelled error of a wait for the lock file `path` that a cancel or an interrupt
// ended: "cancelled while waiting for {path}", "interrupted while waiting for {path}".
Error wait_ended(async::RetryEnd end, const std::filesystem::path& path);

// Creates `session.lock` in `dir` when missing (0666 before the umask) and takes the
// exclusive lock without waiting; then the record lock, waiting for a listing that
// holds it up to `wait.limit`, or until `wait.cancel` is cancelled or `wait.interrupt`
// raised. A file system without record locks leaves the session to the exclusive lock
// alone. The directory must exist. Errors: "session {id} is in use by another vesk
// ({path} is locked); end that vesk first, ..." when someone holds the lock, or a
// listing still holds the record lock when the time limit has passed; a Cancelled error
// when the cancel or the interrupt ended the wait; the system error of the open or lock
// otherwise. The last two under "cannot lock session {id}".
Result<SessionLock> lock_session_dir(const std::filesystem::path& dir, std::string_view session_id,
                                     const SessionLockWait& wait = {},
                                     RecordLockCall record_lock = nullptr);

// Takes over `fd`, a descriptor this process inherited that is to hold the lock of the
// session directory `dir` (a sandbox launcher hands on the lock of the session it made,
// so that nobody takes the session, which holds no message yet, for a leftover before
// the sandboxed copy holds it): only when it is open on the file `session.lock` in `dir`
// (the same device and inode, a regular file reached with no link) is it used, made
// close-on-exec, and the locks taken through it as lock_session_dir takes them (at once
// when it holds them already). Errors: "the descriptor {fd} is not the lock file {path}"
// (under "cannot lock session {id}"), which leaves a descriptor that is not the lock
// file alone; and those of lock_session_dir.
Result<SessionLock> adopt_session_lock(int fd, const std::filesystem::path& dir,
                                       std::string_view session_id,
                                       const SessionLockWait& wait = {});

// A listing's hold on the session's `session.json`: the record lock of `session.lock`
// in `dir` (created when missing), without waiting. Nothing when a run or another
// listing holds it, or the file cannot be opened.
std::optional<SessionLock> try_lock_session_record(const std::filesystem::path& dir);

}  // namespace vesk::session
