// Which session a runtime opens: a fresh one, one that must exist, the most recently
// active one, or one found by name (created under that name when there is none).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/error.h"
#include "core/config/selection.h"
#include "core/session/event_log.h"
#include "core/session/paths.h"
#include "core/session/session_lock.h"

namespace vesk::runtime {

struct SessionReference {
  // Settled: a session directory chosen before this process started (see
  // core/runtime/settled_session.h).
  enum class Kind : uint8_t { New = 0, Existing = 1, MostRecent = 2, NamedOrNew = 3, Settled = 4 };
  Kind kind = Kind::New;
  std::string text;  // Existing and NamedOrNew: the reference as given; Settled: a name
  std::filesystem::path dir{};  // Settled: the session directory

  static SessionReference fresh() { return {}; }
  static SessionReference existing(std::string t) { return {Kind::Existing, std::move(t)}; }
  static SessionReference most_recent() { return {Kind::MostRecent, {}}; }
  static SessionReference named_or_new(std::string t) { return {Kind::NamedOrNew, std::move(t)}; }
  static SessionReference settled(std::filesystem::path d, std::string name) {
    return {Kind::Settled, std::move(name), std::move(d)};
  }
  // The reference a settings selection asks for: a name resolves to its session or a
  // new one under it, the most recent one, or a new one.
  static SessionReference of(const config::SessionSelection& selection) {
    switch (selection.kind) {
      case config::SessionSelection::Kind::Named:
        return named_or_new(selection.reference);
      case config::SessionSelection::Kind::MostRecent:
        return most_recent();
      case config::SessionSelection::Kind::New:
        break;
    }
    return fresh();
  }
};

// The session a reference resolved to.
struct ResolvedSession {
  std::string id;
  session::SessionPaths paths;
  std::string session_ref;           // the text the session was found by, or its id
  std::optional<std::string> alias;  // a new session created under a name
  // No session exists under the reference: its directory is yet to be made.
  bool is_new = false;
  // The id of the new session was made here from the clock (see renew_session_id).
  bool generated_id = false;
  // What the listing said on the way (copies of session directories left out).
  std::vector<std::string> warnings;
};

// Resolves `ref` under `home` and `cwd` with `layout`. Errors: "invalid empty session
// reference", "session not found: {}", "invalid session name: {}; {}" with the rule a
// name follows (also for a name holding control characters, found or not), "session
// identity '{id}' is ambiguous across: {dirs}" when the most recent session's id is
// claimed by several directories, and those of the listing and reference resolution;
// for a settled directory those of resolve_settled_session.
Result<ResolvedSession> resolve_runtime_session(const SessionReference& ref,
                                                const std::filesystem::path& home,
                                                const std::filesystem::path& cwd,
                                                session::SessionLayout layout);

// Gives a new session with a generated id another fresh id (and the paths that go with
// it), for a directory another run made under the first one meanwhile.
void renew_session_id(ResolvedSession& resolved, const std::filesystem::path& home,
                      const std::filesystem::path& cwd, session::SessionLayout layout);

// How long a start-up waits for another one that is making a session of the same name:
// that one holds the name's lock only while it makes the session.
inline constexpr std::chrono::seconds kNameLockWait{60};

// The notice of --continue where this directory has no session to continue.
inline constexpr std::string_view kNoSessionToContinue =
    "no session to continue in this directory; starting a new one";

// The session a start-up works on: found, or made by this call.
struct ChosenSession {
  ResolvedSession resolved;
  bool made = false;  // its directory was made here
  // A session made here: its lock, held since its making (session::make_session_dir),
  // for the start-up to keep.
  session::SessionLock lock;
};

// The one way a session is chosen and a new one made, for the runtime builder and for
// the sandbox launcher (which makes it before the sandbox, inside which the store is
// read-only). Resolves `ref` (resolve_runtime_session); a name no session has yet is
// looked for again under the name's creation lock, waiting as `wait` says for another
// run that is making it, and the lock is held until the new session is in place. The
// listing's warnings, "no session '{name}' in this directory; starting a new one" for
// such a name and kNoSessionToContinue for --continue without a session are written to
// `console` as "[vesk] Warning: {}" lines. A new session's directory is then made whole
// (session::make_session_dir) with a record holding its id, `cwd`, `now` and the name;
// a generated id taken meanwhile is replaced by a fresh one. The isolated layout's
// session directory is the home base itself, which is not made here. Errors: those of
// the resolution, the lock and the making; "session metadata missing for existing
// session {}" for a session's directory without session.json.
Result<ChosenSession> choose_session(const SessionReference& ref,
                                     const std::filesystem::path& home,
                                     const std::filesystem::path& cwd,
                                     session::SessionLayout layout,
                                     const session::SessionLockWait& wait,
                                     session::Console& console, std::string_view now);

}  // namespace vesk::runtime
