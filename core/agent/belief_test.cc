/*
 * Checks the belief's arithmetic against hand-worked numbers, starting each test from the default
 * settings' priors of 3 and 1.
 */
#include "core/agent/belief.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace vesk::agent {
namespace {

using tools::ToolSignal;

// The worst severity is 1.0, so each use adds the pair (0, 1) and the 0.3 has no effect.
const std::vector<ToolSignal> kSevere{{.severity = 0.3}, {.severity = 1.0}};
const std::vector<ToolSignal> kClean{};

TEST(ReliabilityBelief, PriorsAndWorstSeverityPerResult) {
  auto b = ReliabilityBelief::from_config(config::AgentConfig{});
  EXPECT_DOUBLE_EQ(b.value(), 0.75);
  update_belief(b, kSevere);
  update_belief(b, kSevere);
  EXPECT_DOUBLE_EQ(b.value(), 0.5);  // 3 / 6
  update_belief(b, kSevere);
  EXPECT_DOUBLE_EQ(b.value(), 3.0 / 7.0);
  // A severity that is not a number counts as none.
  update_belief(b, std::vector<ToolSignal>{{.severity = std::nan("")}, {.severity = 0.25}});
  // Alpha is 3 + 0.75, and beta is 1 + 3 + 0.25.
  EXPECT_DOUBLE_EQ(b.alpha, 3.75);
  EXPECT_DOUBLE_EQ(b.beta, 4.25);
}

TEST(ReliabilityBelief, WindowPushesOutOldestPair) {
  auto b = ReliabilityBelief::from_config(config::AgentConfig{});
  update_belief(b, kSevere);  // the pair (0, 1) leaves with the seventeenth result
  // Fifteen clean results fill the window to 16 and the sixteenth evicts the severe pair, taking
  // beta from 2 back to 1.
  for (int i = 0; i < 16; ++i) update_belief(b, kClean);
  EXPECT_EQ(b.pairs.size(), 16u);
  EXPECT_DOUBLE_EQ(b.alpha, 3.0 + 16);
  EXPECT_DOUBLE_EQ(b.beta, 1.0);
  update_belief(b, kClean);
  EXPECT_DOUBLE_EQ(b.alpha, 3.0 + 16);
  EXPECT_EQ(b.pairs.size(), 16u);
}

TEST(ReliabilityBelief, DecayAndReset) {
  auto b = ReliabilityBelief::from_config(config::AgentConfig{});
  b.alpha = 3.0;
  b.beta = 5.0;
  b.pairs.emplace_back(0.0, 1.0);
  decay_belief(b, 0.6);
  EXPECT_DOUBLE_EQ(b.alpha, 3.0);
  // 0.6 * 5 + 0.4 * 1; alpha already sits at its prior, so it stays put.
  EXPECT_DOUBLE_EQ(b.beta, 3.4);
  EXPECT_TRUE(b.pairs.empty());
  update_belief(b, kSevere);
  reset_belief(b);
  EXPECT_DOUBLE_EQ(b.alpha, 3.0);
  EXPECT_DOUBLE_EQ(b.beta, 1.0);
  EXPECT_TRUE(b.pairs.empty());
}

}  // namespace
}  // namespace vesk::agent
