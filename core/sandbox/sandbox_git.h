// Keeping the repositories the sandboxed run can write from running code outside it.
// A git on the host runs the hooks of a git directory and what its configuration names
// (core.hooksPath, core.fsmonitor, a filter) at the user's next git command; a ".git"
// file, a "commondir" or a "config.worktree" leads it to other ones, and a ".git" (or
// the directory itself made a git directory) where none was makes a repository of a
// directory inside another one. So for each repository a writable mount lies in (or
// holds), the files that lead git elsewhere are bound read-only, and the directories
// down to them bound over themselves so that none can be moved aside and replaced.
#pragma once

#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/sandbox/sandbox_mounts.h"

namespace vesk::sandbox {

// For each writable mount of `mounts` (the mounts without git mounts, settings files or
// programs), the git mounts of the repository it lies in (or is), then those keeping
// `host.program` in place: fills `host.git_mounts`, parents first. Creates an empty
// hooks directory where a kept git directory has none, and a "commondir" holding ".",
// an empty "config.worktree" and an empty "config" where those are missing, adding them
// to `host.placeholders`, as it adds those another run made there and still uses; keeps
// at most 32 submodules' and linked worktrees' git directories (those under "modules"
// and "worktrees", and submodules `.gitmodules` lists whose ".git" is a git directory of
// their own), naming the others in a line added to `host.warnings`, and likewise the
// ".git" files of the submodules' and worktrees' working trees. At a working or write
// directory (not a store directory) inside a repository's working tree with no ".git"
// of its own, keeps ".git" and "HEAD" read-only, making an empty directory (a
// placeholder, claim_placeholder_dir) where one is missing. Every placeholder, and the
// hooks directory made, is made below the writable directory as `host.held` holds it
// (held_root, core/sandbox/sandbox_hold.h). Fails as claim_placeholder does for such a
// file or directory.
// Fails with "cannot keep the git directory {dir} read-only: it lies more than 64
// directories below its writable directory" when keeping it would take more binds than
// the backend starts with in time, and with "cannot keep {path} read-only: it is a link,
// and a bind covers only where it leads" for a ".git" link that a writable mount holds,
// or a link in its place of a kept git directory's hooks, configuration, "commondir" or
// "config.worktree", of a kept submodule's or worktree's ".git" file, or of the ".git"
// or "HEAD" kept at a directory inside a repository (a command could point it
// elsewhere).
Status fill_git_mounts(const std::vector<SandboxMount>& mounts, SandboxHost& host);

// The control files the launcher's record found (GitAudit::control_paths, core/tools/
// git_audit.h) below the writable mounts of `mounts` (all the mounts planned so far),
// kept read-only for the run as fill_git_mounts keeps the top repository's: each
// configuration, included file, "commondir", "config.worktree", ".git" file and hooks
// directory (a hooks path a configuration names too) that exists, with the directories
// down to it bound over themselves, appended to `host.git_mounts`. Left to the check
// after each command: a "HEAD" and a "gitdir" (git inside writes them), what a bound
// directory holds already, a file a command has yet to make, a link (a bind covers only
// where it leads), a directory holding another mount, and what lies past the first 256
// binds; the directories of the last three kinds are named in a line added to
// `host.warnings`.
// Each kept file, and each directory bound over itself on the way to it, is bound
// through a descriptor opened below its writable mount (as `host.held` holds it) with
// no link at any step (hold_below, core/sandbox/sandbox_hold.h;
// SandboxMount::source_fd), left open for the backend; one that cannot be opened so
// is left to the check and named in that line too.
void keep_recorded_git_files(const std::vector<SandboxMount>& mounts,
                             const std::vector<std::string>& paths, SandboxHost& host);

// Gives each mount of `host.git_mounts` not yet bound through a descriptor, that lies
// below a writable mount of `mounts` (the directory mounts), one opened as
// keep_recorded_git_files opens them (hold_below, core/sandbox/sandbox_hold.h, from the
// writable directory as `host.held` holds it), left open for the backend (and closed by
// close_bind_descriptors, core/sandbox/sandbox_hold.h): a directory on the way
// that a command of another run swapped for a link since fill_git_mounts found it would
// otherwise have the backend bind where the link leads. Fails with "cannot keep {path}
// in place for the run: {why}" when one cannot be opened so.
Status hold_git_mounts(const std::vector<SandboxMount>& mounts, SandboxHost& host);


}  // namespace vesk::sandbox
