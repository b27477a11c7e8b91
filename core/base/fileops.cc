/*
 * Carries out file operations as Linux system calls and turns each failure into an error holding
 * the errno and the path or descriptor concerned. Calls that a signal can interrupt are repeated,
 * except close. Operations given only a descriptor look its name up for the message, which is
 * itself a system call, so they save errno first. Whole-file reads are handed to
 * read_regular_file, and callers share one instance obtained from real_file_ops.
 */
#include "core/base/fileops.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "core/base/regular_file.h"

namespace vesk::base {
namespace {

std::unexpected<Error> os_fail(int err, std::string message) {
  return std::unexpected<Error>(Error::from_errno(std::move(message), err));
}

// The file behind a descriptor, so that an error names it ("descriptor N" when the
// kernel cannot tell).
std::string fd_name(int fd) {
  char target[4096];
  const std::string link = fmt::format("/proc/self/fd/{}", fd);
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
  // readlink cuts a long target silently and adds no terminator, so a completely filled buffer may
  // hold only part of the name and is refused; 4095 bytes is the longest name accepted.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return fmt::format("descriptor {}", fd);
  return std::string(target, static_cast<size_t>(n));
}

class RealFileOps final : public FileOps {
 public:
  // O_CLOEXEC is added whatever the caller passes, so the descriptor does not stay open in a
  // program started by exec. `mode` matters only when the flags can create a file.
  Result<int> open(const std::string& path, int flags, mode_t mode) override {
    int fd;
    do {
      fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return os_fail(errno, fmt::format("failed to open {}", path));
    return fd;
  }

  Status write_all(int fd, std::string_view data) override {
    // A write may take only part of the data: if 4 of 10 bytes go out, the next round offers the
    // remaining 6. Empty data makes no system call, and after a failure the bytes already written
    // stay in the file.
    while (!data.empty()) {
      const ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        const int err = errno;  // before fd_name's own system call
        return os_fail(err, fmt::format("failed to write {}", fd_name(fd)));
      }
      // No progress on non-empty data would repeat this loop forever, so it is reported as EIO;
      // errno is not set in this case.
      if (n == 0) return os_fail(EIO, fmt::format("failed to write {}", fd_name(fd)));
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  Status fsync(int fd) override {
    int rc;
    do {
      rc = ::fsync(fd);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
      const int err = errno;
      return os_fail(err, fmt::format("failed to sync {}", fd_name(fd)));
    }
    return {};
  }

  Status ftruncate(int fd, off_t size) override {
    int rc;
    do {
      rc = ::ftruncate(fd, size);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
      const int err = errno;
      return os_fail(err, fmt::format("failed to truncate {}", fd_name(fd)));
    }
    return {};
  }

  Status close(int fd) override {
    // On Linux the descriptor is gone even when close reports EINTR; retrying could
    // close a descriptor another thread has just been given.
    if (::close(fd) < 0 && errno != EINTR) {
      return os_fail(errno, fmt::format("failed to close descriptor {}", fd));
    }
    return {};
  }

  Status rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) < 0) {
      return os_fail(errno, fmt::format("failed to rename {} to {}", from, to));
    }
    return {};
  }

  // Unlike rename, which replaces an existing `to`, this fails with EEXIST, so a caller can
  // publish a file without overwriting another.
  Status link(const std::string& from, const std::string& to) override {
    if (::link(from.c_str(), to.c_str()) < 0) {
      return os_fail(errno, fmt::format("failed to link {} to {}", from, to));
    }
    return {};
  }

  Status unlink(const std::string& path) override {
    if (::unlink(path.c_str()) < 0) return os_fail(errno, fmt::format("failed to remove {}", path));
    return {};
  }

  Result<std::string> read_file(const std::string& path, size_t max_bytes) override {
    return read_regular_file(*this, path, max_bytes,
                             {.what = fmt::format("failed to read {}", path)});
  }

  // Returns after one successful read, which may fill only part of `buf`; 0 for a non-empty buffer
  // means end of file. A caller that needs more has to loop.
  Result<size_t> read(int fd, std::span<char> buf) override {
    for (;;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      const int err = errno;
      return os_fail(err, fmt::format("failed to read {}", fd_name(fd)));
    }
  }

  // Reads at `offset` without moving the descriptor's own position, so it does not disturb a
  // sequential read on the same descriptor.
  Result<size_t> pread(int fd, std::span<char> buf, off_t offset) override {
    for (;;) {
      const ssize_t n = ::pread(fd, buf.data(), buf.size(), offset);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      const int err = errno;
      return os_fail(err, fmt::format("failed to read {}", fd_name(fd)));
    }
  }

  Result<struct stat> fstat(int fd) override {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      return os_fail(err, fmt::format("failed to stat {}", fd_name(fd)));
    }
    return st;
  }

  Result<struct stat> stat(const std::string& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
      return os_fail(errno, fmt::format("failed to stat {}", path));
    return st;
  }

  // Syncing the directory makes its entries durable, such as a new name or a rename; syncing a
  // file alone does not promise that.
  Status sync_dir(const std::string& dir) override {
    auto fd = open(dir, O_RDONLY | O_DIRECTORY, 0);
    if (!fd) return fail(std::move(fd.error()));
    int rc;
    do {
      rc = ::fsync(*fd);
    } while (rc < 0 && errno == EINTR);
    // Taken before close, which may change errno. It means something only when rc is negative.
    const int err = errno;
    ::close(*fd);
    // EINVAL and EOPNOTSUPP say that the filesystem cannot sync a directory, which counts as
    // success here.
    if (rc < 0 && err != EINVAL && err != EOPNOTSUPP) {
      return os_fail(err, fmt::format("failed to sync directory {}", dir));
    }
    return {};
  }

  // Creates missing parents from the outermost inwards. A failure part way leaves the directories
  // already made in place.
  Status create_dirs(const std::string& path, mode_t mode) override {
    if (path.empty()) return os_fail(ENOENT, "failed to create directory (empty path)");
    // Most calls find the directory there already (a session's own, before each of its
    // writes): one look instead of one per component.
    if (struct stat whole {}; ::stat(path.c_str(), &whole) == 0 && S_ISDIR(whole.st_mode)) return {};
    // Walk the prefixes; each one either exists as a directory or is created.
    size_t pos = 0;
    while (pos != std::string::npos) {
      // Searching from pos + 1 skips a leading slash. For "/a//b/" the prefixes are "/a", "/a/",
      // "/a//b" and the whole path; the second and last end in a slash and are skipped, so mkdir
      // sees "/a" and "/a//b". The final prefix comes with pos at npos, which ends the loop.
      pos = path.find('/', pos + 1);
      const std::string prefix = path.substr(0, pos);
      if (prefix.empty() || prefix.back() == '/') continue;  // "//" or leading "/"
      if (::mkdir(prefix.c_str(), mode) == 0) continue;
      const int err = errno;
      struct stat st {};
      // EEXIST also covers another process creating the same directory in the meantime, so both
      // callers succeed.
      if (err == EEXIST || err == EACCES || err == EROFS || err == EPERM) {
        // Existing directories (even read-only or unwritable ones) are fine.
        if (::stat(prefix.c_str(), &st) == 0) {
          if (S_ISDIR(st.st_mode)) continue;
          return os_fail(ENOTDIR, fmt::format("failed to create directory {}", prefix));
        }
      }
      // Reports mkdir's errno even when the stat above failed: a dangling link gives EEXIST, not
      // stat's ENOENT.
      return os_fail(err, fmt::format("failed to create directory {}", prefix));
    }
    return {};
  }
};

}  // namespace

Status FileOps::fchmod(int fd, mode_t mode) {
  if (::fchmod(fd, mode) < 0) {
    return os_fail(errno, fmt::format("failed to set the permissions of descriptor {}", fd));
  }
  return {};
}

// An id of -1 leaves that owner or group unchanged.
Status FileOps::fchown(int fd, uid_t uid, gid_t gid) {
  if (::fchown(fd, uid, gid) < 0) {
    return os_fail(errno, fmt::format("failed to set the owner of descriptor {}", fd));
  }
  return {};
}

// Asks for links to be followed, which read_file does not, and reads through the shared real
// instance rather than this object.
Result<std::string> FileOps::read_linked_file(const std::string& path, size_t max_bytes) {
  return read_regular_file(*real_file_ops(), path, max_bytes,
                           {.follow_link = true, .what = fmt::format("failed to read {}", path)});
}

// The static is built once, on the first call, even if several threads arrive together.
std::shared_ptr<FileOps> real_file_ops() {
  static const std::shared_ptr<FileOps> instance = std::make_shared<RealFileOps>();
  return instance;
}

}  // namespace vesk::base
