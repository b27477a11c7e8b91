/*
 * Walks a directory tree depth first and hands each entry that survives the ignore rules, the
 * hidden-name check and the override glob to a visitor. A throwaway `Walker` holds the state of
 * one walk: a single path buffer that grows and shrinks with the recursion, and a stack with one
 * `Level` of rules per directory being walked. A repository above the root is looked up before the
 * descent, because matching depends on it. Each directory is read whole, its rules pushed, its
 * entries matched and visited, and its level popped. A visitor's false or a cancel sets one flag
 * that unwinds the recursion.
 */
#include "core/tools/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "core/base/fileops.h"
#include "core/base/regular_file.h"
#include "core/base/text.h"

namespace vesk::tools {

namespace {

using Rules = std::shared_ptr<const IgnoreRules>;

// Uses lstat, so a `.git` that is a dangling link still counts as existing.
bool exists(const std::string& path, struct stat* st = nullptr) {
  struct stat local;
  return ::lstat(path.c_str(), st ? st : &local) == 0;
}

// The exclude file of the repository whose `.git` entry is at `dot_git`: inside the
// directory, or, for a worktree or submodule whose `.git` is a "gitdir: " file, inside
// the common directory of the git directory it names.
Rules read_exclude(const std::string& dot_git) {
  struct stat st;
  if (::stat(dot_git.c_str(), &st) != 0) return nullptr;
  if (S_ISDIR(st.st_mode)) return read_ignore_file(dot_git + "/info/exclude");
  std::string text;
  base::FileOps& ops = *base::real_file_ops();
  if (!base::read_regular_file_into(ops, dot_git, base::read_only(true), text,
                                    kIgnoreFileMaxBytes) ||
      !text.starts_with("gitdir:"))
    return nullptr;
  std::string gitdir(text::trim(std::string_view(text).substr(7)));
  if (gitdir.empty()) return nullptr;
  // A relative git directory is resolved against the directory holding `.git`: "/r/sub/.git"
  // naming "../.git/modules/sub" gives "/r/sub/../.git/modules/sub".
  if (gitdir[0] != '/') gitdir = dot_git.substr(0, dot_git.rfind('/') + 1) + gitdir;
  // A worktree's git directory names the shared one in `commondir`: "../.." in
  // "/r/.git/worktrees/w" leads back to "/r/.git". Without that file the git directory itself is
  // used.
  if (std::string common; base::read_regular_file_into(
          ops, gitdir + "/commondir", base::read_only(true), common, kIgnoreFileMaxBytes)) {
    std::string dir(text::trim(common));
    if (!dir.empty()) gitdir = dir[0] == '/' ? dir : gitdir + "/" + dir;
  }
  return read_ignore_file(gitdir + "/info/exclude");
}

// The rules one directory on the current path contributes; a null `Rules` means it has none of
// that kind.
struct Level {
  size_t prefix_len = 0;  // length of this directory's rel prefix, "/" included
  bool has_git = false;   // a repository root
  Rules dot_ignore;
  Rules git_ignore;
  Rules exclude;  // this repository's exclude file (repository roots only)
};

struct DirEntry {
  std::string name;
  EntryType type;
};

EntryType type_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return EntryType::File;
  if (S_ISDIR(mode)) return EntryType::Dir;
  if (S_ISLNK(mode)) return EntryType::Symlink;
  return EntryType::Other;
}

class Walker {
 public:
  Walker(const WalkOptions& options, const std::function<bool(const WalkItem&)>& visit)
      : options_(options), visit_(visit) {}

  void run(const std::string& root) {
    struct stat st;
    if (::stat(root.c_str(), &st) != 0) {
      error(root, errno);
      return;
    }
    if (!S_ISDIR(st.st_mode)) {
      visit_(WalkItem{root, {}, type_of_mode(st.st_mode), nullptr});
      return;
    }
    find_enclosing_repository(root);
    if (options_.global_excludes) global_ = read_ignore_file(*options_.global_excludes);
    path_ = root;
    if (!path_.ends_with('/')) path_ += '/';
    rel_start_ = path_.size();
    walk_dir();
  }

 private:
  // The item points at a local string, so the visitor may use the message only during the call.
  // Its answer counts as for an entry: false stops the whole walk.
  void error(const std::string& path, int err) {
    const std::string message = fmt::format("{}: {}", path, std::strerror(err));
    stopped_ = !visit_(WalkItem{path, {}, EntryType::Other, &message});
  }

  // A repository root above the walk root: its exclude file applies, matched with the
  // path of the walk root below it in front.
  void find_enclosing_repository(const std::string& root) {
    char buf[PATH_MAX];
    if (::realpath(root.c_str(), buf) == nullptr) return;
    std::string dir = buf;
    std::string below;
    // Starts at the parent, since `walk_dir` finds a `.git` in the root itself. For root "/r/a/b"
    // and a repository at "/r", `below` grows from "b/" to "a/b/", so a `rel` of "x.o" is later
    // matched as "a/b/x.o".
    while (dir != "/" && !dir.empty()) {
      size_t slash = dir.rfind('/');
      std::string name = dir.substr(slash + 1);
      below = below.empty() ? name + "/" : name + "/" + below;
      dir = slash == 0 ? "/" : dir.substr(0, slash);
      const std::string dot_git = (dir == "/" ? "" : dir) + "/.git";
      if (exists(dot_git)) {
        outer_repo_ = true;
        outer_prefix_ = below;
        outer_exclude_ = read_exclude(dot_git);
        return;
      }
    }
  }

  bool in_repo() const {
    if (outer_repo_) return true;
    for (const Level& l : levels_)
      if (l.has_git) return true;
    return false;
  }

  // Returns the first verdict other than None, asking the strongest source first and going from
  // the deepest level up. The `.ignore` pass runs through every level, even past a nested
  // repository root, while the git pass ends at the nearest one.
  IgnoreMatch match(std::string_view rel, bool is_dir) const {
    for (auto it = levels_.rbegin(); it != levels_.rend(); ++it) {
      if (!it->dot_ignore) continue;
      IgnoreMatch m = it->dot_ignore->match(rel.substr(it->prefix_len), is_dir);
      if (m != IgnoreMatch::None) return m;
    }
    if (!in_repo()) return IgnoreMatch::None;
    const Level* repo_root = nullptr;
    for (auto it = levels_.rbegin(); it != levels_.rend(); ++it) {
      if (it->git_ignore) {
        IgnoreMatch m = it->git_ignore->match(rel.substr(it->prefix_len), is_dir);
        if (m != IgnoreMatch::None) return m;
      }
      if (it->has_git) {
        repo_root = &*it;
        break;
      }
    }
    // A repository root within the walk hides the outer repository's exclude file, even when it
    // has none of its own.
    const IgnoreRules* exclude = repo_root ? repo_root->exclude.get() : outer_exclude_.get();
    if (!exclude && !global_) return IgnoreMatch::None;
    // Declared outside the branch because `from_repo` may view it until the last match.
    std::string joined;
    std::string_view from_repo;
    if (repo_root) {
      from_repo = rel.substr(repo_root->prefix_len);
    } else {
      joined = outer_prefix_;
      joined += rel;
      from_repo = joined;
    }
    if (exclude) {
      IgnoreMatch m = exclude->match(from_repo, is_dir);
      if (m != IgnoreMatch::None) return m;
    }
    return global_ ? global_->match(from_repo, is_dir) : IgnoreMatch::None;
  }

  // Walks the directory at path_ (which ends with "/").
  bool cancelled() {
    if (options_.cancel && options_.cancel->is_cancelled()) stopped_ = true;
    return stopped_;
  }

  void walk_dir() {
    if (cancelled()) return;
    const size_t dir_len = path_.size();
    // Entries are collected and the handle closed before any recursion, so deep trees don't hold
    // one descriptor open per level.
    std::vector<DirEntry> entries;
    {
      base::DirHandle dir(::opendir(path_.c_str()));
      if (!dir) {
        // Drops the trailing "/" from the reported path, except when the path is "/" alone.
        error(path_.substr(0, dir_len - (dir_len > 1 ? 1 : 0)), errno);
        return;
      }
      while (dirent* e = ::readdir(dir.get())) {
        if (cancelled()) return;
        const char* n = e->d_name;
        if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
        EntryType type = EntryType::Other;
        switch (e->d_type) {
          case DT_REG:
            type = EntryType::File;
            break;
          case DT_DIR:
            type = EntryType::Dir;
            break;
          case DT_LNK:
            type = EntryType::Symlink;
            break;
          // Some file systems leave the type out of the entry; the stat doesn't follow links, so a
          // link is still reported as one.
          case DT_UNKNOWN: {
            struct stat st;
            if (::fstatat(::dirfd(dir.get()), n, &st, AT_SYMLINK_NOFOLLOW) == 0)
              type = type_of_mode(st.st_mode);
            break;
          }
          default:
            break;
        }
        entries.push_back(DirEntry{n, type});
      }
    }
    std::sort(entries.begin(), entries.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });

    Level level;
    // With root "/a" and `path_` "/a/src/", this is 7 - 3 = 4, which cuts "src/x.c" down to "x.c"
    // for this directory's rules.
    level.prefix_len = dir_len - rel_start_;
    bool has_dot_ignore = false, has_gitignore = false;
    for (const DirEntry& e : entries) {
      if (e.name == ".git") level.has_git = true;
      if (e.name == ".ignore") has_dot_ignore = true;
      if (e.name == ".gitignore") has_gitignore = true;
    }
    if (has_dot_ignore) level.dot_ignore = read_ignore_file(path_ + ".ignore");
    if (level.has_git) level.exclude = read_exclude(path_ + ".git");
    // This level isn't on the stack yet, so `in_repo` can't see its `.git` and the flag is tested
    // separately.
    if (has_gitignore && (level.has_git || in_repo()))
      level.git_ignore = read_ignore_file(path_ + ".gitignore");
    levels_.push_back(std::move(level));

    for (const DirEntry& e : entries) {
      if (cancelled()) break;
      if (e.name == ".git") continue;
      // Removes the previous entry's name, or what a subdirectory's walk left behind.
      path_.resize(dir_len);
      path_ += e.name;
      // A view into `path_`, valid only until the buffer changes; matching and visiting come
      // before the "/" is appended.
      const std::string_view rel = std::string_view(path_).substr(rel_start_);
      const bool is_dir = e.type == EntryType::Dir;
      const IgnoreMatch m = match(rel, is_dir);
      // Skipping a directory here also skips everything below it, so a whitelist rule for
      // something inside can't bring it back.
      if (m == IgnoreMatch::Ignore) continue;
      // Only a hidden name without a verdict is dropped; a whitelisted one goes on.
      if (m == IgnoreMatch::None && e.name[0] == '.') continue;
      // Comes after the ignore rules, so the glob can narrow the result but not restore an ignored
      // entry.
      if (options_.override_glob && !options_.override_glob->keeps(rel, is_dir)) continue;
      if (!visit_(WalkItem{path_, rel, e.type, nullptr})) {
        stopped_ = true;
        break;
      }
      if (is_dir) {
        path_ += '/';
        walk_dir();
        if (stopped_) break;
      }
    }
    // Reached after a break too, which keeps the stack matched to the recursion.
    levels_.pop_back();
    path_.resize(dir_len);
  }

  // Borrowed, like `visit_`: both must outlive the walker.
  const WalkOptions& options_;
  const std::function<bool(const WalkItem&)>& visit_;
  std::string path_;
  size_t rel_start_ = 0;
  // Outermost first: the root's level is at the front, the current directory's at the back.
  std::vector<Level> levels_;
  bool stopped_ = false;
  bool outer_repo_ = false;
  std::string outer_prefix_;
  Rules outer_exclude_;
  Rules global_;
};

}  // namespace

void walk(const std::string& root, const WalkOptions& options,
          const std::function<bool(const WalkItem&)>& visit) {
  Walker(options, visit).run(root);
}

}  // namespace vesk::tools
