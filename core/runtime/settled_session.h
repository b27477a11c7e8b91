// A session directory settled before the program started: the sandbox launcher
// resolves the session (and makes a new one, up to its session.json) before it starts
// the sandboxed copy, since inside the sandbox only that directory of the session
// store is writable. The copy opens that directory as it is, without resolving its
// selection again (which could find another session), once it has checked that the
// directory is one of its own store's.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/base/error.h"
#include "core/runtime/session_ref.h"
#include "core/session/paths.h"

namespace vesk::runtime {

// The session in `dir` when it is a directory (not a link) directly in the session root
// of `layout` under `home` and `cwd` (in the project layout also the older one; in the
// isolated layout `dir` is `home` itself) whose session.json reads: its id is the
// record's, else the directory's name; it is referred to by `name` (trimmed) when that
// is not empty, else by its id. Errors: "the session directory {dir} chosen before the
// start is not a session of this directory", and a corrupt record's.
Result<ResolvedSession> resolve_settled_session(const std::filesystem::path& dir,
                                                std::string_view name,
                                                const std::filesystem::path& home,
                                                const std::filesystem::path& cwd,
                                                session::SessionLayout layout);

}  // namespace vesk::runtime
