// Reading a regular file without being held up by what a path may name instead: the
// open that never waits, and the bounded read into a reused buffer. Whole-file reads
// of the program's own files (open_regular_file, read_regular_file) are built on these
// in core/base/fileops.h.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/base/error.h"
#include "core/base/fileops.h"

namespace vesk::base {

// How a file is opened for reading, with no prefix before the reason of a refusal:
// through a link in its last component when `follow_link`.
inline RegularFileOpen read_only(bool follow_link) {
  return {.flags = O_RDONLY, .mode = 0, .follow_link = follow_link, .what = {}};
}

// Opens `path` through `ops` so that nothing put in the file's place leads the opener
// elsewhere or holds it up: with `how.flags` and `how.mode`, without waiting (a FIFO or
// a device opens at once), without taking a terminal, and (unless `how.follow_link`)
// without following a link in its last component (ELOOP then). What it opened is not
// looked at: for a caller that tells the kinds of file apart itself. Errors: the open's
// (`how.what` plays no part).
Result<int> open_without_waiting(FileOps& ops, const std::string& path, const RegularFileOpen& how);

// The file open as `fd`, from its current offset to its end or to `max_bytes` bytes,
// whichever comes first (a longer file gives its first `max_bytes`), read through `ops`
// into `out`, whose capacity is reused: for readers of many files in a row, where fresh
// memory per file costs more in page faults than the reading. A caller that must tell
// a file at a bound from a longer one asks for one byte more. `out` is unspecified
// after an error. Errors: the fstat's and the read's.
Status read_open_file_into(FileOps& ops, int fd, std::string& out, size_t max_bytes = SIZE_MAX);

// The same for a file whose status the caller has already taken (`st`).
Status read_open_file_into(FileOps& ops, int fd, const struct stat& st, std::string& out,
                           size_t max_bytes);

// open_regular_file, then read_open_file_into: the errors of both.
Status read_regular_file_into(FileOps& ops, const std::string& path, const RegularFileOpen& how,
                              std::string& out, size_t max_bytes = SIZE_MAX);

}  // namespace vesk::base
