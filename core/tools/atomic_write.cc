#include "core/tools/atomic_write.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>

#include "core/base/text.h"

namespace vesk::tools {
namespace {

// The refusals of targets a replacement must not touch, or success.
Status check_replaceable(const std::string& target, const ExistingTarget& existing) {
  if (existing.type != S_IFREG && existing.type != S_IFDIR) {
    return failf("refusing to replace {}: not a regular file", text::lossy_utf8(target));
  }
  if (existing.type != S_IFREG) return {};  // the rename fails with the system's error
  // A privileged writer passes the access check, so a file without any write bit is
  // refused as well: someone made it read-only on purpose.
  const bool no_write_bit = (existing.mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
  if (no_write_bit || (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0 &&
                       (errno == EACCES || errno == EPERM))) {
    return failf("refusing to replace {}: the file is read-only", text::lossy_utf8(target));
  }
  return {};
}

}  // namespace

Status keep_owner_and_mode(base::FileOps& ops, int fd, const ExistingTarget& existing) {
  mode_t mode = existing.mode;
  if (!ops.fchown(fd, existing.uid, existing.gid)) {
    // An unprivileged writer may still keep a group it belongs to.
    if (!ops.fchown(fd, static_cast<uid_t>(-1), existing.gid)) mode &= ~S_ISGID;
    if (existing.uid != ::geteuid()) mode &= ~S_ISUID;
  }
  return ops.fchmod(fd, mode);
}

Result<std::optional<ExistingTarget>> stat_before_write(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    return std::optional<ExistingTarget>(ExistingTarget{.mode = st.st_mode & 07777,
                                                        .type = st.st_mode & S_IFMT,
                                                        .uid = st.st_uid,
                                                        .gid = st.st_gid});
  }
  const int err = errno;
  if (err == ENOENT) return std::optional<ExistingTarget>();
  return fail(
      Error(fmt::format("failed to read metadata for {}: {}", path, std::strerror(err)), err));
}

Result<TempFile> create_temp_beside(base::FileOps& ops, const std::string& target,
                                    std::string_view tag, bool private_file) {
  const std::filesystem::path target_path(target);
  std::filesystem::path dir = target_path.parent_path();
  if (dir.empty()) dir = ".";
  if (auto st = ops.create_dirs(dir.string(), 0777); !st) return fail(std::move(st.error()));

  std::string name = target_path.filename().string();
  if (name.empty() || !text::is_valid_utf8(name)) name = "file";
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  const std::string suffix = fmt::format(".{}-{}-{}", tag, ::getpid(), nanos < 0 ? 0 : nanos);
  // A target name near NAME_MAX, or a target path near PATH_MAX, leaves no room for the
  // suffix: shorten the copy of the name (the path takes "/." before it and a NUL).
  size_t room = NAME_MAX > suffix.size() + 1 ? NAME_MAX - suffix.size() - 1 : 0;
  const size_t path_fixed = dir.native().size() + 2 + suffix.size() + 1;
  constexpr size_t kPathMax = PATH_MAX;
  room = std::min(room, kPathMax > path_fixed ? kPathMax - path_fixed : 0);
  if (name.size() > room) name.resize(text::floor_char_boundary(name, room));
  TempFile temp;
  temp.path = (dir / ("." + name + suffix)).string();
  auto fd = ops.open(temp.path, O_WRONLY | O_CREAT | O_EXCL, private_file ? 0600 : 0666);
  if (!fd) return fail(std::move(fd.error()));
  temp.fd = *fd;
  return temp;
}

Status write_file_atomically(base::FileOps& ops, const std::string& target, std::string_view bytes,
                             std::string_view tag) {
  auto existing = stat_before_write(target);
  if (!existing) return fail(std::move(existing.error()));
  if (*existing) {
    if (auto st = check_replaceable(target, **existing); !st) return st;
  }
  auto temp = create_temp_beside(ops, target, tag, existing->has_value());
  if (!temp) return fail(std::move(temp.error()));

  Status st = ops.write_all(temp->fd, bytes);
  if (st && *existing) st = keep_owner_and_mode(ops, temp->fd, **existing);
  if (st) st = ops.fsync(temp->fd);
  if (st) st = ops.rename(temp->path, target);
  if (!st) {
    (void)ops.unlink(temp->path);
    (void)ops.close(temp->fd);
    return st;
  }
  // The bytes are on stable storage and in place; a failing close changes nothing.
  (void)ops.close(temp->fd);
  return {};
}

}  // namespace vesk::tools
