// The reliability belief: a running estimate of how reliably the agent's recent tool
// calls went. Each tool result adds one (success, failure) pair weighed by the worst
// severity among its signals; the belief is alpha / (alpha + beta) over a sliding
// window, starting from the priors (0.75 with the defaults 3.0 and 1.0).
//
// Kept by the orchestrator for the whole runtime and lent to each turn; touched only
// by the turn that holds it and by the orchestrator between turns.
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <utility>

#include "core/config/agent_config.h"
#include "core/tools/tool_signal.h"

namespace vesk::agent {

struct ReliabilityBelief {
  std::deque<std::pair<double, double>> pairs{};  // (success, failure), oldest first
  uint64_t window = 16;
  double alpha = 3.0;
  double beta = 1.0;
  double alpha_prior = 3.0;
  double beta_prior = 1.0;

  // A belief at its priors with an empty window, from the settings.
  static ReliabilityBelief from_config(const config::AgentConfig& config);
  // alpha / (alpha + beta).
  double value() const;
};

// Adds one tool result: s = the largest severity among `signals` (0 without any; a
// severity that is not a number is ignored), the pair (1 - s, s), pushing out the
// oldest pair once the window is full.
void update_belief(ReliabilityBelief& belief, std::span<const tools::ToolSignal> signals);

// At the start of a user turn: alpha and beta move toward their priors by the factor
// `decay` (alpha := d * alpha + (1 - d) * prior) and the window is emptied.
void decay_belief(ReliabilityBelief& belief, double decay);

// Back to the priors with an empty window (after a re-plan produced a plan).
void reset_belief(ReliabilityBelief& belief);

}  // namespace vesk::agent
