/*
 * Runs the provider against a scripted HTTP server and checks what reaches the caller: stream
 * items, errors, attempt counts and notices. `test_settings` and `request_to` supply the common
 * setup, and a test changes only the fields it is about. `provider_stream` takes its request by
 * move, so whatever a test watches afterwards, such as a cancel token or the recording sink, is
 * copied or shared beforehand. Replies are queued on the server ahead of the requests that use
 * them, and `request_count` shows whether a request got that far.
 */
#include "core/sse/openai_provider.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/base/redact.h"
#include "tests/support/recording_sink.h"
#include "tests/support/results.h"
#include "tests/support/scripted_server.h"

namespace vesk::sse {
namespace {

using llm::ChatRequest;
using llm::HttpClient;
using llm::Json;
using llm::kRequestBodyLimit;
using llm::OpenAiCompatibleSettings;
using llm::ProxySettings;
using std::chrono::milliseconds;
using test_support::RecordingSink;
using testing::Reply;
using testing::ScriptedServer;

// Settings that keep a test quick: the wait between send attempts returns at once, reporting only
// whether the token is cancelled, so a retry costs no real time. The empty proxy settings are set
// explicitly, which makes `client()` pass them to `HttpClient::create` instead of calling it with
// the HTTP settings alone.
OpenAiCompatibleSettings test_settings() {
  OpenAiCompatibleSettings s;
  s.proxies = ProxySettings{};
  s.send.wait = [](milliseconds, const CancelToken& c) { return c.is_cancelled(); };
  return s;
}

// The model "m", the limit of 10 tokens, and the tools and system prompt left unset must agree
// with the body built in `messages_of_body_size`; a difference here shifts the size by some bytes
// and breaks the exact limit checks.
ChatRequest request_to(const ScriptedServer& server, std::vector<Json> messages) {
  ChatRequest r;
  r.model = "m";
  r.url = server.chat_url();
  r.api_key = "k";
  r.messages = session::make_message_list(std::move(messages));
  r.max_tokens = 10;
  return r;
}

TEST(ProviderTest, SnapshotAndImageCapability) {
  OpenAiCompatibleSettings s = test_settings();
  s.vision_models = {"Vision-1"};
  OpenAiCompatibleProvider provider(s);
  EXPECT_EQ(provider.provider_name(), "openai-compatible");
  EXPECT_TRUE(provider.provider_usage_calibrates());

  ChatRequest r;
  r.model = "m";
  r.system_prompt = "sys";
  r.tools = {Json{{"name", "Read"}}};
  r.messages = session::make_message_list(
      {Json{{"role", "user"}, {"content", "a"}}, Json{{"role", "user"}, {"content", "b"}}});
  auto all = provider.provider_request_snapshot(r, 2);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->messages, r.messages);
  EXPECT_EQ(all->tools, r.tools);
  EXPECT_EQ(all->system_prompt, "sys");
  EXPECT_EQ(all->model, "m");
  // Asking for more messages than the request holds (3 of 2) gives no snapshot at all, while
  // asking for 0 gives a snapshot with an empty list.
  EXPECT_FALSE(provider.provider_request_snapshot(r, 3));
  auto none = provider.provider_request_snapshot(r, 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->messages.empty());

  EXPECT_EQ(provider.provider_image_capability("Vision-1"), config::default_image_url_limits());
  // Model names match exactly: neither letter case nor surrounding spaces are forgiven.
  for (const char* other : {"vision-1", " Vision-1", "Vision-1 ", ""}) {
    EXPECT_FALSE(provider.provider_image_capability(other)) << other;
  }
  OpenAiCompatibleProvider blind(test_settings());
  EXPECT_FALSE(blind.provider_image_capability("Vision-1"));
}

TEST(ProviderTest, ConcurrentFirstRequestsShareOneClient) {
  OpenAiCompatibleProvider provider(test_settings());
  EXPECT_FALSE(provider.has_client());
  // Sized before the threads start, so each thread writes an element of its own and the vector
  // never reallocates under them.
  std::vector<std::shared_ptr<HttpClient>> got(8);
  {
    // The jthreads join when this block closes, so `got` is read only after every write to it.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < got.size(); ++i) {
      threads.emplace_back([&, i] { got[i] = *provider.client(); });
    }
  }
  for (const auto& c : got) EXPECT_EQ(c, got[0]);
  EXPECT_TRUE(provider.has_client());
}

TEST(ProviderTest, StreamReleaseAndCancelStopTheReader) {
  ScriptedServer server;
  server.reply(Reply::sse().text("a").hang()).reply(Reply::sse().text("b").hang());
  OpenAiCompatibleProvider provider(test_settings());

  // Cancelling the request's token ends the stream with an interrupted finish.
  ChatRequest r = request_to(server, {Json{{"role", "user"}, {"content", "hi"}}});
  // Copied before the move; the copy shares its state with the request's token, so cancelling it
  // reaches the reader through the child token.
  CancelToken token = r.cancel;
  auto opened = provider.provider_stream(std::move(r));
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->attempt_count, 1u);
  auto first = opened->stream.next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(describe(*first), R"(text "a")");
  token.cancel();
  std::vector<std::string> rest;
  while (auto item = opened->stream.next()) rest.push_back(describe(*item));
  EXPECT_EQ(rest, std::vector<std::string>{R"(finish "interrupted")"});

  // Releasing the stream cancels only its child token, not the request's.
  ChatRequest r2 = request_to(server, {Json{{"role", "user"}, {"content", "hi"}}});
  CancelToken token2 = r2.cancel;
  auto second = provider.provider_stream(std::move(r2));
  ASSERT_TRUE(second);
  // Taking one item first proves that the stream is live before it is released.
  ASSERT_TRUE(second->stream.next());
  CancelToken child = second->stream.cancel_token();
  second->stream.release();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_FALSE(token2.is_cancelled());
  EXPECT_FALSE(second->stream.next());
}

// Messages holding one part whose padding makes the body exactly `target` bytes.
std::vector<Json> messages_of_body_size(const OpenAiCompatibleSettings& s, size_t target,
                                        bool image) {
  // Each 'A' adds exactly one byte to the JSON, so the body grows byte for byte with `pad`.
  auto make = [image](size_t pad) {
    Json part =
        image ? Json{{"type", "image_url"},
                     {"image_url", {{"url", "data:image/png;base64," + std::string(pad, 'A')}}}}
              : Json{{"type", "text"}, {"text", std::string(pad, 'A')}};
    return std::vector<Json>{Json{{"role", "user"}, {"content", Json::array({part})}}};
  };
  // Measures the body without padding; the rest of `target` becomes the padding. If the bare body
  // took 100 bytes, a target of 33554432 would need 33554332. `target` must not be smaller than
  // the bare body, or the unsigned subtraction wraps.
  auto base = build_chat_request_body("m", make(0), {}, "", 10, s.request_options, nullptr, {});
  EXPECT_TRUE(base);
  return make(target - test_support::value_of(base).size());
}

TEST(ProviderTest, BodyLimitAppliesOnlyWithAnImage) {
  ScriptedServer server;
  OpenAiCompatibleSettings s = test_settings();
  OpenAiCompatibleProvider provider(s);
  auto sink = std::make_shared<RecordingSink>();

  // Exactly at the limit with an image: sent.
  server.reply(Reply::answer("ok")).reply(Reply::answer("ok"));
  ChatRequest at = request_to(server, messages_of_body_size(s, kRequestBodyLimit, true));
  auto sent = provider.provider_stream(std::move(at));
  ASSERT_TRUE(sent) << sent.error().message();
  sent->stream.release();
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.request(0).body.size(), kRequestBodyLimit);

  // One byte more: refused before anything is sent, without an attempt count.
  ChatRequest over = request_to(server, messages_of_body_size(s, kRequestBodyLimit + 1, true));
  over.ui = sink;
  auto refused = provider.provider_stream(std::move(over));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "request body exceeds the 33554432 byte limit (33554433 bytes); reduce image count or "
            "size and retry");
  EXPECT_FALSE(refused.error().attempt_count);
  // Still 1: the refused request used up no reply, so the second one queued above is left for the
  // text request.
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_TRUE(sink->errors.empty());

  // The same size without an image: sent.
  ChatRequest text = request_to(server, messages_of_body_size(s, kRequestBodyLimit + 1, false));
  auto sent_text = provider.provider_stream(std::move(text));
  ASSERT_TRUE(sent_text) << sent_text.error().message();
  sent_text->stream.release();
  EXPECT_EQ(server.request_count(), 2u);
}

TEST(ProviderTest, SendFailuresCarryAttemptCounts) {
  ScriptedServer server;
  server.reply(Reply::error(501, "nope"));
  OpenAiCompatibleProvider provider(test_settings());
  auto sink = std::make_shared<RecordingSink>();
  ChatRequest r = request_to(server, {});
  r.ui = sink;
  auto failed = provider.provider_stream(std::move(r));
  ASSERT_FALSE(failed);
  // The status and the server's text are joined into one message. The count of 1 below shows that
  // a 501 is not retried.
  EXPECT_EQ(failed.error().message(), "HTTP 501: nope");
  EXPECT_EQ(failed.error().attempt_count, 1u);
  // Returned for the caller to report, once: the provider reports nothing itself.
  EXPECT_TRUE(sink->errors.empty());
}

TEST(ProviderTest, TheKeyLeavesTheClientInNoTextFromTheShortestMaskedLength) {
  // The shortest key that is masked: the errors follow the rule of the session files.
  const std::string key = "sk-12345";
  // Ties the 8-byte key to the constant: with another minimum it would no longer be the shortest
  // masked key, and the build stops here.
  static_assert(base::kMinMaskedSecretBytes == 8);
  ScriptedServer server;
  server.reply(Reply::sse()
                   .text("a")
                   .error_event("invalid key sk-12345 given")
                   .text("b")
                   .finish("stop")
                   .done());
  server.reply(Reply::error(401, "bad key sk-12345"));
  OpenAiCompatibleProvider provider(test_settings());
  auto sink = std::make_shared<RecordingSink>();

  ChatRequest r = request_to(server, {Json{{"role", "user"}, {"content", "hi"}}});
  // The key is set only as `api_key`, with `secrets` left at its default, so this checks the
  // masking that works from `api_key`.
  r.api_key = key;
  r.ui = sink;
  // Verbose mode adds a notice about the request body, which gives the loop at the end something
  // to search.
  r.verbose = true;
  auto opened = provider.provider_stream(std::move(r));
  ASSERT_TRUE(opened) << opened.error().message();
  std::vector<std::string> items;
  while (auto item = opened->stream.next()) items.push_back(describe(*item));
  ASSERT_GE(items.size(), 3u);
  // An error event inside the stream is an item like the others, here second after the text "a";
  // it does not make opening the stream fail.
  EXPECT_EQ(items[1], R"(error "invalid key [redacted] given")");

  // The second request covers the other path: an HTTP error raised while sending, before there is
  // a stream.
  ChatRequest again = request_to(server, {});
  again.api_key = key;
  again.ui = sink;
  auto failed = provider.provider_stream(std::move(again));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "HTTP 401: bad key [redacted]");
  EXPECT_TRUE(sink->errors.empty());
  // Both requests share the sink, so this covers the notices of the stream and of the failed send.
  for (const std::string& notice : sink->notices) {
    EXPECT_EQ(notice.find(key), std::string::npos) << notice;
  }
}

}  // namespace
}  // namespace vesk::sse
