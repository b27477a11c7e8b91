#include "core/sandbox/sandbox_mounts.h"

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <ranges>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/session/paths.h"
#include "core/sandbox/sandbox_backend.h"

namespace vesk::sandbox {
namespace {

// Entries of the root that programs reach directly: /bin/sh, the dynamic loader in
// /lib64, ... On merged-/usr systems they are links into /usr.
constexpr std::string_view kRootEntries[] = {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"};

// A git view's directories stand on the sandbox's own root, where git, looking upward
// from the working directory for the repository, would stop as at another filesystem.
constexpr std::string_view kGitAcrossVar = "GIT_DISCOVERY_ACROSS_FILESYSTEM";

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// SandboxHost::program_spelled: argv[0] when it holds a '/', else the first PATH entry holding an
// executable file of that name (as a shell finds it), made absolute from `cwd`; "" when none.
std::string spelled_program(const std::string& cwd) {
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string name;
  if (!std::getline(cmdline, name, '\0') || name.empty()) return {};
  std::filesystem::path found;
  if (name.find('/') != std::string::npos) {
    found = name;
  } else if (const char* path = std::getenv("PATH")) {
    for (std::string_view rest = path; found.empty();) {
      const size_t colon = rest.find(':');
      const std::string_view dir = rest.substr(0, colon);
      const std::filesystem::path at = std::filesystem::path(dir.empty() ? "." : dir) / name;
      std::error_code ec;
      if (std::filesystem::is_regular_file(at, ec) && ::access(at.c_str(), X_OK) == 0) found = at;
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return found.empty() ? std::string() : (std::filesystem::path(cwd) / found).string();
}

// The system directories both backends show read-only (or as links), in order: /usr, the host's
// root entries, /etc and the resolver configuration. Not /run: its sockets (the system bus, a
// container daemon's, the user's agents) answer from a read-only mount too, and would run commands
// outside the sandbox.
std::vector<RootEntry> system_mounts(const SandboxHost& host) {
  std::vector<RootEntry> out = {{"/usr", std::nullopt}};
  out.insert(out.end(), host.root_entries.begin(), host.root_entries.end());
  out.push_back({"/etc", std::nullopt});
  if (host.resolver_file) out.push_back({*host.resolver_file, std::nullopt});
  return out;
}

// Whether TMPDIR names a directory other than /tmp, the one the sandbox makes for temporary files.
bool other_tmpdir(const SandboxHost& host) {
  return host.tmpdir && !host.tmpdir->empty() && *host.tmpdir != "/tmp";
}

// The names of `path` once made lexically normal ("/" has none): a mount holding another has fewer.
size_t depth_of(std::string_view path) {
  const std::string normal = normal_text(path);
  return static_cast<size_t>(std::count(normal.begin(), normal.end(), '/')) - (normal == "/");
}

// `mounts` ordered as they are bound: each after every mount that holds it (a stable
// order by depth), and of mounts at one path only the last asked for.
void order_by_nesting(std::vector<SandboxMount>& mounts) {
  // Of mounts at one path the last asked for: the others would lie below it, unseen.
  std::map<std::string, size_t, std::less<>> last;
  for (size_t i = 0; i < mounts.size(); ++i) last[normal_text(mounts[i].path)] = i;
  std::vector<SandboxMount> kept;
  for (size_t i = 0; i < mounts.size(); ++i) {
    if (last[normal_text(mounts[i].path)] == i) kept.push_back(std::move(mounts[i]));
  }
  std::ranges::stable_sort(kept, {}, [](const SandboxMount& m) { return depth_of(m.path); });
  mounts = std::move(kept);
}

}  // namespace

std::vector<std::string> resolve_sandbox_dirs(const std::vector<std::string>& dirs,
                                              const SandboxHost& host) {
  std::vector<std::string> out;
  for (const std::string& d : dirs) out.push_back(resolve_sandbox_dir(d, host));
  return out;
}

bool list_contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

int held_directory(const SandboxHost& host, std::string_view path) {
  const auto it = host.held.find(path);
  return it == host.held.end() || it->second.empty() ? -1 : it->second.front();
}

std::string_view without_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  return path;
}

std::string joined_path(std::string_view dir, std::string_view name) {
  return std::string(dir) + (dir.ends_with('/') ? "" : "/") + std::string(name);
}

bool is_within(std::string_view path, std::string_view dir) {
  path = without_trailing_slashes(path);
  dir = without_trailing_slashes(dir);
  return dir == "/" || path == dir ||
         (path.starts_with(dir) && path.size() > dir.size() && path[dir.size()] == '/');
}

std::string normal_text(std::string_view path) {
  return std::string(without_trailing_slashes(std::filesystem::path(path).lexically_normal().native()));
}

std::string tidy_spelling(std::string_view path) {
  std::string out = path.starts_with('/') ? "/" : "";
  for (const auto part : std::views::split(path, '/')) {
    const std::string_view step(part.begin(), part.end());
    if (step.empty() || step == ".") continue;
    if (!out.empty() && out.back() != '/') out += '/';
    out += step;
  }
  return out.empty() ? std::string(path.empty() ? "" : ".") : out;
}

std::optional<std::string> data_home_mount(const config::SandboxConfig& config,
                                           const SandboxHost& host) {
  std::string dir = host.data_home_at ? *host.data_home_at : sandbox_data_home(config, host);
  if (dir.empty() || dir == "/") return std::nullopt;
  return dir;
}

const SandboxMount* covering_mount(const std::vector<SandboxMount>& mounts, std::string_view path) {
  const SandboxMount* found = nullptr;
  for (const SandboxMount& m : mounts) {
    if (is_within(path, m.path) && (!found || depth_of(m.path) >= depth_of(found->path))) {
      found = &m;
    }
  }
  return found;
}

const SandboxMount* mount_above(const std::vector<SandboxMount>& mounts, std::string_view path) {
  const std::filesystem::path normal = normal_text(path);
  if (normal == "/" || !normal.is_absolute()) return nullptr;
  return covering_mount(mounts, normal.parent_path().native());
}

const SandboxMount* writable_mount_above(const std::vector<SandboxMount>& mounts,
                                         std::string_view path) {
  const SandboxMount* above = mount_above(mounts, path);
  while (above && !above->writable) above = mount_above(mounts, above->path);
  return above;
}

WayIn way_into_writable(const std::vector<SandboxMount>& mounts, std::string path) {
  namespace fs = std::filesystem;
  for (int links = 0; links < 40 && path.starts_with('/'); ++links) {
    const fs::path spelled(path);
    fs::path at = "/";
    std::error_code ec;
    auto it = std::next(spelled.begin());
    // Up to the first link on the way, unless a writable mount is entered before it.
    for (; it != spelled.end(); ++it) {
      if (const SandboxMount* cover = covering_mount(mounts, at.native()); cover && cover->writable) {
        for (; it != spelled.end(); ++it) at /= *it;
        return {at.native(), true};
      }
      if (*it == "..") at = at.parent_path();
      if (*it == ".." || *it == "." || it->empty()) continue;
      if (fs::is_symlink(fs::symlink_status(at / *it, ec))) break;
      at /= *it;
    }
    if (it == spelled.end()) return {at.native(), false};
    fs::path rest = at / fs::read_symlink(at / *it, ec);  // an absolute target replaces `at`
    if (ec) return {path, false};
    for (++it; it != spelled.end(); ++it) rest /= *it;
    path = rest.native();
  }
  return {path, false};
}

std::optional<std::string> way_back_through_writable(
    const std::vector<SandboxMount>& mounts, std::string_view path,
    const std::function<bool(const std::string&)>& held) {
  std::filesystem::path at;
  for (const std::filesystem::path& part : std::filesystem::path(path)) {
    if (part == ".." && at.has_relative_path()) {
      const std::string dir = normal_text(at.native());
      const SandboxMount* cover = covering_mount(mounts, dir);
      if (cover && cover->writable && normal_text(cover->path) != dir && !(held && held(dir))) {
        return dir;
      }
    }
    at /= part;
  }
  return std::nullopt;
}

SandboxHost SandboxHost::from_process() {
  SandboxHost host;
  std::error_code ec;
  host.cwd = std::filesystem::current_path(ec).string();
  host.logical_cwd = env_value("PWD");
  // Spelled as the mounts are ("a//b", "a/./b" and "a/." name "a/b"), so that the home and the
  // data home are compared with them, and held, where they lie.
  host.home = env_value("HOME");
  host.vesk_home = env_value("VESK_HOME");
  for (auto [value, real] : {std::pair{&host.home, &host.real_home},
                             std::pair{&host.vesk_home, &host.real_vesk_home}}) {
    if (!*value || (*value)->empty()) continue;
    **value = tidy_spelling(**value);
    const std::filesystem::path resolved = std::filesystem::canonical(**value, ec);
    if (!ec) *real = resolved.string();
  }
  host.tmpdir = env_value("TMPDIR");
  host.program = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  host.program_spelled = spelled_program(host.cwd);
  host.backend_dirs.assign(std::begin(kBackendDirs), std::end(kBackendDirs));
  // /etc/resolv.conf is often a link to a file a resolver daemon keeps in /run.
  const std::filesystem::path resolver = std::filesystem::canonical("/etc/resolv.conf", ec);
  if (!ec && !is_within(resolver.native(), "/etc")) host.resolver_file = resolver.string();
  for (std::string_view entry : kRootEntries) {
    const auto status = std::filesystem::symlink_status(entry, ec);
    if (std::filesystem::is_symlink(status)) {
      auto target = std::filesystem::read_symlink(entry, ec);
      if (!ec) host.root_entries.push_back({std::string(entry), target.string()});
    } else if (std::filesystem::is_directory(status)) {
      host.root_entries.push_back({std::string(entry), std::nullopt});
    }
  }
  return host;
}

std::string sandbox_home_base(const SandboxHost& host) {
  const std::filesystem::path base = session::home_base_dir_from(
      host.vesk_home ? host.vesk_home->c_str() : nullptr, host.home ? host.home->c_str() : nullptr);
  return resolve_sandbox_dir(base.native(), host);
}

std::string sandbox_data_home(const config::SandboxConfig& config, const SandboxHost& host) {
  const std::string base = sandbox_home_base(host);
  // VESK_HOME names the directory of the user's own files, its .veskrc included; but
  // bound read-only it must not cover the directories the run writes.
  const bool named = host.vesk_home && session::home_base_dir_from(host.vesk_home->c_str(),
                                                                   nullptr) == *host.vesk_home;
  // Compared where it lies, as the working directory and the write directories are.
  const std::string real_base = named && host.real_vesk_home ? *host.real_vesk_home : base;
  const bool holds_writes =
      is_within(host.cwd, real_base) ||
      std::ranges::any_of(resolve_sandbox_dirs(config.write_dirs, host),
                          [&](const std::string& w) { return is_within(w, real_base); });
  if (named && !holds_writes) return base;
  return normal_text((std::filesystem::path(base) / ".vesk").native());
}

std::string resolve_sandbox_dir(std::string_view dir, const SandboxHost& host) {
  // "<home>/proj/.." is the home directory, and is compared with it as such. An absolute `dir`
  // replaces the working directory.
  return normal_text((std::filesystem::path(host.cwd) / dir).native());
}

std::vector<SandboxMount> directory_mounts(const config::SandboxConfig& config,
                                           const SandboxHost& host) {
  // Asked for in the order that decides between two at one path: the later holds.
  std::vector<SandboxMount> mounts;
  for (const std::string& g : host.git_views) mounts.push_back({g, false});
  // The working directory itself (so that `Write` and `Edit` work), never a directory
  // above it, and never "/": a writable root would leave nothing of the host read-only.
  if (!host.cwd.empty() && host.cwd != "/") mounts.push_back({host.cwd, true});
  for (const auto& d : resolve_sandbox_dirs(config.read_dirs, host)) mounts.push_back({d, false});
  for (const auto& d : resolve_sandbox_dirs(config.write_dirs, host)) mounts.push_back({d, true});
  // The home directory stays read-only, also where a writable directory is it or holds it
  // (a start in the home directory would make ~/.bashrc writable): as HOME names it, and
  // where it lies, since HOME may lead there through links of the user's (/home a link to
  // /data/home) and a writable directory is bound where it lies.
  if (host.home && !host.home->empty()) {
    mounts.push_back({*host.home, false});
    const std::string real_home = host.real_home ? *host.real_home : normal_text(*host.home);
    if (real_home != normal_text(*host.home)) mounts.push_back({real_home, false});
  }
  // The user's instructions, skills and settings live in the data home, and the next
  // run trusts them: only the store directories in it are writable.
  if (auto data = data_home_mount(config, host)) mounts.push_back({*data, false});
  for (const std::string& d : host.store_dirs) mounts.push_back({d, true});
  order_by_nesting(mounts);
  return mounts;
}

std::vector<SandboxMount> sandbox_mounts(const config::SandboxConfig& config,
                                         const SandboxHost& host) {
  std::vector<SandboxMount> mounts = directory_mounts(config, host);
  mounts.insert(mounts.end(), host.git_mounts.begin(), host.git_mounts.end());
  for (const std::string& f : host.settings_files) {
    const auto emptied = std::find(host.emptied_files.begin(), host.emptied_files.end(), f);
    const size_t at = static_cast<size_t>(emptied - host.emptied_files.begin());
    mounts.push_back({f, false, at < host.empty_fds.size() ? host.empty_fds[at] : -1});
  }
  // Both run outside at the next start: a writable mount must not cover them.
  if (!host.program.empty()) mounts.push_back({host.program, false});
  if (!host.backend.empty()) mounts.push_back({host.backend, false});
  order_by_nesting(mounts);
  for (SandboxMount& m : mounts) {
    if (m.source_fd >= 0 || m.empty_fd >= 0 || m.data_fd >= 0) continue;
    m.source_fd = held_directory(host, m.path);
  }
  return mounts;
}

std::vector<std::string> nsjail_arguments(const config::SandboxConfig& config,
                                          const SandboxHost& host,
                                          std::span<const std::string> args) {
  std::vector<std::string> v = {"nsjail", "--mode", "execve", "--keep_env"};
  // Each mount as "source:destination" (a link as "target:path").
  auto add = [&](const char* flag, const std::string& from, const std::string& p) {
    v.insert(v.end(), {flag, from + ":" + p});
  };
  for (const RootEntry& e : system_mounts(host)) {
    add(e.link ? "--symlink" : "--bindmount_ro", e.link.value_or(e.path), e.path);
  }
  v.insert(v.end(), {"--tmpfs", "/tmp"});
  if (other_tmpdir(host)) v.insert(v.end(), {"--tmpfs", *host.tmpdir});
  if (!host.git_views.empty()) v.insert(v.end(), {"--env", std::string(kGitAcrossVar) + "=1"});
  for (const SandboxMount& m : sandbox_mounts(config, host)) {
    // nsjail takes no descriptor to bind: a mount with a `source_fd` is bound by its
    // path here, which follows a link swapped in on the way since it was opened.
    add(m.writable ? "--bindmount" : "--bindmount_ro", m.empty_fd >= 0 ? "/dev/null" : m.path,
        m.path);
  }
  // The program starts where it was started, as without the sandbox: its relative
  // paths, and the project its sessions belong to, are the working directory's.
  v.insert(v.end(), {"--cwd", host.cwd});
  v.insert(v.end(), {"--cgroup_mem_max", std::to_string(config.max_memory_mb * 1048576)});
  v.insert(v.end(), {"--cgroup_pids_max", std::to_string(config.max_pids)});
  v.insert(v.end(), {"--time_limit", std::to_string(config.timeout_secs)});
  // nsjail's own resource limits are small (1 MiB files, 32 descriptors, 4 GiB of
  // address space): set from the configuration, 0 meaning none. Memory is bounded by the
  // cgroup: an address-space limit would break programs that reserve far more.
  auto limit = [](uint64_t n) { return n == 0 ? std::string("inf") : std::to_string(n); };
  v.insert(v.end(), {"--rlimit_as", "inf", "--rlimit_cpu", limit(config.timeout_secs)});
  v.insert(v.end(), {"--rlimit_fsize", "inf", "--rlimit_nofile", "max"});
  // nsjail closes every other descriptor; it drops all capabilities, starts a new
  // session and kills the program when it dies itself.
  for (int fd : host.inherited_fds) v.insert(v.end(), {"--pass_fd", std::to_string(fd)});
  v.push_back("--disable_proc");
  // nsjail gives the program a network namespace of its own unless told otherwise.
  v.push_back(config.allow_network ? "--disable_clone_newnet" : "--iface_no_lo");
  v.insert(v.end(), {"--", host.program});
  v.insert(v.end(), args.begin(), args.end());
  return v;
}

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

std::vector<std::string> bwrap_arguments(const config::SandboxConfig& config,
                                         const SandboxHost& host,
                                         std::span<const std::string> args) {
  // bwrap's /dev shows the terminal it runs on as /dev/console, where a command could write past
  // the program's output filter or read what the user types: /dev/null takes its place.
  std::vector<std::string> v = {"bwrap",        "--dev",  "/dev",  "--ro-bind", "/dev/null",
                                "/dev/console", "--proc", "/proc", "--tmpfs",   "/tmp"};
  for (const RootEntry& e : system_mounts(host)) {
    v.insert(v.end(), {e.link ? "--symlink" : "--ro-bind", e.link.value_or(e.path), e.path});
  }
  for (const SandboxMount& m : sandbox_mounts(config, host)) {
    if (m.empty_fd >= 0 || m.data_fd >= 0) {
      v.insert(v.end(),
               {"--ro-bind-data", std::to_string(m.empty_fd >= 0 ? m.empty_fd : m.data_fd), m.path});
    } else if (m.source_fd >= 0) {
      v.insert(v.end(),
               {m.writable ? "--bind-fd" : "--ro-bind-fd", std::to_string(m.source_fd), m.path});
    } else {
      v.insert(v.end(), {m.writable ? "--bind" : "--ro-bind", m.path, m.path});
    }
  }
  // Nothing outside the mounts can be written: a write there would land in bwrap's own root,
  // which no one outside ever sees, and be taken for done.
  v.insert(v.end(), {"--remount-ro", "/"});
  v.insert(v.end(), {"--unshare-pid", "--unshare-ipc", "--unshare-uts"});
  if (!config.allow_network) v.push_back("--unshare-net");
  // No capability left, even for root (which could remount /usr writable); nothing left running
  // once the launcher is gone. The program is the sandbox's first process: bwrap's own reaper there
  // would be one commands may inspect, holding the user's terminal. The program stays in the
  // terminal's process group, so Ctrl+C reaches it; each command starts its own session.
  v.insert(v.end(), {"--cap-drop", "ALL", "--die-with-parent", "--as-pid-1"});
  // Only /tmp is there for temporary files.
  if (other_tmpdir(host)) v.insert(v.end(), {"--setenv", "TMPDIR", "/tmp"});
  if (!host.git_views.empty()) v.insert(v.end(), {"--setenv", std::string(kGitAcrossVar), "1"});
  v.insert(v.end(), {"--chdir", host.cwd});
  v.insert(v.end(), {"--", host.program});
  v.insert(v.end(), args.begin(), args.end());
  return v;
}

}  // namespace vesk::sandbox
