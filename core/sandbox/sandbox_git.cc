#include "core/sandbox/sandbox_git.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/base/fileops.h"
#include "core/base/text.h"
#include "core/sandbox/sandbox_hold.h"
#include "core/sandbox/sandbox_placeholder.h"

namespace vesk::sandbox {
namespace {

// At most this many directories between a writable mount and the program are bound over
// themselves: git's and the build's own layouts need a few.
constexpr size_t kPinnedDepthMax = 64;

bool same_path(std::string_view a, std::string_view b) {
  return without_trailing_slashes(a) == without_trailing_slashes(b);
}

// `path` held with hold_below from the writable mount of `dirs` it lies in, the
// descriptor left open across the backend's exec: -1 when no held writable mount holds
// it.
Result<int> hold_for_backend(const std::vector<SandboxMount>& dirs, const SandboxHost& host,
                             std::string_view path) {
  auto fd = hold_below(dirs, host, path);
  if (!fd || *fd < 0) return fd;
  base::UniqueFd held(*fd);
  if (::fcntl(held.get(), F_SETFD, 0) != 0) return fail(Error(std::strerror(errno), errno));
  return held.release();
}

// At most this many directories are named where binds past the bound lie.
constexpr size_t kPlacesShown = 8;

// Where the paths `paths` lie (the directory holding each repository, or each path):
// the directories holding most, with how many each holds, the most first.
std::string where_they_lie(const std::vector<std::string>& paths) {
  std::map<std::string, size_t> count;
  for (const std::string& p : paths) {
    std::filesystem::path at(p);
    if (at.filename() == ".git") at = at.parent_path();  // the working tree's repository
    ++count[at.parent_path().string()];
  }
  std::vector<std::pair<std::string, size_t>> most(count.begin(), count.end());
  std::stable_sort(most.begin(), most.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string out;
  for (size_t i = 0; i < most.size() && i < kPlacesShown; ++i) {
    out += fmt::format("{}{} ({})", i ? ", " : "",
                       text::strip_control_sequences(most[i].first, text::LineBreaks::Flatten),
                       most[i].second);
  }
  if (most.size() > kPlacesShown) {
    out += fmt::format(" and {} more directories", most.size() - kPlacesShown);
  }
  return out;
}
Error system_error(int error) { return Error(std::strerror(error), error); }

}  // namespace

Status keep_program_in_place(const std::vector<SandboxMount>& mounts, SandboxHost& host) {
  if (host.program.empty()) return {};
  const std::filesystem::path dir = std::filesystem::path(host.program).parent_path();
  const SandboxMount* cover = covering_mount(mounts, dir.native());
  if (!cover || !cover->writable) return {};
  std::vector<std::string> chain;
  for (std::filesystem::path at = dir;
       is_within(at.native(), cover->path) && !same_path(at.native(), cover->path);
       at = at.parent_path()) {
    chain.push_back(at.string());
  }
  if (chain.size() > kPinnedDepthMax) {
    return failf("cannot keep the program {} in place: it lies more than {} directories below "
                 "its writable directory",
                 host.program, kPinnedDepthMax);
  }
  // One that holds a read-only mount (the home directory inside the working directory)
  // would undo it, bound writable over itself.
  for (const std::string& d : chain) {
    if (std::any_of(mounts.begin(), mounts.end(), [&](const SandboxMount& inner) {
          return !inner.writable && is_within(inner.path, d);
        })) {
      return {};
    }
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const bool bound = std::any_of(mounts.begin(), mounts.end(), [&](const SandboxMount& m) {
      return same_path(m.path, *it);
    });
    if (!bound) host.git_mounts.push_back({*it, true});
  }
  return {};
}

namespace {

// The slashes of `path`: a directory has fewer than what lies in it.
size_t depth_of(std::string_view path) {
  return static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
}

// Whether `path` is one of `set` or lies below one: each directory above it looked up.
bool within_any(const std::set<std::string, std::less<>>& set, std::string_view path) {
  std::string_view at = without_trailing_slashes(path);
  while (!at.empty()) {
    if (set.contains(at)) return true;
    const size_t slash = at.rfind('/');
    if (slash == std::string_view::npos) return false;
    at = slash == 0 && at.size() > 1 ? at.substr(0, 1) : at.substr(0, slash);
    if (at == "/") return set.contains(at);
  }
  return false;
}

// What stands on the way to a name that did not exist at the record.
struct AbsentAt {
  enum class Kind { Missing, Exists, Link };
  std::string path;  // the first name on the way that is missing, a link, or no directory
  Kind kind = Kind::Missing;
};

// The first name on the way from the held writable directory `top` (at `top_path`) to
// `path` that is missing (where a placeholder holds it absent), a link, or no directory
// (or `path` itself, made since the record): each looked at below the one before, with
// no link followed. One look at each name on the way, no walk.
Result<AbsentAt> absent_at(int top, std::string_view top_path, std::string_view path) {
  const std::filesystem::path relative =
      std::filesystem::path(normal_text(path)).lexically_relative(normal_text(top_path));
  if (relative.empty() || *relative.begin() == "..") return fail(system_error(EXDEV));
  int dir = ::fcntl(top, F_DUPFD_CLOEXEC, 0);
  if (dir < 0) return fail(system_error(errno));
  const base::UniqueFd first(dir);
  std::optional<base::UniqueFd> below;
  std::string at = normal_text(top_path);
  for (auto it = relative.begin(); it != relative.end(); ++it) {
    const std::string name = it->string();
    at = joined_path(at, name);
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return AbsentAt{at, AbsentAt::Kind::Missing};
      return fail(system_error(errno));
    }
    if (S_ISLNK(st.st_mode)) return AbsentAt{at, AbsentAt::Kind::Link};
    if (!S_ISDIR(st.st_mode) || std::next(it) == relative.end()) {
      return AbsentAt{at, AbsentAt::Kind::Exists};
    }
    const int next = ::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return fail(system_error(errno));
    below.emplace(next);
    dir = next;
  }
  return AbsentAt{at, AbsentAt::Kind::Exists};
}

// The reason `path` cannot be bound, with what to do where it is a link: a link's
// target can be changed by any command, and no bind can stand on a link.
std::string why_not_held(std::string_view path, const Error& why) {
  struct stat st {};
  if (::lstat(std::string(path).c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return "it is a link, which a command could point elsewhere; replace it with what it leads "
           "to (for a \".git\" link, a \".git\" file reading \"gitdir: <where it leads>\") and "
           "start again";
  }
  return why.message();
}

}  // namespace

Status wall_existing_git(const std::vector<SandboxMount>& dirs, const ExistingGit& existing,
                         SandboxHost& host) {
  // What is bound read-only: each git directory and started path once, none inside
  // another, in a writable directory (one shown read-only is held anyway).
  const auto in_writable = [&](std::string_view path) {
    const SandboxMount* cover = covering_mount(dirs, path);
    return cover && cover->writable;
  };
  std::vector<std::string> named;
  for (const std::vector<std::string>* list : {&existing.git_dirs, &existing.started_paths}) {
    for (const std::string& path : *list) {
      if (in_writable(path)) named.push_back(normal_text(path));
    }
  }
  // The names absent at the record: where a placeholder holds each absent (its first
  // missing name), or, made since, bound as it is.
  std::vector<std::string> places;
  for (const std::string& path : existing.absent_paths) {
    if (!in_writable(path)) continue;
    const std::optional<HeldRoot> root = held_root(dirs, host, path);
    if (!root) return failf("cannot keep {} absent for the run: the writable directory it lies "
                            "in is not held", path);
    auto found = absent_at(root->fd, root->path, path);
    if (!found) return failf("cannot keep {} absent for the run: {}", path, found.error().message());
    switch (found->kind) {
      case AbsentAt::Kind::Missing: {
        // A gitlink path no repository was made in yet: the directory held read-only
        // (git takes it for a submodule not checked out), where a file at its ".git"
        // would fail the user's `git status` in the repository above.
        const std::filesystem::path missing(found->path);
        if (missing.filename() == ".git" && normal_text(path) == found->path &&
            normal_text(missing.parent_path().native()) != normal_text(root->path)) {
          named.push_back(missing.parent_path().string());
        } else {
          places.push_back(std::move(found->path));
        }
        break;
      }
      case AbsentAt::Kind::Exists:
        named.push_back(std::move(found->path));
        break;
      case AbsentAt::Kind::Link:
        return failf("cannot keep {} absent for the run: {} is a link, which a command could "
                     "point elsewhere; remove it, or replace it with what it leads to, and start "
                     "again",
                     path, found->path);
    }
  }
  std::stable_sort(named.begin(), named.end(), [](const std::string& a, const std::string& b) {
    return depth_of(a) < depth_of(b);
  });
  std::set<std::string, std::less<>> walls;
  std::vector<std::string> order;  // walls, then places, each once
  for (std::string& path : named) {
    if (!within_any(walls, path)) {
      walls.insert(path);
      order.push_back(std::move(path));
    }
  }
  const size_t wall_count = order.size();
  std::sort(places.begin(), places.end());
  places.erase(std::unique(places.begin(), places.end()), places.end());
  for (std::string& path : places) {
    if (!within_any(walls, path)) order.push_back(std::move(path));
  }
  // Each directory on the way from its writable directory to each of them, held still:
  // bound over itself, a mount point no command can rename or remove. Once each; none
  // that is bound already (a mount of its own, kept for the program).
  std::set<std::string, std::less<>> bound;
  for (const SandboxMount& m : dirs) bound.insert(normal_text(m.path));
  for (const SandboxMount& m : host.git_mounts) bound.insert(normal_text(m.path));
  std::set<std::string, std::less<>> pins;
  size_t binds = 0;
  std::optional<std::string> first_left;
  for (const std::string& path : order) {
    const size_t before = binds;
    const SandboxMount* above = nullptr;
    for (const SandboxMount& d : dirs) {
      if (d.writable && is_within(path, d.path) && normal_text(d.path) != path) above = &d;
    }
    if (above) {
      for (std::filesystem::path dir = std::filesystem::path(path).parent_path();
           is_within(dir.native(), above->path) && normal_text(dir.native()) != normal_text(above->path);
           dir = dir.parent_path()) {
        if (bound.contains(dir.native()) || !pins.insert(dir.string()).second) break;
        ++binds;
      }
    }
    ++binds;
    if (binds > kWallBindMax && before <= kWallBindMax && !first_left) first_left = path;
  }
  if (binds > kWallBindMax) {
    return failf("cannot keep the existing repositories read-only: their git directories, the "
                 "paths git reaches from them and the directories on the way take {} binds, more "
                 "than the {} the sandbox binds at start (they lie in {}; {} is past them); name "
                 "fewer or smaller directories in `write_dirs`, or start in a smaller directory",
                 binds, kWallBindMax, where_they_lie(order), *first_left);
  }
  std::vector<SandboxMount> added;
  const auto close_all = [&] {
    for (SandboxMount& m : added) {
      if (m.source_fd >= 0) ::close(std::exchange(m.source_fd, -1));
    }
  };
  const auto bind = [&](const std::string& path, bool writable) -> Status {
    auto fd = hold_for_backend(dirs, host, path);
    if (!fd || *fd < 0) {
      close_all();
      if (writable) {
        return failf("cannot hold {} still for the run: {}", path,
                     fd ? "the writable directory it lies in is not held"
                        : why_not_held(path, fd.error()));
      }
      return failf("cannot keep {} read-only for the run: {}", path,
                   fd ? "the writable directory it lies in is not held"
                      : why_not_held(path, fd.error()));
    }
    SandboxMount m{path, writable};
    m.source_fd = *fd;
    added.push_back(std::move(m));
    return {};
  };
  for (const std::string& dir : pins) {
    if (auto ok = bind(dir, true); !ok) return ok;
  }
  for (size_t i = 0; i < order.size(); ++i) {
    const std::string& path = order[i];
    if (i < wall_count) {
      if (auto ok = bind(path, false); !ok) return ok;
      continue;
    }
    // Held absent: an empty placeholder, removed when the run ends (unless the user
    // made the name meanwhile outside), bound read-only; one made since the look
    // above is bound as it is.
    const std::string parent = std::filesystem::path(path).parent_path().string();
    auto made = claim_placeholder(host.placeholder_registry, path, "",
                                  held_root(dirs, host, parent).value_or(HeldRoot{}),
                                  PlaceholderUse::Wall);
    if (!made) {
      close_all();
      return fail(std::move(made.error()));
    }
    if (!*made && errno != EEXIST) {
      const int error = errno;
      close_all();
      return failf("cannot keep {} absent for the run: {}", path, std::strerror(error));
    }
    if (*made) host.placeholders.push_back(std::move(**made));
    if (auto ok = bind(path, false); !ok) return ok;
  }
  // Parents first, each before what lies in it; the exclude copies (inside the git
  // directories) last.
  const auto copies = std::stable_partition(host.git_mounts.begin(), host.git_mounts.end(),
                                            [](const SandboxMount& m) { return m.data_fd < 0; });
  std::vector<SandboxMount> copied(std::make_move_iterator(copies),
                                   std::make_move_iterator(host.git_mounts.end()));
  host.git_mounts.erase(copies, host.git_mounts.end());
  host.git_mounts.insert(host.git_mounts.end(), std::make_move_iterator(added.begin()),
                         std::make_move_iterator(added.end()));
  std::stable_sort(host.git_mounts.begin(), host.git_mounts.end(),
                   [](const SandboxMount& a, const SandboxMount& b) {
                     return depth_of(a.path) < depth_of(b.path);
                   });
  host.git_mounts.insert(host.git_mounts.end(), std::make_move_iterator(copied.begin()),
                         std::make_move_iterator(copied.end()));
  return {};
}

Status hold_git_mounts(const std::vector<SandboxMount>& dirs, SandboxHost& host) {
  for (SandboxMount& m : host.git_mounts) {
    if (m.source_fd >= 0 || m.data_fd >= 0 || m.empty_fd >= 0) continue;
    auto fd = hold_for_backend(dirs, host, m.path);
    if (!fd) return failf("cannot keep {} in place for the run: {}", m.path, fd.error().message());
    m.source_fd = *fd;
  }
  return {};
}

}  // namespace vesk::sandbox
