/*
 * Turns a finished tool call into signals of trouble, drawn from its status, from the first error
 * pattern in a command's output and from the names of the latest calls. detect_tool_signals adds
 * them in that order, at most one from each source. The window of names in SignalDetectorState is
 * what carries over between calls, so one state has to be passed along in the order the calls are
 * to count. is_hard_failure then judges the signals together with the status, while
 * needs_attention looks at text alone.
 */
#include "core/agent/tool_signals.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/base/text.h"
#include "core/guard/error_patterns.h"

namespace vesk::agent {
namespace {

using tools::ToolBlockReason;
using tools::ToolFailureKind;
using tools::ToolSignal;
using tools::ToolSignalKind;
using tools::ToolStatus;

std::string_view block_reason_name(ToolBlockReason reason) {
  switch (reason) {
    case ToolBlockReason::RecoveryGuard:
      return "RecoveryGuard";
    case ToolBlockReason::ToolSurface:
      return "ToolSurface";
    case ToolBlockReason::StormBreaker:
      return "StormBreaker";
  }
  // Reached only for a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new reason is not handled.
  return "RecoveryGuard";
}

// The choice decides how heavily a failure weighs later: a StaleTag becomes an ArgumentError,
// which is_hard_failure passes over, while a Timeout becomes ToolFailed, which it counts as hard.
ToolSignalKind failure_signal_kind(ToolFailureKind kind) {
  switch (kind) {
    case ToolFailureKind::StaleTag:
    case ToolFailureKind::AmbiguousMatch:
    case ToolFailureKind::PathOutOfScope:
    case ToolFailureKind::ArgumentInvalid:
      return ToolSignalKind::ArgumentError;
    case ToolFailureKind::SafetyBlocked:
      return ToolSignalKind::SafetyBlocked;
    case ToolFailureKind::Timeout:
    case ToolFailureKind::ProcessFailed:
    case ToolFailureKind::Aborted:
    case ToolFailureKind::Unknown:
      return ToolSignalKind::ToolFailed;
  }
  return ToolSignalKind::ToolFailed;
}

// The text before the first line feed, without a carriage return that ends it.
std::string_view first_line(std::string_view text) {
  // Without a line feed, find gives npos and substr takes the whole text. `ok\r\nmore` gives `ok`.
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

std::optional<ToolSignal> status_signal(std::string_view tool_name, const ToolStatus& status,
                                        std::string_view content,
                                        std::optional<int32_t> exit_code) {
  // Left unset here: each case that goes on to build the signal assigns it, and the default
  // returns first.
  ToolSignalKind kind;
  std::string fallback;
  double severity = 1.0;
  switch (status.state) {
    case ToolStatus::State::Failed:
      kind = failure_signal_kind(status.failure);
      fallback = tools::failure_kind_name(status.failure);
      break;
    case ToolStatus::State::Blocked:
      kind = ToolSignalKind::ToolFailed;
      fallback = fmt::format("blocked by {}", block_reason_name(status.block));
      // A block by the recovery guard weighs slightly less than the 1.0 of the other blocks and of
      // failures.
      if (status.block == ToolBlockReason::RecoveryGuard) severity = 0.9;
      break;
    default:
      return std::nullopt;
  }
  // The fallback is used only when the content is empty, for example `blocked by ToolSurface`.
  // Otherwise the first line of the content is the message.
  return ToolSignal{
      .source_tool = std::string(tool_name),
      .message = content.empty() ? std::move(fallback) : std::string(first_line(content)),
      .matched_pattern = std::nullopt,
      .exit_code = exit_code,
      .severity = severity,
      .kind = kind,
  };
}

// The source is a fixed name and not the current tool, because the finding rests on several calls.
ToolSignal edit_loop_signal(std::string message, double severity) {
  return ToolSignal{.source_tool = "EditLoop",
                    .message = std::move(message),
                    .matched_pattern = std::nullopt,
                    .exit_code = std::nullopt,
                    .severity = severity,
                    .kind = ToolSignalKind::EditLoop};
}

// Records the name first and judges afterwards, so the current call counts. Until the window is
// full there is no signal. The edit count is tested before the alternations, so one call yields at
// most one of the two.
std::optional<ToolSignal> track_edit_loop(SignalDetectorState& state, std::string_view tool_name) {
  state.recent_names.emplace_back(tool_name);
  while (state.recent_names.size() > state.window) state.recent_names.pop_front();
  if (state.recent_names.size() < state.window) return std::nullopt;

  const auto& names = state.recent_names;
  const auto edits = static_cast<uint64_t>(std::count(names.begin(), names.end(), "Edit"));
  // The threshold is a plain count, whatever the window size: 5 edits take the first severity, 6
  // the second, 7 or more the third. A window shorter than 5 cannot get here.
  if (edits >= 5) {
    const double severity = edits == 5   ? state.edit_loop_severity[0]
                            : edits == 6 ? state.edit_loop_severity[1]
                                         : state.edit_loop_severity[2];
    return edit_loop_signal(
        fmt::format("excessive edits: {} of {} calls are Edit", edits, state.window), severity);
  }
  // One read anywhere in the window rules out the edit-diff loop, though not the edit count above.
  const bool any_read = std::any_of(names.begin(), names.end(),
                                    [](const std::string& n) { return is_read_operation(n); });
  const bool any_diff = std::find(names.begin(), names.end(), "Diff") != names.end();
  if (any_read || !any_diff) return std::nullopt;
  // Counts neighbouring pairs in either direction: Edit, Diff, Edit gives 2 and the lower
  // severity, a further Diff gives 3 and the higher one. Another tool in between breaks the pair,
  // so Edit, Write, Diff gives 0.
  uint64_t alternations = 0;
  for (size_t i = 1; i < names.size(); ++i) {
    if ((names[i - 1] == "Edit" && names[i] == "Diff") ||
        (names[i - 1] == "Diff" && names[i] == "Edit")) {
      ++alternations;
    }
  }
  if (alternations < 2) return std::nullopt;
  const double severity =
      alternations == 2 ? state.edit_alternation_severity[0] : state.edit_alternation_severity[1];
  return edit_loop_signal(
      fmt::format("edit-diff loop ({} alternations) without read operations", alternations),
      severity);
}

}  // namespace

// Starts with no names, so a new state reports no edit loop until a full window of calls has been
// recorded.
SignalDetectorState SignalDetectorState::from_config(const config::AgentConfig& config) {
  return SignalDetectorState{.recent_names = {},
                             .window = config.trajectory_window,
                             .edit_loop_severity = config.edit_loop_severity,
                             .edit_alternation_severity = config.edit_alternation_severity};
}

std::vector<ToolSignal> detect_tool_signals(SignalDetectorState& state, std::string_view tool_name,
                                            const ToolStatus& status, std::string_view content,
                                            std::optional<int32_t> exit_code, bool is_command) {
  std::vector<ToolSignal> signals;
  if (auto s = status_signal(tool_name, status, content, exit_code)) signals.push_back(*s);
  if (is_command) {
    // Looked for whatever the status is, so a command that succeeded can still give a signal. Its
    // severity and kind come from the matching row, and the exit code is left to the status
    // signal.
    if (const auto row = guard::first_matching_error_pattern(content)) {
      signals.push_back(ToolSignal{.source_tool = std::string(tool_name),
                                   .message = std::string(row->label),
                                   .matched_pattern = std::string(row->pattern),
                                   .exit_code = std::nullopt,
                                   .severity = row->weight,
                                   .kind = row->kind});
    }
  }
  // Runs for each call, blocked and failed ones included; skipping some would leave gaps in the
  // window and shift the counts.
  if (auto s = track_edit_loop(state, tool_name)) signals.push_back(std::move(*s));
  return signals;
}

std::vector<ToolSignal> detect_tool_signals(SignalDetectorState& state,
                                            const tools::ToolResult& result) {
  return detect_tool_signals(state, result.name, result.status, result.content, result.exit_code,
                             result.result_kind == tools::ResultKind::Command);
}

// Bash counts as a read whatever command it ran, so a single Bash call in the window is enough to
// silence the edit-diff loop.
bool is_read_operation(std::string_view tool_name) {
  return tool_name == "Bash" || tool_name == "Grep" || tool_name == "Read" || tool_name == "Glob";
}

// One hard signal is enough, even when the call itself succeeded. The status is consulted only if
// no signal decided. A failure of kind Unknown is not hard by status, but the ToolFailed signal
// made from it is.
bool is_hard_failure(std::span<const ToolSignal> signals, const ToolStatus& status) {
  for (const ToolSignal& s : signals) {
    switch (s.kind) {
      case ToolSignalKind::ToolFailed:
      case ToolSignalKind::SafetyBlocked:
      case ToolSignalKind::TestFailure:
      case ToolSignalKind::CompileError:
        return true;
      default:
        break;
    }
  }
  if (status.state != ToolStatus::State::Failed) return false;
  switch (status.failure) {
    case ToolFailureKind::Timeout:
    case ToolFailureKind::SafetyBlocked:
    case ToolFailureKind::ProcessFailed:
    case ToolFailureKind::Aborted:
      return true;
    default:
      return false;
  }
}

// The needles are in lower case to match the lowered text, and they match inside words as well: `0
// errors` counts as needing attention.
bool needs_attention(std::string_view text) {
  const std::string lowered = text::ascii_lower(text);
  for (std::string_view needle : {"error", "failed", "panic", "traceback", "exit code",
                                  "blocked by", "was not executed", "artifact://"}) {
    if (lowered.find(needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace vesk::agent
