// A library preloaded into the program under test in place of a file system that
// refuses the kernel's no-replace rename (as some network and FUSE file systems do):
// renameat2 with RENAME_NOREPLACE fails with EINVAL; every other rename goes through.

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace {
constexpr unsigned int kNoReplace = 1;  // RENAME_NOREPLACE
}  // namespace

extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to,
                         unsigned int flags) {
  if ((flags & kNoReplace) != 0) {
    errno = EINVAL;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_renameat2, from_dir, from, to_dir, to, flags));
}
