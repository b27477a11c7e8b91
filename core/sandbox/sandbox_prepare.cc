#include "core/sandbox/sandbox_prepare.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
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

// Refuses `dir` when its path leads through a link; below `above` (the data home, which
// the user may lead to `real_above`) only the part under it. A missing one passes.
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

// Refuses a working directory the user reached (PWD) through a link below a repository on the way:
// an earlier run's command, or a cloned repository, could have made "pkg" a link to ~/.config, and
// `cd pkg && vesk` would bind ~/.config writable. The links above every repository are the user's
// own (/home a link to /data/home), as are those below one at or above the home directory
// (dotfiles), never made writable. A PWD not absolute or naming another directory is ignored.
Status refuse_linked_working_dir(const SandboxHost& host) {
  namespace fs = std::filesystem;
  if (!host.logical_cwd || !host.logical_cwd->starts_with('/')) return {};
  const std::string& logical = *host.logical_cwd;
  struct stat here {};
  struct stat there {};
  if (::stat(host.cwd.c_str(), &here) != 0 || ::stat(logical.c_str(), &there) != 0 ||
      here.st_dev != there.st_dev || here.st_ino != there.st_ino) {
    return {};
  }
  const auto is_project = [&](const fs::path& dir) {
    struct stat st {};
    if (::lstat((dir / ".git").c_str(), &st) != 0) return false;
    std::error_code ec;
    const fs::path real = fs::canonical(dir, ec);
    return !ec && !(host.real_home && is_within(*host.real_home, real.native()));
  };
  fs::path at = "/";
  bool in_project = false;
  for (const fs::path& part : fs::path(logical).relative_path()) {
    in_project = in_project || is_project(at);
    at /= part;
    struct stat st {};
    if (in_project && ::lstat(at.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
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
  std::vector<std::string> todo;  // the names left, the next last
  const auto push = [&](const fs::path& path) {
    std::vector<std::string> names;
    for (const fs::path& name : path.relative_path()) names.push_back(name.string());
    todo.insert(todo.end(), names.rbegin(), names.rend());
  };
  push(fs::path(data));
  fs::path at = "/";
  int links = 0;
  std::string last_link;
  while (!todo.empty()) {
    const std::string name = std::move(todo.back());
    todo.pop_back();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      at = at.parent_path();
      continue;
    }
    const fs::path next = at / name;
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) return std::nullopt;
    if (!S_ISLNK(st.st_mode)) {
      at = next;
      continue;
    }
    std::error_code ec;
    const fs::path target = fs::read_symlink(next, ec);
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

// Refuses the data home `data` bound where it is spelled while it leads (`led`) into a directory
// `mounts` make writable: no mount shows the link on its way inside, so its real place would stay
// writable through the tree, and the next start, following the link, would read what a command
// left there (its settings, skills, registry). Bound at its real place instead (data_home_at), or
// at its own path with no link on it, it is held read-only where it lies.
Status refuse_data_home_led_into_writable(const std::vector<SandboxMount>& mounts,
                                          const std::string& data, const DataHomeLeads& led) {
  if (led.link.empty() || led.to == normal_text(data)) return {};
  const SandboxMount* cover = covering_mount(mounts, led.to);
  if (!cover || !cover->writable) return {};
  return failf("the data home {} leads through the link {} to {}, in {}, which the sandbox makes "
               "writable: commands could change what the next start reads there; name the data "
               "home by the path it leads to",
               data, led.link, led.to, cover->path);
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
  const fs::path below = fs::path(data).lexically_relative(cover->path);
  if (normal_text((real_cover / below).native()) == real_data) return std::nullopt;
  if (!is_within(real_data, real_cover.native())) return real_data;
  return normal_text(
      (fs::path(cover->path) / fs::path(real_data).lexically_relative(real_cover)).native());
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
  for (size_t i = 0; i < wanted.size(); ++i) {
    const std::string& dir = wanted[i];
    std::error_code ec;
    const std::string real = fs::canonical(dir, ec).native();
    if (ec) continue;  // git finds none there either
    if (covering_mount(mounts, dir) && covering_mount(mounts, real)) continue;
    if (std::any_of(host.git_views.begin(), host.git_views.end(),
                    [&](const std::string& v) { return is_within(dir, v); })) {
      continue;
    }
    const bool holds_git_dir = i + 1 < wanted.size() && is_within(git_dir, dir);
    if (trusted && real == dir && dir != "/" && (i + 1 == wanted.size() || holds_git_dir)) {
      host.git_views.push_back(dir);
    } else {
      host.git_unseen = normal_text(above->top.native());
    }
  }
  // A linked worktree's ".git" file no mount shows (a start below its top) is shown: git inside
  // finds the repository by it. Outside every mount, no command can have written it.
  std::error_code ec;
  if (!pointer && git_dir != dot_git && host.git_unseen.empty() &&
      fs::canonical(dot_git, ec).native() == dot_git) {
    host.git_views.push_back(dot_git);
  }
}

// Each store directory in `from` given the same place in `to`.
void move_store_dirs(SandboxHost& host, const std::string& from, const std::string& to) {
  for (std::string& dir : host.store_dirs) {
    if (!is_within(dir, from)) continue;
    dir = normal_text(
        (std::filesystem::path(to) / std::filesystem::path(dir).lexically_relative(from))
            .native());
  }
}

// Whether the writable directory `m`, held as `held`, is still the one its name leads to:
// with no link on the way, or, for a store directory (which the user may reach through a
// link of their own to the data home), wherever its name leads.
bool still_named(const SandboxMount& m, int held, bool store) {
  struct stat at {};
  struct stat now {};
  if (::fstat(held, &at) != 0) return false;
  if (store) {
    return ::stat(m.path.c_str(), &now) == 0 && now.st_dev == at.st_dev &&
           now.st_ino == at.st_ino;
  }
  auto fd = base::open_directory_without_links(m.path);
  if (!fd) return false;
  const base::UniqueFd named(*fd);
  return ::fstat(named.get(), &now) == 0 && now.st_dev == at.st_dev && now.st_ino == at.st_ino;
}

}  // namespace

Status prepare_sandbox_host(const config::SandboxConfig& config, SandboxHost& host,
                            const std::function<void()>& between,
                            const std::function<void()>& claiming) {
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
    std::filesystem::create_directories(*data, ec);  // a failure shows in the backend
    auto led = data_home_leads_to(mounts, *data);
    if (!led) return fail(std::move(led.error()));
    if (*led) {
      real_data = (*led)->to;
      data_at = linked_data_home_at(config, host, *data, *real_data);
      if (!data_at) {
        if (auto ok = refuse_data_home_led_into_writable(mounts, *data, **led); !ok) return ok;
      }
    }
  }
  host.data_home_real = real_data;
  // Read-only inside with the data home: no command can mark a file as a placeholder.
  host.placeholder_registry =
      data ? (std::filesystem::path(*data) / kPlaceholderRegistryName).string() : std::string();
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
    const std::filesystem::path path(named);
    std::error_code ec;
    const std::string file =
        (std::filesystem::weakly_canonical(path.parent_path(), ec) / path.filename()).string();
    if (ec) return failf("cannot keep {} read-only: {}", named, ec.message());
    const SandboxMount* cover = covering_mount(dirs, file);
    if (!cover || list_contains(bound, file)) continue;  // not seen inside, or already listed
    if (claiming) claiming();
    // The held writable directory its placeholder is made below; none (fd -1) outside
    // every one, where the claim opens it by path.
    const HeldRoot root =
        held_root(dirs, host, std::filesystem::path(file).parent_path().native())
            .value_or(HeldRoot{});
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
      if (errno != ENOENT) {
        return failf("cannot keep {} read-only: {}", file, std::strerror(errno));
      }
      if (!cover->writable) continue;  // cannot be created inside either
      // Created empty on the host to be bound read-only (a bind needs a file to cover),
      // so that the next run's settings are not written; gone when the last run ends.
      auto made = claim_placeholder(host.placeholder_registry, file, "", root);
      if (!made) return fail(std::move(made.error()));
      if (!*made) return failf("cannot keep {} read-only: {}", file, std::strerror(errno));
      host.placeholders.push_back(std::move(**made));
      bound.push_back(file);
      continue;
    }
    // The empty placeholder of another run here is this run's too: were it removed when
    // that run ends, this run's bind of it would go with it.
    auto shared = claim_placeholder(host.placeholder_registry, file, "", root);
    if (!shared) return fail(std::move(shared.error()));
    if (*shared) host.placeholders.push_back(std::move(**shared));
    // A link (to the user's dotfiles, say) is bound where it leads, the file read; but not one a
    // command can make or replace, which could point at any of the user's files.
    struct stat own {};
    if (cover->writable && ::lstat(file.c_str(), &own) == 0 && S_ISLNK(own.st_mode)) {
      return failf("cannot keep {} read-only: it is a link in a directory the sandbox makes "
                   "writable; make it a file",
                   file);
    }
    // Where a command can swap it for a link after the look above, it is bound by its
    // name, which the bind's own look (with no link on the way) finds a file still.
    const std::string target =
        cover->writable ? file : std::filesystem::canonical(file, ec).string();
    if (ec) return failf("cannot keep {} read-only: {}", file, ec.message());
    // Where it leads, looked at again: a command of another run could have swapped it
    // for a link to a directory since, which would be bound in its place.
    struct stat led {};
    if (::lstat(target.c_str(), &led) != 0 || !S_ISREG(led.st_mode)) {
      return failf("cannot keep {} read-only: it is no regular file", file);
    }
    if (!list_contains(bound, target)) bound.push_back(target);
    if (list_contains(host.emptied_files, named) && !list_contains(emptied, target)) {
      // Left open for the backend, which reads and closes it.
      const int fd = ::open("/dev/null", O_RDONLY);
      if (fd < 0) return failf("cannot keep {} read-only: {}", file, std::strerror(errno));
      emptied.push_back(target);
      host.empty_fds.push_back(fd);
    }
  }
  host.settings_files = std::move(bound);
  host.emptied_files = std::move(emptied);
  // Last, when every placeholder of the run is known: git inside passes over them.
  if (auto hidden = hide_placeholders_from_git(dirs, host); !hidden) return hidden;
  // The repository search and the settings files above went by the writable
  // directories' names: one that no longer leads to the directory held (the one bound)
  // was looked at elsewhere, which could leave git files or settings writable.
  for (const SandboxMount& m : dirs) {
    const int held = m.writable ? held_directory(host, m.path) : -1;
    if (held >= 0 && !still_named(m, held, list_contains(host.store_dirs, m.path))) {
      return failf("cannot keep {} in place for the run: it was moved or replaced since the run "
                   "started",
                   m.path);
    }
  }
  return {};
}

}  // namespace vesk::sandbox
