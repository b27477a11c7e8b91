// The tool batch: the step of a turn that runs the tool calls of one model response and
// records their outcome. Calls that may share a concurrent group run together through
// the tool runner, every other call alone; `SubAgent` results become sub-agent jobs;
// every result feeds the tool signals, the trajectory and the belief; all results go
// into one user message of the conversation; and only then is each result logged and
// shown. A call's "[tool]" line is shown as it starts (or, for one that never starts,
// with its result), so that no line shows a call that was not run: one that the batch
// could not even answer is named in its error instead.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent/context.h"
#include "core/base/error.h"
#include "core/base/redact.h"
#include "core/llm/stream_event.h"
#include "core/tools/result.h"
#include "core/tools/runner.h"
#include "core/tools/tool.h"

namespace vesk::agent {

class EngineSink;
class SubAgentExecutor;
struct ReliabilityBelief;

// What a batch uses beyond the agent's context.
struct ToolBatchServices {
  EngineSink& sink;
  std::shared_ptr<SubAgentExecutor> sub_agents{};  // null: sub-agent jobs fail
  std::shared_ptr<tools::ImageReader> images{};    // null: Read calls are never images
  // Shows the statistics with the belief after each result (only with a belief window).
  std::function<void(double belief)> publish_stats{};
  // Applies the bound plan transaction of a confirming or clearing result and removes
  // it from the journal. Unset: the batch fails with "missing bound plan transaction
  // for tool use {}".
  std::function<Status(std::string_view tool_use_id, tools::PlanOperation operation)>
      apply_plan_binding{};
};

// Whether a call of the tool with `spec` (null: no such tool) must run alone: it
// mutates, delegates or has an effect, or its results are not text, file reads or
// searches. An unknown tool may join a group (admission refuses it there).
bool must_run_alone(const tools::ToolSpec* spec);

// tool_error_result from the call's id, name and argument texts.
tools::ToolResult tool_error_result_for_call(const llm::ToolCall& call, std::string_view message);

// Applies the output budget (cut and artifact spill) to every result whose budget was
// deferred, and clears the mark.
void spill_deferred_results(const ToolExecutor& executor, std::span<tools::ToolResult> results);

// Counts the state-changing successful results since the last todo progress: Bash,
// Edit, Write, Python, SubAgent, TodoWrite and PythonSandbox add one (saturating),
// TodoAdvance resets the count.
void count_tool_operations(AgentContext& ctx, std::span<const tools::ToolResult> results);

// The short text shown for a result: Edit's whole content (with a line feed added when
// it has none at its end); for Read and Write the content's first line; otherwise the
// content, `secrets` masked, cut at 200 bytes with "..."; these two followed by a line
// feed.
std::string result_preview(const tools::ToolResult& result, const base::SecretMask& secrets);

// `why`, an error that ended a turn before `not_run` of the `total` tool calls of its
// answer started, saying so: "{why:#}; the answer's {total} tool calls were not run"
// when none started, else "{why:#}; {not_run} of the answer's {total} tool calls were
// not run" (one call: "its tool call was not run"). The errno and kind stay. `why`
// itself when every call started.
Error calls_not_run(const Error& why, size_t not_run, size_t total);

// Runs the calls of one response (see the file comment) and returns the batch's error:
// a group or lone call that could not finish (the calls after it get "not executed:
// {:#}" results and every later step still runs), or at once an error of the results
// append, a plan binding, the persistence check or the reminder append (no result is
// then logged or shown; calls_not_run names the calls that did not start). Where the
// results append fails, one short line records that the calls ran
// (append_lost_tool_results). Refused, failed and interrupted calls are results, never
// errors. Once the session is interrupted or cancelled no further call starts: each
// gets the interrupted result "Error: not executed: interrupted". A call cut off at the
// output limit feeds no signal, trajectory or belief. Every result's event is logged,
// waiting for room in the event log's queue when it is full.
Status run_tool_batch(AgentContext& ctx, std::vector<llm::ToolCall> calls,
                      std::vector<std::string>& notices, ReliabilityBelief* belief,
                      ToolBatchServices& services);

}  // namespace vesk::agent
