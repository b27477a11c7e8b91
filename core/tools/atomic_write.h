// Replacing a user's file without ever writing it in place: the new bytes go into a
// temporary file created exclusively beside the target, are flushed to stable
// storage and then renamed over the target, so a reader sees either the old or the
// complete new file. `Write` and the edit writer of both edit protocols use it; the
// Hashline MV creates its temporary file the same way and links it instead.
//
// This is for the user's files. Session state files have their own publisher.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/fileops.h"

namespace vesk::tools {

// Temporary-file tags: they name the writer in the temporary file's name.
inline constexpr std::string_view kWriteTempTag = "vesk-write";
inline constexpr std::string_view kEditTempTag = "vesk-edit";
inline constexpr std::string_view kMoveTempTag = "vesk-move";

// What a replacement keeps of an existing target (symbolic links followed).
struct ExistingTarget {
  mode_t mode = 0;  // the permission bits, set-id and sticky bits included (07777)
  mode_t type = 0;  // the file type bits (S_IFMT)
  uid_t uid = 0;
  gid_t gid = 0;
};

// The facts of the existing target (symbolic links followed), nothing when it does not
// exist, or "failed to read metadata for {path}: {system error}".
Result<std::optional<ExistingTarget>> stat_before_write(const std::string& path);

// Gives the open temporary file `fd`, whose bytes are all written, the existing file's
// owner and group where the writer may, then its permission bits, less a set-id bit
// whose owner or group could not be kept (so that it never passes to another owner).
// Every writer calls it after its last write and before fsync and rename: a write by a
// process without CAP_FSETID clears the set-id bits, and so may a change of owner.
Status keep_owner_and_mode(base::FileOps& ops, int fd, const ExistingTarget& existing);

// An open temporary file; the descriptor belongs to the caller.
struct TempFile {
  int fd = -1;
  std::string path;
};

// Creates ".{name}.{tag}-{pid}-{nanoseconds}" beside `target` (its parent directory,
// created with missing ancestors, or "." when it has none), exclusively, with mode 600
// when `private_file` is set and 666 before the umask otherwise. {name} is the target's
// final component ("file" when it has none or it is not valid UTF-8), shortened at a
// character boundary as far as needed for the whole name to fit NAME_MAX. An existing
// name is an error; there is no retry under another name. Errors are the system's.
Result<TempFile> create_temp_beside(base::FileOps& ops, const std::string& target,
                                    std::string_view tag, bool private_file);

// Replaces the content of `target` with `bytes`: temporary file beside it (private
// while the target exists), all bytes written, then given the target's owner, group and
// permission bits (keep_owner_and_mode), flushed with its metadata, renamed over the
// target. A symbolic
// link as target is replaced by a regular file with the link target's permission bits.
//
// What the user set up is respected: an existing target that is not a regular file or
// directory (a FIFO, device or socket) is refused with "refusing to replace {path}: not
// a regular file", and one that we may not write in place (no write permission for us,
// or no write bit at all, which also stops a privileged writer) with "refusing to
// replace {path}: the file is read-only". When the owner or group cannot be kept (an
// unprivileged writer), the set-user-ID or set-group-ID bit is cleared rather than
// handed to another owner. A target with further hard links is replaced like any
// other: only this name gets the new content, the other names keep the old one. Extended
// attributes are not copied.
//
// On any failure the temporary file is removed, the target is left as it was and the
// error of the failed step is returned.
Status write_file_atomically(base::FileOps& ops, const std::string& target, std::string_view bytes,
                             std::string_view tag);

}  // namespace vesk::tools
