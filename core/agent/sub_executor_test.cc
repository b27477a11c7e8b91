/*
 * Drives the sub-agent executor and the re-planner end to end, with a scripted model server on one
 * side and session directories under a temporary directory on the other. A test usually adjusts
 * the config first, then opens the parent session, then starts sub-agents directly, as a batch of
 * jobs or through the re-planner. What comes back is checked in three places: the returned result,
 * the files in the sub-agent's home, and what the parent's sink heard. Sub-agents can report from
 * other threads and after their batch has returned, so the sink is locked and some tests poll it.
 */
#include "core/agent/sub_executor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "core/agent/context.h"
#include "core/agent/turn_services.h"
#include "core/base/redact.h"
#include "core/llm/provider.h"
#include "core/tools/custom_exec.h"
#include "core/runtime/session_init.h"
#include "tests/support/agent_fakes.h"
#include "tests/support/files.h"
#include "tests/support/fake_tools.h"
#include "tests/support/jsonl_file.h"
#include "tests/support/recording_console.h"
#include "tests/support/scripted_server.h"
#include "tests/support/scripted_session.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_context.h"

namespace vesk::agent {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Gate;
using testing::RecordedRequest;
using testing::Reply;
using testing::ScriptedServer;

// The parent's UiSink: keeps notices and the sub-agent results the executor reports.
struct ParentUi : ui::UiSink {
  // The view is copied into a string because it need not outlive the call, and the lock is needed
  // because the caller may be on another thread than the test that reads the list.
  void on_notice(std::string_view m) override {
    std::lock_guard lock(mu);
    notices.emplace_back(m);
  }
  // Keeps the id, status and text as its own strings. The unnamed parameters are dropped, so tests
  // that care about thinking or token counts read them from the SubAgentResult or the tool result
  // instead.
  void on_sub_agent_result(std::string_view id, std::string_view status, std::string_view,
                           std::string_view text, uint64_t, uint64_t) override {
    std::lock_guard lock(mu);
    results.push_back({std::string(id), std::string(status), std::string(text)});
  }
  // Takes the lock itself. The mutex is not recursive, so a test that already holds `mu` must read
  // `results` directly instead of calling this.
  size_t result_count() {
    std::lock_guard lock(mu);
    return results.size();
  }
  struct Result {
    std::string id, status, text;
  };
  std::mutex mu;
  std::vector<std::string> notices;
  std::vector<Result> results;
};

// A custom tool that tells when it starts and then does its work inside the call,
// deaf to its time-out and its session's cancellation, until the test lets it answer.
struct StubbornHandler final : tools::CustomToolHandler {
  // Blocks the calling thread inside the call, before there is a future to wait on, and ignores
  // the InterruptFlag it is given. By the time the receiver is returned the outcome has already
  // been sent, so the caller finds it ready.
  tools::CustomToolFuture call(json, std::filesystem::path, InterruptFlag) override {
    started.cancel();
    release.wait();
    auto [tx, rx] = async::make_oneshot<tools::CustomToolOutcome>();
    tx.send(tools::CustomToolOutput{"done"});
    return std::move(rx);
  }
  // Both tokens serve as one-shot events: cancel() sets them and a wait returns once they are set.
  // `started` is set by the tool for the test, `release` by the test for the tool.
  CancelToken started, release;
};

using test_support::read_jsonl;

// Returns the matching log lines in file order, so an index into the result follows the order of
// events. A line without a "type" key is skipped: the non-const operator[] adds a null there,
// which does not equal the wanted type.
std::vector<json> events_of_type(const fs::path& path, std::string_view type) {
  std::vector<json> out;
  for (json& e : read_jsonl(path)) {
    if (e["type"] == type) out.push_back(std::move(e));
  }
  return out;
}

// A parent session on the scripted server, in the home layout.
class SubAgentExecutorTest : public ::testing::Test {
 protected:
  // Prepares the config but opens no session, which leaves a test free to change timeouts, policy
  // or secrets before open() uses them.
  void SetUp() override {
    config_ = test_support::scripted_agent_config(server_.base_url());
    config_.llm_first_event_timeout = 5;
  }
  // Drops the turn context before the session it was derived from. UselessAnswersAddNothing also
  // calls this between its cases, so it must be fine to run twice; resetting a null pointer does
  // nothing.
  void TearDown() override {
    ctx_.reset();
    parent_.reset();
  }

  // Starts the parent session from the current `config_` and derives the turn context from it, so
  // config changes belong before this call. It returns void because a fatal assertion leaves the
  // function with a bare return.
  void open() {
    auto o = test_support::scripted_session_options(config_, tmp_.path(), server_.chat_url(),
                                                    console_, ui_);
    auto r = runtime::init_session(std::move(o));
    ASSERT_TRUE(r) << r.error().full();
    parent_ = r->context;
    ctx_ = derive_child_context(parent_,
                                llm::ResolvedModel{"test-model", "test-model", "test-model", {}});
  }

  fs::path session_dir() const { return parent_->paths.conversation_path.parent_path(); }
  fs::path subagents_dir() const { return session_dir() / "subagents"; }

  // Runs one sub-agent without the batch's permits and blocks until its result is there. The
  // sub-agent gets a child of the parent's token, so cancelling the parent reaches it, while the
  // last argument is a fresh token that nothing cancels. `config_` is copied at this point.
  SubAgentResult execute(std::string id, std::string prompt, bool fork = false) {
    return share_agent_config(config_)->execute_ref(parent_, std::move(id), std::move(prompt), fork,
                                                    parent_->cancel.child(), CancelToken());
  }

  // Members are destroyed in reverse order, so the directory and the server, declared first,
  // outlive the session and context declared below them.
  test_support::TempDir tmp_{"vesk-subexec"};
  ScriptedServer server_;
  config::AgentConfig config_;
  std::shared_ptr<test_support::RecordingConsole> console_ =
      std::make_shared<test_support::RecordingConsole>();
  std::shared_ptr<ParentUi> ui_ = std::make_shared<ParentUi>();
  runtime::SessionContextRef parent_;
  std::unique_ptr<AgentContext> ctx_;
  test_support::RecordingEngineSink engine_sink_;
};

// In the first case the empty text and the empty thinking block are passed over, which gives "t2"
// and "second"; "third" comes too late. Content that is a plain string has no blocks and yields
// two empty texts. A block whose text is the number 7 is skipped without an error, so "ok" is
// found after it.
TEST(SubAgentAnswerTest, TheFirstNonEmptyThinkingAndTextBlocks) {
  const struct {
    const char* message;
    const char* thinking;
    const char* text;
  } cases[] = {
      {R"({"role":"assistant","content":[{"type":"text","text":""},{"type":"thinking","thinking":""},
           {"type":"thinking","thinking":"t2"},{"type":"text","text":"second"},
           {"type":"text","text":"third"}]})",
       "t2", "second"},
      {R"({"role":"assistant","content":"plain"})", "", ""},
      {R"({"role":"assistant","content":[{"type":"text","text":7},{"type":"text","text":"ok"}]})",
       "", "ok"},
  };
  for (const auto& c : cases) {
    const SubAgentAnswer answer = sub_agent_answer(json::parse(c.message));
    EXPECT_EQ(answer.thinking, c.thinking) << c.message;
    EXPECT_EQ(answer.text, c.text) << c.message;
  }
}

TEST_F(SubAgentExecutorTest, NineJobsRunEightAtATimeEachInAHomeOfItsOwn) {
  auto gate = std::make_shared<Gate>();
  // The lambda holds its own reference to the gate, because `server_` keeps the fallback longer
  // than this test's local variable lives. Each reply waits at the gate before it streams
  // anything, so no job can end early and hand on its permit.
  server_.set_fallback([gate](const RecordedRequest&) {
    return Reply::sse()
        .wait_for(gate)
        .reasoning("hm")
        .text("answer")
        .finish("stop")
        .usage(10, 5)
        .done();
  });
  open();
  std::vector<tools::ToolResult> results;
  for (int i = 0; i < 9; ++i)
    results.push_back(test_support::sub_agent_request(fmt::format("task {}", i)));

  // The batch needs a thread of its own: it blocks until its jobs are done, and they cannot finish
  // until this thread opens the gate.
  std::thread batch(
      [&] { run_sub_agent_jobs(*ctx_, results, share_agent_config(config_), engine_sink_); });
  ASSERT_TRUE(server_.wait_for_requests(8, std::chrono::seconds(120)));
  // The ninth job has no permit until one of the eight ends, which none can before the
  // gate opens: its home is not even made yet, and its request comes after the opening.
  EXPECT_EQ(std::distance(fs::directory_iterator(subagents_dir()), fs::directory_iterator()), 8);
  // The time is taken before the gate opens. Taken afterwards, the ninth request could already
  // have arrived and the comparison below would fail by chance.
  const auto opened = std::chrono::steady_clock::now();
  gate->open();
  batch.join();

  ASSERT_EQ(server_.request_count(), 9u);
  // Requests are counted from zero, so index 8 is the ninth, the one that had to wait for a
  // permit.
  EXPECT_GT(server_.request(8).received_at, opened);
  size_t homes = 0;
  for (const auto& entry : fs::directory_iterator(subagents_dir())) {
    ++homes;
    const std::string id = entry.path().filename().string();
    EXPECT_TRUE(id.starts_with("sub_")) << id;
    const json meta = json::parse(test_support::read_file(entry.path() / "session.json"));
    EXPECT_EQ(meta["title"], "Sub-agent " + id);
    EXPECT_TRUE(fs::exists(entry.path() / "conversation.jsonl"));
  }
  EXPECT_EQ(homes, 9u);
  // The id in the header line is generated, so the content is checked around it: its start up to
  // "sub_", and from the closing bracket on the status, the token counts 10 and 5 from the
  // scripted usage, the thinking and the text.
  for (const auto& r : results) {
    EXPECT_TRUE(r.content.starts_with("[sub-agent sub_")) << r.content;
    EXPECT_TRUE(r.content.ends_with("] ok (in=10, out=5)\nThinking: hm\nText: answer"))
        << r.content;
  }
  // Every prompt reached the model.
  std::string bodies;
  // Jobs run concurrently and may send their requests in any order, so the bodies are joined and
  // searched for "task 0" to "task 8" without tying a prompt to an index.
  for (const auto& req : server_.requests()) bodies += req.body;
  for (int i = 0; i < 9; ++i) EXPECT_NE(bodies.find(fmt::format("task {}", i)), std::string::npos);
  EXPECT_EQ(ui_->result_count(), 9u);
}

TEST_F(SubAgentExecutorTest, CancellingTheParentCancelsEveryJob) {
  // The stream sends some text and then hangs, so the jobs cannot complete by themselves and
  // cancellation is what ends them.
  server_.set_fallback([](const RecordedRequest&) { return Reply::sse().text("partial").hang(); });
  open();
  std::vector<tools::ToolResult> results = {test_support::sub_agent_request("a"),
                                            test_support::sub_agent_request("b")};
  std::thread batch(
      [&] { run_sub_agent_jobs(*ctx_, results, share_agent_config(config_), engine_sink_); });
  // Both requests must have arrived before the parent is cancelled, otherwise a job could be
  // stopped before its sub-agent had begun its turn.
  ASSERT_TRUE(server_.wait_for_requests(2));
  parent_->cancel.cancel();
  batch.join();
  // The sub-agents themselves stop and report as cancelled (waited for far beyond the
  // moment a loaded machine takes).
  for (int i = 0; i < 1200 && ui_->result_count() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  std::lock_guard lock(ui_->mu);
  ASSERT_EQ(ui_->results.size(), 2u);
  for (const auto& r : ui_->results) EXPECT_EQ(r.status, "cancelled");
}

// An exception escaping a sub-agent's run (here from the host's progress callback)
// fails that job with its text; the process and the batch go on.
TEST_F(SubAgentExecutorTest, AnExceptionInASubAgentFailsItsJob) {
  open();
  // Set after open(), which creates `parent_`, and before the run, since the sub-agent's sink is
  // given the callback when its home is prepared. The first text delta then throws out of the
  // sink, in the middle of the turn.
  parent_->sub_agent_progress = std::make_shared<const runtime::SubAgentProgress>(
      [](std::string_view, int, std::string_view) {
        throw std::runtime_error("host progress broke");
      });
  server_.reply(Reply::sse().text("an answer").finish("stop").usage(3, 4).done());
  std::vector<tools::ToolResult> results = {test_support::sub_agent_request("a")};
  run_sub_agent_jobs(*ctx_, results, share_agent_config(config_), engine_sink_);
  EXPECT_EQ(results[0].status, tools::ToolStatus::failed(tools::ToolFailureKind::Unknown));
  EXPECT_NE(results[0].content.find("Text: Sub-agent task panicked: host progress broke"),
            std::string::npos)
      << results[0].content;
}

TEST_F(SubAgentExecutorTest, OutcomesMapToStatusAndText) {
  open();
  // A failed request: the failure's message, or what was streamed before it.
  server_.reply(Reply::error(400, "bad request"));
  SubAgentResult failed = execute("sub_a", "p");
  EXPECT_EQ(failed.status, SubAgentStatus::Failed);
  EXPECT_TRUE(failed.text.starts_with("Sub-agent failed: ")) << failed.text;

  server_.reply(Reply::sse().text("half an answer").cut());
  // Each run in this test uses a new id, because a home that already exists is refused. Here the
  // stream breaks after some text, and that text is returned in place of the "Sub-agent failed: "
  // message, though the status is still Failed.
  SubAgentResult streamed = execute("sub_b", "p");
  EXPECT_EQ(streamed.status, SubAgentStatus::Failed);
  EXPECT_EQ(streamed.text, "half an answer");

  // The answer is the last assistant message's first non-empty blocks.
  server_.reply(Reply::sse().reasoning("why").text("because").finish("stop").usage(3, 4).done());
  SubAgentResult ok = execute("sub_c", "p");
  EXPECT_EQ(ok.status, SubAgentStatus::Ok);
  EXPECT_EQ(ok.thinking, "why");
  EXPECT_EQ(ok.text, "because");
  EXPECT_EQ(ok.input_tokens, 3u);
  EXPECT_EQ(ok.output_tokens, 4u);
  // The sub-agent's requests land in the parent's usage journal, none beside its home.
  EXPECT_FALSE(fs::exists(subagents_dir() / "sub_c" / "usage.jsonl"));
}

// A stream cut off inside the key leaves the sub-agent's text ending in its start: the
// result and the parent's terminal get the mark in its place.
TEST_F(SubAgentExecutorTest, AnAnswerCutOffInsideTheKeyEndsInTheMark) {
  const std::string key = "sk-sub-0123456789abcdefghijklmnopqrstuvwxyz";
  // The mask has to be in the config before open(), and execute() later copies the same config for
  // the sub-agent.
  config_.secrets = base::SecretMask({key});
  open();
  // The thinking ends in the key's first 9 characters, "sk-sub-01", and the text in its first 20,
  // "sk-sub-0123456789abc". Neither is the whole key, so a mask that looked for full matches would
  // let both through.
  server_.reply(Reply::sse().reasoning("thought " + key.substr(0, 9)).text("half " + key.substr(0, 20)).cut());
  SubAgentResult cut = execute("sub_a", "p");
  EXPECT_EQ(cut.status, SubAgentStatus::Failed);
  EXPECT_EQ(cut.thinking, "thought [redacted]");
  EXPECT_EQ(cut.text, "half [redacted]");
  ASSERT_EQ(ui_->result_count(), 1u);
  EXPECT_EQ(ui_->results[0].text, "half [redacted]");
}

TEST_F(SubAgentExecutorTest, ATimeoutOfZeroGivesOneSecond) {
  // The limit is raised to at least one second, so zero means neither "no limit" nor "give up at
  // once". The reply hangs without sending text, which is why the result carries the time-out
  // message while the sink's text is empty.
  config_.sub_agent_timeout = 0;
  server_.set_fallback([](const RecordedRequest&) { return Reply::sse().hang(); });
  open();
  const auto start = std::chrono::steady_clock::now();
  SubAgentResult r = execute("sub_t", "p");
  EXPECT_EQ(r.status, SubAgentStatus::TimedOut);
  EXPECT_EQ(r.text, "Sub-agent timed out after 1s.");
  // A second, not none and not the default: a loaded machine stretches the start-up and
  // the wind-down around it, not by ten seconds.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  std::lock_guard lock(ui_->mu);
  ASSERT_EQ(ui_->results.size(), 1u);
  EXPECT_EQ(ui_->results[0].status, "timed_out");
  EXPECT_EQ(ui_->results[0].text, "");  // the sink's text, not the mapped one
}

TEST_F(SubAgentExecutorTest, HomePreparationRefusals) {
  open();
  // Also creates the `subagents` directory itself, so the last case fails on the existing home and
  // on nothing earlier.
  fs::create_directories(subagents_dir() / "sub_taken");
  const struct {
    std::string id;
    std::string text;
  } cases[] = {
      {"../x", "Failed to create sub-agent: invalid sub-agent session id: ../x"},
      {"..", "Failed to create sub-agent: invalid sub-agent session id: .."},
      {"", "Failed to create sub-agent: invalid sub-agent session id: "},
      {"sub_taken", "Failed to create sub-agent: sub-agent home already exists: " +
                        (subagents_dir() / "sub_taken").string()},
  };
  // The executor returns no error of its own: a failed preparation comes back as a Failed result
  // with the cause after "Failed to create sub-agent: ". The ids ".." and "../x" would lead out of
  // the `subagents` directory and an empty one would name the directory itself. No case gets as
  // far as a model request.
  for (const auto& c : cases) {
    SubAgentResult r = execute(c.id, "p");
    EXPECT_EQ(r.status, SubAgentStatus::Failed) << c.id;
    EXPECT_EQ(r.text, c.text);
  }
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(SubAgentExecutorTest, ASymlinkedSubagentsDirectoryIsRefused) {
  open();
  fs::create_directories(tmp_.path() / "elsewhere");
  // The link is put in place after open(), which creates the session directory that holds it. The
  // target is checked at the end: had the link been followed, the new home would have appeared
  // there.
  fs::create_directory_symlink(tmp_.path() / "elsewhere", subagents_dir());
  SubAgentResult r = execute("sub_x", "p");
  EXPECT_EQ(r.text, "Failed to create sub-agent: sub-agent directory is not a real directory: " +
                        subagents_dir().string());
  EXPECT_TRUE(fs::is_empty(tmp_.path() / "elsewhere"));
}

TEST_F(SubAgentExecutorTest, AForkCopiesTheConversationButNotTheLogsOrEarlierSubAgents) {
  server_.set_fallback([](const RecordedRequest&) { return Reply::answer("forked answer"); });
  open();
  ASSERT_TRUE(parent_->conversation.append_conversation_line(
      json{{"role", "user"}, {"content", "earlier parent message"}}, true));
  // The parent's batch that spawns the fork is still open: its results come later.
  ASSERT_TRUE(parent_->conversation.append_conversation_line(
      json::parse(R"({"role":"assistant","content":[{"type":"tool_use","id":"call_spawn",
                  "name":"SubAgent","input":{"prompt":"continue","fork":true}}]})"),
      true));
  std::mutex progress_mu;
  std::string progress;
  // The callback captures locals by reference, which works because execute() blocks until the turn
  // is over. The lock is there because deltas arrive on the thread that delivers them. Each delta
  // adds "label:kind:delta;", so "sub_fork:1:forked answer;" means one text delta and no thinking.
  parent_->sub_agent_progress = std::make_shared<const SubAgentProgress>(
      [&](std::string_view label, int kind, std::string_view delta) {
        std::lock_guard lock(progress_mu);
        progress += fmt::format("{}:{}:{};", label, kind, delta);
      });
  // Stands for an earlier sub-agent of the same parent. If a fork copied it, homes would nest
  // inside homes, so the new home must have no `subagents` directory.
  fs::create_directories(subagents_dir() / "sub_old");
  // Adds a marker line to the parent's event log by writing the old content back with the line at
  // its end. The fork writes an event log too, so the file's existence proves nothing; the
  // marker's absence shows that the log was not copied.
  test_support::write_file(
      parent_->paths.events_path,
      test_support::read_file(parent_->paths.events_path) + "{\"type\":\"parent_marker\"}\n");
  SubAgentResult r = execute("sub_fork", "continue", /*fork=*/true);
  ASSERT_EQ(r.status, SubAgentStatus::Ok) << r.text;
  EXPECT_EQ(r.text, "forked answer");
  const fs::path home = subagents_dir() / "sub_fork";
  EXPECT_FALSE(fs::exists(home / "subagents"));
  const auto lines = read_jsonl(home / "conversation.jsonl");
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0]["content"], "earlier parent message");
  // The spawning call is closed with a neutral note, not as an interrupted one.
  EXPECT_EQ(lines[2]["content"][0]["tool_use_id"], "call_spawn");
  EXPECT_EQ(lines[2]["content"][0]["content"], kForkedCallNote);
  // The streamed answer went to the parent's progress callback, tagged with the id.
  EXPECT_EQ(progress, "sub_fork:1:forked answer;");
  // Its own event log and metadata, started afresh.
  const json meta = json::parse(test_support::read_file(home / "session.json"));
  EXPECT_EQ(meta["id"], "sub_fork");
  EXPECT_EQ(meta["title"], "Sub-agent sub_fork");
  EXPECT_TRUE(events_of_type(home / "events.jsonl", "parent_marker").empty());
  // The sent conversation carried the parent's message.
  EXPECT_NE(server_.request(0).body.find("earlier parent message"), std::string::npos);
}

TEST_F(SubAgentExecutorTest, ASubAgentDiscoversItsOwnPromptInputs) {
  // The parent runs with only its host's inline skill; the sub-agent uses the default
  // discovery, which does not carry the host's choice.
  auto o = test_support::scripted_session_options(config_, tmp_.path(), server_.chat_url(),
                                                  console_, ui_);
  o.skill_discovery_policy = prompt::SkillDiscoveryPolicy::RuntimeOnly;
  o.inline_skills = {prompt::RuntimeSkill{.name = "host-skill",
                                          .description = "only for the host's own run",
                                          .content = "secret steps",
                                          .revision = "1",
                                          .exposure = capabilities::SkillExposure::ModelDiscoverable}};
  auto opened = runtime::init_session(std::move(o));
  ASSERT_TRUE(opened) << opened.error().full();
  parent_ = opened->context;
  // Prepares the home without running it, since a run releases the sub-agent's session at its end
  // and its inputs could no longer be inspected.
  auto home = prepare_sub_agent_home(config_, "sub_own", parent_, parent_->cancel.child(), false);
  ASSERT_TRUE(home) << home.error().full();
  ASSERT_TRUE(home->context->prompt_inputs);
  EXPECT_NE(home->context->prompt_inputs->fingerprint, parent_->prompt_inputs->fingerprint);
  EXPECT_NE(home->context->resources, parent_->resources);
}

// A sub-agent stuck in a tool that ignores its cancellation outlives the batch that gave
// it up; whatever it runs afterwards must find everything it uses still there (run this
// one under AddressSanitizer too: see HACKING.md), and it reports nothing to the
// parent, whose sink may be showing a later turn by then.
TEST_F(SubAgentExecutorTest, ASubAgentGivenUpByItsBatchTouchesNothingThatIsGone) {
  auto stubborn = std::make_shared<StubbornHandler>();
  // One reply asks for two tools. Stubborn is registered as sequential and comes first, so Read is
  // still waiting while the sub-agent is stuck, and is dealt with only after the cancellation has
  // happened.
  server_.reply(Reply::sse()
                    .tool_call(0, "c_slow", "Stubborn", "{}")
                    .tool_call(1, "c_read", "Read", R"({"path":"picture.png"})")
                    .finish("tool_calls")
                    .usage(10, 2)
                    .done());
  auto o = test_support::scripted_session_options(config_, tmp_.path(), server_.chat_url(),
                                                  console_, ui_);
  o.custom_tools = std::make_shared<const std::vector<tools::CustomToolDefinition>>(
      std::vector<tools::CustomToolDefinition>{test_support::custom_tool(
          "Stubborn", stubborn, tools::CustomExecutionMode::Sequential)});
  auto opened = runtime::init_session(std::move(o));
  ASSERT_TRUE(opened) << opened.error().full();
  parent_ = opened->context;
  ctx_ = derive_child_context(parent_, llm::ResolvedModel{"test-model", "test-model", "test-model", {}});
  // The sub-agent's session shares the parent's tool definitions until it is released.
  const long holders_without_sub_agent = parent_->custom_tools.use_count();

  // run_tool_batch blocks this thread, so the cancellation comes from another one. It waits until
  // the tool has really started; a cancel before that would stop the sub-agent without getting it
  // stuck.
  std::jthread canceller([&] {
    if (stubborn->started.wait_for(std::chrono::seconds(20))) parent_->cancel.cancel();
  });
  {
    SessionTurnServices services;
    std::vector<std::string> notices;
    llm::ToolCall delegate = test_support::make_tool_call("SubAgent", {{"prompt", "look"}});
    delegate.id = "c_sub";
    ASSERT_TRUE(services.run_tool_batch(*ctx_, {delegate}, notices, nullptr));
  }  // the batch and its services are gone; the sub-agent is still in its tool
  canceller.join();
  const auto lines = read_jsonl(parent_->paths.conversation_path);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().dump().find("Sub-agent cancelled before completion."), std::string::npos);
  // Proves that the sub-agent is still alive after the batch and its services are destroyed.
  // Without this the checks below could pass on a sub-agent that had ended in time.
  ASSERT_GT(parent_->custom_tools.use_count(), holders_without_sub_agent);

  stubborn->release.cancel();
  // Waits up to 2000 times 10 ms, 20 seconds, for the sub-agent to finish its tool and release its
  // session. Its event log and the parent's sink are checked after that, when nothing more can be
  // added.
  for (int i = 0; i < 2000 && parent_->custom_tools.use_count() > holders_without_sub_agent; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(parent_->custom_tools.use_count(), holders_without_sub_agent);
  EXPECT_EQ(ui_->result_count(), 0u);
  // The batch generated the id, so the home is found by listing the directory. The empty braces
  // stand for the end iterator.
  const auto homes = std::vector<fs::directory_entry>(fs::directory_iterator(subagents_dir()), {});
  ASSERT_EQ(homes.size(), 1u);
  const auto results = events_of_type(homes[0].path() / "events.jsonl", "tool_result");
  ASSERT_EQ(results.size(), 2u);
  // Index 0 is Stubborn's result and index 1 is Read's, which was refused because the session had
  // been cancelled by the time its turn came.
  EXPECT_EQ(results[1]["content"], "Error: not executed: interrupted");
}

// ---- Re-plan --------------------------------------------------------------------------

class ReplanTest : public SubAgentExecutorTest {
 protected:
  // Builds a new replanner per call, so the limit of one attempt per turn has to come from the
  // state in `ctx_`. A second call on the same context starts nothing, while open() with its new
  // context allows another attempt.
  Result<ReplanOutcome> replan() {
    SessionReplanner replanner(*ctx_);
    return replanner.replan("make a plan", 0.1);
  }
  std::vector<json> replan_events() {
    return events_of_type(parent_->paths.events_path, "signal_replan");
  }
};

TEST_F(ReplanTest, ARevisedPlanIsAppendedAsEvidenceOncePerTurn) {
  config_.max_turns = 3;
  server_.reply(Reply::answer("1. read the test\n2. fix it"));
  open();
  auto r = replan();
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_TRUE(r->attempted);
  EXPECT_EQ(r->plan, "1. read the test\n2. fix it");
  const auto lines = read_jsonl(parent_->paths.conversation_path);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["role"], "user");
  EXPECT_EQ(lines.back()["content"],
            std::string(kReplanEvidencePrefix) + "\n1. read the test\n2. fix it");
  const auto events = replan_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["status"], "ok");
  EXPECT_EQ(events[0]["attempts"], 1);
  // The plan's length in characters: 16 for the first line, 1 for the line break and 9 for the
  // second line.
  EXPECT_EQ(events[0]["text_len"], 26);
  EXPECT_TRUE(events[0]["session_id"].get<std::string>().starts_with("replan_"));
  {
    std::lock_guard lock(ui_->mu);
    EXPECT_EQ(std::count(ui_->notices.begin(), ui_->notices.end(),
                         "Signal replan: fresh sub-agent produced a revised plan"),
              1);
  }
  // The re-plan sub-agent ran with its own limits.
  const json sent = server_.request(0).body_json();
  ASSERT_TRUE(sent.contains("max_tokens")) << sent.dump();
  EXPECT_LE(sent["max_tokens"].get<int>(), 1500);

  // A second collapse in the same turn starts nothing.
  auto again = replan();
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->plan);
  EXPECT_EQ(server_.request_count(), 1u);
  EXPECT_EQ(replan_events().size(), 1u);
}

TEST_F(ReplanTest, UselessAnswersAddNothing) {
  const struct {
    const char* name;
    Reply reply;
    const char* status;
  } cases[] = {
      {"blank", Reply::answer("  \n "), "ok"},
      {"failed", Reply::error(400, "no"), "failed"},
      {"timed out", Reply::sse().text("partial").hang(), "timed_out"},
  };
  config_.sub_agent_timeout = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.reply(c.reply);
    // A new session and context per case are required, since the attempt made in the previous case
    // would block this one.
    open();
    const size_t before = read_jsonl(parent_->paths.conversation_path).size();
    auto r = replan();
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_TRUE(r->attempted);
    EXPECT_FALSE(r->plan);
    EXPECT_EQ(read_jsonl(parent_->paths.conversation_path).size(), before);
    const auto events = replan_events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["status"], c.status);
    // Releases this case's session before the next open() replaces it.
    TearDown();
  }
}

TEST_F(ReplanTest, TheReplanSubAgentHasTwelveTurnsEvenWhenTheParentHasFewer) {
  config_.max_turns = 2;
  // Four replies that ask for a tool, followed by the answer, make five model requests, more than
  // the parent's limit of 2 would allow. The call id and the pattern change with `i`; for 0 the
  // arguments are {"pattern":"none0.x"}.
  for (int i = 0; i < 4; ++i) {
    server_.reply(Reply::sse()
                      .tool_call(0, "c" + std::to_string(i), "Glob",
                                 R"({"pattern":"none)" + std::to_string(i) + R"(.x"})")
                      .finish("tool_calls")
                      .usage(10, 2)
                      .done());
  }
  server_.reply(Reply::answer("the plan"));
  open();
  auto r = replan();
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(r->plan, "the plan");
  EXPECT_EQ(server_.request_count(), 5u);
}

TEST_F(ReplanTest, PolicyBelowRestartNeverReplans) {
  // With this policy the call succeeds but reports no attempt, and it returns before a home is
  // made, a request is sent or a replan event is logged.
  config_.signal_policy = config::SignalPolicy::StateOps;
  open();
  auto r = replan();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->attempted);
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_FALSE(fs::exists(subagents_dir()));
  EXPECT_TRUE(replan_events().empty());
}

TEST_F(ReplanTest, AnUnpreparableHomeLogsTheErrorAndFallsBack) {
  open();
  fs::create_directories(tmp_.path() / "elsewhere");
  fs::create_directory_symlink(tmp_.path() / "elsewhere", subagents_dir());
  // A home that cannot be prepared is not an error of replan(): the call succeeds with `attempted`
  // set and no plan, so the turn can go on. The cause goes to a separate event type,
  // signal_replan_error, and to a notice for the user.
  auto r = replan();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->attempted);
  EXPECT_FALSE(r->plan);
  const auto errors = events_of_type(parent_->paths.events_path, "signal_replan_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["error"],
            "sub-agent directory is not a real directory: " + subagents_dir().string());
  std::lock_guard lock(ui_->mu);
  ASSERT_FALSE(ui_->notices.empty());
  EXPECT_EQ(ui_->notices.back(),
            "Signal replan unavailable: sub-agent directory is not a real directory: " +
                subagents_dir().string() + "; falling back to evidence/guard");
}

}  // namespace
}  // namespace vesk::agent
