// Shaping a finished tool call into the result the model and the user see: the
// "Error: " prefix, diagnostics, the exit-code and wall-time header, the file header of
// Read and Write, the JSON validity note after edits of JSON files, the read
// observation, the output budget with its artifact spill, cleaned shell output, the
// mutation counter and the sub-agent arguments. Shaping never fails: a problem it meets
// is dropped or becomes text.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/llm/stream_event.h"
#include "core/tools/artifacts.h"
#include "core/tools/read_ledger.h"
#include "core/tools/result.h"
#include "core/tools/tool.h"

namespace vesk::tools {

// What the executor hands to shaping for one call: the tool's output (or, for an error,
// only `text` holding the message), the status it decided and the descriptor's values.
struct ToolExecution {
  std::optional<uint64_t> wall_time_ms{};  // absent when the call failed before it ran
  std::optional<ReadObservation> observation{};
  std::string text{};
  std::string display_text{};
  std::vector<std::string> diagnostics{};
  std::shared_ptr<const nlohmann::json> payload{};  // todo or plan state
  std::optional<int32_t> exit_code{};
  std::shared_ptr<const nlohmann::json> metadata{};
  bool shell_output = false;
  bool no_change = false;
  PlanOperation plan_operation = PlanOperation::None;
  ToolStatus status{};
  bool delegates = false;
  ResultKind result_kind = ResultKind::Text;
};

// The execution of a tool output: every output field, the given status and wall time,
// and `delegates` and `result_kind` from the descriptor.
ToolExecution execution_of_output(ToolOutput output, ToolStatus status,
                                  std::optional<uint64_t> wall_time_ms, const ToolSpec& spec);

// Keeps a call's text for the model (`shown`) within the tool-result budget of `ctx`:
// when either it or the text to keep (`stored`, the raw form of cleaned shell output)
// is over the budget, `stored` is spilled to an artifact of the session's store
// (spill_to_artifact); without a store `shown` is cut by truncate_head_tail. Used by
// shaping and for the results whose budget was deferred.
SpilledText apply_output_budget(std::string_view tool, std::string_view stored,
                                std::string_view shown, const ToolContext& ctx);

// Turns one finished call into its ToolResult (see the file comment). Reads the files
// named by Read, Write and Edit calls, and writes to the context's read observation
// ledger, artifact store and mutation counter.
ToolResult shape_tool_result(const llm::ToolCall& call, const ToolContext& ctx,
                             ToolExecution execution);

// The path of a section header line of a Hashline edit text, or nothing.
using HashlineHeaderParser = std::function<std::optional<std::string>(std::string_view line)>;

// The paths an Edit or Write call names for the JSON validity note: its `path`
// argument, else from each line of its `input` argument the header path that
// `parse_header` finds or the target of an "MV" line (quotes removed).
std::vector<std::string> json_note_candidates(const std::map<std::string, std::string>& args,
                                              const HashlineHeaderParser& parse_header);

// Removes terminal escape sequences (control sequences, operating-system commands,
// two-byte escapes) and collapses runs of identical lines into the first line and
// "  [previous line repeated {n} times]".
std::string clean_shell_output(std::string_view text);

}  // namespace vesk::tools
