// The work on disk that makes the host ready for the sandbox's mounts: refusing
// directories that lead through a link, creating the data home and the store
// directories, and making the settings files ready to bind read-only. What it finds and
// makes is recorded in `SandboxHost`, from which the backends' argument vectors are
// built; what is bound below a writable directory is held later (hold_names,
// core/sandbox/sandbox_hold.h).
#pragma once

#include <functional>

#include "core/base/error.h"
#include "core/config/sandbox.h"
#include "core/sandbox/sandbox_mounts.h"

namespace vesk::sandbox {

// Makes the host ready for the vectors: sets `git_views` and `git_unseen` (SandboxHost)
// for the repository the working directory lies in, refuses a read, write or store directory whose
// path leads through a link ("the sandbox directory {dir} leads through a link to
// {target}"; for a store directory a link above the data home is the user's own and
// allowed), and likewise a working directory whose path as the user reached it
// (`logical_cwd`) leads through a link below a repository on the way (see
// refuse_linked_working_dir), and a data home whose path leads, through the user's
// links, to a link in a directory the sandbox makes writable ("the sandbox directory
// {data home} leads through a link to {where}"), creates the data home and the store
// directories (a failure is left to the backend to report), sets `data_home_at` (and
// moves the store directories in the data home with it) when a read-only mount shows a
// link of the user's on the data home's path, holds each writable directory
// (hold_writable_directories, core/sandbox/sandbox_hold.h, failing as it does), below
// which every file it makes from then on is made, creates each missing settings file
// that a writable mount would otherwise let the sandboxed program create (empty, listed in `placeholders`), and
// keeps in `settings_files` those that exist and lie inside some mount, each as the
// file it is once links are followed. A placeholder another run made (one registered
// in `placeholder_registry`, which this sets to the data home's) is listed in
// `placeholders` as if made (claim_placeholder), and its failures end the preparation. Fails with "cannot keep {path} read-only: {system error}" when such a
// settings file cannot be created or its links not followed. Settings files are
// compared with the mounts where their directories lie. Last, the repositories that hold a
// placeholder get a copy of their exclude file that leaves it out, bound read-only
// (hide_placeholders_from_git, core/sandbox/sandbox_exclude.h); its failures end the
// preparation too.
// `between` runs after the hold and before anything is made, and `claiming` after each
// settings file's path is resolved and before its placeholder is claimed: where a test
// stands in for another process that swaps a name meanwhile.
Status prepare_sandbox_host(const config::SandboxConfig& config, SandboxHost& host,
                            const std::function<void()>& between = {},
                            const std::function<void()>& claiming = {});

}  // namespace vesk::sandbox
