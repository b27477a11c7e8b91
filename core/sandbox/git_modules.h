// The git directories a git directory keeps for its submodules ("modules/<name>", a name may hold
// slashes) and linked worktrees ("worktrees/<name>"), walked for the git record and check
// (core/sandbox/git_audit.h), with the directory reader and opener the walk shares. A command can
// make and change these directories, so the walk goes through descriptors only: each directory is
// opened below the one it was listed in, as O_PATH (which no FIFO can block), following no link
// (one in or in place of "modules" or "worktrees" is never entered). It is bounded in entries and
// depth, and names the directories it left.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::sandbox {

// At most this many entries of "modules" and "worktrees" are looked at by one walker, in all.
inline constexpr size_t kModuleEntryMax = 4096;
// A submodule's name is looked for at most this many names deep, and the submodules of submodules
// at most this many git directories down.
inline constexpr size_t kModuleDepthMax = 8;

// The subdirectory `name` of `parent_fd` as O_PATH, following no link at its name; else -1.
int open_subdir(int parent_fd, const char* name);

// An entry of a directory (its name, type DT_* and inode); returns whether the listing goes on.
using EachEntry = std::function<bool(std::string_view name, unsigned char type, uint64_t inode)>;

// Calls `each` for the entries but "." and ".." of the directory open for reading as `fd`, read in
// batches, until it returns false; a type the file system does not give is taken with fstatat,
// following no link. False when a read failed.
bool read_entries(int fd, const EachEntry& each);

// An entry below a directory a walk_below lists: the descriptor of the directory holding it
// (readable, valid during the call), that directory's path, and the entry as read_entries gives it.
// For a directory, whether the walk enters it.
using EachBelow = std::function<bool(int dir_fd, const std::string& dir, std::string_view name,
                                     unsigned char type, uint64_t inode)>;

// Calls `each` for every entry below the directory held as `top` (any descriptor of it, at `path`),
// each directory opened below the one it was listed in, as O_PATH, following no link. Stops after
// `max` entries and returns false; a directory that cannot be listed is passed over, the first of
// them given in `unread`.
bool walk_below(int top, const std::string& path, size_t max, const EachBelow& each,
                std::string* unread = nullptr);

// A git directory found: its descriptor (O_PATH, valid during the call only) and its path (the
// walked git directory's path with the names on the way).
using FoundGitDir = std::function<void(int fd, const std::string& path)>;

// Walks the submodules and worktrees of git directories, sharing one entry bound. A `found` may
// start a walk of the same walker (the submodules of the one it was given).
class GitModuleWalk {
 public:
  // `entry_max`: the entries it may look at in all (a test sets it small).
  explicit GitModuleWalk(size_t entry_max = kModuleEntryMax) : entry_max_(entry_max) {}

  // Calls `found` with each submodule git directory of the git directory `git_dir` (held as
  // `git_dir_fd`, any descriptor of it): each directory below its "modules" holding an entry "HEAD"
  // (whatever it is), in name order, one holding none taken as part of a name with slashes, down to
  // kModuleDepthMax names. `depth`: how many submodules down `git_dir` lies; from kModuleDepthMax
  // on, its "modules" is left.
  void submodules(int git_dir_fd, const std::string& git_dir, size_t depth,
                  const FoundGitDir& found) {
    walk(git_dir_fd, git_dir, "modules", depth, found);
  }

  // Calls `found` with each directory in the "worktrees" of the git directory `git_dir` (held as
  // `git_dir_fd`), in name order: a linked worktree's git directory. `depth` as for submodules.
  void worktrees(int git_dir_fd, const std::string& git_dir, size_t depth,
                 const FoundGitDir& found) {
    walk(git_dir_fd, git_dir, "worktrees", depth, found);
  }

  // The directories left, in the order met: one whose entries passed the bound, one that could not
  // be opened or listed, a part of a name past kModuleDepthMax names, and the "modules" or
  // "worktrees" of a git directory kModuleDepthMax submodules down. A missing directory, no
  // directory and a link are none of these: there is nothing below them to walk.
  const std::vector<std::string>& left() const { return left_; }

  bool cut() const { return cut_; }

 private:
  // The directory `name` of the directory `parent_fd`, at `path`, opened for the walk; -1 when it
  // cannot be, named in left() unless nothing is there to walk.
  int open_dir(int parent_fd, const char* name, const std::string& path);
  void walk(int git_dir_fd, const std::string& git_dir, const char* name, size_t depth,
            const FoundGitDir& found);
  // The git directories below the directory held as `fd`, `level` names below "modules" (or
  // "worktrees", where each directory is one).
  void dirs_in(int fd, const std::string& path, size_t level, bool worktrees,
               const FoundGitDir& found);

  size_t entry_max_;
  size_t entries_ = 0;
  bool cut_ = false;
  std::vector<std::string> left_;
};

}  // namespace vesk::sandbox
