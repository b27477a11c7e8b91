#include "core/sandbox/sandbox_hold.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/base/fileops.h"
#include "core/base/tree_file.h"
#include "core/sandbox/held_names.h"

namespace vesk::sandbox {
namespace {

namespace fs = std::filesystem;

Error system_error(int error) { return Error(std::strerror(error), error); }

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

// `path` opened (O_PATH, close-on-exec) below `top`, which holds `top_path`, with no link
// at any step.
Result<int> open_in_tree(int top, std::string_view top_path, std::string_view path) {
  const fs::path relative = fs::path(path).lexically_relative(fs::path(top_path));
  if (relative.empty() || *relative.begin() == "..") return fail(system_error(EXDEV));
  return base::open_path_in_tree(top, relative.native());
}

// The data home, or a store directory in it, as bwrap is to bind it: the data home
// opened with no link at `real` (where the preparation found its path, the user's links
// followed, led), else where it leads now; what lies in it below that with no link.
Result<int> open_in_data_home(const std::string& data, const std::optional<std::string>& real,
                              const std::string& path) {
  std::error_code ec;
  const std::string at = real ? *real : fs::canonical(data, ec).native();
  if (ec) return fail(Error(ec.message(), ec.value()));
  auto top = base::open_directory_without_links(at);
  if (!top || without_trailing_slashes(path) == without_trailing_slashes(data)) return top;
  base::UniqueFd held(*top);
  return open_in_tree(held.get(), normal_text(data), path);
}

// Gives `host.held` a descriptor for each of `mounts` not held yet, as hold_mount_sources
// describes.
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
    host.held[host.cwd].push_back(*fd);
  }
  std::vector<std::string> named_dirs = resolve_sandbox_dirs(config.write_dirs, host);
  std::ranges::move(resolve_sandbox_dirs(config.read_dirs, host), std::back_inserter(named_dirs));
  const std::optional<std::string> data = data_home_mount(config, host);
  // Each directory before what lies in it (it has fewer slashes), so that what lies in it is
  // opened below it.
  std::ranges::stable_sort(mounts, {},
                           [](const SandboxMount& m) { return std::ranges::count(m.path, '/'); });
  for (const SandboxMount& m : mounts) {
    if (m.source_fd >= 0 || m.empty_fd >= 0 || m.data_fd >= 0) continue;
    const SandboxMount* above = writable_mount_above(dirs, m.path);
    // What is bound read-only below a writable directory is held by hold_names.
    if ((above && !m.writable) || held_directory(host, m.path) >= 0) continue;
    Result<int> fd = -1;
    if (above) {
      // Below the writable directory above as held, never opened again by its name.
      const int top = held_directory(host, above->path);
      if (top < 0) return failed(m.path, Error("the writable directory it lies in is not held"));
      fd = open_in_tree(top, above->path, m.path);
    } else if (list_contains(named_dirs, m.path)) {
      // A write or read directory elsewhere, found with no link on its path: so again.
      fd = base::open_directory_without_links(m.path);
    } else if (data && is_within(m.path, *data)) {
      fd = open_in_data_home(*data, host.data_home_real, m.path);
    } else {
      continue;
    }
    if (!fd && skip_missing && fd.error().os_error() == ENOENT) continue;
    if (!fd) {
      return failed(m.path, fd.error().os_error() == ELOOP
                                ? Error("it, or a directory on the way to it, is a link now")
                                : fd.error());
    }
    // Close-on-exec until hold_mount_sources leaves it open (the backend's probe runs
    // in between).
    host.held[m.path].push_back(*fd);
  }
  return {};
}

// Whether `path` is one of `set` or lies below one below `top`: each directory above it
// looked up as far as `top`.
bool within_any(const std::set<std::string, std::less<>>& set, std::string_view path,
                std::string_view top) {
  for (fs::path at = without_trailing_slashes(path); is_within(at.native(), top);) {
    if (set.contains(at.native())) return true;
    if (!at.has_relative_path()) return false;
    at = at.parent_path();
  }
  return false;
}

// At most this many directories are named where binds past the bound lie.
constexpr size_t kPlacesShown = 8;

// Where the paths `paths` lie (the directory holding each repository, or each path):
// the directories holding most, with how many each holds, the most first.
std::string where_they_lie(const std::vector<std::string>& paths) {
  std::map<std::string, size_t> count;
  for (const std::string& p : paths) {
    fs::path at(p);
    if (at.filename() == ".git") at = at.parent_path();  // the working tree's repository
    ++count[at.parent_path().string()];
  }
  std::vector<std::pair<std::string, size_t>> most(count.begin(), count.end());
  std::ranges::stable_sort(most, [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string out;
  for (size_t i = 0; i < most.size() && i < kPlacesShown; ++i) {
    out += fmt::format("{}{} ({})", i ? ", " : "", shown(most[i].first), most[i].second);
  }
  if (most.size() > kPlacesShown) {
    out += fmt::format(" and {} more directories", most.size() - kPlacesShown);
  }
  return out;
}

// A name to hold: a mount of the list that lies inside a writable one, or a name of the
// record's.
struct Wanted {
  enum class Kind {
    ReadOnlyMount,  // bound read-only through the descriptor the walk opens (`bind`)
    WritableMount,  // bound through its own descriptor; only the way to it is held here
    Name,           // a name git reaches: bound read-only, or held absent when missing
  };
  std::string path;        // lexically normal
  std::string mount_path;  // as the mount list spells it; "" for what is no mount of the list
  Kind kind = Kind::Name;
  bool bind = false;       // a read-only mount bound through the descriptor the walk opens
};

// Where the walk of one name ended: what is bound there, or the placeholder to make.
struct Held {
  std::string path;
  HoldKind kind = HoldKind::ReadOnly;
  int fd = -1;          // what is bound; for Absent, the directory the placeholder goes in
  const SandboxMount* root = nullptr;  // the held writable directory it lies in
  const Wanted* wanted = nullptr;      // for a mount of the list
};

FileId id_of(int fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return {};
  return {st.st_dev, st.st_ino};
}

// The program as the user spelled it, from where that name enters a writable directory;
// nothing when it enters none, or leads to another file than the one running.
std::optional<std::string> spelled_program(const std::vector<SandboxMount>& mounts,
                                           const SandboxHost& host) {
  struct stat spelled {}, run {};
  if (host.program_spelled.empty() || ::stat(host.program_spelled.c_str(), &spelled) != 0 ||
      ::stat(host.program.c_str(), &run) != 0 || spelled.st_dev != run.st_dev ||
      spelled.st_ino != run.st_ino) {
    return std::nullopt;
  }
  WayIn way = way_into_writable(mounts, host.program_spelled);
  return way.entered ? std::optional(std::move(way.path)) : std::nullopt;
}

// The names to hold, each once, a directory before what lies in it: every mount of `mounts`
// inside a writable one (a read-only one bound here, a writable one held in place), the
// program as spelled (`program`), and each name of `existing` that lies in a writable one.
std::vector<Wanted> wanted_names(const std::vector<SandboxMount>& mounts,
                                 const ExistingGit& existing,
                                 const std::optional<std::string>& program) {
  std::vector<Wanted> wanted;
  std::map<std::string, size_t, std::less<>> index;
  const auto want = [&](const std::string& path) -> Wanted& {
    std::string normal = normal_text(path);
    const auto [it, added] = index.try_emplace(normal, wanted.size());
    if (added) wanted.emplace_back().path = std::move(normal);
    return wanted[it->second];
  };
  for (const SandboxMount& m : mounts) {
    if (m.data_fd >= 0 || !writable_mount_above(mounts, m.path)) continue;
    Wanted& w = want(m.path);
    w.mount_path = m.path;
    w.kind = m.writable ? Wanted::Kind::WritableMount : Wanted::Kind::ReadOnlyMount;
    w.bind = !m.writable && m.empty_fd < 0 && m.source_fd < 0;
  }
  // Walked as a mount (never held absent), bound with the program's own.
  if (program) {
    Wanted& w = want(*program);
    if (w.kind == Wanted::Kind::Name) w.kind = Wanted::Kind::ReadOnlyMount;
  }
  for (const std::vector<std::string>* list :
       {&existing.git_dirs, &existing.started_paths, &existing.absent_paths}) {
    for (const std::string& path : *list) {
      const SandboxMount* above = mount_above(mounts, path);
      if (above && above->writable) want(path);
    }
  }
  std::ranges::stable_sort(wanted, {},
                           [](const Wanted& w) { return std::ranges::count(w.path, '/'); });
  return wanted;
}

// The hold of the names of one start: each walked (walk), then bound (bind).
class NameHold {
 public:
  NameHold(const std::vector<SandboxMount>& mounts, SandboxHost& host)
      : mounts_(mounts), host_(host) {}

  // Walks `w` one name at a time from the descriptor of the writable directory it lies in,
  // following no link: each directory on the way a command could rename is held still, and
  // where the walk ends is kept for bind(). `w` must outlive this.
  Status walk(const Wanted& w);

  // Past kWallBindMax binds, the refusal. Else the placeholders made, then each bind added to
  // `host.git_mounts` through its descriptor, left open for the backend, and a mount's descriptor
  // to `host.held`. The record of every name held.
  Result<std::vector<HeldName>> bind();

 private:
  const std::vector<SandboxMount>& mounts_;
  SandboxHost& host_;
  std::deque<base::UniqueFd> opened_;               // closed on the way out unless handed on
  std::map<std::string, int, std::less<>> still_;   // the directories held still
  std::set<std::string, std::less<>> walls_;        // held read-only as a whole
  std::map<std::string, Held, std::less<>> held_;  // by the path where each walk ended
  std::vector<std::string> git_binds_;              // where each bind for git lies
  size_t binds_ = 0;
  std::optional<std::string> first_left_;
};

Status NameHold::walk(const Wanted& w) {
  const bool mount = w.kind != Wanted::Kind::Name;
  const auto failed = [&](const auto& why) {
    return failf("cannot keep {} in place for the run: {}", w.path, why);
  };
  const SandboxMount* root = writable_mount_above(mounts_, w.path);
  if (!root) return {};
  // A name inside one held read-only in the same writable directory takes no bind (one in a
  // writable directory inside that one does).
  if (!mount && within_any(walls_, w.path, normal_text(root->path))) return {};
  const int top = held_directory(host_, root->path);
  if (top < 0) return failed("the writable directory it lies in is not held");
  const size_t before = binds_;
  const fs::path relative = fs::path(w.path).lexically_relative(normal_text(root->path));
  int dir = top;
  std::string at = normal_text(root->path);
  std::optional<Held> end;
  for (auto it = relative.begin(); it != relative.end(); ++it) {
    const std::string name = it->string();
    const std::string parent = std::exchange(at, joined_path(at, name));
    // What is there is looked at through the descriptor itself (a link opens as the link),
    // so that nothing swapped in after the look is bound.
    const int fd = ::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (fd < 0) {
      if (errno != ENOENT) return failed(std::strerror(errno));
      // Missing: a mount is left to the backend to report; a name git reads is held absent
      // here. A gitlink's ".git" holds its directory read-only instead.
      if (mount) break;
      if (name == ".git" && at == w.path && dir != top) {
        if (const auto way = still_.find(parent); way != still_.end() && way->second == dir) {
          still_.erase(way);
          --binds_;
        }
        end = Held{parent, HoldKind::ReadOnly, dir, root};
      } else {
        end = Held{at, HoldKind::Absent, dir, root};
      }
      break;
    }
    opened_.emplace_back(fd);
    if (::fstat(fd, &st) != 0) return failed(std::strerror(errno));
    if (S_ISLNK(st.st_mode)) {
      // A link where no command writes (the user's own, in a read-only mount) leaves the
      // mount bound by its path.
      const SandboxMount* region = covering_mount(mounts_, parent);
      if (mount && region && !region->writable) break;
      return failed(fmt::format(
          "{} is a link, which a command could point elsewhere; make it a directory (or the "
          "file it leads to), point the setting at the real path, or narrow `write_dirs`",
          at));
    }
    if (std::next(it) == relative.end() || !S_ISDIR(st.st_mode)) {
      end = Held{at, HoldKind::ReadOnly, fd, root};
      break;
    }
    // A directory on the way whose name a command can change: held still, once.
    const SandboxMount* here = covering_mount(mounts_, at);
    if (here && here->writable && normal_text(here->path) != at && still_.emplace(at, fd).second) {
      ++binds_;
    }
    dir = fd;
  }
  // A mount missing is the backend's to report; a writable one is bound through its own
  // descriptor, held in place by the way held still and by being a mount point.
  if (!end || (mount && end->path != w.path) || w.kind == Wanted::Kind::WritableMount ||
      held_.contains(end->path)) {
    return {};
  }
  end->wanted = mount ? &w : nullptr;
  if (!mount) {
    ++binds_;
    git_binds_.push_back(end->path);
  }
  if (binds_ > kWallBindMax && before <= kWallBindMax && !first_left_) first_left_ = w.path;
  if (end->kind == HoldKind::ReadOnly) walls_.insert(end->path);
  held_.emplace(end->path, std::move(*end));
  return {};
}

Result<std::vector<HeldName>> NameHold::bind() {
  if (binds_ > kWallBindMax) {
    return failf("cannot keep the existing repositories read-only: their git directories, the "
                 "paths git reaches from them and the directories on the way take {} binds, more "
                 "than the {} the sandbox binds at start (they lie in {}; {} is past them); name "
                 "fewer or smaller directories in `write_dirs`, or start in a smaller directory",
                 binds_, kWallBindMax, where_they_lie(git_binds_), first_left_.value_or(""));
  }
  std::vector<HeldName> record;
  std::vector<SandboxMount> added;
  std::vector<SandboxMount> kept;  // a mount's, bound through the descriptor the walk opened
  for (const auto& [path, fd] : still_) {
    record.push_back({path, HoldKind::Still, id_of(fd)});
    added.push_back({path, true, -1, -1, fd});
  }
  for (auto& [path, h] : held_) {
    const HeldRoot root{held_directory(host_, h.root->path), h.root->path};
    if (h.kind == HoldKind::Absent) {
      // Held absent by an empty placeholder, bound read-only; one made since the walk is
      // bound as it is.
      auto made =
          claim_placeholder(host_.placeholder_registry, h.path, "", root, PlaceholderUse::Wall);
      if (!made) return fail(std::move(made.error()));
      if (!*made && errno != EEXIST) {
        return failf("cannot keep {} absent for the run: {}", h.path, std::strerror(errno));
      }
      h.kind = *made ? HoldKind::Absent : HoldKind::ReadOnly;
      if (*made) host_.placeholders.push_back(std::move(**made));
      h.fd = ::openat(h.fd, fs::path(h.path).filename().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
      opened_.emplace_back(h.fd);
      struct stat st {};
      if (h.fd < 0 || ::fstat(h.fd, &st) != 0 || S_ISLNK(st.st_mode)) {
        return failf("cannot keep {} absent for the run: it is a link now", h.path);
      }
    } else if (!h.wanted) {
      // Another run's placeholder, which the record took for an existing file: this run
      // counts itself a user of it, or that run's end would take this bind with it.
      auto joined = join_placeholder_found(host_.placeholder_registry, h.path, h.fd, "", root,
                                           PlaceholderUse::Wall);
      if (!joined) return fail(std::move(joined.error()));
      if (*joined) {
        // Bound through its own descriptor (one that failed fails the handing below).
        host_.placeholders.push_back(std::move(**joined));
        h.kind = HoldKind::Absent;
        h.fd = ::fcntl(host_.placeholders.back().file(), F_DUPFD_CLOEXEC, 0);
        opened_.emplace_back(h.fd);
      }
    }
    record.push_back({h.path, h.kind, id_of(h.fd)});
    if (!h.wanted) {
      added.push_back({h.path, false, -1, -1, h.fd});
    } else if (h.wanted->bind) {
      kept.push_back({h.wanted->mount_path, false, -1, -1, h.fd});
    }
  }
  // Left open for the backend, and no longer the walk's to close.
  std::set<int> handed;
  for (const std::vector<SandboxMount>* list : {&added, &kept}) {
    for (const SandboxMount& m : *list) {
      if (m.source_fd < 0 || ::fcntl(m.source_fd, F_SETFD, 0) != 0) {
        return failf("cannot keep {} in place for the run: {}", m.path, std::strerror(errno));
      }
      handed.insert(m.source_fd);
    }
  }
  for (base::UniqueFd& fd : opened_) {
    if (handed.contains(fd.get())) fd.release();
  }
  for (const SandboxMount& m : kept) host_.held[m.path].push_back(m.source_fd);
  std::ranges::move(added, std::back_inserter(host_.git_mounts));
  return record;
}

}  // namespace

Status hold_writable_directories(const config::SandboxConfig& config, SandboxHost& host) {
  std::vector<SandboxMount> writable = directory_mounts(config, host);
  std::erase_if(writable, [](const SandboxMount& m) { return !m.writable; });
  // A missing one is left to hold_mount_sources, which refuses it.
  return hold_each(config, host, std::move(writable), true);
}

Status hold_mount_sources(const config::SandboxConfig& config, SandboxHost& host) {
  // The writable directories first (unless held already): the rest is opened below them.
  if (auto held = hold_writable_directories(config, host); !held) return held;
  if (auto held = hold_each(config, host, sandbox_mounts(config, host), false); !held) return held;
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

Result<std::vector<HeldName>> hold_names(const std::vector<SandboxMount>& mounts,
                           const ExistingGit& existing, SandboxHost& host) {
  const std::optional<std::string> program = spelled_program(mounts, host);
  // The next start finds the home directory, the data home and the program by their names: one
  // passing through a directory a command can make a link ("x/..") would lead it elsewhere.
  for (const std::optional<std::string>& spelled : {host.home, host.vesk_home, program}) {
    if (!spelled) continue;
    const std::string named = (fs::path(host.cwd) / *spelled).native();
    if (const auto dir = way_back_through_writable(mounts, named)) {
      return failf("cannot keep {} in place for the run: it passes through {} and back by "
                   "\"..\", and a command could make {} a link; name it without \"..\"",
                   *spelled, *dir, *dir);
    }
  }
  const std::vector<Wanted> wanted = wanted_names(mounts, existing, program);
  NameHold hold(mounts, host);
  for (const Wanted& w : wanted) {
    if (auto ok = hold.walk(w); !ok) return fail(std::move(ok.error()));
  }
  return hold.bind();
}

std::optional<HeldRoot> held_root(const std::vector<SandboxMount>& mounts,
                                  const SandboxHost& host, std::string_view path) {
  for (const SandboxMount* m = covering_mount(mounts, path); m; m = mount_above(mounts, m->path)) {
    if (!m->writable) continue;
    if (const int fd = held_directory(host, m->path); fd >= 0) return HeldRoot{fd, m->path};
  }
  return std::nullopt;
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
