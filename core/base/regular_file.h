// Reading a regular file without being held up by what a path may name instead: the
// open that never waits and keeps only a regular file, the bounded whole-file read of
// the program's own files, and the bounded read into a reused buffer.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/base/error.h"
#include "core/base/fileops.h"

namespace vesk::base {

// How open_regular_file opens a file, and how a refusal names it.
struct RegularFileOpen {
  int flags = O_RDONLY;  // O_NONBLOCK, O_NOCTTY and (unless follow_link) O_NOFOLLOW added
  mode_t mode = 0;       // for O_CREAT
  // A file the user names or keeps (their settings) is read through a link; a file the
  // program picks up itself (its session and state files, a repository's files) never.
  bool follow_link = false;
  // Put before the reason of a refusal ("failed to read {path}"); empty: the reason alone.
  std::string what;
};

// A regular file, open.
struct RegularFile {
  int fd = -1;  // the caller's to close
  struct stat st {};
};

// Opens `path` through `ops` so that nothing put in the file's place leads the opener
// elsewhere or holds it up: without waiting (a FIFO or a device opens at once), without
// taking a terminal, without following a link in its last component, and keeps it only
// when it is a regular file. Refusals, with nothing read or written: "{what}: not a
// regular file (a symbolic link)" and "{what}: not a regular file" (kind Corruption),
// "{what}: Is a directory" (EISDIR). Other errors: the open's and the fstat's.
Result<RegularFile> open_regular_file(FileOps& ops, const std::string& path,
                                      const RegularFileOpen& how);

// The whole of a regular file opened so, of at most `max_bytes` bytes, read through
// `ops`. A larger one is refused before anything is read (a sparse file of any size
// costs nothing), and so is one that grows past the bound meanwhile: "{what}: file is
// larger than {max_bytes} bytes". Other errors: those of open_regular_file and the read.
Result<std::string> read_regular_file(FileOps& ops, const std::string& path, size_t max_bytes,
                                      const RegularFileOpen& how);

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
