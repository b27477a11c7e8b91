#include "core/sandbox/sandbox_hold.h"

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

#include "core/base/fileops.h"
#include "core/base/tree_file.h"

namespace vesk::sandbox {
namespace {

Error system_error(int error) { return Error(std::strerror(error), error); }

// The last writable directory mount of `dirs` that holds `path` and is not `path`
// itself: below it, a command can change the names on the way to `path`, whatever is
// bound read-only between them.
const SandboxMount* writable_above(const std::vector<SandboxMount>& dirs, std::string_view path) {
  const SandboxMount* found = nullptr;
  for (const SandboxMount& d : dirs) {
    if (d.writable && is_within(path, d.path) &&
        without_trailing_slashes(d.path) != without_trailing_slashes(path)) {
      found = &d;
    }
  }
  return found;
}

// Keeps `fd` as the source of the next bind at `path` (close-on-exec until
// hold_mount_sources leaves it open for the backend: the probe of the backend program
// runs in between).
void keep(SandboxHost& host, const std::string& path, int fd) { host.held[path].push_back(fd); }

Result<int> open_working_directory(const std::string& cwd) {
  base::UniqueFd fd(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail(system_error(errno));
  struct stat here {}, named {};
  if (::fstat(fd.get(), &here) != 0) return fail(system_error(errno));
  if (::lstat(cwd.c_str(), &named) != 0 || here.st_dev != named.st_dev ||
      here.st_ino != named.st_ino) {
    return fail("it was moved or replaced since the run started");
  }
  return fd.release();
}

// The data home as bwrap is to bind it, or a store directory in it: the data home
// opened where its path leads (the user may reach it through links of their own): where
// the preparation found it led (`real`), with no link on the way now, else where it
// leads now; and what lies in it below that with no link on the way, so that a link a
// command put in place of a store directory leads no bind anywhere else.
Result<int> open_in_data_home(const std::string& data, const std::optional<std::string>& real,
                              const std::string& path) {
  std::string at;
  if (real) {
    at = *real;
  } else {
    std::error_code ec;
    at = std::filesystem::canonical(data, ec).native();
    if (ec) return fail(Error(ec.message(), ec.value()));
  }
  auto top = base::open_directory_without_links(at);
  if (!top) return top;
  if (without_trailing_slashes(path) == without_trailing_slashes(data)) return top;
  base::UniqueFd held(*top);
  return open_below(held.get(), normal_text(data), path);
}

}  // namespace

Result<int> open_below(int top, std::string_view top_path, std::string_view path) {
  const std::filesystem::path relative =
      std::filesystem::path(path).lexically_relative(std::filesystem::path(top_path));
  if (relative.empty() || *relative.begin() == "..") return fail(system_error(EXDEV));
  auto fd = base::open_path_in_tree(top, relative.native());
  if (!fd) {
    if (fd.error().os_error() == ELOOP) {
      return fail("it, or a directory on the way to it, is a link now");
    }
    return fail(std::move(fd.error()));
  }
  base::UniqueFd held(*fd);
  struct stat st {};
  if (::fstat(held.get(), &st) != 0) return fail(system_error(errno));
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return fail("it is no directory or file now");
  return held.release();
}

namespace {

// Gives `host.held` a descriptor for each of `mounts` (in `config`'s and `host`'s plan)
// not held yet, as hold_mount_sources describes, each directory before what lies in it.
Status hold_each(const config::SandboxConfig& config, SandboxHost& host,
                 std::vector<SandboxMount> mounts, bool skip_missing) {
  const std::vector<SandboxMount> dirs = directory_mounts(config, host);
  const auto failed = [](const std::string& path, const Error& why) {
    return failf("cannot keep {} in place for the run: {}", path, why.message());
  };
  if (std::any_of(dirs.begin(), dirs.end(), [&](const SandboxMount& d) {
        return without_trailing_slashes(d.path) == without_trailing_slashes(host.cwd);
      }) &&
      !host.held.contains(host.cwd)) {
    auto fd = open_working_directory(host.cwd);
    if (!fd) return failed(host.cwd, fd.error());
    keep(host, host.cwd, *fd);
  }
  std::set<std::string, std::less<>> named_dirs;
  for (const std::vector<std::string>* list : {&config.write_dirs, &config.read_dirs}) {
    for (std::string& d : resolve_sandbox_dirs(*list, host)) named_dirs.insert(std::move(d));
  }
  const std::optional<std::string> data = data_home_mount(config, host);
  std::set<std::string, std::less<>> git_paths;
  for (const SandboxMount& m : host.git_mounts) git_paths.insert(m.path);
  // Each directory before what lies in it, so that a write directory inside the working
  // directory is opened below it, and what lies in the write directory below that.
  std::stable_sort(mounts.begin(), mounts.end(), [](const SandboxMount& a, const SandboxMount& b) {
    return std::count(a.path.begin(), a.path.end(), '/') <
           std::count(b.path.begin(), b.path.end(), '/');
  });
  // A path bound twice (a write directory bound again over the home directory that
  // holds it) gets a descriptor for each bind: bwrap closes each once it has bound it.
  std::map<std::string_view, size_t> seen;
  for (const SandboxMount& m : mounts) {
    if (m.source_fd >= 0 || m.empty_fd >= 0 || m.data_fd >= 0 || git_paths.contains(m.path)) {
      continue;
    }
    const size_t nth = seen[m.path]++;
    if (const auto it = host.held.find(m.path); it != host.held.end() && !it->second.empty()) {
      if (nth < it->second.size()) continue;
      const int copy = ::fcntl(it->second.front(), F_DUPFD_CLOEXEC, 0);
      if (copy < 0) return failed(m.path, system_error(errno));
      it->second.push_back(copy);
      continue;
    }
    // The writable directory above, as held already (each before what lies in it): never
    // opened again by its name, which a command may have swapped for a link since.
    auto fd = hold_below(dirs, host, m.path);
    if (fd && *fd < 0) {
      // Not below a writable directory: a write or read directory elsewhere (in another
      // run's tree, say), which the start found with no link on its path: opened so
      // again. The data home and the store directories in it, which may lie in another
      // run's tree too.
      if (named_dirs.contains(m.path)) {
        fd = base::open_directory_without_links(m.path);
      } else if (data && is_within(m.path, *data)) {
        fd = open_in_data_home(*data, host.data_home_real, m.path);
      } else {
        continue;
      }
      if (!fd && skip_missing && fd.error().os_error() == ENOENT) continue;
      if (!fd) {
        const Error why = fd.error().os_error() == ELOOP
                              ? Error("it, or a directory on the way to it, is a link now")
                              : fd.error();
        return failed(m.path, why);
      }
    } else if (!fd) {
      if (skip_missing && fd.error().os_error() == ENOENT) continue;
      const bool directory_mount =
          std::any_of(dirs.begin(), dirs.end(), [&](const SandboxMount& d) { return d == m; });
      if (directory_mount && !m.writable) continue;
      return failed(m.path, fd.error());
    }
    keep(host, m.path, *fd);
  }
  return {};
}

}  // namespace

Status hold_writable_directories(const config::SandboxConfig& config, SandboxHost& host) {
  std::vector<SandboxMount> writable = directory_mounts(config, host);
  std::erase_if(writable, [](const SandboxMount& m) { return !m.writable; });
  // A missing one (nothing can be made in it) is left to hold_mount_sources, which
  // refuses it when the backend is about to bind it.
  return hold_each(config, host, std::move(writable), true);
}

Status hold_mount_sources(const config::SandboxConfig& config, SandboxHost& host) {
  // The writable directories first, when the preparation has not held them already:
  // all the rest below them is opened from those.
  if (auto held = hold_writable_directories(config, host); !held) return held;
  if (auto held = hold_each(config, host, sandbox_mounts(config, host), false); !held) {
    return held;
  }
  // All of them left open for the backend now.
  for (const auto& [path, fds] : host.held) {
    for (int fd : fds) {
      if (::fcntl(fd, F_SETFD, 0) != 0) {
        return failf("cannot keep {} in place for the run: {}", path, std::strerror(errno));
      }
    }
  }
  return {};
}

Result<int> hold_below(const std::vector<SandboxMount>& dirs, const SandboxHost& host,
                       std::string_view path) {
  const SandboxMount* above = writable_above(dirs, path);
  if (!above) return -1;
  const int top = held_directory(host, above->path);
  if (top < 0) return fail("the writable directory it lies in is not held");
  return open_below(top, above->path, path);
}

std::optional<HeldRoot> held_root(const std::vector<SandboxMount>& mounts,
                                  const SandboxHost& host, std::string_view path) {
  std::optional<HeldRoot> found;
  for (const SandboxMount& m : mounts) {
    if (!m.writable || !is_within(path, m.path)) continue;
    if (const int fd = held_directory(host, m.path); fd >= 0) found = HeldRoot{fd, m.path};
  }
  return found;
}

int held_directory(const SandboxHost& host, std::string_view path) {
  const auto it = host.held.find(path);
  return it == host.held.end() || it->second.empty() ? -1 : it->second.front();
}

void close_bind_descriptors(SandboxHost& host) {
  for (SandboxMount& m : host.git_mounts) {
    if (m.source_fd >= 0) ::close(std::exchange(m.source_fd, -1));
  }
  for (const auto& [path, fds] : host.held) {
    for (int fd : fds) ::close(fd);
  }
  host.held.clear();
}

}  // namespace vesk::sandbox
