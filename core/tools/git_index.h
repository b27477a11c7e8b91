// Reading git's index file ("DIRC", versions 2, 3 and 4) as far as the sandbox's git
// check needs: which entries carry the flags that make git pass over changes to a file
// in the working tree (assume-unchanged, skip-worktree). The text is the file's whole
// content, read bounded by the caller; nothing here opens a file.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::tools {

// At most this many bytes of flagged paths are given for one index: a version 4 index
// names a path again in a few bytes, so a small one can name gigabytes.
constexpr size_t kGitIndexFlaggedMax = size_t{16} << 20;

// The paths of the entries of the index `content` marked assume-unchanged or
// skip-worktree, in index order; nothing when it does not read as an index (object
// names of SHA-1 or of SHA-256 are both taken) or its flagged paths take more than
// `max_bytes`.
std::optional<std::vector<std::string>> git_index_flagged_paths(
    std::string_view content, size_t max_bytes = kGitIndexFlaggedMax);

}  // namespace vesk::tools
