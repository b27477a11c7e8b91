// Keeping the sandbox's placeholders (core/sandbox/sandbox_placeholder.h) out of git's sight inside
// the sandbox, where to git each is an untracked file (`git add -A` would commit it, `git clean
// -fd` fail on a mount point): each repository holding one reads its exclude file with a line for
// each added after the user's own, from a copy bound read-only over it. The file on the host is not
// changed; nsjail, which cannot bind such a copy, binds the file as it is.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/sandbox/sandbox_mounts.h"

namespace vesk::sandbox {

// The exclude file of the nearest repository above placeholder `path` (in its common git directory,
// links resolved) and the line that leaves it out ("/sub/HEAD/" for a `directory`, anchored,
// escaped). Nothing when there is none, when `path` lies in a ".git", or its name holds a line end.
struct GitExcludeLine {
  std::string exclude_file;
  std::string line;
  bool operator==(const GitExcludeLine&) const = default;
};
std::optional<GitExcludeLine> git_exclude_line(const std::string& path, bool directory);

// For the placeholders in `host.placeholders`, puts in `host.git_mounts`, in place of the copies
// made before (closed), a read-only copy of each repository's exclude file with their lines added,
// in a descriptor (SandboxMount::data_fd) left open for the backend: only where one of `mounts`
// covers it, and only over a regular file of at most 1 MiB in a real "info" directory. Fails with
// "cannot keep {path} out of git's sight: {system error}" when the copy cannot be made.
Status hide_placeholders_from_git(const std::vector<SandboxMount>& mounts, SandboxHost& host);

}  // namespace vesk::sandbox
