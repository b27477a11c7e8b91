#include "core/tools/result.h"

#include <gtest/gtest.h>

namespace vesk::tools {
namespace {

using K = ToolFailureKind;

TEST(ClassifyToolFailure, FirstMatchingRuleWins) {
  struct Case {
    const char* text;
    std::optional<int32_t> exit;
    K want;
  };
  const Case cases[] = {
      {"command timed out", 1, K::Timeout},  // time-out phrases before the exit code
      {"TIMEOUT reached", std::nullopt, K::Timeout},
      {"permission denied", 130, K::Aborted},
      {"stale anchor", 2, K::ProcessFailed},
      {"stale anchor", 0, K::StaleTag},
      {"blocked by the safety policy", std::nullopt, K::SafetyBlocked},
      {"Error: Invalid tag 12AB", std::nullopt, K::StaleTag},
      {"the match is Ambiguous", std::nullopt, K::AmbiguousMatch},
      {"path lies outside the tree", std::nullopt, K::PathOutOfScope},
      {"Error: no path provided", std::nullopt, K::ArgumentInvalid},
      {"custom tool x interrupted", std::nullopt, K::Aborted},
      {"Error: no Python script provided", std::nullopt, K::Unknown},
      {"ÉCHEC: STALE", std::nullopt, K::StaleTag},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_tool_failure(c.text, c.exit), c.want) << c.text;
  }
}

TEST(ClassifyToolOutcome, ProcessStatusDecidesBeforeTheText) {
  using P = ProcessStatus;
  EXPECT_EQ(classify_tool_outcome("ok", std::nullopt, P{P::Kind::TimedOut, -1}),
            ToolStatus::failed(K::Timeout));
  EXPECT_EQ(classify_tool_outcome("timed out", std::nullopt, P{P::Kind::Signaled, 9}),
            ToolStatus::failed(K::ProcessFailed));
  EXPECT_EQ(classify_tool_outcome("", std::nullopt, P{P::Kind::Interrupted, -1}),
            ToolStatus::interrupted());
  EXPECT_EQ(classify_tool_outcome("stale", -1, P{P::Kind::Exited, -1}),
            ToolStatus::failed(K::ProcessFailed));
  EXPECT_EQ(classify_tool_outcome("custom tool x interrupted", std::nullopt, std::nullopt),
            ToolStatus::interrupted());
  EXPECT_EQ(classify_tool_outcome("task aborted", std::nullopt, std::nullopt),
            ToolStatus::failed(K::Aborted));
  EXPECT_EQ(classify_tool_outcome("stale", 0, P{P::Kind::Exited, 0}),
            ToolStatus::failed(K::StaleTag));
}

}  // namespace
}  // namespace vesk::tools
