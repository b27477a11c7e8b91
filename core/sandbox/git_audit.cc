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
#include <deque>
#include <filesystem>
#include <functional>
#include <iterator>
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

#include "core/base/fileops.h"
#include "core/base/rename.h"
#include "core/base/text.h"
#include "core/base/tree_file.h"
#include "core/tools/git_dir.h"
#include "core/tools/git_index.h"
#include "core/sandbox/git_modules.h"

namespace vesk::sandbox {
namespace {

namespace fs = std::filesystem;

// The content of a control file is kept (to be put back) up to this size, and up to
// this much in all.
constexpr size_t kKeptFileMax = 256 * 1024;
constexpr size_t kKeptTotalMax = size_t{64} << 20;
// At most this many entries of a hooks directory (samples not counted) are looked at
// one by one; past it, the hooks git runs are looked at by name.
constexpr size_t kHookEntryMax = 4096;
// Includes are followed as deep as git follows them.
constexpr size_t kIncludeDepthMax = 10;
// At most this many of the directories not looked at are named.
constexpr size_t kNamesShown = 8;
// At most this many paths in the commands configurations name are looked at in one
// walk.
constexpr size_t kProgramMax = 1024;
// An index is read for its flagged entries up to this size, and the record keeps at
// most this many bytes of flagged paths of all indexes.
constexpr size_t kIndexMax = size_t{256} << 20;
constexpr size_t kFlaggedTotalMax = size_t{64} << 20;
// A link's target is kept up to this length.
constexpr size_t kLinkMax = 4096;

constexpr std::string_view kAsideSuffix = ".vesk-set-aside";
// A hook by this name is an example git never runs.
constexpr std::string_view kSampleSuffix = ".sample";

// The hooks git runs, each by its name.
constexpr std::string_view kGitHooks[] = {
    "applypatch-msg",  "pre-applypatch",        "post-applypatch",    "pre-commit",
    "pre-merge-commit", "prepare-commit-msg",   "commit-msg",         "post-commit",
    "pre-rebase",      "post-checkout",         "post-merge",         "pre-push",
    "pre-receive",     "update",                "proc-receive",       "post-receive",
    "post-update",     "reference-transaction", "push-to-checkout",   "pre-auto-gc",
    "post-rewrite",    "sendemail-validate",    "fsmonitor-watchman", "p4-changelist",
    "p4-prepare-changelist", "p4-post-changelist", "p4-pre-submit",   "post-index-change",
};

// What a git control file is to git.
enum class Kind {
  Config,   // a configuration: "config", "config.worktree", an included file
  Hook,     // a hooks directory or an entry of one (core.hooksPath's too)
  Head,     // a git directory's "HEAD"
  Pointer,  // a ".git", "commondir", "gitdir"
  Remote,   // an entry of a git directory's "remotes" or "branches" (a remote of old)
  Link,     // a link in a walked directory, which git follows as a directory
  Program,  // a file git runs that a hook link or a configured command leads to
};

std::string shown(std::string_view path) {
  return text::strip_control_sequences(path, text::LineBreaks::Flatten);
}

int64_t nanoseconds(const timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The clock file times are taken from.
int64_t now_ns() {
  timespec t {};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return nanoseconds(t);
}

// Whether times `mtime_ns` and `ctime_ns`, seen at `seen_ns`, were older then than
// `recent_ns`, so that a later change must move one of them.
bool settled(int64_t mtime_ns, int64_t ctime_ns, int64_t seen_ns, int64_t recent_ns) {
  return std::max(mtime_ns, ctime_ns) < seen_ns - recent_ns;
}

// `path` with every link on it resolved as far as it exists, as git would reach it.
std::string resolved(const fs::path& path) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(path, ec);
  if (ec) real = path.lexically_normal();
  return normal_text(real.native());
}

// A name the check gives what it sets aside: git runs nothing by it.
bool is_set_aside_name(std::string_view name) {
  return name.find(kAsideSuffix) != std::string_view::npos;
}

// The keys a configuration may gain in a run without a word: none names a program, a
// file, a directory or a repository (core.worktree names the directory git checks out
// to, cleans and stashes in; a remote's URL is judged by url_names_nothing here).
// `subsection`: the key needs one (any), or has none.
struct InertKey {
  std::string_view section;
  bool subsection;
  std::string_view key;
};
constexpr InertKey kInertKeys[] = {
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

// Whether the remote URL `url` names nothing on this machine: a network scheme git
// speaks itself ("https://", "http://", "ssh://", "git://") or an scp-like
// "[user@]host:path". A local path, "file://", "<helper>::..." and any other
// "<scheme>://" (git runs "git-remote-<scheme>" for it) name a repository or a program
// here; so does a host or path starting with "-", which ssh would take for an option.
bool url_names_nothing(std::string_view url) {
  const auto scheme_char = [](char c, bool first) {
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return alpha || (!first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
  };
  size_t n = 0;
  while (n < url.size() && scheme_char(url[n], n == 0)) ++n;
  if (url.substr(n).starts_with("::")) return false;  // a transport helper
  std::string_view host;
  std::string_view path;
  if (url.substr(n).starts_with("://")) {
    constexpr std::string_view kNetwork[] = {"https", "http", "ssh", "git", "git+ssh", "ssh+git"};
    const std::string_view scheme = url.substr(0, n);
    if (std::find(std::begin(kNetwork), std::end(kNetwork), scheme) == std::end(kNetwork)) {
      return false;
    }
    const std::string_view rest = url.substr(n + 3);
    host = rest.substr(0, rest.find('/'));
    path = rest.substr(host.size());
    while (path.starts_with('/')) path.remove_prefix(1);
  } else {
    // git takes a colon before any slash for an scp-like address, and anything else
    // for a local path.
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

// The keys whose value is a command git runs (by itself, or at a command the user
// types): each path in it that lies in a writable directory is a program git runs,
// compared as a hook is. `subsection`: the key needs one (any), or has none; an empty
// key stands for any key of the section.
constexpr InertKey kProgramKeys[] = {
    {"core", false, "fsmonitor"},     {"core", false, "sshcommand"},
    {"core", false, "editor"},        {"core", false, "pager"},
    {"core", false, "askpass"},       {"core", false, "gitproxy"},
    {"sequence", false, "editor"},    {"diff", false, "external"},
    {"diff", true, "command"},        {"diff", true, "textconv"},
    {"merge", true, "driver"},        {"filter", true, "clean"},
    {"filter", true, "smudge"},       {"filter", true, "process"},
    {"credential", false, "helper"},  {"credential", true, "helper"},
    {"gpg", false, "program"},        {"gpg", true, "program"},
    {"pager", false, ""},             {"interactive", false, "difffilter"},
    {"uploadpack", false, "packobjectshook"},
    {"alias", false, ""},  // an alias starting with "!" is a shell command
};

bool is_program_key(const tools::GitConfigEntry& e) {
  return std::any_of(std::begin(kProgramKeys), std::end(kProgramKeys), [&](const InertKey& k) {
    return k.section == e.section && (k.key.empty() || k.key == e.key) &&
           k.subsection == !e.subsection.empty();
  });
}

// Whether `e` is a command git runs: an alias only when it starts with "!", a
// credential helper only then or as an absolute path (else git runs its own
// "git credential-<name>" with the rest for arguments).
bool runs_a_command(const tools::GitConfigEntry& e) {
  if (!e.value || !is_program_key(e)) return false;
  if (e.section == "alias") return e.value->starts_with('!');
  if (e.section == "credential") return e.value->starts_with('!') || e.value->starts_with('/');
  return true;
}

// The words of the command `value` that may be paths of programs (or of scripts a
// program runs): the shell's separators and quotes taken away, those holding a "/" that
// are no option.
std::vector<std::string> command_paths(std::string_view value) {
  std::vector<std::string> out;
  std::string word;
  const auto end_word = [&] {
    if (word.find('/') != std::string::npos && !word.starts_with('-')) out.push_back(std::move(word));
    word.clear();
  };
  for (const char c : value) {
    if (c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' ||
        c == ')' || c == '<' || c == '>' || c == '`') {
      end_word();
    } else if (c != '\'' && c != '"' && !(c == '!' && word.empty())) {
      word.push_back(c);
    }
  }
  end_word();
  return out;
}

// A file as seen by lstat, with its content when it is a small regular file (or a
// link's target).
struct FileState {
  bool exists = false;
  uint32_t mode = 0;
  uint64_t device = 0, inode = 0;
  int64_t size = 0, mtime_ns = 0, ctime_ns = 0;
  std::optional<std::string> content;

  // Equal when lstat says nothing changed: the change time cannot be set back.
  bool same_as(const FileState& other) const {
    if (exists != other.exists) return false;
    if (!exists) return true;
    return mode == other.mode && device == other.device && inode == other.inode &&
           size == other.size && mtime_ns == other.mtime_ns && ctime_ns == other.ctime_ns &&
           (!content || !other.content || *content == *other.content);
  }
};

struct ControlFile {
  Kind kind = Kind::Pointer;
  FileState state;
  // Where a ".git" file or link, or a "commondir", leads git, links resolved.
  std::optional<std::string> target;
  // The directory a link in the tree leads to (device and inode), when it leads to one.
  std::optional<std::pair<uint64_t, uint64_t>> leads_to;
  // When `state` was taken (the clock before lstat).
  int64_t seen_ns = 0;
};

// What a configuration names that the walk follows, parsed once a walk.
struct ParsedConfig {
  // The include paths (true) and hooks paths (false) it gives, in order.
  std::vector<std::pair<bool, std::string>> names;
  // The commands it has git run (runs_a_command), each once, in order.
  std::vector<std::string> commands;
  // Its last non-empty `core.worktree`.
  std::optional<std::string> work_tree;
  // Whether it has git read "config.worktree" too (`extensions.worktreeConfig`).
  bool worktree_config = false;
};

// A directory as the walk listed it: what of its entries the walk uses.
struct ListedDir {
  uint64_t device = 0, inode = 0;
  int64_t mtime_ns = 0, ctime_ns = 0;
  int64_t listed_ns = 0;  // 0: its identity unknown, listed again at every walk
  uint64_t walk = 0;      // the last walk that entered it
  std::vector<std::string> subdirs;
  std::vector<std::string> links;  // links, but names the check gave what it set aside
  bool dot_git = false, head = false, objects = false, refs = false, commondir = false;

  // Whether `st` shows the directory as it was listed.
  bool unchanged(const struct stat& st, int64_t recent_ns) const {
    return listed_ns != 0 && S_ISDIR(st.st_mode) && st.st_dev == device &&
           st.st_ino == inode && nanoseconds(st.st_mtim) == mtime_ns &&
           nanoseconds(st.st_ctim) == ctime_ns &&
           settled(mtime_ns, ctime_ns, listed_ns, recent_ns);
  }
};

// What one walk leaves the next: the directories it entered, and the control files it
// looked at (their content taken over where they did not change). The directories stay
// in place from walk to walk (a walk of a tree that did not change allocates nothing for
// them); those the last walk did not enter are dropped at its end.
struct WalkCache {
  std::unordered_map<std::string, ListedDir> dirs;
  std::unordered_map<std::string, ControlFile> files;
  uint64_t walks = 0;
};

// Directories by device and inode, sorted once all are in.
class DirIds {
 public:
  void reserve(size_t n) { ids_.reserve(n); }
  void add(std::pair<uint64_t, uint64_t> id) { ids_.push_back(id); }
  void seal() {
    std::sort(ids_.begin(), ids_.end());
    ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
  }
  bool contains(std::pair<uint64_t, uint64_t> id) const {
    return std::binary_search(ids_.begin(), ids_.end(), id);
  }

 private:
  std::vector<std::pair<uint64_t, uint64_t>> ids_;
};

// A git directory's index: when it last changed, and (read at the record, and again
// when it changed) the paths of its entries that git passes over in the working tree
// (assume-unchanged, skip-worktree).
struct IndexState {
  uint64_t device = 0, inode = 0;
  int64_t size = 0, mtime_ns = 0, ctime_ns = 0;
  std::optional<std::vector<std::string>> flagged;

  bool same_as(const IndexState& o) const {
    return device == o.device && inode == o.inode && size == o.size && mtime_ns == o.mtime_ns &&
           ctime_ns == o.ctime_ns;
  }
};

// The git control files below the writable directories at one moment.
struct Snapshot {
  std::map<std::string, ControlFile> files;
  // The index of each git directory recorded, by its path.
  std::map<std::string, IndexState> indexes;
  // The directories the walk did not enter (its bound reached), and how many it did.
  std::vector<std::string> not_walked;
  size_t walked = 0;
  // The directories the walk entered, by device and inode.
  DirIds entered;
  // The git directories recorded that git takes for one.
  std::set<std::string> taken_git_dirs;
  // The git directories, and the "modules" and "worktrees" directories, left unread
  // past their bounds.
  std::vector<std::string> not_checked;
  // The configurations left unparsed past the bound on bytes parsed, in walk order.
  std::vector<std::string> unparsed;
  std::unordered_set<std::string> unparsed_set;
  GitAuditStats stats;
};

// A writable directory, held open from the record on: everything the check changes is
// reached from one of these with no link at any step.
struct Root {
  std::string path;
  int fd = -1;
  bool walked = false;  // walked for repositories (a store directory is not)
};

// What the check covers.
struct Scope {
  std::vector<SandboxMount> mounts;
  std::vector<std::string> store_dirs;
  std::vector<Root> roots;
  GitAuditLimits limits;
  GitUserFiles user;
  GitAuditSeams seams;

  // Whether a command could write `path`.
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
  // The innermost root `path` lies in.
  const Root* root_of(std::string_view path) const {
    const Root* best = nullptr;
    for (const Root& r : roots) {
      if (is_within(path, r.path) && (!best || r.path.size() > best->path.size())) best = &r;
    }
    return best;
  }
  // The directory `dir`, reached from its root with no link on the way, as an O_PATH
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

// The regular file `name` in the directory `dir_fd` of at most `max` bytes, read
// without following a link at its name and never blocking on a FIFO.
std::optional<std::string> read_at(int dir_fd, const std::string& name, size_t max) {
  const base::UniqueFd fd(
      ::openat(dir_fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string out;
  char buf[65536];
  while (out.size() <= max) {
    const ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, max + 1 - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  if (out.size() > max) return std::nullopt;
  return out;
}

// The flagged entries of the index "index" in the git directory held as `dir_fd`, their
// paths taking at most `max_bytes`.
std::optional<std::vector<std::string>> flagged_entries(int dir_fd, size_t max_bytes) {
  const auto content = read_at(dir_fd, "index", kIndexMax);
  if (!content) return std::nullopt;
  auto paths = tools::git_index_flagged_paths(*content, max_bytes);
  if (paths) std::sort(paths->begin(), paths->end());
  return paths;
}

// lstat's view of `name` in `dir_fd`, with the content of a small regular file (up to
// what `kept` leaves) or a link's target. The content of `known` (the same file at the
// last walk, or null) is taken over, not read again, when lstat shows it unchanged and
// its times were not `recent_ns` close to that look; `reads` counts the files read.
FileState state_at(int dir_fd, const std::string& name, size_t& kept, ControlFile* known,
                   int64_t recent_ns, size_t& reads) {
  FileState s;
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return s;
  s.exists = true;
  s.mode = st.st_mode;
  s.device = st.st_dev;
  s.inode = st.st_ino;
  s.size = st.st_size;
  s.mtime_ns = nanoseconds(st.st_mtim);
  s.ctime_ns = nanoseconds(st.st_ctim);
  if (known && known->state.exists && known->state.content && known->state.mode == s.mode &&
      known->state.device == s.device && known->state.inode == s.inode &&
      known->state.size == s.size && known->state.mtime_ns == s.mtime_ns &&
      known->state.ctime_ns == s.ctime_ns &&
      settled(s.mtime_ns, s.ctime_ns, known->seen_ns, recent_ns) &&
      (S_ISLNK(s.mode) || kept + known->state.content->size() <= kKeptTotalMax)) {
    if (!S_ISLNK(s.mode)) kept += known->state.content->size();
    s.content = std::move(known->state.content);
    known->state.content.reset();
    return s;
  }
  if (S_ISLNK(st.st_mode)) {
    ++reads;
    std::string target(kLinkMax, '\0');
    const ssize_t n = ::readlinkat(dir_fd, name.c_str(), target.data(), target.size());
    if (n >= 0) {
      target.resize(static_cast<size_t>(n));
      s.content = std::move(target);
    }
  } else if (S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) <= kKeptFileMax &&
             kept + static_cast<size_t>(st.st_size) <= kKeptTotalMax) {
    ++reads;
    s.content = read_at(dir_fd, name, kKeptFileMax);
    if (s.content) kept += s.content->size();
  }
  return s;
}

// An entry of a directory listing, with its type as readdir gives it (DT_*).
struct Entry {
  std::string name;
  unsigned char type;
};

// The entries of the directory held as `dir_fd`; nothing when it cannot be listed.
std::optional<std::vector<Entry>> list_dir(int dir_fd) {
  const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return std::nullopt;
  }
  const base::DirHandle held(dir);
  std::vector<Entry> out;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
      }
    }
    out.push_back({std::string(name), type});
  }
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

// While it lives, the directory held as `fd` grants its owner `needed` (to list it, to
// add and remove names): a command may have taken that from a directory it made or
// owns (the same user) to hide a git directory in it or keep a file in place. The mode
// it had is given back at the end. The mode is changed through the descriptor, so it
// is always that of the directory held.
class ModeLent {
 public:
  ModeLent(int fd, mode_t needed) : fd_(fd) {
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) return;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & needed) == needed) {
      return;  // the common case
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

// The working tree a git directory's configuration names (`core.worktree`, taken from
// the git directory), if any: that of "config", or that of "config.worktree" where
// `extensions.worktreeConfig` has git read it, which then wins.
std::optional<std::string> configured_work_tree(const std::string& git_dir,
                                                const ParsedConfig* config,
                                                const ParsedConfig* worktree_config) {
  std::optional<std::string> tree;
  if (config && config->work_tree) tree = resolved(fs::path(git_dir) / *config->work_tree);
  if (config && config->worktree_config && worktree_config && worktree_config->work_tree) {
    tree = resolved(fs::path(git_dir) / *worktree_config->work_tree);
  }
  return tree;
}

// What of `entries` the walk follows.
ParsedConfig names_of(const std::vector<tools::GitConfigEntry>& entries) {
  ParsedConfig out;
  std::set<std::pair<bool, std::string>> given;
  std::set<std::string> commands;
  for (const tools::GitConfigEntry& e : entries) {
    const bool core = e.section == "core" && e.subsection.empty();
    if (e.subsection.empty() && e.section == "extensions" && e.key == "worktreeconfig") {
      const std::string v = e.value.value_or("true");
      out.worktree_config = v == "true" || v == "yes" || v == "on" || v == "1";
    }
    if (!e.value || e.value->empty()) continue;
    if (runs_a_command(e)) {
      if (commands.insert(*e.value).second) out.commands.push_back(*e.value);
      continue;
    }
    if (core && e.key == "worktree") out.work_tree = *e.value;
    const bool include = e.key == "path" && (e.section == "include" || e.section == "includeif");
    const bool hooks = core && e.key == "hookspath";
    if (!include && !hooks) continue;
    // The same path given again leads nowhere new.
    if (given.emplace(include, *e.value).second) out.names.emplace_back(include, *e.value);
  }
  return out;
}

// Gathers the control files below the writable directories.
class Gatherer {
 public:
  // `cache` holds what the last walk saw; it is left holding what this one lists.
  Gatherer(const Scope& scope, WalkCache& cache)
      : scope_(scope), cache_(cache), walk_(++cache.walks) {}

  // Walks breadth first from the walked roots, at most `bound` directories, entering
  // none of `stop`.
  void walk(size_t bound, const std::set<std::string>& stop) {
    std::deque<std::string> todo;
    snap_.entered.reserve(cache_.dirs.size());
    for (const Root& r : scope_.roots) {
      if (r.walked) todo.push_back(r.path);
    }
    while (!todo.empty()) {
      std::string dir = std::move(todo.front());
      todo.pop_front();
      if (stop.contains(dir) || snap_.walked >= bound) {
        snap_.not_walked.push_back(std::move(dir));
        continue;
      }
      ++snap_.walked;
      ++snap_.stats.directories_walked;
      visit(dir, todo);
    }
    snap_.entered.seal();
    record_links();
  }

  // The user's global configuration, where it leads.
  void user_files() {
    for (const std::string& file : scope_.user.global_configs) {
      config_file(resolved(file), {}, 0);
    }
  }

  // Calls `f` with the descriptor of the directory `dir` (reached with no link) and each
  // of its entries in name order, until it returns false.
  template <typename F>
  void for_each_entry(const std::string& dir, F&& f) const {
    const base::UniqueFd fd(scope_.open_dir(dir));
    if (fd.get() < 0) return;
    const auto list = list_dir(fd.get());
    if (!list) return;
    for (const Entry& e : *list) {
      if (!f(fd.get(), e)) return;
    }
  }

  // The files `before` holds that this walk did not reach: looked at where they were,
  // so that one whose pointer changed is still compared, and one gone is known.
  void again(const Snapshot& before) {
    for (const auto& [path, file] : before.files) record(path, file.kind);
  }

  Snapshot take() {
    // Each directory is entered once a walk: when as many are known as were entered,
    // none is left over.
    if (entered_ != cache_.dirs.size()) {
      std::erase_if(cache_.dirs, [&](const auto& entry) { return entry.second.walk != walk_; });
    }
    return std::move(snap_);
  }

 private:
  // `name` in the directory `dir` held as `dir_fd`, recorded once.
  ControlFile* record_at(int dir_fd, const std::string& dir, const std::string& name,
                         Kind kind) {
    const std::string path = joined_path(dir, name);
    if (ControlFile* f = recorded(path, kind)) return f;
    const auto known = cache_.files.find(path);
    const int64_t seen = now_ns();
    FileState state =
        state_at(dir_fd, name, kept_, known == cache_.files.end() ? nullptr : &known->second,
                 scope_.limits.recent_ns, snap_.stats.control_files_read);
    return &snap_.files.emplace(path, ControlFile{kind, std::move(state), {}, {}, seen})
                .first->second;
  }

  // `path` if recorded already, as `kind`: a link listed in the walk that git reads as
  // a control file is judged as one, and an entry of a hooks directory a hook link leads
  // to as what git runs, whatever its name.
  ControlFile* recorded(const std::string& path, Kind kind) {
    const auto found = snap_.files.find(path);
    if (found == snap_.files.end()) return nullptr;
    Kind& was = found->second.kind;
    if (was == Kind::Link || (was == Kind::Hook && kind == Kind::Program)) was = kind;
    return &found->second;
  }

  // `path` recorded once, reached from its root with no link; null when it cannot be.
  ControlFile* record(const std::string& path, Kind kind) {
    if (ControlFile* f = recorded(path, kind)) return f;
    const fs::path p(path);
    const base::UniqueFd dir(scope_.open_dir(p.parent_path().native()));
    if (dir.get() < 0) return nullptr;
    return record_at(dir.get(), p.parent_path().native(), p.filename().native(), kind);
  }

  // One directory of the walk: its ".git", itself when it may be a git directory, and
  // its subdirectories queued. It is listed again only when it changed since the last
  // walk listed it; its control files are looked at every time.
  void visit(const std::string& dir, std::deque<std::string>& todo) {
    std::optional<base::UniqueFd> fd;
    const ListedDir* seen = known(dir);
    if (!seen) {
      fd.emplace(scope_.open_dir(dir));
      if (fd->get() < 0) return;  // gone, or reached only through a link now
      seen = list(fd->get(), dir);
      if (!seen) return;
    }
    if (seen->listed_ns != 0) snap_.entered.add({seen->device, seen->inode});
    if (!fd && (seen->dot_git || !seen->links.empty())) {
      fd.emplace(scope_.open_dir(dir));
      if (fd->get() < 0) return;
    }
    // git follows a link as the directory it leads to, which the walk may not enter.
    for (const std::string& name : seen->links) link(fd->get(), dir, name);
    if (seen->dot_git) dot_git_entry(fd->get(), dir);
    const bool maybe_git_dir =
        seen->head && ((seen->objects && seen->refs) || seen->commondir);
    if (maybe_git_dir) git_dir(dir, {}, 0);
    // A git directory's object store holds no control file and may be large; where
    // "HEAD" is not valid, git takes the directory for none, and so what lies below
    // "objects" for a repository of its own.
    const bool skip_objects = maybe_git_dir && tools::is_git_directory(dir);
    for (const std::string& name : seen->subdirs) {
      if (skip_objects && name == "objects") continue;
      std::string sub = joined_path(dir, name);
      if (scope_.walked(sub)) todo.push_back(std::move(sub));
    }
  }

  // `dir` as the last walk listed it, when it has not changed since (looked at by its
  // path from its root: a directory of the same identity is the same directory, however
  // it is reached now, and nothing is read or changed through that path).
  const ListedDir* known(const std::string& dir) {
    const auto found = cache_.dirs.find(dir);
    if (found == cache_.dirs.end()) return nullptr;
    const Root* root = scope_.root_of(dir);
    if (!root || root->fd < 0) return nullptr;
    // The path below the root: a tail of `dir`, so ended by its terminating null.
    const char* rel = dir.c_str() + std::min(dir.size(), root->path.size());
    while (*rel == '/') ++rel;
    struct stat st {};
    if (::fstatat(root->fd, rel, &st, AT_SYMLINK_NOFOLLOW | (*rel ? 0 : AT_EMPTY_PATH)) != 0 ||
        !found->second.unchanged(st, scope_.limits.recent_ns)) {
      return nullptr;  // listed again, or dropped at the walk's end
    }
    found->second.walk = walk_;
    ++entered_;
    return &found->second;
  }

  // `dir`, held as `fd`, listed: null when it cannot be (then named as not looked at).
  const ListedDir* list(int fd, const std::string& dir) {
    const int64_t at = now_ns();
    const ModeLent lent(fd, S_IRUSR | S_IXUSR);
    // Its identity and times before it is listed: a change while it is listed moves them
    // past what was seen.
    ListedDir d;
    struct stat self {};
    if (::fstat(fd, &self) == 0) {
      d.device = self.st_dev;
      d.inode = self.st_ino;
      d.mtime_ns = nanoseconds(self.st_mtim);
      d.ctime_ns = nanoseconds(self.st_ctim);
      d.listed_ns = at;
    }
    const auto entries = list_dir(fd);
    if (!entries) {
      snap_.not_walked.push_back(dir);  // one it cannot list is one it did not look at
      return nullptr;
    }
    ++snap_.stats.directories_listed;
    for (const Entry& e : *entries) {
      if (e.name == ".git") {
        d.dot_git = true;
        continue;
      }
      if (e.type == DT_LNK && !is_set_aside_name(e.name)) d.links.push_back(e.name);
      // git takes "objects" and "refs" for what they lead to (a link, even a file it may
      // search), so any entry by these names counts.
      if (e.name == "HEAD") d.head = true;
      if (e.name == "commondir") d.commondir = true;
      if (e.name == "objects") d.objects = true;
      if (e.name == "refs") d.refs = true;
      if (e.type == DT_DIR) d.subdirs.push_back(e.name);
    }
    d.walk = walk_;
    ++entered_;
    return &(cache_.dirs[dir] = std::move(d));
  }

  // The link `name` in the walked directory `dir` (held as `dir_fd`), noted when it
  // leads to a directory.
  void link(int dir_fd, const std::string& dir, const std::string& name) {
    struct stat to {};
    if (::fstatat(dir_fd, name.c_str(), &to, 0) == 0 && S_ISDIR(to.st_mode)) {
      links_.push_back({joined_path(dir, name), {to.st_dev, to.st_ino}});
    }
  }

  // The links noted in the walk that lead to a directory it did not enter, recorded:
  // only those may lead git where no one looked (a tree of packages holds thousands of
  // links to directories the walk enters, which cost nothing more than their note).
  void record_links() {
    for (auto& [path, to] : links_) {
      if (snap_.entered.contains(to) || snap_.files.contains(path)) continue;
      ControlFile* f = record(path, Kind::Link);
      if (f && f->kind == Kind::Link) f->leads_to = to;
    }
    links_.clear();
  }

  // The ".git" of the working tree `tree` (held as `tree_fd`), and the git directory it
  // is or leads to, wherever that lies.
  void dot_git_entry(int tree_fd, const std::string& tree) {
    ControlFile* f = record_at(tree_fd, tree, ".git", Kind::Pointer);
    if (!f->state.exists) return;
    const std::string path = joined_path(tree, ".git");
    if (S_ISDIR(f->state.mode)) {
      git_dir(path, {tree}, 0);
      return;
    }
    // A link or a gitfile (or a link to one), read as git reads it.
    const std::optional<fs::path> to = tools::git_dir_of(path);
    if (!to) return;
    const std::string real = resolved(*to);
    f->target = real;
    if (scope_.writable(real)) git_dir(real, {tree}, 0);
  }

  // A git directory: its configuration and what it names, its hooks, "HEAD", the
  // files leading elsewhere, and its submodules' and worktrees' git directories.
  // `trees` are the working trees git uses it with (where a relative hooks path is
  // taken from); none: the one its configuration names, or itself.
  void git_dir(const std::string& dir, const std::vector<std::string>& trees, size_t depth) {
    if (!git_dirs_seen_.insert(dir).second) {
      // Reached again from another working tree (the common directory of a linked
      // worktree): its configuration is read with that tree too.
      if (!trees.empty()) config_file(joined_path(dir, "config"), trees, 0);
      return;
    }
    if (git_dirs_seen_.size() > scope_.limits.git_dirs) {
      snap_.not_checked.push_back(dir);
      return;
    }
    const base::UniqueFd fd(scope_.open_dir(dir));
    if (fd.get() < 0) return;
    if (tools::is_git_directory(dir)) snap_.taken_git_dirs.insert(dir);
    record_at(fd.get(), dir, "HEAD", Kind::Head);
    index_of(fd.get(), dir);
    record_at(fd.get(), dir, "gitdir", Kind::Pointer);
    ControlFile* common = record_at(fd.get(), dir, "commondir", Kind::Pointer);
    // git takes the working tree `core.worktree` names over the one it came from, and
    // resolves a relative hooks path or command there: both are looked at.
    std::vector<std::string> own_trees = trees;
    const std::optional<std::string> configured =
        configured_work_tree(dir, parsed_config(joined_path(dir, "config")),
                             parsed_config(joined_path(dir, "config.worktree")));
    if (configured && std::find(own_trees.begin(), own_trees.end(), *configured) == own_trees.end()) {
      own_trees.push_back(*configured);
    }
    if (own_trees.empty()) own_trees.push_back(dir);
    hooks_dir(joined_path(dir, "hooks"));
    for (const char* name : {"remotes", "branches"}) remote_files(fd.get(), dir, name);
    for (const char* name : {"config", "config.worktree"}) {
      config_file(joined_path(dir, name), own_trees, 0);
    }
    if (common->state.exists) {
      if (const auto to = tools::git_pointer_target(joined_path(dir, "commondir"), tools::GitPointer::CommonDir)) {
        const std::string real = resolved(*to);
        common->target = real;
        if (scope_.writable(real)) git_dir(real, own_trees, depth + 1);
      }
    }
    submodules_and_worktrees(fd.get(), dir, depth);
  }

  // The git directories of the submodules ("modules/<name>", a name may hold slashes)
  // and of the linked worktrees ("worktrees/<name>", each with the working tree its
  // "gitdir" names) of the git directory `dir` (held as `dir_fd`), `depth` git
  // directories down; the directories the walk left are named.
  void submodules_and_worktrees(int dir_fd, const std::string& dir, size_t depth) {
    GitModuleWalk walk;
    walk.submodules(dir_fd, dir, depth,
                    [&](int, const std::string& sub) { git_dir(sub, {}, depth + 1); });
    walk.worktrees(dir_fd, dir, depth, [&](int fd, const std::string& wt) {
      std::vector<std::string> trees;
      if (const auto named = read_at(fd, "gitdir", tools::kGitPointerMax)) {
        if (const auto text = tools::git_pointer_text(*named); text && !text->empty()) {
          trees.push_back(resolved((fs::path(wt) / *text).parent_path()));
        }
      }
      git_dir(wt, trees, depth + 1);
    });
    snap_.not_checked.insert(snap_.not_checked.end(), walk.left().begin(), walk.left().end());
  }

  // The remotes of old a git directory `dir` (held as `dir_fd`) keeps as files in its
  // "remotes" and "branches": git pushes to and fetches from the URL each names where
  // its configuration names no remote of that name.
  void remote_files(int dir_fd, const std::string& dir, const char* name) {
    struct stat st {};
    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
      record_at(dir_fd, dir, name, Kind::Remote);  // a link git would list instead
      return;
    }
    const std::string at = joined_path(dir, name);
    size_t entries = 0;
    for_each_entry(at, [&](int fd, const Entry& e) {
      if (++entries > kModuleEntryMax) {
        snap_.not_checked.push_back(at);
        return false;
      }
      // A name the check gave what it set aside is no remote git reads.
      if (!is_set_aside_name(e.name)) record_at(fd, at, e.name, Kind::Remote);
      return true;
    });
  }

  // A hooks directory and each hook in it.
  void hooks_dir(const std::string& dir) {
    record(dir, Kind::Hook);
    size_t hooks = 0;
    for_each_entry(dir, [&](int fd, const Entry& e) {
      // An example, or a name the check gave what it set aside: git runs neither.
      if (e.name.ends_with(kSampleSuffix) || is_set_aside_name(e.name)) return true;
      if (++hooks > kHookEntryMax) {
        for (std::string_view name : kGitHooks) {
          const ControlFile* f = record_at(fd, dir, std::string(name), Kind::Hook);
          if (S_ISLNK(f->state.mode)) program(joined_path(dir, name));
        }
        return false;
      }
      const ControlFile* f = record_at(fd, dir, e.name, Kind::Hook);
      // git runs what a hook link leads to (a script of the tree, shared this way).
      if (S_ISLNK(f->state.mode)) program(joined_path(dir, e.name));
      return true;
    });
  }

  // The index of the git directory `dir` (held as `dir_fd`), when it has one: its
  // flagged entries read at the record, its change times only after.
  void index_of(int dir_fd, const std::string& dir) {
    struct stat st {};
    if (::fstatat(dir_fd, "index", &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
    IndexState& ix = snap_.indexes[joined_path(dir, "index")];
    ix = {st.st_dev, st.st_ino, st.st_size, nanoseconds(st.st_mtim), nanoseconds(st.st_ctim), {}};
    if (!read_indexes) return;
    ix.flagged = flagged_entries(dir_fd, std::min(flagged_left_, tools::kGitIndexFlaggedMax));
    if (!ix.flagged) return;
    for (const std::string& p : *ix.flagged) flagged_left_ -= p.size() + 1;
  }

 public:
  // Whether the indexes are read for their flagged entries (at the record).
  bool read_indexes = false;

 private:
  // The file git runs as `path` (a link, or a command's word), recorded where it lies
  // below a writable directory, links resolved.
  void program(const fs::path& path) {
    const std::string real = resolved(path);
    if (scope_.writable(real)) record(real, Kind::Program);
  }

  // The programs the command `value` of a configuration names by a path: absolute, from
  // "~/", or relative to each of `trees` (where git runs it).
  void programs(std::string_view value, const std::vector<std::string>& trees) {
    for (const std::string& word : command_paths(value)) {
      if (++programs_ > kProgramMax) return;
      if (word.starts_with("~/")) {
        if (scope_.user.home) program(fs::path(*scope_.user.home) / word.substr(2));
      } else if (word.starts_with('/')) {
        program(word);
      } else {
        for (const std::string& t : trees) program(fs::path(t) / word);
      }
    }
  }

  // A configuration file, and the files it includes and the hooks directory it names,
  // wherever they lead; what of it lies where a command could write it is recorded, the
  // rest read only for what it names. A relative hooks path is taken from each of
  // `trees`.
  void config_file(const std::string& path, const std::vector<std::string>& trees,
                   size_t depth) {
    std::string key = path;
    for (const std::string& t : trees) key += "\n" + t;
    if (depth > kIncludeDepthMax || !configs_seen_.insert(key).second) return;
    const ParsedConfig* config = parsed_config(path);
    if (!config) return;
    for (const std::string& command : config->commands) programs(command, trees);
    for (const auto& [include, value] : config->names) {
      std::vector<fs::path> targets;
      if (value.starts_with("~/")) {
        if (scope_.user.home) targets.push_back(fs::path(*scope_.user.home) / value.substr(2));
      } else if (fs::path(value).is_absolute()) {
        targets.emplace_back(value);
      } else if (include) {
        targets.push_back(fs::path(path).parent_path() / value);
      } else {
        for (const std::string& t : trees) targets.push_back(fs::path(t) / value);
      }
      for (const fs::path& t : targets) {
        const std::string real = resolved(t);
        if (include) {
          config_file(real, trees, depth + 1);
        } else if (scope_.writable(real)) {
          hooks_dir(real);
        }
      }
    }
  }

  // The configuration `path` parsed, once a walk (from the record where it lies below a
  // writable directory, else read where it leads): null when it cannot be read, git would
  // refuse it, or the bound on bytes parsed leaves it unparsed (named).
  const ParsedConfig* parsed_config(const std::string& path) {
    if (const auto found = parsed_.find(path); found != parsed_.end()) {
      return found->second ? &*found->second : nullptr;
    }
    if (snap_.unparsed_set.contains(path)) return nullptr;
    std::optional<std::string> read;
    const std::string* content = nullptr;
    if (scope_.writable(path)) {
      if (const ControlFile* f = record(path, Kind::Config); f && f->state.content) {
        content = &*f->state.content;
      } else if (f && f->state.exists && S_ISREG(f->state.mode)) {
        // Too large to be kept, yet git reads it: read for what it names, as far as git
        // reads a configuration; past that it is named as left unparsed.
        const fs::path p(path);
        const base::UniqueFd dir(scope_.open_dir(p.parent_path().native()));
        if (dir.get() >= 0) read = read_at(dir.get(), p.filename().native(), tools::kGitConfigMax);
        if (read) {
          content = &*read;
        } else {
          snap_.unparsed.push_back(path);
          snap_.unparsed_set.insert(path);
          return nullptr;
        }
      }
    } else {
      read = tools::read_git_file(path, tools::kGitConfigMax, true);
      if (read) content = &*read;
    }
    if (content && content->size() > scope_.limits.config_bytes - snap_.stats.config_bytes_parsed) {
      snap_.unparsed.push_back(path);
      snap_.unparsed_set.insert(path);
      return nullptr;
    }
    std::optional<ParsedConfig>& out = parsed_[path];
    if (!content) return nullptr;
    ++snap_.stats.configs_parsed;
    snap_.stats.config_bytes_parsed += content->size();
    if (const auto entries = tools::parse_git_config(*content)) out = names_of(*entries);
    return out ? &*out : nullptr;
  }

  const Scope& scope_;
  WalkCache& cache_;
  Snapshot snap_;
  uint64_t walk_;
  size_t entered_ = 0;  // the directories of `cache_` entered by this walk
  std::unordered_map<std::string, std::optional<ParsedConfig>> parsed_;
  std::set<std::string> git_dirs_seen_;
  std::set<std::string> configs_seen_;
  std::vector<std::pair<std::string, std::pair<uint64_t, uint64_t>>> links_;
  size_t kept_ = 0;
  size_t programs_ = 0;
  size_t flagged_left_ = kFlaggedTotalMax;
};

Snapshot gather(const Scope& scope, size_t bound, const std::set<std::string>& stop,
                const Snapshot* before, WalkCache& cache) {
  Gatherer g(scope, cache);
  g.read_indexes = before == nullptr;
  g.walk(bound, stop);
  g.user_files();
  if (before) g.again(*before);
  return g.take();
}

// Whether `e` names a repository only on another machine: a remote's or a submodule's
// URL with a network scheme, a branch's "remote" naming "." (the repository itself), a
// remote that `all` gives a URL, or such a URL (git takes any other value for a URL, and
// pushes there).
bool names_a_remote_repository(const tools::GitConfigEntry& e,
                               const std::vector<tools::GitConfigEntry>& all) {
  if (e.subsection.empty() || !e.value) return false;
  if ((e.section == "remote" && (e.key == "url" || e.key == "pushurl")) ||
      (e.section == "submodule" && e.key == "url")) {
    return url_names_nothing(*e.value);
  }
  if (e.section != "branch" || e.key != "remote") return false;
  if (*e.value == "." || url_names_nothing(*e.value)) return true;
  return std::any_of(all.begin(), all.end(), [&](const tools::GitConfigEntry& r) {
    return r.section == "remote" && r.subsection == *e.value && r.key == "url" && r.value &&
           !r.value->empty();
  });
}

// Why a configuration made or changed is set aside: the keys it gained that are not
// inert. Nothing when it is harmless.
std::optional<std::string> config_reason(const FileState& after, const FileState* before) {
  if (!S_ISREG(after.mode)) return "it is no regular file any more";
  if (!after.content) return "it is too large, or cannot be read, to be checked";
  const auto now = tools::parse_git_config(*after.content);
  if (!now) return "it does not read as a git configuration";
  std::vector<tools::GitConfigEntry> was;
  if (before && before->exists && before->content) {
    if (auto parsed = tools::parse_git_config(*before->content)) was = std::move(*parsed);
  }
  std::vector<std::string> keys;
  for (const tools::GitConfigEntry& e : *now) {
    if (is_inert_git_key(e) || names_a_remote_repository(e, *now) ||
        std::find(was.begin(), was.end(), e) != was.end()) {
      continue;
    }
    std::string name = e.section;
    if (!e.subsection.empty()) name += "." + e.subsection;
    name += "." + e.key;
    if (std::find(keys.begin(), keys.end(), name) == keys.end()) keys.push_back(std::move(name));
  }
  if (keys.empty()) return std::nullopt;
  std::string out = "it gained ";
  for (size_t i = 0; i < keys.size() && i < 4; ++i) out += (i ? ", " : "") + shown(keys[i]);
  if (keys.size() > 4) out += fmt::format(" and {} more", keys.size() - 4);
  return out;
}

bool is_valid_head(const FileState& s) {
  if (!s.exists || !s.content) return false;
  if (S_ISLNK(s.mode)) return s.content->starts_with("refs/");
  return tools::is_git_head_text(*s.content);
}

// Why a file made or changed is set aside; nothing when it is left. `now` is the walk
// it was found by.
std::optional<std::string> reason_for(const Scope& scope, const Snapshot& now,
                                      const std::string& path, const ControlFile& after,
                                      const ControlFile* before) {
  if (!after.state.exists) return std::nullopt;
  const FileState* was = before ? &before->state : nullptr;
  switch (after.kind) {
    case Kind::Config:
      if (now.unparsed_set.contains(path)) {
        return fmt::format(
            "git may run what it names, and the check could not parse it within its bound ({} "
            "bytes of configuration a check)",
            scope.limits.config_bytes);
      }
      if (auto why = config_reason(after.state, was)) {
        return "git would run or act on what it names (" + *why + ")";
      }
      return std::nullopt;
    case Kind::Hook:
      if (S_ISDIR(after.state.mode)) return std::nullopt;
      return "git would run it as a hook";
    case Kind::Program:
      if (S_ISDIR(after.state.mode)) return std::nullopt;
      return "git would run it (a hook links to it, or a git configuration names it in a "
             "command)";
    case Kind::Head:
      if (was && is_valid_head(*was) && !is_valid_head(after.state)) {
        return "it names no branch or commit any more, and git would pass over this git "
               "directory to another one";
      }
      return std::nullopt;
    case Kind::Pointer:
      if (after.target && !scope.walked(*after.target)) {
        return "it leads git to " + shown(*after.target) +
               ", outside the directories the check walks";
      }
      return std::nullopt;
    case Kind::Remote:
      if (S_ISDIR(after.state.mode)) return std::nullopt;
      return "git would push to and fetch from the repository it names";
    case Kind::Link: {
      // A link to a directory the walk entered leads git nowhere new; one into a place
      // it does not enter (a git directory, an object store, the session store) may
      // lead git to a repository no one looked at. What lies past the walk's bound is
      // named by the bound's own line.
      if (!S_ISLNK(after.state.mode) || !after.leads_to || now.entered.contains(*after.leads_to)) {
        return std::nullopt;
      }
      const std::string real = resolved(path);
      if (!scope.writable(real)) return std::nullopt;
      if (std::any_of(now.not_walked.begin(), now.not_walked.end(),
                      [&](const std::string& d) { return is_within(real, d); })) {
        return std::nullopt;
      }
      return "git follows it to " + shown(real) + ", a directory the check does not walk";
    }
  }
  return std::nullopt;
}

// Whether `file`, at `path` in the snapshot `now`, is an entry of a hooks directory whose
// name is none of the hooks git runs: git never runs it by itself.
bool is_unrun_hook(const Snapshot& now, const std::string& path, const ControlFile& file) {
  if (file.kind != Kind::Hook || S_ISDIR(file.state.mode)) return false;
  const fs::path p(path);
  const auto dir = now.files.find(p.parent_path().native());
  if (dir == now.files.end() || dir->second.kind != Kind::Hook) return false;
  return std::find(std::begin(kGitHooks), std::end(kGitHooks), p.filename().native()) ==
         std::end(kGitHooks);
}

// Whether a control file that is gone mattered to git: a configuration that said
// something, a hook, a valid "HEAD", a pointer that led somewhere. (The empty files the
// sandbox makes for a run and removes are none of these.)
bool mattered(const std::string& path, const ControlFile& f) {
  const FileState& s = f.state;
  if (!s.exists) return false;
  switch (f.kind) {
    case Kind::Config: {
      if (!s.content) return true;
      const auto entries = tools::parse_git_config(*s.content);
      return !entries || !entries->empty();
    }
    case Kind::Hook:
      return !S_ISDIR(s.mode);
    case Kind::Head:
      return is_valid_head(s);
    case Kind::Pointer:
      if (S_ISDIR(s.mode)) return false;
      if (path.ends_with("/commondir") && s.content) {
        const auto text = tools::git_pointer_text(*s.content);
        return text && *text != ".";
      }
      return true;
    case Kind::Remote:
    case Kind::Link:
    case Kind::Program:
      return false;
  }
  return false;
}

// The directories whose "HEAD" git takes after the run and did not before: git takes
// each for a git directory now, and reads what it holds for the first time.
std::set<std::string, std::less<>> became_git_directories(const Snapshot& before,
                                                           const Snapshot& after) {
  std::set<std::string, std::less<>> out;
  for (const auto& [path, file] : after.files) {
    if (file.kind != Kind::Head || !is_valid_head(file.state)) continue;
    const auto was = before.files.find(path);
    if (was == before.files.end() || !is_valid_head(was->second.state)) {
      out.insert(fs::path(path).parent_path().native());
    }
  }
  // The "HEAD" unchanged, its "objects" or "refs" made (or made to lead somewhere).
  for (const std::string& dir : after.taken_git_dirs) {
    if (!before.taken_git_dirs.contains(dir)) out.insert(dir);
  }
  return out;
}

// Whether `path` is a file git reads in one of `git_dirs` (its configuration, hooks,
// pointers and remotes of old). Looked up by each directory above `path`, so that a
// tree a command filled with git directories costs no more than the path is deep.
bool read_by_git_only_now(std::string_view path,
                          const std::set<std::string, std::less<>>& git_dirs) {
  if (git_dirs.empty()) return false;
  for (size_t slash = path.find('/', 1); slash != std::string_view::npos;
       slash = path.find('/', slash + 1)) {
    const std::string_view rest = path.substr(slash + 1);
    const std::string_view first = rest.substr(0, rest.find('/'));
    for (std::string_view name :
         {"config", "config.worktree", "hooks", "commondir", "remotes", "branches"}) {
      if (first == name && git_dirs.contains(path.substr(0, slash))) return true;
    }
  }
  return false;
}

// What became of a file set aside.
struct Moved {
  std::optional<std::string> aside;
  bool back = false;
  std::string error;
};

// The content `before` held put back as `name` in the directory held as `dir_fd`
// (where nothing stands any more).
bool put_back(int dir_fd, const std::string& name, const FileState& before) {
  if (!before.exists || !S_ISREG(before.mode) || !before.content) return false;
  const base::UniqueFd fd(::openat(dir_fd, name.c_str(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                   before.mode & 07777));
  if (fd.get() < 0) return false;
  std::string_view rest = *before.content;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// `path`, judged as `judged`, renamed to a free name beside it
// ("{name}.vesk-set-aside", then ".2", ..., then a name a command cannot have guessed
// to take), and what `before` held put back. All of it through the descriptor of its
// directory, reached from its root with no link at any step: nothing outside the
// writable directories is ever renamed or written.
Moved set_aside(const Scope& scope, const std::string& path, const FileState& judged,
                const FileState* before) {
  Moved out;
  if (scope.seams.judged) scope.seams.judged(path);
  const fs::path p(path);
  const std::string dir = p.parent_path().native();
  const std::string name = p.filename().native();
  const base::UniqueFd parent(scope.open_dir(dir));
  if (parent.get() < 0) {
    out.error = "its directory is no longer reached without a link";
    return out;
  }
  const ModeLent lent(parent.get(), S_IWUSR | S_IXUSR);
  struct stat st {};
  if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      st.st_dev != judged.device || st.st_ino != judged.inode) {
    out.error = "it was replaced while it was checked";
    return out;
  }
  std::random_device random;
  for (int i = 1; i <= 120; ++i) {
    std::string aside = name + std::string(kAsideSuffix);
    if (i > 100) {
      aside += fmt::format(".{:08x}{:08x}", random(), random());
    } else if (i > 1) {
      aside += "." + std::to_string(i);
    }
    auto moved = base::rename_unless_taken(parent.get(), name.c_str(), parent.get(), aside.c_str());
    if (!moved) {
      out.error = moved.error().message();
      return out;
    }
    if (*moved) {
      out.aside = joined_path(dir, aside);
      if (scope.seams.set_aside) scope.seams.set_aside(path);
      out.back = before && put_back(parent.get(), name, *before);
      return out;
    }
  }
  out.error = "no free name beside it";
  return out;
}

// The whole of `dirs`, one a line, written to a new file named `name` (or `name` with
// ".2", ... when that stands) in the directory `list_dir`; its path, or nothing when it
// could not be written.
std::optional<std::string> write_list(const std::string& list_dir, const std::string& name,
                                      const std::vector<std::string>& dirs) {
  const base::UniqueFd dir(::open(list_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::nullopt;
  std::string text;
  for (const std::string& d : dirs) text += shown(d) + "\n";
  for (int i = 1; i <= 100; ++i) {
    const std::string file = i == 1 ? name : name + "." + std::to_string(i);
    const base::UniqueFd fd(::openat(dir.get(), file.c_str(),
                                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0 && errno == EEXIST) continue;
    if (fd.get() < 0) return std::nullopt;
    std::string_view rest = text;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    return joined_path(list_dir, file);
  }
  return std::nullopt;
}

// The first names of `dirs`, and how many more there are: all of them in a file of
// `list_dir` (when given) named for `what`.
std::string named(const std::vector<std::string>& dirs, const std::string& list_dir = {},
                  std::string_view what = {}) {
  std::string out;
  for (size_t i = 0; i < dirs.size() && i < kNamesShown; ++i) {
    out += (i ? ", " : " ") + shown(dirs[i]);
  }
  if (dirs.size() <= kNamesShown) return out;
  out += fmt::format(" and {} more", dirs.size() - kNamesShown);
  if (list_dir.empty()) return out;
  const auto file =
      write_list(list_dir, fmt::format("git-check-{}-{}.txt", what, ::getpid()), dirs);
  if (file) out += fmt::format(" (all {} are listed in {})", dirs.size(), shown(*file));
  return out;
}

// The git directories and what git starts from them, as the record `snap` found them.
ExistingGit existing_of(const Scope& scope, const Snapshot& snap) {
  ExistingGit out;
  for (const std::string& d : snap.taken_git_dirs) {
    if (!scope.writable(d)) continue;
    out.git_dirs.push_back(d);
    // A linked worktree's git directory is one of its repository's.
    if (!fs::path(d).parent_path().filename().native().ends_with("worktrees")) ++out.repositories;
  }
  const auto inside = [&](const std::string& p) {
    return std::any_of(out.git_dirs.begin(), out.git_dirs.end(),
                       [&](const std::string& d) { return is_within(p, d); });
  };
  for (const auto& [path, file] : snap.files) {
    if (!file.state.exists || !scope.writable(path) || inside(path)) continue;
    const bool hooks_dir = file.kind == Kind::Hook && S_ISDIR(file.state.mode);
    if (hooks_dir || file.kind == Kind::Program) out.started_paths.push_back(path);
  }
  return out;
}

}  // namespace

struct GitAudit::State {
  Scope scope;
  Snapshot before;
  ExistingGit existing;
  // What the last walk saw, for the next one.
  WalkCache cache;
  GitAuditStats last;
  // The lines given already that a later call would give again.
  std::set<std::string> said;
  // Where the directories not looked at are listed in full; "" for nowhere.
  std::string list_dir;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    for (const Root& r : scope.roots) {
      if (r.fd >= 0) ::close(r.fd);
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
  return std::any_of(std::begin(kInertKeys), std::end(kInertKeys), [&](const InertKey& k) {
    return k.section == entry.section && k.key == entry.key &&
           k.subsection == !entry.subsection.empty();
  });
}

GitAudit::GitAudit(std::unique_ptr<State> state) : state_(std::move(state)) {}

GitAuditStats GitAudit::last_stats() const { return state_->last; }
GitAudit::GitAudit(GitAudit&&) noexcept = default;
GitAudit& GitAudit::operator=(GitAudit&&) noexcept = default;
GitAudit::~GitAudit() = default;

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
  // A copy of the descriptor the launcher holds for the directory: the check keeps its
  // own past the backend's start, when the launcher closes those it bound through.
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
  state->before = gather(scope, limits.directories, {}, nullptr, state->cache);
  state->last = state->before.stats;
  state->existing = existing_of(scope, state->before);
  state->cache.files.insert(state->before.files.begin(), state->before.files.end());
  return GitAudit(std::move(state));
}

std::optional<std::string> GitAudit::coverage_warning() const {
  const Snapshot& before = state_->before;
  if (before.not_walked.empty() && before.not_checked.empty() && before.unparsed.empty()) {
    return std::nullopt;
  }
  std::string out;
  if (!before.not_walked.empty()) {
    out = fmt::format(
        "sandbox: git on this machine may run what a command writes below these directories, "
        "which the check after the run does not look at (it looks at {} directories):{}",
        state_->scope.limits.directories,
        named(before.not_walked, state_->list_dir, "not-walked"));
  }
  if (!before.not_checked.empty()) {
    out += fmt::format(
        "{}sandbox: the check after the run looks at the first {} git directories and their "
        "first submodules and worktrees only, not at:{}",
        out.empty() ? "" : "; ", state_->scope.limits.git_dirs,
        named(before.not_checked, state_->list_dir, "not-checked"));
  }
  if (!before.unparsed.empty()) {
    out += fmt::format(
        "{}sandbox: the check parses at most {} bytes of git configuration, and left unparsed "
        "(what they include is not looked at):{}",
        out.empty() ? "" : "; ", state_->scope.limits.config_bytes, named(before.unparsed));
  }
  return out;
}

const ExistingGit& GitAudit::existing() const { return state_->existing; }

void GitAudit::list_names_in(std::string dir) { state_->list_dir = std::move(dir); }

std::vector<std::string> GitAudit::control_paths() const {
  std::vector<std::string> out;
  for (const auto& [path, file] : state_->before.files) {
    // A ".git" directory is a repository, no pointer: its files are listed one by one.
    // A link in the tree is the tree's own: a command keeps making and moving its links.
    const bool repository = file.kind == Kind::Pointer && S_ISDIR(file.state.mode);
    // A program a hook link or a command leads to is a file of the tree, compared.
    if (file.state.exists && !repository && file.kind != Kind::Link &&
        file.kind != Kind::Program) {
      out.push_back(path);
    }
  }
  return out;
}

void GitAudit::set_seams(GitAuditSeams seams) { state_->scope.seams = std::move(seams); }

std::vector<std::string> GitAudit::set_aside_changes() {
  State& s = *state_;
  const Snapshot& before = s.before;
  const std::set<std::string> stop(before.not_walked.begin(), before.not_walked.end());
  Snapshot after =
      gather(s.scope, before.walked + s.scope.limits.directories, stop, &before, s.cache);
  s.last = after.stats;
  std::vector<std::string> lines;
  // A line that may come again at a later call is given once.
  const auto say_once = [&](std::string line) {
    if (s.said.insert(line).second) lines.push_back(std::move(line));
  };
  const std::set<std::string, std::less<>> now_git_dirs = became_git_directories(before, after);
  // The files of each hooks directory by names git runs no hook by: how many, the first.
  std::map<std::string, std::pair<size_t, std::string>> unrun;
  for (const auto& [path, file] : after.files) {
    const auto found = before.files.find(path);
    const ControlFile* was = found == before.files.end() ? nullptr : &found->second;
    // What git never read before the run is judged as new, and nothing of it put back.
    if (was && read_by_git_only_now(path, now_git_dirs)) was = nullptr;
    if (was && was->state.same_as(file.state) && was->target == file.target &&
        was->leads_to == file.leads_to) {
      continue;
    }
    const auto reason = reason_for(s.scope, after, path, file, was);
    if (!reason) continue;
    if (is_unrun_hook(after, path, file)) {
      auto& [count, first] = unrun[fs::path(path).parent_path().native()];
      if (count++ == 0) first = fs::path(path).filename().native();
      continue;
    }
    const Moved moved = set_aside(s.scope, path, file.state, was ? &was->state : nullptr);
    if (!moved.aside) {
      say_once(fmt::format(
          "sandbox: {} was written while the run went on: {}; it could not be set aside ({}): "
          "look at it before you run git there",
          shown(path), *reason, moved.error));
      continue;
    }
    lines.push_back(fmt::format(
        "sandbox: {} was written while the run went on: {}; it is set aside as {}{}. Look at "
        "it, and move it back only if you trust it",
        shown(path), *reason, shown(*moved.aside),
        moved.back ? ", and what it held before the run is back in place" : ""));
  }
  for (const auto& [path, ix] : after.indexes) {
    const auto was = before.indexes.find(path);
    if (was == before.indexes.end() || was->second.same_as(ix)) continue;
    const fs::path p(path);
    const base::UniqueFd dir(s.scope.open_dir(p.parent_path().native()));
    if (dir.get() < 0) continue;
    const auto now = flagged_entries(dir.get(), tools::kGitIndexFlaggedMax);
    if (!now) {
      // git reads what the check does not (or past its bound): an index it cannot read
      // may hide a flag all the same.
      say_once(fmt::format(
          "sandbox: {} changed while the run went on, and the check cannot read which of its "
          "entries git passes over (assume-unchanged, skip-worktree): look at them with "
          "git ls-files -v before you trust git status there",
          shown(path)));
      continue;
    }
    // One the record could not read had none the check knows of.
    const std::vector<std::string> none;
    const std::vector<std::string>& had = was->second.flagged ? *was->second.flagged : none;
    std::vector<std::string> gained;
    std::set_difference(now->begin(), now->end(), had.begin(), had.end(),
                        std::back_inserter(gained));
    if (gained.empty()) continue;
    say_once(fmt::format(
        "sandbox: in {}, git now passes over changes to{} (marked assume-unchanged or "
        "skip-worktree while the run went on): look at them with git diff after "
        "git update-index --no-assume-unchanged --no-skip-worktree",
        shown(path), named(gained)));
  }
  for (const auto& [dir, found] : unrun) {
    say_once(fmt::format(
        "sandbox: {} gained or changed {} file{} whose names git runs no hook by (such as {}); "
        "they are left as they are",
        shown(dir), found.first, found.first == 1 ? "" : "s", shown(found.second)));
  }
  for (const auto& [path, file] : before.files) {
    const auto now = after.files.find(path);
    if (now != after.files.end() && now->second.state.exists) continue;
    if (!mattered(path, file)) continue;
    say_once(fmt::format(
        "sandbox: {} is no longer where it was; look at it before you run git there",
        shown(path)));
  }
  std::vector<std::string> left;
  for (const std::string& d : after.not_walked) {
    if (!stop.contains(d)) left.push_back(d);
  }
  for (const std::string& d : after.not_checked) {
    if (std::find(before.not_checked.begin(), before.not_checked.end(), d) ==
        before.not_checked.end()) {
      left.push_back(d);
    }
  }
  if (!left.empty()) {
    say_once(fmt::format(
        "sandbox: the git check stopped at its bound ({} directories, {} git directories) and "
        "did not look at:{}; git there may run what was written while the run went on",
        before.walked + s.scope.limits.directories, s.scope.limits.git_dirs,
        named(left, s.list_dir, "not-walked-after")));
  }
  if (!after.unparsed.empty()) {
    say_once(fmt::format(
        "sandbox: the git check parses at most {} bytes of git configuration and left "
        "unparsed:{}; each of them written while the run went on is set aside, but git may "
        "run what the files they include name",
        s.scope.limits.config_bytes, named(after.unparsed)));
  }
  // The next walk takes over what this one read of each file that does not change.
  s.cache.files.clear();
  for (auto& [path, file] : after.files) s.cache.files.emplace(path, std::move(file));
  return lines;
}

}  // namespace vesk::sandbox
