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

// The permission bits of the existing target (symbolic links followed), nothing when it
// does not exist, or "failed to read metadata for {path}: {system error}".
Result<std::optional<mode_t>> stat_before_write(const std::string& path);

// An open temporary file; the descriptor belongs to the caller.
struct TempFile {
  int fd = -1;
  std::string path;
};

// Creates ".{name}.{tag}-{pid}-{nanoseconds}" beside `target` (its parent directory,
// created with missing ancestors, or "." when it has none), exclusively, with mode 600
// when `private_file` is set and 666 before the umask otherwise. An existing name is
// an error; there is no retry under another name. Errors are the system's.
Result<TempFile> create_temp_beside(base::FileOps& ops, const std::string& target,
                                    std::string_view tag, bool private_file);

// Replaces the content of `target` with `bytes`: temporary file beside it (private
// while the target exists, then given the target's permission bits), all bytes
// written, flushed with its metadata, renamed over the target. A symbolic link as
// target is replaced by a regular file with the link target's permission bits. On any
// failure the temporary file is removed, the target is left as it was and the error of
// the failed step is returned.
Status write_file_atomically(base::FileOps& ops, const std::string& target, std::string_view bytes,
                             std::string_view tag);

}  // namespace vesk::tools
