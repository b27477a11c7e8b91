#include "core/tools/sandbox.h"

#include <fcntl.h>
#include <seccomp.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

extern char** environ;

namespace vesk::tools {
namespace {

constexpr std::string_view kSystemDirs[] = {"/usr", "/lib", "/lib64", "/etc", "/run"};

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string program_dir(const SandboxHost& host) {
  return std::filesystem::path(host.program).parent_path().string();
}

std::vector<std::string> resolved(const std::vector<std::string>& dirs, const SandboxHost& host) {
  std::vector<std::string> out;
  for (const std::string& d : dirs) out.push_back(resolve_sandbox_dir(d, host));
  return out;
}

// The data home to bind read-write, created first; nothing for "" or "/".
std::optional<std::string> prepared_data_home(const SandboxHost& host) {
  std::string dir = sandbox_data_home(host);
  if (dir.empty() || dir == "/") return std::nullopt;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);  // a failure shows in the backend
  return dir;
}

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Whether `program --version` can be started; its status and output do not matter.
bool probe(const char* program) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  char* argv[] = {const_cast<char*>(program), const_cast<char*>("--version"), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return true;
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
  return host;
}

std::string sandbox_data_home(const SandboxHost& host) {
  if (host.vesk_home) return *host.vesk_home;
  if (host.home) return *host.home + "/.vesk";
  return "/tmp/.vesk";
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

// After the program's and the system directories, both vectors mount the home
// directory read-only, then the working directory read-write (so that `Write` and
// `Edit` work inside the sandbox), then the configured read-only and writable
// directories (a read directory that is also a write directory only once), then the
// data home. Later mounts cover earlier ones, so the home directory comes before
// everything that may lie inside it.
namespace {

template <class Ro, class Rw>
void user_mounts(const config::SandboxConfig& config, const SandboxHost& host, Ro ro, Rw rw) {
  if (host.home && !host.home->empty()) ro(*host.home);
  const std::vector<std::string> writes = resolved(config.write_dirs, host);
  // Never "/" itself: a writable root would cover every mount before it.
  if (!host.cwd.empty() && host.cwd != "/" && !contains(writes, host.cwd)) rw(host.cwd);
  for (const std::string& d : resolved(config.read_dirs, host)) {
    if (!contains(writes, d)) ro(d);
  }
  for (const std::string& d : writes) rw(d);
  if (auto data = prepared_data_home(host)) rw(*data);
}

}  // namespace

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
  if (std::string dir = program_dir(host); !dir.empty()) ro(dir);
  for (std::string_view d : kSystemDirs) ro(std::string(d));
  v.insert(v.end(), {"--tmpfs", "/tmp"});
  if (host.tmpdir && !host.tmpdir->empty() && *host.tmpdir != "/tmp") {
    v.insert(v.end(), {"--tmpfs", *host.tmpdir});
  }
  user_mounts(config, host, ro, rw);
  v.insert(v.end(), {"--cwd", sandbox_start_dir(config, host)});
  v.insert(v.end(), {"--cgroup_mem_max", std::to_string(config.max_memory_mb * 1048576)});
  v.insert(v.end(), {"--cgroup_pids_max", std::to_string(config.max_pids)});
  v.insert(v.end(), {"--time_limit", std::to_string(config.timeout_secs)});
  // nsjail's own resource limits are small (1 MiB files, 32 descriptors); set them
  // from the configuration instead, 0 meaning no limit as for the options above.
  auto limit = [](uint64_t n) { return n == 0 ? std::string("inf") : std::to_string(n); };
  v.insert(v.end(), {"--rlimit_as", limit(config.max_memory_mb)});
  v.insert(v.end(), {"--rlimit_cpu", limit(config.timeout_secs)});
  v.insert(v.end(), {"--rlimit_fsize", "inf", "--rlimit_nofile", "max"});
  v.push_back("--disable_proc");
  // nsjail gives the program a network namespace of its own unless told otherwise.
  v.push_back(config.allow_network ? "--disable_clone_newnet" : "--iface_no_lo");
  v.push_back("--");
  v.push_back(host.program);
  v.insert(v.end(), args.begin(), args.end());
  return v;
}

std::vector<std::string> bwrap_arguments(const config::SandboxConfig& config,
                                         const SandboxHost& host, const TerminalGuard& guard,
                                         std::span<const std::string> args) {
  std::vector<std::string> v = {"bwrap", "--dev", "/dev", "--proc", "/proc", "--tmpfs", "/tmp"};
  auto ro = [&](const std::string& p) { v.insert(v.end(), {"--ro-bind", p, p}); };
  auto rw = [&](const std::string& p) { v.insert(v.end(), {"--bind", p, p}); };
  if (std::string dir = program_dir(host); !dir.empty()) ro(dir);
  for (std::string_view d : kSystemDirs) ro(std::string(d));
  user_mounts(config, host, ro, rw);
  v.insert(v.end(), {"--unshare-pid", "--unshare-ipc", "--unshare-uts"});
  if (!config.allow_network) v.push_back("--unshare-net");
  if (guard.new_session) v.push_back("--new-session");
  if (guard.seccomp_fd) v.insert(v.end(), {"--seccomp", std::to_string(*guard.seccomp_fd)});
  v.insert(v.end(), {"--chdir", sandbox_start_dir(config, host)});
  v.push_back("--");
  v.push_back(host.program);
  v.insert(v.end(), args.begin(), args.end());
  return v;
}

Result<int> tiocsti_seccomp_fd() {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (!ctx) return fail("seccomp_init failed");
  // 32-bit programs run too, and must meet the same rule.
  (void)seccomp_arch_add(ctx, SCMP_ARCH_X86);
  (void)seccomp_arch_add(ctx, SCMP_ARCH_X32);
  int rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(ioctl), 1,
                            SCMP_A1(SCMP_CMP_MASKED_EQ, 0xFFFFFFFFu, TIOCSTI));
  if (rc != 0) {
    seccomp_release(ctx);
    return fail(Error::from_errno("seccomp rule for TIOCSTI failed", -rc));
  }
  // Inherited by the backend, which reads the program from it.
  int fd = ::memfd_create("vesk-tiocsti-filter", 0);
  if (fd < 0) {
    int e = errno;
    seccomp_release(ctx);
    return fail(Error::from_errno("memfd_create failed", e));
  }
  rc = seccomp_export_bpf(ctx, fd);
  seccomp_release(ctx);
  if (rc != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
    ::close(fd);
    return fail(Error::from_errno("exporting the seccomp filter failed", rc ? -rc : errno));
  }
  return fd;
}

Error exec_program(std::span<const std::string> argv) {
  std::vector<char*> ptrs;
  for (const std::string& a : argv) ptrs.push_back(const_cast<char*>(a.c_str()));
  ptrs.push_back(nullptr);
  std::string first = argv.empty() ? std::string() : argv.front();
  ::execvp(first.c_str(), ptrs.data());
  int e = errno;
  return Error(fmt::format("exec({}) failed: {}", first, std::strerror(e)), e);
}

void mark_sandboxed() {
  if (::setenv(kSandboxedVar, "1", 1) != 0) {
    std::fprintf(stderr, "[vesk] Fatal: cannot set %s: %s\n", kSandboxedVar,
                 std::strerror(errno));
    std::exit(1);
  }
}

Error exec_in_sandbox(const config::SandboxConfig& config, const SandboxHost& host,
                      std::span<const std::string> args) {
  const std::string& backend = config.backend;
  if (backend == "nsjail" || backend == "auto") {
    if (probe("nsjail")) return exec_program(nsjail_arguments(config, host, args));
    const std::string missing = "nsjail binary not found in PATH";
    if (backend == "nsjail") return Error(missing);
    std::fprintf(stderr, "[vesk] nsjail not available: %s\n", missing.c_str());
  }
  if (backend == "bwrap" || backend == "auto") {
    if (!probe("bwrap")) return Error("bwrap: bwrap binary not found in PATH");
    TerminalGuard guard;
    if (::isatty(STDIN_FILENO)) {
      auto fd = tiocsti_seccomp_fd();
      if (!fd) {
        return Error(fmt::format("cannot guard the terminal inside bwrap: {:#}", fd.error()));
      }
      guard.seccomp_fd = *fd;
    } else {
      guard.new_session = true;
    }
    return exec_program(bwrap_arguments(config, host, guard, args));
  }
  return Error("no Linux sandbox backend available (tried nsjail, bwrap)");
}

}  // namespace vesk::tools
