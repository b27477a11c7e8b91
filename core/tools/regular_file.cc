/*
 * Opens a path for reading, keeps it only if the opened descriptor proves to be a regular file,
 * and reads it into a string. The path-based readers go through open, whose object holds the
 * descriptor until the reading is over; the loop itself works on a bare descriptor and can also be
 * called alone.
 */
#include "core/tools/regular_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vesk::tools {

Result<RegularFile> RegularFile::open(const std::filesystem::path& path, FollowLinks follow) {
  // Non-blocking, so that opening a named pipe returns at once, and never taking a
  // terminal as the controlling one; both are refused below.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (follow == FollowLinks::No) flags |= O_NOFOLLOW;
  RegularFile file(::open(path.c_str(), flags));
  if (file.fd_ < 0) {
    return fail(Error::from_errno(fmt::format("failed to open {}", path.string()), errno));
  }
  // Asking the descriptor rather than the path ties the answer to the file that was opened, even
  // if the path is renamed meanwhile. Returning an error here closes it through the destructor.
  struct stat st {};
  if (::fstat(file.fd_, &st) != 0) {
    return fail(Error::from_errno(fmt::format("failed to read {}", path.string()), errno));
  }
  if (!S_ISREG(st.st_mode)) return failf("{} is not a regular file", path.string());
  return file;
}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

Status read_regular_file_into(const std::filesystem::path& path, FollowLinks follow,
                              std::string& out, size_t max_bytes) {
  auto file = RegularFile::open(path, follow);
  if (!file) return fail(std::move(file.error()));
  return read_open_regular_file_into(file->fd(), path, out, max_bytes);
}

Status read_open_regular_file_into(int fd, const std::filesystem::path& path, std::string& out,
                                   size_t max_bytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return fail(Error::from_errno(fmt::format("failed to read {}", path.string()), errno));
  }
  if (!S_ISREG(st.st_mode)) return failf("{} is not a regular file", path.string());
  // Read straight into `out`; one spare byte tells whether the file grew since fstat.
  const size_t expected = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  size_t have = 0;
  // For a 4-byte file this is 5: the first read gives 4 bytes, the second gives 0 and ends the
  // loop. Taking the minimum before adding 1 keeps the sum from overflowing.
  size_t room = std::min(expected, max_bytes - 1) + 1;
  out.clear();
  while (have < max_bytes) {
    room = std::min(room, max_bytes - have);
    ssize_t n = 0;
    out.resize_and_overwrite(have + room, [&](char* p, size_t) {
      do {
        n = ::read(fd, p + have, room);
      } while (n < 0 && errno == EINTR);
      return have + (n > 0 ? static_cast<size_t>(n) : 0);
    });
    if (n < 0) {
      return fail(Error::from_errno(fmt::format("failed to read {}", path.string()), errno));
    }
    if (n == 0) return {};
    have += static_cast<size_t>(n);
    // After a short read, say 40 of 100 bytes, the next asks for the other 60 plus the spare one.
    // Past the expected size the buffer at least doubles each time.
    room = have >= expected ? std::max<size_t>(65536, have) : expected - have + 1;
  }
  return {};
}

Result<std::string> read_regular_file(const std::filesystem::path& path, FollowLinks follow) {
  std::string out;
  if (auto s = read_regular_file_into(path, follow, out); !s) return fail(std::move(s.error()));
  return out;
}

}  // namespace vesk::tools
