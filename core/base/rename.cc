#include "core/base/rename.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vesk::base {
namespace {

int kernel_rename_noreplace(int from_dir, const char* from, int to_dir, const char* to) {
  return ::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE);
}

bool taken(int dir, const char* name) {
  struct stat st {};
  return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

Result<bool> failed(int err) { return fail(Error::from_errno("rename", err)); }

}  // namespace

Result<bool> rename_unless_taken_with(RenameNoReplaceFn rename_fn, int from_dir,
                                      const char* from, int to_dir, const char* to) {
  if (rename_fn(from_dir, from, to_dir, to) == 0) return true;
  const int err = errno;
  if (err == EEXIST || err == ENOTEMPTY) return false;
  if (err != EINVAL && err != ENOSYS) return failed(err);
  // A file system without the flag. What is being moved decides the fallback.
  struct stat st {};
  if (::fstatat(from_dir, from, &st, AT_SYMLINK_NOFOLLOW) != 0) return failed(errno);
  if (!S_ISDIR(st.st_mode)) {
    // A hard link is refused with EEXIST whatever stands at `to`; the source name is
    // then dropped. Where hard links are not had either, nothing is moved.
    if (::linkat(from_dir, from, to_dir, to, 0) != 0) {
      if (errno == EEXIST) return false;
      return failed(errno);
    }
    if (::unlinkat(from_dir, from, 0) != 0) return failed(errno);
    return true;
  }
  if (taken(to_dir, to)) return false;
  if (::renameat(from_dir, from, to_dir, to) != 0) {
    if (errno == EEXIST || errno == ENOTEMPTY || errno == ENOTDIR || errno == EISDIR) {
      return false;
    }
    return failed(errno);
  }
  return true;
}

Result<bool> rename_unless_taken(int from_dir, const char* from, int to_dir, const char* to) {
  return rename_unless_taken_with(kernel_rename_noreplace, from_dir, from, to_dir, to);
}

}  // namespace vesk::base
