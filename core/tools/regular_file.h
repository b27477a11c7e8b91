// Reading a regular file without being held up by what a path may name instead:
// a named pipe or a device is refused rather than read, so that a model-supplied path
// can never block a tool thread or stream endless bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/base/error.h"

namespace vesk::tools {

enum class FollowLinks : uint8_t { Yes, No };

// An open regular file (non-blocking, never taken as the controlling terminal); the
// descriptor is closed with the object.
class RegularFile {
 public:
  // Errors: the system's (open), "{path} is not a regular file" for anything else, and
  // with FollowLinks::No a symbolic link fails with ELOOP.
  static Result<RegularFile> open(const std::filesystem::path& path, FollowLinks follow);
  RegularFile(RegularFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  RegularFile& operator=(RegularFile&& other) noexcept;
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;
  ~RegularFile();
  int fd() const { return fd_; }

 private:
  explicit RegularFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The whole content of the regular file at `path`. Errors: those of RegularFile::open
// and the system's (read).
Result<std::string> read_regular_file(const std::filesystem::path& path, FollowLinks follow);

// The same into `out`, whose capacity is reused: for readers of many files in a row,
// where fresh memory per file costs more in page faults than the reading. At most
// `max_bytes` bytes are read (a longer file gives its first `max_bytes`). `out` is
// unspecified after an error.
Status read_regular_file_into(const std::filesystem::path& path, FollowLinks follow,
                              std::string& out, size_t max_bytes = SIZE_MAX);

// The same from a descriptor the caller opened (and keeps owning), from its current
// offset; `path` only names the file in errors.
Status read_open_regular_file_into(int fd, const std::filesystem::path& path, std::string& out,
                                   size_t max_bytes = SIZE_MAX);

}  // namespace vesk::tools
