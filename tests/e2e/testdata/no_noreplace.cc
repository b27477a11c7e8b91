// A library preloaded into the program under test in place of a file system that
// refuses the kernel's no-replace rename (as some network and FUSE file systems do):
// renameat2 with RENAME_NOREPLACE fails with EINVAL; every other rename goes through.
// Each refusal appends the name it would have made ("{to}\n") to the file that
// VESK_NO_NOREPLACE_LOG names, when it names one this process can write, so that a
// test sees that the refusal was met at all.

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {
constexpr unsigned int kNoReplace = 1;  // RENAME_NOREPLACE

void note_refusal(const char* to) {
  const char* log = std::getenv("VESK_NO_NOREPLACE_LOG");
  if (log == nullptr || *log == '\0') return;
  const int fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  // One write: lines of processes refused at once do not mix.
  char line[4096];
  const size_t n = std::strlen(to);
  if (n + 1 <= sizeof line) {
    std::memcpy(line, to, n);
    line[n] = '\n';
    (void)!::write(fd, line, n + 1);
  }
  ::close(fd);
}
}  // namespace

extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to,
                         unsigned int flags) {
  if ((flags & kNoReplace) != 0) {
    note_refusal(to);
    errno = EINVAL;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_renameat2, from_dir, from, to_dir, to, flags));
}
