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
#include "core/runtime/observer.h"
#include "core/runtime/session.h"
#include "core/runtime/session_ref.h"
#include "core/runtime/turn_report.h"
#include "core/session/event_log.h"
#include "core/session/session_lock.h"
#include "core/tools/custom_tools.h"
#include "core/ui/sink.h"

namespace vesk::runtime {

// What a host hook sees of a new session, once, during the build.
struct HostSessionView {
  SessionLocator session;
  SessionContextRef context;
  std::filesystem::path working_dir;
  std::string system_prompt;
  std::vector<session::JsonValue> tools;  // the definitions of the session's tool surface
  std::shared_ptr<const prompt::PromptContext> prompt_inputs;
  std::vector<std::string> workflow_ids;  // of the resolved prompt workflows
  std::string workflow_fingerprint;
  std::string surface_fingerprint;
  std::string capability_fingerprint;
  std::string prompt_inputs_fingerprint;
};

// A host's look at the new session before its conversation is loaded; an error fails
// the build, and so does an exception ("host hook failed: {what}").
class HostHook {
 public:
  virtual ~HostHook() = default;
  virtual Status on_session(const HostSessionView& view) = 0;
};

// What the builder is given. The command-line front end sets none of the host's
// objects (observer, hook, provider, custom tools, host objects, label).
struct RuntimeOptions {
  config::AgentConfig config;
  SessionReference session;
  std::filesystem::path home_dir;
  std::filesystem::path working_dir;
  std::vector<tools::ResourceHandlerRef> resource_handlers;
  std::vector<prompt::SkillSourceRef> skill_sources;
  std::vector<prompt::RuntimeSkill> runtime_skills;
  std::vector<tools::CustomToolDefinition> custom_tools;
  // The prompt the run begins with, if any: a new session started without one is titled
  // by its name; one with it takes its title from the message once it is stored.
  std::optional<std::string> first_prompt;
  // The session's identity text kept beside its id (its origin session id, which the
  // tools see); the session id when absent.
  std::optional<std::string> label;
  std::shared_ptr<RuntimeEventObserver> observer;  // null: no runtime-event observer
  std::shared_ptr<HostHook> host_hook;             // null: no hook
  // The host's objects, handed unchanged to session start-up: one kept by the session,
  // one handed on to its sub-agents too, and the callback that receives the sub-agents'
  // streamed output.
  std::shared_ptr<HostSessionObject> host_session_object;
  std::shared_ptr<HostPrefixObject> host_prefix_object;
  std::shared_ptr<const SubAgentProgress> sub_agent_progress;
  std::shared_ptr<llm::ModelProvider> provider;  // null: the default provider
  // Inside the sandbox: the launcher's check after each call that may write or run a
  // program (null: none).
  std::shared_ptr<const sandbox::LauncherCheck> launcher_check;
  // With a settled session: its lock, held since before the start (the sandbox launcher
  // made the session); taken over by the start-up (null: it takes the lock itself).
  std::shared_ptr<session::SessionLock> settled_lock;
  prompt::SkillDiscoveryPolicy skill_discovery_policy = prompt::SkillDiscoveryPolicy::Defaults;
  session::SessionLayout layout = session::SessionLayout::Project;
  // Where the start-up's own warnings go ("[vesk] Warning: {}" lines): a named session
  // that does not exist yet, copies of session directories left out.
  std::shared_ptr<session::Console> console = session::process_console();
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
// must be at least 5 seconds" among them), the tool set (custom tool names may stand in
// `enabled_tools` and `approval`) and custom tools, the session reference (a name that
// no session has yet is created under its name's creation lock, held until
// `session.json` is published, after "no session '{name}' in this directory; starting a
// new one" on the console; a new session's directory is made by this start-up alone),
// "session metadata missing for existing session {}" for a directory that has no
// `session.json`,
// the endpoint and provider, session start-up with `ui` as the session's sink, the host
// hook with a flush of the event log, the active conversation and `session.json`. Errors
// are those of the failing step, unchanged.
Result<OpenedSession> open_runtime_session(RuntimeOptions options, ui::UiSinkRef ui);

class RuntimeHandle;

// The whole build: the observer's dispatcher (when there is an observer), the forwarding
// sink, the session (open_runtime_session), the orchestrator with a fresh reliability
// belief, `session_start` for a new session and a flush of the event log (a failed flush
// is shown through the session's sink as "Event log flush failed: {}" and does not fail
// the build). Errors: those of open_runtime_session.
Result<std::unique_ptr<RuntimeHandle>> build_runtime(RuntimeOptions options);

}  // namespace vesk::runtime
