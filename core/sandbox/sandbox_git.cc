#include "core/sandbox/sandbox_git.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/base/fileops.h"
#include "core/base/text.h"
#include "core/base/tree_file.h"
#include "core/tools/git_config.h"
#include "core/tools/git_dir.h"
#include "core/sandbox/git_modules.h"
#include "core/sandbox/sandbox_hold.h"
#include "core/sandbox/sandbox_placeholder.h"

namespace vesk::sandbox {
namespace {

// A repository as git finds it from a directory: the nearest ".git" at or above it.
struct Repository {
  // The directory holding its ".git": the top of its working tree.
  std::optional<std::filesystem::path> work_tree;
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

// Whether `dir` is a directory holding nothing.
bool is_empty_directory(const std::filesystem::path& dir) {
  std::error_code ec;
  return std::filesystem::is_empty(dir, ec) && !ec;
}

// An empty ".git" directory: git passes over it and goes on upward, and so does this
// search unless `take_empty` (one is bound read-only at a writable directory inside a
// repository, where a command could otherwise make a repository; see
// keep_repository_out). With no repository above it, the first one met is the
// repository found: a command could make it one, and it is kept as a git directory.
Repository find_repository(const std::filesystem::path& dir, bool take_empty = false) {
  namespace fs = std::filesystem;
  std::optional<fs::path> empty_git;
  for (fs::path at = fs::path(dir).lexically_normal();; at = at.parent_path()) {
    const fs::path dot_git = at / ".git";
    std::error_code ec;
    fs::file_status status = fs::symlink_status(dot_git, ec);
    if (!take_empty && fs::is_directory(status) && is_empty_directory(dot_git)) {
      if (!empty_git) empty_git = at;
      status = fs::file_status();
    }
    Repository repo;
    repo.work_tree = at;
    std::string target;
    if (fs::is_directory(status) || fs::is_symlink(status)) {
      target = ".git";
      if (fs::is_symlink(status)) repo.link = dot_git;
    } else if (fs::is_regular_file(status)) {
      repo.pointer = dot_git;
      if (auto to = tools::git_pointer_target(dot_git, tools::GitPointer::GitFile)) target = to->native();
    } else if (tools::is_git_directory(at)) {
      // A bare repository: its hooks run at a push to it from outside.
      repo.work_tree.reset();
      const fs::path real = fs::canonical(at, ec);
      if (!ec) repo.git_dir = real;
      return repo;
    } else {
      if (at != at.parent_path() && !at.empty()) continue;
      if (!empty_git) return {};
      return find_repository(*empty_git, true);
    }
    // A git directory that is the working tree itself or lies above it ("gitdir: .",
    // an empty one) is none: git refuses it, and binding it would cover the tree.
    const fs::path tree = fs::canonical(at, ec);
    if (ec) return repo;
    repo.git_dir = pointed_dir(at, target, tree);
    if (!repo.git_dir) return repo;
    if (auto common = tools::git_pointer_target(*repo.git_dir / "commondir", tools::GitPointer::CommonDir)) {
      repo.common_dir = pointed_dir(*repo.git_dir, common->native(), tree);
    }
    return repo;
  }
}

// At most this many submodule git directories are kept read-only in a run: each takes
// a few binds. The others are named in a warning.
constexpr size_t kSubmoduleMax = 32;
// At most this many of the submodules left writable are named.
constexpr size_t kModuleNamesShown = 16;
// At most this many directories between a writable mount and a git directory are bound
// over themselves: each bind costs the backend's start-up more the more there are (a
// thousand take it half a minute), and git's own layouts need a few.
constexpr size_t kPinnedDepthMax = 64;

// Gathers the git mounts for the mounts `base`.
class GitMounts {
 public:
  // `host`: the placeholder registry (claim_placeholder) and the writable directories
  // held, below which the placeholders are made.
  GitMounts(const std::vector<SandboxMount>& base, const SandboxHost& host)
      : base_(base), host_(host), registry_(host.placeholder_registry) {}

  // Keeps the repository `dir` lies in from being made to run code outside; when
  // `top` (the working directory or a write directory, where the user's next git
  // command may run), also from getting a repository of its own there.
  void protect_repository(const std::string& dir, bool top) {
    const Repository repo = find_repository(dir);
    if (top && repo.work_tree &&
        without_trailing_slashes(repo.work_tree->native()) != without_trailing_slashes(dir)) {
      keep_repository_out(dir);
    }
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
    if (repo.work_tree) protect_listed_submodules(*repo.work_tree, 0);
  }

  // Keeps `program` (the running executable) where it is: the directories between it
  // and the writable mount it lies in become mount points (which cannot be moved),
  // and sandbox_mounts binds the program itself read-only last.
  void protect_program(const std::filesystem::path& program) {
    if (!program.empty()) (void)pin(program.parent_path());
  }

  // Keeps the recorded control file `path` (GitAudit::control_paths) read-only, with
  // the directories down to it bound over themselves, unless the mounts keep it
  // already, a bound directory holds it, or binding it would cost more than `bound`
  // mounts in all. False when it is left to the check after each command.
  bool keep_recorded(const std::filesystem::path& path, size_t bound) {
    const std::string name = path.filename().string();
    // git inside writes a "HEAD" at each checkout and a "gitdir" when a worktree moves;
    // a ".git" directory is kept through the files in it.
    if (name == "HEAD" || name == "gitdir" || name == ".git") return true;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return true;  // made by a command, if at all
    // A bind covers where a link leads, never the link.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return false;
    for (const std::vector<SandboxMount>& list : {std::cref(base_), std::cref(out_)}) {
      const SandboxMount* cover = covering_mount(list, path.native());
      if (cover && !cover->writable) return true;
    }
    if (!writable(path)) return true;
    // A hooks directory that holds a mount (a write directory named as the hooks path)
    // would cover it.
    if (S_ISDIR(st.st_mode) &&
        std::any_of(base_.begin(), base_.end(), [&](const SandboxMount& inner) {
          return is_within(inner.path, path.native()) &&
                 without_trailing_slashes(inner.path) != without_trailing_slashes(path.native());
        })) {
      return false;
    }
    const size_t before = out_.size();
    if (pin(path.parent_path())) add({path.string(), false});
    if (out_.size() > bound) out_.resize(before);
    return out_.size() > before;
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
  // The first placeholder that could not be kept, if any.
  const std::optional<Error>& failure() const { return failure_; }

  // The warning naming the submodules and worktrees whose ".git" files are left
  // writable; nothing when there are none.
  std::optional<std::string> checkout_files_warning() const {
    if (files_left_.empty()) return std::nullopt;
    std::string out = fmt::format(
        "sandbox: the .git files of these submodules and worktrees stay writable (at most {} "
        "are kept read-only):",
        kSubmoduleMax);
    for (size_t i = 0; i < files_left_.size() && i < kModuleNamesShown; ++i) {
      out += (i ? ", " : " ") +
             text::strip_control_sequences(files_left_[i], text::LineBreaks::Flatten);
    }
    if (files_left_.size() > kModuleNamesShown) {
      out += fmt::format(" and {} more", files_left_.size() - kModuleNamesShown);
    }
    return out;
  }

  // The warning naming the submodules left writable, and the directories of them the
  // walk left that a command can write; nothing when there are none.
  std::optional<std::string> warning() const {
    std::vector<std::string> left = left_;
    for (const std::string& dir : walk_.left()) {
      if (writable(dir)) left.push_back(dir);
    }
    const bool cut = walk_.cut();
    if (left.empty() && !cut) return std::nullopt;
    std::string out = fmt::format(
        "sandbox: the hooks and configuration of these submodules stay writable (at most {} are "
        "kept read-only):",
        kSubmoduleMax);
    // The names are the repository's, and go to the terminal on one line.
    for (size_t i = 0; i < left.size() && i < kModuleNamesShown; ++i) {
      out += (i ? ", " : " ") + text::strip_control_sequences(left[i], text::LineBreaks::Flatten);
    }
    if (left.size() > kModuleNamesShown) {
      out += fmt::format(" and {} more", left.size() - kModuleNamesShown);
    }
    if (cut) {
      out += fmt::format("{} those past the first {} entries of the modules directories",
                         left.empty() ? "" : ";", kModuleEntryMax);
    }
    return out;
  }

 private:
  // The held writable directory `dir` lies in (or is), below which what is made in it is
  // made; none (fd -1) when no held one holds it.
  HeldRoot root_of(const std::filesystem::path& dir) const {
    return held_root(base_, host_, dir.native()).value_or(HeldRoot{});
  }

  void add(SandboxMount m) {
    if (std::find(out_.begin(), out_.end(), m) == out_.end()) out_.push_back(std::move(m));
  }

  // A git directory's "commondir" and "config.worktree" read-only, each made first
  // when missing: written, "commondir" would lead git to the hooks and configuration of
  // a repository a command made, and "config.worktree" (read when the configuration
  // turns it on) is a configuration. Git takes a "commondir" holding "." as none, and
  // an empty "config.worktree" as an empty configuration. One that names nothing
  // usable stays as it is too. A placeholder another run made there is this run's too.
  void keep_pointer_files(const std::filesystem::path& git_dir) {
    constexpr std::pair<std::string_view, std::string_view> kPointerFiles[] = {
        {"commondir", ".\n"}, {"config.worktree", ""}};
    for (const auto& [name, content] : kPointerFiles) {
      const std::filesystem::path path = git_dir / name;
      auto claimed = claim_placeholder(registry_, path.string(), content, root_of(git_dir));
      if (!claimed) {
        if (!failure_) failure_ = std::move(claimed.error());
        continue;
      }
      if (*claimed) {
        placeholders_.push_back(std::move(**claimed));
      } else {
        not_made(path, errno);
      }
      add_existing(path);
    }
  }

  // A placeholder at `path` not made, for `error`: fine where something stands there
  // (EEXIST) or where this process may not make one (a command, the same user with
  // less, may not either); any other failure ends the start-up, which never goes on
  // with the path left for a command to make.
  void not_made(const std::filesystem::path& path, int error) {
    if (error == EEXIST || error == EACCES || error == EPERM || error == EROFS || failure_) {
      return;
    }
    failure_ = Error(fmt::format("cannot keep {} read-only: {}", path.string(),
                                 std::strerror(error)),
                     error);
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
  // filter). The ".git" files of its submodules' and worktrees' working trees are kept
  // too, also when the git directory itself is not writable inside.
  void protect_git_dir(const std::filesystem::path& git_dir) {
    (void)protect_hooks_and_config(git_dir);
    // Its worktrees and submodules are looked for below it as it is now, with no link on
    // the way; one that cannot be opened so is named in the warning.
    auto fd = base::open_directory_without_links(git_dir.native());
    if (!fd) {
      if (fd.error().os_error() != ENOENT && writable(git_dir)) left_.push_back(git_dir.string());
      return;
    }
    const base::UniqueFd held(*fd);
    protect_worktrees(held.get(), git_dir);
    protect_submodules(held.get(), git_dir.string(), 0);
  }

  // A writable directory inside a repository's working tree, with no ".git" of its
  // own: a command could make one there (`git init`), or make the directory itself a
  // git directory (HEAD, objects, refs and a configuration naming the work tree), whose
  // configuration a git started there on the host would take, running its
  // core.fsmonitor at a plain `git status` (as shell prompts run it). So ".git" and
  // "HEAD" there are bound read-only: an empty directory is made for the run where one
  // is missing, or another run's joined (git passes over an empty ".git" and goes on to
  // the repository above, and a "HEAD" that is a directory is no git directory's), and
  // whatever else stands there is kept as it is. A link in either place ends the
  // start-up.
  void keep_repository_out(const std::filesystem::path& dir) {
    for (const char* name : {".git", "HEAD"}) {
      const std::filesystem::path path = dir / name;
      auto claimed = claim_placeholder_dir(registry_, path.string(), root_of(dir));
      if (!claimed) {
        if (!failure_) failure_ = std::move(claimed.error());
        continue;
      }
      if (*claimed) {
        placeholders_.push_back(std::move(**claimed));
        add({path.string(), false});
        continue;
      }
      // Nothing made: where this process may not make it, a command may not either.
      if (errno != EEXIST) {
        not_made(path, errno);
        continue;
      }
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;
      if (S_ISLNK(st.st_mode)) {
        if (!link_) link_ = path.string();
        continue;
      }
      add({path.string(), false});
    }
  }

  // Whether `dir` is seen writable inside.
  bool writable(const std::filesystem::path& dir) const {
    const SandboxMount* cover = covering_mount(base_, dir.native());
    return cover && cover->writable;
  }

  // The ".git" file of a submodule's or a linked worktree's working tree read-only, as
  // the top repository's is, with the directory it lies in bound over itself: replaced
  // (or removed, and a repository made in its place), it would lead the user's next git
  // command there to a git directory and a configuration a command made, and a plain
  // `git status` in the top directory runs in each populated submodule. A link in its
  // place ends the start-up. Nothing for a working tree that is missing or not seen
  // writable; at most kSubmoduleMax of them, the others named in a warning.
  void keep_checkout_file(const std::optional<std::filesystem::path>& dot_git) {
    if (!dot_git || !writable(*dot_git)) return;
    if (!files_seen_.insert(dot_git->native()).second) return;
    struct stat st {};
    if (::lstat(dot_git->c_str(), &st) != 0) return;
    if (S_ISLNK(st.st_mode)) {
      if (!link_) link_ = dot_git->string();
      return;
    }
    if (!S_ISREG(st.st_mode)) return;
    if (files_bound_ >= kSubmoduleMax) {
      files_left_.push_back(dot_git->parent_path().string());
      return;
    }
    ++files_bound_;
    if (pin(dot_git->parent_path())) add({dot_git->string(), false});
  }

  // The submodules that `.gitmodules` of the working tree `tree` lists, and theirs in
  // turn: a submodule whose ".git" is a git directory of its own (one added as the
  // repository it already was, never absorbed into "modules") is kept as a git
  // directory, counted with the submodules, since the user's `git status` in the top
  // directory runs in it and takes its configuration; a ".git" file as the others'; a
  // link ends the start-up. A path git would refuse (absolute, or leading out of the
  // tree) is passed over.
  void protect_listed_submodules(const std::filesystem::path& tree, size_t depth) {
    namespace fs = std::filesystem;
    const auto listed = tools::read_git_config(tree / ".gitmodules");
    if (!listed) return;
    for (const tools::GitConfigEntry& e : *listed) {
      if (e.section != "submodule" || e.key != "path" || !e.value || e.value->empty()) continue;
      const fs::path rel = fs::path(*e.value).lexically_normal();
      if (rel.empty() || rel.is_absolute() || *rel.begin() == "..") continue;
      const fs::path sub = tree / rel;
      const fs::path dot_git = sub / ".git";
      std::error_code ec;
      const fs::file_status status = fs::symlink_status(dot_git, ec);
      if (fs::is_directory(status)) {
        if (!writable(dot_git) || !dirs_seen_.insert(dot_git.native()).second) continue;
        if (bound_ >= kSubmoduleMax) {
          left_.push_back(dot_git.string());
          continue;
        }
        ++bound_;
        protect_git_dir(dot_git);
      } else {
        keep_checkout_file(dot_git);
      }
      if (depth + 1 < kModuleDepthMax) protect_listed_submodules(sub, depth + 1);
    }
  }

  // The ".git" file of the working tree the submodule git directory `module` belongs
  // to: where the last `core.worktree` of its configuration leads, taken from the git
  // directory as git takes it.
  static std::optional<std::filesystem::path> submodule_checkout_file(
      const std::filesystem::path& module) {
    const auto config = tools::read_git_config(module / "config");
    if (!config) return std::nullopt;
    std::optional<std::string> work_tree;
    for (const tools::GitConfigEntry& e : *config) {
      if (e.section == "core" && e.subsection.empty() && e.key == "worktree") work_tree = e.value;
    }
    if (!work_tree || work_tree->empty()) return std::nullopt;
    std::error_code ec;
    const std::filesystem::path tree = std::filesystem::weakly_canonical(module / *work_tree, ec);
    if (ec) return std::nullopt;
    return tree / ".git";
  }

  // The ".git" file of the linked worktree whose git directory is `wt`: the one its
  // "gitdir" file names (from the git directory when relative).
  static std::optional<std::filesystem::path> worktree_checkout_file(
      const std::filesystem::path& wt) {
    const std::optional<std::string> named = tools::read_git_pointer(wt / "gitdir");
    if (!named || named->empty()) return std::nullopt;
    const std::filesystem::path file = wt / *named;
    std::error_code ec;
    const std::filesystem::path dir = std::filesystem::weakly_canonical(file.parent_path(), ec);
    if (ec || file.filename().empty()) return std::nullopt;
    return dir / file.filename();
  }

  // The git directories of its linked worktrees ("worktrees/<name>"): written, their
  // "commondir" or "config.worktree" would lead the user's next git command in such a
  // worktree, outside, to a configuration a command made.
  // `git_dir_fd` holds the git directory `git_dir`.
  void protect_worktrees(int git_dir_fd, const std::filesystem::path& git_dir) {
    walk_.worktrees(git_dir_fd, git_dir.string(), 0, [&](int, const std::string& path) {
      const std::filesystem::path wt(path);
      keep_checkout_file(worktree_checkout_file(wt));
      if (!writable(wt)) return;
      if (bound_ >= kSubmoduleMax) {
        left_.push_back(path);
        return;
      }
      ++bound_;
      if (pin(wt)) keep_pointer_files(wt);
    });
  }

  bool protect_hooks_and_config(const std::filesystem::path& git_dir) {
    if (!pin(git_dir)) return false;
    keep_pointer_files(git_dir);
    const std::filesystem::path hooks = git_dir / "hooks";
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(hooks, ec))) {
      // Made in the git directory opened below its held writable directory with no link
      // on the way: a name swapped for a link by a command of another run meanwhile
      // leads this nowhere outside. Where it cannot be made, none can be inside.
      const HeldRoot root = root_of(git_dir);
      auto dir = root.fd >= 0 ? open_below(root.fd, root.path, git_dir.native())
                              : Result<int>(fail("the writable directory it lies in is not held"));
      if (dir) {
        (void)::mkdirat(*dir, "hooks", 0755);
        ::close(*dir);
      }
    }
    add_existing(hooks);
    // A git directory without a configuration (one not whole yet) gets an empty one for
    // the run: a command could otherwise write one, and make the rest of a repository
    // around it.
    const std::filesystem::path config = git_dir / "config";
    auto claimed = claim_placeholder(registry_, config.string(), "", root_of(git_dir));
    if (!claimed) {
      if (!failure_) failure_ = std::move(claimed.error());
    } else if (*claimed) {
      placeholders_.push_back(std::move(**claimed));
    } else {
      not_made(config, errno);
    }
    add_existing(config);
    return true;
  }

  // The submodules' git directories: "modules/<name>" (a name may hold slashes), each
  // with modules of its own, `depth` submodules down, taken in name order, each before
  // its own. `git_dir_fd` holds the git directory `git_dir`.
  void protect_submodules(int git_dir_fd, const std::string& git_dir, size_t depth) {
    walk_.submodules(git_dir_fd, git_dir, depth, [&](int fd, const std::string& path) {
      const std::filesystem::path module(path);
      keep_checkout_file(submodule_checkout_file(module));
      if (writable(module)) {
        if (bound_ < kSubmoduleMax) {
          ++bound_;
          (void)protect_hooks_and_config(module);
        } else {
          left_.push_back(path);
        }
      }
      protect_submodules(fd, path, depth + 1);
    });
  }

  const std::vector<SandboxMount>& base_;
  const SandboxHost& host_;
  const std::string& registry_;
  std::vector<SandboxMount> out_;
  // The walk of the submodules and worktrees, one entry bound for the whole start-up.
  GitModuleWalk walk_;
  size_t bound_ = 0;
  std::vector<std::string> left_;
  std::optional<std::string> too_deep_;
  std::optional<std::string> link_;
  std::optional<Error> failure_;
  std::vector<Placeholder> placeholders_;
  size_t files_bound_ = 0;
  std::vector<std::string> files_left_;
  std::set<std::string> files_seen_;
  std::set<std::string> dirs_seen_;
};

// At most this many binds are added for the recorded control files: the backend's
// start-up grows with the square of its binds (a thousand take it seconds).
constexpr size_t kRecordedBindMax = 256;

// Gives `m` a descriptor to be bound through, opened by hold_below (core/sandbox/
// sandbox_hold.h) and left open across the backend's exec: true when it lies below a
// writable directory mount of `dirs`, false when it is bound by its path. Fails, with
// nothing opened, as hold_below does.
Result<bool> hold_git_mount(const std::vector<SandboxMount>& dirs, const SandboxHost& host,
                            SandboxMount& m) {
  auto fd = hold_below(dirs, host, m.path);
  if (!fd) return fail(std::move(fd.error()));
  if (*fd < 0) return false;
  base::UniqueFd held(*fd);
  if (::fcntl(held.get(), F_SETFD, 0) != 0) return fail(Error(std::strerror(errno), errno));
  m.source_fd = held.release();
  return true;
}

}  // namespace

Status hold_git_mounts(const std::vector<SandboxMount>& mounts, SandboxHost& host) {
  for (SandboxMount& m : host.git_mounts) {
    if (m.source_fd >= 0 || m.data_fd >= 0 || m.empty_fd >= 0) continue;
    auto held = hold_git_mount(mounts, host, m);
    if (!held) {
      return failf("cannot keep {} in place for the run: {}", m.path, held.error().message());
    }
  }
  return {};
}

void keep_recorded_git_files(const std::vector<SandboxMount>& mounts,
                             const std::vector<std::string>& paths, SandboxHost& host) {
  GitMounts git(mounts, host);
  // The writable directories as held: what the kept files are opened below (a
  // directory bound over itself among `mounts` is no root of its own).
  std::vector<SandboxMount> held_dirs;
  for (const SandboxMount& m : mounts) {
    if (m.writable && held_directory(host, m.path) >= 0) held_dirs.push_back(m);
  }
  std::vector<std::string> left;
  for (const std::string& path : paths) {
    if (git.keep_recorded(path, kRecordedBindMax)) continue;
    const std::string dir = std::filesystem::path(path).parent_path().string();
    if (left.empty() || left.back() != dir) left.push_back(dir);
  }
  for (SandboxMount& m : git.take()) {
    if (auto held = hold_git_mount(held_dirs, host, m); held && *held) {
      host.git_mounts.push_back(std::move(m));
      continue;
    }
    // Left to the check; a directory bound over itself only holds the others in place.
    if (m.writable) continue;
    const std::string dir = std::filesystem::path(m.path).parent_path().string();
    if (left.empty() || left.back() != dir) left.push_back(dir);
  }
  if (left.empty()) return;
  std::string out =
      "sandbox: the git files in these directories stay writable while a command runs (links, "
      "and those past the first binds), and are compared when it ends (a hook that is a link "
      "with the file it leads to):";
  for (size_t i = 0; i < left.size() && i < kModuleNamesShown; ++i) {
    out += (i ? ", " : " ") + text::strip_control_sequences(left[i], text::LineBreaks::Flatten);
  }
  if (left.size() > kModuleNamesShown) {
    out += fmt::format(" and {} more", left.size() - kModuleNamesShown);
  }
  host.warnings.push_back(std::move(out));
}

Status fill_git_mounts(const std::vector<SandboxMount>& mounts, SandboxHost& host) {
  GitMounts git(mounts, host);
  for (const SandboxMount& m : mounts) {
    if (!m.writable) continue;
    // The session store's directories are the program's own, where no git runs.
    const bool store = std::find(host.store_dirs.begin(), host.store_dirs.end(), m.path) !=
                       host.store_dirs.end();
    git.protect_repository(m.path, !store);
  }
  git.protect_program(host.program);
  std::vector<Placeholder> made = git.take_placeholders();
  host.placeholders.insert(host.placeholders.end(), std::make_move_iterator(made.begin()),
                           std::make_move_iterator(made.end()));
  if (const auto& dir = git.too_deep()) {
    return failf("cannot keep the git directory {} read-only: it lies more than {} directories "
                 "below its writable directory",
                 *dir, kPinnedDepthMax);
  }
  if (const auto& failure = git.failure()) return fail(*failure);
  if (const auto& link = git.git_link()) {
    return failf("cannot keep {} read-only: it is a link, and a bind covers only where it leads",
                 *link);
  }
  if (auto w = git.warning()) host.warnings.push_back(std::move(*w));
  if (auto w = git.checkout_files_warning()) host.warnings.push_back(std::move(*w));
  host.git_mounts = git.take();
  return {};
}

}  // namespace vesk::sandbox
