// The session's own files opened so that no replacement of one leads vesk elsewhere.
//
// A session directory is written by more than vesk: a command of an earlier run (also
// one inside the sandbox, where the running session's directory is writable) can put a
// link to a file of the user's (a shell's start-up file) in place of a journal, or a
// FIFO, and a later run that continues the session would append the model's text to
// that file, or repair its "torn tail" by cutting it, or wait for ever on the FIFO.
// Every session file is therefore opened without following a link in its last
// component and without waiting, and used only when it is a regular file; start-up
// refuses a session whose directory holds anything else, naming it, before it touches
// any file there.
#pragma once

#include <sys/types.h>

#include <filesystem>

#include "core/base/error.h"
#include "core/base/fileops.h"
#include "core/session/paths.h"

namespace vesk::session {

// Opens the session file `path` through `ops` with `flags` (O_NOFOLLOW, O_NONBLOCK and
// O_NOCTTY added; `mode` for O_CREAT), and returns the descriptor only when it is a
// regular file. Errors: the open's own (is_not_found() for a missing file); "failed to
// open {path}: not a regular file (a symbolic link)", "failed to open {path}: not a
// regular file" (kind Corruption; nothing was read or written); EISDIR for a directory.
Result<int> open_session_file(base::FileOps& ops, const std::filesystem::path& path, int flags,
                              mode_t mode = 0);

// "failed to write {path}: {cause}" for a write to the session file `path` that failed
// on the way (in a temporary beside it, or part-way through an append): the file named
// is the one whose content was not written. The cause's errno and kind are kept.
Error failed_to_write(const std::filesystem::path& path, const Error& cause);

// Start-up's look at an existing session directory before anything in it is opened:
// the directory itself must not be a symbolic link, and each of its entries (and the
// artifact index) must be a regular file or a directory, and each of the session's own
// files (journals, state files, the lock) a regular file. The learned server window's
// file is a hint and passes as whatever it is. A missing directory passes.
// Errors: "refusing session directory {dir}: a symbolic link, not a directory",
// "refusing session file {path}: a symbolic link, not a regular file", "refusing session
// file {path}: not a regular file" (kind Corruption), or the system's error of reading
// the directory.
Status check_session_files(const SessionPaths& paths);

}  // namespace vesk::session
