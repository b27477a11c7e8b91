#include "core/base/tree_file.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/base/fileops.h"
#include "core/base/text.h"

namespace vesk::base {
namespace {

namespace fs = std::filesystem;

// Read-only, never blocking on a named pipe, never taking a terminal.
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

std::unexpected<Error> os_fail(int err) { return fail(Error(std::strerror(err), err)); }

std::unexpected<Error> leads_outside(const fs::path& dir) {
  return fail(ErrorKind::InvalidInput, "it leads outside " + dir.string());
}

// True for a file of /proc or /sys: text the kernel makes up (an environment, a
// memory map), never a file of a tree, whatever directory the tree is.
bool kernel_made(int fd) {
  struct statfs info {};
  if (::fstatfs(fd, &info) != 0) return false;
  return info.f_type == PROC_SUPER_MAGIC || info.f_type == SYSFS_MAGIC;
}

// The directories entered below the top, closed when the walk ends.
class DirStack {
 public:
  explicit DirStack(int top) : top_(top) {}
  ~DirStack() {
    for (int fd : fds_) ::close(fd);
  }
  DirStack(const DirStack&) = delete;
  DirStack& operator=(const DirStack&) = delete;

  int current() const { return fds_.empty() ? top_ : fds_.back(); }
  bool at_top() const { return fds_.empty(); }
  void enter(int fd) { fds_.push_back(fd); }
  void leave() {
    ::close(fds_.back());
    fds_.pop_back();
  }

 private:
  int top_;
  std::vector<int> fds_;
};

// The path with every link resolved, or the system's reason.
Result<fs::path> real_path(const fs::path& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return os_fail(errno);
  return fs::path(buf);
}

// The rest of `path` below `base` (both real paths), or nothing when it is not below.
std::optional<fs::path> below(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *b) return std::nullopt;
  }
  fs::path rest;
  for (; p != path.end(); ++p) rest /= *p;
  return rest;
}

Result<int> open_beneath_by_walk(int dir_fd, std::string_view relative, int flags);

// open_in_tree with `flags` for the last component.
Result<int> open_beneath(int dir_fd, std::string_view relative, int flags) {
  if (relative.find('\0') != std::string_view::npos) return os_fail(EINVAL);
  if (relative.starts_with('/')) return os_fail(EXDEV);
  const std::string path(relative.empty() ? std::string_view(".") : relative);
  open_how how{};
  how.flags = static_cast<uint64_t>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  long fd = -1;
  do {
    fd = ::syscall(SYS_openat2, dir_fd, path.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) return static_cast<int>(fd);
  // An older kernel, or a seccomp filter that does not know the call.
  if (errno == ENOSYS || errno == EPERM) return open_beneath_by_walk(dir_fd, relative, flags);
  return os_fail(errno);
}

// open_in_tree_by_walk with `flags` for the last component.
Result<int> open_beneath_by_walk(int dir_fd, std::string_view relative, int flags) {
  if (relative.find('\0') != std::string_view::npos) return os_fail(EINVAL);
  if (relative.starts_with('/')) return os_fail(EXDEV);
  std::vector<std::string> names;
  for (size_t start = 0; start <= relative.size();) {
    const size_t slash = std::min(relative.find('/', start), relative.size());
    const std::string_view name = relative.substr(start, slash - start);
    if (!name.empty() && name != ".") names.emplace_back(name);
    start = slash + 1;
  }
  DirStack dirs(dir_fd);
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    if (name == "..") {
      if (dirs.at_top()) return os_fail(EXDEV);
      dirs.leave();
      continue;
    }
    if (i + 1 == names.size()) break;  // the last one is opened for reading below
    // A directory on the way. With O_NOFOLLOW a link opens as itself, to be refused.
    const int fd = ::openat(dirs.current(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return os_fail(errno);
    dirs.enter(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return os_fail(errno);
    if (S_ISLNK(st.st_mode)) return os_fail(ELOOP);
    if (!S_ISDIR(st.st_mode)) return os_fail(ENOTDIR);
  }
  const bool ends_in_dir = names.empty() || names.back() == "..";
  const char* last = ends_in_dir ? "." : names.back().c_str();
  const int file = ::openat(dirs.current(), last, flags | O_NOFOLLOW);
  if (file < 0) return os_fail(errno);
  if ((flags & O_PATH) != 0) {
    // O_PATH with O_NOFOLLOW opens a link as itself.
    struct stat st {};
    if (::fstat(file, &st) != 0 || S_ISLNK(st.st_mode)) {
      ::close(file);
      return os_fail(ELOOP);
    }
  }
  return file;
}

}  // namespace

Result<int> open_in_tree(int dir_fd, std::string_view relative) {
  return open_beneath(dir_fd, relative, kReadFlags);
}

Result<int> open_in_tree_by_walk(int dir_fd, std::string_view relative) {
  return open_beneath_by_walk(dir_fd, relative, kReadFlags);
}

Result<int> open_path_in_tree(int dir_fd, std::string_view relative) {
  return open_beneath(dir_fd, relative, O_PATH | O_CLOEXEC);
}

Result<int> open_path_in_tree_by_walk(int dir_fd, std::string_view relative) {
  return open_beneath_by_walk(dir_fd, relative, O_PATH | O_CLOEXEC);
}

Result<int> open_directory_without_links(std::string_view path) {
  if (!path.starts_with('/')) return os_fail(EINVAL);
  // Below the root, which no ".." climbs above, every link is refused as in a tree.
  const UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return os_fail(errno);
  auto opened = open_beneath(root.get(), path.substr(1), O_PATH | O_CLOEXEC);
  if (!opened) return opened;
  UniqueFd fd(*opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_fail(errno);
  if (!S_ISDIR(st.st_mode)) return os_fail(ENOTDIR);
  return fd.release();
}

Result<TreeText> read_tree_text(const fs::path& dir, std::string_view relative, size_t cap) {
  // Where the file really is, links followed, must be inside the directory.
  auto top_real = real_path(dir);
  if (!top_real) return fail(std::move(top_real.error()));
  auto file_real = real_path(dir / relative);
  if (!file_real) return fail(std::move(file_real.error()));
  const std::optional<fs::path> inside = below(*file_real, *top_real);
  if (!inside) return leads_outside(dir);

  // Opened by that real path below the directory, with no link allowed on the way.
  const UniqueFd top(::open(top_real->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (top.get() < 0) return os_fail(errno);
  auto opened = open_in_tree(top.get(), inside->native());
  if (!opened) {
    if (opened.error().os_error() == ELOOP) return leads_outside(dir);  // swapped meanwhile
    return fail(std::move(opened.error()));
  }
  const UniqueFd fd(*opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_fail(errno);
  if (!S_ISREG(st.st_mode)) return fail(ErrorKind::InvalidInput, "not a regular file");
  if (kernel_made(fd.get())) return fail(ErrorKind::InvalidInput, "it leads into /proc or /sys");

  // One byte past the cap tells whether the file holds more.
  const size_t want = cap + 1;
  std::string data;
  std::array<char, 65536> buf;
  while (data.size() < want) {
    const size_t room = std::min(buf.size(), want - data.size());
    const ssize_t n = ::read(fd.get(), buf.data(), room);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_fail(errno);
    }
    if (n == 0) break;
    data.append(buf.data(), static_cast<size_t>(n));
  }
  TreeText out;
  if (data.size() > cap) {
    out.cut = true;
    data.resize(text::floor_char_boundary(data, cap));
  }
  if (!text::is_valid_utf8(data)) {
    return fail(ErrorKind::Corruption, "stream did not contain valid UTF-8");
  }
  out.text = std::move(data);
  return out;
}

}  // namespace vesk::base
