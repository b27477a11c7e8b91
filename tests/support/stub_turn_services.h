// The session's turn services with the tool batch and the decision after it stubbed
// out, for tests of the other parts of a turn: a batch does nothing, the decision
// never ends the turn, and the belief reads as 0.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/agent/turn_services.h"

namespace vesk::test_support {

class StubTurnServices : public agent::SessionTurnServices {
 public:
  Status run_tool_batch(agent::AgentContext&, std::vector<llm::ToolCall>, std::vector<std::string>&,
                        agent::ReliabilityBelief*) override {
    return {};
  }
  Result<std::optional<agent::TurnOutcome>> decide_after_batch(agent::AgentContext&,
                                                               agent::ReliabilityBelief*) override {
    return std::optional<agent::TurnOutcome>();
  }
  double belief_value(const agent::ReliabilityBelief*) const override { return 0; }
};

}  // namespace vesk::test_support
