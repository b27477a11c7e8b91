// The read-only virtual file system a host embedding the core may supply. When the
// tool context carries one, the file tools read from it in place of the local tree.
// The host's object keeps whatever state its operations need.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// What `Glob` asks the virtual file system to list.
struct VirtualListRequest {
  std::string pattern{};  // a glob
  std::string path{};     // the `path` argument as received, "." when absent
  uint64_t max_search_files = 0;
};

struct VirtualListResult {
  std::vector<std::string> paths{};  // in the order to show
  bool files_truncated = false;
  uint64_t skipped = 0;  // paths passed over because of traversal errors
};

// What `Grep` asks the virtual file system to search.
struct VirtualSearchRequest {
  std::optional<uint64_t> context{};
  std::string pattern{};  // a regular expression
  std::string path{};     // the `path` argument as received, "." when absent
  std::string glob{};     // empty when absent
  uint64_t max_search_files = 0;
  uint64_t max_search_results = 0;
};

// A line of a virtual search result, or (`separator`) a break between groups.
struct VirtualSearchRecord {
  bool separator = false;
  std::string path{};
  uint64_t line = 0;      // 1-based
  std::string text{};     // the line without its terminator
  bool is_match = false;  // false for a context line
};

struct VirtualSearchResult {
  std::vector<VirtualSearchRecord> records{};
  uint64_t skipped = 0;  // paths passed over because of traversal errors
  bool results_truncated = false;
  bool files_truncated = false;
};

class ReadOnlyVfs {
 public:
  virtual ~ReadOnlyVfs() = default;
  // The content of one virtual file (the selected lines, cut to `max_bytes`, as the
  // implementation chooses), or an error that `Read` returns unchanged.
  virtual Result<VirtualReadResult> read_virtual(const VirtualReadRequest& request) const = 0;
  // The files matching a glob, for `Glob`; an error is returned unchanged. A file system
  // that cannot list keeps this default, which refuses.
  virtual Result<VirtualListResult> list_virtual(const VirtualListRequest& request) const {
    (void)request;
    return fail(std::string("this virtual file system cannot list files"));
  }
  // The lines matching a regular expression, for `Grep`; an error is returned
  // unchanged. A file system that cannot search keeps this default, which refuses.
  virtual Result<VirtualSearchResult> search_virtual(const VirtualSearchRequest& request) const {
    (void)request;
    return fail(std::string("this virtual file system cannot search files"));
  }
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
