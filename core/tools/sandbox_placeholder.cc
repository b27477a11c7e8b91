#include "core/tools/sandbox_placeholder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vesk::tools {

std::optional<Placeholder> make_placeholder(const std::string& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  const bool written = ::write(fd, content.data(), content.size()) ==
                           static_cast<ssize_t>(content.size()) &&
                       ::fstat(fd, &st) == 0;
  if (!written) {
    const int error = errno;
    ::close(fd);
    ::unlink(path.c_str());
    errno = error;  // for the caller's message
    return std::nullopt;
  }
  return Placeholder{path, std::string(content), st.st_dev, st.st_ino, fd};
}

// Removes the placeholder when it is still the file that was made and holds just what
// was put in it: not a link, nor a file of the same content put in its place (the
// user's own).
void remove_placeholder(const Placeholder& file) {
  const int fd = ::open(file.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (file.held >= 0) ::close(file.held);
    return;
  }
  struct stat st {};
  std::string text(file.content.size() + 1, '\0');
  const bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == file.device &&
                    st.st_ino == file.inode &&
                    static_cast<size_t>(st.st_size) == file.content.size() &&
                    ::pread(fd, text.data(), text.size(), 0) ==
                        static_cast<ssize_t>(file.content.size()) &&
                    std::string_view(text).substr(0, file.content.size()) == file.content;
  ::close(fd);
  if (same) ::unlink(file.path.c_str());
  if (file.held >= 0) ::close(file.held);
}

}  // namespace vesk::tools
