/*
 * Opens a path, takes the status of the descriptor it got rather than of the path, and keeps it
 * only for a regular file, so what was checked is what is read. That status then goes along with
 * the descriptor to one read loop, which sizes its first read from it. The string-returning read
 * adds a size limit before and after that loop; the others cut a longer file at the bound.
 */
#include "core/base/regular_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace vesk::base {
namespace {

// A refusal's text: the reason, after `what` when there is one.
std::string refusal(const RegularFileOpen& how, std::string_view reason) {
  return how.what.empty() ? std::string(reason) : fmt::format("{}: {}", how.what, reason);
}

}  // namespace

Result<int> open_without_waiting(FileOps& ops, const std::string& path,
                                 const RegularFileOpen& how) {
  return ops.open(path, how.flags | O_NONBLOCK | O_NOCTTY | (how.follow_link ? 0 : O_NOFOLLOW),
                  how.mode);
}

Status read_open_file_into(FileOps& ops, int fd, std::string& out, size_t max_bytes) {
  Result<struct stat> st = ops.fstat(fd);
  if (!st) return fail(std::move(st.error()));
  return read_open_file_into(ops, fd, *st, out, max_bytes);
}

Status read_open_file_into(FileOps& ops, int fd, const struct stat& st, std::string& out,
                           size_t max_bytes) {
  // Read straight into `out`; one spare byte past the size tells whether the file grew
  // since its status was taken.
  const size_t expected = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  // Taking 1 off the bound before adding it back keeps SIZE_MAX from overflowing: size 4 gives
  // room 5 unbounded, 4 under a bound of 4. A bound of 0 wraps here, but the loop then never runs.
  size_t room = std::min(expected, max_bytes - 1) + 1;
  size_t have = 0;
  out.clear();
  while (have < max_bytes) {
    room = std::min(room, max_bytes - have);
    Result<size_t> n = 0;
    // The callback's return value becomes the string's length, so a short or failed read leaves no
    // unread tail; the error waits in `n` until the resize is done.
    out.resize_and_overwrite(have + room, [&](char* p, size_t) {
      n = ops.read(fd, std::span<char>(p + have, room));
      return have + (n ? *n : 0);
    });
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) return {};
    have += *n;
    // Short of the expected size, ask for the rest plus one: 40 of 100 bytes read gives 61. Past
    // it, ask for at least 65536 and later as much as is already held, so the buffer about
    // doubles.
    room = have >= expected ? std::max<size_t>(65536, have) : expected - have + 1;
  }
  return {};
}

Status read_regular_file_into(FileOps& ops, const std::string& path, const RegularFileOpen& how,
                              std::string& out, size_t max_bytes) {
  auto opened = open_regular_file(ops, path, how);
  if (!opened) return fail(std::move(opened.error()));
  ScopedFd fd(ops, opened->fd);
  return read_open_file_into(ops, fd.get(), opened->st, out, max_bytes);
}

Result<RegularFile> open_regular_file(FileOps& ops, const std::string& path,
                                      const RegularFileOpen& how) {
  Result<int> opened = open_without_waiting(ops, path, how);
  if (!opened) {
    // With O_NOFOLLOW a link as the last component is ELOOP.
    if (opened.error().os_error() == ELOOP && !how.follow_link) {
      return fail(ErrorKind::Corruption, refusal(how, "not a regular file (a symbolic link)"));
    }
    return fail(std::move(opened.error()));
  }
  ScopedFd fd(ops, *opened);
  Result<struct stat> st = ops.fstat(fd.get());
  if (!st) return fail(std::move(st.error()));
  if (S_ISDIR(st->st_mode)) {
    if (how.what.empty()) return fail(Error(std::strerror(EISDIR), EISDIR));
    return fail(Error::from_errno(how.what, EISDIR));
  }
  if (!S_ISREG(st->st_mode)) return fail(ErrorKind::Corruption, refusal(how, "not a regular file"));
  // Releasing hands the descriptor to the caller; the refusals above leave it to the guard.
  return RegularFile{fd.release(), *st};
}

Result<std::string> read_regular_file(FileOps& ops, const std::string& path, size_t max_bytes,
                                      const RegularFileOpen& how) {
  auto opened = open_regular_file(ops, path, how);
  if (!opened) return fail(std::move(opened.error()));
  ScopedFd fd(ops, opened->fd);
  const auto too_large = [&] {
    return fail(refusal(how, fmt::format("file is larger than {} bytes", max_bytes)));
  };
  if (static_cast<uint64_t>(opened->st.st_size) > max_bytes) return too_large();
  std::string out;
  // One byte past the bound tells a file that grew meanwhile.
  if (Status read = read_open_file_into(ops, fd.get(), opened->st, out,
                                        max_bytes == SIZE_MAX ? SIZE_MAX : max_bytes + 1);
      !read) {
    return fail(std::move(read.error()));
  }
  if (out.size() > max_bytes) return too_large();
  return out;
}

}  // namespace vesk::base
