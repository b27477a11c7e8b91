/*
 * Runs a host-supplied tool by starting its handler and polling the pending answer until it
 * arrives, the deadline passes or the call is cancelled. Refused arguments, a missing handler,
 * handler errors, time-outs and cancellations all end up as an error string in one outcome value.
 * That outcome is then classified, shaped like any other tool result and, for mutating tools,
 * counted. Only an unresolvable time-out leaves as an error of the function itself.
 */
#include "core/tools/custom_exec.h"

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "core/tools/bash.h"
#include "core/tools/process.h"
#include "core/tools/runner.h"
#include "core/tools/shaping.h"

namespace vesk::tools {
namespace {

using Clock = std::chrono::steady_clock;
// Upper bound for one wait, and so roughly the longest a cancellation goes unnoticed.
constexpr std::chrono::milliseconds kInterruptTick{20};

// Waits for the handler's answer, the deadline, or the call's cancellation (its own
// token or the session's interrupt flag, as Bash and Python watch them); the text of
// the two last is the outcome's error.
CustomToolOutcome await_handler(CustomToolFuture& future, const CustomToolDefinition& definition,
                                const CancelCheck& cancelled, uint64_t timeout_secs) {
  // The steady clock keeps the deadline fixed when the system time is changed.
  const auto deadline = Clock::now() + std::chrono::seconds(timeout_secs);
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) {
      return std::unexpected(custom_tool_timeout_message(definition.name, timeout_secs));
    }
    // The last wait is cut to the time left: with 5 ms to go it lasts 5 ms, not 20.
    const auto wait = std::min<Clock::duration>(kInterruptTick, deadline - now);
    auto answer = future.recv_for(wait);
    // The answer is looked at before the cancellation, so one that arrives during the same tick as
    // an interrupt is still used.
    if (answer) return std::move(*answer);
    // The sender is gone and no answer can follow, so waiting for the deadline would be pointless.
    if (answer.error() == async::RecvError::closed) {
      return std::unexpected(std::string("custom tool handler ended without an answer"));
    }
    if (cancelled()) return std::unexpected(custom_tool_interrupted_message(definition.name));
  }
}

}  // namespace

std::string custom_tool_timeout_message(std::string_view name, uint64_t secs) {
  return fmt::format("custom tool {} timed out after {}s", name, secs);
}

std::string custom_tool_interrupted_message(std::string_view name) {
  return fmt::format("custom tool {} interrupted", name);
}

Result<ToolResult> run_custom_tool(const llm::ToolCall& call, const ToolContext& ctx,
                                   const CustomToolDefinition& definition) {
  const auto start = Clock::now();
  // Resolved before anything else, so a bad limit returns before the handler is started.
  auto timeout =
      resolve_tool_timeout(std::nullopt, ctx.settings.tool_timeout, ctx.settings.tool_timeout_max);
  if (!timeout) return fail(std::move(timeout.error()));

  // This text survives when the arguments pass but the definition has no handler.
  CustomToolOutcome outcome = std::unexpected(std::string("custom tool has no handler"));
  // Refused arguments become a failed tool result, not an error of this function, and the handler
  // is never called.
  if (auto st = check_tool_arguments(call, ctx, nullptr); !st) {
    outcome = std::unexpected(st.error().message());
  } else if (definition.handler) {
    CustomToolFuture future = definition.handler->call(call.input_object(), ctx.cwd, ctx.interrupt);
    outcome = await_handler(future, definition, cancel_check(ctx.cancel, ctx.interrupt), *timeout);
    // Dropping the future tells a handler still running that nobody waits any more.
  }

  ToolExecution execution;
  execution.wall_time_ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  execution.result_kind = definition.result_kind;
  if (outcome) {
    execution.text = std::move(outcome->text);
    execution.display_text = outcome->display_text.value_or(std::string());
    execution.exit_code = outcome->exit_code;
    // An output with `success` false keeps its own text without the "tool execution failed"
    // prefix; its status is derived from that text and the exit code.
    execution.status =
        outcome->success ? ToolStatus::succeeded()
                         : classify_tool_outcome(execution.text, execution.exit_code, std::nullopt);
  } else {
    execution.text = tool_execution_failed_text(outcome.error());
    // Classification reads the bare message, while the result's text carries the prefix.
    execution.status = classify_tool_outcome(outcome.error(), std::nullopt, std::nullopt);
  }
  // Has to be read before `execution` is moved into the shaping call.
  const bool succeeded = execution.status.is_succeeded();
  ToolResult result = shape_tool_result(call, ctx, std::move(execution));
  // The counter may be null. Failed, timed-out and interrupted calls leave it unchanged.
  if (definition.mutating && succeeded && ctx.file_change_counter) {
    ctx.file_change_counter->fetch_add(1, std::memory_order_acq_rel);
  }
  return result;
}

}  // namespace vesk::tools
