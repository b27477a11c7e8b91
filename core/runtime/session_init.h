// Session start-up: opens or creates one session directory and builds the session's
// runtime context, for the primary session (the runtime builder) and for every
// sub-agent session (the sub-agent's home preparation) alike; everything that differs
// comes from the options.
//
// Two halves, always in this order. The directory half (here) makes the directory and
// its standard files exist and agree: the session lock taken, the plan journal
// replayed, unanswered tool calls answered, statistics loaded, the artifact counter
// set. The context half (runtime/context_build) loads or creates the stores and
// services, assembles the context and logs the resolved tool surface.
//
// A failed start-up returns its step's error; what was already written to disk (files
// created, a replayed journal, an appended repair, `stats.json`) stays and a later
// start-up finds it in place.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/fileops.h"
#include "core/cancel.h"
#include "core/config/agent_config.h"
#include "core/llm/image_capability.h"
#include "core/prompt/inputs.h"
#include "core/tools/resource_registry.h"
#include "core/session/event_log.h"
#include "core/session/paths.h"
#include "core/session/server_window.h"
#include "core/session/session_lock.h"
#include "core/session/usage_ledger.h"
#include "core/tools/surface.h"
#include "core/ui/sink.h"

namespace vesk::async {
class BlockingPool;
}
namespace vesk::llm {
class ModelProvider;
}
namespace vesk::tools {
class ReadOnlyVfs;
}
namespace vesk::sandbox {
class LauncherCheck;
}

namespace vesk::runtime {

struct SessionContext;
class HostSessionObject;
class HostPrefixObject;

// The notice a primary session shows when its frozen capabilities take no images.
inline constexpr std::string_view kImageInputNotice =
    "This session's model does not declare image input: Read treats image files as text. Use "
    "a vision model (e.g. deepseek-v4-flash-vision-exp) or set [provider] image_input = \"on\" "
    "in .veskrc for a new session.";

// Everything a caller hands to start-up. Start-up keeps what the session needs.
struct SessionInitOptions {
  config::AgentConfig config;
  std::filesystem::path home;  // base of the layouts, user instruction files, image store
  std::filesystem::path cwd;
  std::string session_id;
  std::string endpoint;           // "{base url}/chat/completions"
  std::string origin_session_id;  // a sub-agent session receives its parent's
  std::vector<tools::ResourceHandlerRef> resource_handlers;  // after the built-in ones
  std::vector<prompt::SkillSourceRef> skill_sources;
  std::vector<prompt::RuntimeSkill> inline_skills;
  std::shared_ptr<const std::vector<tools::CustomToolDefinition>> custom_tools;  // null: none
  std::optional<session::SessionPaths> paths;  // absent: built from home, cwd, id and layout
  // The session's lock when the caller holds it already (a session it has just made);
  // else start-up takes it.
  session::SessionLock lock;
  ui::UiSinkRef ui = ui::null_ui_sink();
  CancelToken cancel;
  InterruptFlag interrupt = make_interrupt_flag();
  std::shared_ptr<llm::ModelProvider> provider;
  // The default image capability of a model id. Empty: the provider's
  // `provider_image_capability` answers (no provider: no vision models).
  llm::DefaultImageCapability default_image_capability;
  session::UsageLedgerHandle usage;  // absent: this session's own `usage.jsonl`
  // The window of the run the session belongs to; absent: the session's own
  // `server-window.json`.
  std::shared_ptr<session::LearnedWindow> server_window;
  std::shared_ptr<const tools::ReadOnlyVfs> vfs;
  std::shared_ptr<const sandbox::LauncherCheck> launcher_check;  // see SessionContext
  std::shared_ptr<const tools::ResourceRegistry> resources;      // absent: built
  std::shared_ptr<const prompt::PromptContext> prompt_inputs;    // absent: built
  std::shared_ptr<HostSessionObject> host_session_object;
  std::shared_ptr<HostPrefixObject> host_prefix_object;
  // Receives the streamed output of this session's sub-agents (see SessionContext).
  std::shared_ptr<const std::function<void(std::string_view label, int kind,
                                           std::string_view delta)>>
      sub_agent_progress;
  bool is_sub_agent = false;
  prompt::SkillDiscoveryPolicy skill_discovery_policy = prompt::SkillDiscoveryPolicy::Defaults;
  session::SessionLayout session_layout = session::SessionLayout::Project;

  // Environment of the process. The pool runs the directory half's file work and the
  // stores' writes (null: on the calling thread); the context keeps it alive.
  std::shared_ptr<async::BlockingPool> blocking_pool;
  std::shared_ptr<base::FileOps> file_ops = base::real_file_ops();
  session::EventLogWriterOptions event_log_options;
  std::shared_ptr<session::Console> console = session::process_console();
};

struct SessionInitResult {
  session::SessionPaths paths;
  std::shared_ptr<SessionContext> context;
  // True exactly when the session's `events.jsonl` did not exist when start-up began.
  bool is_new = false;
};

// Opens or creates the session and builds its context; blocks until done. Errors: the
// failing step's error unchanged, among them "refusing session file {path}: ..." for a
// link or anything else but a regular file or a directory in the session directory
// (session::check_session_files), "session {id} is in use by another vesk
// (...)" while another process or context holds the session, "failed to read stats
// {path}: {error}" and "corrupt stats {path}: {error}".
Result<SessionInitResult> init_session(SessionInitOptions options);

// The statistics text of a new session (without its newline).
std::string initial_stats_text();

}  // namespace vesk::runtime
