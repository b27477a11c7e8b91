// The session's own services for the turn loop: the model request through the model
// client, and the parts of context assembly, compaction, plan and todo that the loop
// reads.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "core/agent/compactor.h"
#include "core/agent/decision.h"
#include "core/agent/sub_coordinator.h"
#include "core/agent/turn.h"
#include "core/tools/runner.h"

namespace vesk::agent {

// How a request of the agent is opened through the session's model client.
OpenRequest chat_request_opener(const AgentContext& ctx, const PendingRequest& request,
                                const RequestPrefix& prefix);

// The services of a running session.
class SessionTurnServices : public TurnServices {
 public:
  // The tool batch of the session (see tool_batch.h), with the sub-agent executor and
  // the image reader set below.
  Status run_tool_batch(AgentContext& ctx, std::vector<llm::ToolCall> calls,
                        std::vector<std::string>& notices, ReliabilityBelief* belief) override;
  Result<session::MessageList> load_active_conversation(AgentContext& ctx) override;
  std::expected<RequestPrefix, RequestError> build_request_prefix(AgentContext& ctx) override;
  std::expected<bool, RequestError> compact_in_turn(AgentContext& ctx, std::string_view trigger,
                                                    session::MessageList& messages,
                                                    RequestPrefix& prefix,
                                                    const PendingRequest& pending) override;
  void record_provider_usage_baseline(AgentContext& ctx, const session::TokenUsage& usage) override;
  Status replay_plan_journal(AgentContext& ctx) override;
  Result<bool> append_turn_message(AgentContext& ctx, session::MessageList& messages) override;
  void publish_stats_snapshot(AgentContext& ctx, double belief) override;
  OpenRequest request_opener(AgentContext& ctx, const PendingRequest& request,
                             const RequestPrefix& prefix) override;
  // The DecisionEngine: evidence, rollback of edited files (from the snapshot history's
  // baselines), re-plan through `replanner`, hand-over or abort.
  Result<std::optional<TurnOutcome>> decide_after_batch(AgentContext& ctx,
                                                        ReliabilityBelief* belief) override;
  double belief_value(const ReliabilityBelief* belief) const override;
  // Calls `at_read` when it is set.
  void reached(AgentContext& ctx, Read point) override;

  // Starts the sub-agents of the batches' jobs; null: each batch makes its own from a
  // copy of the turn's settings (`share_agent_config`).
  std::shared_ptr<SubAgentExecutor> sub_agents;
  // Reads the images of Read calls; null: the session's file image reader, within the
  // image limits of the session's model (none: every Read is read as text).
  std::shared_ptr<tools::ImageReader> images;
  // Re-plans a stuck turn; null: through a fresh sub-agent (SessionReplanner).
  std::shared_ptr<Replanner> replanner;
  // Called where the turn has read a refusal or an answer (TurnServices::reached); null:
  // nothing. A seam for tests.
  std::function<void(AgentContext&, Read)> at_read;
};

}  // namespace vesk::agent
