#include "core/tools/regular_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/base/fileops.h"

namespace vesk::tools {

Result<std::string> read_regular_file(const std::filesystem::path& path, FollowLinks follow) {
  // Non-blocking, so that opening a named pipe returns at once; it is refused below.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  if (follow == FollowLinks::No) flags |= O_NOFOLLOW;
  base::UniqueFd fd(::open(path.c_str(), flags));
  if (fd.get() < 0) {
    return fail(Error::from_errno(fmt::format("failed to open {}", path.string()), errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return fail(Error::from_errno(fmt::format("failed to read {}", path.string()), errno));
  }
  if (!S_ISREG(st.st_mode)) return failf("{} is not a regular file", path.string());
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(fmt::format("failed to read {}", path.string()), errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace vesk::tools
