#include "core/tools/runner.h"

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "core/base/json_fields.h"
#include "core/base/text.h"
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

// Success, or the refusal of the first text of `value` holding a NUL byte, named by
// its place in the arguments ("path", "edits[1].old_text").
Status refuse_nul_bytes(const nlohmann::json& value, const std::string& at) {
  if (value.is_string()) {
    return text::refuse_nul_byte(value.get_ref<const std::string&>(),
                                 fmt::format("argument `{}`", at));
  }
  if (value.is_array()) {
    for (size_t i = 0; i < value.size(); ++i) {
      if (auto st = refuse_nul_bytes(value[i], fmt::format("{}[{}]", at, i)); !st) return st;
    }
  } else if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (auto st = text::refuse_nul_byte(key, "an argument name"); !st) return st;
      if (auto st = refuse_nul_bytes(member, at.empty() ? key : at + "." + key); !st) return st;
    }
  }
  return {};
}

}  // namespace

Status check_tool_arguments(const llm::ToolCall& call, const ToolContext& ctx, const Tool* tool) {
  if (call.duplicate_field) {
    Error reader_error = json::duplicate_field(*call.duplicate_field);
    return fail(tool ? tool->argument_error(reader_error, ctx) : std::move(reader_error));
  }
  return refuse_nul_bytes(call.input_object(), "");
}

std::string tool_execution_failed_text(std::string_view message) {
  // A message that begins with its own "Error: " does not repeat it inside.
  return tool_error_text(
      fmt::format("tool execution failed: {}", strip_tool_error_prefix(message)));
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
  const Status checked = check_tool_arguments(call, ctx, tool);
  Result<ToolOutput> output =
      checked ? tool->run(call.input_object(), ctx) : fail(std::move(checked.error()));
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
