/*
 * Drives the request opener end to end: a real OpenAI-compatible provider talks to a scripted
 * server, and the usage journal is read back from a temporary directory. The fixture builds the
 * context once, and tests change single fields of it before calling open(). A stream has to be
 * drained, released or destroyed before the journal is read, since that is what settles its line.
 * Retry waits are intercepted, so retries cost no time and a cancellation can be placed exactly
 * inside one. The last tests call the token limit and usage validation functions directly, without
 * a server.
 */
#include "core/llm/client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/agent/prefix.h"
#include "core/base/hash.h"
#include "core/base/redact.h"
#include "core/config/agent_config.h"
#include "core/session/image_cache.h"
#include "core/session/usage.h"
#include "core/sse/openai_provider.h"
#include "tests/support/files.h"
#include "tests/support/image_bytes.h"
#include "tests/support/recording_sink.h"
#include "tests/support/results.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"

namespace vesk::llm {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using test_support::read_file;
using test_support::RecordingSink;
using testing::Reply;
using testing::ScriptedServer;

// Longer than the minimum length that is masked, so redaction applies to it.
constexpr std::string_view kKey = "sk-secret-key-4242";

Json user(std::string text) { return Json{{"role", "user"}, {"content", std::move(text)}}; }

class OpenChatStreamTest : public ::testing::Test {
 protected:
  // `settings_` has to be set before make_provider, which dereferences it.
  void SetUp() override {
    dir_ = tmp_.path();
    auto settings = std::make_shared<config::AgentConfig>();
    // With no context budget and no server window, request_max_tokens passes `max_tokens` through,
    // so 777 must turn up in the request body.
    settings->max_context = 0;
    settings->max_tokens = 777;
    settings_ = settings;
    make_provider();
    ctx_.settings = settings_;
    ctx_.url = server_.chat_url();
    ctx_.api_key = std::string(kKey);
    // The ledger's mask is given no key, so a journal free of the key shows that the opener
    // redacted the text before recording it.
    ctx_.ledger = std::make_shared<session::UsageLedger>(dir_ / "usage.jsonl", base::SecretMask());
    ctx_.session_id = "session-1";
    store_ = std::make_shared<session::ImageStore>(dir_.string());
    ctx_.images = store_;
    ctx_.image_notices = std::make_shared<ImageNoticeSet>();
    ctx_.this_turn_images = std::make_shared<ThisTurnImages>();
    ctx_.ui = ui_;
    ctx_.baseline = std::make_shared<RequestBaseline>();
    // Not 0, because 0 is also what a missing counter would stamp on the record.
    ctx_.compaction_counter = std::make_shared<std::atomic<uint64_t>>(7);
  }
  // The context and the fixture share the provider, so both references must go for it to be
  // destroyed here.
  void TearDown() override {
    ctx_.provider.reset();
    provider_.reset();
  }

  // Can be called again to replace the provider; the context is pointed at the new one, while a
  // reference held elsewhere would keep the old one alive.
  void make_provider() {
    OpenAiCompatibleSettings s = provider_settings_from_config(*settings_);
    s.proxies = ProxySettings{};
    // Retry waits are recorded, not slept; a test may cancel from inside a wait.
    s.send.wait = [this](milliseconds d, const CancelToken& c) {
      waits_.push_back(d);
      // Fires the request's own token on the sending thread, so the cancelled wait needs no
      // timing.
      if (cancel_in_wait_) c.cancel();
      return c.is_cancelled();
    };
    provider_ = std::make_shared<sse::OpenAiCompatibleProvider>(std::move(s));
    ctx_.provider = provider_;
  }

  // The system prompt is sent as the first message, so message i of the argument is at index i + 1
  // of the body the server receives.
  std::expected<UsageGuardedStream, ChatStreamError> open(std::vector<Json> messages = {
                                                              user("hello")}) {
    return open_chat_stream_detailed(ctx_, "test-model", session::make_message_list(messages),
                                     "be brief", {});
  }

  std::vector<session::UsageRecord> journal() {
    std::vector<session::UsageRecord> out;
    std::istringstream in(read_file(dir_ / "usage.jsonl"));
    for (std::string line; std::getline(in, line);) {
      auto r = session::read_usage_record_json(line);
      // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
      // returns a value. An unreadable line fails the test and the rest are still collected.
      EXPECT_TRUE(r) << line;
      if (r) out.push_back(*r);
    }
    return out;
  }

  // Reads until the end of the stream. Error items are described like the others and do not stop
  // the loop.
  static std::vector<std::string> drain(UsageGuardedStream& stream) {
    std::vector<std::string> items;
    while (auto item = stream.next()) items.push_back(describe(*item));
    return items;
  }

  // Declared first, so the directory is removed last, after the ledger and the store that use it.
  test_support::TempDir tmp_{"vesk-client"};
  fs::path dir_;
  ScriptedServer server_;  // declared before the provider: outlives its client
  std::shared_ptr<const config::AgentConfig> settings_;
  std::shared_ptr<RecordingSink> ui_ = std::make_shared<RecordingSink>();
  std::vector<milliseconds> waits_;
  bool cancel_in_wait_ = false;
  std::shared_ptr<session::ImageStore> store_;
  std::shared_ptr<sse::OpenAiCompatibleProvider> provider_;
  ChatStreamContext ctx_;
};

TEST_F(OpenChatStreamTest, StreamedAnswerArrivesAsEventsAndLeavesOneReportedLine) {
  // The 503 forces one retry, which gives two attempts and one notice. The tool call's JSON is
  // split in the middle of a key to check that the pieces are joined into one event.
  server_.reply(Reply::error(503, "busy"))
      .reply(Reply::sse()
                 .reasoning("thinking")
                 .text("Hel")
                 .text("lo")
                 .tool_call(0, "call_1", "Read", R"({"pa)")
                 .tool_call(0, "", "", R"(th":"a.txt"})")
                 .finish("tool_calls")
                 .usage(12, 3, 2)
                 .done());
  std::vector<Json> messages = {user("hello"), Json{{"role", "assistant"}, {"content", "hi"}},
                                user("read it")};
  auto opened = open(messages);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->attempt_count(), 2u);
  // The server reports 12 prompt tokens of which 2 were cached, so the event carries 10 input, 3
  // output, 2 cache read and 0 cache creation. Usage comes out ahead of the finish although the
  // server sent the finish first.
  EXPECT_EQ(drain(*opened),
            (std::vector<std::string>{R"(reasoning "thinking")", R"(text "Hel")", R"(text "lo")",
                                      R"(tool_call Read id=call_1 input={"path":"a.txt"})",
                                      "usage 10 3 2 0", R"(finish "tool_calls")"}));
  EXPECT_EQ(ui_->notices, std::vector<std::string>{"Retrying (1/2)..."});

  // The request as sent.
  auto req = server_.request(1);
  // Request 1 is the retry; request 0 received the 503.
  EXPECT_EQ(req.header("authorization"), "Bearer " + std::string(kKey));
  EXPECT_EQ(req.header("content-type"), "application/json");
  EXPECT_EQ(req.header("user-agent"), "vesk/0.6.3");
  Json body = req.body_json();
  EXPECT_EQ(body["model"], "test-model");
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["max_tokens"], 777);
  EXPECT_EQ(body["reasoning_effort"], "max");
  EXPECT_EQ(body["stream_options"]["include_usage"], true);
  EXPECT_EQ(body["messages"][0], (Json{{"role", "system"}, {"content", "be brief"}}));
  EXPECT_EQ(body["messages"].size(), 4u);

  // The outcome is already recorded, so the single line expected below also shows that a release
  // adds none.
  opened->release();
  auto lines = journal();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].status, session::UsageStatus::Reported);
  EXPECT_EQ(lines[0].attempt_count, 2u);
  EXPECT_EQ(lines[0].model, "test-model");
  EXPECT_EQ(lines[0].origin_session_id, "session-1");
  EXPECT_EQ(lines[0].kind, session::UsageKind::Agent);
  // The ledger type orders the counts differently from the event: input, cache read, cache
  // creation, output.
  EXPECT_EQ(lines[0].tokens, (session::TokenUsage{10, 2, 0, 3}));

  // The main agent's request record.
  std::lock_guard lock(ctx_.baseline->mu);
  ASSERT_TRUE(ctx_.baseline->latest_request);
  const AgentRequestRecord& rec = *ctx_.baseline->latest_request;
  EXPECT_EQ(rec.model_id, "test-model");
  EXPECT_EQ(rec.cache_domain, "openai-compatible");
  EXPECT_EQ(rec.system_prompt, "be brief");
  // The expected digests come from the agent namespace's functions, so this also checks that both
  // sides agree on them. No tools were passed, hence the empty list.
  EXPECT_EQ(rec.prefix_digest, agent::prefix_digest("be brief", std::vector<Json>{}));
  ASSERT_TRUE(rec.request_snapshot);
  // Covers the three conversation messages; the system prompt is not among them.
  EXPECT_EQ(rec.request_snapshot->message_digests, agent::digest_messages(messages));
  EXPECT_GT(rec.local_tokens, 0u);
  EXPECT_EQ(rec.projection_generation, 7u);
}

// How the caller treats the request in the table below.
enum class Action { Drain, DropAfterFirst, CancelAfterFirst, CancelDuringSend, CancelDuringWait };

// One row of the table. When `opens` is false, `attempts` is compared with the returned error as
// well as with the journal line.
struct EndingCase {
  const char* name;
  std::vector<Reply> replies;
  Action action;
  bool opens;             // open_chat_stream succeeds
  std::string reason;     // the line's reason; "" for a reported line
  bool reason_is_prefix;  // `reason` is only the start of it
  uint32_t attempts;      // the line's attempt count
};

TEST_F(OpenChatStreamTest, EveryWayARequestEndsWritesExactlyOneUsageLine) {
  // Three 503 replies use up the retries, giving 3 attempts, while a 401 fails on the first. The
  // last busy body has spaces and a newline around it, which must not reach the reason. Cut
  // streams match by prefix only, because the rest of their reason is not fixed here.
  const std::vector<EndingCase> cases = {
      {"success", {Reply::answer("hi")}, Action::Drain, true, "", false, 1},
      {"http failure after retries",
       {Reply::error(503, "busy"), Reply::error(503, "busy"), Reply::error(503, " busy \n")},
       Action::Drain,
       false,
       "request_failed: HTTP 503: busy",
       false,
       3},
      {"not retried",
       {Reply::error(401, "nope")},
       Action::Drain,
       false,
       "request_failed: HTTP 401: nope",
       false,
       1},
      {"usage missing",
       {Reply::sse().text("a").finish("stop").done()},
       Action::Drain,
       true,
       "provider_usage_missing",
       false,
       1},
      {"stream cut off",
       {Reply::sse().text("a").cut()},
       Action::Drain,
       true,
       "stream_error: ",
       true,
       1},
      {"no usage, no finish",
       {Reply::sse().text("a")},
       Action::Drain,
       true,
       "stream_error: ",
       true,
       1},
      {"negative usage",
       {Reply::sse().text("a").finish("stop").usage(10, 5, -5).done()},
       Action::Drain,
       true,
       "invalid_provider_usage: negative provider cache_read_input_tokens: -5",
       false,
       1},
      {"dropped mid-answer",
       {Reply::sse().text("a").hang()},
       Action::DropAfterFirst,
       true,
       "stream_dropped_before_usage",
       false,
       1},
      {"cancelled mid-answer",
       {Reply::sse().text("a").hang()},
       Action::CancelAfterFirst,
       true,
       "stream_ended_without_usage",
       false,
       1},
      {"cancelled while sending",
       {Reply::answer("late").delay(milliseconds(10'000))},
       Action::CancelDuringSend,
       false,
       "request_cancelled_before_usage",
       false,
       1},
      {"cancelled in retry wait",
       {Reply::error(503, "busy")},
       Action::CancelDuringWait,
       false,
       "request_cancelled_before_usage",
       false,
       1},
  };
  for (const EndingCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh journal, token, sink and server script per case.
    fs::remove(dir_ / "usage.jsonl");
    // Copies of a token share their state, so one cancelled by an earlier row would end this row's
    // request as well.
    ctx_.cancel = CancelToken();
    ui_ = std::make_shared<RecordingSink>();
    ctx_.ui = ui_;
    cancel_in_wait_ = c.action == Action::CancelDuringWait;
    ScriptedServer server;
    ctx_.url = server.chat_url();
    for (const Reply& r : c.replies) server.reply(r);
    make_provider();

    // Declared after `server`, so if an assertion leaves the loop early the thread is joined
    // before the server it refers to is destroyed.
    std::jthread canceller;
    if (c.action == Action::CancelDuringSend) {
      canceller = std::jthread([&server, token = ctx_.cancel] {
        // Waits until the request has arrived, so the cancellation falls within the send and not
        // before it. The scripted reply is delayed by ten seconds to leave room for that.
        server.wait_for_requests(1);
        token.cancel();
      });
    }
    auto opened = open();
    ASSERT_EQ(opened.has_value(), c.opens) << (opened ? "" : opened.error().message());
    if (!opened) {
      // The fallback of 0 matches no row, so an error that lacks its attempt count fails here,
      // although the opener would have recorded it as 1.
      EXPECT_EQ(opened.error().attempt_count.value_or(0), c.attempts);
      if (c.action == Action::CancelDuringSend || c.action == Action::CancelDuringWait) {
        EXPECT_EQ(opened.error().message(), "request cancelled");
      }
    } else {
      // The stream lives in this block only, so it is destroyed before the journal is read.
      UsageGuardedStream stream = std::move(*opened);
      switch (c.action) {
        case Action::Drain:
          drain(stream);
          break;
        case Action::DropAfterFirst:
          ASSERT_TRUE(stream.next());
          // One text item has been read and no usage, so the release itself has to write the line.
          stream.release();
          break;
        case Action::CancelAfterFirst: {
          ASSERT_TRUE(stream.next());
          // A cancelled stream still delivers a closing "interrupted" finish and then ends.
          // Draining it therefore records the end of the stream, not a drop, which is why this
          // row's reason differs from the one above.
          ctx_.cancel.cancel();
          auto rest = drain(stream);
          ASSERT_FALSE(rest.empty());
          EXPECT_EQ(rest.back(), R"(finish "interrupted")");
          break;
        }
        default:
          break;
      }
    }
    // Assigning an empty jthread joins the running one, so the thread is finished with `server`
    // before this iteration ends.
    canceller = {};
    // The provider must be gone before the iteration's own server is.
    ctx_.provider.reset();
    provider_.reset();

    auto lines = journal();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].attempt_count, c.attempts);
    if (c.reason.empty()) {
      EXPECT_EQ(lines[0].status, session::UsageStatus::Reported);
    } else {
      EXPECT_EQ(lines[0].status, session::UsageStatus::Unreported);
      ASSERT_TRUE(lines[0].reason);
      if (c.reason_is_prefix) {
        EXPECT_TRUE(lines[0].reason->starts_with(c.reason)) << *lines[0].reason;
      } else {
        EXPECT_EQ(*lines[0].reason, c.reason);
      }
    }
    // A failed request is returned, not reported: its caller reports it, once.
    EXPECT_TRUE(ui_->errors.empty()) << ui_->errors.front();
  }
}

TEST_F(OpenChatStreamTest, ExtraUsageEventsWriteOneNoticeLineAtMost) {
  // The stream is fed from a channel, with no server or provider. The capacity of 16 exceeds the
  // four items sent, so the sends need no reader yet.
  auto [tx, rx] = async::make_channel<StreamItem>(16);
  const StreamEvent::Usage usage{5, 6, 0, 0};
  for (int i = 0; i < 3; ++i) tx.send(StreamItem(StreamEvent{usage}));
  tx.send(StreamItem(StreamEvent{StreamEvent::Finish{"stop"}}));
  // Without the close, drain would wait for a fifth item.
  tx.close();
  {
    session::StreamUsageGuard guard(
        session::new_usage_context(ctx_.ledger, session::UsageKind::Agent, "session-1", "m"), 2);
    UsageGuardedStream stream(std::move(guard), ChatEventStream(std::move(rx), CancelToken()));
    EXPECT_EQ(drain(stream).size(), 4u);  // every item still reaches the caller
  }
  auto lines = journal();
  // Three usage events give two lines: the first is reported, the second leaves the notice, and
  // the third adds nothing.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].status, session::UsageStatus::Reported);
  EXPECT_EQ(lines[0].attempt_count, 2u);
  EXPECT_EQ(lines[1].reason, "provider_sent_extra_usage_event");
  EXPECT_EQ(lines[1].request_id, lines[0].request_id);
}

TEST_F(OpenChatStreamTest, ImageAttachmentTravelsAsDataUrl) {
  const std::string png = test_support::png_bytes(4, 3);
  auto id = session::store_image_object(*store_, png);
  ASSERT_TRUE(id);
  // The fixture sets no capabilities, and without them the attachment would be replaced by text.
  ctx_.capabilities = std::make_shared<SessionModelCapabilities>(SessionModelCapabilities{
      1, "test-model",
      ImageInputCapability::open_ai_chat_image_url(config::default_image_url_limits()), ""});
  Json attachment = {{"type", "tool_attachment"},
                     {"url", "image://" + *id},
                     {"format", "png"},
                     {"width", 4},
                     {"height", 3},
                     {"bytes", png.size()}};
  std::vector<Json> messages = {user("look"),
                                Json{{"role", "user"}, {"content", Json::array({attachment})}}};

  server_.reply(Reply::answer("a picture"));
  auto opened = open(messages);
  ASSERT_TRUE(opened) << opened.error().message();
  drain(*opened);
  // Index 2 because the system prompt and the "look" message come first.
  Json sent = server_.request(0).body_json()["messages"][2]["content"][0];
  EXPECT_EQ(sent["type"], "image_url");
  EXPECT_EQ(sent["image_url"]["detail"], "high");
  EXPECT_EQ(sent["image_url"]["url"], "data:image/png;base64," + hash::base64_encode(png));

  // An image of this turn that cannot be read stops the request before anything
  // is sent, and leaves no usage line.
  const std::string missing = "sha256:" + std::string(64, 'a');
  // A well-formed id with no object in the store. Being in this turn's set is what the expected
  // error message refers to.
  ctx_.this_turn_images->add(missing);
  messages[1]["content"][0]["url"] = "image://" + missing;
  auto failed = open(messages);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "failed to materialize this-turn image image://" + missing + ": object missing");
  // Both counts still stand at 1 from the successful request above.
  EXPECT_EQ(server_.request_count(), 1u);
  EXPECT_EQ(journal().size(), 1u);
}

TEST_F(OpenChatStreamTest, SubAgentRequestLeavesNoRecordAndBillsAsSubAgent) {
  // The baseline stays set, so the usage kind alone has to keep the record from being written.
  ctx_.usage_kind = session::UsageKind::SubAgent;
  server_.reply(Reply::answer("ok"));
  auto opened = open();
  ASSERT_TRUE(opened);
  drain(*opened);
  {
    std::lock_guard lock(ctx_.baseline->mu);
    EXPECT_FALSE(ctx_.baseline->latest_request);
  }
  auto lines = journal();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].kind, session::UsageKind::SubAgent);
}

TEST_F(OpenChatStreamTest, KeyNeverReachesNoticesErrorsOrTheJournal) {
  // The shared settings are const, so a changed copy goes into the context. Verbose mode adds the
  // request body notice, one more place where the key could show.
  auto verbose = std::make_shared<config::AgentConfig>(*settings_);
  verbose->verbose = true;
  ctx_.settings = verbose;
  server_.reply(Reply::error(401, std::string("invalid key ") + std::string(kKey)));
  auto opened = open();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message().find(kKey), std::string::npos) << opened.error().message();
  ASSERT_EQ(ui_->notices.size(), 1u);
  EXPECT_TRUE(ui_->notices[0].starts_with("Request body (0KB): {")) << ui_->notices[0];
  EXPECT_TRUE(ui_->notices[0].ends_with("...")) << ui_->notices[0];
  EXPECT_TRUE(opened.error().message().starts_with("HTTP 401: ")) << opened.error().message();
  EXPECT_TRUE(ui_->errors.empty());
  EXPECT_EQ(read_file(dir_ / "usage.jsonl").find(kKey), std::string::npos);
  // Shows that the key really was in use, so its absence elsewhere means something.
  EXPECT_EQ(server_.request(0).header("authorization"), "Bearer " + std::string(kKey));
}

// Errors follow the one masking rule of the session files: a key as short as the rule
// allows is masked, a shorter one is left as the server sent it.
TEST_F(OpenChatStreamTest, AKeyOfTheShortestMaskedLengthIsRedactedFromEventsErrorsAndTheJournal) {
  ctx_.api_key = "q7z-4242";
  // Ties the eight-byte sample key to the masking minimum: a change of the constant stops the
  // build instead of leaving the boundary untested.
  static_assert(base::kMinMaskedSecretBytes == 8);
  // One reply for each of the first two calls: an error event inside an answer that opened
  // normally, then a refused request. They cover redaction in the stream and in the opener.
  server_.reply(Reply::sse().error_event("key q7z-4242 revoked").text("x").finish("stop").done());
  server_.reply(Reply::error(403, "key q7z-4242 revoked"));
  auto opened = open();
  ASSERT_TRUE(opened);
  const auto items = drain(*opened);
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items[0], R"(error "key [redacted] revoked")");
  auto refused = open();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "HTTP 403: key [redacted] revoked");
  // Searches for the first part of the key only, so a partly masked key is caught too.
  EXPECT_EQ(read_file(dir_ / "usage.jsonl").find("q7z"), std::string::npos);
  for (const std::string& text : ui_->errors) EXPECT_EQ(text.find("q7z"), std::string::npos);

  // Seven bytes, one below the minimum. This comes after the journal check because the failure is
  // recorded with its key unmasked.
  ctx_.api_key = "q7z-424";
  server_.reply(Reply::error(403, "key q7z-424 revoked"));
  auto shorter = open();
  ASSERT_FALSE(shorter);
  EXPECT_EQ(shorter.error().message(), "HTTP 403: key q7z-424 revoked");
}

TEST(RequestMaxTokensTest, BudgetCapsTheLimit) {
  config::AgentConfig c;
  c.max_tokens = 5000;
  c.max_context = 0;
  c.context_reserve_tokens = 100;
  // Without a context budget the reserve of 100 plays no part.
  EXPECT_EQ(request_max_tokens(c), 5000);
  c.max_context = 1000;
  EXPECT_EQ(request_max_tokens(c), 100);
  c.context_reserve_tokens = 0;
  EXPECT_EQ(request_max_tokens(c), 1);
  // The reserve is above the int32_t maximum and the limit is negative. The limit is raised to 1
  // and, being the smaller, is the result.
  c.context_reserve_tokens = 1u << 31;
  c.max_tokens = -3;
  EXPECT_EQ(request_max_tokens(c), 1);
}

TEST(ValidateProviderUsageTest, FirstNegativeCountInFixedOrder) {
  // The event lists input, output, cache read, cache creation, and the ledger type puts output
  // last, so {1, 2, 3, 4} becomes {1, 3, 4, 2}. Distinct values make any swap visible.
  EXPECT_EQ(test_support::value_of(validate_provider_usage({1, 2, 3, 4})),
            (session::TokenUsage{1, 3, 4, 2}));
  auto bad = validate_provider_usage({0, -2, 0, -1});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "negative provider cache_creation_input_tokens: -1");
  EXPECT_EQ(test_support::error_of(validate_provider_usage({0, -2, 0, 0})).message(),
            "negative provider output_tokens: -2");
}

}  // namespace
}  // namespace vesk::llm
