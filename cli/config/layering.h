// Filling the settings from everything but the command line, lowest precedence
// first: defaults, environment, user `.veskrc`, project `.veskrc`, `--config` text,
// (flags, already applied and protected by their marks), and in SDK mode the
// request's options; then the provider's key, base URL and model fallbacks.
//
// Normal mode, as the front end drives it:
//   load_configuration            (environment, both files, --config, VESK_LIMITS,
//                                  provider fallbacks)
//   reexec_in_sandbox, then check_cli_settings, then build_agent_config.
// SDK mode (`agent_jsonl`): no `.veskrc` is read:
//   load_configuration            (environment, --config, VESK_LIMITS)
//   reexec_in_sandbox, read and check the request, apply_sdk_options,
//   apply_provider_env_defaults, check_cli_settings, build_agent_config.
// Warnings are collected for the front end, which prints "[vesk] Warning: {}".
#pragma once

#include <optional>
#include <string>

#include "cli/config/config_file.h"
#include "cli/config/env.h"
#include "cli/config/settings.h"
#include "core/base/error.h"

namespace vesk::cli {

// Where the configuration is looked for.
struct ConfigSources {
  EnvLookup env;
  std::string home_dir;     // the home base directory (user `.veskrc`)
  std::string working_dir;  // empty when it cannot be determined
};

// The environment layer: VESK_SIGNAL_POLICY, VESK_IMAGE_INPUT, VESK_VISION_MODELS,
// LOG_EVENTS, the four numeric limits, and the VESK_EDIT_* variables whose flags
// were not given. Fails with the message of the first variable that does not parse.
Status apply_env_layer(CliSettings& settings, const EnvLookup& env);

// Applies the present layers in the order user file, project file, `--config` text,
// each key by key in a fixed order (so later layers win key by key, tables grow,
// lists are replaced whole). The project file's approval and tool-list keys that would
// loosen the earlier layers are ignored (project_tools_within), and so are its keys
// that choose the server, the key and what requests bill, and its model aliases that
// give another model to a name the user may mean (project_provider_within). A model the
// project file chooses in place of the earlier layers' (and that neither a flag nor the
// `--config` text replaces) is said in a warning naming the model and the file. Never
// fails; ignored values add warnings.
void merge_config_file(CliSettings& settings, const std::optional<ConfigFile>& user,
                       const std::optional<ConfigFile>& project,
                       const std::optional<ConfigFile>& config_text, Warnings& warnings);

// The sandbox sections of the same layers (the project file's `[sandbox]` keys only
// where they tighten, project_sandbox_within), then VESK_LIMITS.
void merge_sandbox_config(CliSettings& settings, const std::optional<ConfigFile>& user,
                          const std::optional<ConfigFile>& project,
                          const std::optional<ConfigFile>& config_text, const EnvLookup& env,
                          Warnings& warnings);

// Fills an empty key from DEEPSEEK_API_KEY, an empty base URL from
// DEEPSEEK_BASE_URL and an empty model with "flash". Fails with "no API key. Set
// DEEPSEEK_API_KEY or use --api-key" when neither a key nor a base URL is known.
Status apply_provider_env_defaults(CliSettings& settings, const EnvLookup& env);

// The whole sequence up to the provider fallbacks (normal mode) or up to the SDK
// request (SDK mode, `agent_jsonl`, which reads no `.veskrc`), listing both `.veskrc`
// paths in `settings.settings_files`. Where the user file and the project file are one
// file (vesk started in the home base directory, by any spelling, or a user file that is
// a link to the project's), it is read once: as the user's when the home base is an
// absolute path (VESK_HOME or HOME), else (the "." of neither) as the project's. Fails
// with the first error that ends the start-up.
Status load_configuration(CliSettings& settings, const ConfigSources& sources, Warnings& warnings);

}  // namespace vesk::cli
