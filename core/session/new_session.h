// Making a new session's directory, and clearing what a start-up cut off on the way
// left behind.
//
// A session directory appears whole or not at all: it is made under a hidden name
// beside its place (".new-session-{id}-{pid}-{n}"), with the session's lock held from
// the start and its session.json written, and then renamed into place, never over
// anything that is there. So a listing never meets a session that is still being made,
// and a start-up killed on the way leaves only such a hidden directory.
//
// What start-ups of older versions, or killed ones, left is cleared by the listing, only
// while no run holds its session lock: a directory holding nothing but the session's
// lock file and temporaries of its session.json; a hidden directory of an unfinished
// making; and a session in which no user message was ever stored (a start-up killed
// before its prompt was stored, a prompt the disk refused, a run that ended before its
// first message), which holds only what a start-up writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "core/base/error.h"
#include "core/base/fileops.h"
#include "core/session/metadata.h"
#include "core/session/paths.h"
#include "core/session/session_lock.h"

namespace vesk::session {

// The start of the hidden name a session directory is made under.
inline constexpr std::string_view kNewSessionDirPrefix = ".new-session-";

// Makes the session directory `paths.dir` (owner-only, its root made when missing)
// holding `record` as its session.json and its lock file. False, with nothing made,
// when something is at `paths.dir` already. The session's lock is held from before its
// first file; when made, it is handed to `held` (when given), so that the run that made
// the session keeps it without a moment in which another would take the session, which
// holds no message yet, for a leftover. Errors: "cannot make the session directory
// {dir}: {cause}".
Result<bool> make_session_dir(base::FileOps& ops, const SessionPaths& paths,
                              const SessionMetadata& record, SessionLock* held = nullptr);

// What clear_session_leftover takes a directory for, which says what may be in it.
enum class Leftover : uint8_t {
  // A directory without session.json: cleared when it holds nothing but the session's
  // lock file and temporaries of its session.json.
  NoRecord,
  // A session directory (one holding session.json, or a hidden one of an unfinished
  // making) in which no user message was ever stored (its conversation.jsonl missing or
  // an empty regular file; see session_has_messages): cleared when it holds nothing
  // but what a start-up writes: regular files, and an artifacts directory holding
  // regular files. Anything else (a link, a FIFO, another directory) keeps it. A session
  // directory is first moved to a hidden name, so that a listing never meets it half
  // cleared; where it cannot be moved (a read-only store) nothing is removed.
  NoMessage,
};

// Removes the directory `dir` (not a link) when it is the leftover `kind` says, while no
// other run holds its session lock, and only while the directory locked is still the one
// at `dir`: a making that finished meanwhile has moved its hidden directory to its
// session's name, and a session moved there holds nothing of a leftover. True when it
// was removed. Best effort: nothing is reported. `opened`, when given, is called once
// the directory is open and before its lock is taken (tests move a directory there).
bool clear_session_leftover(const std::filesystem::path& dir, Leftover kind,
                            const std::function<void()>& opened = {});

// Whether a user message was ever stored in the session in `dir`: its
// conversation.jsonl is a regular file that is not empty (the file only grows, and the
// first line a turn stores is its prompt). One that is anything but a missing file or an
// empty regular file (a link, a FIFO, one that cannot be looked at) counts as stored, so
// that the start-up refuses it by name instead of passing the session over.
bool session_has_messages(const std::filesystem::path& dir);

}  // namespace vesk::session
