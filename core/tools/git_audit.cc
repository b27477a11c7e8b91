#include "core/tools/git_audit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <random>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/base/text.h"

namespace vesk::tools {
namespace {

namespace fs = std::filesystem;

// The content of a control file is kept (to be put back) up to this size, and up to
// this much in all.
constexpr size_t kKeptFileMax = 256 * 1024;
constexpr size_t kKeptTotalMax = size_t{64} << 20;
// At most this many entries of a hooks directory are looked at, and at most this many
// entries of the "modules" and "worktrees" directories of one git directory.
constexpr size_t kHookEntryMax = 256;
constexpr size_t kModuleEntryMax = 4096;
// Includes are followed as deep as git follows them.
constexpr size_t kIncludeDepthMax = 10;
constexpr size_t kModuleDepthMax = 8;
// At most this many of the directories not looked at are named.
constexpr size_t kNamesShown = 8;

constexpr std::string_view kAsideSuffix = ".vesk-set-aside";
// A hook by this name is an example git never runs.
constexpr std::string_view kSampleSuffix = ".sample";

std::string shown(std::string_view path) {
  return text::strip_control_sequences(path, text::LineBreaks::Flatten);
}

int64_t nanoseconds(const timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

std::optional<std::string> pointer_text(const std::optional<std::string>& content) {
  if (!content) return std::nullopt;
  return git_pointer_text(*content);
}

bool is_valid_head(const std::optional<std::string>& content) {
  const auto head = pointer_text(content);
  return head && is_git_head(*head);
}

// The keys a configuration may gain in a run without a word: none names a program or
// leads git to another file. "*" stands for any subsection.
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
    {"core", false, "worktree"},
    {"core", false, "autocrlf"},
    {"core", false, "eol"},
    {"core", false, "safecrlf"},
    {"core", false, "sparsecheckout"},
    {"core", false, "sparsecheckoutcone"},
    {"extensions", false, "objectformat"},
    {"extensions", false, "worktreeconfig"},
    {"extensions", false, "refstorage"},
    {"remote", true, "url"},
    {"remote", true, "fetch"},
    {"remote", true, "pushurl"},
    {"branch", true, "remote"},
    {"branch", true, "merge"},
    {"branch", true, "rebase"},
    {"submodule", true, "url"},
    {"submodule", true, "active"},
    {"submodule", true, "branch"},
    {"user", false, "name"},
    {"user", false, "email"},
    {"init", false, "defaultbranch"},
    {"lfs", false, "repositoryformatversion"},
};

// lstat's view of `path`, with the content of a small regular file when `read` (read
// without following a link, never blocking on a FIFO).
GitControlState state_of(const std::string& path, bool read, size_t& kept) {
  GitControlState s;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return s;
  s.exists = true;
  s.mode = st.st_mode;
  s.device = st.st_dev;
  s.inode = st.st_ino;
  s.size = st.st_size;
  s.mtime_ns = nanoseconds(st.st_mtim);
  s.ctime_ns = nanoseconds(st.st_ctim);
  if (read && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) <= kKeptFileMax &&
      kept + static_cast<size_t>(st.st_size) <= kKeptTotalMax) {
    s.content = read_git_file(path, kKeptFileMax);
    if (s.content) kept += s.content->size();
  }
  return s;
}

bool is_directory_entry(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// While it lives, the directory `dir` grants its owner `needed` (to list it, to add and
// remove names): a command may have taken that from a directory it made or owns (the
// same user) to hide a git directory in it or keep a file in place. The mode it had is
// given back at the end. The directory is held by a descriptor from the moment it is
// looked at, and its mode changed through that descriptor: were its name replaced by a
// link meanwhile (by a command of another run in the same tree, still alive), the mode
// of what the link leads to is never touched.
class DirectoryOpened {
 public:
  DirectoryOpened(const std::string& dir, mode_t needed) {
    const auto lacking = [&](const struct stat& st) {
      return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & needed) != needed;
    };
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !lacking(st)) return;  // the common case
    fd_ = ::open(dir.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !lacking(st)) return;
    if (::chmod(held().c_str(), (st.st_mode & 07777) | needed) == 0) mode_ = st.st_mode & 07777;
  }
  ~DirectoryOpened() {
    if (mode_) ::chmod(held().c_str(), *mode_);
    if (fd_ >= 0) ::close(fd_);
  }
  DirectoryOpened(const DirectoryOpened&) = delete;
  DirectoryOpened& operator=(const DirectoryOpened&) = delete;

 private:
  // The held directory itself, whatever its name leads to now.
  std::string held() const { return "/proc/self/fd/" + std::to_string(fd_); }

  int fd_ = -1;
  std::optional<mode_t> mode_;
};

// Gathers the control files below the writable mounts.
class Gatherer {
 public:
  Gatherer(const std::vector<SandboxMount>& mounts, const std::vector<std::string>& store_dirs,
           const GitAuditLimits& limits)
      : mounts_(mounts), store_dirs_(store_dirs), limits_(limits) {}

  // Walks breadth first from the writable directories, at most `bound` directories,
  // entering none of `stop`.
  void walk(size_t bound, const std::set<std::string>& stop) {
    std::deque<std::string> todo;
    std::vector<std::string> roots;
    for (const SandboxMount& m : mounts_) {
      if (m.writable && writable(m.path)) roots.push_back(normal_text(m.path));
    }
    std::sort(roots.begin(), roots.end());
    roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
    for (const std::string& r : roots) {
      const bool nested = std::any_of(roots.begin(), roots.end(), [&](const std::string& o) {
        return o != r && is_within(r, o);
      });
      if (!nested) todo.push_back(r);
    }
    while (!todo.empty()) {
      std::string dir = std::move(todo.front());
      todo.pop_front();
      if (stop.contains(dir)) {
        snap_.not_walked.push_back(std::move(dir));
        continue;
      }
      if (snap_.walked >= bound) {
        snap_.not_walked.push_back(std::move(dir));
        continue;
      }
      ++snap_.walked;
      visit(dir, todo);
    }
  }

  GitControlSnapshot take() { return std::move(snap_); }

 private:
  // Whether a command could write `path`: the last mount covering it is writable and
  // is no store directory.
  bool writable(std::string_view path) const {
    const SandboxMount* cover = covering_mount(mounts_, path);
    if (!cover || !cover->writable) return false;
    return std::find(store_dirs_.begin(), store_dirs_.end(), cover->path) == store_dirs_.end();
  }

  // A hook's content is only put back, and a sample git never runs is never set aside.
  void record(const std::string& path, GitControlKind kind) {
    if (snap_.files.contains(path)) return;
    const bool read = kind != GitControlKind::Hook || !path.ends_with(kSampleSuffix);
    snap_.files.emplace(path, GitControlFile{kind, state_of(path, read, kept_)});
  }

  // One directory of the walk: its ".git", itself when it looks like a git directory,
  // and its subdirectories queued.
  void visit(const std::string& dir, std::deque<std::string>& todo) {
    std::vector<std::string> subdirs;
    bool head = false, objects = false, refs = false, commondir = false, dot_git = false;
    const DirectoryOpened opened(dir, S_IRUSR | S_IXUSR);
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      snap_.not_walked.push_back(dir);  // one it cannot list is one it did not look at
      return;
    }
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      std::error_code tec;
      const bool is_dir = it->is_directory(tec) && !it->is_symlink(tec);
      if (name == ".git") {
        dot_git = true;
        continue;
      }
      // git takes "objects" and "refs" for what they lead to (a link, even a file it may
      // search), so any entry by these names counts.
      if (name == "HEAD") head = true;
      if (name == "commondir") commondir = true;
      if (name == "objects") objects = true;
      if (name == "refs") refs = true;
      if (is_dir) subdirs.push_back(name);
    }
    std::sort(subdirs.begin(), subdirs.end());
    const bool looks_like_git_dir = head && ((objects && refs) || commondir);
    if (dot_git) dot_git_entry(fs::path(dir) / ".git", fs::path(dir));
    if (looks_like_git_dir) git_dir(fs::path(dir), std::nullopt, 0);
    for (const std::string& name : subdirs) {
      // A git directory's object store holds no control file and may be large.
      if (looks_like_git_dir && name == "objects") continue;
      const std::string sub = (fs::path(dir) / name).string();
      if (writable(sub)) todo.push_back(sub);
    }
  }

  // `target` taken from `base`, resolved, when it lies where a command could write.
  std::optional<fs::path> writable_target(const fs::path& base, std::string_view target) {
    if (target.empty()) return std::nullopt;
    std::error_code ec;
    const fs::path real = fs::canonical(base / target, ec);
    if (ec || !writable(real.native())) return std::nullopt;
    return real;
  }

  // A ".git" at the top of the working tree `tree`.
  void dot_git_entry(const fs::path& path, const fs::path& tree) {
    record(path.string(), GitControlKind::Pointer);
    // Looked at once: as recorded (a file read again only past the bound of what is kept).
    const GitControlState& st = snap_.files.at(path.string()).state;
    if (!st.exists) return;
    if (S_ISDIR(st.mode)) {
      git_dir(path, tree, 0);
    } else if (S_ISLNK(st.mode)) {
      if (auto to = writable_target(tree, ".git")) git_dir(*to, tree, 0);
    } else if (S_ISREG(st.mode)) {
      const auto text = st.content ? pointer_text(st.content) : read_git_pointer(path);
      if (text && text->starts_with("gitdir: ")) {
        if (auto to = writable_target(tree, std::string_view(*text).substr(8))) {
          git_dir(*to, tree, 0);
        }
      }
    }
  }

  // A git directory: its configuration and what it names, its hooks, "HEAD", the
  // files leading elsewhere, and its submodules' and worktrees' git directories.
  void git_dir(const fs::path& dir, const std::optional<fs::path>& tree, size_t depth) {
    const std::string key = dir.lexically_normal().string();
    if (!git_dirs_seen_.insert(key).second) return;
    if (git_dirs_seen_.size() > limits_.git_dirs) {
      snap_.git_dirs_cut = true;
      return;
    }
    record((dir / "HEAD").string(), GitControlKind::Head);
    record((dir / "gitdir").string(), GitControlKind::Pointer);
    const std::string commondir = (dir / "commondir").string();
    record(commondir, GitControlKind::Pointer);
    hooks_dir(dir / "hooks");
    for (const char* name : {"config", "config.worktree"}) {
      config_file(dir / name, tree ? *tree : dir, 0);
    }
    if (const auto common = pointer_text(snap_.files.at(commondir).state.content)) {
      if (auto to = writable_target(dir, *common)) git_dir(*to, std::nullopt, depth + 1);
    }
    if (depth >= kModuleDepthMax) return;
    // "modules/<name>" (a name may hold slashes) and "worktrees/<name>".
    size_t entries = 0;
    std::vector<std::pair<fs::path, size_t>> todo = {{dir / "modules", 0}};
    while (!todo.empty()) {
      const auto [at, level] = todo.back();
      todo.pop_back();
      std::error_code ec;
      if (!is_directory_entry(at)) continue;
      for (fs::directory_iterator it(at, ec), end; !ec && it != end; it.increment(ec)) {
        if (++entries > kModuleEntryMax) {
          snap_.git_dirs_cut = true;
          return;
        }
        if (!is_directory_entry(it->path())) continue;
        std::error_code hec;
        if (fs::exists(fs::symlink_status(it->path() / "HEAD", hec))) {
          git_dir(it->path(), std::nullopt, depth + 1);
        } else if (level + 1 < kModuleDepthMax) {
          todo.push_back({it->path(), level + 1});
        }
      }
    }
    std::error_code ec;
    if (!is_directory_entry(dir / "worktrees")) return;
    for (fs::directory_iterator it(dir / "worktrees", ec), end; !ec && it != end;
         it.increment(ec)) {
      if (++entries > kModuleEntryMax) {
        snap_.git_dirs_cut = true;
        return;
      }
      if (is_directory_entry(it->path())) git_dir(it->path(), std::nullopt, depth + 1);
    }
  }

  // A hooks directory and each entry in it.
  void hooks_dir(const fs::path& dir) {
    record(dir.string(), GitControlKind::Hook);
    if (!is_directory_entry(dir)) return;
    size_t entries = 0;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (++entries > kHookEntryMax) {
        snap_.git_dirs_cut = true;
        return;
      }
      record(it->path().string(), GitControlKind::Hook);
    }
  }

  // A configuration file, and the files it includes and the hooks directory it names,
  // where a command could write them. A relative hooks path is taken from `tree`.
  void config_file(const fs::path& path, const fs::path& tree, size_t depth) {
    const std::string key = path.string();
    const bool seen = snap_.files.contains(key);
    record(key, GitControlKind::Config);
    if (seen || depth > kIncludeDepthMax) return;
    const auto& content = snap_.files.at(key).state.content;
    if (!content) return;
    const auto entries = parse_git_config(*content);
    if (!entries) return;
    for (const GitConfigEntry& e : *entries) {
      if (!e.value || e.value->empty()) continue;
      const bool include = e.key == "path" && (e.section == "include" || e.section == "includeif");
      const bool hooks = e.section == "core" && e.subsection.empty() && e.key == "hookspath";
      if (!include && !hooks) continue;
      std::string value = *e.value;
      fs::path base = include ? path.parent_path() : tree;
      if (value.starts_with("~/")) continue;  // the home directory stays read-only
      std::error_code ec;
      const fs::path target = fs::weakly_canonical(base / value, ec);
      if (ec || !writable(target.native())) continue;
      if (include) {
        config_file(target, tree, depth + 1);
      } else {
        hooks_dir(target);
      }
    }
  }

  const std::vector<SandboxMount>& mounts_;
  const std::vector<std::string>& store_dirs_;
  GitAuditLimits limits_;
  GitControlSnapshot snap_;
  std::set<std::string> git_dirs_seen_;
  size_t kept_ = 0;
};

GitControlSnapshot gather(const std::vector<SandboxMount>& mounts,
                          const std::vector<std::string>& store_dirs,
                          const GitAuditLimits& limits, size_t bound,
                          const std::set<std::string>& stop) {
  Gatherer g(mounts, store_dirs, limits);
  g.walk(bound, stop);
  return g.take();
}

// `path` renamed to `aside`, never over a file that stands there.
bool rename_no_replace(const std::string& path, const std::string& aside, std::string& error) {
  if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  if (errno == EINVAL) {  // a file system without the flag
    struct stat st {};
    if (::lstat(aside.c_str(), &st) != 0 && ::rename(path.c_str(), aside.c_str()) == 0) {
      return true;
    }
    errno = EEXIST;
  }
  if (errno != EEXIST) error = std::strerror(errno);
  return false;
}

// `path` renamed to a free name beside it ("{path}.vesk-set-aside", then ".2", ...,
// then a name a command cannot have guessed to take).
std::optional<std::string> set_aside(const std::string& path, std::string& error) {
  std::random_device random;
  for (int i = 1; i <= 120; ++i) {
    std::string aside = path + std::string(kAsideSuffix);
    if (i > 100) {
      aside += fmt::format(".{:08x}{:08x}", random(), random());
    } else if (i > 1) {
      aside += "." + std::to_string(i);
    }
    if (rename_no_replace(path, aside, error)) return aside;
    if (!error.empty()) return std::nullopt;
  }
  error = "no free name beside it";
  return std::nullopt;
}

// The content `before` held put back at `path` (where nothing stands any more).
bool put_back(const std::string& path, const GitControlState& before) {
  if (!before.exists || !S_ISREG(before.mode) || !before.content) return false;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        before.mode & 07777);
  if (fd < 0) return false;
  std::string_view rest = *before.content;
  bool ok = true;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  ok = ::close(fd) == 0 && ok;
  return ok;
}

// Why a configuration a run made or changed is set aside: the keys it gained that are
// not inert. Nothing when it is harmless.
std::optional<std::string> config_reason(const GitControlFile& after,
                                         const GitControlState* before) {
  if (!S_ISREG(after.state.mode)) return "it is no regular file any more";
  if (!after.state.content) return "it is too large to be checked";
  const auto now = parse_git_config(*after.state.content);
  if (!now) return "it does not read as a git configuration";
  std::vector<GitConfigEntry> was;
  if (before && before->exists && before->content) {
    if (auto parsed = parse_git_config(*before->content)) was = std::move(*parsed);
  }
  std::vector<std::string> keys;
  for (const GitConfigEntry& e : *now) {
    if (is_inert_git_key(e) || std::find(was.begin(), was.end(), e) != was.end()) continue;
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

// Why a file a run made or changed is set aside; nothing when it is left.
std::optional<std::string> reason_for(const std::string& path, const GitControlFile& after,
                                      const GitControlState* before) {
  if (!after.state.exists) return std::nullopt;
  switch (after.kind) {
    case GitControlKind::Config:
      return config_reason(after, before);
    case GitControlKind::Hook:
      // git runs a hook by its name; a sample it never runs.
      if (S_ISDIR(after.state.mode) || path.ends_with(kSampleSuffix)) return std::nullopt;
      return "a hook a command wrote";
    case GitControlKind::Head:
      if (before && before->exists && is_valid_head(before->content) &&
          !is_valid_head(after.state.content)) {
        return "it names no branch or commit any more, and git would pass over this git "
               "directory to another one";
      }
      return std::nullopt;
    case GitControlKind::Pointer:
      return std::nullopt;  // where it leads is checked itself
  }
  return std::nullopt;
}

}  // namespace

bool GitControlState::same_as(const GitControlState& other) const {
  if (exists != other.exists) return false;
  if (!exists) return true;
  return mode == other.mode && device == other.device && inode == other.inode &&
         size == other.size && mtime_ns == other.mtime_ns && ctime_ns == other.ctime_ns &&
         (!content || !other.content || *content == *other.content);
}

bool is_inert_git_key(const GitConfigEntry& entry) {
  return std::any_of(std::begin(kInertKeys), std::end(kInertKeys), [&](const InertKey& k) {
    return k.section == entry.section && k.key == entry.key &&
           k.subsection == !entry.subsection.empty();
  });
}

GitAudit GitAudit::record(const std::vector<SandboxMount>& mounts,
                          const std::vector<std::string>& store_dirs, GitAuditLimits limits) {
  GitAudit audit;
  audit.mounts_ = mounts;
  audit.store_dirs_ = store_dirs;
  audit.limits_ = limits;
  audit.before_ = gather(mounts, store_dirs, limits, limits.directories, {});
  return audit;
}

std::optional<std::string> GitAudit::coverage_warning() const {
  const auto& left = before_.not_walked;
  if (left.empty() && !before_.git_dirs_cut) return std::nullopt;
  std::string out;
  if (!left.empty()) {
    out = fmt::format(
        "sandbox: git on this machine may run what a command writes below these directories, "
        "which the check after the run does not look at (it looks at {} directories):",
        limits_.directories);
    for (size_t i = 0; i < left.size() && i < kNamesShown; ++i) {
      out += (i ? ", " : " ") + shown(left[i]);
    }
    if (left.size() > kNamesShown) out += fmt::format(" and {} more", left.size() - kNamesShown);
  }
  if (before_.git_dirs_cut) {
    out += fmt::format("{}sandbox: the check after the run looks at the first {} git directories "
                       "and their first submodules, worktrees and hooks only",
                       out.empty() ? "" : "; ", limits_.git_dirs);
  }
  return out;
}

std::vector<std::string> GitAudit::control_paths() const {
  std::vector<std::string> out;
  out.reserve(before_.files.size());
  for (const auto& entry : before_.files) out.push_back(entry.first);
  return out;
}

std::vector<std::string> GitAudit::set_aside_changes() {
  const std::set<std::string> stop(before_.not_walked.begin(), before_.not_walked.end());
  const GitControlSnapshot after =
      gather(mounts_, store_dirs_, limits_, before_.walked + limits_.directories, stop);
  std::vector<std::string> lines;
  for (const auto& [path, file] : after.files) {
    const auto found = before_.files.find(path);
    const GitControlState* before = found == before_.files.end() ? nullptr : &found->second.state;
    if (before && before->same_as(file.state)) continue;
    const auto reason = reason_for(path, file, before);
    if (!reason) continue;
    std::string error;
    const DirectoryOpened parent(fs::path(path).parent_path().string(), S_IWUSR | S_IXUSR);
    const auto aside = set_aside(path, error);
    if (!aside) {
      lines.push_back(fmt::format(
          "sandbox: {} was written in the run and git would run what it names ({}); it could not "
          "be set aside ({}): look at it before you run git there",
          shown(path), *reason, error));
      continue;
    }
    const bool back = before && put_back(path, *before);
    lines.push_back(fmt::format(
        "sandbox: {} was written in the run and git would run what it names ({}); it is set "
        "aside as {}{}. Look at it, and move it back only if you trust it",
        shown(path), *reason, shown(*aside),
        back ? ", and what it held before the run is back in place" : ""));
  }
  const bool stopped = std::any_of(after.not_walked.begin(), after.not_walked.end(),
                                   [&](const std::string& d) { return !stop.contains(d); });
  if (stopped || (after.git_dirs_cut && !before_.git_dirs_cut)) {
    lines.push_back(fmt::format(
        "sandbox: the git check after the run stopped at its bound ({} directories, {} git "
        "directories); git there may run what a command wrote",
        before_.walked + limits_.directories, limits_.git_dirs));
  }
  return lines;
}

}  // namespace vesk::tools
