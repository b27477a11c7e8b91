#include "cli/version.h"

#include <fmt/format.h>

namespace vesk::cli {

std::string version_line() { return fmt::format("vesk {} ({})", VESK_VERSION, VESK_COMMIT); }

}  // namespace vesk::cli
