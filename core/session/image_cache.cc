#include "core/session/image_cache.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <limits>
#include <utility>

#include "core/base/hash.h"
#include "core/base/regular_file.h"
#include "core/base/tree_file.h"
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
    : data_dir_((home / ".vesk").string()),
      objects_dir_((home / ".vesk" / "cache" / "images" / "v1" / "objects").string()),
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

namespace {

// verify_existing_image_object of the file opened at `path`, named `shown` in messages.
Status verify_existing_object_at(base::FileOps& ops, const std::string& path,
                                 const std::string& shown, uint64_t expected_len,
                                 std::string_view expected_id) {
  Result<int> opened = open_object_fd(ops, path);
  if (!opened) {
    return fail(
        with_system_cause(fmt::format("open existing image object {}", shown), opened.error()));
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

// sync_image_dir of the directory opened at `dir`, named `shown` in messages.
Status sync_dir_at(base::FileOps& ops, const std::string& dir, const std::string& shown) {
  Result<int> fd = ops.open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (!fd) {
    return fail(with_system_cause(
        fmt::format("failed to open directory {} for sync (image object may be published but "
                    "its durability is unconfirmed)",
                    shown),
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
                    shown),
        synced.error()));
  }
  return {};
}

}  // namespace

Status verify_existing_image_object(base::FileOps& ops, const std::string& path,
                                    uint64_t expected_len, std::string_view expected_id) {
  return verify_existing_object_at(ops, path, path, expected_len, expected_id);
}

Status sync_image_dir(base::FileOps& ops, const std::string& dir) {
  return sync_dir_at(ops, dir, dir);
}

namespace {

// The path by which the directory held as `fd` is reached whatever happens to its
// name meanwhile, with `name` in it: the operations on files go through paths.
std::string held_path(int fd, std::string_view name = {}) {
  if (name.empty()) return fmt::format("/proc/self/fd/{}", fd);
  return fmt::format("/proc/self/fd/{}/{}", fd, name);
}

// The directory `name` in the directory held as `dir` (named `shown`), made when
// missing, held with no link on the way. The cache lies where sandboxed commands may
// write: a link one put in its place would have a later run make directories and write
// files wherever it leads, so it is refused.
Result<int> held_subdir(int dir, const std::string& name, const std::string& shown) {
  if (::mkdirat(dir, name.c_str(), kPrivateDirMode) != 0 && errno != EEXIST) {
    return fail(Error::from_errno(fmt::format("cannot create directory {}", shown), errno));
  }
  Result<int> fd = base::open_path_in_tree(dir, name);
  if (!fd) {
    if (fd.error().os_error() == ELOOP) {
      return failf("the image cache's directory {} is a link; no image is stored through a link",
                   shown);
    }
    return fail(with_system_cause(fmt::format("cannot open directory {}", shown), fd.error()));
  }
  base::UniqueFd held(*fd);
  struct stat st {};
  if (::fstat(held.get(), &st) != 0) {
    return fail(Error::from_errno(fmt::format("cannot read metadata of {}", shown), errno));
  }
  if (!S_ISDIR(st.st_mode)) return failf("the image cache's {} is no directory", shown);
  return held.release();
}

// The directories `path` (below the data home `data`) leads through, each held from
// the one before with no link on the way; the last one's descriptor.
Result<int> held_cache_dir(int data, const std::string& data_path, const std::string& path) {
  int at = ::fcntl(data, F_DUPFD_CLOEXEC, 0);
  if (at < 0) return fail(Error::from_errno("cannot hold the data home", errno));
  std::string shown = data_path;
  for (const auto& part :
       std::filesystem::path(path).lexically_relative(std::filesystem::path(data_path))) {
    shown += "/" + part.string();
    Result<int> next = held_subdir(at, part.string(), shown);
    ::close(at);
    if (!next) return next;
    at = *next;
  }
  return at;
}

// Steps of a store that run under the store lock with a temporary file open; the
// caller closes and removes the temporary file whatever happens here. The object, its
// bucket and the objects directory are reached by the held paths given, and named by
// `shown_path` and `objects_dir` in messages.
Status write_and_publish(base::FileOps& ops, int tmp_fd, const std::string& tmp_path,
                         const std::string& object_path, const std::string& shown_path,
                         const std::string& bucket, const std::string& held_objects,
                         const std::string& objects_dir, std::string_view bytes,
                         std::string_view id) {
  if (Status st = ops.write_all(tmp_fd, bytes); !st) return st;
  if (Status st = ops.fsync(tmp_fd); !st) return st;

  // A hard link never replaces an existing file, so an object appears only once it
  // is complete and synced, and a writer that loses a race to the same content
  // verifies the winner's file.
  if (Status linked = ops.link(tmp_path, object_path); !linked) {
    if (linked.error().os_error() != EEXIST) return linked;
    if (Status st = verify_existing_object_at(ops, object_path, shown_path, bytes.size(), id);
        !st)
      return st;
  }

  if (Status st = sync_dir_at(ops, bucket, parent_dir(shown_path)); !st) return st;
  return sync_dir_at(ops, held_objects, objects_dir);
}

bool object_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

Result<std::string> store_image_object(ImageStore& store, std::string_view bytes) {
  base::FileOps& ops = *store.ops_;
  // The data home is the user's, reached through their links; what lies in it is held
  // from there with no link on the way, and written only through those descriptors.
  if (Status st = ops.create_dirs(store.data_dir_, kPrivateDirMode); !st) {
    return fail(std::move(st.error()));
  }
  const base::UniqueFd data(::open(store.data_dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (data.get() < 0) {
    return fail(Error::from_errno(fmt::format("cannot open directory {}", store.data_dir_), errno));
  }
  Result<int> objects = held_cache_dir(data.get(), store.data_dir_, store.objects_dir_);
  if (!objects) return fail(std::move(objects.error()));
  const base::UniqueFd objects_fd(*objects);
  Result<int> tmp = held_cache_dir(data.get(), store.data_dir_, store.tmp_dir_);
  if (!tmp) return fail(std::move(tmp.error()));
  const base::UniqueFd tmp_fd_held(*tmp);

  std::string id = image_object_id(bytes);
  const std::string shown_path = image_object_path(store.objects_dir_, id);
  const std::string bucket_name = parent_dir(image_object_path("", id)).substr(1);
  const std::string object_name = shown_path.substr(shown_path.find_last_of('/') + 1);
  Result<int> bucket = held_subdir(objects_fd.get(), bucket_name, parent_dir(shown_path));
  if (!bucket) return fail(std::move(bucket.error()));
  const base::UniqueFd bucket_fd(*bucket);
  const std::string object_path = held_path(bucket_fd.get(), object_name);
  auto verified = [&]() -> Result<std::string> {
    if (Status st = verify_existing_object_at(ops, object_path, shown_path, bytes.size(), id);
        !st) {
      return fail(std::move(st.error()));
    }
    return id;
  };

  // Known content costs a metadata read and one verifying read, without the lock.
  if (object_exists(object_path)) return verified();

  std::lock_guard guard(store.store_lock_);
  if (object_exists(object_path)) return verified();

  // The process id and the time keep concurrent writers' temporary files apart; an
  // exclusive create makes sure no file is ever shared. Two stores of one process on
  // the same home can still read the same time, so a taken name is tried again.
  std::string tmp_path;
  Result<int> tmp_fd = fail("no temporary file");
  for (int attempt = 0; attempt < kTmpNameAttempts; ++attempt) {
    const int64_t nanos = std::max<int64_t>(0, timeutil::now_unix_nanos());
    tmp_path = held_path(tmp_fd_held.get(), fmt::format("{}-{}", ::getpid(), nanos));
    tmp_fd = ops.open(tmp_path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kObjectFileMode);
    if (tmp_fd || tmp_fd.error().os_error() != EEXIST) break;
  }
  if (!tmp_fd) return fail(std::move(tmp_fd.error()));

  Status published = write_and_publish(ops, *tmp_fd, tmp_path, object_path, shown_path,
                                       held_path(bucket_fd.get()), held_path(objects_fd.get()),
                                       store.objects_dir_, bytes, id);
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
