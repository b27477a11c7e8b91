#include "core/agent/engine_sink.h"

#include <gtest/gtest.h>

#include "tests/support/agent_fakes.h"

namespace vesk::agent {
namespace {

TEST(ReportToolSignals, ShowsThenLogsEachSignalInOrder) {
  test_support::RecordingEngineSink sink;
  const std::vector<tools::ToolSignal> signals{
      {.source_tool = "Bash",
       .message = "boom",
       .matched_pattern = std::nullopt,
       .exit_code = 101,
       .severity = 1.0,
       .kind = tools::ToolSignalKind::ToolFailed},
      {.source_tool = "Bash",
       .message = "Rust compilation error",
       .matched_pattern = R"(error\[E\d+\]:)",
       .exit_code = std::nullopt,
       .severity = 0.9,
       .kind = tools::ToolSignalKind::CompileError},
  };
  report_tool_signals(sink, signals);
  ASSERT_EQ(sink.signals.size(), 2u);
  EXPECT_EQ(sink.signals[1].kind, "CompileError");
  EXPECT_EQ(sink.signals[1].message, "Rust compilation error");
  EXPECT_DOUBLE_EQ(sink.signals[1].severity, 0.9);
  const auto events = sink.of<session::SignalEvent>(sink.events);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (session::SignalEvent{.signal_kind = "ToolFailed",
                                             .severity = 1.0,
                                             .source_tool = "Bash",
                                             .exit_code = 101,
                                             .matched_pattern = std::nullopt,
                                             .message = "boom"}));
  EXPECT_EQ(events[1].matched_pattern, R"(error\[E\d+\]:)");
  EXPECT_EQ(events[1].exit_code, std::nullopt);
}

}  // namespace
}  // namespace vesk::agent
