// Which session a runtime opens: a fresh one, one that must exist, the most recently
// active one, or one found by name (created under that name when there is none).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "core/base/error.h"
#include "core/session/paths.h"

namespace vesk::runtime {

struct SessionReference {
  // Settled: a session directory chosen (and, for a new session, made with its
  // session.json) before this process started: the sandbox launcher settles the
  // session, since inside the sandbox only that directory of the store is writable.
  enum class Kind : uint8_t { New = 0, Existing = 1, MostRecent = 2, NamedOrNew = 3, Settled = 4 };
  Kind kind = Kind::New;
  // Existing and NamedOrNew: the reference as given. Settled: the name the user gave,
  // or empty (the session is then named by its id).
  std::string text;
  std::filesystem::path dir;  // Settled: the session directory

  static SessionReference fresh() { return {}; }
  static SessionReference existing(std::string t) { return {Kind::Existing, std::move(t), {}}; }
  static SessionReference most_recent() { return {Kind::MostRecent, {}, {}}; }
  static SessionReference named_or_new(std::string t) {
    return {Kind::NamedOrNew, std::move(t), {}};
  }
  static SessionReference settled(std::filesystem::path d, std::string t) {
    return {Kind::Settled, std::move(t), std::move(d)};
  }
};

// The session a reference resolved to.
struct ResolvedSession {
  std::string id;
  session::SessionPaths paths;
  std::string session_ref;           // the text the session was found by, or its id
  std::optional<std::string> alias;  // a new session created under a name
};

// Resolves `ref` under `home` and `cwd` with `layout`. Errors: "invalid empty session
// reference", "session not found: {}", "invalid session name: {}; {}" with the rule a
// name follows (also for a name holding control characters, found or not), and those
// of the listing and reference resolution. A settled directory is taken as it is,
// without a listing, when it is a directory (not a link) directly in the layout's
// session root (or, in the project layout, the older one; in the isolated layout, the
// home itself) whose session.json reads; its id is the record's, else the directory's
// name. Else the error is "the session directory {} chosen before the start is not a
// session of this directory".
Result<ResolvedSession> resolve_runtime_session(const SessionReference& ref,
                                                const std::filesystem::path& home,
                                                const std::filesystem::path& cwd,
                                                session::SessionLayout layout);

}  // namespace vesk::runtime
