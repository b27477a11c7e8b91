#include "core/runtime/builder.h"

#include <gtest/gtest.h>

#include <barrier>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/runtime/handle.h"
#include "tests/support/fake_tools.h"
#include "tests/support/files.h"
#include "tests/support/results.h"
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
  // The prompt is not stored yet: nothing of it titles the session, nor does the name.
  EXPECT_FALSE(meta.contains("title")) << meta.dump();
  EXPECT_FALSE(meta.contains("first_prompt")) << meta.dump();
  // Its first turn stores the prompt (a session without a message is cleared).
  test_support::write_file(first->resolved.paths.conversation_path,
                           R"({"content":"fix the parser","role":"user"})" "\n");
  first->context.reset();  // releases the session lock

  auto again = open_runtime_session(options(SessionReference::existing("work")), ui::null_ui_sink());
  ASSERT_TRUE(again) << again.error().full();
  EXPECT_FALSE(again->is_new);
  EXPECT_EQ(again->resolved.session_ref, "work");
  again->context.reset();

  // Started without a prompt, a named session is titled by its name.
  auto bare = open_runtime_session(options(SessionReference::named_or_new("bare")),
                                   ui::null_ui_sink());
  ASSERT_TRUE(bare) << bare.error().full();
  EXPECT_EQ(nlohmann::json::parse(test_support::read_file(bare->resolved.paths.metadata_path))["title"],
            "bare");
}

TEST_F(BuilderTest, RefusalsBeforeAnythingIsStarted) {
  auto low = options(SessionReference::fresh());
  low.config.tool_timeout_max = 4;
  EXPECT_EQ(
      test_support::error_of(open_runtime_session(std::move(low), ui::null_ui_sink())).message(),
      "tool_timeout_max_secs must be at least 5 seconds");

  auto unknown = options(SessionReference::fresh());
  unknown.config.enabled_tools = std::vector<std::string>{"Nope"};
  EXPECT_TRUE(open_runtime_session(std::move(unknown), ui::null_ui_sink())
                  .error()
                  .message()
                  .starts_with("unknown tool 'Nope' in enabled_tools"));

  // A directory without session.json that holds something: naming it gives a clear
  // error (an empty one is what a cut-off start-up left, and is cleared).
  test_support::write_file(tmp_.path() / ".vesk" / "sessions" / "cut" / "notes.txt", "mine");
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
    auto turn = test_support::value_of(handle)->submit_turn(prompt);
    EXPECT_TRUE(turn);
    std::string text;
    auto report = test_support::value_of(turn).finish([&](RuntimeEvent e) {
      if (auto* t = std::get_if<ui_event::Text>(&e.event.payload)) text += t->text;
    });
    EXPECT_TRUE(report) << (report ? "" : display_runtime_error(report.error()));
    EXPECT_EQ(test_support::value_of(report).result.status, TurnStatus::Ok);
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

TEST_F(BuilderTest, CustomToolNamesMayStandInTheToolListsAndApproval) {
  auto lookup = test_support::custom_tool(
      "Lookup", std::make_shared<test_support::FixedHandler>(tools::CustomToolOutput{"v"}));
  auto hidden_by_default = test_support::custom_tool(
      "Deploy", std::make_shared<test_support::FixedHandler>(tools::CustomToolOutput{"v"}));
  hidden_by_default.explicit_only = true;
  const struct {
    std::vector<std::string> enabled;
    std::map<std::string, config::ApprovalDecision> approval;
    bool lookup_active, deploy_active;
  } cases[] = {
      // Named in the whitelist: an explicit-only tool is offered.
      {{"Read", "Lookup", "Deploy"}, {}, true, true},
      // Denied by the host's approval table.
      {{"Read", "Lookup", "Deploy"}, {{"Lookup", config::ApprovalDecision::Deny}}, false, true},
  };
  for (const auto& c : cases) {
    auto o = options(SessionReference::fresh());
    o.config.enabled_tools = c.enabled;
    o.config.approval = c.approval;
    o.custom_tools = {lookup, hidden_by_default};
    auto opened = open_runtime_session(std::move(o), ui::null_ui_sink());
    ASSERT_TRUE(opened) << opened.error().full();
    const auto& index = opened->context->surface->index;
    EXPECT_EQ(index.contains("Lookup"), c.lookup_active);
    EXPECT_EQ(index.contains("Deploy"), c.deploy_active);
  }
}

// A host's own pieces: a label, a hook that sees the session before its conversation
// is loaded, and an observer that receives every event of the runtime.
TEST_F(BuilderTest, AHostsLabelHookAndObserverAreWiredIn) {
  struct Hook final : HostHook {
    Status on_session(const HostSessionView& v) override {
      view = v;
      metadata_existed = fs::exists(v.session.events_path.parent_path() / "session.json");
      return fail_with ? Status(fail(*fail_with)) : Status{};
    }
    std::optional<HostSessionView> view;
    bool metadata_existed = false;
    std::optional<std::string> fail_with;
  };
  struct Observer final : RuntimeEventObserver {
    Status observe(const RuntimeEvent& e, const CancelToken&) override {
      std::lock_guard lock(mu);
      if (auto* t = std::get_if<ui_event::Text>(&e.event.payload)) {
        text += t->text;
        turn_ids.push_back(e.turn_id.value_or(""));
      }
      finished |= std::holds_alternative<ui_event::TurnFinished>(e.event.payload);
      return {};
    }
    std::mutex mu;
    std::string text;
    std::vector<std::string> turn_ids;
    bool finished = false;
  };
  testing::ScriptedServer server;
  server.reply(testing::Reply::sse().text("seen by the host").finish("stop").usage(10, 2).done());
  auto hook = std::make_shared<Hook>();
  auto observer = std::make_shared<Observer>();
  auto o = options(SessionReference::named_or_new("hosted"));
  o.config.base_url = server.base_url();
  o.label = "host-label";
  o.host_hook = hook;
  o.observer = observer;
  auto handle = build_runtime(std::move(o));
  ASSERT_TRUE(handle) << handle.error().full();
  EXPECT_EQ((*handle)->context()->origin_session_id, "host-label");

  ASSERT_TRUE(hook->view);
  const HostSessionView& view = *hook->view;
  EXPECT_TRUE(hook->metadata_existed);  // a new session appears whole
  EXPECT_EQ(view.session.session_id, "hosted");
  EXPECT_EQ(view.context, (*handle)->context());
  EXPECT_NE(view.system_prompt.find("Read"), std::string::npos);
  EXPECT_FALSE(view.workflow_ids.empty());
  EXPECT_FALSE(view.tools.empty());
  EXPECT_EQ(view.surface_fingerprint, view.context->surface->fingerprint);
  EXPECT_EQ(view.capability_fingerprint, view.context->capability_bindings->fingerprint);
  EXPECT_EQ(view.prompt_inputs_fingerprint, view.context->prompt_inputs->fingerprint);
  EXPECT_EQ(view.workflow_fingerprint.size(), 64u);

  auto turn = (*handle)->submit_turn("hello");
  ASSERT_TRUE(turn);
  auto report = turn->finish([](RuntimeEvent) {});
  ASSERT_TRUE(report);
  EXPECT_TRUE((*handle)->shutdown());  // delivers what is queued to the observer
  std::lock_guard lock(observer->mu);
  EXPECT_EQ(observer->text, "seen by the host");
  ASSERT_FALSE(observer->turn_ids.empty());
  EXPECT_EQ(observer->turn_ids[0], report->turn_id);
  EXPECT_TRUE(observer->finished);
}

// A hook's error fails the build, and so does an exception escaping it.
TEST_F(BuilderTest, AFailingHostHookFailsTheBuild) {
  struct Refusing final : HostHook {
    Status on_session(const HostSessionView&) override { return fail("host says no"); }
  };
  struct Throwing final : HostHook {
    Status on_session(const HostSessionView&) override {
      throw std::runtime_error("host blew up");
    }
  };
  const struct {
    std::shared_ptr<HostHook> hook;
    std::string message;
  } cases[] = {{std::make_shared<Refusing>(), "host says no"},
               {std::make_shared<Throwing>(), "host hook failed: host blew up"}};
  for (const auto& c : cases) {
    auto o = options(SessionReference::fresh());
    o.host_hook = c.hook;
    auto handle = build_runtime(std::move(o));
    ASSERT_FALSE(handle);
    EXPECT_EQ(handle.error().message(), c.message);
    // The session directory it made, and the store directories above it, are gone.
    EXPECT_FALSE(fs::exists(tmp_.path() / ".vesk"));
  }
}

TEST_F(BuilderTest, AFailedStartUpRemovesOnlyWhatItCreated) {
  struct Refusing final : HostHook {
    Status on_session(const HostSessionView&) override { return fail("host says no"); }
  };
  auto kept = options(SessionReference::named_or_new("kept"));
  auto first = open_runtime_session(std::move(kept), ui::null_ui_sink());
  ASSERT_TRUE(first) << first.error().full();
  const fs::path kept_dir = first->resolved.paths.dir;
  // With a message stored: a session without one is cleared by the next listing.
  test_support::write_file(first->resolved.paths.conversation_path,
                           R"({"content":"keep me","role":"user"})" "\n");
  first->context.reset();

  // A new session beside it fails: its own directory goes, the store and the other stay.
  auto o = options(SessionReference::named_or_new("refused"));
  o.host_hook = std::make_shared<Refusing>();
  ASSERT_FALSE(open_runtime_session(std::move(o), ui::null_ui_sink()));
  EXPECT_FALSE(fs::exists(kept_dir.parent_path() / "refused"));
  EXPECT_TRUE(fs::exists(kept_dir / "session.json"));

  // An existing session that fails to open keeps every file it had.
  auto again = options(SessionReference::existing("kept"));
  again.host_hook = std::make_shared<Refusing>();
  ASSERT_FALSE(open_runtime_session(std::move(again), ui::null_ui_sink()));
  EXPECT_TRUE(fs::exists(kept_dir / "session.json"));
}

// Two starts of the same new session at one instant (two scripted runs naming it): one
// holds the session, the other is refused. The refused one made nothing that is its own
// to remove, whichever of the two created the directory: the session that runs keeps
// every file.
TEST_F(BuilderTest, ARefusedSecondOpenerLeavesTheRunningSessionAlone) {
  for (int round = 0; round < 40; ++round) {
    const std::string name = "shared" + std::to_string(round);
    std::optional<Result<OpenedSession>> results[2];
    std::barrier both(2);
    std::barrier done(2);
    const auto start = [&](int i) {
      both.arrive_and_wait();
      results[i].emplace(open_runtime_session(options(SessionReference::named_or_new(name)), ui::null_ui_sink()));
      // The one that opened keeps the session until the other has ended.
      done.arrive_and_wait();
    };
    std::thread other(start, 1);
    start(0);
    other.join();
    int opened = 0;
    for (auto& r : results) {
      if (!*r) continue;
      ++opened;
      const fs::path dir = (*r)->resolved.paths.dir;
      EXPECT_TRUE(fs::exists(dir / "session.json")) << "round " << round;
      EXPECT_TRUE(fs::exists(dir / "conversation.jsonl")) << "round " << round;
    }
    EXPECT_GE(opened, 1) << "round " << round << ": "
                         << (*results[0] ? std::string() : results[0]->error().full()) << " / "
                         << (*results[1] ? std::string() : results[1]->error().full());
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace vesk::runtime
