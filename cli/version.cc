#include "cli/version.h"

namespace vesk::cli {

std::string version_line() { return std::string("vesk ") + VESK_VERSION + " (" + VESK_COMMIT + ")"; }

}  // namespace vesk::cli
