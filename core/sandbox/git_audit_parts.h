// The parts of the git record and check (core/sandbox/git_audit.h) that its sources share: the walk
// of the writable directories (git_audit_walk.cc), what git reaches from the repositories it finds
// (git_audit_reach.cc), and the judgement of what a run made, with its acts and lines
// (git_audit_judge.cc). Nothing here is for other modules.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

#include "core/sandbox/git_audit.h"
#include "core/sandbox/held_names.h"

namespace vesk::sandbox::git_audit_parts {

namespace fs = std::filesystem;

constexpr std::string_view kAsideSuffix = ".vesk-set-aside";
// A hook by this name is an example git never runs.
constexpr std::string_view kSampleSuffix = ".sample";

inline int64_t nanoseconds(const timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

int64_t now_ns();

// `path` with every link on it resolved as far as it exists, as git would reach it: a link to what
// does not exist (yet) leads to where a command could make it.
std::string resolved(const fs::path& path);

inline bool is_set_aside_name(std::string_view name) { return name.contains(kAsideSuffix); }

struct Entry {
  std::string name;
  unsigned char type;  // DT_*
  uint64_t inode;
};

// The entries of the directory held as `fd` (O_PATH too) but "." and "..", as read_entries gives
// them.
std::optional<std::vector<Entry>> list_dir(int fd);

// While it lives, the directory held as `fd` grants its owner `needed` (a command may have taken it
// from a directory it made to hide a git directory in): changed through the descriptor, given back
// at the end.
class ModeLent {
 public:
  ModeLent(int fd, mode_t needed) : fd_(fd) {
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & needed) == needed) {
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

// A file's identity and times (lstat's) and when taken: what a later look compares to see a change;
// and its kind and mode.
struct FileMark {
  uint64_t device = 0, inode = 0;
  int64_t size = 0, mtime_ns = 0, ctime_ns = 0, seen_ns = 0;
  mode_t mode = 0;

  static FileMark of(const struct stat& st, int64_t seen) {
    return {st.st_dev, st.st_ino, st.st_size, nanoseconds(st.st_mtim), nanoseconds(st.st_ctim),
            seen,      st.st_mode};
  }
  bool shows(const FileMark& now) const {
    return device == now.device && inode == now.inode && size == now.size &&
           mtime_ns == now.mtime_ns && ctime_ns == now.ctime_ns;
  }
  // Whether `now` shows the file as it was, its times then old enough that a change moved them.
  bool same(const FileMark& now, int64_t recent_ns) const {
    return shows(now) && std::max(mtime_ns, ctime_ns) < seen_ns - recent_ns;
  }
};

// The regular file `name` in `dir_fd`, whole, of at most `max` bytes, no link followed at its name,
// never blocking on a FIFO; nothing when it is longer or a read fails. With `judged`: read only
// while it is still the file that mark took (a look by name, then a read by name, may meet two
// files: what is judged is what was read), `*replaced` set when it is not.
std::optional<std::string> read_at(int dir_fd, const std::string& name, size_t max,
                                   const std::optional<FileMark>& judged = {},
                                   bool* replaced = nullptr);

// A file's identity alone: what stays with it when it is renamed or its parent moves.
inline FileId id_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }
using InodeSet = std::unordered_set<FileId, FileIdHash>;

// A directory as a walk listed it: what of its entries the walk uses. The listings make a tree as
// the directories do (a subdirectory not listed yet holds none): a walk goes down it beside the
// directories, with no lookup by path.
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
  bool walked(std::string_view path) const {
    const SandboxMount* cover = covering_mount(mounts, path);
    return cover && cover->writable &&
           std::ranges::find(store_dirs, cover->path) == store_dirs.end();
  }
  // Whether a walk that comes to the directory `dir` from above enters it: not where another
  // mount stands, which is walked from its own root (a writable one) or not at all.
  bool entered(std::string_view dir) const {
    const SandboxMount* cover = covering_mount(mounts, dir);
    return walked(dir) && without_trailing_slashes(cover->path) != without_trailing_slashes(dir);
  }
  // `path` (absolute) as git spells it from a writable directory on, lexically normal: each link on
  // the way above the writable directories resolved (no command can point it elsewhere), those in
  // them kept (the wall refuses the start on one).
  fs::path spelled(const fs::path& path) const {
    return normal_text(way_into_writable(mounts, path.native()).path);
  }
  // The directory `dir` from its root with no link on the way, as O_PATH; -1 when it cannot be.
  int open_dir(std::string_view dir) const;
};

// Files of git directories, those git reaches and those the launcher binds read-only that have a
// second name (a hard link: writing either writes the file git or the next start reads or runs),
// and their names the record finds. Each entry read carries its inode, so names in directories
// listed after a file is wanted match with no system call; those before are listed again
// (find_other_names) only while a file misses some names.
struct HardLinks {
  struct Wanted {
    std::string path;
    nlink_t links = 0;
    size_t listed_before = 0;  // the directories listed when it was wanted
    std::vector<std::string> names;
    bool missing() const { return names.size() + 1 < links; }
  };
  // By device and inode.
  std::map<std::pair<uint64_t, uint64_t>, Wanted> wanted;
  // The paths of the directories the record's walk listed, in order, ending where `listed_ends`
  // says.
  std::string listed_names;
  std::vector<size_t> listed_ends;

  // The file at `path` (`st`) held: where it has more than one name, its others are matched in the
  // directories listed from now and before. What is wanted anew, or nothing.
  Wanted* want(std::string path, const struct stat& st) {
    return S_ISREG(st.st_mode) ? want(std::move(path), id_of(st), st.st_nlink) : nullptr;
  }
  // The same for the file `id` known to have `names` names not found yet, itself included.
  Wanted* want(std::string path, FileId id, nlink_t names) {
    if (names < 2) return nullptr;
    const auto [it, added] = wanted.try_emplace(
        {id.device, id.inode}, Wanted{std::move(path), names, listed_ends.size(), {}});
    return added ? &it->second : nullptr;
  }

  // The files `entries` (hooks, or a git directory's own) of `dir` (held as `fd`) with more than
  // one name; their other names in it are found at once.
  void want_hooks(int fd, const std::string& dir, const std::vector<Entry>& entries) {
    for (const Entry& e : entries) {
      if (e.type != DT_REG || e.name.ends_with(kSampleSuffix) || is_set_aside_name(e.name)) {
        continue;
      }
      struct stat st {};
      Wanted* w = ::fstatat(fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0
                      ? want(joined_path(dir, e.name), st)
                      : nullptr;
      if (!w) continue;
      for (const Entry& o : entries) {
        if (o.inode == e.inode && o.name != e.name) w->names.push_back(joined_path(dir, o.name));
      }
    }
  }
};

// A git directory a walk found, and the working trees git uses it with.
struct FoundGit {
  std::string dir;
  std::vector<std::string> trees;
  bool worktree = false;  // a linked worktree's, part of its common directory's repository
};

// What one walk found (git_audit_walk.cc).
struct WalkResult {
  std::vector<FoundGit> found;
  // The record's: the git directories outside the writable directories (and their common
  // directories) that a working tree in them uses. They are read-only already, but what their
  // configuration names in the tree is git's to run.
  std::vector<FoundGit> outside;
  // The directories left past the bound, and the git directories whose submodules or worktrees
  // were.
  std::vector<std::string> not_walked;
  std::vector<std::string> left_git;
  // The ".git" files and links, and links to a directory the walk does not enter, with their
  // targets.
  std::vector<std::pair<std::string, std::string>> pointers;
  // The record's: the git directories pointers name through a link in a writable directory, as
  // named.
  std::vector<std::string> spelled;
  GitAuditStats stats;
};

// How a walk goes: the record's (a directory taken for a git directory only where git takes it;
// other names of wanted files matched in `links`; each directory listed kept in `recorded_ids`) or
// a check's (every one git may take once a command fixes its "HEAD"; none of `walled` entered or
// judged, wherever a rename took it).
struct WalkMode {
  bool record = true;
  HardLinks* links = nullptr;
  InodeSet* recorded_ids = nullptr;
  const InodeSet* walled = nullptr;
};

// One walk: every git directory in the writable directories and where their pointers, submodules
// and worktrees lead, at most `bound` directories; unchanged ones in `cache` are not listed again.
WalkResult walk_tree(const Scope& scope, ListedRoots& cache, size_t bound, const WalkMode& mode);

// Other names of files `links` wants, in directories listed before it wanted them; one in a store
// directory (the image cache: commands write it, the walk leaves it out) refuses the start.
void find_other_names(const Scope& scope, HardLinks& links);

// What git reaches by name from the git directories `found` (in writable directories), `outside`
// and the user's global configuration, added to `existing` (started and absent paths); files with
// more than one name to `links` (git_audit_reach.cc). `wide`: the writable directories and every
// working tree.
void gather_reached(const Scope& scope, ExistingGit& existing, HardLinks& links,
                    std::vector<std::string> wide, const std::vector<FoundGit>& found,
                    const std::vector<FoundGit>& outside);

// At most this many of the directories not looked at are named in a line.
constexpr size_t kNamesShown = 8;

// The first names of `dirs`, and how many more there are.
std::string named(const std::vector<std::string>& dirs);

struct State {
  Scope scope;
  ExistingGit existing;
  ListedRoots cache;
  size_t recorded_dirs = 0;
  // Each file judged, as it was then: judged again once it changed.
  std::unordered_map<std::string, FileMark> judged;
  // What the record walled (the existing git directories and the directories git starts from them)
  // and what the launcher holds, by identity: a check judges none of it, wherever a rename took it.
  InodeSet walled_ids;
  // The writable directories' own, by identity: a command writes below one wherever it lies, a
  // walled directory above it (a read directory it lies in) notwithstanding.
  InodeSet root_ids;
  // The ".git" files and links at the record, by identity, as they were: one moved with its working
  // tree is still the user's.
  std::unordered_map<FileId, FileMark, FileIdHash> pointers_at_record;
  // The git directories the checks found the run made.
  std::set<std::string> made;
  // What the checks set aside in each git directory they judged, by the directory.
  std::map<std::string, std::vector<std::string>> aside_in;
  std::vector<std::string>* aside_to = nullptr;  // that of the one judged now
  // The directories the record's walk listed, by identity: past a check's bound, only those a
  // command made are named.
  InodeSet recorded_ids;
  std::set<std::string> said;
  bool bound_said = false;
  std::string list_in;
  GitAuditStats last;

  ~State() {
    for (const Root& r : scope.roots) ::close(r.fd);
  }
};

}  // namespace vesk::sandbox::git_audit_parts
