#include "cli/config/settings.h"

namespace vesk::cli {

CliSettings default_cli_settings() { return CliSettings{}; }

}  // namespace vesk::cli
