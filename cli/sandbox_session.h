// The session a sandboxed run works on, settled by the launcher before it re-executes
// the program. Inside the sandbox the session store is read-only but for that one
// session's directory (its sub-agents' directories lie inside it), so that commands
// cannot rewrite an earlier session that a later run outside continues; the sandboxed
// copy therefore cannot make a session itself, nor resolve `--continue` or `--session`
// again (it could resolve to another one). The launcher resolves the selection as the
// runtime would, makes a new session's directory and its session.json (a named one
// under the name's creation lock), and names the directory to the sandboxed copy in
// VESK_SANDBOX_SESSION. A session it made holds no message until the copy stores its
// prompt, and a listing would take it for a leftover while nobody holds its lock: the
// launcher keeps the lock it made the session under and hands the descriptor on to the
// copy (named in VESK_SANDBOX_SESSION_LOCK), which holds the lock from then on.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "cli/config/settings.h"
#include "core/base/error.h"
#include "core/config/selection.h"
#include "core/session/paths.h"
#include "core/session/session_lock.h"

namespace vesk::cli {

// Set by the launcher only, for the sandboxed copy, which removes it at once.
inline constexpr const char* kSandboxSessionVar = "VESK_SANDBOX_SESSION";
// Names the inherited descriptor holding the lock of a session the launcher made.
inline constexpr const char* kSandboxSessionLockVar = "VESK_SANDBOX_SESSION_LOCK";

struct SettledSession {
  std::filesystem::path dir;  // the session directory
  bool made = false;          // made by the launcher for this run
  // A session made: its lock, held since its making, for the sandboxed copy to inherit.
  session::SessionLock lock;
};

// Resolves `selection` under the home base `home` (absolute) and the directory
// `start_dir` the sandboxed copy starts in, in `layout`, and makes the session when it
// is new, as the runtime would (runtime::choose_session, saying what a run outside the
// sandbox says), so that the sandboxed copy opens it as it would a session it made.
// Nothing for the isolated layout, whose session directory is the home base itself.
// Errors: those of runtime::choose_session.
Result<std::optional<SettledSession>> settle_sandbox_session(
    const config::SessionSelection& selection, const std::filesystem::path& home,
    const std::filesystem::path& start_dir, session::SessionLayout layout);

// Where a run's session is looked for: the selection, in a layout.
struct SessionTarget {
  config::SessionSelection selection;
  session::SessionLayout layout = session::SessionLayout::Project;
};

// The session of the SDK mode's run, which its request names: the launcher reads the
// request from standard input (up to the limit the sandboxed copy reads, and a byte
// more), and makes an anonymous file holding the same bytes the process's standard
// input, for the sandboxed copy to read. The selection and layout the request gives,
// as the copy will take them from it with `settings`; nothing for a request the copy
// will refuse, and for the isolated layout, whose session directory is the home base
// directory itself (not made writable). Fails when standard input cannot be read or
// handed on.
Result<std::optional<SessionTarget>> take_sdk_request_session(const CliSettings& settings);

// Lets go of the launcher's lock of the session, and removes what
// settle_sandbox_session made when no message was stored in it: a start refused, a
// sandboxed copy that failed before its session, or a prompt that was not stored
// (session::clear_session_leftover, which acts only under the session's lock: a copy
// still running keeps it).
void drop_unstarted_session(SettledSession& settled);

// The session a sandboxed copy was handed.
struct HandedSession {
  std::filesystem::path dir;
  // The lock of a session the launcher made, taken over (session::adopt_session_lock).
  std::shared_ptr<session::SessionLock> lock;
};

// In the sandboxed copy (VESK_SANDBOXED set): the directory VESK_SANDBOX_SESSION names,
// with the lock VESK_SANDBOX_SESSION_LOCK names when given. Both variables are removed
// from the environment in every process, so that no command (nor a program the
// commands start) finds them. Errors: those of session::adopt_session_lock, for a
// descriptor that is not the lock of that directory or whose lock cannot be had.
Result<std::optional<HandedSession>> take_settled_session();

}  // namespace vesk::cli
