#include "core/sandbox/sandbox_backend.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

extern char** environ;

namespace vesk::sandbox {
namespace {

// "a", "a or b", "a, b or c".
std::string either_of(std::span<const std::string> items) {
  if (items.size() < 2) return items.empty() ? "" : items[0];
  return fmt::format("{} or {}", fmt::join(items.first(items.size() - 1), ", "), items.back());
}

// Whether a path holding a file owned by `st` cannot be changed by another non-root user: owned by
// root or this user, and writable by neither group nor others (a directory with the sticky bit, as
// /tmp, lets others write it but not replace entries they do not own).
bool only_ours(const struct stat& st) {
  if (st.st_uid != 0 && st.st_uid != ::getuid()) return false;
  if (S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)) return true;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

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

bool probe_backend(const std::string& program, std::string_view name, const sigset_t& mask) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // Not the secrets' descriptor: only the backend gets it, once it passed check_backend.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  const std::string argv0(name);
  char* argv[] = {const_cast<char*>(argv0.c_str()), const_cast<char*>("--version"), nullptr};
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setsigmask(&attributes, &mask);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) return false;
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return true;
}

}  // namespace vesk::sandbox
