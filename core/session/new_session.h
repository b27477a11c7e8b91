// Making a new session's directory, and clearing what a start-up cut off on the way
// left behind.
//
// A session directory appears whole or not at all: it is made under a hidden name
// beside its place (".new-session-{id}-{pid}-{n}"), with the session's lock held from
// the start and its session.json written, and then renamed into place, never over
// anything that is there. So a listing never meets a session that is still being made,
// and a start-up killed on the way leaves only such a hidden directory.
//
// What start-ups of older versions, or killed ones, left (a directory holding nothing,
// or only the session's lock file and temporaries of its session.json; a hidden
// directory of an unfinished making) is cleared by the listing: only while no other
// run holds its session lock, and only when it holds nothing else.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/base/error.h"
#include "core/base/fileops.h"
#include "core/session/metadata.h"
#include "core/session/paths.h"

namespace vesk::session {

// The start of the hidden name a session directory is made under.
inline constexpr std::string_view kNewSessionDirPrefix = ".new-session-";

// Makes the session directory `paths.dir` (owner-only, its root made when missing)
// holding `record` as its session.json and its lock file. False, with nothing made,
// when something is at `paths.dir` already. Errors: "cannot make the session directory
// {dir}: {cause}".
Result<bool> make_session_dir(base::FileOps& ops, const SessionPaths& paths,
                              const SessionMetadata& record);

// Removes the directory `dir` when it is what a cut-off start-up left: a directory (not
// a link) holding nothing but the session's lock file, temporaries of its session.json
// and, when `unfinished` (a hidden directory of an unfinished making), its session.json,
// while no other run holds its session lock. True when it was removed. Best effort:
// nothing is reported.
bool clear_session_leftover(const std::filesystem::path& dir, bool unfinished);

// Whether a user message was ever stored in the session in `dir`: its
// conversation.jsonl is a regular file that is not empty (the file only grows, and the
// first line a turn stores is its prompt). One that is anything but a missing file or an
// empty regular file (a link, a FIFO, one that cannot be looked at) counts as stored, so
// that the start-up refuses it by name instead of passing the session over.
bool session_has_messages(const std::filesystem::path& dir);

}  // namespace vesk::session
