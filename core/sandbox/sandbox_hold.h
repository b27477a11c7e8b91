// Holding what the sandbox keeps from commands, by the one hold rule (hold_names; the
// rule and what it hangs on: core/sandbox/sandbox.h).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/config/sandbox.h"
#include "core/sandbox/git_audit.h"
#include "core/sandbox/held_names.h"
#include "core/sandbox/sandbox_mounts.h"
#include "core/sandbox/sandbox_placeholder.h"

namespace vesk::sandbox {

// The most binds hold_names adds for the existing repositories and the directories on
// the way: the backend's start-up grows with the square of its binds (a thousand take
// it seconds).
inline constexpr size_t kWallBindMax = 512;

// Gives `host.held` a descriptor (close-on-exec) for each writable directory mount not
// held yet, opened as hold_mount_sources opens them: the first step of the preparation,
// before anything is made in them. Fails as hold_mount_sources does.
Status hold_writable_directories(const config::SandboxConfig& config, SandboxHost& host);

// Gives `host.held` a descriptor, left open for the backend, for the working directory
// (the directory this process is in, still the one at `host.cwd`), each writable
// directory (one below another opened from the held one, with no link on the way), each
// write or read directory outside every writable one (with no link on its path), and
// the data home and the store directories in it (the data home where its path leads,
// what lies in it with no link from there). What lies below a writable directory and
// is bound read-only is hold_names's. Fails with "cannot keep {path} in place for the
// run: {why}".
Status hold_mount_sources(const config::SandboxConfig& config, SandboxHost& host);

// The one hold rule (core/sandbox/sandbox.h), applied once to every mount of `mounts` (the
// final list) that lies inside a writable one, to the names of `existing`, and to
// `host.program_spelled` when it leads to the program run: each walked from the descriptor
// `host.held` holds for the nearest writable mount above it, every directory on the way that
// a command could rename held still. A read-only mount is then bound through the descriptor
// the walk opened (given to `host.held`); a writable one, bound through its own, is held in
// place by the way alone. A name of `existing` is bound read-only by a bind of its own, or,
// when missing, held absent at the first missing name on the way (claim_placeholder; a
// gitlink's missing ".git" holds its directory read-only instead). A name inside one held
// read-only in the same writable directory takes no bind; a mount missing is the backend's
// to report. The binds go into `host.git_mounts`. Returns the record of every name held.
// Fails before anything is made with "cannot keep {name} in place for the run: {link} is a
// link, which a command could point elsewhere; ...", with "... it passes through {dir} and
// back by \"..\" ..." (a home, data home or program spelled so), or past kWallBindMax binds
// with "cannot keep the existing repositories read-only: ... {n} binds ... (they lie in {the
// 8 directories holding most}; {the first path past them} is past them) ..."; else with
// "cannot keep {name} in place (or absent) for the run: {why}".
Result<std::vector<HeldName>> hold_names(const std::vector<SandboxMount>& mounts,
                           const ExistingGit& existing, SandboxHost& host);

// The deepest writable mount of `mounts` that holds `path` (or is it) and that `host.held`
// holds, with its descriptor (still `host.held`'s); nothing when there is none.
std::optional<HeldRoot> held_root(const std::vector<SandboxMount>& mounts,
                                  const SandboxHost& host, std::string_view path);

// Closes the descriptors held for binds (`host.held`, and those of `host.git_mounts`).
void close_bind_descriptors(SandboxHost& host);

}  // namespace vesk::sandbox
