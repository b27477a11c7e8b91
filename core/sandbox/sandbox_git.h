// The wall: every repository that exists when a sandboxed run starts keeps its git
// directory read-only for the whole run. A git directory a command can write is a
// program the user's git runs later (its hooks, what its configuration names, what its
// index checks out, a rebase's todo list), so the git directories the record found
// below the writable directories (GitAudit::existing, core/sandbox/git_audit.h) are
// each bound read-only as a whole, and so is what git reads or starts by itself from
// them that lies below a writable directory (a configuration file they include, a hooks
// directory core.hooksPath names, the file a hook link leads to, a program the
// configuration names by path). Inside, git reads those repositories and cannot write them.
//
// Each is bound through a descriptor opened below the held writable directory it lies
// in, with no link at any step (hold_below, core/sandbox/sandbox_hold.h): a name a
// command of another run swapped for a link since the record found it refuses the
// start, it never has the backend bind where the link leads. A mount point cannot be
// renamed or removed, so none of them can be moved aside, and every directory on the way
// to one is bound over itself for that alone: the wall cannot travel with a renamed
// parent. A name git would read that does not exist yet is held absent by an empty
// read-only placeholder, so that no command can make it.
#pragma once

#include <cstddef>
#include <vector>

#include "core/base/error.h"
#include "core/sandbox/git_audit.h"
#include "core/sandbox/sandbox_mounts.h"

namespace vesk::sandbox {

// The most read-only binds the wall adds: the backend's start-up grows with the square
// of its binds (a thousand take it seconds).
inline constexpr size_t kWallBindMax = 512;

// Keeps `host.program` (the running executable, bound read-only last) in place: each
// directory between it and the writable mount of `mounts` it lies in is bound writable
// over itself (a mount point cannot be renamed), appended to `host.git_mounts`. A
// command could otherwise move a directory on the way aside and put a program of its
// own where the next start runs it. Fails with "cannot keep the program {path} in
// place: it lies more than 64 directories below its writable directory".
Status keep_program_in_place(const std::vector<SandboxMount>& mounts, SandboxHost& host);

// Binds each of `existing.git_dirs` and `existing.started_paths` read-only, through a
// descriptor opened with hold_below from the held writable mount of `dirs` (the
// directory mounts) it lies in, left open for the backend (SandboxMount::source_fd).
// Each directory on the way to one from that writable mount is held still: bound
// writable over itself (a mount point cannot be renamed or removed, so `mv lib lib.old`
// fails with the system's "Device or resource busy"), once. Each of
// `existing.absent_paths` is held absent: an empty placeholder (claim_placeholder, in
// `host.placeholder_registry`, listed in `host.placeholders` and removed when the run
// ends) at the first name on the way to it that is missing, bound read-only, with the
// directories on the way to it held still; one made since the record is bound
// read-only as it is. A path inside one bound already, or seen read-only anyway, takes
// no bind of its own. All of it goes into `host.git_mounts` each after what holds it,
// before the exclude copies (core/sandbox/sandbox_exclude.h), which lie inside them.
// One look at each name on the way: no walk. Fails with "cannot keep {path} read-only
// for the run: {why}" or "cannot hold {dir} still for the run: {why}" when one cannot be
// opened so (for a link: what to do), with "cannot keep {path} absent for the run:
// {name} is a link, ..." for a link on the way to an absent name, and with "cannot keep
// the existing repositories read-only: their git directories, the paths git reaches
// from them and the directories on the way take {n} binds, more than the {kWallBindMax}
// the sandbox binds at start (they lie in {dir} ({count}), ..., naming the 8
// directories holding most; {first path past them} is past them); name fewer or
// smaller directories in `write_dirs`, or start in a smaller directory".
Status wall_existing_git(const std::vector<SandboxMount>& dirs, const ExistingGit& existing,
                         SandboxHost& host);

// Gives each mount of `host.git_mounts` not bound through a descriptor yet (the
// directories keep_program_in_place binds) one opened with hold_below from the held
// writable mount of `dirs` it lies in, left open for the backend: a directory on the way
// swapped for a link since would otherwise have the backend bind where the link leads.
// Fails with "cannot keep {path} in place for the run: {why}".
Status hold_git_mounts(const std::vector<SandboxMount>& dirs, SandboxHost& host);

}  // namespace vesk::sandbox
