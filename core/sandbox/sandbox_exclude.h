// Keeping the sandbox's placeholders (core/sandbox/sandbox_placeholder.h) out of git's
// sight inside the sandbox, where to git each is an untracked file (`git add -A` would
// commit it, `git clean -fd` fail on a mount point): each repository holding one reads
// its exclude file with a line for each added after the user's own, from a copy bound
// read-only over it. The file on the host is not changed; nsjail, which cannot bind
// such a copy, binds the file as it is.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/sandbox/sandbox_mounts.h"

namespace vesk::sandbox {

// Where git takes the placeholder at `path` (a directory when `directory`) to lie: the
// exclude file of the repository whose working tree holds it (in its common git
// directory, links resolved) and the line that leaves it out ("/sub/HEAD/", anchored at
// the top, every character a pattern reads otherwise escaped). The repository is the
// nearest above with a ".git" directory or file leading to a directory holding a
// "HEAD" that is no directory (an empty ".git" is passed over). Nothing when there is
// none, when `path` lies inside a ".git", or when its name holds a line end.
struct GitExcludeLine {
  std::string exclude_file;
  std::string line;
  bool operator==(const GitExcludeLine&) const = default;
};
std::optional<GitExcludeLine> git_exclude_line(const std::string& path, bool directory);

// For the placeholders in `host.placeholders`, puts in `host.git_mounts`, in place of the
// copies made before (closed), a read-only copy of each repository's exclude file with their lines added, its content in a
// descriptor (SandboxMount::data_fd) left open for the backend. Only where one of
// `mounts` (the mounts seen inside) covers the exclude file, and only over a regular
// file in a real "info" directory: a link is passed over, and so are a file longer than
// 1 MiB, a missing exclude file and a git directory without "info" (their placeholders
// stay in sight). Fails with "cannot keep {path} out of git's sight:
// {system error}" when the copy cannot be made.
Status hide_placeholders_from_git(const std::vector<SandboxMount>& mounts, SandboxHost& host);

}  // namespace vesk::sandbox
