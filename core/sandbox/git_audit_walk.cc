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
#include "core/base/tree_file.h"
#include "core/sandbox/git_modules.h"
#include "core/sandbox/held_names.h"
#include "core/tools/git_dir.h"

namespace vesk::sandbox::git_audit_parts {

namespace fs = std::filesystem;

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
  const fs::path real = fs::weakly_canonical(at, ec);
  return normal_text(ec ? at.lexically_normal().native() : real.native());
}

std::optional<std::string> read_at(int dir_fd, const std::string& name, size_t max,
                                   const std::optional<FileMark>& judged, bool* replaced) {
  const base::UniqueFd fd(
      ::openat(dir_fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  const bool opened = fd.get() >= 0 && ::fstat(fd.get(), &st) == 0;
  if (judged) *replaced = !opened || !judged->shows(FileMark::of(st, 0));
  std::string out;
  if (!opened || (judged && *replaced) || !S_ISREG(st.st_mode) ||
      !base::read_open_file_into(*base::real_file_ops(), fd.get(), st, out, max + 1) ||
      out.size() > max) {
    return std::nullopt;
  }
  return out;
}

int Scope::open_dir(std::string_view dir) const {
  const Root* root = nullptr;
  for (const Root& r : roots) {
    if (is_within(dir, r.path) && (!root || r.path.size() > root->path.size())) root = &r;
  }
  if (!root || root->fd < 0) return -1;
  std::string_view rel = dir.substr(std::min(dir.size(), root->path.size()));
  while (rel.starts_with('/')) rel.remove_prefix(1);
  base::UniqueFd fd(base::open_path_in_tree(root->fd, rel).value_or(-1));
  struct stat st {};
  return fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode) ? fd.release() : -1;
}

namespace {

// Directories deeper than this below their root are opened from it, not from a held parent.
constexpr size_t kHeldDepthMax = 128;

// Calls `each` for the entries of the directory held as `fd` (any descriptor of it, O_PATH too) as
// read_entries() does; false when it cannot be opened for reading.
bool list_entries(int fd, const EachEntry& each) {
  const auto open = [fd] { return ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); };
  std::optional<base::UniqueFd> dir(std::in_place, open());
  if (dir->get() < 0 && errno == EACCES) {
    const ModeLent lent(fd, S_IRUSR | S_IXUSR);
    dir.emplace(open());
  }
  if (dir->get() < 0) return false;
  read_entries(dir->get(), each);  // a read that fails ends the listing where it stands
  return true;
}

// The regular file `name` (`inode`) in the directory `dir` on `device`, the `at`th the walk listed:
// one more name of a file `links` wants, where the listing is one the match is for (`again`: a
// listing again of those listed before the file was wanted).
void match_names(HardLinks& links, uint64_t device, uint64_t inode, std::string_view dir,
                 std::string_view name, size_t at, bool again) {
  const auto it = links.wanted.find({device, inode});
  if (it == links.wanted.end() || (at < it->second.listed_before) != again) return;
  std::string path = joined_path(dir, name);
  if (path != it->second.path && it->second.missing()) it->second.names.push_back(std::move(path));
}

// The git directory `dir` outside the writable directories that the working tree `tree` uses, and
// the common directory its "commondir" leads to, added to `out`.
void outside_git(const std::string& dir, const std::string& tree, std::vector<FoundGit>& out) {
  out.push_back({dir, {tree}, false});
  if (const auto common =
          tools::git_pointer_target(joined_path(dir, "commondir"), tools::GitPointer::CommonDir)) {
    out.push_back({resolved(*common), {tree}, false});
  }
}

class Walk {
 public:
  Walk(const Scope& scope, ListedRoots& cache, size_t bound, const WalkMode& mode)
      : mode_(mode), scope_(scope), cache_(cache), bound_(bound), started_ns_(now_ns()) {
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

  WalkResult run() {
    for (const Root& r : scope_.roots) {
      root_ = &r;
      const int fd = r.walked ? ::fcntl(r.fd, F_DUPFD_CLOEXEC, 0) : -1;
      if (fd < 0) continue;
      std::string path = r.path;
      visit(path, {fd, false}, {}, 0, marked_.contains(path), cache_[r.path]);
    }
    // The repository a writable root lies in below its working tree's top, found as git finds it
    // (passing a ".git" it does not take); none where the root is that top.
    for (const Root& r : scope_.roots) {
      const auto above = mode_.record && r.walked ? tools::repository_above(r.path) : std::nullopt;
      if (above && above->top != fs::path(r.path)) {
        outside_git(resolved(above->git_dir), above->top.native(), result.outside);
      }
    }
    return std::move(result);
  }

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

  // The directory `dir` (this walk's path, given back as it came), its last listing in `slot`
  // (replaced where it changed, emptied where not entered now). Held as `in` (which this closes),
  // or looked at from `parent` (one system call: a check's way with the many unchanged directories;
  // by its path below its root where no parent is held), and opened with no link on the way only
  // where it must be listed or looked into. `look`: a mount or store directory lies below it, so
  // its subdirectories are each judged.
  void visit(std::string& dir, Held in, Parent parent, size_t depth, bool look,
             std::unique_ptr<ListedDir>& slot) {
    std::optional<base::UniqueFd> held(std::in_place, in.fd);
    std::unique_ptr<ListedDir> last = std::move(slot);  // put back where it is still so
    if (result.stats.directories_walked >= bound_) {
      result.not_walked.push_back(dir);
      return;
    }
    ++result.stats.directories_walked;
    // The path below the root: a tail of `dir`, so ended by its terminating null.
    const char* rel = dir.c_str() + std::min(dir.size(), root_->path.size());
    while (*rel == '/') ++rel;
    struct stat st {};
    const int looked =
        held->get() >= 0 ? ::fstat(held->get(), &st)
        : parent.fd >= 0
            ? ::fstatat(parent.fd, parent.name->c_str(), &st, AT_SYMLINK_NOFOLLOW)
            : ::fstatat(root_->fd, rel, &st, AT_SYMLINK_NOFOLLOW | (*rel ? 0 : AT_EMPTY_PATH));
    // What the record walled is never judged, wherever it lies now.
    const auto enters = [&] {
      return S_ISDIR(st.st_mode) && !(mode_.walled && mode_.walled->contains(id_of(st)));
    };
    if (looked != 0 || !enters()) return;
    FileMark id = FileMark::of(st, started_ns_);
    const bool unchanged = last && last->id.same(id, scope_.limits.recent_ns);
    if (unchanged) slot = std::move(last);
    if (held->get() < 0 && (!unchanged || slot->dot_git || !slot->links.empty())) {
      // As O_PATH, no link at any step: from `parent` where held, else its root.
      held.emplace(parent.fd < 0 ? scope_.open_dir(dir)
                                 : open_subdir(parent.fd, parent.name->c_str()));
      // What is listed is what is held: looked at again through it.
      if (held->get() < 0 || (!unchanged && (::fstat(held->get(), &st) != 0 || !enters()))) {
        return;  // gone, or reached only through a link now
      }
      id = FileMark::of(st, started_ns_);
    }
    if (!unchanged) slot = list(held->get(), in.readable, dir, id, std::move(last));
    if (!slot) return;
    ListedDir& seen = *slot;
    if (seen.dot_git) dot_git(held->get(), dir, depth);
    // git follows a link as the directory it leads to: one into a directory the walk does not enter
    // (a session directory) may lead it to a repository no one looked at.
    for (const std::string& name : seen.links) {
      struct stat to {};
      if (::fstatat(held->get(), name.c_str(), &to, 0) != 0 || !S_ISDIR(to.st_mode)) continue;
      std::string real = resolved(joined_path(dir, name));
      if (scope_.writable(real) && !scope_.walked(real)) {
        result.pointers.emplace_back(joined_path(dir, name), std::move(real));
      }
    }
    if (seen.head && ((seen.objects && seen.refs) || seen.commondir)) {
      // The record takes a directory for a git directory only where git does (it is then kept
      // read-only as a whole); a check takes every one git may take once a command fixes its
      // "HEAD", and walks on inside it: a made repository can hide another.
      const bool taken = tools::is_git_directory(dir);
      if (taken || !mode_.record) git_dir(dir, {}, false, 0);
      if (taken && mode_.record) return;
    }
    // Subdirectories are reached from this one's descriptor where held (a check holds only those it
    // lists or looks into), but by path in a tree deeper than the walk keeps descriptors for.
    if (depth + 1 >= kHeldDepthMax) held.emplace(-1);
    // A git directory's object store holds nothing git starts and may be large; where git takes the
    // directory for none, what lies below "objects" may be a repository.
    const bool skip_objects = !mode_.record && seen_.contains(dir) && tools::is_git_directory(dir);
    // `seen` stays where it is while the visits below replace the listings of its subdirectories,
    // and none of them lists this directory again.
    const size_t length = dir.size();
    for (ListedDir::Sub& sub : seen.subdirs) {
      if (!dir.ends_with('/')) dir += '/';
      dir += sub.name;
      const bool marked = look && marked_.contains(dir);
      if ((skip_objects && sub.name == "objects") || (look && !scope_.entered(dir))) {
        sub.listed.reset();
      } else if (held->get() < 0 || !mode_.record) {
        visit(dir, {}, {held->get(), &sub.name}, depth + 1, marked, sub.listed);
      } else if (const Held child = open_child(held->get(), sub.name); child.fd >= 0) {
        visit(dir, child, {}, depth + 1, marked, sub.listed);
      } else {
        sub.listed.reset();
      }
      dir.resize(length);
    }
  }

  // The entries of the directory held as `fd` (readable where `readable`) the walk uses: `dir`'s
  // listing, with the listings of its subdirectories that `last` (its listing before) holds.
  std::unique_ptr<ListedDir> list(int fd, bool readable, const std::string& dir, const FileMark& id,
                                  std::unique_ptr<ListedDir> last) {
    auto d = std::make_unique<ListedDir>(id);
    HardLinks* links = mode_.links;
    const size_t at = links ? links->listed_ends.size() : 0;
    const auto each = [&](std::string_view name, unsigned char type, uint64_t inode) {
      if (type == DT_REG && links && !links->wanted.empty()) {
        match_names(*links, id.device, inode, dir, name, at, false);
      }
      // The record walks a ".git" directory from its tree (dot_git), a check as any other.
      const bool dot_git = name == ".git";
      d->dot_git |= dot_git;
      if (type == DT_LNK && !dot_git && !is_set_aside_name(name)) d->links.emplace_back(name);
      // git takes "objects" and "refs" for what they lead to, so any entry counts.
      if (name == "HEAD") d->head = true;
      if (name == "commondir") d->commondir = true;
      if (name == "objects") d->objects = true;
      if (name == "refs") d->refs = true;
      if (type == DT_DIR && !(dot_git && mode_.record)) d->subdirs.emplace_back(std::string(name));
      return true;
    };
    if (readable) read_entries(fd, each);
    if (!readable && !list_entries(fd, each)) return nullptr;  // nor can it be written
    ++result.stats.directories_listed;
    if (mode_.recorded_ids) mode_.recorded_ids->insert({id.device, id.inode});
    if (last && !last->subdirs.empty() && !d->subdirs.empty()) {
      std::unordered_map<std::string_view, std::unique_ptr<ListedDir>*> before;
      for (ListedDir::Sub& s : last->subdirs) {
        if (s.listed) before.emplace(s.name, &s.listed);
      }
      for (ListedDir::Sub& s : d->subdirs) {
        if (const auto it = before.find(s.name); it != before.end()) {
          s.listed = std::move(*it->second);
        }
      }
    }
    if (links) {
      links->listed_names += dir;
      links->listed_ends.push_back(links->listed_names.size());
    }
    return d;
  }

  // The ".git" of the working tree `tree` (at `tree_fd`) and the git directory it is or leads to.
  void dot_git(int tree_fd, const std::string& tree, size_t depth) {
    struct stat st {};
    if (::fstatat(tree_fd, ".git", &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    std::string path = joined_path(tree, ".git");
    if (S_ISDIR(st.st_mode) && mode_.record && !tools::is_git_directory(path)) {
      // A ".git" git does not take is no repository: the record walls nothing there but walks it
      // (a check lists it as its tree's subdirectory).
      std::unique_ptr<ListedDir> listed;
      if (const Held child = open_child(tree_fd, ".git"); child.fd >= 0) {
        visit(path, child, {}, depth + 1, marked_.contains(path), listed);
      }
    } else if (S_ISDIR(st.st_mode)) {
      git_dir(path, {tree}, false, 0);
    } else if (const std::optional<fs::path> to = tools::git_dir_of(path)) {
      const std::string real = resolved(*to);
      result.pointers.emplace_back(path, real);
      spelled_as(*to, real);
      if (scope_.writable(real)) {
        git_dir(real, {tree}, false, 0);
      } else if (mode_.record) {
        outside_git(real, tree, result.outside);
      }
    }
  }

  // A pointer's target `to` as it is named, where a link in a writable directory lies on the way to
  // `real`: git goes through that link.
  void spelled_as(const fs::path& to, const std::string& real) {
    if (!mode_.record) return;
    std::string named = scope_.spelled(to).native();
    if (named != real && scope_.writable(named)) result.spelled.push_back(std::move(named));
  }

  // A git directory, with its common directory, submodules and worktrees.
  void git_dir(const std::string& dir, std::vector<std::string> trees, bool worktree,
               size_t depth) {
    const auto [met, added] = seen_.try_emplace(dir);
    if (!added) {
      // Met again from another working tree (an absorbed submodule's ".git" file after "modules"; a
      // linked worktree's "commondir"): git uses it, and reads its configuration, there too.
      if (!met->second) return;
      std::vector<std::string>& known = result.found[*met->second].trees;
      for (std::string& t : trees) {
        if (std::find(known.begin(), known.end(), t) == known.end()) known.push_back(std::move(t));
      }
      return;
    }
    // One a pointer names that is not there is none yet: a command that makes it makes a repository
    // the check then judges.
    const base::UniqueFd fd(scope_.open_dir(dir));
    if (fd.get() < 0) return;
    struct stat st {};
    if (mode_.walled && (::fstat(fd.get(), &st) != 0 || mode_.walled->contains(id_of(st)))) return;
    met->second = result.found.size();
    result.found.push_back({dir, trees, worktree});
    // Its hooks and the files git reads at its top and in "info" are wanted before the walk goes on
    // below, so that their other names in the directories listed next are matched as met: writing
    // a second name writes the file git reads.
    for (const char* sub : {"hooks", "", "info"}) {
      const base::UniqueFd at(!mode_.links ? -1
                              : *sub       ? open_subdir(fd.get(), sub)
                                           : ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
      const auto entries = at.get() < 0 ? std::nullopt : list_dir(at.get());
      if (entries) mode_.links->want_hooks(at.get(), *sub ? joined_path(dir, sub) : dir, *entries);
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
      const auto named = read_at(wt_fd, "gitdir", tools::kGitPointerMax);
      const auto text = named ? tools::git_pointer_text(*named) : std::nullopt;
      std::vector<std::string> wt_trees;
      if (text && !text->empty()) {
        wt_trees.push_back(resolved((fs::path(wt) / *text).parent_path()));
      }
      git_dir(wt, wt_trees, true, depth + 1);
    });
    result.left_git.insert(result.left_git.end(), walk.left().begin(), walk.left().end());
  }

  const WalkMode mode_;
  const Scope& scope_;
  const Root* root_ = nullptr;  // the root walked
  WalkResult result;
  ListedRoots& cache_;
  size_t bound_;
  // When the walk began: a directory's times are taken as looked at no later.
  int64_t started_ns_;
  // The git directories met, with where each found lies in `found`.
  std::unordered_map<std::string, std::optional<size_t>> seen_;
  std::unordered_set<std::string> marked_;
};

}  // namespace

std::optional<std::vector<Entry>> list_dir(int fd) {
  std::vector<Entry> out;
  const bool listed = list_entries(fd, [&](std::string_view name, unsigned char type, uint64_t i) {
    out.push_back({std::string(name), type, i});
    return true;
  });
  return listed ? std::optional(std::move(out)) : std::nullopt;
}

WalkResult walk_tree(const Scope& scope, ListedRoots& cache, size_t bound, const WalkMode& mode) {
  return Walk(scope, cache, bound, mode).run();
}

void find_other_names(const Scope& scope, HardLinks& links) {
  // Those listed before a file was wanted: listed again only while one misses some of its names.
  const auto missing = [](const auto& entry) { return entry.second.missing(); };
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
  if (std::ranges::none_of(links.wanted, missing)) return;
  constexpr size_t kEntriesMax = 100000;
  for (const std::string& store : scope.store_dirs) {
    const base::UniqueFd held(base::open_directory_without_links(store).value_or(-1));
    struct stat st {};
    if (held.get() < 0 || ::fstat(held.get(), &st) != 0) continue;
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
