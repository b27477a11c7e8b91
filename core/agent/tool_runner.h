// The tool runner: running one call on the caller's thread, and running a group of
// calls that may share a concurrent group: admitted one after another in call order,
// run together on a bounded set of threads, gathered in call order, with the images
// that `Read` calls produced attached.
//
// Tool runs never are jobs of the session's blocking pool: a tool may itself wait on
// that pool (artifact and statistics writes), and a pool job that waits on a job of the
// same pool can deadlock it. A group's calls run on threads of the group's own
// (`group_thread_limit` of them at most), which are all joined before the group returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/llm/stream_event.h"
#include "core/tools/result.h"
#include "core/tools/runner.h"

namespace vesk::llm {
struct ThisTurnImages;
}
namespace vesk::tools {
struct CustomToolDefinition;
}

namespace vesk::agent {

struct ToolExecutor;

// Images attached so far in one batch; every group of the batch adds to them.
struct ImageUsage {
  uint64_t images = 0;
  uint64_t bytes = 0;
};

// What the runner needs for images beyond the tool context.
struct RunnerImages {
  std::shared_ptr<tools::ImageReader> reader{};  // null: no Read call is checked for an image
  // The session's per-request limits (images, bytes); absent when it has none.
  std::optional<std::pair<uint64_t, uint64_t>> limits{};
  std::shared_ptr<llm::ThisTurnImages> this_turn{};  // ids attached in this turn
};

// The result of a call whose arguments were cut off at the output limit and whose tool
// writes files or runs commands: it is not run, since its last argument may be
// incomplete.
inline constexpr std::string_view kCutOffArgumentsMessage =
    "the tool call's arguments were cut off at the output limit and it was not run; send it "
    "again in smaller parts";

// Whether `result` is the refusal of a call cut off at the output limit: the model's
// output was truncated, the tool did nothing, so it says nothing about how reliably the
// agent works.
bool is_cut_off_result(const tools::ToolResult& result);

// The most threads a group's calls run on (8).
std::size_t group_thread_limit();

// Runs one admitted call on the calling thread: through `run_custom_tool` when `custom`
// is given, else through the built-in executor with the first of the executor's tools
// whose descriptor has the call's name (none: an unknown tool). A call with repaired
// arguments of a tool that writes or executes gets the failed result
// kCutOffArgumentsMessage (kind `argument_invalid`) instead. An exception escaping the
// tool becomes the call's failed result "Error: tool task panicked: {what}" (the group
// goes on: one broken call does not cost the others their results). Errors: the
// executor's (a plan binding, a custom time-out that cannot be resolved).
Result<tools::ToolResult> run_tool_call(const ToolExecutor& executor, llm::ToolCall call,
                                        const tools::CustomToolDefinition* custom);

// Inside the sandbox (the context has a launcher check), once a batch's calls have run,
// sub-agents included, before the results go on to the model: each result of a call
// marked `launcher_check_due` gets a line for each write the sandbox refused it at a
// walled path (looked for in what the model reads; a Write or Edit of a walled file
// says so in place of its own error) and, where git failed a write it needed in a
// read-only repository, a line saying so; then one check of the launcher for all of
// them, whose lines go with the last such result ("the git check after this call: ..."
// or "... after the {n} calls of this batch: ..."). A check that cannot be had fails
// that result, and the turn stops after its batch (see run_turn_loop): what the calls
// left was never checked. Nothing outside the sandbox.
void check_batch(const tools::ToolContext& ctx, std::span<tools::ToolResult> results);

// A group that could not finish: the results complete before the failure, in call
// order, and the failure.
struct GroupFailure {
  std::vector<tools::ToolResult> results;
  Error error;
};

// Runs one concurrent group: admits every call in call order (image reads checked
// before the next call is admitted), runs the admitted calls together on at most
// `group_thread_limit()` threads (the others wait in call order), gathers the results
// in call order and attaches images, counting them in `usage`. A call that has not
// started when the session is interrupted or cancelled is not run: it gets the
// interrupted result (`interrupted_tool_result`). Returns one result per call in call
// order, or the failure of a call whose run reported an error instead of a result
// (calls not started by then are dropped). Every thread of the group has ended when
// this returns.
std::expected<std::vector<tools::ToolResult>, GroupFailure> run_tool_calls(
    ToolExecutor& executor, std::vector<llm::ToolCall> calls, ImageUsage& usage,
    const RunnerImages& images = {});

}  // namespace vesk::agent
