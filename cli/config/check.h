// The settings checks as the front end runs them, as the last step of loading.
#pragma once

#include "cli/config/settings.h"
#include "core/base/error.h"

namespace vesk::cli {

// validate_settings on the settings' generation, context and edit values, then
// "tool_timeout_max_secs must be at least 5 seconds" when tools.tool_timeout_max < 5,
// then check_tool_result_max_bytes.
Status check_cli_settings(const CliSettings& settings);

// With the sandbox enabled, a `[sandbox] backend` word the launcher does not know:
// "unknown sandbox backend {:?} in [sandbox] backend; expected \"auto\", \"bwrap\",
// \"nsjail\" or \"off\"".
Status check_sandbox_backend(const config::SandboxConfig& sandbox);

}  // namespace vesk::cli
