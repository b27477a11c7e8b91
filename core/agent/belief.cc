/*
 * Keeps alpha and beta equal to their starting values plus the pairs still in the window, so
 * value() needs no loop over them. Decay and reset both empty the window, and later updates add to
 * the totals they leave.
 */
#include "core/agent/belief.h"

#include <cmath>

namespace vesk::agent {

ReliabilityBelief ReliabilityBelief::from_config(const config::AgentConfig& config) {
  return ReliabilityBelief{.pairs = {},
                           .window = config.belief_window,
                           .alpha = config.belief_prior_alpha,
                           .beta = config.belief_prior_beta,
                           .alpha_prior = config.belief_prior_alpha,
                           .beta_prior = config.belief_prior_beta};
}

double ReliabilityBelief::value() const { return alpha / (alpha + beta); }

void update_belief(ReliabilityBelief& belief, std::span<const tools::ToolSignal> signals) {
  double s = 0.0;
  for (const tools::ToolSignal& signal : signals) {
    if (!std::isnan(signal.severity) && signal.severity > s) s = signal.severity;
  }
  // The emptiness test is needed for a window of 0, where front() would otherwise read an empty
  // deque.
  if (!belief.pairs.empty() && belief.pairs.size() >= belief.window) {
    const auto [a, b] = belief.pairs.front();
    belief.pairs.pop_front();
    belief.alpha -= a;
    belief.beta -= b;
  }
  belief.alpha += 1.0 - s;
  belief.beta += s;
  belief.pairs.emplace_back(1.0 - s, s);
}

void decay_belief(ReliabilityBelief& belief, double decay) {
  belief.alpha = decay * belief.alpha + (1.0 - decay) * belief.alpha_prior;
  belief.beta = decay * belief.beta + (1.0 - decay) * belief.beta_prior;
  // The totals no longer hold these pairs at full weight, so subtracting them later would take out
  // too much.
  belief.pairs.clear();
}

void reset_belief(ReliabilityBelief& belief) {
  belief.pairs.clear();
  belief.alpha = belief.alpha_prior;
  belief.beta = belief.beta_prior;
}

}  // namespace vesk::agent
