/*
 * Feeds made-up tool outcomes to the signal detector and compares the kind, message, severity and
 * order of the signals that come back, then checks the small predicates on signals, tool names and
 * text. The detector keeps its window of tool names in the state passed to it, so a test that
 * makes several calls with one tracker depends on their order. The loop tests send plain successes
 * through one helper, which leaves the names as the sole source of signals.
 */
#include "core/agent/tool_signals.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesk::agent {
namespace {

using tools::ToolBlockReason;
using tools::ToolFailureKind;
using tools::ToolSignal;
using tools::ToolSignalKind;
using tools::ToolStatus;

SignalDetectorState tracker() { return SignalDetectorState::from_config(config::AgentConfig{}); }

TEST(ToolSignals, FailedCommandGivesStatusThenPatternSignal) {
  auto state = tracker();
  const auto signals = detect_tool_signals(
      state, "Bash", ToolStatus::failed(ToolFailureKind::ProcessFailed),
      "error[E0308]: mismatched types\n  --> src/main.rs", 101, /*is_command=*/true);
  ASSERT_EQ(signals.size(), 2u);
  EXPECT_EQ(signals[0], (ToolSignal{.source_tool = "Bash",
                                    .message = "error[E0308]: mismatched types",
                                    .matched_pattern = std::nullopt,
                                    .exit_code = 101,
                                    .severity = 1.0,
                                    .kind = ToolSignalKind::ToolFailed}));
  // The pattern signal has a fixed description in place of the output's text and names the
  // expression that matched, here on E0308. The exit code 101 stays with the status signal alone.
  EXPECT_EQ(signals[1], (ToolSignal{.source_tool = "Bash",
                                    .message = "Rust compilation error",
                                    .matched_pattern = R"(error\[E\d+\]:)",
                                    .exit_code = std::nullopt,
                                    .severity = 0.9,
                                    .kind = ToolSignalKind::CompileError}));
}

TEST(ToolSignals, StatusSignalKindsAndMessages) {
  struct Case {
    ToolStatus status;
    std::string content;
    ToolSignalKind kind;
    // With empty content the message falls back to the failure kind's name, or to "blocked by" and
    // the reason for a blocked call.
    std::string message;
    double severity;
  };
  const Case cases[] = {
      // The first line alone, without its carriage return; no pattern scan for a read,
      // though its text matches one.
      {ToolStatus::failed(ToolFailureKind::PathOutOfScope),
       "Permission denied: outside the tree\r\nsecond line", ToolSignalKind::ArgumentError,
       "Permission denied: outside the tree", 1.0},
      {ToolStatus::failed(ToolFailureKind::StaleTag), "", ToolSignalKind::ArgumentError, "StaleTag",
       1.0},
      {ToolStatus::failed(ToolFailureKind::SafetyBlocked), "", ToolSignalKind::SafetyBlocked,
       "SafetyBlocked", 1.0},
      {ToolStatus::failed(ToolFailureKind::Unknown), "", ToolSignalKind::ToolFailed, "Unknown",
       1.0},
      {ToolStatus::blocked(ToolBlockReason::RecoveryGuard), "", ToolSignalKind::ToolFailed,
       "blocked by RecoveryGuard", 0.9},
      {ToolStatus::blocked(ToolBlockReason::StormBreaker), "", ToolSignalKind::ToolFailed,
       "blocked by StormBreaker", 1.0},
  };
  for (const Case& c : cases) {
    // A new tracker for each case keeps the names of earlier cases out of the window.
    auto state = tracker();
    const auto signals = detect_tool_signals(state, "Read", c.status, c.content, std::nullopt,
                                             /*is_command=*/false);
    ASSERT_EQ(signals.size(), 1u) << c.message;
    EXPECT_EQ(signals[0].kind, c.kind) << c.message;
    EXPECT_EQ(signals[0].message, c.message);
    EXPECT_DOUBLE_EQ(signals[0].severity, c.severity) << c.message;
    EXPECT_EQ(signals[0].source_tool, "Read");
  }
  // Successes and interruptions carry no status signal; a succeeded command's output is
  // still scanned.
  auto state = tracker();
  EXPECT_TRUE(
      detect_tool_signals(state, "Read", ToolStatus::interrupted(), "x", std::nullopt, false)
          .empty());
  // A success gives no status signal, so the one signal comes from the words "connection timeout"
  // in the output, at the low severity 0.3.
  const auto ok = detect_tool_signals(state, "Bash", ToolStatus::succeeded(),
                                      "curl: connection timeout", 0, true);
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0].message, "Timeout");
  EXPECT_DOUBLE_EQ(ok[0].severity, 0.3);
}

// Records one call that cannot give a status or pattern signal: it succeeded, has no text and is
// not a command. Whatever comes back is therefore from the loop rules, and each call also adds its
// name to the window.
std::vector<ToolSignal> run(SignalDetectorState& state, std::string_view name) {
  return detect_tool_signals(state, name, ToolStatus::succeeded(), "", std::nullopt, false);
}

TEST(ToolSignals, ExcessiveEditsOnceTheWindowIsFull) {
  auto state = tracker();
  EXPECT_TRUE(run(state, "Read").empty());
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(run(state, "Edit").empty());  // window not full
  // The window is now Read and five Edits. The count of 5 gives the first severity, and the Read
  // does not silence this rule as it does the alternation rule.
  auto sixth = run(state, "Edit");
  ASSERT_EQ(sixth.size(), 1u);
  EXPECT_EQ(sixth[0].source_tool, "EditLoop");
  EXPECT_EQ(sixth[0].kind, ToolSignalKind::EditLoop);
  EXPECT_EQ(sixth[0].message, "excessive edits: 5 of 6 calls are Edit");
  EXPECT_DOUBLE_EQ(sixth[0].severity, 0.6);
  // The seventh name pushes the Read out, so all six are Edit and the severity moves up a step.
  auto seventh = run(state, "Edit");
  ASSERT_EQ(seventh.size(), 1u);
  EXPECT_EQ(seventh[0].message, "excessive edits: 6 of 6 calls are Edit");
  EXPECT_DOUBLE_EQ(seventh[0].severity, 0.8);
}

TEST(ToolSignals, EditDiffAlternationsWithoutReads) {
  auto state = tracker();
  // Five names, one short of a full window.
  for (auto name : {"Write", "Write", "Write", "Edit", "Diff"})
    EXPECT_TRUE(run(state, name).empty());
  auto two = run(state, "Edit");  // Write Write Write Edit Diff Edit
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(two[0].message, "edit-diff loop (2 alternations) without read operations");
  EXPECT_DOUBLE_EQ(two[0].severity, 0.7);
  // The oldest Write drops out, and Edit, Diff, Edit, Diff change three times. After the Grep
  // below the window still holds these four names, so the read alone explains the silence.
  auto three = run(state, "Diff");  // Write Write Edit Diff Edit Diff
  ASSERT_EQ(three.size(), 1u);
  EXPECT_EQ(three[0].message, "edit-diff loop (3 alternations) without read operations");
  EXPECT_DOUBLE_EQ(three[0].severity, 0.9);
  // A read in the window silences the alternation rule.
  EXPECT_TRUE(run(state, "Grep").empty());
}

TEST(ToolSignals, HardFailureRule) {
  const ToolSignal tool_error{.kind = ToolSignalKind::ToolError};
  const ToolSignal compile{.kind = ToolSignalKind::CompileError};
  const ToolSignal edit_loop{.kind = ToolSignalKind::EditLoop};
  const ToolSignal argument{.kind = ToolSignalKind::ArgumentError};
  EXPECT_TRUE(is_hard_failure(std::vector{tool_error, compile}, ToolStatus::succeeded()));
  EXPECT_FALSE(is_hard_failure(std::vector{tool_error, edit_loop}, ToolStatus::succeeded()));
  EXPECT_FALSE(
      is_hard_failure(std::vector{argument}, ToolStatus::failed(ToolFailureKind::StaleTag)));
  // No qualifying signal (the detector was not run): the failure kind decides.
  EXPECT_TRUE(is_hard_failure({}, ToolStatus::failed(ToolFailureKind::Timeout)));
  EXPECT_TRUE(is_hard_failure({}, ToolStatus::failed(ToolFailureKind::Aborted)));
  // Unknown is not among the kinds that count by themselves. Had the detector run, it would have
  // given a ToolFailed signal, and the same call would be a hard failure.
  EXPECT_FALSE(is_hard_failure({}, ToolStatus::failed(ToolFailureKind::Unknown)));
  EXPECT_FALSE(is_hard_failure({}, ToolStatus::blocked(ToolBlockReason::ToolSurface)));
}

TEST(ToolSignals, NeedsAttention) {
  EXPECT_TRUE(needs_attention("Exit code: 1"));
  EXPECT_TRUE(needs_attention("see ARTIFACT://a1"));
  EXPECT_TRUE(needs_attention("call Was Not Executed"));
  EXPECT_FALSE(needs_attention("All tests passed"));
  EXPECT_TRUE(is_read_operation("Glob"));
  EXPECT_FALSE(is_read_operation("Edit"));
  // Tool names are matched with their case, unlike the texts given to needs_attention.
  EXPECT_FALSE(is_read_operation("read"));
}

}  // namespace
}  // namespace vesk::agent
