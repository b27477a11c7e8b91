// One turn of one agent: the user's prompt is recorded, then model request, streamed
// answer, assistant message and tool batch repeat until the model ends the turn, the
// iteration limit is reached, the user interrupts, the decision step stops the turn or
// an error ends it. The main agent and every sub-agent run the same loop.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent/context.h"
#include "core/agent/input_budget.h"
#include "core/agent/stream.h"
#include "core/base/error.h"
#include "core/session/stored_message.h"

namespace vesk::llm {
class WireMessages;  // core/llm/projection.h
}

namespace vesk::agent {

using Json = nlohmann::json;

struct ReliabilityBelief;  // the main agent's belief window, kept across turns

// How a turn ended when it did not fail.
struct TurnOutcome {
  enum class Kind : uint8_t { Completed, Interrupted, MaxTurnsExceeded, Stopped };
  Kind kind = Kind::Completed;
  std::string message;  // Stopped only: "stop: {reason}", "aborted by DecisionEngine", ...

  // "ok", "interrupted", "max_turns_exceeded" or "failed".
  std::string_view status_word() const;
  bool operator==(const TurnOutcome&) const = default;
};

struct TurnResult {
  TurnOutcome outcome;
  std::vector<std::string> notices;  // the batches' short texts, shown after the turn
};

// The system prompt and tool definitions a request starts with.
struct RequestPrefix {
  std::string system_prompt;
  llm::ToolDefinitions tools;  // shared with the requests that start with it
  // prefix_digest of the two, when the builder computed it; empty: not known yet.
  std::string digest{};
};

// A request the turn is about to send: the working messages after the earlier-image
// demotion, and its estimate with the request prefix (estimate_request_tokens).
struct PendingRequest {
  session::MessageList messages;
  uint64_t estimate = 0;
  // The messages led by the prefix's system prompt, planned for the wire once: the
  // estimate measured it and the request body is written from it.
  std::shared_ptr<const llm::WireMessages> wire{};
};

// The pending request of `messages` with `prefix`, or the estimate's error.
Result<PendingRequest> prepare_request(const session::MessageList& messages,
                                       const RequestPrefix& prefix);

// What the loop uses of the subsystems around it: the active conversation, the request
// prefix and in-turn compaction, the plan journal and the todo projection, the tool
// batch and the decision after it, and the model request itself. `SessionTurnServices`
// is the session's own implementation.
class TurnServices {
 public:
  virtual ~TurnServices() = default;

  virtual Result<session::MessageList> load_active_conversation(AgentContext& ctx) = 0;
  // May fail with an Interrupted request error.
  virtual std::expected<RequestPrefix, RequestError> build_request_prefix(AgentContext& ctx) = 0;
  // Runs the compaction decision (and the compaction when due) for `trigger` ("auto",
  // "preflight", "overflow") unless the turn already compacted; `pending` is the request
  // of `messages` that the turn is about to send. When it compacted: the flag is set,
  // `prefix` rebuilt, `messages` reloaded with the todo projection brought up to date.
  // Returns whether it compacted; an interrupted compaction is an Interrupted error.
  virtual std::expected<bool, RequestError> compact_in_turn(AgentContext& ctx,
                                                            std::string_view trigger,
                                                            session::MessageList& messages,
                                                            RequestPrefix& prefix,
                                                            const PendingRequest& pending) = 0;
  virtual void record_provider_usage_baseline(AgentContext& ctx,
                                              const session::TokenUsage& usage) = 0;
  virtual Status replay_plan_journal(AgentContext& ctx) = 0;
  // Brings the conversation's todo projection up to the persisted revision; returns
  // whether it appended a sync message (also pushed onto `messages`).
  virtual Result<bool> append_turn_message(AgentContext& ctx, session::MessageList& messages) = 0;
  // Runs the calls of one response and records their results.
  virtual Status run_tool_batch(AgentContext& ctx, std::vector<llm::ToolCall> calls,
                                std::vector<std::string>& notices, ReliabilityBelief* belief) = 0;
  // The decision after a batch of a response that asked for tools: nothing to go on, or
  // the outcome that ends the turn.
  virtual Result<std::optional<TurnOutcome>> decide_after_batch(AgentContext& ctx,
                                                                ReliabilityBelief* belief) = 0;
  // Shows the statistics with the model's display name and the current belief.
  virtual void publish_stats_snapshot(AgentContext& ctx, double belief) = 0;
  // The current belief of a window (alpha / (alpha + beta)); 0 without one.
  virtual double belief_value(const ReliabilityBelief* belief) const = 0;
  // How `request` with `prefix` is opened.
  virtual OpenRequest request_opener(AgentContext& ctx, const PendingRequest& request,
                                     const RequestPrefix& prefix) = 0;

  // Where the turn has read what the server sent and not yet acted on it: the moments an
  // interrupt may come between (the user's Ctrl+C a few milliseconds after the answer).
  enum class Read : uint8_t {
    refusal,  // a refusal as too long, before anything is built or sent again
    answer,   // an answer (or the part of one an interrupt ended), before it is stored
  };
  // Called at each; nothing by default. A seam for tests, which meet the race there.
  virtual void reached(AgentContext& /*ctx*/, Read /*point*/) {}
};

// Runs one turn on `ctx` with `prompt`. A failed turn is an error; interrupted,
// stopped and over-limit turns are outcomes. A context may run turn after turn: each
// starts from reset_turn_state.
Result<TurnResult> run_turn_loop(AgentContext& ctx, std::string_view prompt,
                                 ReliabilityBelief* belief, TurnServices& services);

// Empties everything a turn of `ctx` keeps (the turn's texts, flags and counters, the
// decision engine's state with the trajectory, the storm breaker's ring, the session's
// this-turn image set) and stores `prompt`.
void reset_turn_state(AgentContext& ctx, std::string_view prompt);

}  // namespace vesk::agent
