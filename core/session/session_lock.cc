#include "core/session/session_lock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/session/paths.h"

namespace vesk::session {

SessionLock::SessionLock(SessionLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

SessionLock& SessionLock::operator=(SessionLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

SessionLock::~SessionLock() { release(); }

void SessionLock::release() {
  if (fd_ < 0) return;
  // Closing the only descriptor of the open file description drops the flock.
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
// flock, it is refused to another opener in this process as well).
int record_lock(int fd, bool wait) {
  struct flock range {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  int rc = 0;
  do {
    rc = ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &range);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

Result<SessionLock> lock_session_dir(const std::filesystem::path& dir,
                                     std::string_view session_id) {
  std::filesystem::path path = dir / kSessionLockFileName;
  const int fd = open_lock_file(path);
  if (fd < 0) {
    return fail(Error::from_errno(fmt::format("open {}", path_text(path)), errno)
                    .context(fmt::format("cannot lock session {}", session_id)));
  }
  int rc = 0;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      return failf(
          "session {} is already open elsewhere ({} is locked by another process or "
          "session)",
          session_id, path_text(path));
    }
    return fail(Error::from_errno(fmt::format("flock {}", path_text(path)), err)
                    .context(fmt::format("cannot lock session {}", session_id)));
  }
  // Waits for a listing storing a title. Where record locks are not supported the
  // flock alone guards the session: listings then get no record lock either, and
  // write nothing.
  (void)record_lock(fd, true);
  return SessionLock(fd, std::move(path));
}

std::optional<SessionLock> try_lock_session_record(const std::filesystem::path& dir) {
  std::filesystem::path path = dir / kSessionLockFileName;
  const int fd = open_lock_file(path);
  if (fd < 0) return std::nullopt;
  if (record_lock(fd, false) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return SessionLock(fd, std::move(path));
}

}  // namespace vesk::session
