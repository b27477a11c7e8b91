#include "core/tools/sandbox_placeholder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/async/backoff.h"
#include "core/base/rename.h"

namespace vesk::tools {
namespace {

// How often a run looks for a placeholder again when it was replaced while the run
// joined it (the run that made it ended and removed it, say).
constexpr int kClaimAttempts = 16;
// How long a run that joins a placeholder waits for its entry's lock, which only a
// launcher holds, for a few system calls.
constexpr std::chrono::milliseconds kEntryWait{5000};
// How many names a new placeholder tries beside its place while it is being made.
constexpr int kTempNames = 100;
// How often a run that ends looks again when the last other user left as it looked
// (each look takes a few system calls and never waits).
constexpr int kLeaveLooks = 8;
constexpr mode_t kRegistryMode = 0700;
// Write-only: a command sees the registry read-only, and so cannot open an entry at
// all (nor lock it); the launcher opens them for writing.
constexpr mode_t kEntryMode = 0200;

async::RetryWait entry_wait() {
  async::RetryWait wait;
  wait.limit = kEntryWait;
  return wait;
}

std::string entry_name(dev_t device, ino_t inode) {
  return fmt::format("{}-{}", static_cast<unsigned long long>(device),
                      static_cast<unsigned long long>(inode));
}

// The entry's lock: an open file description lock on its first byte, not the
// process's (two claims of one process do not share it).
bool set_entry_lock(int entry, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  return ::fcntl(entry, F_OFD_SETLK, &lock) == 0;
}
bool try_lock_entry(int entry) { return set_entry_lock(entry, F_WRLCK); }
void unlock_entry(int entry) { (void)set_entry_lock(entry, F_UNLCK); }

// Waits (up to kEntryWait) for `fn` to succeed while it fails for a lock another
// launcher holds; the errno of its last failure otherwise.
int wait_for(const std::function<bool()>& fn) {
  int error = 0;
  (void)async::retry_with_backoff(
      [&] {
        if (fn()) {
          error = 0;
          return true;
        }
        error = errno;
        return error != EAGAIN && error != EACCES && error != EWOULDBLOCK;
      },
      entry_wait());
  return error;
}

// The registry directory `dir`, made when missing; -1 when there is none to use ("",
// a link, not a directory, or one that cannot be made or opened).
int open_registry(const std::string& dir) {
  if (dir.empty()) return -1;
  if (::mkdir(dir.c_str(), kRegistryMode) != 0 && errno != EEXIST) return -1;
  return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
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

// Whether `fd` is open on what a placeholder of its kind is: an empty directory, or a
// regular file holding just `content`; which one in `st`.
bool as_made(int fd, bool directory, std::string_view content, struct stat& st) {
  return directory ? empty_directory(fd, st) : holds_just(fd, content, st);
}

int open_path(const std::string& path, bool directory) {
  return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC |
                                  (directory ? O_DIRECTORY : 0));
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

// What one placeholder is: where, of which kind, which file.
struct Made {
  const std::string& path;
  std::string_view content;
  bool directory;
  dev_t device;
  ino_t inode;
};

// Removes the placeholder when it is still the one made, as it was made.
void remove_unchanged(const Made& made) {
  const int fd = open_path(made.path, made.directory);
  if (fd < 0) return;
  struct stat st {};
  if (as_made(fd, made.directory, made.content, st) && st.st_dev == made.device &&
      st.st_ino == made.inode) {
    if (made.directory) {
      ::rmdir(made.path.c_str());  // only while empty
    } else {
      ::unlink(made.path.c_str());
    }
  }
  ::close(fd);
}

// Leaves the placeholder whose entry `entry` (in `registry`) this process holds open,
// its own flock given up; never waits. Under the entry's lock, an exclusive flock that
// comes at once says that no other run uses it: the placeholder and its entry go.
// Without the lock (another launcher holds it), nothing is done: the holder looks
// again once it lets it go. With it, when another run still holds its flock, the lock
// is let go and the flock looked at once more: a run that gave up its use while this
// one held the lock left the removal to this one.
void leave(int registry, int entry, const Made& made) {
  for (int look = 0; look < kLeaveLooks; ++look) {
    if (!try_lock_entry(entry)) return;
    struct stat st {};
    if (::flock(entry, LOCK_EX | LOCK_NB) == 0) {
      remove_unchanged(made);
      if (::fstat(entry, &st) == 0 && st.st_nlink > 0) {
        ::unlinkat(registry, entry_name(made.device, made.inode).c_str(), 0);
      }
      return;  // closing the entry gives up the lock and the flock
    }
    unlock_entry(entry);
    if (::flock(entry, LOCK_EX | LOCK_NB) != 0) return;  // a user is left: it removes it
    (void)::flock(entry, LOCK_UN);
  }
}

}  // namespace

// The claims, which alone make placeholders.
class PlaceholderClaim {
 public:
  PlaceholderClaim(const std::string& registry, const std::string& path,
                   std::string_view content, bool directory)
      : registry_(open_registry(registry)), path_(path), content_(content),
        directory_(directory) {}
  ~PlaceholderClaim() {
    if (registry_ >= 0) ::close(registry_);
  }
  PlaceholderClaim(const PlaceholderClaim&) = delete;
  PlaceholderClaim& operator=(const PlaceholderClaim&) = delete;

  Result<std::optional<Placeholder>> claim() {
    using Claimed = std::optional<Placeholder>;
    for (int attempt = 1; attempt <= kClaimAttempts; ++attempt) {
      const int fd = open_path(path_, directory_);
      if (fd < 0) {
        if (errno != ENOENT) {
          errno = EEXIST;  // something this run cannot use
          return Claimed();
        }
        int error = 0;
        auto made = make(attempt, error);
        if (made) return made;
        if (error != EEXIST) {
          errno = error;
          return Claimed();
        }
        continue;  // something came first: look at it
      }
      bool again = false;
      auto joined = join(fd, attempt, again);
      if (!joined || *joined || !again) return joined;
    }
    return failf("cannot keep {} read-only: it keeps being replaced", path_);
  }

 private:
  Placeholder held(int fd, const struct stat& st, int entry, int attempt) const {
    Placeholder p;
    p.path_ = path_;
    p.content_ = std::string(content_);
    p.directory_ = directory_;
    p.device_ = st.st_dev;
    p.inode_ = st.st_ino;
    p.held_ = fd;
    p.entry_ = entry;
    // Without a descriptor of the registry the entry cannot go when the run ends: it
    // stays, with the placeholder, for the next run that uses them to remove.
    p.registry_ = entry >= 0 ? ::fcntl(registry_, F_DUPFD_CLOEXEC, 0) : -1;
    p.looks_ = attempt;
    return p;
  }

  // A new placeholder at the path: made under a name of its own beside it, registered
  // with this run's flock held, then moved there unless something stands there by then.
  // Nothing, with `error` EEXIST, when something does.
  std::optional<Placeholder> make(int attempt, int& error) {
    std::string temp;
    int fd = -1;
    for (int i = 0; fd < 0 && i < kTempNames; ++i) {
      temp = fmt::format("{}.vesk-{}-{}", path_, ::getpid(), i);
      if (directory_) {
        if (::mkdir(temp.c_str(), 0755) == 0) {
          fd = ::open(temp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
          if (fd < 0) {
            error = errno;
            ::rmdir(temp.c_str());
            return std::nullopt;
          }
        }
      } else {
        fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
      }
      if (fd < 0 && errno != EEXIST) {
        error = errno;
        return std::nullopt;
      }
    }
    if (fd < 0) {
      error = errno;
      return std::nullopt;
    }
    const auto drop = [&](int entry, const std::string& name) {
      if (entry >= 0) {
        ::unlinkat(registry_, name.c_str(), 0);
        ::close(entry);
      }
      if (directory_) {
        ::rmdir(temp.c_str());
      } else {
        ::unlink(temp.c_str());
      }
      ::close(fd);
    };
    struct stat st {};
    if ((!directory_ && !write_all(fd, content_)) || ::fstat(fd, &st) != 0) {
      error = errno;
      drop(-1, "");
      return std::nullopt;
    }
    const std::string name = entry_name(st.st_dev, st.st_ino);
    const int entry = enter(name);
    auto placed = base::rename_unless_taken(AT_FDCWD, temp.c_str(), AT_FDCWD, path_.c_str());
    if (!placed || !*placed) {
      error = placed ? EEXIST : placed.error().os_error();
      drop(entry, name);
      return std::nullopt;
    }
    return held(fd, st, entry, attempt);
  }

  // The entry `name` made for a new placeholder, this run's flock held on it; -1 when
  // it cannot be (the placeholder then stays unregistered). One of that name left by a
  // killed run names a file gone since: the number is the new file's now.
  int enter(const std::string& name) const {
    if (registry_ < 0) return -1;
    const int entry = ::openat(registry_, name.c_str(),
                               O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kEntryMode);
    if (entry < 0) return -1;
    if (!write_all(entry, path_ + "\n") ||
        wait_for([&] { return ::flock(entry, LOCK_SH | LOCK_NB) == 0; }) != 0) {
      ::unlinkat(registry_, name.c_str(), 0);
      ::close(entry);
      return -1;
    }
    return entry;
  }

  // What `fd` is open on at the path: joined when a registered placeholder as made,
  // nothing (errno EEXIST) when anything else; `again` when it was removed or
  // replaced meanwhile, to be looked at again.
  Result<std::optional<Placeholder>> join(int fd, int attempt, bool& again) {
    using Claimed = std::optional<Placeholder>;
    struct stat st {};
    const bool fits = as_made(fd, directory_, content_, st);
    const int entry =
        fits && registry_ >= 0
            ? ::openat(registry_, entry_name(st.st_dev, st.st_ino).c_str(),
                       O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)
            : -1;
    if (entry < 0) {
      // Not a placeholder a run made, unless it is gone by now: the last run that used
      // it removed it since it was opened, and what is at the path now is another one.
      again = !still_at(path_, st);
      ::close(fd);
      errno = EEXIST;
      return Claimed();
    }
    if (const int error = wait_for([&] { return try_lock_entry(entry); }); error != 0) {
      ::close(entry);
      ::close(fd);
      if (error == EAGAIN || error == EACCES) {
        return failf("cannot keep {} read-only: another process holds a lock on it", path_);
      }
      return failf("cannot keep {} read-only: {}", path_, std::strerror(error));
    }
    // Under the lock nothing is removed: still registered, at the path and as made,
    // it is this run's too.
    struct stat entry_st {};
    if (::fstat(entry, &entry_st) == 0 && entry_st.st_nlink > 0 && still_at(path_, st) &&
        as_made(fd, directory_, content_, st) &&
        wait_for([&] { return ::flock(entry, LOCK_SH | LOCK_NB) == 0; }) == 0) {
      unlock_entry(entry);
      return Claimed(held(fd, st, entry, attempt));
    }
    // Removed or replaced meanwhile: this run leaves what it found (removing the entry
    // when no run uses it), and looks again.
    unlock_entry(entry);
    leave(registry_, entry, Made{path_, content_, directory_, st.st_dev, st.st_ino});
    ::close(entry);
    ::close(fd);
    again = true;
    return Claimed();
  }

  int registry_;
  const std::string& path_;
  std::string_view content_;
  bool directory_;
};

Placeholder::Placeholder(Placeholder&& other) noexcept
    : path_(std::move(other.path_)), content_(std::move(other.content_)),
      device_(other.device_), inode_(other.inode_), held_(std::exchange(other.held_, -1)),
      registry_(std::exchange(other.registry_, -1)), entry_(std::exchange(other.entry_, -1)),
      directory_(other.directory_), looks_(other.looks_) {}

Placeholder& Placeholder::operator=(Placeholder&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    content_ = std::move(other.content_);
    device_ = other.device_;
    inode_ = other.inode_;
    held_ = std::exchange(other.held_, -1);
    registry_ = std::exchange(other.registry_, -1);
    entry_ = std::exchange(other.entry_, -1);
    directory_ = other.directory_;
    looks_ = other.looks_;
  }
  return *this;
}

Placeholder::~Placeholder() { release(); }

void Placeholder::release() {
  if (held_ < 0) return;
  if (entry_ >= 0 && registry_ >= 0) {
    (void)::flock(entry_, LOCK_UN);
    leave(registry_, entry_, Made{path_, content_, directory_, device_, inode_});
  }
  close_all();
}

void Placeholder::close_all() {
  // The placeholder's own descriptor goes last: until then its number cannot pass to a
  // new file, which a removal above would take for this one.
  for (int* fd : {&entry_, &registry_, &held_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

Result<std::optional<Placeholder>> claim_placeholder(const std::string& registry,
                                                     const std::string& path,
                                                     std::string_view content) {
  return PlaceholderClaim(registry, path, content, false).claim();
}

Result<std::optional<Placeholder>> claim_placeholder_dir(const std::string& registry,
                                                         const std::string& path) {
  return PlaceholderClaim(registry, path, "", true).claim();
}

}  // namespace vesk::tools
