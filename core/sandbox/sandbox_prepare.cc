#include "core/sandbox/sandbox_prepare.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/base/fileops.h"
#include "core/base/tree_file.h"
#include "core/sandbox/sandbox_exclude.h"
#include "core/sandbox/sandbox_hold.h"
#include "core/sandbox/sandbox_placeholder.h"
#include "core/tools/git_dir.h"

namespace vesk::sandbox {
namespace {

// Mode of the store directories created for the sandboxed run: they hold sessions.
constexpr mode_t kStoreDirMode = 0700;

// `path`, which lies in `from`, at the same place in `to` (as text; nothing resolved).
std::string moved_to(std::string_view path, std::string_view from, std::string_view to) {
  namespace fs = std::filesystem;
  return normal_text((fs::path(to) / fs::path(path).lexically_relative(from)).native());
}

// Refuses `dir` when its path leads through a link; below `above` (the data home, which
// the user may lead to `real_above`) only the part under it. A missing one passes.
Status refuse_link(const std::string& dir, const std::optional<std::string>& above,
                   const std::optional<std::string>& real_above) {
  std::error_code ec;
  const std::string real = std::filesystem::canonical(dir, ec).string();
  if (ec) return {};
  std::string expected = normal_text(dir);
  if (above && real_above && is_within(expected, normal_text(*above))) {
    expected = moved_to(expected, normal_text(*above), *real_above);
  }
  if (real == expected) return {};
  return failf("the sandbox directory {} leads through a link to {}", dir, real);
}

// Refuses a working directory the user reached (PWD) through a link below a repository on the way:
// an earlier run's command, or a cloned repository, could have made "pkg" a link to ~/.config, and
// `cd pkg && vesk` would bind ~/.config writable. The links above every repository are the user's
// own (/home a link to /data/home), as are those below one at or above the home directory
// (dotfiles), never made writable. A PWD not absolute or naming another directory is ignored.
Status refuse_linked_working_dir(const SandboxHost& host) {
  namespace fs = std::filesystem;
  if (!host.logical_cwd || !host.logical_cwd->starts_with('/')) return {};
  const std::string& logical = *host.logical_cwd;
  std::error_code ec;
  if (!fs::equivalent(host.cwd, logical, ec)) return {};
  const auto is_project = [&](const fs::path& dir) {
    if (!fs::exists(fs::symlink_status(dir / ".git", ec))) return false;
    const fs::path real = fs::canonical(dir, ec);
    return !ec && !(host.real_home && is_within(*host.real_home, real.native()));
  };
  fs::path at = "/";
  bool in_project = false;
  for (const fs::path& part : fs::path(logical).relative_path()) {
    in_project = in_project || is_project(at);
    at /= part;
    if (in_project && fs::is_symlink(fs::symlink_status(at, ec))) {
      return failf("the sandbox directory {} leads through a link to {}", logical, host.cwd);
    }
  }
  return {};
}

// Where the data home's path leads, and the last link followed on the way to it ("" when none).
struct DataHomeLeads {
  std::string to;
  std::string link;
};

// Where the data home's path `data` leads, followed one name at a time as the kernel does; nothing
// when a name on the way is missing. A link met in a directory `mounts` make writable is an error:
// it is a command's (the user's own may lead into the working directory), and would have the
// launcher make the store directories and write its registry wherever the command chose.
Result<std::optional<DataHomeLeads>> data_home_leads_to(const std::vector<SandboxMount>& mounts,
                                                        const std::string& data) {
  namespace fs = std::filesystem;
  constexpr int kLinksMax = 40;  // as many as the kernel follows
  std::deque<fs::path> todo;     // the names left, in order
  const auto push = [&](const fs::path& path) {
    const fs::path names = path.relative_path();
    todo.insert(todo.begin(), names.begin(), names.end());
  };
  push(fs::path(data));
  fs::path at = "/";
  int links = 0;
  std::string last_link;
  while (!todo.empty()) {
    const fs::path name = std::move(todo.front());
    todo.pop_front();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      at = at.parent_path();
      continue;
    }
    const fs::path next = at / name;
    std::error_code ec;
    const fs::path target = fs::read_symlink(next, ec);  // EINVAL: no link
    if (ec == std::errc::invalid_argument) {
      at = next;
      continue;
    }
    if (ec) return std::nullopt;
    const SandboxMount* cover = covering_mount(mounts, next.native());
    if ((cover && cover->writable) || ++links > kLinksMax) {
      return failf("the sandbox directory {} leads through a link to {}", data,
                   normal_text((at / target).native()));
    }
    last_link = next.native();
    if (target.is_absolute()) at = "/";
    push(target);
  }
  return DataHomeLeads{normal_text(at.native()), std::move(last_link)};
}

// Where the data home `data`, which leads to `real_data`, is bound, when not at its own path: where
// a link of the user's below the read-only mount covering it leads (no bind can stand on a link),
// below that mount's path when it leads there, else at `real_data`. A link below a writable mount
// is left for the hold to refuse; bwrap follows the links above every mount as it makes the path.
std::optional<std::string> linked_data_home_at(const config::SandboxConfig& config,
                                               const SandboxHost& host, const std::string& data,
                                               const std::string& real_data) {
  namespace fs = std::filesystem;
  const std::vector<SandboxMount> mounts = directory_mounts(config, host);
  const SandboxMount* cover = mount_above(mounts, data);
  if (!cover || cover->writable) return std::nullopt;
  std::error_code ec;
  const fs::path real_cover = fs::canonical(cover->path, ec);
  if (ec) return std::nullopt;
  if (moved_to(data, cover->path, real_cover.native()) == real_data) return std::nullopt;
  if (!is_within(real_data, real_cover.native())) return real_data;
  return moved_to(real_data, real_cover.native(), cover->path);
}

// Sets `git_views` and `git_unseen` from the repository git finds from the working directory. A
// directory of it is seen when mounts cover both its path and where that leads; else it is bound at
// its path when no link lies on the way, else unseen. A ".git" file in a writable directory (a
// command could point it anywhere) counts only when the git directory it names points back at it,
// and a common directory only when it holds the git directory, as a linked worktree's do.
void view_enclosing_git(const config::SandboxConfig& config, SandboxHost& host) {
  namespace fs = std::filesystem;
  host.git_views.clear();
  host.git_unseen.clear();
  const std::optional<tools::RepositoryAbove> above = tools::repository_above(host.cwd);
  if (!above) return;
  const std::vector<SandboxMount> mounts = directory_mounts(config, host);
  const std::string dot_git = normal_text((above->top / ".git").native());
  const std::string git_dir = normal_text(above->git_dir.native());
  const SandboxMount* pointer = covering_mount(mounts, dot_git);
  const auto back =
      tools::git_pointer_target(above->git_dir / "gitdir", tools::GitPointer::CommonDir);
  const bool trusted = git_dir == dot_git || !pointer || !pointer->writable ||
                       (back && normal_text(back->native()) == dot_git);
  std::vector<std::string> wanted{git_dir};
  if (const auto common =
          tools::git_pointer_target(above->git_dir / "commondir", tools::GitPointer::CommonDir)) {
    wanted = {normal_text(common->native()), git_dir};
  }
  std::error_code ec;
  for (size_t i = 0; i < wanted.size(); ++i) {
    const std::string& dir = wanted[i];
    const std::string real = fs::canonical(dir, ec).native();
    if (ec) continue;  // git finds none there either
    if ((covering_mount(mounts, dir) && covering_mount(mounts, real)) ||
        std::ranges::any_of(host.git_views,
                            [&](const std::string& v) { return is_within(dir, v); })) {
      continue;
    }
    // A common directory only when it holds the git directory.
    if (trusted && real == dir && dir != "/" &&
        (i + 1 == wanted.size() || is_within(git_dir, dir))) {
      host.git_views.push_back(dir);
    } else {
      host.git_unseen = normal_text(above->top.native());
    }
  }
  // A linked worktree's ".git" file no mount shows (a start below its top) is shown: git inside
  // finds the repository by it. Outside every mount, no command can have written it.
  if (!pointer && git_dir != dot_git && host.git_unseen.empty() &&
      fs::canonical(dot_git, ec).native() == dot_git) {
    host.git_views.push_back(dot_git);
  }
}

// Each store directory in `from` given the same place in `to`.
void move_store_dirs(SandboxHost& host, const std::string& from, const std::string& to) {
  for (std::string& dir : host.store_dirs) {
    if (is_within(dir, from)) dir = moved_to(dir, from, to);
  }
}

}  // namespace

Status prepare_sandbox_host(const config::SandboxConfig& config, SandboxHost& host,
                            const std::function<void()>& between,
                            const std::function<void()>& claiming) {
  namespace fs = std::filesystem;
  if (auto ok = refuse_linked_working_dir(host); !ok) return ok;
  // A directory is bound wherever its links lead: a cloned repository (or a command of
  // an earlier run) could make a write directory "build" a link to the home directory.
  for (const std::vector<std::string>* dirs : {&config.read_dirs, &config.write_dirs}) {
    for (const std::string& dir : resolve_sandbox_dirs(*dirs, host)) {
      if (auto ok = refuse_link(dir, std::nullopt, std::nullopt); !ok) return ok;
    }
  }
  view_enclosing_git(config, host);
  // Decided below, from the data home's own path: prepared again (for another backend),
  // the store directories moved with it the last time go back to their paths first.
  const std::optional<std::string> moved = std::exchange(host.data_home_at, std::nullopt);
  const std::optional<std::string> data = data_home_mount(config, host);
  if (moved && data) move_store_dirs(host, *moved, *data);
  std::optional<std::string> real_data;
  std::optional<std::string> data_at;
  if (data) {
    // Looked at before anything is made where it leads, and again after.
    const std::vector<SandboxMount> mounts = directory_mounts(config, host);
    if (auto led = data_home_leads_to(mounts, *data); !led) return fail(std::move(led.error()));
    std::error_code ec;
    fs::create_directories(*data, ec);  // a failure shows in the backend
    auto led = data_home_leads_to(mounts, *data);
    if (!led) return fail(std::move(led.error()));
    if (*led) {
      real_data = (*led)->to;
      data_at = linked_data_home_at(config, host, *data, *real_data);
      // Not bound at its real place, but where it is spelled while it leads through a link into
      // a writable directory: no mount shows the link on its way inside, so its real place would
      // stay writable through the tree, and the next start, following the link, would read what
      // a command left there (its settings, skills, registry). Bound at its real place, or at its
      // own path with no link on it, it is held read-only where it lies.
      const SandboxMount* cover = covering_mount(mounts, *real_data);
      if (!data_at && !(*led)->link.empty() && *real_data != normal_text(*data) && cover &&
          cover->writable) {
        return failf(
            "the data home {} leads through the link {} to {}, in {}, which the sandbox makes "
            "writable: commands could change what the next start reads there; name the data "
            "home by the path it leads to",
            *data, (*led)->link, *real_data, cover->path);
      }
    }
  }
  host.data_home_real = real_data;
  // Read-only inside with the data home: no command can mark a file as a placeholder.
  host.placeholder_registry =
      data ? (fs::path(*data) / kPlaceholderRegistryName).string() : std::string();
  // Likewise a store directory a command made a link (to ~/.ssh, say): checked before
  // it is created, so that nothing is made where a link leads, and again after.
  for (const std::string& dir : host.store_dirs) {
    if (auto ok = refuse_link(dir, data, real_data); !ok) return ok;
    (void)base::real_file_ops()->create_dirs(dir, kStoreDirMode);  // shows in the backend
    if (auto ok = refuse_link(dir, data, real_data); !ok) return ok;
  }
  if (data && data_at) {
    // The store directories (with no link on the way, refused above) move with it.
    move_store_dirs(host, *data, *data_at);
    host.data_home_at = std::move(data_at);
  }
  // Each writable directory opened once, before anything is made in it.
  if (auto held = hold_writable_directories(config, host); !held) return held;
  if (between) between();
  // Where a settings file lies is decided by the mounts before the settings files.
  const std::vector<SandboxMount> dirs = directory_mounts(config, host);
  std::vector<std::string> bound;
  std::vector<std::string> emptied;
  for (int fd : host.empty_fds) ::close(fd);
  host.empty_fds.clear();
  for (const std::string& named : host.settings_files) {
    // Compared with the mounts where its directory lies ("$VESK_HOME/.veskrc" may lie in the
    // working directory); a link at its name is followed only to a file, never to make one.
    const fs::path path(named);
    std::error_code ec;
    const std::string file =
        (fs::weakly_canonical(path.parent_path(), ec) / path.filename()).string();
    if (ec) return failf("cannot keep {} read-only: {}", named, ec.message());
    const auto cannot_keep = [&](std::string_view why) {
      return failf("cannot keep {} read-only: {}", file, why);
    };
    const SandboxMount* cover = covering_mount(dirs, file);
    if (!cover || list_contains(bound, file)) continue;  // not seen inside, or already listed
    if (claiming) claiming();
    // The held writable directory its placeholder is made below; none (fd -1) outside
    // every one, where the claim opens it by path.
    const HeldRoot root =
        held_root(dirs, host, fs::path(file).parent_path().native()).value_or(HeldRoot{});
    struct stat st {};
    const bool missing = ::stat(file.c_str(), &st) != 0;
    if (missing && errno != ENOENT) return cannot_keep(std::strerror(errno));
    if (missing && !cover->writable) continue;  // cannot be created inside either
    // A missing one is created empty on the host to be bound read-only (a bind needs a file to
    // cover), so that the next run's settings are not written; gone when the last run ends. The
    // empty placeholder of another run here is this run's too: were it removed when that run
    // ends, this run's bind of it would go with it.
    auto claimed = claim_placeholder(host.placeholder_registry, file, "", root);
    if (!claimed) return fail(std::move(claimed.error()));
    if (missing && !*claimed) return cannot_keep(std::strerror(errno));
    if (*claimed) host.placeholders.push_back(std::move(**claimed));
    if (missing) {
      bound.push_back(file);
      continue;
    }
    // A link (to the user's dotfiles, say) is bound where it leads, the file read; but not one a
    // command can make or replace, which could point at any of the user's files.
    struct stat own {};
    if (cover->writable && ::lstat(file.c_str(), &own) == 0 && S_ISLNK(own.st_mode)) {
      return cannot_keep("it is a link in a directory the sandbox makes writable; make it a file");
    }
    // Where a command can swap it for a link after the look above, it is bound by its
    // name, which the bind's own look (with no link on the way) finds a file still.
    const std::string target = cover->writable ? file : fs::canonical(file, ec).string();
    if (ec) return cannot_keep(ec.message());
    // Where it leads, looked at again: a command of another run could have swapped it
    // for a link to a directory since, which would be bound in its place.
    if (!fs::is_regular_file(fs::symlink_status(target, ec))) {
      return cannot_keep("it is no regular file");
    }
    if (!list_contains(bound, target)) bound.push_back(target);
    if (list_contains(host.emptied_files, named) && !list_contains(emptied, target)) {
      // Left open for the backend, which reads and closes it.
      const int fd = ::open("/dev/null", O_RDONLY);
      if (fd < 0) return cannot_keep(std::strerror(errno));
      emptied.push_back(target);
      host.empty_fds.push_back(fd);
    }
  }
  host.settings_files = std::move(bound);
  host.emptied_files = std::move(emptied);
  // Last, when every placeholder of the run is known: git inside passes over them.
  if (auto hidden = hide_placeholders_from_git(dirs, host); !hidden) return hidden;
  // The repository search and the settings files above went by the writable directories' names:
  // one that no longer leads to the directory held (the one bound), with no link on the way (a
  // store directory, which the user may reach through a link of their own to the data home,
  // wherever its name leads), was looked at elsewhere, which could leave git files or settings
  // writable.
  for (const SandboxMount& m : dirs) {
    const int held = m.writable ? held_directory(host, m.path) : -1;
    if (held < 0) continue;
    const bool store = list_contains(host.store_dirs, m.path);
    auto fd = store ? Result<int>(-1) : base::open_directory_without_links(m.path);
    const base::UniqueFd named(fd.value_or(-1));
    struct stat at {};
    struct stat now {};
    if (!fd || ::fstat(held, &at) != 0 ||
        (store ? ::stat(m.path.c_str(), &now) : ::fstat(named.get(), &now)) != 0 ||
        now.st_dev != at.st_dev || now.st_ino != at.st_ino) {
      return failf(
          "cannot keep {} in place for the run: it was moved or replaced since the run "
          "started",
          m.path);
    }
  }
  return {};
}

}  // namespace vesk::sandbox
