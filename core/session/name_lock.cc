/*
 * Maps a session name to a lock file in the session root and takes an flock on it for the caller.
 * lock_session_name makes the root, derives the path, then repeats try_lock under the retry helper
 * until an attempt is Held or Failed or the wait ends. A Busy attempt closes its descriptor, so
 * each retry opens the path afresh. On success the open descriptor passes to the returned
 * SessionLock.
 */
#include "core/session/name_lock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "core/base/fileops.h"
#include "core/base/hash.h"
#include "core/base/text.h"
#include "core/session/metadata.h"
#include "core/session/paths.h"

namespace vesk::session {

namespace fs = std::filesystem;

fs::path session_name_lock_path(const fs::path& root, std::string_view name) {
  const std::string_view trimmed = text::trim(name);
  // A name that validates is hashed in its safe form, so "my task" and " my-task " give one
  // digest. One that does not is hashed as trimmed, so it still gets a path.
  const std::optional<std::string> safe = validate_session_name(trimmed);
  const std::string digest = hash::sha256_hex(safe ? std::string_view(*safe) : trimmed);
  return root / fmt::format(".name-{}.lock", digest.substr(0, 16));
}

namespace {

enum class Attempt { Held, Busy, Failed };

// One try: opens (creating) the file without following a link, then takes the flock
// without waiting. Held only when the path still leads to the locked file afterwards.
Attempt try_lock(const fs::path& path, int& fd_out, Error& error) {
  int fd = -1;
  do {
    // O_NOFOLLOW makes a link at the path fail with ELOOP, tested below. O_CLOEXEC keeps an exec'd
    // child from inheriting the descriptor, which would keep the flock alive after this process
    // closed its own.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // Saved first, since building the message may change errno.
    const int err = errno;
    error = err == ELOOP ? Error(fmt::format("{} is not a regular file", path_text(path)))
                         : Error::from_errno(fmt::format("open {}", path_text(path)), err);
    return Attempt::Failed;
  }
  // Closed on every way out but the one that keeps the lock.
  const auto give_up = [fd](Attempt a) {
    ::close(fd);
    return a;
  };
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) {
    error = Error::from_errno(fmt::format("stat {}", path_text(path)), errno);
    return give_up(Attempt::Failed);
  }
  if (!S_ISREG(opened.st_mode)) {
    error = Error(fmt::format("{} is not a regular file", path_text(path)));
    return give_up(Attempt::Failed);
  }
  int rc = 0;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // An flock belongs to one open of the file, so another call in this same process also counts
    // as a holder.
    if (errno == EWOULDBLOCK) return give_up(Attempt::Busy);
    error = Error::from_errno(fmt::format("flock {}", path_text(path)), errno);
    return give_up(Attempt::Failed);
  }
  // The previous holder may have removed the file between our open and our lock.
  struct stat now {};
  // Say A holds inode 10 and B has it open; A removes it and lets go, and C creates and locks
  // inode 11. B's flock on 10 succeeds, but the path now shows 11, so B reports Busy and tries
  // again.
  if (::lstat(path.c_str(), &now) != 0 || now.st_dev != opened.st_dev ||
      now.st_ino != opened.st_ino) {
    return give_up(Attempt::Busy);
  }
  fd_out = fd;
  return Attempt::Held;
}

}  // namespace

Result<SessionLock> lock_session_name(const fs::path& root, std::string_view name,
                                      const SessionLockWait& wait) {
  const std::string shown(text::trim(name));
  const auto cannot = [&](Error e) {
    return fail(std::move(e).context(fmt::format("cannot lock session name '{}'", shown)));
  };
  if (auto made = base::real_file_ops()->create_dirs(root.native(), kPrivateDirMode); !made) {
    return cannot(std::move(made.error()));
  }
  fs::path path = session_name_lock_path(root, name);
  int fd = -1;
  std::optional<Error> failed;
  const async::RetryEnd end = async::retry_with_backoff(
      [&] {
        Error error("");
        switch (try_lock(path, fd, error)) {
          case Attempt::Held:
            return true;
          case Attempt::Failed:
            // Returning true ends the retries for an error too, as waiting would not cure it.
            failed = std::move(error);
            return true;
          case Attempt::Busy:
            break;
        }
        return false;
      },
      wait);
  // Checked before `end`, because a failed attempt also ends as Done; past this point Done means
  // `fd` holds the lock.
  if (failed) return cannot(std::move(*failed));
  switch (end) {
    case async::RetryEnd::Done:
      return SessionLock(fd, std::move(path), SessionLock::OnRelease::RemoveFile);
    case async::RetryEnd::TimedOut:
      return failf("session name '{}' is being created by another run ({} is still locked)", shown,
                   path_text(path));
    case async::RetryEnd::Cancelled:
    case async::RetryEnd::Interrupted:
      break;
  }
  return cannot(wait_ended(end, path));
}

}  // namespace vesk::session
