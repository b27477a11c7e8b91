// The table of error patterns that tool signals look for in command output: which
// texts betray a compile error, a failing test, an exception, a missing file, a time
// out. Compiled once, on first use, and shared read-only for the life of the process.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "core/tools/tool_signal.h"

namespace vesk::guard {

// One row: a case-sensitive, unanchored regular expression, the label a signal
// shows, the signal's severity and its kind.
struct ErrorPattern {
  std::string_view pattern;
  std::string_view label;
  double weight;
  tools::ToolSignalKind kind;
};

// The rows in the order they are tried.
std::span<const ErrorPattern> error_patterns();

// The first row whose expression occurs anywhere in `text`, or none.
std::optional<ErrorPattern> first_matching_error_pattern(std::string_view text);

}  // namespace vesk::guard
