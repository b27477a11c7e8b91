/*
 * Connects the reliability machinery to a live session. Notices, errors and signals go to the user
 * interface if there is one, events to the session's log and injected text to its conversation.
 * Errors from critical events and appended messages are passed back to the caller, since they must
 * fail the turn.
 */
#include "core/agent/engine_sink.h"

#include <string>

#include "core/runtime/session.h"
#include "core/session/event_log.h"

namespace vesk::agent {
namespace {

class SessionEngineSink final : public EngineSink {
 public:
  explicit SessionEngineSink(runtime::SessionContext& session) : session_(session) {}

  void on_notice(std::string_view message) override {
    // Checked on each call: without a UI the line is dropped, while events are still logged.
    if (session_.ui) session_.ui->on_notice(message);
  }
  void on_error(std::string_view message) override {
    if (session_.ui) session_.ui->on_error(message);
  }
  void on_tool_signal(std::string_view kind, std::string_view message, double severity) override {
    if (session_.ui) session_.ui->on_tool_signal(kind, message, severity);
  }
  void log_event(session::SessionEvent event) override {
    session::log_event(session_.events, std::move(event));
  }
  // The base class falls back to `log_event`; without this override a tool result would lose the
  // wait on a full queue.
  void log_event_waiting(session::SessionEvent event) override {
    session::log_event_waiting(session_.events, std::move(event));
  }
  Status log_critical_event(session::SessionEvent event) override {
    return session::log_critical_event(session_.events, std::move(event));
  }
  Status append_user_message(std::string_view text) override {
    return session_.conversation.append_user_message(text);
  }

 private:
  runtime::SessionContext& session_;
};

}  // namespace

std::unique_ptr<EngineSink> session_engine_sink(runtime::SessionContext& session) {
  return std::make_unique<SessionEngineSink>(session);
}

void report_tool_signals(EngineSink& sink, std::span<const tools::ToolSignal> signals) {
  for (const tools::ToolSignal& signal : signals) {
    const std::string_view kind = tools::tool_signal_kind_name(signal.kind);
    sink.on_tool_signal(kind, signal.message, signal.severity);
    // The event gets its own copy of the kind's name, as it is queued and may be written after
    // this loop has ended.
    sink.log_event(session::SignalEvent{.signal_kind = std::string(kind),
                                        .severity = signal.severity,
                                        .source_tool = signal.source_tool,
                                        .exit_code = signal.exit_code,
                                        .matched_pattern = signal.matched_pattern,
                                        .message = signal.message});
  }
}

}  // namespace vesk::agent
