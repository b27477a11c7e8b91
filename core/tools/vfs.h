// The read-only virtual file system a host embedding the core may supply. When the
// tool context carries one, the file tools read from it in place of the local tree.
// The host's object keeps whatever state its operations need.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace vesk::tools {

struct VirtualReadRequest {
  std::optional<uint64_t> start_line{};
  std::optional<uint64_t> line_count{};
  std::string path{};      // the target's path text, selector and raw marker removed
  uint64_t max_bytes = 0;  // the read limit
};

struct VirtualReadResult {
  std::string content{};
  uint64_t total_lines = 0;  // 0 when the file system gives no count
  uint64_t total_bytes = 0;  // size of the whole virtual file
};

// An image file of the virtual file system: its bytes and the MIME type it declares.
struct VirtualImage {
  std::string bytes{};
  std::string mime{};
};

class ReadOnlyVfs {
 public:
  virtual ~ReadOnlyVfs() = default;
  // The content of one virtual file (the selected lines, cut to `max_bytes`, as the
  // implementation chooses), or an error that `Read` returns unchanged.
  virtual Result<VirtualReadResult> read_virtual(const VirtualReadRequest& request) const = 0;
  // The image at `path` (at most `max_bytes` + 1 bytes of it are needed to see that it
  // is too large), nothing when the file is no image, or an error. A file system that
  // serves no images keeps this default.
  virtual Result<std::optional<VirtualImage>> read_virtual_image(std::string_view path,
                                                                 uint64_t max_bytes) const {
    (void)path;
    (void)max_bytes;
    return std::nullopt;
  }
};

}  // namespace vesk::tools
