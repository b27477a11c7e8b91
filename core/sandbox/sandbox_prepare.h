// The work on disk that makes the host ready for the sandbox's mounts, recorded in
// `SandboxHost`; what is bound below a writable directory is held later (hold_names).
#pragma once

#include <functional>

#include "core/base/error.h"
#include "core/config/sandbox.h"
#include "core/sandbox/sandbox_mounts.h"

namespace vesk::sandbox {

// Makes the host ready for the vectors. Refuses a read, write or store directory whose path leads
// through a link ("the sandbox directory {dir} leads through a link to {target}"; for a store
// directory a link above the data home is the user's own), a working directory reached
// (`logical_cwd`) through a link below a repository on the way, a data home whose path leads
// through a link in a directory the sandbox makes writable, and one bound at its path whose links
// (no mount showing them) lead into such a directory ("the data home {dir} leads through the link
// {link} to {where}, in {dir}, which the sandbox makes writable: ..."). Sets `git_views` and
// `git_unseen`, creates the data home and the store directories (a failure left for the backend to
// report) and sets `data_home_at`. Then holds each writable directory (hold_writable_directories,
// failing as it does), below which all it makes from then on is made: an empty placeholder for each
// missing settings file a writable mount would let the sandboxed program create (one another run
// registered in `placeholder_registry`, the data home's, is claimed as this run's too), and the
// copies of the exclude files that leave the placeholders out (hide_placeholders_from_git).
// `settings_files` keeps those that exist and lie inside some mount (compared where their
// directories lie), each as the file it is once links are followed. Fails with "cannot keep {path}
// read-only: {why}" for a settings file, or as a placeholder's claim or the exclude copies do.
// `between` runs after the hold and before anything is made, and `claiming` after each settings
// file's path is resolved and before its placeholder is claimed: where a test plays another process
// swapping a name meanwhile.
Status prepare_sandbox_host(const config::SandboxConfig& config, SandboxHost& host,
                            const std::function<void()>& between = {},
                            const std::function<void()>& claiming = {});

}  // namespace vesk::sandbox
