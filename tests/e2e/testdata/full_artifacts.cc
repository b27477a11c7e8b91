// A library preloaded into the program under test in place of a disk that has no room
// for some of a session's artifacts: creating a file in a directory named "artifacts"
// whose name starts with what VESK_TEST_FULL_ARTIFACTS holds ("read-", "summary-") fails
// with ENOSPC, as on a full disk, whoever runs it (a read-only directory is still
// writable to root). Every other open goes through.

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

// Whether creating `path` is refused.
bool refused(const char* path, int flags) {
  if ((flags & O_CREAT) == 0 || path == nullptr) return false;
  const char* prefix = std::getenv("VESK_TEST_FULL_ARTIFACTS");
  if (prefix == nullptr || *prefix == '\0') return false;
  const char* name = std::strrchr(path, '/');
  if (name == nullptr) return false;
  constexpr char kDir[] = "/artifacts";
  const size_t dir = sizeof kDir - 1;
  if (static_cast<size_t>(name - path) < dir || std::strncmp(name - dir, kDir, dir) != 0) {
    return false;
  }
  return std::strncmp(name + 1, prefix, std::strlen(prefix)) == 0;
}

int open_file(const char* path, int flags, mode_t mode) {
  if (refused(path, flags)) {
    errno = ENOSPC;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}

mode_t mode_of(int flags, va_list args) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  return open_file(path, flags, mode);
}

extern "C" int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  return open_file(path, flags, mode);
}
