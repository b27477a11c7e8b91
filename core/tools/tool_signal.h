// A tool signal: one finding about one finished tool call (a kind of trouble, how
// severe it is, which tool it came from and what matched). Results carry them; the
// turn engine derives them, weighs them in the reliability belief and logs them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::tools {

enum class ToolSignalKind : uint8_t {
  ToolError = 0,
  ToolFailed = 1,
  EditLoop = 2,
  SafetyBlocked = 3,
  ArgumentError = 4,
  TestFailure = 5,
  CompileError = 6,
};

// The kind's display name, e.g. "ToolFailed".
std::string_view tool_signal_kind_name(ToolSignalKind kind);

struct ToolSignal {
  std::string source_tool{};  // the result's tool name, or "EditLoop"
  std::string message{};
  std::optional<std::string> matched_pattern{};  // pattern signals only
  std::optional<int32_t> exit_code{};            // the status signal only
  double severity = 0.0;                         // 0 to 1
  ToolSignalKind kind = ToolSignalKind::ToolError;
  bool operator==(const ToolSignal&) const = default;
};

}  // namespace vesk::tools
