// Binding through descriptors. What the sandbox binds below a writable directory is a
// name that a command can change: one of this run's, or, while this run starts, one of
// another run working in the same tree. Swapped for a link between the moment the
// launcher looked at it and the backend's bind, it would have the backend bind where the
// link leads, outside every writable directory (writable, for a directory bound over
// itself). So each such mount, and the working directory itself, is bound through a
// descriptor opened with no link on the way. bwrap turns the descriptor back into a path
// but checks, once it has bound it, that it bound what the descriptor holds, and refuses
// to start otherwise.
//
// The held set is one: the preparation opens each writable directory once, with no link
// on the way, before it makes or looks at anything in them
// (hold_writable_directories, into `SandboxHost::held`), and every later part works
// below those descriptors, never from a writable directory's name again: the
// placeholders made and removed there (held_root), the mounts bound below them, the git
// files kept read-only among them (hold_below, the one routine for both), and the git
// check's record (GitAudit::record takes `held`).
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/config/sandbox.h"
#include "core/sandbox/sandbox_mounts.h"
#include "core/sandbox/sandbox_placeholder.h"

namespace vesk::sandbox {

// A descriptor (O_PATH, close-on-exec) of the directory or regular file `path`, opened
// below the directory `top_path`, of which `top` is a descriptor, with no link at any
// step. Fails with the reason: "it, or a directory on the way to it, is a link now", "it
// is no directory or file now", or the system's.
Result<int> open_below(int top, std::string_view top_path, std::string_view path);

// Gives `host.held` a descriptor (close-on-exec) for each writable directory mount of
// `config` and `host` not held yet, as hold_mount_sources opens them: the working
// directory, a write directory (below the working directory when it lies there) and the
// store directories. The first step of the preparation, before anything is made in
// them. Fails as hold_mount_sources does.
Status hold_writable_directories(const config::SandboxConfig& config, SandboxHost& host);

// Gives `host.held` a descriptor, left open for the backend, for the working directory
// (the directory this process is in, which must still be the one at `host.cwd`) and for
// each other mount of `config` and `host` but the git mounts (directories, settings
// files, the program) that lies below a writable directory mount, opened with
// open_below from the descriptor of that directory, and for each write or read directory
// elsewhere (base::open_directory_without_links: the start refused one whose path holds
// a link), and for the data home and each store directory in it elsewhere (the data
// home opened where its path leads, links of the user's followed, what lies in it with
// open_below from there). A read-only directory below a writable one that cannot be opened so (a read
// directory or the home directory reached through a link of the user's) stays bound by
// its path. Fails with "cannot keep {path} in place for the run: {why}" for any other.
// The writable directories are those hold_writable_directories held, when it has.
Status hold_mount_sources(const config::SandboxConfig& config, SandboxHost& host);

// The one way what lies below a writable directory is held, for a bind or the git files
// kept read-only: `path` opened with open_below (close-on-exec) from the descriptor
// `host.held` holds for the last writable mount of `dirs` (the directory mounts) that
// holds it and is not `path` itself. -1 when there is none. Fails as open_below does,
// or with "the writable directory it lies in is not held".
Result<int> hold_below(const std::vector<SandboxMount>& dirs, const SandboxHost& host,
                       std::string_view path);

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
