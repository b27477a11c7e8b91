// The session context: the one record through which everything that works on a
// session reaches it (the orchestrator and each turn, tool batches and the tool
// context derived from them, compaction, sub-agent starts).
//
// Session start-up (`runtime::init_session`) builds it once, fills every member and
// hands out a shared handle; nothing replaces a member afterwards. Members are plain
// values fixed at start-up or shared handles on stores and services that carry their
// own locks; the record itself has no lock. The working-state members at the end are
// created empty and belong to the subsystems named beside them.
//
// The context also holds the session lock: while any holder keeps the context, no
// other process or context can open the same session directory.
//
// Ownership. The context lives as long as its last `SessionContextRef`: the runtime
// handle and the orchestrator of a primary session, the sub-agent job of a sub-agent
// session, and every turn, tool batch, compaction and pool job that copied the
// reference while it runs. A member held by value belongs to the context and ends with
// it. Every shared member is marked with who else holds it:
//   [caller]  handed in by whoever started the session (the runtime builder, or the
//             parent session, which passes on its own to its sub-agents) and shared
//             with it; it lives as long as its last holder.
//   [derived] made at start-up and copied into the short-lived contexts built from this
//             one (tool contexts, the model client's stream context, compaction's
//             request); such a copy can outlive the context by the rest of a tool
//             thread that was given up at its deadline.
//   [alone]   held by the context only; a pointer because start-up makes it before the
//             context exists, or because contexts assembled by tests leave it null.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/async/fair_mutex.h"
#include "core/base/fileops.h"
#include "core/base/redact.h"
#include "core/cancel.h"
#include "core/config/agent_config.h"
#include "core/llm/client.h"
#include "core/llm/image_capability.h"
#include "core/llm/image_projection.h"
#include "core/prompt/inputs.h"
#include "core/tools/resource_registry.h"
#include "core/session/compaction.h"
#include "core/session/event_log.h"
#include "core/session/events.h"
#include "core/session/image_cache.h"
#include "core/session/paths.h"
#include "core/session/plan.h"
#include "core/session/server_window.h"
#include "core/session/session_lock.h"
#include "core/session/state_file.h"
#include "core/session/stats.h"
#include "core/session/conversation_store.h"
#include "core/session/todo.h"
#include "core/session/usage.h"
#include "core/session/usage_ledger.h"
#include "core/tools/artifacts.h"
#include "core/tools/file_state.h"
#include "core/tools/read_ledger.h"
#include "core/tools/surface.h"
#include "core/ui/sink.h"

namespace vesk::async {
class BlockingPool;
}
namespace vesk::llm {
class ModelProvider;
}  // namespace vesk::llm
namespace vesk::agent {
struct PrefixRecord;  // the session's cached request prefix
}
namespace vesk::tools {
class ReadOnlyVfs;  // a read-only virtual file system injected by the host
}  // namespace vesk::tools
namespace vesk::sandbox {
class LauncherCheck;  // core/sandbox/sandbox_check.h
}  // namespace vesk::sandbox

namespace vesk::runtime {

// Host objects that are only carried along: the first stays with the primary session,
// the second is handed on to sub-agent sessions and consulted by the request-prefix
// builder. Their operations belong to the host interfaces that use them.
class HostSessionObject;
class HostPrefixObject;

// Receives each streamed piece of a sub-agent's output: the sub-agent's id, the kind (0
// thinking, 1 text) and the delta, on the thread that delivered it.
using SubAgentProgress =
    std::function<void(std::string_view label, int kind, std::string_view delta)>;

// ---- Working state, created empty at start-up ---------------------------------------

// The cached request prefix (at most one per session).
struct PrefixCache {
  std::mutex mu;  // guards record; held briefly, never across a wait
  std::shared_ptr<const agent::PrefixRecord> record;
};

// Legacy messages that compaction set aside for the next projection.
struct DeferredLegacyMessages {
  std::mutex mu;  // guards messages
  std::vector<session::JsonValue> messages;
};

// ---- The context ----------------------------------------------------------------------

struct SessionContext {
  SessionContext() = default;
  // The end of a session: its event-log writer is drained (bounded by the flush deadline)
  // before the members go, so that the session lock, released last, is only given up once
  // the session's events are in the file; a reopening of the session then never sees old
  // events land after its own.
  ~SessionContext() {
    if (events.event_log) {
      (void)session::drain_event_log_writer(*events.event_log, events.timings.flush_deadline);
    }
  }
  SessionContext(const SessionContext&) = delete;
  SessionContext& operator=(const SessionContext&) = delete;

  // The usage kind of this session's model requests.
  session::UsageKind usage_kind() const {
    return is_sub_agent ? session::UsageKind::SubAgent : session::UsageKind::Agent;
  }

  // Identity and settings: values fixed at start-up.
  config::AgentConfig config;  // `session` set to the session id
  config::ToolSettings tool_settings;
  std::string session_id;
  std::string origin_session_id;
  std::string endpoint;
  std::filesystem::path cwd;
  std::filesystem::path home;
  tools::AgentRole role = tools::AgentRole::Primary;
  tools::FilesystemBackend filesystem_backend = tools::FilesystemBackend::Local;
  config::EditMode surface_edit_mode = config::EditMode::Hashline;
  bool is_sub_agent = false;
  session::SessionLayout session_layout = session::SessionLayout::Project;
  session::SessionPaths paths;

  // Held for the life of the context; declared early so that it is released last.
  session::SessionLock lock;
  // [caller] Runs the stores' blocking file work (may be null: on the caller's thread).
  // Shared with the sub-agent contexts. Declared before the stores that keep a raw
  // pointer to it, so that it outlives them. The runtime keeps its own handle, so the
  // last context handle dropped by a pool job never destroys (and joins) the pool from
  // inside it.
  std::shared_ptr<async::BlockingPool> blocking_pool;
  // [caller] Shared with the stores, tool contexts and sub-agent contexts.
  std::shared_ptr<base::FileOps> file_ops;

  // Services of the caller.
  std::shared_ptr<llm::ModelProvider> provider;  // [caller] also in sub-agents, stream contexts
  ui::UiSinkRef ui;  // [caller] the runtime's forwarding sink, or the sub-agent sink its job made
  CancelToken cancel;  // a handle on a token of the caller's tree
  InterruptFlag interrupt;  // [caller] one flag for the session and all its sub-agents
  std::shared_ptr<const tools::ReadOnlyVfs> vfs;  // [caller] also in sub-agents, tool contexts
  // [caller] Inside the sandbox: the launcher's check after each call that may write or
  // run a program; also in sub-agents and tool contexts (null elsewhere).
  std::shared_ptr<const sandbox::LauncherCheck> launcher_check;
  std::shared_ptr<HostSessionObject> host_session_object;  // [caller] primary session only
  std::shared_ptr<HostPrefixObject> host_prefix_object;    // [caller] also in sub-agents
  // [caller] The host's; handed to this session's sub-agents, which report their
  // streamed thinking and text through it.
  std::shared_ptr<const SubAgentProgress> sub_agent_progress;

  // Stores of the session.
  // On conversation.jsonl, with the run's secrets: start-up replaces this empty one.
  session::ConversationStore conversation{std::string(), base::SecretMask()};
  std::shared_ptr<session::StatsStore> stats;  // [alone] made by the directory half
  // [caller] for a sub-agent (its parent's journal), else [derived]: stream contexts.
  session::UsageLedgerHandle usage;
  std::shared_ptr<tools::ArtifactStore> artifacts;  // [derived] tool contexts
  std::shared_ptr<session::TodoStore> todos;        // [derived] tool contexts
  std::shared_ptr<session::PlanStore> plans;        // [derived] tool contexts
  // [derived] One latch that the plan, todo and compaction stores hold too.
  session::PersistenceFaultLatch persistence_fault;
  std::shared_ptr<tools::FileState> file_state;  // [derived] tool contexts, rollback baselines
  std::shared_ptr<session::CompactionRecord> compaction;  // [alone]
  // [caller] for a sub-agent (its run's window, lowered to what its own file knows), else
  // [alone]: the context window the model server showed to the run.
  std::shared_ptr<session::LearnedWindow> server_window;
  // The event log (`events.event_log` absent when `log_events` is off) with the
  // producer side's one-time warning flag and the stream flush clock. The writer is
  // drained when the context ends (see the destructor).
  session::EventLogContext events;

  // Resolved inputs (never changed after start-up; read without locks). Those marked
  // [caller] are handed in (a sub-agent gets its parent's) or, when absent, built at
  // start-up; all are also in the tool contexts.
  std::shared_ptr<const tools::ResourceRegistry> resources;      // [caller]
  std::shared_ptr<const prompt::PromptContext> prompt_inputs;    // [caller]
  std::shared_ptr<const tools::ResolvedToolSurface> surface;     // [derived]
  std::shared_ptr<const tools::CapabilityResolution> capability_bindings;        // [derived]
  std::shared_ptr<const std::vector<tools::CustomToolDefinition>> custom_tools;  // [caller]
  // [derived] stream contexts, compaction's request.
  std::shared_ptr<const llm::SessionModelCapabilities> model_capabilities;
  std::shared_ptr<session::ImageStore> images;  // [derived] tool and stream contexts

  // Working state; the shared members are all [derived]. Handed to every tool context:
  // read_ledger, file_change_counter (the mutation counter, raised after each successful
  // mutating tool call) and compaction_counter (the context counter: the compaction
  // record's shared projection generation, held by the record too). turn_images goes to
  // the tool runner and, with image_notices, to the stream contexts and compaction's
  // request.
  std::shared_ptr<llm::ThisTurnImages> turn_images;
  std::shared_ptr<llm::ImageNoticeSet> image_notices;  // ids whose "unavailable" notice was shown
  std::shared_ptr<tools::ReadObservationLedger> read_ledger;
  std::shared_ptr<std::atomic<uint64_t>> file_change_counter;
  std::shared_ptr<std::atomic<uint64_t>> compaction_counter;
  // Turn engine and context assembly only; owned by the context.
  PrefixCache prefix_cache;
  DeferredLegacyMessages deferred_legacy_messages;
  session::WindowCuts window_cuts;  // what a learned window cut of the stored messages
  std::atomic<uint64_t> rollback_restores{0};  // files restored by rollbacks
  std::atomic<uint32_t> scavenge_passes{0};    // passes that looked for tool calls written as text
  async::FairMutex prefix_build_lock;          // held for a whole prefix build (across waits)
  async::FairMutex compaction_lock;            // held for a whole compaction run (across waits)
  // [derived] The main agent's (a sub-agent's stays unused); see llm/client.h. Also in the
  // primary session's stream contexts.
  std::shared_ptr<llm::RequestBaseline> request_baseline;
};

using SessionContextRef = std::shared_ptr<SessionContext>;

}  // namespace vesk::runtime
