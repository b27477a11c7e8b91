// The directory walker of the search tools. It honours ignore files the way users know
// from ripgrep:
// - hidden entries (names starting with ".") are skipped unless an ignore rule
//   whitelists them; `.git` always is; the root itself is never filtered;
// - `.ignore` files apply everywhere; `.gitignore` files, the repository's
//   `info/exclude` and the global git excludes file only inside a git repository (a
//   `.git` in the root or in one of its ancestors); `.gitignore` rules stop at the
//   nearest repository root, so a nested repository starts afresh;
// - ignore files in directories above the root are not read (the repository's exclude
//   file and the global file are, matched relative to the repository root);
// - a deeper file wins over a shallower one, the last matching line of a file wins,
//   and `.ignore` rules win over git rules, which win over the exclude file, which wins
//   over the global file;
// - an ignored directory is not entered; symbolic links are reported, never followed
//   (the root is followed when it is one);
// - the entries of each directory come sorted by name bytes, depth first, so the order
//   is stable.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/cancel.h"
#include "core/tools/ignore.h"

namespace vesk::tools {

enum class EntryType : uint8_t { File, Dir, Symlink, Other };

struct WalkOptions {
  // The global git excludes file (see global_git_excludes_path); none when absent.
  std::optional<std::string> global_excludes{};
  // The override glob, matched relative to the root; none when absent.
  const OverrideGlob* override_glob = nullptr;
  // The call's token: once it is cancelled the walk ends without another entry.
  const CancelToken* cancel = nullptr;
};

// One step of the walk: an entry, or a traversal error (`error` set; `path` names what
// could not be read, `type` is meaningless).
struct WalkItem {
  std::string_view path;  // the root joined with `rel`
  std::string_view rel;   // below the root, "/"-separated; empty for a root file
  EntryType type = EntryType::Other;
  const std::string* error = nullptr;
};

// Walks `root`: a file root yields itself alone; a missing or unreadable root yields one
// error. Directories are yielded before their contents. The visitor returns false to
// stop the walk.
void walk(const std::string& root, const WalkOptions& options,
          const std::function<bool(const WalkItem&)>& visit);

}  // namespace vesk::tools
