// The image object store: a content-addressed cache of the images that tools
// produce. The conversation refers to an image as "image://" + its object id; the
// bytes live once under `<home>/.vesk/cache/images/v1/objects`, named by their
// SHA-256, published by a hard link only once complete and synced, and verified on
// every read. Objects are never changed or deleted here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/fileops.h"

namespace vesk::session {

// Shared by a session's context and its tool context (hold it in a shared_ptr).
class ImageStore {
 public:
  // Only computes the paths under `home`; nothing is created until the first store.
  // `ops` carries the writes (tests pass a failing fake); null means the real one.
  explicit ImageStore(const std::filesystem::path& home,
                      std::shared_ptr<base::FileOps> ops = nullptr);

  ImageStore(const ImageStore&) = delete;
  ImageStore& operator=(const ImageStore&) = delete;

  const std::string& objects_dir() const { return objects_dir_; }
  const std::string& tmp_dir() const { return tmp_dir_; }
  // The file operations the store's reads and writes go through.
  base::FileOps& file_ops() const { return *ops_; }

 private:
  friend Result<std::string> store_image_object(ImageStore& store, std::string_view bytes);

  std::string data_dir_;  // <home>/.vesk, which the cache's directories lie in
  std::string objects_dir_;
  std::string tmp_dir_;
  std::shared_ptr<base::FileOps> ops_;
  std::mutex store_lock_;  // held while an object is created
};

// "sha256:" + the 64 lowercase hex digits of the SHA-256 of `bytes`.
std::string image_object_id(std::string_view bytes);

// True for exactly "sha256:" followed by 64 characters in 0-9 or a-f.
bool is_valid_image_object_id(std::string_view id);

// `objects_dir`/H[0..2]/H for the id "sha256:" + H; the caller has checked the id.
std::string image_object_path(const std::string& objects_dir, std::string_view id);

// Stores `bytes` (once: a present object of the same content is verified instead of
// written) and returns their object id. Blocks on file system calls and syncs. The
// cache's directories are made and opened one by one from the data home with no link
// on the way, and everything is written through those descriptors: a link in their
// place (a sandboxed command may write there) is refused with "the image cache's
// directory {path} is a link; no image is stored through a link".
// Errors: a directory or the temporary file cannot be created, written or synced,
// an existing object fails verification ("image object {} exists ... (corruption)"),
// or a directory sync fails after publishing ("... durability is unconfirmed").
Result<std::string> store_image_object(ImageStore& store, std::string_view bytes);

// The bytes of the object `id`, or nullopt when no such object exists. Never follows
// a symbolic link at the object path. Errors: "invalid image object id: {}", "image
// object {} is not a regular file", "image object {} exceeds the {} byte limit",
// "image object {} failed integrity verification", or the system error of the open,
// metadata read or read.
Result<std::optional<std::string>> open_image_object(const ImageStore& store, std::string_view id,
                                                     uint64_t byte_limit);

// Checks that the file at `path` (not followed if it is a symbolic link) is a regular
// file of `expected_len` bytes whose id is `expected_id`. Errors: "open existing
// image object {path}" with the system error as its cause, or "image object {id}
// exists but is not a regular file / with mismatched length / with mismatched content
// (corruption)".
Status verify_existing_image_object(const std::string& path, uint64_t expected_len,
                                    std::string_view expected_id);

// Syncs the directory `dir`; a file system that cannot sync directories (EINVAL,
// EOPNOTSUPP) counts as success. Errors name the directory and say that an image
// object may be published but its durability is unconfirmed.
Status sync_image_dir(base::FileOps& ops, const std::string& dir);

}  // namespace vesk::session
