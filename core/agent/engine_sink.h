// Where the turn engine's reliability machinery (tool signals, the recovery guard, the
// decision engine, rollbacks) sends what it shows and records: user-visible notices,
// errors and signals, session events, and the messages it injects into the
// conversation. The turn loop hands in the session's sink; tests record.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "core/base/error.h"
#include "core/session/events.h"
#include "core/tools/tool_signal.h"

namespace vesk::runtime {
struct SessionContext;
}

namespace vesk::agent {

class EngineSink {
 public:
  virtual ~EngineSink() = default;
  // An informational line and an error line for the user.
  virtual void on_notice(std::string_view message) = 0;
  virtual void on_error(std::string_view message) = 0;
  // A finding about a tool result: its kind's name, message and severity.
  virtual void on_tool_signal(std::string_view kind, std::string_view message, double severity) = 0;
  // Queues an ordinary event; never fails.
  virtual void log_event(session::SessionEvent event) = 0;
  // Queues an event that must not be dropped (a tool result), waiting while the log's
  // queue is full; never fails.
  virtual void log_event_waiting(session::SessionEvent event) { log_event(std::move(event)); }
  // Writes an event that must be on disk before the turn goes on; an error fails the
  // turn.
  virtual Status log_critical_event(session::SessionEvent event) = 0;
  // Appends a user message with `text` to the conversation; an error fails the turn.
  virtual Status append_user_message(std::string_view text) = 0;
};

// The sink of a session: its UiSink, its event log and its conversation store. The
// context must outlive the sink.
std::unique_ptr<EngineSink> session_engine_sink(runtime::SessionContext& session);

// Shows and logs the signals of one result, in order: `on_tool_signal`, then a
// `signal` event made from the signal.
void report_tool_signals(EngineSink& sink, std::span<const tools::ToolSignal> signals);

}  // namespace vesk::agent
