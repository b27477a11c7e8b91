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

Result<SessionLock> lock_session_dir(const std::filesystem::path& dir,
                                     std::string_view session_id) {
  std::filesystem::path path = dir / kSessionLockFileName;
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  } while (fd < 0 && errno == EINTR);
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
  return SessionLock(fd, std::move(path));
}

}  // namespace vesk::session
