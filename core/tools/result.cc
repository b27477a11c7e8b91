#include "core/tools/result.h"

#include <array>
#include <initializer_list>

#include "core/base/text.h"
#include "core/session/events.h"

namespace vesk::tools {

std::string_view tool_signal_kind_name(ToolSignalKind kind) {
  static constexpr std::array<std::string_view, 7> kNames = {
      "ToolError",     "ToolFailed",  "EditLoop",    "SafetyBlocked",
      "ArgumentError", "TestFailure", "CompileError"};
  return kNames[static_cast<size_t>(kind)];
}

std::string_view failure_kind_json_name(ToolFailureKind kind) {
  static constexpr std::array<std::string_view, 9> kNames = {
      "timeout",           "stale_tag",      "ambiguous_match",
      "path_out_of_scope", "safety_blocked", "argument_invalid",
      "process_failed",    "aborted",        "unknown"};
  return kNames[static_cast<size_t>(kind)];
}

std::string_view failure_kind_name(ToolFailureKind kind) {
  static constexpr std::array<std::string_view, 9> kNames = {
      "Timeout",         "StaleTag",      "AmbiguousMatch", "PathOutOfScope", "SafetyBlocked",
      "ArgumentInvalid", "ProcessFailed", "Aborted",        "Unknown"};
  return kNames[static_cast<size_t>(kind)];
}

std::string_view block_reason_json_name(ToolBlockReason reason) {
  static constexpr std::array<std::string_view, 3> kNames = {"recovery_guard", "tool_surface",
                                                             "storm_breaker"};
  return kNames[static_cast<size_t>(reason)];
}

std::string_view result_kind_name(ResultKind kind) {
  static constexpr std::array<std::string_view, 8> kNames = {
      "text", "file_read", "file_write", "edit", "command", "search", "control", "sub_agent"};
  return kNames[static_cast<size_t>(kind)];
}

std::string_view tool_state_name(ToolStatus::State state) {
  static constexpr std::array<std::string_view, 4> kNames = {"succeeded", "failed", "blocked",
                                                             "interrupted"};
  return kNames[static_cast<size_t>(state)];
}

session::EventToolStatus tool_status_event(const ToolStatus& status) {
  session::EventToolStatus out{.state = std::string(tool_state_name(status.state))};
  if (status.state == ToolStatus::State::Failed) {
    out.reason = std::string(failure_kind_json_name(status.failure));
  } else if (status.state == ToolStatus::State::Blocked) {
    out.reason = std::string(block_reason_json_name(status.block));
  }
  return out;
}

namespace {

bool contains_any(std::string_view text, std::initializer_list<std::string_view> phrases) {
  for (std::string_view p : phrases) {
    if (text.find(p) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

ToolFailureKind classify_tool_failure(std::string_view text, std::optional<int32_t> exit_code) {
  const std::string lower = text::unicode_lower(text);
  if (contains_any(lower, {"timed out", "timeout"})) return ToolFailureKind::Timeout;
  if (exit_code && *exit_code == 130) return ToolFailureKind::Aborted;
  if (exit_code && *exit_code != 0) return ToolFailureKind::ProcessFailed;
  if (contains_any(lower, {"safety policy", "blocked by bash"}))
    return ToolFailureKind::SafetyBlocked;
  if (contains_any(lower, {"stale", "invalid tag"})) return ToolFailureKind::StaleTag;
  if (contains_any(lower, {"not unique", "ambiguous", "multiple matches", "disambiguate"})) {
    return ToolFailureKind::AmbiguousMatch;
  }
  if (contains_any(lower, {"outside", "beyond allowed", "permission denied"})) {
    return ToolFailureKind::PathOutOfScope;
  }
  if (contains_any(lower, {"no command provided", "no path provided", "invalid todo status",
                           "invalid argument"})) {
    return ToolFailureKind::ArgumentInvalid;
  }
  if (contains_any(lower, {"interrupted", "aborted"})) return ToolFailureKind::Aborted;
  return ToolFailureKind::Unknown;
}

ToolStatus classify_tool_outcome(std::string_view text, std::optional<int32_t> exit_code,
                                 std::optional<ProcessStatus> process) {
  if (process) {
    switch (process->kind) {
      case ProcessStatus::Kind::TimedOut:
        return ToolStatus::failed(ToolFailureKind::Timeout);
      case ProcessStatus::Kind::Signaled:
        return ToolStatus::failed(ToolFailureKind::ProcessFailed);
      case ProcessStatus::Kind::Interrupted:
        return ToolStatus::interrupted();
      case ProcessStatus::Kind::Exited:
        if (process->code != 0) return ToolStatus::failed(ToolFailureKind::ProcessFailed);
        break;
    }
  }
  const ToolFailureKind kind = classify_tool_failure(text, exit_code);
  if (kind == ToolFailureKind::Aborted &&
      text::unicode_lower(text).find("interrupt") != std::string::npos) {
    return ToolStatus::interrupted();
  }
  return ToolStatus::failed(kind);
}

}  // namespace vesk::tools
