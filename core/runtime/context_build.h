// The context half of session start-up: loads or creates the session's stores and
// services, assembles the SessionContext and logs the resolved tool surface. Called by
// `init_session` once the directory half has settled the directory.
#pragma once

#include <memory>

#include "core/base/error.h"
#include "core/base/redact.h"
#include "core/config/agent_config.h"
#include "core/runtime/session.h"
#include "core/runtime/session_init.h"
#include "core/session/paths.h"
#include "core/session/session_lock.h"
#include "core/session/stats.h"
#include "core/session/conversation_store.h"
#include "core/tools/artifacts.h"
#include "core/tools/surface.h"

namespace vesk::runtime {

// What the directory half hands over.
struct SettledSession {
  session::SessionPaths paths;
  config::AgentConfig config;  // the session's copy, `session` set to the id
  config::ToolSettings tool_settings;
  tools::SurfaceResolution surface;
  session::SessionLock lock;
  session::ConversationStore conversation{std::string(), base::SecretMask()};
  std::shared_ptr<session::StatsStore> stats;
  std::shared_ptr<tools::ArtifactStore> artifacts;
};

// Builds the context from the caller's options and the settled directory, logs
// `tool_surface` and `tool_capability_resolution`, and shows the image-input notice
// for a primary session whose model takes no images. Errors: the todo state's, the
// prompt inputs', the resource registration's, the compaction record's and the model
// capabilities' errors, unchanged.
Result<SessionContextRef> build_session_context(SessionInitOptions& options,
                                                SettledSession settled);

}  // namespace vesk::runtime
