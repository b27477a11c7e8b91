#include "core/sandbox/git_audit.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/base/fileops.h"
#include "core/base/rename.h"
#include "core/base/text.h"
#include "core/base/tree_file.h"
#include "core/tools/git_dir.h"
#include "core/sandbox/git_modules.h"

namespace vesk::sandbox {
namespace {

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

// `path` with every link on it resolved as far as it exists, as git would reach it: a
// link to what does not exist (yet) leads to where a command could make it.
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

// A key by its section, whether it has a subsection (any), and its name.
struct KeyName {
  std::string_view section;
  bool subsection;
  std::string_view key;
};

bool matches(const KeyName& k, const tools::GitConfigEntry& e) {
  return k.section == e.section && (k.key.empty() || k.key == e.key) &&
         k.subsection == !e.subsection.empty();
}

// The keys a configuration a run made may hold: none names a program, a file, a
// directory or a repository (core.worktree names the directory git checks out to; a
// remote's URL is judged by url_names_nothing).
constexpr KeyName kInertKeys[] = {
    {"core", false, "repositoryformatversion"},
    {"core", false, "filemode"},
    {"core", false, "bare"},
    {"core", false, "logallrefupdates"},
    {"core", false, "ignorecase"},
    {"core", false, "precomposeunicode"},
    {"core", false, "symlinks"},
    {"core", false, "autocrlf"},
    {"core", false, "eol"},
    {"core", false, "safecrlf"},
    {"core", false, "sparsecheckout"},
    {"core", false, "sparsecheckoutcone"},
    {"extensions", false, "objectformat"},
    {"extensions", false, "worktreeconfig"},
    {"extensions", false, "refstorage"},
    {"remote", true, "fetch"},
    {"branch", true, "merge"},
    {"branch", true, "rebase"},
    {"submodule", true, "active"},
    {"submodule", true, "branch"},
    {"user", false, "name"},
    {"user", false, "email"},
    {"init", false, "defaultbranch"},
    {"lfs", false, "repositoryformatversion"},
};

// Words holding a command (as "sh -c" takes one) are split again at most this deep.
constexpr size_t kCommandDepthMax = 4;

// Whether `word` may name a path: it holds a "/", or starts with "." or "~" (a dot file,
// a path from the home), and is no option nor "." or "..".
bool may_be_path(std::string_view word) {
  return !word.starts_with('-') && word != "." && word != ".." &&
         (word.find('/') != std::string_view::npos || word.starts_with('.') ||
          word.starts_with('~'));
}

// Whether `word`, which does not look like a path, may still name a file in the working
// tree a program reads or runs ("sh fsmon.sh", "python3 lint.py"): a plain name, no
// option, variable or pattern.
bool may_be_plain_name(std::string_view word) {
  return !word.empty() && !word.starts_with('-') &&
         word.find_first_of("$*?[:=") == std::string_view::npos;
}

// The words of `value` that may be paths, taken as a shell command (what git runs a
// value of most program keys as, and a fair split of any other): split as the shell
// splits them (its separators; single quotes, double quotes and backslashes keeping a
// space in a word), and of a word "NAME=value" or "--option=value" what follows the
// "=" too. A word that holds a space is also split again as a command (what "sh -c" or
// "env" runs). The other words that may be plain names go to `plain`.
void command_paths(std::string_view value, size_t depth, std::vector<std::string>& out,
                   std::vector<std::string>& plain) {
  std::string word;
  bool quoted_space = false;
  const auto end_word = [&] {
    if (const size_t eq = word.find('='); eq != std::string::npos) {
      const std::string_view after = std::string_view(word).substr(eq + 1);
      if (may_be_path(after)) {
        out.emplace_back(after);
      } else if (may_be_plain_name(after)) {
        plain.emplace_back(after);
      }
    }
    if (may_be_path(word)) {
      if (quoted_space && depth < kCommandDepthMax) command_paths(word, depth + 1, out, plain);
      out.push_back(std::move(word));
    } else if (quoted_space && depth < kCommandDepthMax) {
      command_paths(word, depth + 1, out, plain);
    } else if (may_be_plain_name(word)) {
      plain.push_back(std::move(word));
    }
    word.clear();
    quoted_space = false;
  };
  char quote = 0;
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (quote == '\'') {
      if (c == '\'') {
        quote = 0;
      } else {
        quoted_space |= c == ' ' || c == '\t' || c == '\n';
        word.push_back(c);
      }
    } else if (c == '\\' && i + 1 < value.size() &&
               (!quote || std::string_view("\\\"$`\n").find(value[i + 1]) != std::string_view::npos)) {
      ++i;
      if (value[i] == '\n') continue;  // a line continued
      quoted_space |= value[i] == ' ' || value[i] == '\t';
      word.push_back(value[i]);
    } else if (quote == '"') {
      if (c == '"') {
        quote = 0;
      } else {
        quoted_space |= c == ' ' || c == '\t' || c == '\n';
        word.push_back(c);
      }
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|' ||
               c == '(' || c == ')' || c == '<' || c == '>' || c == '`') {
      end_word();
    } else if (!(c == '!' && word.empty())) {
      word.push_back(c);
    }
  }
  end_word();
}

// Whether the remote URL `url` names nothing on this machine: a network scheme git
// speaks itself or an scp-like "[user@]host:path". A local path, "file://",
// "<helper>::..." and any other "<scheme>://" (git runs "git-remote-<scheme>") name a
// repository or a program here; so does a host or path starting with "-".
bool url_names_nothing(std::string_view url) {
  const auto scheme_char = [](char c, bool first) {
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return alpha || (!first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
  };
  size_t n = 0;
  while (n < url.size() && scheme_char(url[n], n == 0)) ++n;
  if (url.substr(n).starts_with("::")) return false;
  std::string_view host;
  std::string_view path;
  if (url.substr(n).starts_with("://")) {
    constexpr std::string_view kNetwork[] = {"https", "http", "ssh", "git", "git+ssh", "ssh+git"};
    if (std::find(std::begin(kNetwork), std::end(kNetwork), url.substr(0, n)) ==
        std::end(kNetwork)) {
      return false;
    }
    const std::string_view rest = url.substr(n + 3);
    host = rest.substr(0, rest.find('/'));
    path = rest.substr(host.size());
    while (path.starts_with('/')) path.remove_prefix(1);
  } else {
    const size_t colon = url.find(':');
    if (colon == std::string_view::npos || url.substr(0, colon).find('/') != std::string_view::npos) {
      return false;
    }
    host = url.substr(0, colon);
    path = url.substr(colon + 1);
  }
  if (const size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  return !host.empty() && !host.starts_with('-') && !path.starts_with('-');
}

bool has_control(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
}

// Whether `e` names a repository only on another machine: a remote's or submodule's
// URL with a network address, a branch's remote naming "." or such a remote.
bool names_a_remote_repository(const tools::GitConfigEntry& e,
                               const std::vector<tools::GitConfigEntry>& all) {
  if (e.subsection.empty() || !e.value || has_control(*e.value)) return false;
  if ((e.section == "remote" && (e.key == "url" || e.key == "pushurl")) ||
      (e.section == "submodule" && e.key == "url")) {
    return url_names_nothing(*e.value);
  }
  if (e.section != "branch" || e.key != "remote") return false;
  if (*e.value == "." || url_names_nothing(*e.value)) return true;
  return std::any_of(all.begin(), all.end(), [&](const tools::GitConfigEntry& r) {
    return r.section == "remote" && r.subsection == *e.value && r.key == "url" && r.value &&
           url_names_nothing(*r.value);
  });
}

// At most `max` bytes of the file open as `fd`, whole; nothing when it is longer or a
// read fails.
std::optional<std::string> read_whole(int fd, size_t max) {
  std::string out;
  char buf[65536];
  while (out.size() <= max) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, max + 1 - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  if (out.size() > max) return std::nullopt;
  return out;
}

// The regular file `name` in the directory `dir_fd` of at most `max` bytes, read
// without following a link at its name and never blocking on a FIFO.
std::optional<std::string> read_at(int dir_fd, const std::string& name, size_t max) {
  const base::UniqueFd fd(
      ::openat(dir_fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return read_whole(fd.get(), max);
}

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
int open_for_listing(int fd) {
  int dir = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 && errno == EACCES) {
    const ModeLent lent(fd, S_IRUSR | S_IXUSR);
    dir = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  return dir;
}

// The entries of the directory held as `fd` (any descriptor of it, O_PATH too).
std::optional<std::vector<Entry>> list_dir(int fd) {
  const base::UniqueFd dir(open_for_listing(fd));
  if (dir.get() < 0) return std::nullopt;
  std::vector<Entry> out;
  read_entries(dir.get(), [&](std::string_view name, unsigned char type, uint64_t inode) {
    out.push_back({std::string(name), type, inode});
  });
  return out;
}

// A file's identity and times, as lstat gives them, and when they were taken: what a
// later look compares with to tell whether it changed.
struct FileId {
  uint64_t device = 0, inode = 0;
  int64_t size = 0, mtime_ns = 0, ctime_ns = 0, seen_ns = 0;

  static FileId of(const struct stat& st, int64_t seen) {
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
  bool same(const FileId& now, int64_t recent_ns) const {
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
                                       const FileId& id, bool& replaced) {
  replaced = false;
  const base::UniqueFd fd(
      ::openat(dir_fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !id.shows(st)) {
    replaced = true;
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  return read_whole(fd.get(), max);
}

// A file's identity alone: what stays with it when it is renamed or its parent moves.
struct InodeKey {
  uint64_t device = 0, inode = 0;
  static InodeKey of(const struct stat& st) { return {st.st_dev, st.st_ino}; }
  bool operator==(const InodeKey&) const = default;
};
struct InodeKeyHash {
  size_t operator()(const InodeKey& k) const {
    return std::hash<uint64_t>()(k.inode * 0x9e3779b97f4a7c15ULL ^ k.device);
  }
};
using InodeSet = std::unordered_set<InodeKey, InodeKeyHash>;

// A directory as a walk listed it: what of its entries the walk uses. The listings
// make a tree as the directories do, each subdirectory holding its own (none where it
// was not listed yet): a walk goes down it beside the directories, with no lookup by
// path.
struct ListedDir {
  struct Sub {
    std::string name;
    std::unique_ptr<ListedDir> listed;
  };
  FileId id;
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

// The git directory `dir`, which lies outside the writable directories and which the
// working tree `tree` uses, and the common directory its "commondir" leads to, added to
// `out`.
void outside_git(const std::string& dir, const std::string& tree, std::vector<FoundGit>& out) {
  out.push_back({dir, {tree}, false});
  if (const auto common =
          tools::git_pointer_target(joined_path(dir, "commondir"), tools::GitPointer::CommonDir)) {
    out.push_back({resolved(*common), {tree}, false});
  }
}

// The repository a writable directory `root` lies in below its working tree's top,
// found as git finds it from there (passing a ".git" it does not take, an empty one),
// added to `out`; none when `root` is a working tree's top itself (the walk's).
void enclosing_git(const std::string& root, std::vector<FoundGit>& out) {
  for (fs::path at = root;; at = at.parent_path()) {
    struct stat st {};
    const fs::path dot_git = at / ".git";
    if (::lstat(dot_git.c_str(), &st) == 0) {
      const auto to = tools::git_dir_of(dot_git);
      if (to && tools::is_git_directory(*to)) {
        if (at != fs::path(root)) outside_git(resolved(*to), at.native(), out);
        return;
      }
    }
    if (!at.has_relative_path()) return;
  }
}

// One walk of the writable directories: every git directory in them (and those their
// pointers, submodules and worktrees lead to), entering none of `stop`, at most `bound`
// directories. What did not change since the last walk (`cache`) is not listed again.
class Walk {
 public:
  Walk(const Scope& scope, ListedRoots& cache, const std::unordered_set<std::string>& stop,
       size_t bound)
      : scope_(scope), cache_(cache), stop_(stop), bound_(bound), started_ns_(now_ns()) {
    // Each directory above a mount, a store directory or a stop: only below those can a
    // subdirectory be judged otherwise than its parent.
    const auto mark = [&](std::string_view path) {
      for (size_t i = path.find('/'); i != std::string_view::npos; i = path.find('/', i + 1)) {
        if (i + 1 < path.size()) marked_.emplace(path.substr(0, std::max<size_t>(i, 1)));
      }
    };
    for (const SandboxMount& m : scope.mounts) mark(m.path);
    for (const std::string& s : scope.store_dirs) mark(s);
    for (const std::string& s : stop) mark(s);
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
  }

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
  GitAuditStats stats;

 private:
  // A directory's descriptor as a visit gets it: -1 for none, and whether it was opened
  // for reading (else O_PATH).
  struct Held {
    int fd = -1;
    bool readable = false;
  };
  // Where a directory not held yet is reached: as `name` in the directory held as `fd`,
  // or (-1) by its path below its root.
  struct Parent {
    int fd = -1;
    const std::string* name = nullptr;
  };

  // The subdirectory `name` of the directory held as `parent`, with no link at its name:
  // opened for reading where it may be (its listing then takes no further open), as
  // O_PATH otherwise (a directory its owner may not read is listed as list_dir lists).
  static Held open_child(int parent, const std::string& name) {
    const int fd = ::openat(parent, name.c_str(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) return {fd, true};
    return {::openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC), false};
  }

  // The directory `dir` as an O_PATH descriptor, with no link at any step: from `parent`
  // where it is held, else from the root.
  int open_at(const std::string& dir, const Parent& parent) const {
    if (parent.fd < 0) return scope_.open_dir(dir);
    return ::openat(parent.fd, parent.name->c_str(),
                    O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }

  // The directory `dir` (this walk's path, given back as it came), its listing of the
  // last walk in `slot` (replaced where it changed, emptied where it is not entered now).
  // Held as `in` (which this closes), or looked at from `parent` (one system call, a
  // check's way with the many directories that did not change; by its path below its
  // root where no parent is held), and opened with no link on the way only where it must
  // be listed or looked into. `look`: whether a mount, a store directory or a stop lies
  // below it, so that its subdirectories are each judged.
  void visit(std::string& dir, Held in, Parent parent, size_t depth, bool look,
             std::unique_ptr<ListedDir>& slot) {
    OwnedFd held(in.fd);
    bool readable = in.readable;
    if (stats.directories_walked >= bound_) {
      not_walked.push_back(dir);
      slot.reset();
      return;
    }
    ++stats.directories_walked;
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
      return S_ISDIR(st.st_mode) && !(walled_ && walled_->contains(InodeKey::of(st)));
    };
    if (looked != 0 || !enters()) {
      slot.reset();
      return;
    }
    ListedDir* seen = nullptr;
    if (FileId id = FileId::of(st, started_ns_); last && last->id.same(id, scope_.limits.recent_ns)) {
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
        id = FileId::of(st, started_ns_);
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
    // git follows a link as the directory it leads to: one into a directory the walk
    // does not enter (a session directory) may lead it to a repository no one looked at.
    for (const std::string& name : seen->links) {
      struct stat to {};
      if (::fstatat(fd, name.c_str(), &to, 0) != 0 || !S_ISDIR(to.st_mode)) continue;
      std::string real = resolved(joined_path(dir, name));
      if (scope_.writable(real) && !scope_.walked(real)) {
        pointers.emplace_back(joined_path(dir, name), std::move(real));
      }
    }
    if (seen->head && ((seen->objects && seen->refs) || seen->commondir)) {
      // The record takes a directory for a git directory only where git does (it is then
      // kept read-only as a whole); a check takes every one git may take once a command
      // fixes its "HEAD", and walks on inside it: a made repository can hide another.
      const bool taken = tools::is_git_directory(dir);
      if (taken || !record_) git_dir(dir, {}, false, 0);
      if (taken && record_) return;
    }
    // The subdirectories are reached from this one's descriptor where it is held (a
    // check holds only those it lists or looks into), but in a tree deeper than the
    // descriptors the walk keeps, where they go by the path.
    if (depth + 1 >= kHeldDepthMax) held.reset(-1);
    // A git directory's object store holds nothing git starts and may be large; where
    // git takes the directory for none, what lies below "objects" may be a repository.
    const bool skip_objects = !record_ && seen_.contains(dir) && tools::is_git_directory(dir);
    // `seen` stays where it is while the visits below replace the listings of its
    // subdirectories, and none of them lists this directory again.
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
        if (stop_.contains(dir) || !scope_.walked(dir)) {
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

  // The entries of the directory held as `fd` (opened for reading where `readable`) that
  // the walk uses, kept in `slot` as the listing of `dir`; the listings of its
  // subdirectories that are still there are kept with it.
  ListedDir* list(int fd, bool readable, const std::string& dir, const FileId& id,
                  std::unique_ptr<ListedDir>& slot) {
    const base::UniqueFd opened(readable ? -1 : open_for_listing(fd));
    // One that cannot be listed cannot be written either.
    if (!readable && opened.get() < 0) return nullptr;
    ++stats.directories_listed;
    auto d = std::make_unique<ListedDir>();
    d->id = id;
    const size_t at = links ? links->listed_count() : 0;
    read_entries(readable ? fd : opened.get(), [&](std::string_view name, unsigned char type,
                                                    uint64_t inode) {
      if (type == DT_REG && links && !links->wanted.empty()) {
        links->met(id.device, inode, dir, name, at, false);
      }
      if (name == ".git") {
        d->dot_git = true;
        // A check walks a made repository's git directory too.
        if (type == DT_DIR && !record_) d->subdirs.push_back({std::string(name), nullptr});
        return;
      }
      if (type == DT_LNK && !is_set_aside_name(name)) d->links.emplace_back(name);
      // git takes "objects" and "refs" for what they lead to, so any entry counts.
      if (name == "HEAD") d->head = true;
      if (name == "commondir") d->commondir = true;
      if (name == "objects") d->objects = true;
      if (name == "refs") d->refs = true;
      if (type == DT_DIR) d->subdirs.push_back({std::string(name), nullptr});
    });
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
    if (links) links->add_listed(dir);
    return slot.get();
  }

  // The ".git" of the working tree `tree` (held as `tree_fd`), and the git directory it
  // is or leads to.
  void dot_git(int tree_fd, const std::string& tree, size_t depth) {
    struct stat st {};
    if (::fstatat(tree_fd, ".git", &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    const std::string path = joined_path(tree, ".git");
    if (S_ISDIR(st.st_mode)) {
      // A ".git" git does not take (an empty one) is no repository: the record walls
      // nothing there and walks it as any directory.
      if (record_ && !tools::is_git_directory(path)) {
        std::string at = path;
        if (const Held child = open_child(tree_fd, ".git"); child.fd >= 0) {
          std::unique_ptr<ListedDir> listed;  // the check lists it as its tree's subdirectory
          visit(at, child, {}, depth + 1, marked_.contains(at), listed);
        }
        return;
      }
      if (!stop_.contains(path)) git_dir(path, {tree}, false, 0);
      return;
    }
    const std::optional<fs::path> to = tools::git_dir_of(path);
    if (!to) return;
    const std::string real = resolved(*to);
    pointers.emplace_back(path, real);
    if (!scope_.writable(real)) {
      if (record_) outside_git(real, tree, outside);
    } else if (!stop_.contains(real)) {
      git_dir(real, {tree}, false, 0);
    }
  }

  // A git directory, with its common directory, submodules and worktrees.
  void git_dir(const std::string& dir, std::vector<std::string> trees, bool worktree,
               size_t depth) {
    if (!seen_.insert(dir).second) {
      // Met again from another working tree (an absorbed submodule's ".git" file, met
      // after its git directory was found in "modules"; a linked worktree's "commondir"):
      // git uses it there too, and reads its configuration there.
      if (const auto it = found_at_.find(dir); it != found_at_.end()) {
        std::vector<std::string>& known = found[it->second].trees;
        for (std::string& t : trees) {
          if (std::find(known.begin(), known.end(), t) == known.end()) known.push_back(std::move(t));
        }
      }
      return;
    }
    // One a pointer names that is not there is none yet: a command that makes it makes
    // a repository the check then judges.
    const base::UniqueFd fd(scope_.open_dir(dir));
    if (fd.get() < 0) return;
    if (walled_) {
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0 || walled_->contains(InodeKey::of(st))) return;
    }
    found_at_.emplace(dir, found.size());
    found.push_back({dir, trees, worktree});
    if (links) {
      // Its hooks, and the files git reads at its top and in "info" (its configuration,
      // index, HEAD, ...), are wanted before the walk goes on below, so that their other
      // names in the directories it lists next are matched as they are met: writing a
      // second name writes the file git reads.
      for (const char* sub : {"hooks", "", "info"}) {
        const base::UniqueFd at(
            *sub ? ::openat(fd.get(), sub, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                 : ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
        if (at.get() < 0) continue;
        if (const auto entries = list_dir(at.get())) {
          links->want_hooks(at.get(), *sub ? joined_path(dir, sub) : dir, *entries);
        }
      }
    }
    if (const auto to = tools::git_pointer_target(joined_path(dir, "commondir"),
                                                  tools::GitPointer::CommonDir)) {
      const std::string real = resolved(*to);
      if (scope_.writable(real) && !stop_.contains(real)) git_dir(real, trees, false, depth + 1);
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
    left_git.insert(left_git.end(), walk.left().begin(), walk.left().end());
  }

 public:
  // The record's walk takes a directory for a git directory only where git does; a
  // check's takes every one git may take once a command fixes its "HEAD".
  bool record_ = true;
  // The record's: the hooks whose other names the walk looks for.
  HardLinks* links = nullptr;
  // A check's: the directories the record walled, by identity. None is entered or
  // judged, wherever a rename took it.
  const InodeSet* walled_ = nullptr;

 private:
  const Scope& scope_;
  const Root* root_ = nullptr;  // the root walked
  ListedRoots& cache_;
  const std::unordered_set<std::string>& stop_;
  size_t bound_;
  // When the walk began: a directory's times are taken as looked at no later.
  int64_t started_ns_;
  std::unordered_set<std::string> seen_;
  std::unordered_map<std::string, size_t> found_at_;  // index in `found`
  std::unordered_set<std::string> marked_;
};

// At most this many names a configuration's values give that do not exist yet are
// watched by the check.
constexpr size_t kWatchedMax = 4096;

// Whether the key `e` takes its value as one path whatever it holds (core.excludesFile,
// commit.template, mailmap.file, ...).
bool is_path_key(const tools::GitConfigEntry& e) {
  return e.key.ends_with("file") || e.key.ends_with("path") || e.key == "template";
}

// What git reaches by name from the existing repositories and the user's global
// configuration: gathered at the record.
class Started {
 public:
  // `wide`: the writable directories and every working tree; a value naming one of them
  // or what holds one (".", "../..") walls nothing.
  Started(const Scope& scope, ExistingGit& existing, std::vector<std::string>& watched,
          HardLinks& links, std::vector<std::string> wide)
      : scope_(scope), existing_(existing), watched_(watched), links_(links),
        wide_(std::move(wide)) {}

  void git_dir(const FoundGit& g) {
    const std::string config_path = joined_path(g.dir, "config");
    std::vector<std::string> trees = g.trees;
    // git takes the working tree core.worktree names for relative paths too (a
    // submodule's git directory in "modules" names its working tree so).
    if (const auto entries = tools::read_git_config(resolved(config_path))) {
      for (const tools::GitConfigEntry& e : *entries) {
        if (e.section != "core" || !e.subsection.empty() || e.key != "worktree" || !e.value ||
            e.value->empty()) {
          continue;
        }
        std::string tree = resolved(fs::path(g.dir) / *e.value);
        if (std::find(trees.begin(), trees.end(), tree) == trees.end()) {
          trees.push_back(std::move(tree));
        }
      }
    }
    trees_.insert(trees_.end(), trees.begin(), trees.end());
    // A bare repository takes relative paths from its git directory.
    const std::vector<std::string> bases = trees.empty() ? std::vector{g.dir} : trees;
    links_in(g.dir);
    hooks(joined_path(g.dir, "hooks"));
    config(config_path, bases, 0);
    // (A linked worktree reads its common directory's configuration too: the walk gave
    // that directory the worktree's working tree as one of its own.)
    config(joined_path(g.dir, "config.worktree"), bases, 0);
    gitlinks(g.dir, trees);
  }

  // The user's global configuration, read in every repository: relative paths taken
  // from each working tree found.
  void global() {
    std::sort(trees_.begin(), trees_.end());
    trees_.erase(std::unique(trees_.begin(), trees_.end()), trees_.end());
    for (const std::string& file : scope_.user.global_configs) {
      add_name(fs::path(file), true);
      config(file, trees_, 0);
    }
  }

 private:
  // The directory `dir`: below a writable directory reached from its root with no link
  // on the way; outside them (where no command writes) by its path.
  int open_dir(const std::string& dir) const {
    if (scope_.writable(dir)) return scope_.open_dir(dir);
    return ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  }

  // `path` (links resolved) where it lies in a writable directory: a name to bind where
  // it exists; else one to hold absent where `hold` (a command could make it), and one
  // the check watches.
  void add(const std::string& path, bool hold) {
    if (!scope_.writable(path)) return;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      existing_.started_paths.push_back(path);
      return;
    }
    if (hold) existing_.absent_paths.push_back(path);
    if (watched_.size() < kWatchedMax) watched_.push_back(path);
  }

  // `path` as a configuration or the user's files name it: each link at its end on the
  // way (a command could point it elsewhere), and what it leads to.
  void add_name(const fs::path& path, bool hold) {
    fs::path at = path.lexically_normal();
    for (int i = 0; i < 40; ++i) {
      struct stat st {};
      if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
      if (scope_.writable(at.native())) existing_.started_paths.push_back(at.native());
      std::error_code ec;
      const fs::path to = fs::read_symlink(at, ec);
      if (ec) break;
      at = (to.is_absolute() ? to : at.parent_path() / to).lexically_normal();
    }
    add(resolved(at), hold);
  }

  // The path a configuration gives, as named: from "~/", absolute, or from each of
  // `bases`.
  std::vector<fs::path> paths_of(std::string_view value,
                                 const std::vector<std::string>& bases) const {
    std::vector<fs::path> out;
    if (value.starts_with("~/")) {
      if (scope_.user.home) out.push_back(fs::path(*scope_.user.home) / value.substr(2));
    } else if (value.starts_with('/')) {
      out.emplace_back(value);
    } else {
      for (const std::string& b : bases) out.push_back(fs::path(b) / value);
    }
    return out;
  }

  // Whether `path` is, or holds, a writable directory or a working tree.
  bool too_wide(const std::string& path) const {
    return std::any_of(wide_.begin(), wide_.end(),
                       [&](const std::string& w) { return is_within(w, path); });
  }

  // Each link in the git directory `dir` and in its "info" and "objects/info" (those in
  // "hooks": hooks()): git reads through it, so what it leads to is walled, or held
  // absent. A "hooks" that is a link leads to the hooks git runs.
  void links_in(const std::string& dir) {
    for (const char* sub : {"", "info", "objects/info"}) {
      const std::string at = *sub ? joined_path(dir, sub) : dir;
      const base::UniqueFd fd(open_dir(at));
      if (fd.get() < 0) continue;
      const auto entries = list_dir(fd.get());
      if (!entries) continue;
      for (const Entry& e : *entries) {
        if (e.type != DT_LNK || is_set_aside_name(e.name)) continue;
        const std::string to = resolved(fs::path(at) / e.name);
        add(to, true);
        if (!*sub && e.name == "hooks") hooks(to);
      }
    }
  }

  // A hooks directory (by a path with no link on it): what each hook that is a link
  // leads to, and each hook's other names (hard links).
  void hooks(const std::string& dir) {
    if (!hooks_.insert(dir).second) return;
    const base::UniqueFd fd(open_dir(dir));
    if (fd.get() < 0) return;
    const auto entries = list_dir(fd.get());
    if (!entries) return;
    links_.want_hooks(fd.get(), dir, *entries);
    for (const Entry& e : *entries) {
      if (e.type != DT_LNK || e.name.ends_with(kSampleSuffix)) continue;
      add(resolved(fs::path(dir) / e.name), true);
    }
  }

  // The configuration file `path`, its relative paths taken from each of `bases`, and
  // what it includes.
  void config(const std::string& path, const std::vector<std::string>& bases, size_t depth) {
    std::string key = path;
    for (const std::string& b : bases) key += "\n" + b;
    if (depth > kIncludeDepthMax || !configs_.insert(std::move(key)).second) return;
    const auto entries = tools::read_git_config(resolved(path));
    if (!entries) return;
    for (const tools::GitConfigEntry& e : *entries) {
      if (!e.value || e.value->empty()) continue;
      if (e.key == "path" && (e.section == "include" || e.section == "includeif")) {
        // Relative to the including file, as named; every condition taken as met.
        for (const fs::path& p : paths_of(*e.value, {fs::path(path).parent_path().native()})) {
          add_name(p, true);
          config(p.native(), bases, depth + 1);
        }
      } else if (e.section == "core" && e.subsection.empty() && e.key == "hookspath") {
        // Relative to each working tree's own root.
        for (const fs::path& p : paths_of(*e.value, bases)) {
          add_name(p, true);
          hooks(resolved(p));
        }
      } else if (!(e.section == "core" && e.subsection.empty() && e.key == "worktree")) {
        // (core.worktree names the working tree itself: git_dir() takes it.)
        value(*e.value, bases, is_path_key(e));
      }
    }
  }

  // Any other value, whatever its key: each word of it that names a file or directory
  // in a writable directory (and the whole value, where it may be one path).
  void value(const std::string& text, const std::vector<std::string>& bases, bool path_key) {
    std::vector<std::string> words, plain;
    if (path_key || may_be_path(text)) words.push_back(text);
    command_paths(text, 0, words, plain);
    // A plain name is walled where it names a file (not a directory: "log -- src" in an
    // alias names no program) in the working tree, as a program's argument may.
    for (const std::string& word : plain) {
      for (const fs::path& p : paths_of(word, bases)) {
        const std::string real = resolved(p);
        struct stat st {};
        if (scope_.writable(real) && !too_wide(real) && ::stat(real.c_str(), &st) == 0 &&
            !S_ISDIR(st.st_mode)) {
          add_name(p, false);
        }
      }
    }
    for (const std::string& word : words) {
      for (const fs::path& p : paths_of(word, bases)) {
        const std::string real = resolved(p);
        if (!scope_.writable(real) || too_wide(real)) continue;
        struct stat st {};
        if (::lstat(real.c_str(), &st) == 0) {
          add_name(p, false);
        } else if (word.find("://") == std::string::npos &&
                   word.find('*') == std::string::npos && watched_.size() < kWatchedMax) {
          // A program not made yet: the check sets aside the one a command makes.
          watched_.push_back(real);
        }
      }
    }
  }

  // Each gitlink path the index of `git_dir` registers in each of `trees` that no
  // repository was made in yet: git's status enters it from the top, so its ".git"
  // (and the directory, where it is missing) is held absent.
  void gitlinks(const std::string& git_dir, const std::vector<std::string>& trees) {
    if (trees.empty()) return;
    const size_t max = scope_.limits.module_entries;
    const base::UniqueFd fd(scope_.open_dir(git_dir));
    if (fd.get() < 0) return;
    const auto paths = tools::git_index_gitlinks(fd.get(), git_dir, max);
    if (!paths) return;
    if (paths->size() > max) {
      throw std::runtime_error(fmt::format(
          "the index of {} registers more than {} submodules, and each must be held for the "
          "run; name fewer or narrower directories in write_dirs",
          shown(git_dir), max));
    }
    for (const std::string& tree : trees) {
      for (const std::string& rel : *paths) {
        const fs::path dir = (fs::path(tree) / rel).lexically_normal();
        if (!scope_.writable(dir.native())) continue;
        struct stat st {};
        if (::lstat(dir.c_str(), &st) != 0) {
          existing_.absent_paths.push_back(dir.native());
        } else if (!S_ISDIR(st.st_mode)) {
          continue;
        }
        if (::lstat((dir / ".git").c_str(), &st) != 0) {
          existing_.absent_paths.push_back((dir / ".git").native());
        }
      }
    }
  }

  const Scope& scope_;
  ExistingGit& existing_;
  std::vector<std::string>& watched_;
  HardLinks& links_;
  std::vector<std::string> wide_;
  std::vector<std::string> trees_;
  std::set<std::string> configs_;
  std::set<std::string> hooks_;
};

// The whole of `dirs`, one a line, written to the file `name` in `dir` in place of the
// one there; its path, or nothing when it could not be written.
std::optional<std::string> write_list(const std::string& dir, std::string_view name,
                                      const std::vector<std::string>& dirs) {
  const base::UniqueFd at(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (at.get() < 0) return std::nullopt;
  std::string text;
  for (const std::string& d : dirs) text += shown(d) + "\n";
  const std::string temp = fmt::format("{}.{}.tmp", name, ::getpid());
  {
    const base::UniqueFd fd(::openat(at.get(), temp.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return std::nullopt;
    std::string_view rest = text;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::unlinkat(at.get(), temp.c_str(), 0);
        return std::nullopt;
      }
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }
  if (::renameat(at.get(), temp.c_str(), at.get(), std::string(name).c_str()) != 0) {
    ::unlinkat(at.get(), temp.c_str(), 0);
    return std::nullopt;
  }
  return joined_path(dir, name);
}

// Makes the file `name` in `dir_fd` (which must not exist) holding `text`; false, with
// nothing left, when it cannot.
bool write_new(int dir_fd, const std::string& name, std::string_view text, mode_t mode) {
  const base::UniqueFd fd(::openat(dir_fd, name.c_str(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) return false;
  while (!text.empty()) {
    const ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::unlinkat(dir_fd, name.c_str(), 0);
      return false;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A copy of `text` (the whole of the file `name`, as judged) in `dir_fd` at the first
// free name of the set-aside ones beside it; that name, or nothing.
std::optional<std::string> write_aside_copy(int dir_fd, const std::string& name,
                                            std::string_view text, mode_t mode) {
  std::random_device random;
  for (int i = 1; i <= 120; ++i) {
    std::string aside = name + std::string(kAsideSuffix);
    if (i > 100) {
      aside += fmt::format(".{:08x}{:08x}", random(), random());
    } else if (i > 1) {
      aside += "." + std::to_string(i);
    }
    if (write_new(dir_fd, aside, text, mode)) return aside;
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

// The first names of `dirs`, and how many more there are.
std::string named(const std::vector<std::string>& dirs) {
  std::string out;
  for (size_t i = 0; i < dirs.size() && i < kNamesShown; ++i) {
    out += (i ? ", " : " ") + shown(dirs[i]);
  }
  if (dirs.size() > kNamesShown) out += fmt::format(" and {} more", dirs.size() - kNamesShown);
  return out;
}

// The repository the git directory `dir` is: its working tree for a ".git" directory.
std::string repository_name(const std::string& dir) {
  const fs::path p(dir);
  return p.filename() == ".git" ? p.parent_path().native() : dir;
}

}  // namespace

struct GitAudit::State {
  Scope scope;
  ExistingGit existing;
  // Where a check's walk does not go: the existing git directories and the directories
  // git starts from them, bound read-only.
  std::unordered_set<std::string> stop;
  ListedRoots cache;
  size_t recorded_dirs = 0;
  // Each file judged, as it was then: judged again once it changed.
  std::unordered_map<std::string, FileId> judged;
  // What an existing repository leads git to that was not there at the record: a
  // command that makes one has it set aside.
  std::vector<std::string> absent;
  // The directories the record walled (the existing git directories, and the
  // directories git starts from them), by identity: a check judges none of them, nor
  // what lies in them, wherever a rename took them.
  InodeSet walled_ids;
  // The ".git" files and links there were at the record, by identity, as they were: one
  // moved with its working tree is still the user's.
  std::unordered_map<InodeKey, FileId, InodeKeyHash> pointers_at_record;
  // The git directories the checks found the run made.
  std::set<std::string> made;
  std::set<std::string> said;
  bool bound_said = false;
  std::string list_in;
  GitAuditStats last;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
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
  bool walled(int fd) const {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    OwnedFd parent(-1);
    for (size_t depth = 0; depth < 4096; ++depth) {
      if (walled_ids.contains(InodeKey::of(st))) return true;
      const int up = ::openat(parent.get() >= 0 ? parent.get() : fd, "..",
                              O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (up < 0) return false;
      parent.reset(up);
      struct stat above {};
      if (::fstat(up, &above) != 0) return false;
      if (above.st_dev == st.st_dev && above.st_ino == st.st_ino) return false;  // the root
      st = above;
    }
    return false;
  }

  // Whether the ".git" at `path` leads to a worktree's git directory `to` in a walled one
  // whose "gitdir" names it back: a worktree the user added from their own terminal (no
  // command can write there), or its own ".git" written again as it was. `to` is reached
  // with no link on the way, and read through the descriptor judged.
  bool added_by_the_user(const std::string& path, const std::string& to) const {
    const base::UniqueFd dir(scope.open_dir(to));
    if (dir.get() < 0 || !walled(dir.get())) return false;
    const auto named = read_at(dir.get(), "gitdir", tools::kGitPointerMax);
    const auto text = named ? tools::git_pointer_text(*named) : std::nullopt;
    if (!text || text->empty()) return false;
    return resolved((fs::path(to) / *text).lexically_normal()) == path;
  }

  // Whether `st` (taken at `id`) is a ".git" file or link as it was at the record.
  bool pointer_at_record(const struct stat& st, const FileId& id) const {
    const auto it = pointers_at_record.find(InodeKey::of(st));
    return it != pointers_at_record.end() && it->second.size == id.size &&
           it->second.mtime_ns == id.mtime_ns && it->second.ctime_ns == id.ctime_ns;
  }

  // Whether the file `name` in `dir_fd` (at `path`) changed since it was judged; its id
  // now in `id` (nothing stands there: false).
  bool changed(int dir_fd, const std::string& name, const std::string& path, FileId& id,
               struct stat& st) {
    const int64_t at = now_ns();
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    id = FileId::of(st, at);
    const auto it = judged.find(path);
    return it == judged.end() || !it->second.same(id, scope.limits.recent_ns);
  }

  // `name` in the directory `dir` (held as `dir_fd`), judged as `id`, renamed aside to a
  // free name beside it; the line saying so.
  std::string set_aside(int dir_fd, const std::string& dir, const std::string& name,
                        const FileId& id, std::string_view why) {
    const std::string path = joined_path(dir, name);
    if (scope.seam) scope.seam(path);
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        st.st_dev != id.device || st.st_ino != id.inode) {
      return {};  // replaced meanwhile: judged again at the next check
    }
    const ModeLent lent(dir_fd, S_IWUSR | S_IXUSR);
    std::random_device random;
    std::string error = "no free name beside it";
    for (int i = 1; i <= 120; ++i) {
      std::string aside = name + std::string(kAsideSuffix);
      if (i > 100) {
        aside += fmt::format(".{:08x}{:08x}", random(), random());
      } else if (i > 1) {
        aside += "." + std::to_string(i);
      }
      auto moved = base::rename_unless_taken(dir_fd, name.c_str(), dir_fd, aside.c_str());
      if (!moved) {
        error = moved.error().message();
        break;
      }
      if (*moved) {
        return fmt::format(
            "sandbox: {} was written while the run went on: {}; it is set aside as {}. Look at "
            "it, and move it back only if you trust it",
            shown(path), why, shown(joined_path(dir, aside)));
      }
    }
    return fmt::format(
        "sandbox: {} was written while the run went on: {}; it could not be set aside ({}): "
        "look at it before you run git there",
        shown(path), why, error);
  }

  // The configuration `name` of the git directory `dir` (held as `dir_fd`): the keys git
  // would run or act on taken out, the rest left.
  std::string judge_config(int dir_fd, const std::string& dir, const std::string& name) {
    const std::string path = joined_path(dir, name);
    FileId id;
    struct stat st {};
    if (!changed(dir_fd, name, path, id, st)) return {};
    if (S_ISDIR(st.st_mode)) return {};
    bool replaced = false;
    const auto text = S_ISREG(st.st_mode)
                          ? read_judged(dir_fd, name, tools::kGitConfigMax, id, replaced)
                          : std::nullopt;
    if (replaced) return {};  // judged again at the next check
    std::vector<tools::GitConfigSpan> spans;
    const auto entries = text ? tools::parse_git_config(*text, &spans) : std::nullopt;
    if (!entries) {
      return set_aside(dir_fd, dir, name, id,
                       "git would read it as its configuration, and the check cannot (no "
                       "regular file, too large, or no git configuration)");
    }
    std::string kept;
    std::vector<std::string> keys;
    size_t from = 0;
    for (size_t i = 0; i < entries->size(); ++i) {
      const tools::GitConfigEntry& e = (*entries)[i];
      const tools::GitConfigSpan& span = spans[i];
      const bool nul = std::string_view(*text).substr(span.begin, span.end - span.begin)
                           .find('\0') != std::string_view::npos;
      if (!nul && (is_inert_git_key(e) || names_a_remote_repository(e, *entries))) continue;
      kept.append(*text, from, span.begin - from);
      from = span.end;
      // The key as written (the section and key are read without case).
      std::string key = e.section;
      if (!e.subsection.empty()) key += "." + e.subsection;
      key += "." + text->substr(span.begin, e.key.size());
      if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(std::move(key));
    }
    if (keys.empty()) {
      judged[path] = id;
      return {};
    }
    kept.append(*text, from);
    if (scope.seam) scope.seam(path);
    // The whole of it as it was judged is kept beside it first; the rest is written
    // beside it, then renamed over it while it is still the file read.
    const std::string temp = name + std::string(kAsideSuffix) + ".new";
    std::optional<std::string> copy;
    {
      const ModeLent lent(dir_fd, S_IWUSR | S_IXUSR);
      copy = write_aside_copy(dir_fd, name, *text, st.st_mode & 0666);
      const bool written = copy && write_new(dir_fd, temp, kept, st.st_mode & 0666);
      struct stat now {};
      const bool same = ::fstatat(dir_fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                        now.st_dev == id.device && now.st_ino == id.inode;
      if (!written || !same || ::renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) != 0) {
        ::unlinkat(dir_fd, temp.c_str(), 0);
        if (copy) ::unlinkat(dir_fd, copy->c_str(), 0);
        if (!same) return {};  // replaced meanwhile: judged again at the next check
        // No file could be put in its place (a command took the name, or no copy could
        // be kept): the whole of it goes aside.
        return set_aside(dir_fd, dir, name, id,
                         fmt::format("git would run or act on what {} names",
                                     shown(fmt::format("{}", fmt::join(keys, ", ")))));
      }
    }
    struct stat now {};
    if (::fstatat(dir_fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0) {
      judged[path] = FileId::of(now, now_ns());
    }
    return fmt::format(
        "sandbox: {} was written while the run went on; git would run or act on what {} "
        "named, so {} taken out of it (the rest is left; the whole file as it was is kept as "
        "{})",
        shown(path), shown(fmt::format("{}", fmt::join(keys, ", "))),
        keys.size() == 1 ? "it is" : "they are", shown(joined_path(dir, *copy)));
  }

  // The entries of `sub` in the git directory `dir` (held as `dir_fd`) that git runs
  // (hooks other than samples) or pushes to (remotes of old), set aside.
  void judge_entries(int dir_fd, const std::string& dir, const char* sub, std::string_view why,
                     std::vector<std::string>& lines) {
    // One that is a link, or no directory, leads git elsewhere: set aside whole.
    struct stat entry {};
    if (::fstatat(dir_fd, sub, &entry, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!S_ISDIR(entry.st_mode)) {
      FileId id;
      if (!changed(dir_fd, sub, joined_path(dir, sub), id, entry)) return;
      auto line = set_aside(dir_fd, dir, sub, id,
                            fmt::format("it is {} where git looks for a directory: {}",
                                        S_ISLNK(entry.st_mode) ? "a link" : "no directory", why));
      if (!line.empty()) lines.push_back(std::move(line));
      return;
    }
    const base::UniqueFd fd(::openat(dir_fd, sub, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return;
    const auto entries = list_dir(fd.get());
    if (!entries) return;
    const std::string at = joined_path(dir, sub);
    for (const Entry& e : *entries) {
      if (e.type == DT_DIR || e.name.ends_with(kSampleSuffix) || is_set_aside_name(e.name)) {
        continue;
      }
      FileId id;
      struct stat st {};
      if (!changed(fd.get(), e.name, joined_path(at, e.name), id, st) || S_ISDIR(st.st_mode)) {
        continue;
      }
      if (auto line = set_aside(fd.get(), at, e.name, id, why); !line.empty()) {
        lines.push_back(std::move(line));
      }
    }
  }

  // A pointer (a ".git" file or link, a "commondir", a link to a directory) at `path`
  // leading to `to`. A ".git" file or link a command wrote or changed is set aside
  // wherever it leads, an existing git directory included (git's status at the top
  // enters it); the others when they lead outside the directories the check walks.
  void judge_pointer(const std::string& path, const std::string& to,
                     std::vector<std::string>& lines) {
    const fs::path p(path);
    const bool dot_git = p.filename() == ".git";
    if (!dot_git && scope.walked(to)) return;
    const base::UniqueFd dir(scope.open_dir(p.parent_path().native()));
    if (dir.get() < 0) return;
    if (scope.seam) scope.seam(path);
    FileId id;
    struct stat st {};
    if (!changed(dir.get(), p.filename().native(), path, id, st) || S_ISDIR(st.st_mode)) return;
    std::string leads = to;  // as the walk read it, or as the file judged holds it
    if (dot_git && pointer_at_record(st, id)) {
      judged[path] = id;  // the user's, moved with its working tree
      return;
    }
    if (dot_git && S_ISREG(st.st_mode)) {
      // Where the file judged leads, read from it (the walk's look by name may have met
      // another one): a worktree the user added meanwhile is theirs (git writes a file,
      // never a link, for one).
      bool replaced = false;
      const auto text =
          read_judged(dir.get(), p.filename().native(), tools::kGitPointerMax, id, replaced);
      if (replaced) return;  // judged again at the next check
      const auto named = text ? tools::git_pointer_text(*text) : std::nullopt;
      if (named && named->starts_with("gitdir: ") && named->size() > 8) {
        leads = resolved((p.parent_path() / named->substr(8)).lexically_normal());
        if (added_by_the_user(path, leads)) {
          judged[path] = id;
          return;
        }
      }
    }
    auto line = set_aside(dir.get(), p.parent_path().native(), p.filename().native(), id,
                          dot_git ? "it is a .git " + std::string(S_ISLNK(st.st_mode) ? "link" : "file") +
                                        " a command made or changed, and it leads git to " +
                                        shown(leads)
                                  : "it leads git to " + shown(leads) +
                                        ", outside the directories the check walks");
    if (!line.empty()) lines.push_back(std::move(line));
  }

  // `path`, where an existing repository leads git (an included configuration, a hooks
  // directory, a hook link's target, a program), absent at the record: set aside once a
  // command makes it.
  void judge_absent(const std::string& path, std::vector<std::string>& lines) {
    const fs::path p(path);
    const base::UniqueFd dir(scope.open_dir(p.parent_path().native()));
    if (dir.get() < 0) return;
    FileId id;
    struct stat st {};
    if (!changed(dir.get(), p.filename().native(), path, id, st)) return;
    auto line = set_aside(dir.get(), p.parent_path().native(), p.filename().native(), id,
                          "an existing repository has git read or run it, and it was not "
                          "there when the run started");
    if (!line.empty()) lines.push_back(std::move(line));
  }

  // A git directory the run made.
  void judge_git_dir(const FoundGit& g, std::vector<std::string>& lines) {
    const base::UniqueFd fd(scope.open_dir(g.dir));
    if (fd.get() < 0) return;
    if (scope.seam) scope.seam(g.dir);
    if (walled(fd.get())) return;
    // A ".git" with no "HEAD" (an empty one) is no repository yet: what it holds is
    // judged all the same, and it is named once git would take it.
    struct stat head {};
    if (::fstatat(fd.get(), "HEAD", &head, AT_SYMLINK_NOFOLLOW) == 0) made.insert(g.dir);
    for (const char* name : {"config", "config.worktree"}) {
      if (auto line = judge_config(fd.get(), g.dir, name); !line.empty()) {
        lines.push_back(std::move(line));
      }
    }
    judge_entries(fd.get(), g.dir, "hooks", "git would run it as a hook", lines);
    for (const char* sub : {"remotes", "branches"}) {
      judge_entries(fd.get(), g.dir, sub, "git would push to and fetch from what it names",
                    lines);
    }
    if (const auto to = tools::git_pointer_target(joined_path(g.dir, "commondir"),
                                                  tools::GitPointer::CommonDir)) {
      judge_pointer(joined_path(g.dir, "commondir"), resolved(*to), lines);
    }
  }
};

GitUserFiles GitUserFiles::from_process() {
  GitUserFiles user;
  const auto var = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
  };
  user.home = var("HOME");
  if (auto global = var("GIT_CONFIG_GLOBAL")) {
    user.global_configs.push_back(std::move(*global));  // git then reads no other
    return user;
  }
  if (auto xdg = var("XDG_CONFIG_HOME")) {
    user.global_configs.push_back(*xdg + "/git/config");
  } else if (user.home) {
    user.global_configs.push_back(*user.home + "/.config/git/config");
  }
  if (user.home) user.global_configs.push_back(*user.home + "/.gitconfig");
  return user;
}

bool is_inert_git_key(const tools::GitConfigEntry& entry) {
  return (!entry.value || !has_control(*entry.value)) &&
         std::any_of(std::begin(kInertKeys), std::end(kInertKeys),
                     [&](const KeyName& k) { return matches(k, entry); });
}

GitAudit::GitAudit(std::unique_ptr<State> state) : state_(std::move(state)) {}
GitAudit::GitAudit(GitAudit&&) noexcept = default;
GitAudit& GitAudit::operator=(GitAudit&&) noexcept = default;
GitAudit::~GitAudit() = default;

GitAuditStats GitAudit::last_stats() const { return state_->last; }
const ExistingGit& GitAudit::existing() const { return state_->existing; }
void GitAudit::list_names_in(std::string dir) { state_->list_in = std::move(dir); }
void GitAudit::set_seam(GitAuditSeam seam) { state_->scope.seam = std::move(seam); }

void GitAudit::held_absent(const std::vector<std::string>& paths) {
  std::erase_if(state_->absent, [&](const std::string& p) {
    return std::find(paths.begin(), paths.end(), p) != paths.end();
  });
}

GitAudit GitAudit::record(const std::vector<SandboxMount>& mounts,
                          const std::vector<std::string>& store_dirs, const HeldDirs& held,
                          GitAuditLimits limits, const GitUserFiles& user) {
  auto state = std::make_unique<State>();
  Scope& scope = state->scope;
  scope.mounts = mounts;
  scope.store_dirs = store_dirs;
  scope.limits = limits;
  scope.user = user;
  std::vector<std::string> walked;
  for (const SandboxMount& m : mounts) {
    if (m.writable && scope.walked(m.path)) walked.push_back(normal_text(m.path));
  }
  std::sort(walked.begin(), walked.end());
  walked.erase(std::unique(walked.begin(), walked.end()), walked.end());
  // A copy of the descriptor the launcher holds: the check keeps its own past the
  // backend's start, when the launcher closes those it bound through.
  const auto hold = [&](const std::string& path, bool walk) {
    const auto it = std::find_if(held.begin(), held.end(), [&](const auto& entry) {
      return !entry.second.empty() && normal_text(entry.first) == path;
    });
    if (it == held.end()) {
      throw std::runtime_error("the writable directory " + shown(path) + " is not held open");
    }
    const int fd = ::fcntl(it->second.front(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      throw std::runtime_error("cannot keep " + shown(path) + " open: " + std::strerror(errno));
    }
    scope.roots.push_back({path, fd, walk});
  };
  for (const std::string& r : walked) {
    const bool nested = std::any_of(walked.begin(), walked.end(), [&](const std::string& o) {
      return o != r && is_within(r, o);
    });
    if (!nested) hold(r, true);
  }
  for (const std::string& s : store_dirs) {
    if (scope.writable(s)) hold(normal_text(s), false);
  }
  const std::unordered_set<std::string> none;
  Walk walk(scope, state->cache, none, limits.directories);
  HardLinks links;
  walk.links = &links;
  walk.run();
  if (!walk.not_walked.empty()) {
    throw std::runtime_error(fmt::format(
        "the writable directories hold more than {} directories, and every git directory among "
        "them must be found to be kept read-only for the run; name fewer or narrower directories "
        "in write_dirs (left:{})",
        limits.directories, named(walk.not_walked)));
  }
  if (!walk.left_git.empty()) {
    throw std::runtime_error(fmt::format(
        "{} git director{} hold more submodules or worktrees, or deeper ones, than the sandbox "
        "looks at ({} entries, {} deep), and each must be kept read-only for the run; name "
        "fewer or narrower directories in write_dirs (left:{})",
        walk.left_git.size(), walk.left_git.size() == 1 ? "y" : "ies", limits.module_entries,
        kModuleDepthMax, named(walk.left_git)));
  }
  state->recorded_dirs = walk.stats.directories_walked;
  state->last = walk.stats;
  ExistingGit& existing = state->existing;
  for (const Root& r : scope.roots) {
    if (r.walked) enclosing_git(r.path, walk.outside);
  }
  std::vector<std::string> wide = walked;
  for (const auto* list : {&walk.found, &walk.outside}) {
    for (const FoundGit& g : *list) wide.insert(wide.end(), g.trees.begin(), g.trees.end());
  }
  Started started(scope, existing, state->absent, links, std::move(wide));
  for (const FoundGit& g : walk.found) {
    if (!scope.writable(g.dir)) continue;
    existing.git_dirs.push_back(g.dir);
    if (!g.worktree) ++existing.repositories;
    started.git_dir(g);
  }
  // A repository whose git directory lies outside (the one the working directory is a
  // subdirectory or a linked worktree of): git reads and runs from the tree what its
  // configuration and hooks name there, as from one inside.
  for (const FoundGit& g : walk.outside) started.git_dir(g);
  // Read in every repository, and by git run anywhere: walled with no repository too.
  started.global();
  std::vector<std::string>& paths = existing.started_paths;
  // The other names of hooks the walk listed before it knew the hooks: listed again,
  // only while a hook misses some.
  size_t again = 0;
  for (const auto& [key, w] : links.wanted) {
    if (HardLinks::missing(w)) again = std::max(again, w.listed_before);
  }
  for (size_t i = 0; i < again && i < links.listed_count(); ++i) {
    const std::string_view dir = links.listed(i);
    const base::UniqueFd fd(scope.open_dir(dir));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) continue;
    const base::UniqueFd listing(open_for_listing(fd.get()));
    if (listing.get() < 0) continue;
    read_entries(listing.get(), [&](std::string_view name, unsigned char type, uint64_t inode) {
      if (type == DT_REG) links.met(st.st_dev, inode, dir, name, i, true);
    });
  }
  for (const auto& [key, w] : links.wanted) paths.insert(paths.end(), w.names.begin(), w.names.end());
  // Each ".git" file or link that leads git from a working tree to its git directory: a
  // command that repointed one would have the user's git run a git directory of its own.
  for (const auto& [path, to] : walk.pointers) {
    if (fs::path(path).filename() == ".git" && scope.writable(path)) paths.push_back(path);
  }
  std::sort(existing.git_dirs.begin(), existing.git_dirs.end());
  for (std::vector<std::string>* list : {&paths, &existing.absent_paths}) {
    std::erase_if(*list, [&](const std::string& p) {
      return std::any_of(existing.git_dirs.begin(), existing.git_dirs.end(),
                         [&](const std::string& d) { return is_within(p, d); });
    });
  }
  for (std::vector<std::string>* list : {&paths, &existing.absent_paths, &state->absent}) {
    std::sort(list->begin(), list->end());
    list->erase(std::unique(list->begin(), list->end()), list->end());
  }
  state->stop.insert(existing.git_dirs.begin(), existing.git_dirs.end());
  state->stop.insert(paths.begin(), paths.end());
  for (const std::string& path : state->stop) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      state->walled_ids.insert(InodeKey::of(st));
    }
  }
  // The ".git" files and links there are now (and the links out of the walk) are the
  // user's; one a command changes is judged.
  // (Known as they are, however recent their times: they were there before any command.)
  for (const auto& [path, to] : walk.pointers) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      state->judged[path] = FileId::of(st, std::numeric_limits<int64_t>::max());
      state->pointers_at_record[InodeKey::of(st)] = state->judged[path];
    }
  }
  return GitAudit(std::move(state));
}

std::vector<std::string> GitAudit::set_aside_changes() {
  State& s = *state_;
  const std::unordered_set<std::string> none;
  Walk walk(s.scope, s.cache, none,
            s.recorded_dirs + s.scope.limits.more_directories);
  walk.record_ = false;
  walk.walled_ = &s.walled_ids;
  walk.run();
  s.last = walk.stats;
  std::vector<std::string> lines;
  for (const auto& [path, to] : walk.pointers) s.judge_pointer(path, to, lines);
  for (const std::string& path : s.absent) s.judge_absent(path, lines);
  for (const FoundGit& g : walk.found) {
    if (s.scope.writable(g.dir)) s.judge_git_dir(g, lines);
  }
  std::vector<std::string> left = std::move(walk.not_walked);
  left.insert(left.end(), walk.left_git.begin(), walk.left_git.end());
  if (!left.empty() && !s.bound_said) {
    // Once a run: the list of one check, in the one file the runs replace.
    s.bound_said = true;
    std::string where;
    if (!s.list_in.empty() && left.size() > kNamesShown) {
      if (const auto file = write_list(s.list_in, kListFile, left)) {
        where = fmt::format(" (all {} are listed in {})", left.size(), shown(*file));
      }
    }
    lines.push_back(fmt::format(
        "sandbox: the git check looks at {} directories and did not look at what commands made "
        "below:{}{}; git there may run what a command left in a repository it made",
        s.recorded_dirs + s.scope.limits.more_directories, named(left), where));
  }
  // A line that a later check would give again is given once.
  std::erase_if(lines, [&](const std::string& line) { return !s.said.insert(line).second; });
  return lines;
}

std::optional<std::string> GitAudit::made_repositories_line() const {
  if (state_->made.empty()) return std::nullopt;
  std::vector<std::string> dirs;
  for (const std::string& dir : state_->made) dirs.push_back(repository_name(dir));
  const size_t n = dirs.size();
  return fmt::format(
      "sandbox: this run made the git {}{}: git acts on what commands left in {} (their "
      "index, their hooks) when you use {}",
      n == 1 ? "repository" : "repositories", named(dirs), n == 1 ? "it" : "them",
      n == 1 ? "it" : "them");
}

}  // namespace vesk::sandbox
