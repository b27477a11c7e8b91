// The parts of the git record and check (core/sandbox/git_audit.h) that its sources
// share: the walk of the writable directories (git_audit_walk.cc), what git reaches from
// the repositories it finds (git_audit_reach.cc), the judgement of what a run made
// (git_audit_judge.cc), the acts on it (git_audit_act.cc) and the lines that say so
// (git_audit_report.cc). Nothing here is for other modules.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/base/fileops.h"
#include "core/base/tree_file.h"
#include "core/sandbox/git_audit.h"
#include "core/sandbox/held_set.h"

namespace vesk::sandbox {
namespace git_audit_parts {

namespace fs = std::filesystem;

// Includes are followed as deep as git follows them.
constexpr size_t kIncludeDepthMax = 10;
// At most this many of the directories not looked at are named in a line.
constexpr size_t kNamesShown = 8;
// Directories deeper than this below their root are opened from the root, not from a
// descriptor of their parent held meanwhile.
constexpr size_t kHeldDepthMax = 128;
// The file the directories a check's walk left are listed in, in the data home.
constexpr std::string_view kListFile = "git-check-not-walked.txt";
constexpr std::string_view kAsideSuffix = ".vesk-set-aside";
// A hook by this name is an example git never runs.
constexpr std::string_view kSampleSuffix = ".sample";

std::string shown(std::string_view path);

int64_t nanoseconds(const timespec& t);

int64_t now_ns();

// `path` with every link on it resolved as far as it exists, as git would reach it: a
// link to what does not exist (yet) leads to where a command could make it.
std::string resolved(const fs::path& path);

bool is_set_aside_name(std::string_view name);

// At most `max` bytes of the file open as `fd`, whole; nothing when it is longer or a
// read fails.
std::optional<std::string> read_whole(int fd, size_t max);

// The regular file `name` in the directory `dir_fd` of at most `max` bytes, read
// without following a link at its name and never blocking on a FIFO.
std::optional<std::string> read_at(int dir_fd, const std::string& name, size_t max);

struct Entry {
  std::string name;
  unsigned char type;  // DT_*
  uint64_t inode;
};

// Calls `each(name, type, inode)` for each entry of the directory open for reading as `fd` but
// "." and "..", read from the kernel in batches; a type the file system does not give is
// taken with fstatat, following no link. An error ends the listing where it stands.
template <typename Each>
void read_entries(int fd, Each&& each) {
  alignas(dirent64) char buf[32768];
  for (;;) {
    const ssize_t n = ::getdents64(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (size_t at = 0; at < static_cast<size_t>(n);) {
      const auto* e = reinterpret_cast<const dirent64*>(buf + at);
      at += e->d_reclen;
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
          type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
        }
      }
      each(name, type, static_cast<uint64_t>(e->d_ino));
    }
  }
}

// While it lives, the directory held as `fd` grants its owner `needed`: a command may
// have taken that from a directory it made to hide a git directory in it. The mode is
// changed through the descriptor and given back at the end.
class ModeLent {
 public:
  ModeLent(int fd, mode_t needed) : fd_(fd) {
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) return;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & needed) == needed) {
      return;
    }
    if (::chmod(held().c_str(), (st.st_mode & 07777) | needed) == 0) mode_ = st.st_mode & 07777;
  }
  ~ModeLent() {
    if (mode_) ::chmod(held().c_str(), *mode_);
  }
  ModeLent(const ModeLent&) = delete;
  ModeLent& operator=(const ModeLent&) = delete;

 private:
  std::string held() const { return "/proc/self/fd/" + std::to_string(fd_); }
  int fd_;
  std::optional<mode_t> mode_;
};

// A descriptor for reading the directory held as `fd` (any descriptor of it, O_PATH too);
// -1 when it cannot be read.
int open_for_listing(int fd);

// The entries of the directory held as `fd` (any descriptor of it, O_PATH too).
std::optional<std::vector<Entry>> list_dir(int fd);

// A file's identity and times, as lstat gives them, and when they were taken: what a
// later look compares with to tell whether it changed.
struct FileMark {
  uint64_t device = 0, inode = 0;
  int64_t size = 0, mtime_ns = 0, ctime_ns = 0, seen_ns = 0;

  static FileMark of(const struct stat& st, int64_t seen) {
    return {st.st_dev, st.st_ino, st.st_size, nanoseconds(st.st_mtim), nanoseconds(st.st_ctim),
            seen};
  }
  // Whether `st` shows the same file, unchanged (its identity, size and times).
  bool shows(const struct stat& st) const {
    return device == st.st_dev && inode == st.st_ino && size == st.st_size &&
           mtime_ns == nanoseconds(st.st_mtim) && ctime_ns == nanoseconds(st.st_ctim);
  }
  // Whether `now` shows the file as it was, and its times were old enough then that a
  // change must have moved them.
  bool same(const FileMark& now, int64_t recent_ns) const {
    return device == now.device && inode == now.inode && size == now.size &&
           mtime_ns == now.mtime_ns && ctime_ns == now.ctime_ns &&
           std::max(mtime_ns, ctime_ns) < seen_ns - recent_ns;
  }
};

// The regular file `name` in `dir_fd` of at most `max` bytes, read only while it is
// still the file `id` took (a look by name, then a read by name, may meet two files: what
// is judged is what was read); `replaced` set when it is not. Nothing when it cannot be
// read, or is replaced.
std::optional<std::string> read_judged(int dir_fd, const std::string& name, size_t max,
                                       const FileMark& id, bool& replaced);

// A file's identity alone: what stays with it when it is renamed or its parent moves.
inline FileId id_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }
using InodeSet = std::unordered_set<FileId, FileIdHash>;

// A directory as a walk listed it: what of its entries the walk uses. The listings
// make a tree as the directories do, each subdirectory holding its own (none where it
// was not listed yet): a walk goes down it beside the directories, with no lookup by
// path.
struct ListedDir {
  struct Sub {
    std::string name;
    std::unique_ptr<ListedDir> listed;
  };
  FileMark id;
  std::vector<Sub> subdirs;
  std::vector<std::string> links;
  bool dot_git = false, head = false, objects = false, refs = false, commondir = false;
};
// The listings below each walked root, by the root's path.
using ListedRoots = std::unordered_map<std::string, std::unique_ptr<ListedDir>>;

// A writable directory, held open from the record on.
struct Root {
  std::string path;
  int fd = -1;
  bool walked = false;  // walked for repositories (a store directory is not)
};

struct Scope {
  std::vector<SandboxMount> mounts;
  std::vector<std::string> store_dirs;
  std::vector<Root> roots;
  GitAuditLimits limits;
  GitUserFiles user;
  GitAuditSeam seam;

  bool writable(std::string_view path) const {
    const SandboxMount* cover = covering_mount(mounts, path);
    return cover && cover->writable;
  }
  // Whether the walk looks at `path`: writable, and in no store directory.
  bool walked(std::string_view path) const {
    const SandboxMount* cover = covering_mount(mounts, path);
    return cover && cover->writable &&
           std::find(store_dirs.begin(), store_dirs.end(), cover->path) == store_dirs.end();
  }
  // `path` (absolute) as git spells it from a writable directory on, lexically normal:
  // each link on the way above the writable directories resolved (no command can point
  // it elsewhere), those in them kept (the wall refuses the start on one).
  fs::path spelled(const fs::path& path) const {
    fs::path p = path.lexically_normal();
    for (int hops = 0; hops < 40; ++hops) {
      fs::path at;
      bool moved = false;
      for (auto it = p.begin(); it != p.end() && !moved; ++it) {
        at /= *it;
        if (!at.has_relative_path()) continue;
        struct stat st {};
        if (writable(at.native()) || ::lstat(at.c_str(), &st) != 0) return p;
        if (!S_ISLNK(st.st_mode)) continue;
        std::error_code ec;
        const fs::path to = fs::read_symlink(at, ec);
        if (ec) return p;
        fs::path rest;
        for (auto r = std::next(it); r != p.end(); ++r) rest /= *r;
        p = ((to.is_absolute() ? to : at.parent_path() / to) / rest).lexically_normal();
        moved = true;
      }
      if (!moved) break;
    }
    if (!p.has_filename() && p != p.root_path()) p = p.parent_path();
    return p;
  }
  const Root* root_of(std::string_view path) const {
    const Root* best = nullptr;
    for (const Root& r : roots) {
      if (is_within(path, r.path) && (!best || r.path.size() > best->path.size())) best = &r;
    }
    return best;
  }
  // The directory `dir` reached from its root with no link on the way, as an O_PATH
  // descriptor; -1 when it cannot be reached so (or is no directory).
  int open_dir(std::string_view dir) const {
    const Root* root = root_of(dir);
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
};

// A descriptor owned, which another can take the place of.
class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() { reset(-1); }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// The hooks and other files of git directories that have a second name (a hard link:
// writing either writes the file git reads or runs), and the names the record finds for
// them. Each directory entry the walk reads carries its
// inode, so the names in the directories listed after a hook is wanted are matched with
// no system call; those listed before are listed again only while a hook still misses
// some of its names.
struct HardLinks {
  struct Wanted {
    std::string hook;
    nlink_t links = 0;
    size_t listed_before = 0;  // the directories listed when it was wanted
    std::vector<std::string> names;
  };
  // By device and inode.
  std::map<std::pair<uint64_t, uint64_t>, Wanted> wanted;
  // The paths of the directories the record's walk listed, in order, one after another
  // in `listed_names`, each ending where `listed_ends` says.
  std::string listed_names;
  std::vector<size_t> listed_ends;

  size_t listed_count() const { return listed_ends.size(); }
  void add_listed(std::string_view dir) {
    listed_names += dir;
    listed_ends.push_back(listed_names.size());
  }
  std::string_view listed(size_t i) const {
    const size_t begin = i ? listed_ends[i - 1] : 0;
    return std::string_view(listed_names).substr(begin, listed_ends[i] - begin);
  }

  // The file at `path` (`st`, more than one name) held: its other names in the tree are
  // matched in the directories the walk lists from now, and in those listed before.
  void want(const std::string& path, const struct stat& st) {
    wanted.try_emplace({st.st_dev, st.st_ino}, Wanted{path, st.st_nlink, listed_count(), {}});
  }

  // The files `entries` (hooks, or a git directory's own files) of the directory held as
  // `fd` (at `dir`) that have more than one name; the others in the same directory are
  // found at once.
  void want_hooks(int fd, const std::string& dir, const std::vector<Entry>& entries) {
    for (const Entry& e : entries) {
      if (e.type != DT_REG || e.name.ends_with(kSampleSuffix) || is_set_aside_name(e.name)) {
        continue;
      }
      struct stat st {};
      if (::fstatat(fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
          st.st_nlink < 2) {
        continue;
      }
      const auto [it, added] =
          wanted.try_emplace({st.st_dev, st.st_ino}, Wanted{joined_path(dir, e.name),
                                                            st.st_nlink, listed_count(), {}});
      if (!added) continue;
      for (const Entry& o : entries) {
        if (o.inode == e.inode && o.name != e.name) it->second.names.push_back(joined_path(dir, o.name));
      }
    }
  }

  // The file `name` in the directory `dir` (on `device`), the `at`th listed: one more
  // name of a hook where its inode is wanted and the listing is one the match is for
  // (`again`: a listing again of those listed before the hook was wanted).
  void met(uint64_t device, uint64_t inode, std::string_view dir, std::string_view name,
           size_t at, bool again) {
    const auto it = wanted.find({device, inode});
    if (it == wanted.end() || (again ? at >= it->second.listed_before
                                     : at < it->second.listed_before)) {
      return;
    }
    std::string path = joined_path(dir, name);
    if (path != it->second.hook && missing(it->second)) it->second.names.push_back(std::move(path));
  }

  static bool missing(const Wanted& w) { return w.names.size() + 1 < w.links; }
};

// A git directory a walk found, and the working trees git uses it with.
struct FoundGit {
  std::string dir;
  std::vector<std::string> trees;
  bool worktree = false;  // a linked worktree's, part of its common directory's repository
};

// The repository a writable directory `root` lies in below its working tree's top,
// found as git finds it from there (passing a ".git" it does not take, an empty one),
// added to `out`; none when `root` is a working tree's top itself (the walk's).
void enclosing_git(const std::string& root, std::vector<FoundGit>& out);

// What one walk found (git_audit_walk.cc).
struct WalkResult {
  std::vector<FoundGit> found;
  // The record's: the git directories outside the writable directories that a working
  // tree in them uses (a linked worktree's of a repository elsewhere), with their common
  // directories. They are read-only already, but what their configuration names in the
  // tree is git's to run.
  std::vector<FoundGit> outside;
  // The directories left past the bound, and where a git directory's submodules or
  // worktrees were left.
  std::vector<std::string> not_walked;
  std::vector<std::string> left_git;
  // The ".git" files and links, and the links to a directory the walk does not enter,
  // met, with where each leads.
  std::vector<std::pair<std::string, std::string>> pointers;
  // The record's: the git directories pointers name through a link in a writable
  // directory, as named.
  std::vector<std::string> spelled;
  GitAuditStats stats;
};

// How a walk goes: the record's (a directory taken for a git directory only where git
// takes it; the other names of the files it wants matched in `links`; each directory
// listed kept in `recorded_ids`) or a check's (every one git may take once a command
// fixes its "HEAD"; none of `walled` entered or judged, wherever a rename took it).
struct WalkMode {
  bool record = true;
  HardLinks* links = nullptr;
  InodeSet* recorded_ids = nullptr;
  const InodeSet* walled = nullptr;
};

// One walk of the writable directories: every git directory in them (and those their
// pointers, submodules and worktrees lead to), at most `bound` directories. What did not
// change since the last walk (`cache`) is not listed again.
WalkResult walk_tree(const Scope& scope, ListedRoots& cache, size_t bound, const WalkMode& mode);

// What git reaches by name from the git directories `found` (those in writable
// directories), `outside` and the user's global configuration, added to `existing` (its
// started and absent paths), the names not held that a command could make to `watched`,
// the files with more than one name to `links` (git_audit_reach.cc). `wide`: the
// writable directories and every working tree.
void gather_reached(const Scope& scope, ExistingGit& existing, std::vector<std::string>& watched,
                    HardLinks& links, std::vector<std::string> wide,
                    const std::vector<FoundGit>& found, const std::vector<FoundGit>& outside);

// The whole of `dirs`, one a line, written to the file `name` in `dir` in place of the
// one there; its path, or nothing when it could not be written.
std::optional<std::string> write_list(const std::string& dir, std::string_view name,
                                      const std::vector<std::string>& dirs);

// Makes the file `name` in `dir_fd` (which must not exist) holding `text`; false, with
// nothing left, when it cannot.
bool write_new(int dir_fd, const std::string& name, std::string_view text, mode_t mode);

// A copy of `text` (the whole of the file `name`, as judged) in `dir_fd` at the first
// free name of the set-aside ones beside it; that name, or nothing.
std::optional<std::string> write_aside_copy(int dir_fd, const std::string& name,
                                            std::string_view text, mode_t mode);

// The first names of `dirs`, and how many more there are.
std::string named(const std::vector<std::string>& dirs);

// The repository the git directory `dir` is: its working tree for a ".git" directory.
std::string repository_name(const std::string& dir);

// Whether `e` names a repository only on another machine (git_audit_judge.cc).
bool names_a_remote_repository(const tools::GitConfigEntry& e,
                               const std::vector<tools::GitConfigEntry>& all);

}  // namespace git_audit_parts
}  // namespace vesk::sandbox

namespace vesk::sandbox {

using namespace git_audit_parts;

struct GitAudit::State {
  Scope scope;
  ExistingGit existing;
  ListedRoots cache;
  size_t recorded_dirs = 0;
  // Each file judged, as it was then: judged again once it changed.
  std::unordered_map<std::string, FileMark> judged;
  // The directories the record walled (the existing git directories, and the
  // directories git starts from them), by identity: a check judges none of them, nor
  // what lies in them, wherever a rename took them.
  InodeSet walled_ids;
  // The ".git" files and links there were at the record, by identity, as they were: one
  // moved with its working tree is still the user's.
  std::unordered_map<FileId, FileMark, FileIdHash> pointers_at_record;
  // The git directories the checks found the run made.
  std::set<std::string> made;
  // Names a configuration gives that did not exist at the record and are not held
  // absent: a command that makes one has it set aside.
  std::vector<std::string> watched;
  // What the checks set aside in each git directory they judged, by the directory.
  std::map<std::string, std::vector<std::string>> aside_in;
  std::vector<std::string> set_aside_now;  // by the judgement under way
  // The directories the record's walk listed, by identity: past a check's bound, only
  // those a command made are named.
  InodeSet recorded_ids;
  std::set<std::string> said;
  bool bound_said = false;
  std::string list_in;
  GitAuditStats last;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  // The line naming what a check's walk left past its bound `bound` (git_audit_report.cc).
  std::string bound_line(std::vector<std::string> left, size_t bound);

  ~State() {
    for (const Root& r : scope.roots) {
      if (r.fd >= 0) ::close(r.fd);
    }
  }

  // Whether the directory held as `fd` is, or lies in, a directory the record walled (by
  // identity, wherever it lies now), its parents taken through the descriptor: no
  // command wrote there (the user may have, from their own terminal: a worktree they
  // added meanwhile is theirs). No name is looked up again, so no link a command puts on
  // the way since the walk makes a directory of its own pass for a walled one.
  bool walled(int fd) const;

  // Whether the ".git" at `path` leads to a worktree's git directory `to` in a walled one
  // whose "gitdir" names it back: a worktree the user added from their own terminal (no
  // command can write there), or its own ".git" written again as it was. `to` is reached
  // with no link on the way, and read through the descriptor judged.
  bool added_by_the_user(const std::string& path, const std::string& to) const;

  // Whether the directory `to` is, or lies in, a git directory that existed at the record
  // (reached with no link on the way).
  bool leads_to_existing_git(const std::string& to) const;

  // Whether `st` (taken at `id`) is a ".git" file or link as it was at the record.
  bool pointer_at_record(const struct stat& st, const FileMark& id) const;

  // Whether the file `name` in `dir_fd` (at `path`) changed since it was judged; its id
  // now in `id` (nothing stands there: false).
  bool changed(int dir_fd, const std::string& name, const std::string& path, FileMark& id,
               struct stat& st);

  // `name` in the directory `dir` (held as `dir_fd`), judged as `id`, renamed aside to a
  // free name beside it; the line saying so.
  std::string set_aside(int dir_fd, const std::string& dir, const std::string& name,
                        const FileMark& id, std::string_view why);

  // The configuration `name` of the git directory `dir` (held as `dir_fd`): the keys git
  // would run or act on taken out, the rest left.
  std::string judge_config(int dir_fd, const std::string& dir, const std::string& name);

  // The entries of `sub` in the git directory `dir` (held as `dir_fd`) that git runs
  // (hooks other than samples) or pushes to (remotes of old), set aside.
  void judge_entries(int dir_fd, const std::string& dir, const char* sub, std::string_view why,
                     std::vector<std::string>& lines);

  // A pointer (a ".git" file or link, a "commondir", a link to a directory) at `path`
  // leading to `to`. A ".git" file or link a command wrote or changed is set aside
  // wherever it leads, an existing git directory included (git's status at the top
  // enters it); the others when they lead outside the directories the check walks.
  void judge_pointer(const std::string& path, const std::string& to,
                     std::vector<std::string>& lines);

  // `path`, where an existing repository leads git (an included configuration, a hooks
  // directory, a hook link's target, a program), absent at the record: set aside once a
  // command makes it.
  void judge_absent(const std::string& path, std::vector<std::string>& lines);

  // A git directory the run made.
  void judge_git_dir(const FoundGit& g, std::vector<std::string>& lines);
};

}  // namespace vesk::sandbox
