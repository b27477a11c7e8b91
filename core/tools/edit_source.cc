/*
 * Opens the path, checks type and size on the open descriptor, then reads until a read returns no
 * bytes. Checking the descriptor rather than the path means the checks describe the very file that
 * is read. The status size serves for the early refusal and the first buffer; the bytes actually
 * read decide the result.
 */
#include "core/tools/edit_source.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <span>
#include <utility>

namespace vesk::tools {
namespace {

std::unexpected<EditSourceError> unreadable(std::string description) {
  return std::unexpected(
      EditSourceError{EditSourceError::Kind::kUnreadable, std::move(description), 0});
}

std::unexpected<EditSourceError> unreadable(const Error& e) {
  if (e.os_error() != 0) return unreadable(std::strerror(e.os_error()));
  return unreadable(e.message());
}

std::unexpected<EditSourceError> too_large(uint64_t size) {
  return std::unexpected(EditSourceError{EditSourceError::Kind::kTooLarge, {}, size});
}

}  // namespace

std::expected<std::string, EditSourceError> read_edit_source(base::FileOps& ops,
                                                             const std::string& path,
                                                             uint64_t max_bytes) {
  // O_NOCTTY keeps a terminal named by the path from becoming the controlling terminal before the
  // type check refuses it.
  auto fd = ops.open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0);
  if (!fd) return unreadable(fd.error());
  const base::ScopedFd guard(ops, *fd);
  auto st = ops.fstat(*fd);
  if (!st) return unreadable(st.error());
  if (S_ISDIR(st->st_mode)) return unreadable(std::strerror(EISDIR));
  if (!S_ISREG(st->st_mode)) return unreadable("not a regular file");
  const auto size = static_cast<uint64_t>(std::max<off_t>(st->st_size, 0));
  if (size > max_bytes) return too_large(size);

  // Read up to one byte past the limit, so that a file grown since its status was taken
  // is refused without reading the rest of it.
  const uint64_t cap = max_bytes < std::numeric_limits<uint64_t>::max() ? max_bytes + 1 : max_bytes;
  std::string out;
  // A status size of 4 with a limit of 10 gives min(4096, 11), a buffer of 11 bytes.
  out.resize(static_cast<size_t>(std::min<uint64_t>(std::max<uint64_t>(size, 4096), cap)));
  size_t have = 0;
  for (;;) {
    // A file of exactly max_bytes leaves one byte free, so the next read can report the end.
    if (have == out.size()) {
      if (out.size() >= cap) return too_large(std::max<uint64_t>(have, size));
      out.resize(static_cast<size_t>(std::min<uint64_t>(out.size() * 2, cap)));
    }
    auto n = ops.read(*fd, std::span<char>(out.data() + have, out.size() - have));
    if (!n) return unreadable(n.error());
    if (*n == 0) break;
    have += *n;
  }
  out.resize(have);
  return out;
}

}  // namespace vesk::tools
