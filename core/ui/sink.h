// The sink of all user-visible agent output. The terminal front end prints, the
// runtime forwards each call as an event, a sub-agent keeps its text and thinking.
// Operations return nothing and cannot fail; every one does nothing by default so a
// sink implements only what it shows.
//
// The operations whose records belong to later parts of the system (a tool call, a
// tool result view, a statistics snapshot, a sub-agent result, a prompt) are added
// with those records.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

namespace vesk::ui {

class UiSink {
 public:
  virtual ~UiSink() = default;

  // A reasoning delta and an answer delta of the model's stream.
  virtual void on_thinking(std::string_view /*delta*/) {}
  virtual void on_text(std::string_view /*delta*/) {}
  // The model called a tool: the call's id, the tool name, the one-line summary of the
  // call and its arguments.
  virtual void on_tool_call(std::string_view /*id*/, std::string_view /*name*/,
                            std::string_view /*summary*/, const nlohmann::json& /*input*/) {}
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
  // A sub-agent job changed state: its id, the status word ("launched", "ok",
  // "failed", "cancelled", "timed_out", "channel_closed") and its token counts.
  virtual void on_sub_agent_status(std::string_view /*job_id*/, std::string_view /*status*/,
                                   uint64_t /*input_tokens*/, uint64_t /*output_tokens*/) {}
  // Clears a transient status line.
  virtual void on_clear_line() {}
};

using UiSinkRef = std::shared_ptr<UiSink>;

// A sink that shows nothing (sessions without a front end, tests).
inline UiSinkRef null_ui_sink() { return std::make_shared<UiSink>(); }

}  // namespace vesk::ui
