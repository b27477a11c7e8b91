#include "core/runtime/builder.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/runtime/handle.h"
#include "tests/support/files.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"

namespace vesk::runtime {
namespace {

namespace fs = std::filesystem;

class BuilderTest : public ::testing::Test {
 protected:
  RuntimeOptions options(SessionReference ref) {
    RuntimeOptions o;
    o.config.model = "m";
    o.config.api_key = "k";
    o.config.base_url = "http://127.0.0.1:9";
    o.config.log_events = false;
    o.session = std::move(ref);
    o.home_dir = tmp_.path();
    o.working_dir = tmp_.path();
    o.layout = session::SessionLayout::Home;
    return o;
  }
  test_support::TempDir tmp_{"vesk-builder"};
};

TEST_F(BuilderTest, OpensNewThenExistingSessions) {
  auto o = options(SessionReference::named_or_new("work"));
  o.first_prompt = "\n  fix the parser\nplease";
  auto first = open_runtime_session(std::move(o), ui::null_ui_sink());
  ASSERT_TRUE(first) << first.error().full();
  EXPECT_TRUE(first->is_new);
  EXPECT_EQ(first->resolved.id, "work");
  EXPECT_EQ(first->context->endpoint, "http://127.0.0.1:9/chat/completions");
  const auto meta = nlohmann::json::parse(test_support::read_file(first->resolved.paths.metadata_path));
  EXPECT_EQ(meta["alias"], "work");
  EXPECT_EQ(meta["title"], "fix the parser");
  first->context.reset();  // releases the session lock

  auto again = open_runtime_session(options(SessionReference::existing("work")), ui::null_ui_sink());
  ASSERT_TRUE(again) << again.error().full();
  EXPECT_FALSE(again->is_new);
  EXPECT_EQ(again->resolved.session_ref, "work");
}

TEST_F(BuilderTest, RefusalsBeforeAnythingIsStarted) {
  auto low = options(SessionReference::fresh());
  low.config.tool_timeout_max = 4;
  EXPECT_EQ(open_runtime_session(std::move(low), ui::null_ui_sink()).error().message(),
            "tool_timeout_max_secs must be at least 5 seconds");

  auto unknown = options(SessionReference::fresh());
  unknown.config.enabled_tools = std::vector<std::string>{"Nope"};
  EXPECT_TRUE(open_runtime_session(std::move(unknown), ui::null_ui_sink())
                  .error()
                  .message()
                  .starts_with("unknown tool 'Nope' in enabled_tools"));

  // A start-up cut off before session.json: naming its directory gives a clear error.
  fs::create_directories(tmp_.path() / ".vesk" / "sessions" / "cut");
  auto cut = open_runtime_session(options(SessionReference::named_or_new("cut")), ui::null_ui_sink());
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(),
            "session metadata missing for existing session " +
                (tmp_.path() / ".vesk" / "sessions" / "cut" / "session.json").string());
  // ...while --continue passes it by.
  auto recent = open_runtime_session(options(SessionReference::most_recent()), ui::null_ui_sink());
  ASSERT_TRUE(recent) << recent.error().full();
  EXPECT_TRUE(recent->is_new);
}

// The whole road: build, one turn against the scripted server, shutdown; again on the
// same session.
TEST_F(BuilderTest, RunsATurnAndShutsDown) {
  testing::ScriptedServer server;
  server.reply(testing::Reply::sse().text("hello there").finish("stop").usage(10, 2).done());
  server.reply(testing::Reply::sse().text("again").finish("stop").usage(12, 1).done());
  const auto run = [&](SessionReference ref, std::string prompt) {
    auto o = options(std::move(ref));
    o.config.base_url = server.base_url() + "/";
    o.config.log_events = true;
    auto handle = build_runtime(std::move(o));
    EXPECT_TRUE(handle) << handle.error().full();
    auto turn = (*handle)->submit_turn(prompt);
    EXPECT_TRUE(turn);
    std::string text;
    auto report = turn->finish([&](RuntimeEvent e) {
      if (auto* t = std::get_if<ui_event::Text>(&e.event.payload)) text += t->text;
    });
    EXPECT_TRUE(report) << (report ? "" : display_runtime_error(report.error()));
    EXPECT_EQ(report->result.status, TurnStatus::Ok);
    const SessionLocator locator = (*handle)->session();
    EXPECT_TRUE((*handle)->shutdown());
    return std::pair{locator, text};
  };
  auto [first, text] = run(SessionReference::named_or_new("road"), "say hello");
  EXPECT_EQ(text, "hello there");
  EXPECT_TRUE(first.is_new_session);
  auto [second, again] = run(SessionReference::existing("road"), "once more");
  EXPECT_FALSE(second.is_new_session);
  EXPECT_EQ(again, "again");

  ASSERT_EQ(server.request_count(), 2u);
  EXPECT_EQ(server.request(0).path, "/chat/completions");
  const std::string events = test_support::read_file(first.events_path);
  size_t starts = 0;
  for (size_t at = events.find("\"session_start\""); at != std::string::npos;
       at = events.find("\"session_start\"", at + 1)) {
    ++starts;
  }
  EXPECT_EQ(starts, 1u);
  EXPECT_NE(events.find("\"turn_final\""), std::string::npos);
  EXPECT_TRUE(fs::exists(first.events_path.parent_path() / "session.json"));
}

}  // namespace
}  // namespace vesk::runtime
