/*
 * Opens real sessions through `init_session` in a temporary home and checks how the parts of a
 * context are wired to each other. The tests cover the shared fault latch, usage recorded by a
 * sub-agent, JSON output without a log file, and the draining of the log on close. Home and
 * console belong to the fixture, so sessions opened in one test share them, which is what makes a
 * parent with a sub-agent, or a reopened session, possible.
 */
#include "core/runtime/context_build.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "core/session/usage_ledger.h"
#include "tests/support/files.h"
#include "tests/support/forwarding_file_ops.h"
#include "tests/support/recording_console.h"
#include "tests/support/scripted_session.h"
#include "tests/support/temp_dir.h"

namespace vesk::runtime {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::read_file;
using test_support::RecordingConsole;

class SessionContextTest : public ::testing::Test {
 protected:
  void SetUp() override { home_ = tmp_.path(); }

  runtime::SessionInitOptions options(std::string id) {
    config::AgentConfig config;
    config.model = "deepseek-v4-flash";
    return test_support::home_session_options(config, home_, console_, std::move(id));
  }

  // A failed start records a test failure and returns null instead of stopping the test, so
  // callers assert on the result before using it. The error text is evaluated only when the
  // expectation fails.
  SessionContextRef open(runtime::SessionInitOptions o) {
    auto r = runtime::init_session(std::move(o));
    EXPECT_TRUE(r) << r.error().full();
    return r ? r->context : nullptr;
  }

  test_support::TempDir tmp_{"vesk-context"};
  fs::path home_;
  std::shared_ptr<RecordingConsole> console_ = std::make_shared<RecordingConsole>();
};

TEST_F(SessionContextTest, OneFaultLatchForPlansTodosAndCompaction) {
  auto ctx = open(options("s-latch"));
  ASSERT_TRUE(ctx);
  // Shows that the latch starts clear, so the fault seen below can only have come in through the
  // plan store.
  ASSERT_TRUE(session::check_persistence_fault(*ctx->todos->fault));
  (void)session::latch_persistence_fault(*ctx->plans->fault, ctx->paths.plan_path, "sync failed");
  auto todo_check = session::check_persistence_fault(*ctx->todos->fault);
  ASSERT_FALSE(todo_check);
  EXPECT_EQ(todo_check.error().message(),
            fmt::format("session state persistence fault at {}: sync failed; restart the session "
                        "before continuing",
                        ctx->paths.plan_path.string()));
  // The compaction record was never told of the fault directly; it refuses the update with the
  // same message because it looks at the same latch.
  auto update = ctx->compaction->update({.active_start = 1, .summary = "s"});
  ASSERT_FALSE(update);
  EXPECT_EQ(update.error().message(), todo_check.error().message());
}

TEST_F(SessionContextTest, SubAgentUsageLandsInTheParentJournal) {
  auto parent = open(options("parent"));
  ASSERT_TRUE(parent);
  auto o = options("sub_1");
  // The sub-agent lives inside the parent's directory but has paths of its own, so a journal
  // written to the wrong place would show up there.
  o.home = parent->paths.dir / "subagents" / "sub_1";
  o.session_layout = session::SessionLayout::Isolated;
  o.is_sub_agent = true;
  o.usage = parent->usage;
  o.prompt_inputs = parent->prompt_inputs;
  o.resources = parent->resources;
  auto sub = open(std::move(o));
  ASSERT_TRUE(sub);

  session::record_unreported_usage(
      session::new_usage_context(sub->usage, sub->usage_kind(), sub->config.session, "m"), 1,
      std::string(session::kReasonStreamEnded));
  // Checks both sides: no journal appears in the sub-agent's directory, and the parent's first
  // record carries the sub-agent's kind and id.
  EXPECT_FALSE(fs::exists(sub->paths.dir / "usage.jsonl"));
  const std::string text = read_file(parent->paths.usage_path);
  ASSERT_FALSE(text.empty());
  auto record = json::parse(text.substr(0, text.find('\n')));
  EXPECT_EQ(record["kind"], "sub_agent");
  EXPECT_EQ(record["origin_session_id"], "sub_1");
}

TEST_F(SessionContextTest, WithoutTheEventLogEventsStillReachTheJsonOutput) {
  auto o = options("s-nolog");
  o.config.log_events = false;
  o.config.output_format = config::OutputFormat::StreamJson;
  auto ctx = open(std::move(o));
  ASSERT_TRUE(ctx);
  EXPECT_FALSE(ctx->events.event_log.has_value());
  session::log_event(ctx->events, session::RetryEvent{});
  // Flushing must succeed even though no writer was started.
  ASSERT_TRUE(session::flush_event_log(ctx->events));
  EXPECT_EQ(read_file(ctx->paths.events_path), "");

  std::vector<std::string> types;
  // The console holds one JSON object per line. The first two types come from building the
  // context, the third from the event logged above.
  std::istringstream lines(console_->out());
  for (std::string line; std::getline(lines, line);) {
    types.push_back(json::parse(line)["type"].get<std::string>());
  }
  EXPECT_EQ(types,
            (std::vector<std::string>{"tool_surface", "tool_capability_resolution", "retry"}));
}

// File operations whose writes are slow, so that a writer thread lags behind its producers.
class SlowWrites final : public test_support::ForwardingFileOps {
 public:
  // The delay makes it likely that events are still queued when the session is closed, which is
  // the case the next test is about.
  Status write_all(int fd, std::string_view data) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return inner().write_all(fd, data);
  }
};

TEST_F(SessionContextTest, ClosingDrainsTheEventLogBeforeTheSessionCanBeReopened) {
  auto o = options("s-reopen");
  o.event_log_options.file_ops = std::make_shared<SlowWrites>();
  auto first = open(std::move(o));
  ASSERT_TRUE(first);
  for (int i = 0; i < 20; ++i) session::log_event(first->events, session::RetryEvent{});
  const fs::path events = first->paths.events_path;
  // Drops the test's reference to the context, and with it the session. The writer's queue has to
  // be emptied before the lock is free, or the second run could write among the first run's
  // events.
  first.reset();

  auto second = open(options("s-reopen"));
  ASSERT_TRUE(second);
  // The second run's events are also written behind the caller's back, so they are flushed before
  // the file is read.
  ASSERT_TRUE(session::flush_event_log(second->events));
  std::vector<std::string> types;
  std::istringstream lines(read_file(events));
  for (std::string line; std::getline(lines, line);) {
    types.push_back(json::parse(line)["type"].get<std::string>());
  }
  // Every event of the first run comes before the second run's start-up events.
  ASSERT_EQ(types.size(), 24u);
  // The total of 24 is 2 start-up events, 20 retries and 2 start-up events again. Indexes 2 to 21
  // are therefore the retries, and 22 is the first event of the second run.
  EXPECT_EQ(types[21], "retry");
  EXPECT_EQ(types[22], "tool_surface");
}

}  // namespace
}  // namespace vesk::runtime
