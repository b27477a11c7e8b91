// Reading a whole regular file without being held up by what a path may name instead:
// a named pipe or a device is refused rather than read, so that a model-supplied path
// can never block a tool thread or stream endless bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/base/error.h"

namespace vesk::tools {

enum class FollowLinks : uint8_t { Yes, No };

// The whole content of the regular file at `path`. Errors: the system's (open, read),
// "{path} is not a regular file" for anything else, and with FollowLinks::No a
// symbolic link fails the open with ELOOP.
Result<std::string> read_regular_file(const std::filesystem::path& path, FollowLinks follow);

// The same into `out`, whose capacity is reused: for readers of many files in a row,
// where fresh memory per file costs more in page faults than the reading. `out` is
// unspecified after an error.
Status read_regular_file_into(const std::filesystem::path& path, FollowLinks follow,
                              std::string& out);

// The same from a descriptor the caller opened (and keeps owning); `path` only names the
// file in errors.
Status read_open_regular_file_into(int fd, const std::filesystem::path& path, std::string& out);

}  // namespace vesk::tools
