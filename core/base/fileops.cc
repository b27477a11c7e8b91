#include "core/base/fileops.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vesk::base {
namespace {

std::unexpected<Error> os_fail(int err, std::string message) {
  return std::unexpected<Error>(Error::from_errno(std::move(message), err));
}

class RealFileOps final : public FileOps {
 public:
  Result<int> open(const std::string& path, int flags, mode_t mode) override {
    int fd;
    do {
      fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return os_fail(errno, fmt::format("failed to open {}", path));
    return fd;
  }

  Status write_all(int fd, std::string_view data) override {
    while (!data.empty()) {
      const ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return os_fail(errno, fmt::format("failed to write to descriptor {}", fd));
      }
      if (n == 0) return os_fail(EIO, fmt::format("failed to write to descriptor {}", fd));
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  Status fsync(int fd) override {
    int rc;
    do {
      rc = ::fsync(fd);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return os_fail(errno, fmt::format("failed to sync descriptor {}", fd));
    return {};
  }

  Status ftruncate(int fd, off_t size) override {
    int rc;
    do {
      rc = ::ftruncate(fd, size);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return os_fail(errno, fmt::format("failed to truncate descriptor {}", fd));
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

  Result<std::string> read_file(const std::string& path) override {
    auto fd = open(path, O_RDONLY, 0);
    if (!fd) return std::unexpected(std::move(fd).error());
    std::string out;
    struct stat st {};
    if (::fstat(*fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      out.reserve(static_cast<size_t>(st.st_size));
    }
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(*fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        ::close(*fd);
        return os_fail(err, fmt::format("failed to read {}", path));
      }
      if (n == 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    ::close(*fd);
    return out;
  }

  Status sync_dir(const std::string& dir) override {
    auto fd = open(dir, O_RDONLY | O_DIRECTORY, 0);
    if (!fd) return std::unexpected(std::move(fd).error());
    int rc;
    do {
      rc = ::fsync(*fd);
    } while (rc < 0 && errno == EINTR);
    const int err = errno;
    ::close(*fd);
    if (rc < 0 && err != EINVAL && err != EOPNOTSUPP) {
      return os_fail(err, fmt::format("failed to sync directory {}", dir));
    }
    return {};
  }

  Status create_dirs(const std::string& path, mode_t mode) override {
    if (path.empty()) return os_fail(ENOENT, "failed to create directory (empty path)");
    // Walk the prefixes; each one either exists as a directory or is created.
    size_t pos = 0;
    while (pos != std::string::npos) {
      pos = path.find('/', pos + 1);
      const std::string prefix = path.substr(0, pos);
      if (prefix.empty() || prefix.back() == '/') continue;  // "//" or leading "/"
      if (::mkdir(prefix.c_str(), mode) == 0) continue;
      const int err = errno;
      struct stat st {};
      if (err == EEXIST || err == EACCES || err == EROFS || err == EPERM) {
        // Existing directories (even read-only or unwritable ones) are fine.
        if (::stat(prefix.c_str(), &st) == 0) {
          if (S_ISDIR(st.st_mode)) continue;
          return os_fail(ENOTDIR, fmt::format("failed to create directory {}", prefix));
        }
      }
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

std::shared_ptr<FileOps> real_file_ops() {
  static const std::shared_ptr<FileOps> instance = std::make_shared<RealFileOps>();
  return instance;
}

}  // namespace vesk::base
