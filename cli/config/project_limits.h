// What a project `.veskrc` may do: tighten the tool policy and the sandbox, never loosen
// them, and never choose the server, its key or what requests ask it to bill. The project
// file often comes with a cloned repository, and a sandboxed command may have written it,
// so it must not undo what the user's own settings (the defaults, the environment and the
// user `.veskrc`) restrict, nor send the conversation, which holds what the agent read,
// elsewhere. The `--config` text, the environment and the flags are the user's own.
#pragma once

#include <string_view>

#include "cli/config/env.h"
#include "cli/config/provider.h"
#include "cli/config/sandbox.h"
#include "cli/config/tools.h"

namespace vesk::cli {

struct CliSettings;
struct ProviderSettings;

// The project file's `[provider]` without the keys that are the user's alone: the server
// (`base_url`), its key (`api_key`), and the request members that decide what the server
// bills or how it bounds that (`openai_reasoning_effort`, `openai_token_param`,
// `openai_tool_choice`, `openai_extra_body`). The keys dropped are named together, in
// this order, in one warning ("ignoring provider.api_key, provider.base_url from {path};
// ..."), whatever the other layers set. Nor may it give another model to a name the
// user may mean: an alias of the built-ins or of `in_force` (the settings as the earlier
// layers and the flags left them), a model one of them names, the model `in_force` asks
// for (`-m`, the user file's `model`), a vision model it lists, and the model and the
// models named by `later` (the `--config` text's `[provider]`, applied after the project
// file, whose aliases replace the project's; null when there is none). Such
// `model_aliases` entries, where they would change what the name resolves to, are
// dropped and named in a warning of their reason: a name the settings or the built-ins
// define ("ignoring provider.model_aliases.flash from {path}; a project .veskrc may not
// redefine a model name that your settings or the built-ins define"), else the model
// name the user chose ("... may not redefine the model name you chose (-m, or model = in
// your settings)"); new names are kept. The other keys are kept as they are.
ProviderConfigFile project_provider_within(const ProviderConfigFile& file,
                                           const ProviderSettings& in_force,
                                           const ProviderConfigFile* later,
                                           std::string_view path, Warnings& warnings);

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
