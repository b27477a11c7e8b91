// Running a call of a custom tool: the host's handler does the work, this module waits
// for it under the tool time-out while watching the call's cancellation, and turns
// whatever happened into a shaped result.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "core/async/oneshot.h"
#include "core/base/error.h"
#include "core/cancel.h"
#include "core/llm/stream_event.h"
#include "core/tools/custom_tools.h"
#include "core/tools/result.h"
#include "core/tools/tool.h"

namespace vesk::tools {

// What a custom tool's handler returns for a successful run.
struct CustomToolOutput {
  std::string text{};
  std::optional<std::string> display_text{};
  std::optional<int32_t> exit_code{};
  bool success = true;
};

// The handler's outcome: an output, or an error message.
using CustomToolOutcome = std::expected<CustomToolOutput, std::string>;
// The handler's pending answer. A sender dropped without answering counts as the
// error "custom tool handler ended without an answer".
using CustomToolFuture = async::OneshotReceiver<CustomToolOutcome>;

// Executes the calls of one custom tool; supplied by the host with the definition.
class CustomToolHandler {
 public:
  virtual ~CustomToolHandler() = default;
  // Starts one call with a copy of its input, the session's working directory and the
  // interrupt flag (shared, so long work can notice an interrupt itself) and returns at
  // once; the work runs on threads of the handler's own. The answer may never come:
  // the caller gives up at the time-out or on an interrupt and drops the future.
  virtual CustomToolFuture call(nlohmann::json input, std::filesystem::path cwd,
                                InterruptFlag cancel) = 0;
};

// "custom tool {name} timed out after {secs}s" and "custom tool {name} interrupted".
std::string custom_tool_timeout_message(std::string_view name, uint64_t secs);
std::string custom_tool_interrupted_message(std::string_view name);

// Runs one call of `definition`: the handler is called, then waited for until it
// answers, the resolved tool time-out passes, or the call is seen cancelled (its own
// token, or the context's interrupt flag; checked every 20 ms). A handler error,
// time-out or cancellation becomes the failed or interrupted result "Error: tool
// execution failed: {message}"; an output is shaped like a built-in tool's. After a successful call of a mutating tool the
// mutation counter advances. Fails only when the time-out cannot be resolved.
// Blocking: runs on a thread of the tool runner.
Result<ToolResult> run_custom_tool(const llm::ToolCall& call, const ToolContext& ctx,
                                   const CustomToolDefinition& definition);

}  // namespace vesk::tools
