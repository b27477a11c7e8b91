#include "core/session/image_cache.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <utility>

#include "core/base/hash.h"
#include "core/base/regular_file.h"
#include "core/base/time.h"
#include "core/session/paths.h"

namespace vesk::session {

namespace {

constexpr std::string_view kIdPrefix = "sha256:";
constexpr size_t kDigestLen = 64;
constexpr mode_t kObjectFileMode = 0666;
constexpr int kTmpNameAttempts = 16;

// Read side: objects are opened without following a final symbolic link (a link
// planted at an object path is never read as the object) and without blocking (a
// FIFO planted there is refused, not waited on).
Result<int> open_object_fd(base::FileOps& ops, const std::string& path) {
  return base::open_without_waiting(ops, path, {});
}

// An error under `message` whose cause is the system error of `cause`.
Error with_system_cause(std::string message, const Error& cause) {
  if (cause.os_error() != 0) return Error::from_errno(std::move(message), cause.os_error());
  return cause.context(std::move(message));
}

struct ReadHashed {
  uint64_t length = 0;
  std::string digest;
};

// Reads at most `max` bytes from `fd`, hashing them, and keeps them in `keep` when
// it is given. A length above `max` is never reached: the caller asks for one more
// byte than it accepts to see whether the file holds more.
Result<ReadHashed> read_hashed(base::FileOps& ops, int fd, uint64_t max, const std::string& path,
                               std::string* keep) {
  hash::Sha256 sha;
  ReadHashed out;
  char chunk[64 * 1024];
  while (out.length < max) {
    const uint64_t want = std::min<uint64_t>(sizeof chunk, max - out.length);
    Result<size_t> n = ops.read(fd, std::span<char>(chunk, static_cast<size_t>(want)));
    if (!n) return fail(with_system_cause(fmt::format("failed to read {}", path), n.error()));
    if (*n == 0) break;
    const std::string_view piece(chunk, *n);
    sha.update(piece);
    if (keep != nullptr) keep->append(piece);
    out.length += *n;
  }
  out.digest = sha.finish_hex();
  return out;
}

uint64_t plus_one(uint64_t n) { return n == std::numeric_limits<uint64_t>::max() ? n : n + 1; }

std::string parent_dir(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace

// Joined as paths, like the session directories: an empty home means the working
// directory, never the file-system root.
ImageStore::ImageStore(const std::filesystem::path& home, std::shared_ptr<base::FileOps> ops)
    : objects_dir_((home / ".vesk" / "cache" / "images" / "v1" / "objects").string()),
      tmp_dir_((home / ".vesk" / "cache" / "images" / "v1" / "tmp").string()),
      ops_(ops ? std::move(ops) : base::real_file_ops()) {}

std::string image_object_id(std::string_view bytes) {
  return std::string(kIdPrefix) + hash::sha256_hex(bytes);
}

bool is_valid_image_object_id(std::string_view id) {
  if (id.size() != kIdPrefix.size() + kDigestLen || !id.starts_with(kIdPrefix)) return false;
  for (char c : id.substr(kIdPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string image_object_path(const std::string& objects_dir, std::string_view id) {
  const std::string_view digest = id.substr(std::min(id.size(), kIdPrefix.size()));
  return fmt::format("{}/{}/{}", objects_dir, digest.substr(0, 2), digest);
}

// The metadata of an opened object file.
Result<struct stat> object_metadata(base::FileOps& ops, int fd, const std::string& path) {
  Result<struct stat> meta = ops.fstat(fd);
  if (!meta) {
    return fail(
        with_system_cause(fmt::format("failed to read metadata of {}", path), meta.error()));
  }
  return meta;
}

Status verify_existing_image_object(base::FileOps& ops, const std::string& path,
                                    uint64_t expected_len, std::string_view expected_id) {
  Result<int> opened = open_object_fd(ops, path);
  if (!opened) {
    return fail(
        with_system_cause(fmt::format("open existing image object {}", path), opened.error()));
  }
  const int fd = *opened;
  base::ScopedFd closer(ops, fd);
  Result<struct stat> meta = object_metadata(ops, fd, path);
  if (!meta) return fail(std::move(meta.error()));
  const struct stat& st = *meta;
  if (!S_ISREG(st.st_mode)) {
    return failf(ErrorKind::Corruption,
                 "image object {} exists but is not a regular file (corruption)", expected_id);
  }
  if (static_cast<uint64_t>(st.st_size) != expected_len) {
    return failf(ErrorKind::Corruption,
                 "image object {} exists with mismatched length (corruption)", expected_id);
  }
  Result<ReadHashed> read = read_hashed(ops, fd, plus_one(expected_len), path, nullptr);
  if (!read) return fail(std::move(read.error()));
  if (read->length != expected_len || expected_id != std::string(kIdPrefix) + read->digest) {
    return failf(ErrorKind::Corruption,
                 "image object {} exists with mismatched content (corruption)", expected_id);
  }
  return {};
}

Status sync_image_dir(base::FileOps& ops, const std::string& dir) {
  Result<int> fd = ops.open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (!fd) {
    return fail(with_system_cause(
        fmt::format("failed to open directory {} for sync (image object may be published but "
                    "its durability is unconfirmed)",
                    dir),
        fd.error()));
  }
  Status synced = ops.fsync(*fd);
  (void)ops.close(*fd);
  if (!synced) {
    const int err = synced.error().os_error();
    if (err == EINVAL || err == EOPNOTSUPP) return {};
    return fail(with_system_cause(
        fmt::format("failed to sync directory {} (image object may be published but its "
                    "durability is unconfirmed)",
                    dir),
        synced.error()));
  }
  return {};
}

namespace {

// Steps of a store that run under the store lock with a temporary file open; the
// caller closes and removes the temporary file whatever happens here.
Status write_and_publish(base::FileOps& ops, int tmp_fd, const std::string& tmp_path,
                         const std::string& object_path, const std::string& objects_dir,
                         std::string_view bytes, std::string_view id) {
  if (Status st = ops.write_all(tmp_fd, bytes); !st) return st;
  if (Status st = ops.fsync(tmp_fd); !st) return st;

  // A hard link never replaces an existing file, so an object appears only once it
  // is complete and synced, and a writer that loses a race to the same content
  // verifies the winner's file.
  if (Status linked = ops.link(tmp_path, object_path); !linked) {
    if (linked.error().os_error() != EEXIST) return linked;
    if (Status st = verify_existing_image_object(ops, object_path, bytes.size(), id); !st)
      return st;
  }

  const std::string bucket = parent_dir(object_path);
  if (bucket.empty()) return fail("object bucket has no parent");
  if (Status st = sync_image_dir(ops, bucket); !st) return st;
  return sync_image_dir(ops, objects_dir);
}

bool object_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

Result<std::string> store_image_object(ImageStore& store, std::string_view bytes) {
  base::FileOps& ops = *store.ops_;
  if (Status st = ops.create_dirs(store.objects_dir_, kPrivateDirMode); !st) {
    return fail(std::move(st.error()));
  }
  if (Status st = ops.create_dirs(store.tmp_dir_, kPrivateDirMode); !st) {
    return fail(std::move(st.error()));
  }

  std::string id = image_object_id(bytes);
  const std::string object_path = image_object_path(store.objects_dir_, id);
  auto verified = [&]() -> Result<std::string> {
    if (Status st = verify_existing_image_object(ops, object_path, bytes.size(), id); !st) {
      return fail(std::move(st.error()));
    }
    return id;
  };

  // Known content costs a metadata read and one verifying read, without the lock.
  if (object_exists(object_path)) return verified();

  std::lock_guard guard(store.store_lock_);
  if (object_exists(object_path)) return verified();

  if (Status st = ops.create_dirs(parent_dir(object_path), kPrivateDirMode); !st) {
    return fail(std::move(st.error()));
  }

  // The process id and the time keep concurrent writers' temporary files apart; an
  // exclusive create makes sure no file is ever shared. Two stores of one process on
  // the same home can still read the same time, so a taken name is tried again.
  std::string tmp_path;
  Result<int> tmp_fd = fail("no temporary file");
  for (int attempt = 0; attempt < kTmpNameAttempts; ++attempt) {
    const int64_t nanos = std::max<int64_t>(0, timeutil::now_unix_nanos());
    tmp_path = fmt::format("{}/{}-{}", store.tmp_dir_, ::getpid(), nanos);
    tmp_fd = ops.open(tmp_path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kObjectFileMode);
    if (tmp_fd || tmp_fd.error().os_error() != EEXIST) break;
  }
  if (!tmp_fd) return fail(std::move(tmp_fd.error()));

  Status published =
      write_and_publish(ops, *tmp_fd, tmp_path, object_path, store.objects_dir_, bytes, id);
  (void)ops.close(*tmp_fd);
  (void)ops.unlink(tmp_path);
  if (!published) return fail(std::move(published.error()));
  return id;
}

Result<std::optional<std::string>> open_image_object(const ImageStore& store, std::string_view id,
                                                     uint64_t byte_limit) {
  if (!is_valid_image_object_id(id)) return failf("invalid image object id: {}", id);
  const std::string path = image_object_path(store.objects_dir(), id);
  base::FileOps& ops = store.file_ops();
  Result<int> opened = open_object_fd(ops, path);
  if (!opened) {
    if (opened.error().is_not_found()) return std::optional<std::string>();
    return fail(
        with_system_cause(fmt::format("failed to open image object {}", path), opened.error()));
  }
  const int fd = *opened;
  base::ScopedFd closer(ops, fd);
  Result<struct stat> meta = object_metadata(ops, fd, path);
  if (!meta) return fail(std::move(meta.error()));
  const struct stat& st = *meta;
  if (!S_ISREG(st.st_mode)) return failf("image object {} is not a regular file", id);
  if (static_cast<uint64_t>(st.st_size) > byte_limit) {
    return failf("image object {} exceeds the {} byte limit", id, byte_limit);
  }

  std::string bytes;
  bytes.reserve(static_cast<size_t>(st.st_size));
  Result<ReadHashed> read = read_hashed(ops, fd, plus_one(byte_limit), path, &bytes);
  if (!read) return fail(std::move(read.error()));
  // The file may have grown since its size was read.
  if (read->length > byte_limit) {
    return failf("image object {} exceeds the {} byte limit", id, byte_limit);
  }
  if (id.substr(kIdPrefix.size()) != read->digest) {
    return failf(ErrorKind::Corruption, "image object {} failed integrity verification", id);
  }
  return std::optional<std::string>(std::move(bytes));
}

}  // namespace vesk::session
