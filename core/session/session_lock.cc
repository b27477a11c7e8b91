#include "core/session/session_lock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/session/paths.h"

namespace vesk::session {

SessionLock::SessionLock(SessionLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      on_release_(other.on_release_) {}

SessionLock& SessionLock::operator=(SessionLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    on_release_ = other.on_release_;
  }
  return *this;
}

SessionLock::~SessionLock() { release(); }

void SessionLock::release() {
  if (fd_ < 0) return;
  // Removed while still held: a waiter that then gets the lock on this file sees that
  // the path no longer leads to it and opens the path again.
  if (on_release_ == OnRelease::RemoveFile) (void)::unlink(path_.c_str());
  // Closing the only descriptor of the open file description drops the lock.
  ::close(std::exchange(fd_, -1));
}

namespace {

int open_lock_file(const std::filesystem::path& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The record lock over the whole file, owned by the open file description (so, like
// flock, it is refused to another opener in this process as well), without waiting.
int system_record_lock(int fd) {
  struct flock range {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  return ::fcntl(fd, F_OFD_SETLK, &range);
}

int record_lock(int fd, RecordLockCall call = nullptr) {
  if (call == nullptr) call = system_record_lock;
  int rc = 0;
  do {
    rc = call(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// Whether a failed record lock means that someone else holds it.
bool record_lock_held(int err) { return err == EAGAIN || err == EACCES; }

// Takes the record lock, trying again while someone holds it, until `wait` ends. Done
// once held, or when the file system has no record locks (the flock alone guards the
// session then: listings get no record lock either and write nothing).
async::RetryEnd wait_for_record_lock(int fd, const SessionLockWait& wait, RecordLockCall call) {
  return async::retry_with_backoff(
      [&] { return record_lock(fd, call) == 0 || !record_lock_held(errno); }, wait);
}

Error already_open_elsewhere(std::string_view session_id, const std::filesystem::path& path) {
  return Error(fmt::format(
      "session {} is in use by another vesk ({} is locked); end that vesk first, or leave out "
      "--continue and --session to start a new session",
      session_id, path_text(path)));
}

}  // namespace

Error wait_ended(async::RetryEnd end, const std::filesystem::path& path) {
  return Error(ErrorKind::Cancelled,
               fmt::format("{} while waiting for {}",
                           end == async::RetryEnd::Interrupted ? "interrupted" : "cancelled",
                           path_text(path)));
}

namespace {

// Takes the session's locks through `fd`, open on the lock file `path`, as
// lock_session_dir says; closes `fd` unless it returns the lock.
Result<SessionLock> lock_open_file(int fd, std::filesystem::path path, std::string_view session_id,
                                   const SessionLockWait& wait, RecordLockCall record_lock_call) {
  int rc = 0;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return fail(already_open_elsewhere(session_id, path));
    return fail(Error::from_errno(fmt::format("flock {}", path_text(path)), err)
                    .context(fmt::format("cannot lock session {}", session_id)));
  }
  // Waits for a listing storing a title, but not for ever: a listing that keeps the
  // lock (a stopped process) is treated like another holder of the session. A cancel or
  // an interrupt that ends the wait is the caller's own outcome.
  const async::RetryEnd waited = wait_for_record_lock(fd, wait, record_lock_call);
  if (waited == async::RetryEnd::Done) return SessionLock(fd, std::move(path));
  ::close(fd);
  if (waited == async::RetryEnd::TimedOut) return fail(already_open_elsewhere(session_id, path));
  return fail(wait_ended(waited, path).context(fmt::format("cannot lock session {}", session_id)));
}

}  // namespace

Result<SessionLock> lock_session_dir(const std::filesystem::path& dir, std::string_view session_id,
                                     const SessionLockWait& wait, RecordLockCall record_lock_call) {
  std::filesystem::path path = dir / kSessionLockFileName;
  const int fd = open_lock_file(path);
  if (fd < 0) {
    return fail(Error::from_errno(fmt::format("open {}", path_text(path)), errno)
                    .context(fmt::format("cannot lock session {}", session_id)));
  }
  return lock_open_file(fd, std::move(path), session_id, wait, record_lock_call);
}

Result<SessionLock> adopt_session_lock(int fd, const std::filesystem::path& dir,
                                       std::string_view session_id, const SessionLockWait& wait) {
  std::filesystem::path path = dir / kSessionLockFileName;
  // The number alone proves nothing: the descriptor must be the file at that name.
  struct stat given {}, named {};
  if (fd < 0 || ::fstat(fd, &given) != 0 ||
      ::fstatat(AT_FDCWD, path.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(given.st_mode) || !S_ISREG(named.st_mode) || given.st_dev != named.st_dev ||
      given.st_ino != named.st_ino) {
    return fail(Error(fmt::format("the descriptor {} is not the lock file {}", fd, path_text(path)))
                    .context(fmt::format("cannot lock session {}", session_id)));
  }
  (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return lock_open_file(fd, std::move(path), session_id, wait, nullptr);
}

std::optional<SessionLock> try_lock_session_record(const std::filesystem::path& dir) {
  std::filesystem::path path = dir / kSessionLockFileName;
  const int fd = open_lock_file(path);
  if (fd < 0) return std::nullopt;
  if (record_lock(fd) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return SessionLock(fd, std::move(path));
}

}  // namespace vesk::session
