// The sink of all user-visible agent output. The terminal front end prints, the
// runtime forwards each call as an event, a sub-agent keeps its text and thinking.
// Operations return nothing and cannot fail; every one does nothing by default so a
// sink implements only what it shows. Text arguments are borrowed: a sink that keeps
// anything copies it.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vesk::ui {

// A reference to the stored full output of a cut tool result.
struct ArtifactView {
  std::string id;
  std::string tool;
  uint64_t bytes = 0;
  std::string description;
  bool operator==(const ArtifactView&) const = default;
};

// One finished tool call as the user is shown it.
struct ToolResultView {
  std::string_view tool_use_id;
  std::string_view name;
  std::string_view preview;  // the short form shown on the terminal
  std::string_view content;  // what the model saw
  std::string_view status;   // "succeeded", "failed", "blocked", "interrupted"
  std::string_view reason;   // the failure kind or block reason; empty otherwise
  std::string_view result_kind;
  std::optional<int32_t> exit_code;
  const nlohmann::json* presentation = nullptr;  // the todo or plan payload, if any
  std::span<const ArtifactView> artifacts;
};

// The statistics shown beside the model's name.
struct StatsView {
  uint64_t current_turn_count = 0;
  uint64_t agent_request_count = 0;
  uint64_t total_input_tokens = 0;
  uint64_t total_output_tokens = 0;
  uint64_t current_context_tokens = 0;
  uint64_t max_context = 0;
  uint64_t total_cache_read_tokens = 0;
  uint64_t total_cache_creation_tokens = 0;
  double belief = 0;
  bool operator==(const StatsView&) const = default;
};

class UiSink {
 public:
  virtual ~UiSink() = default;

  // A reasoning delta and an answer delta of the model's stream.
  virtual void on_thinking(std::string_view /*delta*/) {}
  virtual void on_text(std::string_view /*delta*/) {}
  // A tool call the model made starts (or, one that never started, gets its result): the
  // call's id, the tool name, the one-line summary of the call and its arguments. A call
  // of an answer whose batch never ran has none.
  virtual void on_tool_call(std::string_view /*id*/, std::string_view /*name*/,
                            std::string_view /*summary*/, const nlohmann::json& /*input*/) {}
  // A tool call finished.
  virtual void on_tool_result(const ToolResultView& /*result*/) {}
  // The turn stopped: the stop reason, or "interrupted".
  virtual void on_turn_stop(std::string_view /*reason*/) {}
  // A finding about a tool result: the signal kind's name, its message, its severity.
  virtual void on_tool_signal(std::string_view /*kind*/, std::string_view /*message*/,
                              double /*severity*/) {}
  // An error line (the terminal shows "Error: {}").
  virtual void on_error(std::string_view /*message*/) {}
  // A model request is being retried.
  virtual void on_retry() {}
  // An informational line.
  virtual void on_notice(std::string_view /*message*/) {}
  // The statistics, titled with the model's display name.
  virtual void on_stats(std::string_view /*title*/, const StatsView& /*stats*/) {}
  // A sub-agent job changed state: its id, the status word ("launched", "ok",
  // "failed", "cancelled", "timed_out", "channel_closed") and its token counts.
  virtual void on_sub_agent_status(std::string_view /*job_id*/, std::string_view /*status*/,
                                   uint64_t /*input_tokens*/, uint64_t /*output_tokens*/) {}
  // A sub-agent finished: its id, status word, thinking, answer and token counts.
  virtual void on_sub_agent_result(std::string_view /*job_id*/, std::string_view /*status*/,
                                   std::string_view /*thinking*/, std::string_view /*text*/,
                                   uint64_t /*input_tokens*/, uint64_t /*output_tokens*/) {}
  // The front end may show its input prompt.
  virtual void on_prompt() {}
  // Clears a transient status line.
  virtual void on_clear_line() {}
};

using UiSinkRef = std::shared_ptr<UiSink>;

// A sink that shows nothing (sessions without a front end, tests).
inline UiSinkRef null_ui_sink() { return std::make_shared<UiSink>(); }

}  // namespace vesk::ui
