#include "core/sandbox/git_modules.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/fileops.h"
#include "core/sandbox/sandbox_mounts.h"

namespace vesk::sandbox {
int open_subdir(int parent_fd, const char* name) {
  return ::openat(parent_fd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool read_entries(int fd, const EachEntry& each) {
  alignas(dirent64) char buf[32768];
  for (;;) {
    const ssize_t n = ::getdents64(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0;
    for (size_t at = 0; at < static_cast<size_t>(n);) {
      const auto* e = reinterpret_cast<const dirent64*>(buf + at);
      at += e->d_reclen;
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
          type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
        }
      }
      if (!each(name, type, static_cast<uint64_t>(e->d_ino))) return true;
    }
  }
}

bool walk_below(int top, const std::string& path, size_t max, const EachBelow& each,
                std::string* unread) {
  using Todo = std::vector<std::pair<int, std::string>>;
  Todo todo{{::fcntl(top, F_DUPFD_CLOEXEC, 0), path}};
  // What is left when it ends (at the bound, or `each` throwing) closed.
  const auto close_left = [](Todo* left) {
    for (const auto& entry : *left) ::close(entry.first);
  };
  const std::unique_ptr<Todo, decltype(close_left)> closer(&todo, close_left);
  size_t entries = 0;
  while (!todo.empty()) {
    const base::UniqueFd held(todo.back().first);
    const std::string dir = std::move(todo.back().second);
    todo.pop_back();
    const base::UniqueFd listing(::openat(held.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const bool read = listing.get() >= 0 &&
                      read_entries(listing.get(), [&](std::string_view name, unsigned char type,
                                                      uint64_t inode) {
                        if (++entries > max) return false;
                        const int sub =
                            each(listing.get(), dir, name, type, inode) && type == DT_DIR
                                ? open_subdir(listing.get(), std::string(name).c_str())
                                : -1;
                        if (sub >= 0) todo.emplace_back(sub, joined_path(dir, name));
                        return true;
                      });
    if (entries > max) return false;
    if (!read && unread && unread->empty()) *unread = dir;
  }
  return true;
}

int GitModuleWalk::open_dir(int parent_fd, const char* name, const std::string& path) {
  // O_PATH opens nothing: a FIFO swapped in cannot block it, and a directory its owner may search
  // but not list is found all the same. A link is never followed (git follows one, but the check
  // after a run records where a link in a repository leads).
  const int fd = open_subdir(parent_fd, name);
  if (fd < 0 && errno != ENOENT && errno != ENOTDIR && errno != ELOOP) left_.push_back(path);
  return fd;
}

void GitModuleWalk::dirs_in(int fd, const std::string& path, size_t level, bool worktrees,
                            const FoundGitDir& found) {
  // The names in it, in name order, as many as the bound has left; it is named in left() when it
  // held more or cannot be listed.
  std::vector<std::string> names;
  bool full = false;
  const base::UniqueFd list(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
  const bool read = list.get() >= 0 && read_entries(list.get(), [&](std::string_view name,
                                                                    unsigned char type, uint64_t) {
    if (entries_ >= entry_max_) {
      cut_ = full = true;
      return false;
    }
    ++entries_;
    // A link is kept with the directories: what stands at its name when it is opened is what
    // counts, and that opening follows no link.
    if (type == DT_DIR || type == DT_LNK || type == DT_UNKNOWN) names.emplace_back(name);
    return true;
  });
  if (!read || full) left_.push_back(path);
  std::ranges::sort(names);
  for (const std::string& name : names) {
    const std::string sub_path = joined_path(path, name);
    const base::UniqueFd sub(open_dir(fd, name.c_str(), sub_path));
    if (sub.get() < 0) continue;
    struct stat st {};
    if (worktrees || ::fstatat(sub.get(), "HEAD", &st, AT_SYMLINK_NOFOLLOW) == 0) {
      found(sub.get(), sub_path);
    } else if (level + 1 < kModuleDepthMax) {
      dirs_in(sub.get(), sub_path, level + 1, false, found);
    } else {
      left_.push_back(sub_path);
    }
  }
}

void GitModuleWalk::walk(int git_dir_fd, const std::string& git_dir, const char* name,
                         size_t depth, const FoundGitDir& found) {
  const std::string path = joined_path(git_dir, name);
  const base::UniqueFd fd(open_dir(git_dir_fd, name, path));
  if (fd.get() >= 0 && depth >= kModuleDepthMax) {
    left_.push_back(path);
  } else if (fd.get() >= 0) {
    dirs_in(fd.get(), path, 0, std::string_view(name) == "worktrees", found);
  }
}

}  // namespace vesk::sandbox
