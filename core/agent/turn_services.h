// The session's own services for the turn loop: the model request through the model
// client, and the parts of context assembly, compaction, plan and todo that the loop
// reads.
//
// Stand-ins, each replaced by the issue that builds its subsystem: in-turn compaction
// (never compacts) and the provider usage baseline (not recorded).
#pragma once

#include <memory>
#include <vector>

#include "core/agent/sub_coordinator.h"
#include "core/agent/turn.h"
#include "core/tools/runner.h"

namespace vesk::agent {

// The active conversation: the stored messages from the compaction state's
// `active_start` on.
Result<std::vector<Json>> load_active_conversation(const runtime::SessionContext& session);

// How a request of the agent is opened through the session's model client.
OpenRequest chat_request_opener(const AgentContext& ctx, std::vector<Json> messages,
                                const RequestPrefix& prefix);

// The services of a running session; the decision after a batch is the turn engine's
// own and comes from subclasses until it lands here.
class SessionTurnServices : public TurnServices {
 public:
  // The tool batch of the session (see tool_batch.h), with the sub-agent executor and
  // the image reader set below.
  Status run_tool_batch(AgentContext& ctx, std::vector<llm::ToolCall> calls,
                        std::vector<std::string>& notices, ReliabilityBelief* belief) override;
  Result<std::vector<Json>> load_active_conversation(AgentContext& ctx) override;
  std::expected<RequestPrefix, RequestError> build_request_prefix(AgentContext& ctx) override;
  std::expected<bool, RequestError> compact_in_turn(AgentContext& ctx, std::string_view trigger,
                                                    std::vector<Json>& messages,
                                                    RequestPrefix& prefix) override;
  void record_provider_usage_baseline(AgentContext& ctx, const session::TokenUsage& usage) override;
  Status replay_plan_journal(AgentContext& ctx) override;
  Result<bool> append_turn_message(AgentContext& ctx, std::vector<Json>& messages) override;
  void publish_stats_snapshot(AgentContext& ctx, double belief) override;
  OpenRequest request_opener(AgentContext& ctx, std::vector<Json> messages,
                             const RequestPrefix& prefix) override;

  // Starts the sub-agents of the batches' jobs; null: each batch makes its own from a
  // copy of the turn's settings (`share_agent_config`).
  std::shared_ptr<SubAgentExecutor> sub_agents;
  // Reads the images of Read calls; null: every Read is read as text. Must outlive the
  // services.
  tools::ImageReader* images = nullptr;
};

}  // namespace vesk::agent
