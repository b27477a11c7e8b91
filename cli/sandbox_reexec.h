// Re-executing the whole program inside the sandbox at start-up, and what the
// re-executed copy does first: take the secrets that reached it through its
// environment rather than its argument list (which every user of the machine can
// read through the process table).
#pragma once

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "cli/config/settings.h"
#include "core/base/error.h"

namespace vesk::cli {

// The environment variable through which the re-executed copy receives the
// `--config` text when that text holds a provider key.
inline constexpr const char* kInheritedConfigVar = "VESK_INHERITED_CONFIG";

// The arguments and the secret environment variables of the re-executed program.
struct ReexecPlan {
  std::vector<std::string> args;  // no --api-key, and no --config holding a key
  std::vector<std::pair<std::string, std::string>> env;
};

// `args` are this program's arguments after its name; `settings` what they parsed to.
ReexecPlan plan_reexec(const CliSettings& settings, std::span<const std::string> args);

// Returns at once when the sandbox is off (not `enabled`, or backend "off") or this
// process already runs inside it (VESK_SANDBOXED set). Otherwise sets the plan's
// variables and VESK_SANDBOXED, and replaces the process with the sandbox backend
// running this program again; when that fails it writes
// "[vesk] Fatal: sandbox unavailable ({}), exiting" on standard error and exits with
// status 1.
void reexec_in_sandbox(const CliSettings& settings, std::span<const std::string> args);

// In every run, right after the arguments are parsed: applies a key passed through
// VESK_INHERITED_API_KEY as if given with --api-key and a text passed through
// VESK_INHERITED_CONFIG as the --config text, then removes both variables from this
// process's environment so that no tool process inherits them. Fails when the
// inherited configuration text does not parse.
Status adopt_inherited_settings(CliSettings& settings);

}  // namespace vesk::cli
