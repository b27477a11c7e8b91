/*
 * Checks how configuration values become provider settings and a URL, and how a ChatEventStream
 * treats its producer over its lifetime. The stream test runs on one thread: items are queued in a
 * bounded channel first and read afterwards, so no reader task is needed. Its steps build on each
 * other, since one producer token and channel are followed through two moves and a release.
 */
#include "core/llm/provider.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/config/agent_config.h"
#include "tests/support/results.h"

namespace vesk::llm {
namespace {

TEST(ProviderSettingsTest, ReasoningEffortIsTrimmedOrSwitchedOff) {
  // Pairs of setting and expected result. Unset, empty and blank input come out as nullopt just
  // like the switch-off words, and "offish" guards against matching by prefix.
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {std::nullopt, std::nullopt}, {"  High ", "High"},    {"max", "max"},
      {"OFF", std::nullopt},        {"None", std::nullopt}, {" fAlSe", std::nullopt},
      {"disabled", std::nullopt},   {"   ", std::nullopt},  {"", std::nullopt},
      {"offish", "offish"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(normalize_reasoning_effort(in), out) << in.value_or("<unset>");
  }
}

TEST(ProviderSettingsTest, FromConfigAndUrl) {
  config::AgentConfig c;
  // The spaces show that the effort passes through normalize_reasoning_effort on its way into the
  // settings.
  c.openai_reasoning_effort = " low ";
  c.openai_include_usage = false;
  c.openai_token_param = config::TokenParam::MaxCompletionTokens;
  c.openai_tool_choice = std::make_shared<const Json>("auto");
  c.openai_extra_body["temperature"] = std::make_shared<const Json>(0.5);
  c.vision_models = {"v1"};
  OpenAiCompatibleSettings s = provider_settings_from_config(c);
  EXPECT_EQ(s.request_options.reasoning_effort, "low");
  EXPECT_FALSE(s.request_options.include_usage);
  EXPECT_EQ(s.request_options.token_param, config::TokenParam::MaxCompletionTokens);
  EXPECT_FALSE(s.request_options.parallel_tool_calls);
  // Asserted, not expected, because the next line dereferences the pointer.
  ASSERT_TRUE(s.tool_choice);
  EXPECT_EQ(*s.tool_choice, "auto");
  EXPECT_EQ(*s.extra_body.at("temperature"), 0.5);
  EXPECT_EQ(s.vision_models, std::vector<std::string>{"v1"});

  EXPECT_EQ(chat_completions_url("https://api.example.com/v1///"),
            "https://api.example.com/v1/chat/completions");
  EXPECT_EQ(chat_completions_url("http://h"), "http://h/chat/completions");
  EXPECT_EQ(chat_completions_url(""), "https://api.deepseek.com/chat/completions");
}

// A stream over a producer's channel: items pass in order with the key redacted
// from error events; moving keeps the producer running; releasing cancels the
// producer's token, closes the channel and ends the stream for good.
TEST(ChatEventStreamTest, ChannelProducerReleaseStopsItAndMovesKeepIt) {
  // Holds both ends of its channel, so the test can queue an item on the source itself before the
  // stream takes ownership.
  struct Secretive final : ChatEventSource {
    async::ChannelPair<StreamItem> channel = async::make_channel<StreamItem>(4);
    CancelToken cancel;
    std::optional<StreamItem> recv() override { return channel.receiver.recv(); }
    async::RecvResult<StreamItem> recv(const CancelToken& c) override {
      return channel.receiver.recv(c);
    }
    async::RecvResult<StreamItem> recv_for(std::chrono::nanoseconds timeout) override {
      return channel.receiver.recv_for(timeout);
    }
    CancelToken cancel_token() const override { return cancel; }
  };
  auto secretive = std::make_unique<Secretive>();
  // Must come before the move below, which leaves `secretive` null. The channel has room for 4
  // items, so this send need not wait for a reader.
  secretive->channel.sender.send(StreamItem(StreamEvent{StreamEvent::Error{"bad key sk-12345"}}));
  ChatEventStream redacting(std::move(secretive), "sk-12345");
  auto redacted = redacting.next();
  ASSERT_TRUE(redacted && *redacted);
  EXPECT_EQ(describe(*redacted), R"(error "bad key [redacted]")");

  auto [tx, rx] = async::make_channel<StreamItem>(4);
  CancelToken producer;
  // The token is passed by copy; the later checks on `producer` work because copies share one
  // cancel state.
  ChatEventStream first(std::move(rx), producer);
  ASSERT_TRUE(tx.send(StreamItem(StreamEvent{StreamEvent::TextDelta{"a"}})));
  ChatEventStream moved(std::move(first));
  // Reading a moved-from stream is intended here: the move leaves its source pointer null, which
  // is what released() tests.
  EXPECT_TRUE(first.released());
  EXPECT_FALSE(producer.is_cancelled());
  auto item = moved.next_for(std::chrono::seconds(5));
  ASSERT_TRUE(item && *item);
  EXPECT_EQ(describe(**item), R"(text "a")");
  // The queue is empty but `tx` is still open, so the wait ends in `timeout` and not in `closed`.
  EXPECT_EQ(test_support::error_of(moved.next_for(std::chrono::milliseconds(1))),
            async::RecvError::timeout);

  ChatEventStream other;
  // `other` had no source, so the release inside the assignment has nothing to cancel, and the
  // producer must still be running.
  other = std::move(moved);
  EXPECT_FALSE(producer.is_cancelled());
  other.release();
  EXPECT_TRUE(producer.is_cancelled());
  EXPECT_TRUE(other.released());
  // The send is refused because the release closed the receiving end, which is how a producer that
  // misses its token still learns to stop.
  EXPECT_FALSE(tx.send(StreamItem(StreamEvent{StreamEvent::TextDelta{"b"}})));
  EXPECT_FALSE(other.next());
  EXPECT_TRUE(other.cancel_token().is_cancelled());
}

}  // namespace
}  // namespace vesk::llm
