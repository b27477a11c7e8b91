// The file-operations seam. Everything that writes session files goes through a
// FileOps so that tests can swap in a fake that fails a chosen call; the real
// implementation is a thin layer over POSIX calls. Errors carry errno.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/error.h"

namespace vesk::base {

class FileOps {
 public:
  virtual ~FileOps() = default;

  // open(2) with the given flags (O_CLOEXEC is always added) and mode; returns the
  // descriptor. Errors name the path and carry errno (is_not_found() for ENOENT).
  virtual Result<int> open(const std::string& path, int flags, mode_t mode) = 0;
  // Writes all of `data`, looping over short writes and EINTR.
  virtual Status write_all(int fd, std::string_view data) = 0;
  virtual Status fsync(int fd) = 0;
  // Truncates (or extends with zeros) an open file to `size` bytes.
  virtual Status ftruncate(int fd, off_t size) = 0;
  // Closes the descriptor; it is released even when an error is returned.
  virtual Status close(int fd) = 0;
  virtual Status rename(const std::string& from, const std::string& to) = 0;
  // Hard link; fails with EEXIST when `to` exists (used for no-clobber publishing).
  virtual Status link(const std::string& from, const std::string& to) = 0;
  virtual Status unlink(const std::string& path) = 0;
  // Reads a whole regular file of at most `max_bytes` bytes. It is opened without
  // waiting, so a FIFO or a device in its place neither blocks nor floods the reader,
  // and without following a link in its last component: the files read so are the
  // program's own (session and state files), and a link put in place of one leads to no
  // file of the program's.
  // Errors name the path: the system's (EISDIR for a directory), "failed to read
  // {path}: not a regular file", "failed to read {path}: not a regular file (a symbolic
  // link)", "failed to read {path}: file is larger than {} bytes" (refused before
  // anything is held, so a sparse file of any size costs nothing).
  virtual Result<std::string> read_file(const std::string& path, size_t max_bytes) = 0;
  // The same for a file the user names or keeps (their own files, their settings),
  // where a link is followed. The default reads with the system's calls themselves,
  // like fchmod below, so that fakes need not repeat it.
  virtual Result<std::string> read_linked_file(const std::string& path, size_t max_bytes);
  // One read(2) into `buf` (retrying EINTR); 0 at the end of the file.
  virtual Result<size_t> read(int fd, std::span<char> buf) = 0;
  // One pread(2) into `buf` at `offset` (retrying EINTR); 0 at the end of the file.
  virtual Result<size_t> pread(int fd, std::span<char> buf, off_t offset) = 0;
  // fstat(2) of an open file.
  virtual Result<struct stat> fstat(int fd) = 0;
  // stat(2) of a path, following symbolic links (is_not_found() for ENOENT).
  virtual Result<struct stat> stat(const std::string& path) = 0;
  // Opens the directory and fsyncs it; EINVAL and EOPNOTSUPP count as success
  // (file systems that cannot sync directories).
  virtual Status sync_dir(const std::string& dir) = 0;
  // mkdir -p with the given mode for created directories; existing directories are
  // fine, an existing non-directory fails with ENOTDIR.
  virtual Status create_dirs(const std::string& path, mode_t mode) = 0;
  // Sets the permission bits of an open file. The default is fchmod(2) itself, so
  // fakes that only gate or forward other calls need not repeat it.
  virtual Status fchmod(int fd, mode_t mode);
  // Sets the owner and group of an open file (-1 leaves one as it is); fchown(2)
  // itself by default, like fchmod.
  virtual Status fchown(int fd, uid_t uid, gid_t gid);
};

// Closes a descriptor through `ops` when the scope ends, whatever path it leaves
// by; a close error there is ignored (callers that must report it close first
// and release()).
class ScopedFd {
 public:
  ScopedFd(FileOps& ops, int fd) : ops_(ops), fd_(fd) {}
  ~ScopedFd() {
    if (fd_ >= 0) (void)ops_.close(fd_);
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const { return fd_; }
  // Gives up ownership without closing.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  FileOps& ops_;
  int fd_;
};

// Owns a descriptor opened with plain system calls (reads and checks that need no
// failure injection) and closes it with close(2).
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// An open directory stream, closed with closedir(3).
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// The process-wide real implementation (stateless, safe from any thread).
std::shared_ptr<FileOps> real_file_ops();

}  // namespace vesk::base
