// Reading the file an `Edit` call changes. The path comes from the model, so the file is
// opened without blocking (a named pipe must not hold the tool thread), refused unless it
// is a regular file, and measured from its status before a byte is read: a file above the
// editable size is refused at once, however large it claims to be, and a file that grows
// while it is read is never read past that size.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "core/base/fileops.h"

namespace vesk::tools {

struct EditSourceError {
  enum class Kind : uint8_t { kUnreadable, kTooLarge };
  Kind kind = Kind::kUnreadable;
  // Unreadable: the system's description of the failure ("No such file or directory",
  // "Is a directory", "not a regular file"), without the path.
  std::string description;
  // Too large: the file's size in bytes (at least `max_bytes` + 1).
  uint64_t size = 0;
};

// The whole content of the regular file at `path` when it holds at most `max_bytes`
// bytes.
std::expected<std::string, EditSourceError> read_edit_source(base::FileOps& ops,
                                                             const std::string& path,
                                                             uint64_t max_bytes);

}  // namespace vesk::tools
