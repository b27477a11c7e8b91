// The orchestrator: the one task that does the main agent's work. It takes the runtime
// handle's commands one at a time, in arrival order, so turns, model switches and
// manual compactions never overlap. For a turn it frames the turn loop: opens the
// turn's stream, records the turn in the event log, decays the reliability belief,
// publishes statistics, resolves the model, runs the loop, classifies a failure,
// gathers the turn's usage and answers with a `TurnResult`. It ends when the root
// cancellation token is cancelled or no command can arrive any more, flushing the
// event log and the statistics on its way out.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/agent/belief.h"
#include "core/agent/compactor.h"
#include "core/agent/turn.h"
#include "core/async/channel.h"
#include "core/base/error.h"
#include "core/runtime/handle.h"
#include "core/runtime/session.h"
#include "core/runtime/task.h"
#include "core/session/stats.h"
#include "core/ui/sink.h"

namespace vesk::agent {

// The turn engine's loop as the orchestrator calls it; `run_turn_loop` in a session.
using TurnLoop = std::function<Result<TurnResult>(
    AgentContext& ctx, std::string_view prompt, ReliabilityBelief* belief, TurnServices& services)>;

// A manual compaction of the main session with the current model.
using ManualCompaction = std::function<Result<runtime::CompactReply>(
    runtime::SessionContext& session, const llm::ResolvedModel& model)>;

struct OrchestratorState {
  // The main agent's session: settings, stores, UiSink, root token, fault latch.
  runtime::SessionContextRef context;
  async::Receiver<runtime::RuntimeCommand> commands;
  // What the turn loop uses of the session; shared with nothing else.
  std::shared_ptr<TurnServices> services;
  ReliabilityBelief belief{};
  std::optional<std::string> forced_model{};  // set by a model switch
  TurnLoop run_loop = run_turn_loop;
  ManualCompaction compact = run_manual_compaction;
};

// The task body: handles commands until shutdown. Every failure inside is reported
// through the session's UiSink and the replies, so the result is success.
Status run_orchestrator(OrchestratorState state);

// Runs `run_orchestrator` on a thread of its own, with the session's root token.
runtime::Task<Status> spawn_orchestrator(OrchestratorState state);

// ---- Turn errors ---------------------------------------------------------------------------

enum class ErrorCategory : uint8_t { Network, Auth, RateLimit, Parse, Tool, Internal };
enum class ErrorSeverity : uint8_t { Warning, Error };

// "Network", "Auth", "RateLimit", "Parse", "Tool", "Internal".
std::string_view error_category_name(ErrorCategory category);
// "Warning", "Error".
std::string_view error_severity_name(ErrorSeverity severity);

struct TurnErrorClass {
  ErrorCategory category = ErrorCategory::Internal;
  ErrorSeverity severity = ErrorSeverity::Error;
  bool operator==(const TurnErrorClass&) const = default;
};

// The category and severity of a failed turn: the HTTP status or connection failure
// of the root cause when it is one of the model client's, else the words of the
// error's own message (first match wins). A refusal of the request as too long for the
// context (an HTTP 400, or a text naming it) is Parse/Error.
TurnErrorClass classify_turn_error(const Error& error);

// ---- Statistics ----------------------------------------------------------------------------

// The values `on_stats` carries.
ui::StatsView stats_view(const session::Stats& stats, uint64_t max_context, double belief);

// Reads the session's statistics and calls `on_stats` of its UiSink once, titled with
// the model's display name. Writes nothing to disk.
void publish_stats_snapshot(const runtime::SessionContext& session, std::string_view title,
                            double belief);

}  // namespace vesk::agent
