#include "core/tools/sandbox_placeholder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace vesk::tools {

Placeholder::Placeholder(std::string path, std::string content, dev_t device, ino_t inode,
                         int held)
    : path_(std::move(path)), content_(std::move(content)), device_(device), inode_(inode),
      held_(held) {}

Placeholder::Placeholder(Placeholder&& other) noexcept
    : path_(std::move(other.path_)), content_(std::move(other.content_)),
      device_(other.device_), inode_(other.inode_), held_(std::exchange(other.held_, -1)) {}

Placeholder& Placeholder::operator=(Placeholder&& other) noexcept {
  if (this != &other) {
    if (held_ >= 0) ::close(held_);
    path_ = std::move(other.path_);
    content_ = std::move(other.content_);
    device_ = other.device_;
    inode_ = other.inode_;
    held_ = std::exchange(other.held_, -1);
  }
  return *this;
}

Placeholder::~Placeholder() {
  if (held_ >= 0) ::close(held_);
}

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
  return Placeholder(path, std::string(content), st.st_dev, st.st_ino, fd);
}

void remove_placeholder(Placeholder file) {
  const int fd = ::open(file.path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  std::string text(file.content_.size() + 1, '\0');
  const bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == file.device_ &&
                    st.st_ino == file.inode_ &&
                    static_cast<size_t>(st.st_size) == file.content_.size() &&
                    ::pread(fd, text.data(), text.size(), 0) ==
                        static_cast<ssize_t>(file.content_.size()) &&
                    std::string_view(text).substr(0, file.content_.size()) == file.content_;
  ::close(fd);
  if (same) ::unlink(file.path_.c_str());
}

}  // namespace vesk::tools
