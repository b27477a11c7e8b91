#include "core/tools/sandbox_placeholder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/async/backoff.h"

namespace vesk::tools {
namespace {

// How often a run looks for a placeholder again when it was replaced while the run
// joined it (the run that made it ended and removed it, say).
constexpr int kClaimAttempts = 16;
// How long a run waits for the exclusive lock a run that ends holds only while it
// removes the file.
constexpr std::chrono::milliseconds kJoinWait{5000};

async::RetryWait join_wait() {
  async::RetryWait wait;
  wait.limit = kJoinWait;
  return wait;
}
// How many names a new placeholder tries beside its place while it is being written.
constexpr int kTempNames = 100;
// How long a run that ends waits for its turn to leave a file placeholder. A run holds
// the turn only while it looks whether it is the last user and removes the file; only a
// command of a run still going (which may take a shared lock through its read-only
// bind) can hold it longer, and that run removes the file itself.
constexpr std::chrono::milliseconds kTurnWait{5000};

// The bytes of a file placeholder that its users lock (a lock may lie past the end of
// a file, so an empty file takes them too): every user holds a shared lock on the first
// while it uses the file; a user that ends holds the exclusive lock on the second (its
// turn) while it looks whether it is the last and removes the file.
constexpr off_t kUseByte = 0;
constexpr off_t kTurnByte = 1;

struct flock byte_lock(off_t byte, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  return lock;
}

// Takes (or turns this descriptor's lock into) a lock of `type` on `byte` without
// waiting. Open file description locks: a lock is the descriptor's, not the process's,
// and turning a shared one into an exclusive one either succeeds or leaves it as it was.
bool try_lock(int fd, short type, off_t byte = kUseByte) {
  struct flock lock = byte_lock(byte, type);
  return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// Whether another descriptor holds a lock on the first byte of the file `fd` is open on.
bool locked_elsewhere(int fd) {
  struct flock lock = byte_lock(kUseByte, F_WRLCK);
  return ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

// Waits, up to kTurnWait, for this run's turn to leave the placeholder `fd` is open on;
// whether it came.
bool take_turn(int fd) {
  bool taken = false;
  async::RetryWait wait;
  wait.limit = kTurnWait;
  (void)async::retry_with_backoff(
      [&] {
        taken = try_lock(fd, F_WRLCK, kTurnByte);
        return taken || (errno != EAGAIN && errno != EACCES);
      },
      wait);
  return taken;
}

// Whether `fd` is open on a regular file holding just `content`; which file in `st`.
bool holds_just(int fd, std::string_view content, struct stat& st) {
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<size_t>(st.st_size) != content.size()) {
    return false;
  }
  std::string text(content.size() + 1, '\0');
  return ::pread(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(content.size()) &&
         std::string_view(text).substr(0, content.size()) == content;
}

// Whether `path` (not followed when a link) is the file `st` describes.
bool still_at(const std::string& path, const struct stat& st) {
  struct stat now {};
  return ::lstat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A new file at `path` holding `content`, its shared lock held: written and locked
// under a name of its own beside `path` first, then linked there (which fails with
// EEXIST when anything is there by then), so that no other run finds it unlocked and
// takes it for the user's own. Its descriptor and in `st` which file it is; -1 with
// errno set when it cannot be made. Where the file system takes no locks the file is
// made all the same: unlocked, no other run joins it and no run removes it.
int make_locked(const std::string& path, std::string_view content, struct stat& st) {
  std::string temp;
  int fd = -1;
  for (int i = 0; fd < 0 && i < kTempNames; ++i) {
    temp = fmt::format("{}.vesk-{}-{}", path, ::getpid(), i);
    fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) return -1;
  }
  if (fd < 0) return -1;
  const bool ready = write_all(fd, content) && ::fstat(fd, &st) == 0;
  if (ready) (void)try_lock(fd, F_RDLCK);
  const bool linked = ready && ::link(temp.c_str(), path.c_str()) == 0;
  const int error = errno;
  ::unlink(temp.c_str());
  if (!linked) {
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// Whether `fd` is open on an empty directory; which one in `st`.
bool empty_directory(int fd, struct stat& st) {
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  const int copy = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return false;
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    ::close(copy);
    return false;
  }
  bool empty = true;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") {
      empty = false;
      break;
    }
  }
  ::closedir(dir);
  return empty;
}

// The locks every user of a directory placeholder holds: a shared flock, which a run
// that ends turns into an exclusive one to remove the directory, and a shared lock on
// its first byte, which tells others that a run uses it without taking a lock of their
// own to find out (a directory cannot be opened for writing, which an exclusive lock
// of that kind needs).
void hold_dir(int fd) {
  (void)::flock(fd, LOCK_SH | LOCK_NB);
  (void)try_lock(fd, F_RDLCK);
}

// A new empty directory at `path`, its maker's shared flock held: made under a name of
// its own beside `path`, then renamed there unless anything is there by then (EEXIST).
// Its descriptor and in `st` which directory it is; -1 with errno set when it cannot be
// made.
int make_locked_dir(const std::string& path, struct stat& st) {
  std::string temp;
  bool made = false;
  for (int i = 0; !made && i < kTempNames; ++i) {
    temp = fmt::format("{}.vesk-{}-{}", path, ::getpid(), i);
    made = ::mkdir(temp.c_str(), 0755) == 0;
    if (!made && errno != EEXIST) return -1;
  }
  if (!made) return -1;
  const int fd = ::open(temp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  const bool ready = fd >= 0 && ::fstat(fd, &st) == 0;
  if (ready) hold_dir(fd);
  const bool placed =
      ready && ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0;
  const int error = errno;
  if (!placed) {
    ::rmdir(temp.c_str());
    if (fd >= 0) ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

}  // namespace

Placeholder::Placeholder(std::string path, std::string content, dev_t device, ino_t inode,
                         int held, bool directory)
    : path_(std::move(path)), content_(std::move(content)), device_(device), inode_(inode),
      held_(held), directory_(directory) {}

Placeholder::Placeholder(Placeholder&& other) noexcept
    : path_(std::move(other.path_)), content_(std::move(other.content_)),
      device_(other.device_), inode_(other.inode_), held_(std::exchange(other.held_, -1)),
      directory_(other.directory_) {}

Placeholder& Placeholder::operator=(Placeholder&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    content_ = std::move(other.content_);
    device_ = other.device_;
    inode_ = other.inode_;
    held_ = std::exchange(other.held_, -1);
    directory_ = other.directory_;
  }
  return *this;
}

Placeholder::~Placeholder() { release(); }

void Placeholder::release() {
  if (held_ < 0) return;
  if (directory_) {
    // Turning a shared flock into an exclusive one first gives up the shared lock, then
    // takes the exclusive one only when no other run holds one: of runs that end
    // together, the last to try gets it, those before it hold nothing by then. rmdir
    // takes the directory only while it is empty.
    struct stat st {};
    if (::flock(held_, LOCK_EX | LOCK_NB) == 0 && ::lstat(path_.c_str(), &st) == 0 &&
        S_ISDIR(st.st_mode) && st.st_dev == device_ && st.st_ino == inode_) {
      ::rmdir(path_.c_str());
    }
    ::close(held_);
    held_ = -1;
    return;
  }
  // Runs that end together take turns: turning the shared lock into the exclusive one
  // fails while another run holds its shared lock, whose holder then leaves in its turn,
  // when this run's lock is gone (both failing at once would leave the file for good).
  // The exclusive lock comes only when no other run holds the shared one; a run that
  // joins meanwhile waits until the file is gone, and looks again. Closing the
  // descriptor gives up both locks at once.
  if (take_turn(held_) && try_lock(held_, F_WRLCK)) {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      struct stat st {};
      if (holds_just(fd, content_, st) && st.st_dev == device_ && st.st_ino == inode_) {
        ::unlink(path_.c_str());
      }
      ::close(fd);
    }
  }
  ::close(held_);
  held_ = -1;
}

Result<std::optional<Placeholder>> claim_placeholder(const std::string& path,
                                                     std::string_view content) {
  using Claimed = std::optional<Placeholder>;
  for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
    struct stat st {};
    int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // Another user's placeholder (a repository two users share) can be joined, not
    // removed: the last run to use it leaves it.
    if (fd < 0 && errno == EACCES) {
      fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    }
    if (fd < 0) {
      if (errno != ENOENT) {
        errno = EEXIST;  // something this run cannot use
        return Claimed();
      }
      fd = make_locked(path, content, st);
      if (fd >= 0) {
        return Claimed(Placeholder(path, std::string(content), st.st_dev, st.st_ino, fd));
      }
      if (errno != EEXIST) return Claimed();
      continue;  // something came first: look at it
    }
    if (!holds_just(fd, content, st) || !locked_elsewhere(fd)) {
      // Not a placeholder in use, unless it is gone by now: the last run that used it
      // removed it since it was opened, and what is at the path now is another file.
      const bool gone = !still_at(path, st);
      ::close(fd);
      if (gone) continue;
      errno = EEXIST;
      return Claimed();
    }
    // Another run's placeholder: this run joins it, waiting while a run that ends holds
    // the exclusive lock to remove it.
    bool joined = false;
    int error = 0;
    (void)async::retry_with_backoff(
        [&] {
          joined = try_lock(fd, F_RDLCK);
          error = errno;
          return joined || (error != EAGAIN && error != EACCES);
        },
        join_wait());
    if (!joined) {
      ::close(fd);
      if (error == EAGAIN || error == EACCES) {
        return failf("cannot keep {} read-only: another process holds a lock on it", path);
      }
      return failf("cannot keep {} read-only: {}", path, std::strerror(error));
    }
    if (still_at(path, st) && holds_just(fd, content, st)) {
      return Claimed(Placeholder(path, std::string(content), st.st_dev, st.st_ino, fd));
    }
    ::close(fd);  // removed or replaced meanwhile: look again
  }
  return failf("cannot keep {} read-only: it keeps being replaced", path);
}

Result<std::optional<Placeholder>> claim_placeholder_dir(const std::string& path) {
  using Claimed = std::optional<Placeholder>;
  for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
    struct stat st {};
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno != ENOENT) {
        errno = EEXIST;  // something this run cannot use
        return Claimed();
      }
      fd = make_locked_dir(path, st);
      if (fd >= 0) return Claimed(Placeholder(path, "", st.st_dev, st.st_ino, fd, true));
      if (errno != EEXIST) return Claimed();
      continue;  // something came first: look at it
    }
    // No run holds it: the user's own, or one a killed run left, bound as it is, unless
    // it is gone since it was opened (the last run that used it removed it). An empty
    // directory another run holds is joined, waiting while a run that ends holds the
    // exclusive flock to remove it.
    if (!empty_directory(fd, st) || !locked_elsewhere(fd)) {
      const bool gone = !still_at(path, st);
      ::close(fd);
      if (gone) continue;
      errno = EEXIST;
      return Claimed();
    }
    // Its lock on the first byte comes before the flock: the run that ends last gives
    // up its own once it sees this run's flock and leaves, and the directory must not
    // stand there meanwhile with no such lock on it, which others take for the user's.
    (void)try_lock(fd, F_RDLCK);
    bool joined = false;
    int error = 0;
    (void)async::retry_with_backoff(
        [&] {
          joined = ::flock(fd, LOCK_SH | LOCK_NB) == 0;
          error = errno;
          return joined || error != EWOULDBLOCK;
        },
        join_wait());
    if (!joined) {
      ::close(fd);
      if (error == EWOULDBLOCK) {
        return failf("cannot keep {} read-only: another process holds a lock on it", path);
      }
      return failf("cannot keep {} read-only: {}", path, std::strerror(error));
    }
    if (still_at(path, st) && empty_directory(fd, st)) {
      return Claimed(Placeholder(path, "", st.st_dev, st.st_ino, fd, true));
    }
    ::close(fd);  // removed or replaced meanwhile: look again
  }
  return failf("cannot keep {} read-only: it keeps being replaced", path);
}

}  // namespace vesk::tools
