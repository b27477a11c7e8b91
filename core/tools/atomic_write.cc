#include "core/tools/atomic_write.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "core/base/text.h"

namespace vesk::tools {

Result<std::optional<mode_t>> stat_before_write(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return std::optional<mode_t>(st.st_mode & 07777);
  const int err = errno;
  if (err == ENOENT) return std::optional<mode_t>();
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
  const std::string temp_name =
      fmt::format(".{}.{}-{}-{}", name, tag, ::getpid(), nanos < 0 ? 0 : nanos);
  TempFile temp;
  temp.path = (dir / temp_name).string();
  auto fd = ops.open(temp.path, O_WRONLY | O_CREAT | O_EXCL, private_file ? 0600 : 0666);
  if (!fd) return fail(std::move(fd.error()));
  temp.fd = *fd;
  return temp;
}

Status write_file_atomically(base::FileOps& ops, const std::string& target, std::string_view bytes,
                             std::string_view tag) {
  auto existing = stat_before_write(target);
  if (!existing) return fail(std::move(existing.error()));
  auto temp = create_temp_beside(ops, target, tag, existing->has_value());
  if (!temp) return fail(std::move(temp.error()));

  Status st;
  if (existing->has_value()) st = ops.fchmod(temp->fd, **existing);
  if (st) st = ops.write_all(temp->fd, bytes);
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
