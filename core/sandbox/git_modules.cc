#include "core/sandbox/git_modules.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/fileops.h"
#include "core/sandbox/sandbox_mounts.h"

namespace vesk::sandbox {
namespace {

// Whether a failure to open a directory with no link followed means there is nothing
// there to walk: nothing by that name, no directory, or a link (git follows one, but
// the walk never does: the check after a run records where a link in a repository
// leads).
bool nothing_there(int error) { return error == ENOENT || error == ENOTDIR || error == ELOOP; }

}  // namespace

int GitModuleWalk::open_dir(int parent_fd, const char* name, const std::string& path) {
  // O_PATH opens nothing: a FIFO swapped in cannot block it, and a directory whose mode
  // lets its owner search but not list it is found all the same.
  const int fd = ::openat(parent_fd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && !nothing_there(errno)) left_.push_back(path);
  return fd;
}

std::vector<std::string> GitModuleWalk::names(int fd, const std::string& path) {
  std::vector<std::string> out;
  const int list_fd = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (list_fd < 0) {
    left_.push_back(path);
    return out;
  }
  DIR* dir = ::fdopendir(list_fd);
  if (!dir) {
    ::close(list_fd);
    left_.push_back(path);
    return out;
  }
  const base::DirHandle held(dir);
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (!e) {
      if (errno != 0) left_.push_back(path);
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (entries_ >= entry_max_) {
      cut_ = true;
      left_.push_back(path);
      break;
    }
    ++entries_;
    // A link is kept with the directories: what stands at its name when it is opened is
    // what counts, and that opening follows no link.
    const unsigned char type = e->d_type;
    if (type == DT_DIR || type == DT_LNK || type == DT_UNKNOWN) out.emplace_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

void GitModuleWalk::modules_in(int fd, const std::string& path, size_t level,
                               const FoundGitDir& found) {
  for (const std::string& name : names(fd, path)) {
    const std::string sub_path = joined_path(path, name);
    const base::UniqueFd sub(open_dir(fd, name.c_str(), sub_path));
    if (sub.get() < 0) continue;
    struct stat st {};
    if (::fstatat(sub.get(), "HEAD", &st, AT_SYMLINK_NOFOLLOW) == 0) {
      found(sub.get(), sub_path);
    } else if (level + 1 < kModuleDepthMax) {
      modules_in(sub.get(), sub_path, level + 1, found);
    } else {
      left_.push_back(sub_path);
    }
  }
}

void GitModuleWalk::submodules(int git_dir_fd, const std::string& git_dir, size_t depth,
                               const FoundGitDir& found) {
  const std::string path = joined_path(git_dir, "modules");
  const base::UniqueFd fd(open_dir(git_dir_fd, "modules", path));
  if (fd.get() < 0) return;
  if (depth >= kModuleDepthMax) {
    left_.push_back(path);
    return;
  }
  modules_in(fd.get(), path, 0, found);
}

void GitModuleWalk::worktrees(int git_dir_fd, const std::string& git_dir, size_t depth,
                              const FoundGitDir& found) {
  const std::string path = joined_path(git_dir, "worktrees");
  const base::UniqueFd fd(open_dir(git_dir_fd, "worktrees", path));
  if (fd.get() < 0) return;
  if (depth >= kModuleDepthMax) {
    left_.push_back(path);
    return;
  }
  for (const std::string& name : names(fd.get(), path)) {
    const std::string wt_path = joined_path(path, name);
    const base::UniqueFd wt(open_dir(fd.get(), name.c_str(), wt_path));
    if (wt.get() >= 0) found(wt.get(), wt_path);
  }
}

}  // namespace vesk::sandbox
