// Finding the sessions of a working directory and resolving a session reference
// (`--session`, `--continue`, `--list-sessions`). Every call scans the directories
// afresh: nothing is cached, nothing is locked or written, so sessions created or
// removed meanwhile are simply found or not. The calls block on the file system;
// callers that must not block run them on the blocking pool.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/fileops.h"
#include "core/base/time.h"
#include "core/session/metadata.h"
#include "core/session/paths.h"

namespace vesk::session {

// One session found by a listing.
struct SessionListing {
  std::string id;             // the record's id, or the directory's name when that is empty
  std::filesystem::path dir;  // the session directory
  SessionMetadata metadata;   // its session.json
  timeutil::SystemTime last_activity;  // see session_last_activity
  // A user message was stored in it (session_has_messages). One without is a run's
  // that has not stored its first message yet (a held one: others are cleared where
  // the listing clears): --continue does not take it and --list-sessions does not show
  // it; only its id or its name finds it.
  bool has_messages = false;
};

// The sessions of `cwd` under the layout's root, in scan order:
// - project: .vesk/projects/<project_key(cwd)>, then the older directory
//   .vesk/projects/<session_slug(cwd)>; sessions whose record names another cwd
//   (compared after lexical normalisation) are left out;
// - home: .vesk/sessions; direct: the home base directory itself, where hidden
//   directories are not sessions;
// - isolated: the home base directory is the one session.
// In every layout a directory without session.json is a start-up that was cut off
// before writing it, not a session, and is left out, as is a hidden directory of a
// session still being made (new_session.h). In the project and home layouts such a
// directory that holds nothing of a session is removed on the way, as is a session in
// which no user message was ever stored, and in every layout a hidden one of an
// unfinished making; each only while no run holds it (clear_session_leftover): the
// listing's only writes. Every session directory's session.json is read and its last activity taken.
// Two directories may claim one id (a copy of a session directory left beside it, a
// backup "<id>.snap") or one alias (two runs that named one new session at once). Such
// a pair makes only a reference to that id or alias ambiguous, never the listing: where
// some of the directories claiming an id are named after it, the others are copies and
// are left out, each with the warning "skipping {dir}: a copy of session {id} (its own
// directory is {dir})" added to `warnings` (when given); the remaining claimants stay.
// Errors (the whole listing fails): an unreadable root; "corrupt session metadata
// {path}: {cause}"; a last-activity failure.
Result<std::vector<SessionListing>> list_sessions(const std::filesystem::path& home,
                                                  const std::filesystem::path& cwd,
                                                  SessionLayout layout,
                                                  std::vector<std::string>* warnings = nullptr);

// Resolves a user's reference to one session: the exact id first, then an alias
// equal to the reference or to validate_session_name of it, then a unique id
// prefix, then a unique title containing it (case-sensitive); the last two only among
// sessions with messages. The reference is
// trimmed; a blank one, an empty listing or no match give nullopt. The listing's
// warnings go to `warnings`. Errors: the listing's, or "session identity '{ref}' is
// ambiguous across: {dirs}" for an id several directories claim, "session alias
// '{ref}' is ambiguous: {ids}", "session id prefix '{ref}' is ambiguous: {ids}",
// "session title '{ref}' is ambiguous: {ids}" (ids in list order, joined with ", ").
Result<std::optional<SessionListing>> resolve_session_reference(
    std::string_view reference, const std::filesystem::path& home,
    const std::filesystem::path& cwd, SessionLayout layout,
    std::vector<std::string>* warnings = nullptr);

// Fails with "session identity '{id}' is ambiguous across: {dirs}" when another
// session of the list claims the id of `chosen` (an element of the list).
Status check_unique_identity(const std::vector<SessionListing>& sessions,
                             const SessionListing& chosen);

// The session --continue picks among those with messages: the latest last_activity;
// among equal times the one later in the list. nullptr when there is none.
const SessionListing* pick_newest_session(const std::vector<SessionListing>& sessions);

// The sessions --list-sessions shows (those with messages), newest first, equal times
// kept in list order.
std::vector<const SessionListing*> sessions_newest_first(
    const std::vector<SessionListing>& sessions);

// When a session was last active: the modification time of its events.jsonl, else
// of the directory itself. Errors: the directory's stat error; "invalid timestamp"
// for a nanosecond part of 10^9 or more.
Result<timeutil::SystemTime> session_last_activity(const std::filesystem::path& dir);

// The folder name of the older project directory: the path as text without one
// leading "/", "/" turned into "-", runs of "-" collapsed, then "-" followed by the
// text with every character other than ASCII letters, digits, "-", "." and "_" as
// "-", trailing "-" removed ("/home/u/my project" -> "-home-u-my-project", "/" -> "").
std::string session_slug(const std::filesystem::path& path);

}  // namespace vesk::session
