// The session's own services for the turn loop: the model request through the model
// client, and the parts of context assembly, compaction, plan and todo that the loop
// reads.
//
// Stand-ins, each replaced by the issue that builds its subsystem: the request prefix
// (a short fixed system prompt with the surface's tool definitions; no prefix
// snapshot), in-turn compaction (never compacts), the provider usage baseline (not
// recorded), the todo projection (no sync message), the statistics snapshot shown to the
// user (not shown). The plan journal is replayed at every turn start.
#pragma once

#include <memory>
#include <vector>

#include "core/agent/turn.h"

namespace vesk::agent {

// The active conversation: the stored messages from the compaction state's
// `active_start` on.
Result<std::vector<Json>> load_active_conversation(const runtime::SessionContext& session);

// How a request of the agent is opened through the session's model client.
OpenRequest chat_request_opener(const AgentContext& ctx, std::vector<Json> messages,
                                const RequestPrefix& prefix);

// The services of a running session; the tool batch and the decision after it are the
// turn engine's own and come from subclasses until they land here.
class SessionTurnServices : public TurnServices {
 public:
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
};

}  // namespace vesk::agent
