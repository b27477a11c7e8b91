// The settings checks as the front end runs them, as the last step of loading.
#pragma once

#include "cli/config/settings.h"
#include "core/base/error.h"

namespace vesk::cli {

// With `max_context` not 0, first lowers the context budgets that nobody chose
// (CliSettings::context_chosen) to their shares of it (config::budgets_within), so that
// `max_context` alone is enough. Then validate_settings on the settings' generation,
// context and edit values, then "tool_timeout_max_secs must be at least 5 seconds" when
// tools.tool_timeout_max < 5, then check_tool_result_max_bytes. Chosen budgets that do
// not fit beside the others are named together, with the values that fit:
// "context_reserve_tokens (30000) does not fit max_context (32000): lower
// context_reserve_tokens to 8000, or raise max_context". A refused limit names the
// settings file and key that set it (CliSettings::limit_origins).
Status check_cli_settings(CliSettings& settings);

// With the sandbox enabled, a `[sandbox] backend` word the launcher does not know:
// "unknown sandbox backend {:?} in [sandbox] backend; expected \"auto\", \"bwrap\",
// \"nsjail\" or \"off\"".
Status check_sandbox_backend(const config::SandboxConfig& sandbox);

}  // namespace vesk::cli
