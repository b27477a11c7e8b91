// The creation lock of a named session. A run that names a session no directory holds
// yet (`--session NAME`) makes a new one under that name; two such runs started at
// once would each find nothing and each make one, leaving two sessions that answer to
// one name. Whoever creates a named session holds this lock from before it looks for
// the name until the new session's `session.json` is published, so a second run waits
// for it and then finds the session the first one made.
//
// The lock is an flock on a small file in the session root, named after a digest of
// the name's safe form (`validate_session_name`), so that any name gives a short file
// name and two spellings of one directory name share a lock. The holder creates the
// file when missing and removes it on release; a waiter that then holds a file already
// removed opens the path again, so two runs never hold the lock on two files. The
// kernel drops the lock of a crashed holder, which leaves at most the empty file.
// The listings pass the file by: it is neither a directory nor visible in a home.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/base/error.h"
#include "core/session/session_lock.h"

namespace vesk::session {

// The lock file of `name` in the session root `root`: ".name-{16 hex digits}.lock".
std::filesystem::path session_name_lock_path(const std::filesystem::path& root,
                                             std::string_view name);

// Takes the creation lock of `name` in the session root `root` (created, owner-only,
// when missing), a lock that removes its file on release, waiting while another run holds it, up to `wait.limit`, or until
// `wait.cancel` is cancelled or `wait.interrupt` raised. Errors: "session name '{name}'
// is being created by another run ({path} is still locked)" when the time is up; a
// Cancelled error when the cancel or the interrupt ended the wait; "{path} is not a
// regular file" for anything else in the file's place (a link is not followed); the
// system's error of the directory, the open or the lock. All under "cannot lock
// session name '{name}'" except the first.
Result<SessionLock> lock_session_name(const std::filesystem::path& root, std::string_view name,
                                          const SessionLockWait& wait = {});

}  // namespace vesk::session
