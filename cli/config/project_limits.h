// What a project `.veskrc` may do to the tool policy and the sandbox: tighten them, never
// loosen them. The project file often comes with a cloned repository, and a sandboxed
// command may have written it, so it must not undo what the user's own settings (the
// defaults, the environment and the user `.veskrc`) restrict. The `--config` text,
// the environment and the flags are the user's own and may loosen.
#pragma once

#include <string_view>

#include "cli/config/env.h"
#include "cli/config/sandbox.h"
#include "cli/config/tools.h"

namespace vesk::cli {

struct CliSettings;

// The project file's approval and tool-list keys without those that would loosen the
// settings in force (`settings` as the earlier layers left them): an `approval_mode`
// more permissive than the mode in force; an `approval` entry more permissive than the
// decision in force for that tool (its entry, else the mode with the tool's effect; a
// tool the catalogue cannot tell counts as asked for unless the mode is yolo); an
// `enabled_tools` list naming a tool the list in force leaves out. The other keys are
// kept as they are. Each value dropped adds "ignoring {key} from {path}; a project
// .veskrc may tighten this setting but not loosen it".
ToolsConfigFile project_tools_within(const ToolsConfigFile& file, const CliSettings& settings,
                                     std::string_view path, Warnings& warnings);

// The project file's `[sandbox]` without the keys that would loosen the sandbox
// settings in force, key by key: `enabled` false where it is on; a `backend` weaker
// than the one in force ("off" < "bwrap" < "auto" < "nsjail" < any other word); a read
// directory that is neither a read nor a write directory in force; a write directory
// that is not a write directory in force; `allow_network` true where it is off; a
// higher `max_memory_mb`, `max_pids` or `timeout_secs` (0, no limit, being the
// highest). Warnings as above.
SandboxConfigFile project_sandbox_within(const SandboxConfigFile& file,
                                         const config::SandboxConfig& in_force,
                                         std::string_view path, Warnings& warnings);

}  // namespace vesk::cli
