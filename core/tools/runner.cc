#include "core/tools/runner.h"

#include <fmt/format.h>

#include <chrono>

#include "core/tools/builtin.h"
#include "core/tools/plan.h"
#include "core/tools/shaping.h"

namespace vesk::tools {
namespace {

// The execution of a call that ended with an error message instead of an output.
ToolExecution failed_execution(std::string message, const ToolSpec* spec) {
  ToolExecution execution;
  execution.text = tool_execution_failed_text(message);
  execution.status = classify_tool_outcome(execution.text, std::nullopt, std::nullopt);
  if (spec) {
    execution.delegates = spec->delegates;
    execution.result_kind = spec->result_kind;
  }
  return execution;
}

}  // namespace

std::string tool_execution_failed_text(std::string_view message) {
  // A message that begins with its own "Error: " does not repeat it inside.
  if (message.starts_with("Error: ")) message.remove_prefix(7);
  return fmt::format("Error: tool execution failed: {}", message);
}

std::string unknown_tool_message(std::string_view name) {
  return fmt::format("unknown tool: {}", name);
}

Result<ToolResult> execute_builtin_tool(const llm::ToolCall& call, const ToolContext& ctx,
                                        const Tool* tool) {
  if (!tool)
    return shape_tool_result(call, ctx, failed_execution(unknown_tool_message(call.name), nullptr));

  const ToolSpec spec = tool->spec();
  const auto start = std::chrono::steady_clock::now();
  Result<ToolOutput> output = tool->run(call.input_object(), ctx);
  if (!output)
    return shape_tool_result(call, ctx, failed_execution(output.error().message(), &spec));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const uint64_t wall_time_ms =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());

  const ToolStatus status =
      output->success ? ToolStatus::succeeded()
                      : classify_tool_outcome(output->text, output->exit_code, output->process);
  ToolResult result = shape_tool_result(
      call, ctx, execution_of_output(std::move(*output), status, wall_time_ms, spec));
  // A confirm or clear is bound to its journaled transaction before anyone sees the
  // result; a failed binding is this function's error, which fails the call's group.
  if (auto bound = bind_plan_result(result, ctx); !bound) return fail(std::move(bound.error()));
  return result;
}

}  // namespace vesk::tools
