/*
 * Checks what reaches the user and the logs when an engine sink is driven. One test feeds
 * hand-built tool signals to a recording sink and reads back both the shown signals and the logged
 * events. The other wires a session to a temporary directory, rolls a file back through the
 * session's own sink, then checks the disk, the counters, the UI notices and the two JSONL files.
 */
#include "core/agent/engine_sink.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/agent/rollback.h"
#include "core/base/hash.h"
#include "core/runtime/session.h"
#include "core/session/event_log.h"
#include "tests/support/agent_fakes.h"
#include "tests/support/files.h"
#include "tests/support/recording_console.h"
#include "tests/support/recording_sink.h"
#include "tests/support/temp_dir.h"

namespace vesk::agent {
namespace {

TEST(ReportToolSignals, ShowsThenLogsEachSignalInOrder) {
  test_support::RecordingEngineSink sink;
  // The two signals are complementary: the first has an exit code and no pattern, the second a
  // pattern and no exit code, so each optional field is covered both set and empty.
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
  // ASSERT rather than EXPECT, because the indexing below would run past the end if a signal were
  // missing.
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

namespace vesk::agent {
namespace {

// The session's sink: a rollback through it puts a critical `signal_rollback` line in
// events.jsonl, its notice on the UiSink, and injected text in the conversation.
TEST(SessionEngineSink, RollbackReachesEventLogUiAndConversation) {
  test_support::TempDir dir{"vesk-engine-sink"};
  runtime::SessionContext session;
  session.cwd = dir.path();
  session.file_ops = base::real_file_ops();
  session.persistence_fault = session::new_persistence_fault_latch();
  // Starts at 0, so the 1 expected after the rollback stands for the single restored file.
  session.file_change_counter = std::make_shared<std::atomic<uint64_t>>(0);
  auto ui = std::make_shared<test_support::RecordingSink>();
  session.ui = ui;
  session.conversation = session::ConversationStore((dir.path() / "conversation.jsonl").string(), {});
  const std::string events_path = (dir.path() / "events.jsonl").string();
  session.events.log_events = true;
  session.events.console = std::make_shared<test_support::RecordingConsole>();
  session.events.interrupt = make_interrupt_flag();
  // The writer is handed the session's file_ops and console, so both must be assigned before this
  // point.
  session.events.event_log = session::start_event_log_writer(
      events_path, {}, {.file_ops = session.file_ops, .console = session.events.console});

  const std::string file = (dir.path() / "src.txt").string();
  test_support::write_file(file, "broken\n");
  test_support::MapRollbackBaselines baselines;
  // The hash is that of the bytes now on disk, so the file still counts as what was last written,
  // while `bytes` holds the different content to go back to.
  baselines.map[file] = {
      .tag = "0A1B", .bytes = "fine\n", .written_sha256 = hash::sha256_hex("broken\n")};

  auto sink = session_engine_sink(session);
  // Relative on purpose: the baseline is keyed by the full path, so the name has to be resolved
  // against session.cwd to find it.
  const std::vector<std::string> candidates{"src.txt"};
  auto restored =
      rollback_edited_files(session_rollback_target(session, baselines), candidates, *sink);
  ASSERT_TRUE(restored) << restored.error().full();
  ASSERT_TRUE(sink->append_user_message("[trajectory]"));

  EXPECT_EQ(test_support::read_file(file), "fine\n");
  EXPECT_EQ(session.rollback_restores.load(), 1u);
  EXPECT_EQ(session.file_change_counter->load(), 1u);
  EXPECT_EQ(ui->notices, std::vector<std::string>{
                             "Signal rollback: restored 1 file(s) to their last read snapshot"});
  // The critical event was acknowledged, so it is in the file already.
  const auto line = nlohmann::json::parse(test_support::read_file(events_path));
  // The whole file was parsed as one JSON value, which also shows that a single event was written:
  // a second line would make the parse throw.
  EXPECT_EQ(line["type"], "signal_rollback");
  // The logged path is the full one, and to_tag is the baseline's tag.
  EXPECT_EQ(line["files"],
            nlohmann::json::parse(R"([{"path":")" + file + R"(","to_tag":"0A1B"}])"));
  EXPECT_NE(test_support::read_file(dir.path() / "conversation.jsonl").find("[trajectory]"),
            std::string::npos);
}

}  // namespace
}  // namespace vesk::agent
