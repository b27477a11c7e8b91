// Tool signals: how each finished tool call went, in a form the reliability machinery
// can weigh. The detector turns one result into zero to three signals (a status
// signal, an error-pattern signal for command output, an edit-loop signal) and keeps
// a short window of recent tool names across batches and turns to spot edit loops.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/agent_config.h"
#include "core/tools/result.h"
#include "core/tools/tool_signal.h"

namespace vesk::agent {

// The edit-loop tracker of one agent. Only the agent's turn task touches it.
struct SignalDetectorState {
  std::deque<std::string> recent_names{};  // oldest first, at most `window`
  uint64_t window = 6;
  std::array<double, 3> edit_loop_severity = {0.6, 0.8, 0.9};    // 5, 6, 7+ Edit calls
  std::array<double, 2> edit_alternation_severity = {0.7, 0.9};  // 2, 3+ alternations

  // An empty tracker with the window and severities of the settings.
  static SignalDetectorState from_config(const config::AgentConfig& config);
};

// The signals of one result, in the order status, pattern, edit loop, and records the
// call in the tracker. `is_command` is whether the result's kind is `command`: only
// command output is searched for error patterns.
std::vector<tools::ToolSignal> detect_tool_signals(
    SignalDetectorState& state, std::string_view tool_name, const tools::ToolStatus& status,
    std::string_view content, std::optional<int32_t> exit_code, bool is_command);

// The same, reading the arguments from a result.
std::vector<tools::ToolSignal> detect_tool_signals(SignalDetectorState& state,
                                                   const tools::ToolResult& result);

// True for exactly `Bash`, `Grep`, `Read` and `Glob`.
bool is_read_operation(std::string_view tool_name);

// Whether a result counts as a hard failure for the trajectory: one of its signals is
// ToolFailed, SafetyBlocked, TestFailure or CompileError, or, with none of those, it
// failed with Timeout, SafetyBlocked, ProcessFailed or Aborted.
bool is_hard_failure(std::span<const tools::ToolSignal> signals, const tools::ToolStatus& status);

// Whether a result text deserves attention when context is compacted: it contains,
// ASCII letters lowered, "error", "failed", "panic", "traceback", "exit code",
// "blocked by", "was not executed" or "artifact://".
bool needs_attention(std::string_view text);

}  // namespace vesk::agent
