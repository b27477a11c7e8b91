// Holding what the sandbox keeps from commands. A name below a writable directory is
// one a command can change: move a directory on the way aside and put its own in its
// place, swap a name for a link, make a name that did not exist. So the launcher holds
// every such name it keeps, by one rule (hold_names), or refuses to start:
//
// - The writable directories are opened once, first, with no link on the way
//   (hold_writable_directories, into `SandboxHost::held`), before anything is made or
//   looked at in them; every later part works below those descriptors, never from a
//   writable directory's name again.
// - Each name kept (a read-only mount inside a writable one, a name git reaches from an
//   existing repository) is walked as it is spelled, one name at a time from the held
//   writable directory it lies in, following no link: each directory on the way is
//   bound writable over itself (held still: a mount point cannot be renamed or
//   removed), the name itself bound read-only through the descriptor the walk opened
//   (bwrap checks once bound that it bound what the descriptor holds), a name missing
//   held absent by an empty read-only placeholder. A link on the way or at the end is
//   one a command could repoint, and refuses the start.
// - Every name held goes into one record (HeldSet, core/sandbox/held_set.h), with the
//   device and inode of what is bound there.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/config/sandbox.h"
#include "core/sandbox/git_audit.h"
#include "core/sandbox/held_set.h"
#include "core/sandbox/sandbox_mounts.h"
#include "core/sandbox/sandbox_placeholder.h"

namespace vesk::sandbox {

// The most binds hold_names adds for the existing repositories and the directories on
// the way: the backend's start-up grows with the square of its binds (a thousand take
// it seconds).
inline constexpr size_t kWallBindMax = 512;

// Gives `host.held` a descriptor (close-on-exec) for each writable directory mount of
// `config` and `host` not held yet, as hold_mount_sources opens them: the working
// directory, a write directory (below the working directory when it lies there) and the
// store directories. The first step of the preparation, before anything is made in
// them. Fails as hold_mount_sources does.
Status hold_writable_directories(const config::SandboxConfig& config, SandboxHost& host);

// Gives `host.held` a descriptor, left open for the backend, for the working directory
// (the directory this process is in, which must still be the one at `host.cwd`), for
// each writable directory (one below another opened from the held one, with no link on
// the way), and for each write or read directory outside every writable one
// (base::open_directory_without_links), and the data home and each store directory in
// it there (the data home opened where its path leads, links of the user's followed,
// what lies in it with no link from there). What lies below a writable directory and
// is bound read-only is hold_names's. Fails with "cannot keep {path} in place for the
// run: {why}".
Status hold_mount_sources(const config::SandboxConfig& config, SandboxHost& host);

// The one hold rule, applied once to `mounts` (the final list, sandbox_mounts) and to
// the names of `existing` (the record's): every read-only mount and every name of
// `existing` whose nearest enclosing mount is writable (and each read-only mount with
// any writable mount above it) is walked as spelled from the descriptor `host.held`
// holds for the nearest writable mount above it. Each directory on the way whose
// nearest mount is a writable one is held still; the name is held read-only (a mount:
// its descriptor in `host.held`; an existing repository's name: a bind of its own in
// `host.git_mounts`), or, for a name of `existing` missing, held absent at the first
// missing name on the way (claim_placeholder, listed in `host.placeholders`; a
// gitlink's missing ".git" holds its directory read-only instead, which git takes for a
// submodule not checked out). A name inside one held read-only takes no bind of its
// own; a mount missing is left to the backend to report. `host.git_mounts` gets the
// binds, parents first, the exclude copies kept last. Returns the record of every name
// held, with what lies there (a placeholder of the launcher's as Absent). Every descriptor is left open for the backend. Fails with
// "cannot keep {name} in place for the run: {link} is a link, which a command could
// point elsewhere; make it a directory (or the file it leads to), point the setting at
// the real path, or narrow `write_dirs`", with "cannot keep {name} in place for the
// run: {why}", and with "cannot keep the existing repositories read-only: their git
// directories, the paths git reaches from them and the directories on the way take {n}
// binds, more than the {kWallBindMax} the sandbox binds at start (they lie in {dir}
// ({count}), ..., the 8 directories holding most; {first path past them} is past
// them); name fewer or smaller directories in `write_dirs`, or start in a smaller
// directory". A link, or a start past the bound, is refused before anything is made.
Result<HeldSet> hold_names(const std::vector<SandboxMount>& mounts,
                           const ExistingGit& existing, SandboxHost& host);

// The last writable mount of `mounts` that holds `path` (or is it) and that `host.held`
// holds, with its descriptor (still `host.held`'s): where a placeholder at or below
// `path` is made (claim_placeholder). Nothing when `path` lies outside every held
// writable directory.
std::optional<HeldRoot> held_root(const std::vector<SandboxMount>& mounts,
                                  const SandboxHost& host, std::string_view path);

// The descriptor `host.held` holds for the directory bound at `path` (the first, when
// it is bound more than once); -1 when there is none. What lies below a writable
// directory is opened from this one, never from the directory's name again.
int held_directory(const SandboxHost& host, std::string_view path);

// Closes the descriptors held for binds (`host.held`, and those of `host.git_mounts`):
// once the backend has started (it holds its binds) or failed to.
void close_bind_descriptors(SandboxHost& host);

}  // namespace vesk::sandbox
