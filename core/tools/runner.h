// Running one built-in tool call: the tool found by name runs, its outcome is
// classified, and the result is shaped. A tool's failure never escapes as an error: it
// becomes the call's failed result, whose text the runner's classifier reads.
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/llm/stream_event.h"
#include "core/tools/result.h"
#include "core/tools/tool.h"

namespace vesk::tools {

// "Error: tool execution failed: {message}": the text of a call whose tool failed.
std::string tool_execution_failed_text(std::string_view message);
// "unknown tool: {name}": the message of a call whose name no built-in tool has.
std::string unknown_tool_message(std::string_view name);

// Runs `call` with `tool` (null when no built-in tool has the call's name) and shapes
// the result. An error of the tool's run, or an unknown tool, becomes the text
// tool_execution_failed_text(message) with the status classified from it; an output is
// succeeded when its success flag is set, else classified from its text, exit code and
// process status. The wall time of the run is measured in whole milliseconds.
// Blocking: called on a worker thread.
Result<ToolResult> execute_builtin_tool(const llm::ToolCall& call, const ToolContext& ctx,
                                        const Tool* tool);

// execute_builtin_tool with the built-in tool of the call's name.
Result<ToolResult> run_builtin_tool_call(const llm::ToolCall& call, const ToolContext& ctx);

}  // namespace vesk::tools
