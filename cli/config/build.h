// Turning checked settings into the runtime settings the core receives.
#pragma once

#include <string>

#include "cli/config/settings.h"
#include "core/base/redact.h"
#include "core/config/agent_config.h"

namespace vesk::cli {

// The mask of every key the settings know: `known_keys` (also those a later layer
// overrode, and in SDK mode those of the settings files it does not apply) and the key
// in force. What the run records, sends or prints goes through it.
base::SecretMask settings_secret_mask(const CliSettings& settings);

// Copies every setting into a fresh AgentConfig (internal thresholds at their
// defaults; `vision_models` and `image_limits` only when set), and returns it with
// the session selection (trimmed `session`, else `--continue`, else a new session)
// and the prompt when not blank. Never fails.
config::RuntimeBuildOptions build_agent_config(const CliSettings& settings,
                                               const std::string& home_dir,
                                               const std::string& working_dir);

}  // namespace vesk::cli
