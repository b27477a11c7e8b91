/*
 * Formats the version, followed by the build commit in parentheses.
 */
#include "cli/version.h"

#include <fmt/format.h>

#include "build_commit.h"

namespace vesk::cli {

std::string version_line() {
  return fmt::format("vesk {} ({})", VESK_VERSION, VESK_BUILD_COMMIT);
}

}  // namespace vesk::cli
