#include "core/sandbox/git_audit_parts.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/base/fileops.h"
#include "core/base/regular_file.h"
#include "core/base/text.h"
#include "core/base/tree_file.h"
#include "core/sandbox/git_modules.h"
#include "core/tools/git_dir.h"

namespace vesk::sandbox::git_audit_parts {

namespace fs = std::filesystem;

namespace {

// Directories deeper than this below their root are opened from it, not from a held parent.
constexpr size_t kHeldDepthMax = 128;

// Calls `each` for the entries of the directory held as `fd` (any descriptor of it, O_PATH too) as
// read_entries() does; false when it cannot be opened for reading.
bool list_entries(int fd, const EachEntry& each) {
  OwnedFd dir(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0 && errno == EACCES) {
    const ModeLent lent(fd, S_IRUSR | S_IXUSR);
    dir.reset(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  if (dir.get() < 0) return false;
  read_entries(dir.get(), each);  // a read that fails ends the listing where it stands
  return true;
}

// The regular file `name` (`inode`) in the directory `dir` on `device`, the `at`th the walk listed:
// one more name of a file `links` wants, where the listing is one the match is for (`again`: a
// listing again of those listed before the file was wanted).
void match_names(HardLinks& links, uint64_t device, uint64_t inode, std::string_view dir,
                 std::string_view name, size_t at, bool again) {
  const auto it = links.wanted.find({device, inode});
  if (it == links.wanted.end() ||
      (again ? at >= it->second.listed_before : at < it->second.listed_before)) {
    return;
  }
  std::string path = joined_path(dir, name);
  if (path != it->second.path && it->second.missing()) it->second.names.push_back(std::move(path));
}

}  // namespace

std::string shown(std::string_view path) {
  return text::strip_control_sequences(path, text::LineBreaks::Flatten);
}

int64_t nanoseconds(const timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

int64_t now_ns() {
  timespec t {};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return nanoseconds(t);
}

std::string resolved(const fs::path& path) {
  std::error_code ec;
  fs::path at = path;
  for (int i = 0; i < 40 && fs::is_symlink(fs::symlink_status(at, ec)); ++i) {
    const fs::path to = fs::read_symlink(at, ec);
    if (ec) break;
    at = to.is_absolute() ? to : at.parent_path() / to;
  }
  fs::path real = fs::weakly_canonical(at, ec);
  if (ec) real = at.lexically_normal();
  return normal_text(real.native());
}

bool is_set_aside_name(std::string_view name) {
  return name.find(kAsideSuffix) != std::string_view::npos;
}

std::optional<std::string> read_whole(int fd, size_t max) {
  std::string out;
  if (!base::read_open_file_into(*base::real_file_ops(), fd, out, max + 1) || out.size() > max) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> read_at(int dir_fd, const std::string& name, size_t max) {
  const base::UniqueFd fd(
      ::openat(dir_fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return read_whole(fd.get(), max);
}

std::optional<std::vector<Entry>> list_dir(int fd) {
  std::vector<Entry> out;
  if (!list_entries(fd, [&](std::string_view name, unsigned char type, uint64_t inode) {
        out.push_back({std::string(name), type, inode});
        return true;
      })) {
    return std::nullopt;
  }
  return out;
}

fs::path Scope::spelled(const fs::path& path) const {
  return normal_text(way_into_writable(mounts, path.native()).path);
}

int Scope::open_dir(std::string_view dir) const {
  const Root* root = nullptr;
  for (const Root& r : roots) {
    if (is_within(dir, r.path) && (!root || r.path.size() > root->path.size())) root = &r;
  }
  if (!root || root->fd < 0) return -1;
  std::string_view rel = dir.substr(std::min(dir.size(), root->path.size()));
  while (rel.starts_with('/')) rel.remove_prefix(1);
  auto fd = base::open_path_in_tree(root->fd, rel);
  if (!fd) return -1;
  struct stat st {};
  if (::fstat(*fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
    ::close(*fd);
    return -1;
  }
  return *fd;
}

namespace {

// The git directory `dir` outside the writable directories that the working tree `tree` uses, and
// the common directory its "commondir" leads to, added to `out`.
void outside_git(const std::string& dir, const std::string& tree, std::vector<FoundGit>& out) {
  out.push_back({dir, {tree}, false});
  if (const auto common =
          tools::git_pointer_target(joined_path(dir, "commondir"), tools::GitPointer::CommonDir)) {
    out.push_back({resolved(*common), {tree}, false});
  }
}

// The repository a writable `root` lies in below its working tree's top, found as git finds it
// (passing a ".git" it does not take), added to `out`; none where `root` is that top.
void enclosing_git(const std::string& root, std::vector<FoundGit>& out) {
  const auto above = tools::repository_above(root);
  if (above && above->top != fs::path(root)) {
    outside_git(resolved(above->git_dir), above->top.native(), out);
  }
}

class Walk {
 public:
  Walk(const Scope& scope, ListedRoots& cache, size_t bound, const WalkMode& mode)
      : record_(mode.record), links_(mode.links), recorded_ids_(mode.recorded_ids),
        walled_(mode.walled), scope_(scope), cache_(cache), bound_(bound),
        started_ns_(now_ns()) {
    // Each directory above a mount or a store directory: only below those can a subdirectory be
    // judged otherwise than its parent.
    const auto mark = [&](std::string_view path) {
      for (size_t i = path.find('/'); i != std::string_view::npos; i = path.find('/', i + 1)) {
        if (i + 1 < path.size()) marked_.emplace(path.substr(0, std::max<size_t>(i, 1)));
      }
    };
    for (const SandboxMount& m : scope.mounts) mark(m.path);
    for (const std::string& s : scope.store_dirs) mark(s);
  }

  void run() {
    for (const Root& r : scope_.roots) {
      if (!r.walked) continue;
      root_ = &r;
      const int fd = ::fcntl(r.fd, F_DUPFD_CLOEXEC, 0);
      if (fd < 0) continue;
      std::string path = r.path;
      visit(path, {fd, false}, {}, 0, marked_.contains(path), cache_[r.path]);
    }
    for (const Root& r : scope_.roots) {
      if (record_ && r.walked) enclosing_git(r.path, result.outside);
    }
  }

  WalkResult result;

 private:
  // A directory's descriptor as a visit gets it (-1: none); `readable` where it is not O_PATH.
  struct Held {
    int fd = -1;
    bool readable = false;
  };
  // Where a directory not held yet is reached: `name` in `fd`, or (-1) by path from its root.
  struct Parent {
    int fd = -1;
    const std::string* name = nullptr;
  };

  // The subdirectory `name` of `parent`, no link at its name: opened for reading where it may be
  // (its listing then takes no further open), else as O_PATH (listed as list_dir lists).
  static Held open_child(int parent, const std::string& name) {
    const int fd = ::openat(parent, name.c_str(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    return fd >= 0 ? Held{fd, true} : Held{open_subdir(parent, name.c_str()), false};
  }

  // The directory `dir` as O_PATH, no link at any step: from `parent` where held, else its root.
  int open_at(const std::string& dir, const Parent& parent) const {
    return parent.fd < 0 ? scope_.open_dir(dir) : open_subdir(parent.fd, parent.name->c_str());
  }

  // The directory `dir` (this walk's path, given back as it came), its last listing in `slot`
  // (replaced where it changed, emptied where not entered now). Held as `in` (which this closes),
  // or looked at from `parent` (one system call: a check's way with the many unchanged directories;
  // by its path below its root where no parent is held), and opened with no link on the way only
  // where it must be listed or looked into. `look`: a mount or store directory lies below it, so
  // its subdirectories are each judged.
  void visit(std::string& dir, Held in, Parent parent, size_t depth, bool look,
             std::unique_ptr<ListedDir>& slot) {
    OwnedFd held(in.fd);
    bool readable = in.readable;
    if (result.stats.directories_walked >= bound_) {
      result.not_walked.push_back(dir);
      slot.reset();
      return;
    }
    ++result.stats.directories_walked;
    const ListedDir* last = slot.get();
    struct stat st {};
    int looked = 0;
    if (held.get() >= 0) {
      looked = ::fstat(held.get(), &st);
    } else if (parent.fd >= 0) {
      looked = ::fstatat(parent.fd, parent.name->c_str(), &st, AT_SYMLINK_NOFOLLOW);
    } else {
      // The path below the root: a tail of `dir`, so ended by its terminating null.
      const char* rel = dir.c_str() + std::min(dir.size(), root_->path.size());
      while (*rel == '/') ++rel;
      looked = ::fstatat(root_->fd, rel, &st, AT_SYMLINK_NOFOLLOW | (*rel ? 0 : AT_EMPTY_PATH));
    }
    // What the record walled is never judged, wherever it lies now.
    const auto enters = [&] {
      return S_ISDIR(st.st_mode) && !(walled_ && walled_->contains(id_of(st)));
    };
    if (looked != 0 || !enters()) {
      slot.reset();
      return;
    }
    ListedDir* seen = nullptr;
    if (FileMark id = FileMark::of(st, started_ns_); last && last->id.same(id, scope_.limits.recent_ns)) {
      seen = slot.get();
    } else {
      if (held.get() < 0) {
        held.reset(open_at(dir, parent));
        readable = false;
        // What is listed is what is held: looked at again through it.
        if (held.get() < 0 || ::fstat(held.get(), &st) != 0 || !enters()) {
          slot.reset();
          return;  // gone, or reached only through a link now
        }
        id = FileMark::of(st, started_ns_);
      }
      seen = list(held.get(), readable, dir, id, slot);
      if (!seen) {
        slot.reset();
        return;
      }
    }
    if (held.get() < 0 && (seen->dot_git || !seen->links.empty())) {
      held.reset(open_at(dir, parent));
      if (held.get() < 0) return;
    }
    const int fd = held.get();
    if (seen->dot_git) dot_git(fd, dir, depth);
    // git follows a link as the directory it leads to: one into a directory the walk does not enter
    // (a session directory) may lead it to a repository no one looked at.
    for (const std::string& name : seen->links) {
      struct stat to {};
      if (::fstatat(fd, name.c_str(), &to, 0) != 0 || !S_ISDIR(to.st_mode)) continue;
      std::string real = resolved(joined_path(dir, name));
      if (scope_.writable(real) && !scope_.walked(real)) {
        result.pointers.emplace_back(joined_path(dir, name), std::move(real));
      }
    }
    if (seen->head && ((seen->objects && seen->refs) || seen->commondir)) {
      // The record takes a directory for a git directory only where git does (it is then kept
      // read-only as a whole); a check takes every one git may take once a command fixes its
      // "HEAD", and walks on inside it: a made repository can hide another.
      const bool taken = tools::is_git_directory(dir);
      if (taken || !record_) git_dir(dir, {}, false, 0);
      if (taken && record_) return;
    }
    // Subdirectories are reached from this one's descriptor where held (a check holds only those it
    // lists or looks into), but by path in a tree deeper than the walk keeps descriptors for.
    if (depth + 1 >= kHeldDepthMax) held.reset(-1);
    // A git directory's object store holds nothing git starts and may be large; where git takes the
    // directory for none, what lies below "objects" may be a repository.
    const bool skip_objects = !record_ && seen_.contains(dir) && tools::is_git_directory(dir);
    // `seen` stays where it is while the visits below replace the listings of its subdirectories,
    // and none of them lists this directory again.
    const size_t length = dir.size();
    for (ListedDir::Sub& sub : seen->subdirs) {
      if (skip_objects && sub.name == "objects") {
        sub.listed.reset();
        continue;
      }
      if (!dir.ends_with('/')) dir += '/';
      dir += sub.name;
      bool marked = false;
      if (look) {
        if (!scope_.entered(dir)) {
          dir.resize(length);
          sub.listed.reset();
          continue;
        }
        marked = marked_.contains(dir);
      }
      if (held.get() < 0) {
        visit(dir, {}, {}, depth + 1, marked, sub.listed);
      } else if (!record_) {
        visit(dir, {}, {held.get(), &sub.name}, depth + 1, marked, sub.listed);
      } else if (const Held child = open_child(held.get(), sub.name); child.fd >= 0) {
        visit(dir, child, {}, depth + 1, marked, sub.listed);
      } else {
        sub.listed.reset();
      }
      dir.resize(length);
    }
  }

  // The entries of the directory held as `fd` (readable where `readable`) the walk uses, kept in
  // `slot` as `dir`'s listing with the listings of its subdirectories still there.
  ListedDir* list(int fd, bool readable, const std::string& dir, const FileMark& id,
                  std::unique_ptr<ListedDir>& slot) {
    auto d = std::make_unique<ListedDir>();
    d->id = id;
    const size_t at = links_ ? links_->listed_ends.size() : 0;
    const auto each = [&](std::string_view name, unsigned char type, uint64_t inode) {
      if (type == DT_REG && links_ && !links_->wanted.empty()) {
        match_names(*links_, id.device, inode, dir, name, at, false);
      }
      if (name == ".git") {
        d->dot_git = true;
        if (type == DT_DIR && !record_) d->subdirs.push_back({std::string(name), nullptr});
        return true;
      }
      if (type == DT_LNK && !is_set_aside_name(name)) d->links.emplace_back(name);
      // git takes "objects" and "refs" for what they lead to, so any entry counts.
      if (name == "HEAD") d->head = true;
      if (name == "commondir") d->commondir = true;
      if (name == "objects") d->objects = true;
      if (name == "refs") d->refs = true;
      if (type == DT_DIR) d->subdirs.push_back({std::string(name), nullptr});
      return true;
    };
    if (readable) {
      read_entries(fd, each);
    } else if (!list_entries(fd, each)) {
      return nullptr;  // one that cannot be listed cannot be written either
    }
    ++result.stats.directories_listed;
    if (recorded_ids_) recorded_ids_->insert({id.device, id.inode});
    if (slot && !slot->subdirs.empty() && !d->subdirs.empty()) {
      std::unordered_map<std::string_view, std::unique_ptr<ListedDir>*> before;
      for (ListedDir::Sub& s : slot->subdirs) {
        if (s.listed) before.emplace(s.name, &s.listed);
      }
      for (ListedDir::Sub& s : d->subdirs) {
        if (const auto it = before.find(s.name); it != before.end()) {
          s.listed = std::move(*it->second);
        }
      }
    }
    slot = std::move(d);
    if (links_) {
      links_->listed_names += dir;
      links_->listed_ends.push_back(links_->listed_names.size());
    }
    return slot.get();
  }

  // The ".git" of the working tree `tree` (at `tree_fd`) and the git directory it is or leads to.
  void dot_git(int tree_fd, const std::string& tree, size_t depth) {
    struct stat st {};
    if (::fstatat(tree_fd, ".git", &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    const std::string path = joined_path(tree, ".git");
    if (S_ISDIR(st.st_mode)) {
      // A ".git" git does not take is no repository: the record walls nothing there but walks it.
      if (record_ && !tools::is_git_directory(path)) {
        std::string at = path;
        if (const Held child = open_child(tree_fd, ".git"); child.fd >= 0) {
          std::unique_ptr<ListedDir> listed;  // the check lists it as its tree's subdirectory
          visit(at, child, {}, depth + 1, marked_.contains(at), listed);
        }
        return;
      }
      git_dir(path, {tree}, false, 0);
      return;
    }
    const std::optional<fs::path> to = tools::git_dir_of(path);
    if (!to) return;
    const std::string real = resolved(*to);
    result.pointers.emplace_back(path, real);
    spelled_as(*to, real);
    if (!scope_.writable(real)) {
      if (record_) outside_git(real, tree, result.outside);
    } else {
      git_dir(real, {tree}, false, 0);
    }
  }

  // A pointer's target `to` as it is named, where a link in a writable directory lies on the way to
  // `real`: git goes through that link.
  void spelled_as(const fs::path& to, const std::string& real) {
    if (!record_) return;
    std::string named = scope_.spelled(to).native();
    if (named != real && scope_.writable(named)) result.spelled.push_back(std::move(named));
  }

  // A git directory, with its common directory, submodules and worktrees.
  void git_dir(const std::string& dir, std::vector<std::string> trees, bool worktree,
               size_t depth) {
    if (!seen_.insert(dir).second) {
      // Met again from another working tree (an absorbed submodule's ".git" file after "modules"; a
      // linked worktree's "commondir"): git uses it, and reads its configuration, there too.
      if (const auto it = found_at_.find(dir); it != found_at_.end()) {
        std::vector<std::string>& known = result.found[it->second].trees;
        for (std::string& t : trees) {
          if (std::find(known.begin(), known.end(), t) == known.end()) known.push_back(std::move(t));
        }
      }
      return;
    }
    // One a pointer names that is not there is none yet: a command that makes it makes a repository
    // the check then judges.
    const base::UniqueFd fd(scope_.open_dir(dir));
    if (fd.get() < 0) return;
    if (walled_) {
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0 || walled_->contains(id_of(st))) return;
    }
    found_at_.emplace(dir, result.found.size());
    result.found.push_back({dir, trees, worktree});
    if (links_) {
      // Its hooks and the files git reads at its top and in "info" are wanted before the walk goes
      // on below, so that their other names in the directories listed next are matched as met:
      // writing a second name writes the file git reads.
      for (const char* sub : {"hooks", "", "info"}) {
        const base::UniqueFd at(
            *sub ? open_subdir(fd.get(), sub) : ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
        if (at.get() < 0) continue;
        if (const auto entries = list_dir(at.get())) {
          links_->want_hooks(at.get(), *sub ? joined_path(dir, sub) : dir, *entries);
        }
      }
    }
    if (const auto to = tools::git_pointer_target(joined_path(dir, "commondir"),
                                                  tools::GitPointer::CommonDir)) {
      const std::string real = resolved(*to);
      spelled_as(*to, real);
      if (scope_.writable(real)) git_dir(real, trees, false, depth + 1);
    }
    GitModuleWalk walk(scope_.limits.module_entries);
    walk.submodules(fd.get(), dir, depth,
                    [&](int, const std::string& sub) { git_dir(sub, {}, false, depth + 1); });
    walk.worktrees(fd.get(), dir, depth, [&](int wt_fd, const std::string& wt) {
      std::vector<std::string> wt_trees;
      if (const auto named = read_at(wt_fd, "gitdir", tools::kGitPointerMax)) {
        if (const auto text = tools::git_pointer_text(*named); text && !text->empty()) {
          wt_trees.push_back(resolved((fs::path(wt) / *text).parent_path()));
        }
      }
      git_dir(wt, wt_trees, true, depth + 1);
    });
    result.left_git.insert(result.left_git.end(), walk.left().begin(), walk.left().end());
  }

  bool record_;
  HardLinks* links_;
  InodeSet* recorded_ids_;
  const InodeSet* walled_;
  const Scope& scope_;
  const Root* root_ = nullptr;  // the root walked
  ListedRoots& cache_;
  size_t bound_;
  // When the walk began: a directory's times are taken as looked at no later.
  int64_t started_ns_;
  std::unordered_set<std::string> seen_;
  std::unordered_map<std::string, size_t> found_at_;  // index in `found`
  std::unordered_set<std::string> marked_;
};

}  // namespace

WalkResult walk_tree(const Scope& scope, ListedRoots& cache, size_t bound, const WalkMode& mode) {
  Walk walk(scope, cache, bound, mode);
  walk.run();
  return std::move(walk.result);
}

void find_other_names(const Scope& scope, HardLinks& links) {
  // Those listed before a file was wanted: listed again only while one misses some of its names.
  size_t again = 0;
  for (const auto& [key, w] : links.wanted) {
    if (w.missing()) again = std::max(again, w.listed_before);
  }
  for (size_t i = 0; i < again && i < links.listed_ends.size(); ++i) {
    const size_t begin = i ? links.listed_ends[i - 1] : 0;
    const std::string_view dir =
        std::string_view(links.listed_names).substr(begin, links.listed_ends[i] - begin);
    const base::UniqueFd fd(scope.open_dir(dir));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) continue;
    list_entries(fd.get(), [&](std::string_view name, unsigned char type, uint64_t inode) {
      if (type == DT_REG) match_names(links, st.st_dev, inode, dir, name, i, true);
      return true;
    });
  }
  // A held file may have another name in a store directory (the image cache), which commands can
  // write but the walk leaves out, and a write through it would change the held file: each is
  // searched (bounded, through descriptors, following no link).
  if (std::none_of(links.wanted.begin(), links.wanted.end(),
                   [](const auto& entry) { return entry.second.missing(); })) {
    return;
  }
  constexpr size_t kEntriesMax = 100000;
  for (const std::string& store : scope.store_dirs) {
    auto top = base::open_directory_without_links(store);
    if (!top) continue;
    const base::UniqueFd held(*top);
    struct stat st {};
    if (::fstat(held.get(), &st) != 0) continue;
    const bool within = walk_below(held.get(), store, kEntriesMax,
                                   [&](int, const std::string& dir, std::string_view name,
                                       unsigned char type, uint64_t inode) {
      const auto it = type == DT_REG ? links.wanted.find({st.st_dev, inode}) : links.wanted.end();
      if (it == links.wanted.end()) return true;
      throw std::runtime_error(fmt::format(
          "{} has another name, {}, where commands can write and the sandbox cannot hold it: "
          "remove that name (it is a hard link), or copy the file in its place",
          shown(it->second.path), shown(joined_path(dir, name))));
    });
    if (!within) {
      throw std::runtime_error(fmt::format(
          "{} holds more than {} entries to search for the other names of a held file",
          shown(store), kEntriesMax));
    }
  }
}

}  // namespace vesk::sandbox::git_audit_parts
