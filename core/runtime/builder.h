// The runtime builder: turns validated settings and a session reference into a running
// session: the settings and tool set checked once more, the session found or created,
// its services started and `session.json` published. What the builder wires around the
// session (the forwarding sink, the orchestrator and the handle) is given to it by the
// runtime's own setup.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/cancel.h"
#include "core/config/agent_config.h"
#include "core/llm/provider.h"
#include "core/capabilities/skills.h"
#include "core/prompt/inputs.h"
#include "core/tools/resource_registry.h"
#include "core/runtime/session.h"
#include "core/runtime/session_ref.h"
#include "core/tools/custom_tools.h"
#include "core/ui/sink.h"

namespace vesk::runtime {

// What the builder is given.
struct RuntimeOptions {
  config::AgentConfig config;
  SessionReference session;
  std::filesystem::path home_dir;
  std::filesystem::path working_dir;
  std::vector<tools::ResourceHandlerRef> resource_handlers;
  std::vector<prompt::SkillSourceRef> skill_sources;
  std::vector<prompt::RuntimeSkill> runtime_skills;
  std::vector<tools::CustomToolDefinition> custom_tools;
  std::optional<std::string> first_prompt;
  std::shared_ptr<llm::ModelProvider> provider;  // null: the default provider
  prompt::SkillDiscoveryPolicy skill_discovery_policy = prompt::SkillDiscoveryPolicy::Defaults;
  session::SessionLayout layout = session::SessionLayout::Project;
};

// A session opened by the builder, with the services the runtime wires around it.
struct OpenedSession {
  SessionContextRef context;
  ResolvedSession resolved;
  bool is_new = false;
  CancelToken root;
  InterruptFlag interrupt;
};

// Steps of the build up to the published `session.json`: validation ("tool_timeout_max_secs
// must be at least 5 seconds" among them), the tool set and custom tools, the session
// reference, "session metadata missing for existing session {}" for a directory that
// has no `session.json`, the endpoint and provider, session start-up with `ui` as the
// session's sink, the active conversation and `session.json`. Errors are those of the
// failing step, unchanged.
Result<OpenedSession> open_runtime_session(RuntimeOptions options, ui::UiSinkRef ui);

class RuntimeHandle;

// The whole build: the forwarding sink, the session (open_runtime_session), the
// orchestrator with a fresh reliability belief, `session_start` for a new session and a
// flush of the event log (a failed flush is shown through the session's sink as "Event
// log flush failed: {}" and does not fail the build). Errors: those of
// open_runtime_session.
Result<std::unique_ptr<RuntimeHandle>> build_runtime(RuntimeOptions options);

}  // namespace vesk::runtime
