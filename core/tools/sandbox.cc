#include "core/tools/sandbox.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/base/fileops.h"
#include "core/base/text.h"
#include "core/session/paths.h"

extern char** environ;

namespace vesk::tools {
namespace {

// Entries of the root that programs reach directly: /bin/sh, the dynamic loader in
// /lib64, ... On merged-/usr systems they are links into /usr.
constexpr std::string_view kRootEntries[] = {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"};

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::vector<std::string> resolved(const std::vector<std::string>& dirs, const SandboxHost& host) {
  std::vector<std::string> out;
  for (const std::string& d : dirs) out.push_back(resolve_sandbox_dir(d, host));
  return out;
}

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

std::string_view without_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  return path;
}

// Whether `path` is `dir` or lies below it (as text; nothing is resolved).
bool is_within(std::string_view path, std::string_view dir) {
  path = without_trailing_slashes(path);
  dir = without_trailing_slashes(dir);
  if (dir == "/") return true;
  return path == dir || (path.starts_with(dir) && path.size() > dir.size() && path[dir.size()] == '/');
}

// The data home to bind read-only; nothing for "" or "/".
std::optional<std::string> data_home_mount(const config::SandboxConfig& config,
                                           const SandboxHost& host) {
  std::string dir = sandbox_data_home(config, host);
  if (dir.empty() || dir == "/") return std::nullopt;
  return dir;
}

// The last mount that covers `path`, which decides how it is seen inside.
const SandboxMount* covering_mount(const std::vector<SandboxMount>& mounts, std::string_view path) {
  for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) {
    if (is_within(path, it->path)) return &*it;
  }
  return nullptr;
}

// Mode of the store directories created for the sandboxed run: they hold sessions.
constexpr mode_t kStoreDirMode = 0700;

std::string normal_text(std::string_view path) {
  return std::string(without_trailing_slashes(std::filesystem::path(path).lexically_normal().native()));
}

// Refuses `dir` when its path leads through a link. Below `above` (the data home,
// whose own path the user may lead elsewhere, to `real_above`) only the part under it
// counts. A missing directory passes: the backend reports it.
Status refuse_link(const std::string& dir, const std::optional<std::string>& above,
                   const std::optional<std::string>& real_above) {
  std::error_code ec;
  const std::string real = std::filesystem::canonical(dir, ec).string();
  if (ec) return {};
  std::string expected = normal_text(dir);
  if (above && real_above && is_within(expected, normal_text(*above))) {
    const std::filesystem::path rel =
        std::filesystem::path(expected).lexically_relative(normal_text(*above));
    expected = normal_text((std::filesystem::path(*real_above) / rel).native());
  }
  if (real == expected) return {};
  return failf("the sandbox directory {} leads through a link to {}", dir, real);
}

// At most this much of a ".git" file or a "commondir" file is read: each holds one path
// (git itself refuses a ".git" file of more than four times the longest path).
constexpr size_t kGitPointerMax = 64 * 1024;

// The path a small regular file holds as git reads it: the whole content less the line
// ends at its end, up to its first NUL (a line end inside, or a trailing space, is part
// of the path). Nothing for anything else, or for a longer file; a link at its
// name is not followed and a FIFO is never opened blocking.
std::optional<std::string> pointer_file_path(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string text(kGitPointerMax + 1, '\0');
  size_t got = 0;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  while (ok && got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (!ok || got == 0 || got > kGitPointerMax) return std::nullopt;
  text.resize(got);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  text.resize(std::min(text.size(), text.find('\0')));
  return text;
}

// A repository as git finds it from a directory: the nearest ".git" at or above it.
struct Repository {
  // The ".git" file naming the git directory (a linked worktree's, a submodule's).
  std::optional<std::filesystem::path> pointer;
  // A ".git" that is a link to the git directory.
  std::optional<std::filesystem::path> link;
  // The git directory, resolved.
  std::optional<std::filesystem::path> git_dir;
  // The directory the git directory's "commondir" names (a linked worktree's), resolved:
  // git takes the hooks and configuration from there.
  std::optional<std::filesystem::path> common_dir;
};

// `target` (a path read from a pointer file) taken from `base` and resolved, when it
// is a directory that neither is nor holds `tree` (the working tree the repository
// belongs to); nothing for an empty path.
std::optional<std::filesystem::path> pointed_dir(const std::filesystem::path& base,
                                                 std::string_view target,
                                                 const std::filesystem::path& tree) {
  namespace fs = std::filesystem;
  if (target.empty()) return std::nullopt;
  std::error_code ec;
  const fs::path real = fs::canonical(base / target, ec);
  if (ec || !fs::is_directory(real, ec)) return std::nullopt;
  if (is_within(tree.native(), real.native())) return std::nullopt;
  return real;
}

// Whether `dir` is itself a git directory, as git tells one where it finds no ".git"
// (a bare repository): "objects" and "refs" directories and a "HEAD" that names a branch
// ("ref: refs/...") or holds an object name.
bool is_git_dir_itself(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_directory(dir / "objects", ec) || !fs::is_directory(dir / "refs", ec)) return false;
  const std::optional<std::string> head = pointer_file_path(dir / "HEAD");
  if (!head) return false;
  if (head->starts_with("ref: refs/")) return true;
  return (head->size() == 40 || head->size() == 64) &&
         std::all_of(head->begin(), head->end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Repository find_repository(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  for (fs::path at = fs::path(dir).lexically_normal();; at = at.parent_path()) {
    const fs::path dot_git = at / ".git";
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(dot_git, ec);
    Repository repo;
    std::string_view target;
    std::optional<std::string> line;
    if (fs::is_directory(status) || fs::is_symlink(status)) {
      target = ".git";
      if (fs::is_symlink(status)) repo.link = dot_git;
    } else if (fs::is_regular_file(status)) {
      repo.pointer = dot_git;
      line = pointer_file_path(dot_git);
      if (line && line->starts_with("gitdir: ")) target = std::string_view(*line).substr(8);
    } else if (is_git_dir_itself(at)) {
      // A bare repository: its hooks run at a push to it from outside.
      const fs::path real = fs::canonical(at, ec);
      if (!ec) repo.git_dir = real;
      return repo;
    } else {
      if (at == at.parent_path() || at.empty()) return {};
      continue;
    }
    // A git directory that is the working tree itself or lies above it ("gitdir: .",
    // an empty one) is none: git refuses it, and binding it would cover the tree.
    const fs::path tree = fs::canonical(at, ec);
    if (ec) return repo;
    repo.git_dir = pointed_dir(at, target, tree);
    if (!repo.git_dir) return repo;
    if (auto common = pointer_file_path(*repo.git_dir / "commondir")) {
      repo.common_dir = pointed_dir(*repo.git_dir, *common, tree);
    }
    return repo;
  }
}

// At most this many submodule git directories are kept read-only in a run: each takes
// a few binds. The others are named in a warning.
constexpr size_t kSubmoduleMax = 32;
// At most this many entries of "modules" directories are looked at, at most this deep.
constexpr size_t kModuleEntryMax = 4096;
constexpr size_t kModuleDepthMax = 8;
// At most this many of the submodules left writable are named.
constexpr size_t kModuleNamesShown = 16;
// At most this many directories between a writable mount and a git directory are bound
// over themselves: each bind costs the backend's start-up more the more there are (a
// thousand take it half a minute), and git's own layouts need a few.
constexpr size_t kPinnedDepthMax = 64;

// Makes the file `path` holding `content`, when nothing is there yet, and returns it
// as a placeholder. Nothing when it cannot (errno says why): where this process cannot make it, the
// sandboxed one (the same user, with less) cannot either.
std::optional<Placeholder> make_placeholder(const std::string& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  const bool written = ::write(fd, content.data(), content.size()) ==
                           static_cast<ssize_t>(content.size()) &&
                       ::fstat(fd, &st) == 0;
  if (!written) {
    const int error = errno;
    ::close(fd);
    ::unlink(path.c_str());
    errno = error;  // for the caller's message
    return std::nullopt;
  }
  return Placeholder{path, std::string(content), st.st_dev, st.st_ino, fd};
}

// Removes the placeholder when it is still the file that was made and holds just what
// was put in it: not a link, nor a file of the same content put in its place (the
// user's own).
void remove_placeholder(const Placeholder& file) {
  const int fd = ::open(file.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (file.held >= 0) ::close(file.held);
    return;
  }
  struct stat st {};
  std::string text(file.content.size() + 1, '\0');
  const bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == file.device &&
                    st.st_ino == file.inode &&
                    static_cast<size_t>(st.st_size) == file.content.size() &&
                    ::pread(fd, text.data(), text.size(), 0) ==
                        static_cast<ssize_t>(file.content.size()) &&
                    std::string_view(text).substr(0, file.content.size()) == file.content;
  ::close(fd);
  if (same) ::unlink(file.path.c_str());
  if (file.held >= 0) ::close(file.held);
}

// Gathers the git mounts for the mounts `base`.
class GitMounts {
 public:
  explicit GitMounts(const std::vector<SandboxMount>& base) : base_(base) {}

  // Keeps the repository `dir` lies in from being made to run code outside.
  void protect_repository(const std::string& dir) {
    const Repository repo = find_repository(dir);
    // The ".git" file: rewritten, it would name a git directory a command made.
    if (repo.pointer && pin(repo.pointer->parent_path())) add({repo.pointer->string(), false});
    // Nor a ".git" link, which a command could point at a git directory of its own
    // making.
    if (repo.link) {
      const SandboxMount* cover = covering_mount(base_, repo.link->native());
      if (cover && cover->writable && !link_) link_ = repo.link->string();
    }
    if (!repo.git_dir) return;
    if (pin(*repo.git_dir)) keep_pointer_files(*repo.git_dir);
    protect_git_dir(repo.common_dir ? *repo.common_dir : *repo.git_dir);
  }

  // Keeps `program` (the running executable) where it is: the directories between it
  // and the writable mount it lies in become mount points (which cannot be moved),
  // and sandbox_mounts binds the program itself read-only last.
  void protect_program(const std::filesystem::path& program) {
    if (!program.empty()) (void)pin(program.parent_path());
  }

  // The files made on the host to be bound read-only.
  std::vector<Placeholder> take_placeholders() { return std::move(placeholders_); }

  // The mounts, each after those above it.
  std::vector<SandboxMount> take() {
    std::stable_sort(out_.begin(), out_.end(), [](const SandboxMount& a, const SandboxMount& b) {
      return std::count(a.path.begin(), a.path.end(), '/') <
             std::count(b.path.begin(), b.path.end(), '/');
    });
    return std::move(out_);
  }

  // The git directory that lies too deep below its writable mount to be kept, if any.
  const std::optional<std::string>& too_deep() const { return too_deep_; }
  // A ".git" link, or a link in a kept git directory, that a command could replace, if
  // any.
  const std::optional<std::string>& git_link() const { return link_; }

  // The warning naming the submodules left writable; nothing when there are none.
  std::optional<std::string> warning() const {
    if (left_.empty() && !cut_) return std::nullopt;
    std::string out = fmt::format(
        "sandbox: the hooks and configuration of these submodules stay writable (at most {} are "
        "kept read-only):",
        kSubmoduleMax);
    // The names are the repository's, and go to the terminal on one line.
    for (size_t i = 0; i < left_.size() && i < kModuleNamesShown; ++i) {
      out += (i ? ", " : " ") + text::strip_control_sequences(left_[i], text::LineBreaks::Flatten);
    }
    if (left_.size() > kModuleNamesShown) {
      out += fmt::format(" and {} more", left_.size() - kModuleNamesShown);
    }
    if (cut_) {
      out += fmt::format("{} those past the first {} entries of the modules directories",
                         left_.empty() ? "" : ";", kModuleEntryMax);
    }
    return out;
  }

 private:
  void add(SandboxMount m) {
    if (std::find(out_.begin(), out_.end(), m) == out_.end()) out_.push_back(std::move(m));
  }

  // A git directory's "commondir" and "config.worktree" read-only, each made first
  // when missing: written, "commondir" would lead git to the hooks and configuration of
  // a repository a command made, and "config.worktree" (read when the configuration
  // turns it on) is a configuration. Git takes a "commondir" holding "." as none, and
  // an empty "config.worktree" as an empty configuration. One that names nothing
  // usable stays as it is too.
  void keep_pointer_files(const std::filesystem::path& git_dir) {
    for (const Placeholder& file :
         {Placeholder{"commondir", ".\n"}, Placeholder{"config.worktree", ""}}) {
      const std::filesystem::path path = git_dir / file.path;
      std::error_code ec;
      if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
        if (auto made = make_placeholder(path.string(), file.content)) {
          placeholders_.push_back(std::move(*made));
        }
      }
      add_existing(path);
    }
  }

  // A file or directory that exists bound read-only. Not a link: a bind covers where it
  // leads, never the link, which lies in a git directory seen writable, where a command
  // could point it elsewhere; the start is refused instead.
  void add_existing(const std::filesystem::path& path) {
    std::error_code ec;
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) {
      if (!link_) link_ = path.string();
      return;
    }
    if (std::filesystem::exists(path, ec)) add({path.string(), false});
  }

  // Whether `path` is a mount point inside: one of the git mounts, or a mount that no
  // later one covers.
  bool is_mount_point(std::string_view path) const {
    auto same = [&](const SandboxMount& m) {
      return without_trailing_slashes(m.path) == without_trailing_slashes(path);
    };
    const SandboxMount* cover = covering_mount(base_, path);
    return (cover && same(*cover)) || std::any_of(out_.begin(), out_.end(), same);
  }

  // Makes `dir` and each directory between it and the writable mount that covers it a
  // mount point of its own, bound writable over itself: a command could otherwise move
  // it aside (with the read-only binds inside) and put one of its own making in its
  // place. False, with nothing added, when `dir` is not seen writable or one of those
  // directories holds a read-only mount that binding it would undo (a "gitdir" naming
  // a write directory that holds the home directory).
  bool pin(const std::filesystem::path& dir) {
    const SandboxMount* cover = covering_mount(base_, dir.native());
    if (!cover || !cover->writable) return false;
    std::vector<std::string> chain;
    for (std::filesystem::path at = dir;
         is_within(at.native(), cover->path) &&
         without_trailing_slashes(at.native()) != without_trailing_slashes(cover->path);
         at = at.parent_path()) {
      chain.push_back(at.string());
    }
    if (chain.size() > kPinnedDepthMax) {
      if (!too_deep_) too_deep_ = dir.string();
      return false;
    }
    for (const std::string& d : chain) {
      if (std::any_of(base_.begin(), base_.end(), [&](const SandboxMount& inner) {
            return !inner.writable && is_within(inner.path, d);
          })) {
        return false;
      }
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      if (!is_mount_point(*it)) add({*it, true});
    }
    return true;
  }

  // The git directory writable over itself, its hooks (created empty when missing) and
  // its configuration read-only, and likewise those of its submodules. A hook planted
  // there would run at the user's next git command, outside the sandbox; a
  // configuration could name any program to run (core.hooksPath, core.fsmonitor, a
  // filter).
  void protect_git_dir(const std::filesystem::path& git_dir) {
    if (!protect_hooks_and_config(git_dir)) return;
    protect_worktrees(git_dir);
    protect_submodules(git_dir);
  }

  // The directories in `dir` (no links), sorted, in `out`; none when it is no
  // directory. False once the entries looked at in all pass kModuleEntryMax: the rest
  // are left, as the warning says.
  bool subdirectories(const std::filesystem::path& dir, std::vector<std::filesystem::path>& out) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(dir, ec))) return true;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (++entries_seen_ > kModuleEntryMax) {
        cut_ = true;
        return false;
      }
      if (it->is_directory(ec) && !it->is_symlink(ec)) out.push_back(it->path());
    }
    std::sort(out.begin(), out.end());
    return true;
  }

  // The git directories of its linked worktrees ("worktrees/<name>"): written, their
  // "commondir" or "config.worktree" would lead the user's next git command in such a
  // worktree, outside, to a configuration a command made.
  void protect_worktrees(const std::filesystem::path& git_dir) {
    std::vector<std::filesystem::path> entries;
    if (!subdirectories(git_dir / "worktrees", entries)) return;
    for (const std::filesystem::path& wt : entries) {
      if (bound_ >= kSubmoduleMax) {
        left_.push_back(wt.string());
        continue;
      }
      ++bound_;
      if (pin(wt)) keep_pointer_files(wt);
    }
  }

  bool protect_hooks_and_config(const std::filesystem::path& git_dir) {
    if (!pin(git_dir)) return false;
    keep_pointer_files(git_dir);
    const std::filesystem::path hooks = git_dir / "hooks";
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(hooks, ec))) {
      (void)::mkdir(hooks.c_str(), 0755);  // where it cannot be made, none can be inside
    }
    add_existing(hooks);
    add_existing(git_dir / "config");
    return true;
  }

  // The submodules' git directories: "modules/<name>" (a name may hold slashes), each
  // with modules of its own.
  void protect_submodules(const std::filesystem::path& git_dir) {
    namespace fs = std::filesystem;
    std::vector<std::pair<fs::path, size_t>> todo = {{git_dir / "modules", 0}};
    while (!todo.empty()) {
      const auto [dir, depth] = todo.back();
      todo.pop_back();
      std::error_code ec;
      std::vector<fs::path> entries;
      if (!subdirectories(dir, entries)) return;
      // A directory holding "HEAD" is a submodule's git directory; another one a part of
      // a name with slashes. Those go on the stack last first, to be taken in order.
      std::vector<fs::path> modules;
      for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (fs::exists(fs::symlink_status(*it / "HEAD", ec))) {
          modules.push_back(*it);
        } else if (depth + 1 < kModuleDepthMax) {
          todo.push_back({*it, depth + 1});
        }
      }
      for (auto it = modules.rbegin(); it != modules.rend(); ++it) {
        if (bound_ >= kSubmoduleMax) {
          left_.push_back(it->string());
          continue;
        }
        ++bound_;
        if (protect_hooks_and_config(*it) && depth + 1 < kModuleDepthMax) {
          todo.push_back({*it / "modules", depth + 1});
        }
      }
    }
  }

  const std::vector<SandboxMount>& base_;
  std::vector<SandboxMount> out_;
  size_t entries_seen_ = 0;
  size_t bound_ = 0;
  std::vector<std::string> left_;
  bool cut_ = false;
  std::optional<std::string> too_deep_;
  std::optional<std::string> link_;
  std::vector<Placeholder> placeholders_;
};

// For each writable mount of `mounts`, the git mounts of the repository it lies in (or
// is), then those keeping the program in place: fills `host.git_mounts`; its
// `warnings` receive the one naming the submodules left writable, its `placeholders`
// the files made. Fails when a git directory lies too deep below its writable mount
// to be kept.
Status fill_git_mounts(const std::vector<SandboxMount>& mounts, SandboxHost& host) {
  GitMounts git(mounts);
  for (const SandboxMount& m : mounts) {
    if (m.writable) git.protect_repository(m.path);
  }
  git.protect_program(host.program);
  std::vector<Placeholder> made = git.take_placeholders();
  host.placeholders.insert(host.placeholders.end(), made.begin(), made.end());
  if (const auto& dir = git.too_deep()) {
    return failf("cannot keep the git directory {} read-only: it lies more than {} directories "
                 "below its writable directory",
                 *dir, kPinnedDepthMax);
  }
  if (const auto& link = git.git_link()) {
    return failf("cannot keep {} read-only: it is a link, and a bind covers only where it leads",
                 *link);
  }
  if (auto w = git.warning()) host.warnings.push_back(std::move(*w));
  host.git_mounts = git.take();
  return {};
}

// Whether `program --version` (an absolute path) can be started; its status and output
// do not matter.
bool probe(const std::string& program, std::string_view name) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // Not the descriptor holding the secrets, which only the backend itself gets, once
  // it passed check_backend.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  const std::string argv0(name);
  char* argv[] = {const_cast<char*>(argv0.c_str()), const_cast<char*>("--version"), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return true;
}

// Ctrl+C on a terminal goes to its whole foreground process group: bwrap, which passes
// no signal on and would die of it (taking the sandbox with it), and the sandboxed
// program, which interrupts its turn. So when this process is in the foreground group
// of its terminal, SIGINT is ignored from here on, which bwrap inherits; the program
// installs handlers of its own. Elsewhere a SIGINT sent to the launcher still ends it.
void leave_ctrl_c_to_the_sandboxed_program() {
  const int tty = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (tty < 0) return;  // no controlling terminal
  const bool foreground = ::tcgetpgrp(tty) == ::getpgrp();
  ::close(tty);
  if (foreground) ::signal(SIGINT, SIG_IGN);
}

// The system directories both backends show read-only, in order: /usr, the root
// entries as the host has them, /etc and the resolver configuration it leads to. Not
// /run itself: its sockets (the system bus, the service manager's, a container
// daemon's, the user's agents under /run/user) answer a connection from a read-only
// mount as from anywhere, and would run commands outside the sandbox.
template <class Ro, class Link>
void system_mounts(const SandboxHost& host, Ro ro, Link link) {
  ro(std::string("/usr"));
  for (const RootEntry& e : host.root_entries) {
    if (e.link) {
      link(*e.link, e.path);
    } else {
      ro(e.path);
    }
  }
  ro(std::string("/etc"));
  if (host.resolver_file) ro(*host.resolver_file);
}

// nsjail takes a mount as "source:destination" (a link as "target:path"): a path that
// holds a ':' itself would be cut there, and something else bound, or bound elsewhere
// (a submodule's hooks left writable). Such a path is refused.
Status refuse_nsjail_colons(std::span<const std::string> argv) {
  for (size_t i = 0; i + 1 < argv.size(); ++i) {
    const std::string& flag = argv[i];
    if (flag != "--bindmount" && flag != "--bindmount_ro" && flag != "--symlink") continue;
    const std::string& value = argv[i + 1];
    if (std::count(value.begin(), value.end(), ':') != 1) {
      return failf("nsjail cannot take the path in {} {}: it would read a ':' in it as the end "
                   "of the source",
                   flag, value);
    }
  }
  return {};
}

void print_warnings(const SandboxHost& host) {
  for (const std::string& w : host.warnings) std::fprintf(stderr, "[vesk] %s\n", w.c_str());
}

// "a", "a or b", "a, b or c".
std::string either_of(std::span<const std::string> items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += i + 1 == items.size() ? " or " : ", ";
    out += items[i];
  }
  return out;
}

// The backend run while the launcher waits: the terminating signals this process gets
// are passed on to it.
volatile sig_atomic_t g_backend = 0;

extern "C" void pass_signal_to_backend(int sig) {
  const int saved = errno;
  if (g_backend > 0) ::kill(static_cast<pid_t>(g_backend), sig);
  errno = saved;
}

// Passes the terminating signals on to `pid` for its lifetime, but for one this
// process ignores (Ctrl+C on a terminal, which reaches the backend by itself).
class SignalsToBackend {
 public:
  explicit SignalsToBackend(pid_t pid) {
    g_backend = pid;
    struct sigaction sa {};
    sa.sa_handler = pass_signal_to_backend;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < std::size(kForwarded); ++i) {
      struct sigaction current {};
      ::sigaction(kForwarded[i], nullptr, &current);
      if (current.sa_handler == SIG_IGN) continue;
      ::sigaction(kForwarded[i], &sa, &previous_[i]);
      set_[i] = true;
    }
  }
  ~SignalsToBackend() {
    for (size_t i = 0; i < std::size(kForwarded); ++i) {
      if (set_[i]) ::sigaction(kForwarded[i], &previous_[i], nullptr);
    }
    g_backend = 0;
  }
  SignalsToBackend(const SignalsToBackend&) = delete;
  SignalsToBackend& operator=(const SignalsToBackend&) = delete;

 private:
  static constexpr int kForwarded[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  struct sigaction previous_[std::size(kForwarded)] {};
  bool set_[std::size(kForwarded)] = {};
};

// Whether a path holding a file owned by `st` cannot be changed by another non-root
// user: owned by root or this user, and writable by neither group nor others (a
// directory with the sticky bit, as /tmp, lets others write it but not replace
// entries they do not own).
bool only_ours(const struct stat& st) {
  if (st.st_uid != 0 && st.st_uid != ::getuid()) return false;
  if (S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)) return true;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Prepares the host for the backend `program` and checks the backend against its
// mounts, then records it to be bound read-only.
Status ready_host(const config::SandboxConfig& config, SandboxHost& host,
                  const std::string& program) {
  if (auto ready = prepare_sandbox_host(config, host); !ready) return ready;
  if (auto ok = check_backend(program, sandbox_mounts(config, host)); !ok) return ok;
  host.backend = program;
  return {};
}

// The backend program `name`, found, checked against the host prepared for it, and
// probed: its absolute path, or nothing when it is missing or cannot be started (why,
// in `missing`). Checked before the probe starts it: a program that commands or
// another user could have replaced never runs, not even with "--version".
Result<std::optional<std::string>> usable_backend(std::string_view name,
                                                  const config::SandboxConfig& config,
                                                  SandboxHost& host, std::string& missing) {
  auto found = find_backend(name, host.backend_dirs);
  if (!found) {
    missing = found.error().message();
    return std::optional<std::string>();
  }
  if (auto ready = ready_host(config, host, *found); !ready) return fail(std::move(ready.error()));
  if (!probe(*found, name)) {
    missing = fmt::format("{} binary cannot be started: {}", name, *found);
    return std::optional<std::string>();
  }
  return std::optional<std::string>(*found);
}

}  // namespace

SandboxHost SandboxHost::from_process() {
  SandboxHost host;
  std::error_code ec;
  host.cwd = std::filesystem::current_path(ec).string();
  host.home = env_value("HOME");
  host.vesk_home = env_value("VESK_HOME");
  host.tmpdir = env_value("TMPDIR");
  host.program = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  host.backend_dirs.assign(std::begin(kBackendDirs), std::end(kBackendDirs));
  // /etc/resolv.conf is often a link to a file that a resolver daemon keeps in /run
  // (or elsewhere, as under WSL).
  const std::filesystem::path resolver = std::filesystem::canonical("/etc/resolv.conf", ec);
  if (!ec && !is_within(resolver.native(), "/etc")) host.resolver_file = resolver.string();
  for (std::string_view entry : kRootEntries) {
    const std::filesystem::path path(entry);
    const auto status = std::filesystem::symlink_status(path, ec);
    if (std::filesystem::is_symlink(status)) {
      auto target = std::filesystem::read_symlink(path, ec);
      if (!ec) host.root_entries.push_back({std::string(entry), target.string()});
    } else if (std::filesystem::is_directory(status)) {
      host.root_entries.push_back({std::string(entry), std::nullopt});
    }
  }
  return host;
}

std::string sandbox_home_base(const config::SandboxConfig& config, const SandboxHost& host) {
  const std::filesystem::path base = session::home_base_dir_from(
      host.vesk_home ? host.vesk_home->c_str() : nullptr, host.home ? host.home->c_str() : nullptr);
  return normal_text((std::filesystem::path(sandbox_start_dir(config, host)) / base).native());
}

std::string sandbox_data_home(const config::SandboxConfig& config, const SandboxHost& host) {
  const std::string base = sandbox_home_base(config, host);
  // VESK_HOME names the directory of the user's own files, its .veskrc included; but
  // bound read-only it must not cover the directories the run writes.
  const bool named = host.vesk_home && session::home_base_dir_from(host.vesk_home->c_str(),
                                                                   nullptr) == *host.vesk_home;
  const std::vector<std::string> writes = resolved(config.write_dirs, host);
  const bool holds_writes = is_within(host.cwd, base) ||
                            std::any_of(writes.begin(), writes.end(),
                                        [&](const std::string& w) { return is_within(w, base); });
  if (named && !holds_writes) return base;
  return normal_text((std::filesystem::path(base) / ".vesk").native());
}

std::string resolve_sandbox_dir(std::string_view dir, const SandboxHost& host) {
  if (dir.starts_with("/")) return std::string(dir);
  return (std::filesystem::path(host.cwd) / dir).string();
}

std::string sandbox_start_dir(const config::SandboxConfig& config, const SandboxHost& host) {
  if (!config.write_dirs.empty()) return resolve_sandbox_dir(config.write_dirs.front(), host);
  if (!config.read_dirs.empty()) return resolve_sandbox_dir(config.read_dirs.front(), host);
  return host.cwd;
}

std::vector<SandboxMount> sandbox_mounts(const config::SandboxConfig& config,
                                         const SandboxHost& host) {
  std::vector<SandboxMount> mounts;
  const std::optional<std::string> home =
      host.home && !host.home->empty() ? host.home : std::nullopt;
  if (home) mounts.push_back({*home, false});
  const std::vector<std::string> writes = resolved(config.write_dirs, host);
  // The working directory itself (so that `Write` and `Edit` work), never a directory
  // above it, and never "/": a writable root would cover every mount before it.
  if (!host.cwd.empty() && host.cwd != "/" && !contains(writes, host.cwd)) {
    mounts.push_back({host.cwd, true});
  }
  for (const std::string& d : resolved(config.read_dirs, host)) {
    if (!contains(writes, d)) mounts.push_back({d, false});
  }
  for (const std::string& d : writes) mounts.push_back({d, true});
  // The user's instructions, skills and settings live in the data home, and the next
  // run trusts them: only the store directories in it are writable (below).
  if (auto data = data_home_mount(config, host)) mounts.push_back({*data, false});
  // A writable directory that contains the home directory (vesk started in / home, say)
  // would make ~/.bashrc writable: the home directory goes read-only again on top,
  // with the mounts inside it after it.
  if (home && std::any_of(mounts.begin(), mounts.end(), [&](const SandboxMount& m) {
        return m.writable && is_within(*home, m.path);
      })) {
    const std::vector<SandboxMount> before = mounts;
    mounts.push_back({*home, false});
    for (const SandboxMount& m : before) {
      if (is_within(m.path, *home) && without_trailing_slashes(m.path) != without_trailing_slashes(*home)) {
        mounts.push_back(m);
      }
    }
  }
  for (const std::string& d : host.store_dirs) mounts.push_back({d, true});
  mounts.insert(mounts.end(), host.git_mounts.begin(), host.git_mounts.end());
  for (const std::string& f : host.settings_files) {
    const auto emptied = std::find(host.emptied_files.begin(), host.emptied_files.end(), f);
    const size_t at = static_cast<size_t>(emptied - host.emptied_files.begin());
    mounts.push_back({f, false, at < host.empty_fds.size() ? host.empty_fds[at] : -1});
  }
  // Both run outside at the next start: a writable mount must not cover them.
  if (!host.program.empty()) mounts.push_back({host.program, false});
  if (!host.backend.empty()) mounts.push_back({host.backend, false});
  return mounts;
}

Status prepare_sandbox_host(const config::SandboxConfig& config, SandboxHost& host) {
  // A directory bound under the name configured is bound wherever its links lead: a
  // cloned repository (or a command of an earlier run) could turn a write directory
  // "build" into a link to the home directory or to /usr, made writable then.
  for (const std::vector<std::string>* dirs : {&config.read_dirs, &config.write_dirs}) {
    for (const std::string& dir : resolved(*dirs, host)) {
      if (auto ok = refuse_link(dir, std::nullopt, std::nullopt); !ok) return ok;
    }
  }
  const std::optional<std::string> data = data_home_mount(config, host);
  std::optional<std::string> real_data;
  if (data) {
    std::error_code ec;
    std::filesystem::create_directories(*data, ec);  // a failure shows in the backend
    const std::filesystem::path real = std::filesystem::canonical(*data, ec);
    if (!ec) real_data = real.string();
  }
  // Likewise a store directory that a command of an earlier run made a link (to
  // ~/.ssh, say) would be bound writable where it leads.
  // Checked before creating, so nothing is made where a link leads, and again after.
  for (const std::string& dir : host.store_dirs) {
    if (auto ok = refuse_link(dir, data, real_data); !ok) return ok;
    (void)base::real_file_ops()->create_dirs(dir, kStoreDirMode);  // shows in the backend
    if (auto ok = refuse_link(dir, data, real_data); !ok) return ok;
  }
  SandboxHost bare = host;
  bare.settings_files.clear();
  bare.git_mounts.clear();
  bare.program.clear();
  bare.backend.clear();
  host.warnings.clear();
  if (auto git = fill_git_mounts(sandbox_mounts(config, bare), host); !git) return git;
  bare.git_mounts = host.git_mounts;
  const std::vector<SandboxMount> mounts = sandbox_mounts(config, bare);
  std::vector<std::string> bound;
  std::vector<std::string> emptied;
  for (int fd : host.empty_fds) ::close(fd);
  host.empty_fds.clear();
  for (const std::string& file : host.settings_files) {
    const SandboxMount* cover = covering_mount(mounts, file);
    if (!cover || contains(bound, file)) continue;  // not seen inside, or already listed
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
      if (errno != ENOENT) {
        return failf("cannot keep {} read-only: {}", file, std::strerror(errno));
      }
      if (!cover->writable) continue;  // cannot be created inside either
      // Created empty on the host, so that it can be bound read-only: the sandboxed
      // program must not be able to write the settings of the next run. A bind needs a
      // file to cover on the host; it goes again when the run ends.
      auto made = make_placeholder(file, "");
      if (!made) return failf("cannot keep {} read-only: {}", file, std::strerror(errno));
      host.placeholders.push_back(std::move(*made));
      bound.push_back(file);
      continue;
    }
    // A link (to a file kept with the user's other dotfiles, say) is bound where it
    // leads: that file is the one read, and the backends cannot bind over a link.
    std::error_code ec;
    const std::string target = std::filesystem::canonical(file, ec).string();
    if (ec) return failf("cannot keep {} read-only: {}", file, ec.message());
    if (!contains(bound, target)) bound.push_back(target);
    if (contains(host.emptied_files, file) && !contains(emptied, target)) {
      // Left open for the backend, which reads and closes it.
      const int fd = ::open("/dev/null", O_RDONLY);
      if (fd < 0) return failf("cannot keep {} read-only: {}", file, std::strerror(errno));
      emptied.push_back(target);
      host.empty_fds.push_back(fd);
    }
  }
  host.settings_files = std::move(bound);
  host.emptied_files = std::move(emptied);
  return {};
}

std::vector<std::string> nsjail_arguments(const config::SandboxConfig& config,
                                          const SandboxHost& host,
                                          std::span<const std::string> args) {
  std::vector<std::string> v = {"nsjail", "--mode", "execve", "--keep_env"};
  auto ro = [&](const std::string& p) {
    v.push_back("--bindmount_ro");
    v.push_back(p + ":" + p);
  };
  auto rw = [&](const std::string& p) {
    v.push_back("--bindmount");
    v.push_back(p + ":" + p);
  };
  auto link = [&](const std::string& target, const std::string& p) {
    v.push_back("--symlink");
    v.push_back(target + ":" + p);
  };
  system_mounts(host, ro, link);
  v.insert(v.end(), {"--tmpfs", "/tmp"});
  if (host.tmpdir && !host.tmpdir->empty() && *host.tmpdir != "/tmp") {
    v.insert(v.end(), {"--tmpfs", *host.tmpdir});
  }
  for (const SandboxMount& m : sandbox_mounts(config, host)) {
    if (m.empty_fd >= 0) {
      v.insert(v.end(), {"--bindmount_ro", "/dev/null:" + m.path});
    } else {
      m.writable ? rw(m.path) : ro(m.path);
    }
  }
  v.insert(v.end(), {"--cwd", sandbox_start_dir(config, host)});
  v.insert(v.end(), {"--cgroup_mem_max", std::to_string(config.max_memory_mb * 1048576)});
  v.insert(v.end(), {"--cgroup_pids_max", std::to_string(config.max_pids)});
  v.insert(v.end(), {"--time_limit", std::to_string(config.timeout_secs)});
  // nsjail's own resource limits are small (1 MiB files, 32 descriptors, 4 GiB of
  // address space); set them from the configuration instead, 0 meaning no limit as
  // for the options above. Memory is bounded by the cgroup: an address-space limit
  // would break programs that reserve far more than they use.
  auto limit = [](uint64_t n) { return n == 0 ? std::string("inf") : std::to_string(n); };
  v.insert(v.end(), {"--rlimit_as", "inf"});
  v.insert(v.end(), {"--rlimit_cpu", limit(config.timeout_secs)});
  v.insert(v.end(), {"--rlimit_fsize", "inf", "--rlimit_nofile", "max"});
  // nsjail closes every other descriptor; it already drops all capabilities, starts a
  // new session and kills the program when it dies itself.
  for (int fd : host.inherited_fds) v.insert(v.end(), {"--pass_fd", std::to_string(fd)});
  v.push_back("--disable_proc");
  // nsjail gives the program a network namespace of its own unless told otherwise.
  v.push_back(config.allow_network ? "--disable_clone_newnet" : "--iface_no_lo");
  v.push_back("--");
  v.push_back(host.program);
  v.insert(v.end(), args.begin(), args.end());
  return v;
}

std::vector<std::string> bwrap_arguments(const config::SandboxConfig& config,
                                         const SandboxHost& host,
                                         std::span<const std::string> args) {
  // bwrap's /dev shows the terminal it runs on as /dev/console, where a command could
  // write past the program's output filter or read what the user types: /dev/null
  // takes its place.
  std::vector<std::string> v = {"bwrap",        "--dev",  "/dev",  "--ro-bind", "/dev/null",
                                "/dev/console", "--proc", "/proc", "--tmpfs",   "/tmp"};
  auto ro = [&](const std::string& p) { v.insert(v.end(), {"--ro-bind", p, p}); };
  auto rw = [&](const std::string& p) { v.insert(v.end(), {"--bind", p, p}); };
  auto link = [&](const std::string& target, const std::string& p) {
    v.insert(v.end(), {"--symlink", target, p});
  };
  system_mounts(host, ro, link);
  for (const SandboxMount& m : sandbox_mounts(config, host)) {
    if (m.empty_fd >= 0) {
      v.insert(v.end(), {"--ro-bind-data", std::to_string(m.empty_fd), m.path});
    } else {
      m.writable ? rw(m.path) : ro(m.path);
    }
  }
  v.insert(v.end(), {"--unshare-pid", "--unshare-ipc", "--unshare-uts"});
  if (!config.allow_network) v.push_back("--unshare-net");
  // No capability left, even for root (which otherwise keeps nearly all and could
  // remount /usr writable); nothing left running once the launcher is gone. The program
  // is the first process of the sandbox itself (and reaps its orphans as such): bwrap's
  // own reaper there would be a process that commands may inspect, whose descriptors
  // under /proc/1/fd are the user's terminal. The program stays in the terminal's
  // session and process group, so that Ctrl+C reaches it; its commands get no terminal
  // (each starts a session of its own).
  v.insert(v.end(), {"--cap-drop", "ALL", "--die-with-parent", "--as-pid-1"});
  // Only /tmp is there for temporary files.
  if (host.tmpdir && !host.tmpdir->empty() && *host.tmpdir != "/tmp") {
    v.insert(v.end(), {"--setenv", "TMPDIR", "/tmp"});
  }
  v.insert(v.end(), {"--chdir", sandbox_start_dir(config, host)});
  v.push_back("--");
  v.push_back(host.program);
  v.insert(v.end(), args.begin(), args.end());
  return v;
}

Result<std::string> find_backend(std::string_view name, std::span<const std::string> dirs) {
  for (const std::string& dir : dirs) {
    const std::filesystem::path path = std::filesystem::path(dir) / name;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) continue;
    const std::filesystem::path real = std::filesystem::canonical(path, ec);
    if (!ec) return real.string();
  }
  return failf("{} binary not found in {}", name, either_of(dirs));
}

Status check_backend(const std::string& program, const std::vector<SandboxMount>& mounts) {
  if (const SandboxMount* cover = covering_mount(mounts, program); cover && cover->writable) {
    return failf("the sandbox program {} lies in {}, which the sandbox makes writable", program,
                 cover->path);
  }
  for (std::filesystem::path at = program;; at = at.parent_path()) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0 || !only_ours(st)) {
      return failf("the sandbox program {} could be replaced by another user: {} is writable "
                   "by others",
                   program, at.string());
    }
    if (at == at.parent_path() || at.empty()) return {};
  }
}

Result<int> run_backend(const std::string& program, std::span<const std::string> argv,
                        std::span<const Placeholder> placeholders) {
  std::vector<char*> ptrs;
  for (const std::string& a : argv) ptrs.push_back(const_cast<char*>(a.c_str()));
  ptrs.push_back(nullptr);
  auto remove_all = [&] {
    for (const Placeholder& p : placeholders) remove_placeholder(p);
  };
  auto failed = [&](int e) {
    remove_all();
    return fail(Error(fmt::format("exec({}) failed: {}", program, std::strerror(e)), e));
  };
  // The child reports a failed exec here; a successful one closes it.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return failed(errno);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The backend dies with the launcher (killed, say), and the sandbox with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::execv(program.c_str(), ptrs.data());
    const int e = errno;
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  const int fork_error = errno;
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return failed(fork_error);
  }
  int exec_error = 0;
  ssize_t got;
  while ((got = ::read(report[0], &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  int status = 0;
  {
    const SignalsToBackend signals(pid);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (got == static_cast<ssize_t>(sizeof exec_error)) return failed(exec_error);
  remove_all();
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void mark_sandboxed() {
  if (::setenv(kSandboxedVar, "1", 1) != 0) {
    std::fprintf(stderr, "[vesk] Fatal: cannot set %s: %s\n", kSandboxedVar,
                 std::strerror(errno));
    std::exit(1);
  }
}

namespace {

// run_in_sandbox but for the clean-up of a start that failed.
Result<int> choose_and_run(const config::SandboxConfig& config, SandboxHost& host,
                           std::span<const std::string> args) {
  const std::string& backend = config.backend;
  std::string missing;
  if (backend == "nsjail" || backend == "auto") {
    auto program = usable_backend("nsjail", config, host, missing);
    if (!program) return fail(std::move(program.error()));
    if (*program) {
      const std::vector<std::string> argv = nsjail_arguments(config, host, args);
      if (auto ok = refuse_nsjail_colons(argv); !ok) return fail(std::move(ok.error()));
      print_warnings(host);
      // Removed by run_backend from here on, whatever it returns.
      const std::vector<Placeholder> made = std::exchange(host.placeholders, {});
      return run_backend(**program, argv, made);
    }
    if (backend == "nsjail") return fail(Error(missing));
    std::fprintf(stderr, "[vesk] nsjail not available: %s\n", missing.c_str());
  }
  if (backend == "bwrap" || backend == "auto") {
    auto program = usable_backend("bwrap", config, host, missing);
    if (!program) return fail(std::move(program.error()));
    if (!*program) return failf("bwrap: {}", missing);
    print_warnings(host);
    leave_ctrl_c_to_the_sandboxed_program();
    const std::vector<std::string> argv = bwrap_arguments(config, host, args);
    const std::vector<Placeholder> made = std::exchange(host.placeholders, {});
    return run_backend(**program, argv, made);
  }
  return fail("no Linux sandbox backend available (tried nsjail, bwrap)");
}

}  // namespace

Result<int> run_in_sandbox(const config::SandboxConfig& config, SandboxHost host,
                           std::span<const std::string> args) {
  auto status = choose_and_run(config, host, args);
  // A start refused after the host was prepared leaves nothing of it behind either.
  if (!status) {
    for (const Placeholder& p : host.placeholders) remove_placeholder(p);
  }
  return status;
}

}  // namespace vesk::tools
