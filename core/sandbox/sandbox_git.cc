#include "core/sandbox/sandbox_git.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/base/fileops.h"
#include "core/base/text.h"
#include "core/sandbox/sandbox_hold.h"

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

Status wall_existing_git(const std::vector<SandboxMount>& dirs, const ExistingGit& existing,
                         SandboxHost& host) {
  std::vector<SandboxMount> wall;
  size_t past_bound = 0;
  std::vector<std::string> counted;  // each path a bind is wanted for
  const auto add = [&](const std::string& path) -> Status {
    // Inside one bound already (a hook link's target in its git directory), or shown
    // read-only anyway.
    const SandboxMount* cover = covering_mount(wall, path);
    if (cover) return {};
    cover = covering_mount(dirs, path);
    if (!cover || !cover->writable) return {};
    counted.push_back(path);
    if (wall.size() == kWallBindMax) {
      ++past_bound;  // the start is refused below
      return {};
    }
    auto fd = hold_for_backend(dirs, host, path);
    if (!fd) {
      return failf("cannot keep {} read-only for the run: {}", path, fd.error().message());
    }
    SandboxMount m{path, false};
    m.source_fd = *fd;
    wall.push_back(std::move(m));
    return {};
  };
  const auto close_all = [&] {
    for (SandboxMount& m : wall) {
      if (m.source_fd >= 0) ::close(std::exchange(m.source_fd, -1));
    }
  };
  for (const std::vector<std::string>* list : {&existing.git_dirs, &existing.started_paths}) {
    for (const std::string& path : *list) {
      if (auto ok = add(path); !ok) {
        close_all();
        return ok;
      }
    }
  }
  if (past_bound > 0) {
    close_all();
    return failf("cannot keep the existing repositories read-only: their git directories and "
                 "the paths git starts from them take {} binds, more than the {} the sandbox "
                 "binds at start (they lie in {}); name fewer or smaller directories in "
                 "`write_dirs`, or start in a smaller directory",
                 wall.size() + past_bound, kWallBindMax, where_they_lie(counted));
  }
  // After the directories bound over themselves (one may hold a git directory), before
  // the exclude copies (which lie inside one).
  const auto copies = std::find_if(host.git_mounts.begin(), host.git_mounts.end(),
                                   [](const SandboxMount& m) { return m.data_fd >= 0; });
  host.git_mounts.insert(copies, std::make_move_iterator(wall.begin()),
                         std::make_move_iterator(wall.end()));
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
