// How a turn keeps `stats.json` up to date: at most one replacement per interval for a
// burst of quick round trips, and a held-back one made once its interval has passed,
// even while a long tool runs.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/agent/turn.h"
#include "core/runtime/session_init.h"
#include "core/session/messages.h"
#include "core/ui/sink.h"
#include "tests/support/files.h"
#include "tests/support/forwarding_file_ops.h"
#include "tests/support/recording_console.h"
#include "tests/support/scripted_server.h"
#include "tests/support/scripted_session.h"
#include "tests/support/stub_turn_services.h"
#include "tests/support/temp_dir.h"

namespace vesk::agent {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Reply;

using Clock = std::chrono::steady_clock;

// The agent request count `stats.json` shows, or -1 while it shows none.
int requests_on_disk(const fs::path& stats) {
  const std::string text = test_support::read_file(stats);
  const json parsed = json::parse(text, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("agent_request_count")) return -1;
  return parsed["agent_request_count"].get<int>();
}

// Counts the replacements of `stats.json` (each publish renames a new file onto it), and
// notes when the file first showed a given request count.
class StatsRenameCounter final : public test_support::ForwardingFileOps {
 public:
  Status rename(const std::string& from, const std::string& to) override {
    if (fs::path(to).filename() == "stats.json") {
      ++renames;
      const int requests = requests_on_disk(from);
      std::lock_guard lock(mu_);
      first_shown_.try_emplace(requests, Clock::now());
    }
    return ForwardingFileOps::rename(from, to);
  }
  // When a publish first showed `requests` requests, if one did.
  std::optional<Clock::time_point> first_shown(int requests) const {
    std::lock_guard lock(mu_);
    const auto it = first_shown_.find(requests);
    return it == first_shown_.end() ? std::nullopt : std::optional(it->second);
  }
  std::atomic<int> renames{0};

 private:
  mutable std::mutex mu_;
  std::map<int, Clock::time_point> first_shown_;
};

// A tool batch that answers every call at once, but for the batch numbered
// `long_batch`, which runs until `stats.json` shows `expected` requests (bounded, so
// that a file that never gets there fails the test instead of holding it up).
class Services : public test_support::StubTurnServices {
 public:
  Status run_tool_batch(AgentContext& ctx, std::vector<llm::ToolCall> calls,
                        std::vector<std::string>&, ReliabilityBelief*) override {
    if (++batches == long_batch) {
      long_batch_started = Clock::now();
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      for (;;) {
        seen_during_long_batch = requests_on_disk(ctx.session->paths.stats_path) == expected;
        if (seen_during_long_batch || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    std::vector<session::ToolResult> results(calls.size());
    for (size_t i = 0; i < calls.size(); ++i) {
      results[i].tool_use_id = calls[i].id;
      results[i].content = "ok\n";
    }
    return ctx.session->conversation.append_conversation_line(
        session::build_tool_results_message(results), false);
  }

  int batches = 0;
  int long_batch = 0;  // 0: none
  int expected = 0;
  bool seen_during_long_batch = false;
  Clock::time_point long_batch_started;
};

class StatsPublishTest : public ::testing::Test {
 protected:
  // `tool_round_trips` quick replies that each call a tool, then the answer.
  void run_turn(int tool_round_trips) {
    auto config = test_support::scripted_agent_config(server_.base_url());
    config.llm_first_event_timeout = 2;
    config.max_turns = tool_round_trips + 1;
    for (int i = 0; i < tool_round_trips; ++i) {
      server_.reply(Reply::sse()
                        .tool_call(0, fmt::format("call_{}", i), "Bash", R"({"command":"true"})")
                        .finish("tool_calls")
                        .usage(100, 20)
                        .done());
    }
    server_.reply(Reply::sse().text("done").finish("stop").usage(100, 20).done());
    auto o = test_support::scripted_session_options(config, tmp_.path(), server_.chat_url(),
                                                    console_, ui::null_ui_sink());
    o.file_ops = ops_;
    auto opened = runtime::init_session(std::move(o));
    ASSERT_TRUE(opened) << opened.error().full();
    session_ = opened->context;
    auto ctx = derive_child_context(
        session_, llm::ResolvedModel{"test-model", "test-model", "test-model", {}});
    renames_at_start_ = ops_->renames.load();
    auto r = run_turn_loop(*ctx, "go", nullptr, services_);
    ASSERT_TRUE(r) << r.error().full();
    ctx.reset();
  }
  void TearDown() override { session_.reset(); }

  test_support::TempDir tmp_{"vesk-stats-publish"};
  testing::ScriptedServer server_;
  std::shared_ptr<test_support::RecordingConsole> console_ =
      std::make_shared<test_support::RecordingConsole>();
  std::shared_ptr<StatsRenameCounter> ops_ = std::make_shared<StatsRenameCounter>();
  runtime::SessionContextRef session_;
  Services services_;
  int renames_at_start_ = 0;
};

// Quick round trips are held back after the first; the last one's tool runs for long:
// the file shows every request while that tool still runs, no later than the interval
// (200 ms) after the publish held back, which was asked for just before the tool began.
TEST_F(StatsPublishTest, HeldBackRoundTripsArePublishedWhileALongToolRuns) {
  constexpr int kRoundTrips = 4;
  services_.long_batch = kRoundTrips;
  services_.expected = kRoundTrips;
  run_turn(kRoundTrips);
  EXPECT_TRUE(services_.seen_during_long_batch)
      << "stats.json showed " << requests_on_disk(session_->paths.stats_path) << " requests";
  EXPECT_EQ(requests_on_disk(session_->paths.stats_path), kRoundTrips + 1);
  // The interval, and a margin for a loaded machine's late wake-up and file write that
  // is far below the seconds a publish left for the turn's end would take.
  const std::optional<Clock::time_point> shown = ops_->first_shown(kRoundTrips);
  ASSERT_TRUE(shown);
  const auto late = std::chrono::duration_cast<std::chrono::milliseconds>(
      *shown - services_.long_batch_started);
  EXPECT_LT(late.count(), 200 + 800) << "ms after the long tool began";
}

// A burst of quick round trips does not replace the file once for each.
TEST_F(StatsPublishTest, QuickRoundTripsPublishFewerTimesThanTheyAreMany) {
  constexpr int kRoundTrips = 40;
  run_turn(kRoundTrips);
  EXPECT_LT(ops_->renames.load() - renames_at_start_, kRoundTrips);
  EXPECT_EQ(requests_on_disk(session_->paths.stats_path), kRoundTrips + 1);
}

}  // namespace
}  // namespace vesk::agent
