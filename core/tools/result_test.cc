/*
 * Pins the contract between failure wording and status, mostly as tables whose rows go through one
 * classifier call each. The tests build on each other: text and exit code give a failure kind, a
 * process status then takes part in choosing the full status, and a status finally becomes the
 * state and reason of an event. Statuses are compared whole, and their equality looks at the
 * failure kind only for Failed and at the block reason only for Blocked. The tests share no state.
 */
#include "core/tools/result.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>

#include "core/session/events.h"

namespace vesk::tools {
namespace {

using K = ToolFailureKind;

// Pairs of rows isolate one rule at a time: "stale anchor" is ProcessFailed with exit code 2 but
// StaleTag with 0, and swapping "stale" and "ambiguous" swaps the kind. A new phrase or a changed
// order in the classifier should get such a pair here.
TEST(ClassifyToolFailure, FirstMatchingRuleWins) {
  struct Case {
    const char* text;
    std::optional<int32_t> exit;
    K want;
  };
  const Case cases[] = {
      {"command timed out", 1, K::Timeout},  // time-out phrases before the exit code
      {"TIMEOUT reached", std::nullopt, K::Timeout},
      {"T\xC4\xB0MEOUT reached", std::nullopt, K::Unknown},  // lowercased in full: no "timeout"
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
      // Every contract phrase, matched as a substring of the lowercased text.
      {"Operation TIMED OUT", std::nullopt, K::Timeout},
      {"the stalemate went on", std::nullopt, K::StaleTag},  // any word containing "stale"
      {"Error: command blocked by bash rules", std::nullopt, K::SafetyBlocked},
      {"Error: anchor NOT UNIQUE", std::nullopt, K::AmbiguousMatch},
      {"Error: found multiple matches", std::nullopt, K::AmbiguousMatch},
      {"Error: path is beyond allowed roots", std::nullopt, K::PathOutOfScope},
      {"Permission Denied (os error 13)", std::nullopt, K::PathOutOfScope},
      {"Error: no command provided", std::nullopt, K::ArgumentInvalid},
      {"Error: invalid todo status: done", std::nullopt, K::ArgumentInvalid},
      {"Error: Invalid argument `x`", std::nullopt, K::ArgumentInvalid},
      {"task aborted", std::nullopt, K::Aborted},
      // The exit code: 130 and any other non-zero code come right after the time-out
      // phrases; 0 and none let the text decide.
      {"interrupted", 130, K::Aborted},
      {"all fine", -1, K::ProcessFailed},
      {"Error: stale tag", 0, K::StaleTag},
      {"custom tool t timed out after 10s", 130, K::Timeout},
      // The phrase that comes first decides: a tool words its own failure before what
      // it quotes; the rule order breaks ties.
      {"safety policy: stale ambiguous outside", std::nullopt, K::SafetyBlocked},
      {"stale and ambiguous", std::nullopt, K::StaleTag},
      {"ambiguous, stale", std::nullopt, K::AmbiguousMatch},
      {"outside and no path provided", std::nullopt, K::PathOutOfScope},
      {"invalid argument, interrupted", std::nullopt, K::ArgumentInvalid},
      {"Error: anchor line is not unique in a.py (2 matches): timeout = 5", std::nullopt,
       K::AmbiguousMatch},
      {"Error: anchor line is not unique in a.py (2 matches): timeout = 5", 1, K::ProcessFailed},
      {"timeoutstale", std::nullopt, K::Timeout},
      // What a message quotes in backticks is not its own wording.
      {"unknown field `code`, expected one of `script`, `script_file`, `timeout`", std::nullopt,
       K::Unknown},
      {"Error: `timeout` ignored; the call timed out", std::nullopt, K::Timeout},
      {"", std::nullopt, K::Unknown},
      // The runner's own failure texts.
      {"Error: tool execution failed: unknown tool: Frobnicate", std::nullopt, K::Unknown},
  };
  for (const Case& c : cases) {
    // The message names the row by its text only. Rows that share a text, such as the two "stale
    // anchor" ones, are told apart by the expected kind.
    EXPECT_EQ(classify_tool_failure(c.text, c.exit), c.want) << c.text;
  }
}

TEST(ClassifyToolOutcome, ProcessStatusDecidesBeforeTheText) {
  using P = ProcessStatus;
  // "ok" holds no contract phrase, so Timeout can come only from the process status.
  EXPECT_EQ(classify_tool_outcome("ok", std::nullopt, P{P::Kind::TimedOut, -1}),
            ToolStatus::failed(K::Timeout));
  // Judged by its text alone this would be Timeout; the death by signal overrides the wording.
  EXPECT_EQ(classify_tool_outcome("timed out", std::nullopt, P{P::Kind::Signaled, 9}),
            ToolStatus::failed(K::ProcessFailed));
  // An empty text classifies as Unknown, so the interruption has to be read from the process
  // status.
  EXPECT_EQ(classify_tool_outcome("", std::nullopt, P{P::Kind::Interrupted, -1}),
            ToolStatus::interrupted());
  EXPECT_EQ(classify_tool_outcome("stale", -1, P{P::Kind::Exited, -1}),
            ToolStatus::failed(K::ProcessFailed));
  // A command that printed "timed out" and failed failed as a process.
  EXPECT_EQ(classify_tool_outcome("timed out", 1, P{P::Kind::Exited, 1}),
            ToolStatus::failed(K::ProcessFailed));
  // Without a process the wording decides. classify_tool_failure gives Aborted for both this text
  // and "task aborted", but only the "interrupted" wording becomes the Interrupted state; the
  // other stays Failed with kind Aborted.
  EXPECT_EQ(classify_tool_outcome("custom tool x interrupted", std::nullopt, std::nullopt),
            ToolStatus::interrupted());
  EXPECT_EQ(classify_tool_outcome("task aborted", std::nullopt, std::nullopt),
            ToolStatus::failed(K::Aborted));
  // A process that exited with 0 does not make the call a success: the function is for calls
  // already known to have failed, so the text supplies the kind.
  EXPECT_EQ(classify_tool_outcome("stale", 0, P{P::Kind::Exited, 0}),
            ToolStatus::failed(K::StaleTag));
}

TEST(ToolStatusEvent, StateAndReasonOnlyWhereTheVariantCarriesOne) {
  using R = std::optional<std::string>;
  // The rows with default values matter most. A succeeded status still carries failure Unknown and
  // block RecoveryGuard in its fields, and neither may leak out as a reason, while a real
  // Failed/Unknown or Blocked/RecoveryGuard must still write one.
  const std::tuple<ToolStatus, const char*, R> cases[] = {
      {ToolStatus::succeeded(), "succeeded", std::nullopt},
      {ToolStatus::failed(K::PathOutOfScope), "failed", "path_out_of_scope"},
      {ToolStatus::failed(K::Unknown), "failed", "unknown"},
      {ToolStatus::blocked(ToolBlockReason::StormBreaker), "blocked", "storm_breaker"},
      {ToolStatus::blocked(ToolBlockReason::RecoveryGuard), "blocked", "recovery_guard"},
      {ToolStatus::interrupted(), "interrupted", std::nullopt},
  };
  for (const auto& [status, state, reason] : cases) {
    const session::EventToolStatus event = tool_status_event(status);
    EXPECT_EQ(event.state, state);
    EXPECT_EQ(event.reason, reason) << state;
  }
}

}  // namespace
}  // namespace vesk::tools
