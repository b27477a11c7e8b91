// Runs the built program against scripted servers that stream an answer in the smallest
// pieces or past its bound: the event log gathers the pieces into one event per flush
// interval (the answer whole, the log small), and the bound counts the answer's plain
// bytes, reasoning included.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "tests/support/compaction_runs.h"
#include "tests/support/files.h"
#include "tests/support/scripted_server.h"

namespace vesk {
namespace {

using testing::RecordedRequest;
using testing::Reply;

class AnswerStreamTest : public test_support::CompactionSessionTest {
 protected:
  // The SSE line of one delta whose `field` is `piece`.
  static std::string delta_line(std::string_view field, std::string_view piece) {
    return "data: " +
           nlohmann::json{{"choices", {{{"index", 0}, {"delta", {{field, piece}}}}}}}.dump() +
           "\n\n";
  }
};

// 300,000 answer pieces of one byte each (300 KB: within the bound, which counts plain
// bytes): the answer is kept whole, and the event log holds it in a few hundred events
// rather than one a piece.
TEST_F(AnswerStreamTest, OneBytePiecesAreKeptWholeInFewEvents) {
  start_session();
  constexpr size_t kPieces = 300'000;
  constexpr size_t kPerChunk = 1000;  // pieces the server writes at once
  std::string answer;
  answer.reserve(kPieces);
  for (size_t i = 0; i < kPieces; ++i) answer.push_back(static_cast<char>('a' + i % 26));
  auto sent = std::make_shared<size_t>(0);
  server_.reply(Reply::sse()
                    .generate([sent, answer]() -> std::optional<std::string> {
                      if (*sent >= answer.size()) return std::nullopt;
                      std::string chunk;
                      for (size_t n = 0; n < kPerChunk && *sent < answer.size(); ++n, ++*sent) {
                        chunk += delta_line("content", answer.substr(*sent, 1));
                      }
                      return chunk;
                    })
                    .finish("stop")
                    .done());
  const auto r = vesk({"--continue", "spell it out"});
  ASSERT_EQ(r.status, 0) << r.err.substr(0, 2000);

  const std::string events = test_support::read_file(session_dir() / "events.jsonl");
  const size_t lines = static_cast<size_t>(std::count(events.begin(), events.end(), '\n'));
  EXPECT_LT(lines, 5000u) << "one event a piece";
  std::string logged;
  for (const nlohmann::json& e : events_of("text")) logged += e.value("content", "");
  // After the first run's answer.
  EXPECT_EQ(logged.size(), 5 + answer.size());
  EXPECT_TRUE(logged == "ready" + answer) << "the log lost or reordered pieces";
  const std::string conversation = test_support::read_file(session_dir() / "conversation.jsonl");
  EXPECT_NE(conversation.find(answer), std::string::npos);
}

// 100 MB of reasoning and no answer text under a 1,000-token response limit (a bound of
// 4 MiB): reasoning counts against the bound, so the run fails as soon as it passes it,
// the server is not read to the end, and neither session file keeps the reasoning whole.
TEST_F(AnswerStreamTest, EndlessReasoningIsStoppedAtTheAnswerBound) {
  start_session();
  settings("[generation]\nmax_tokens = 1000\n");
  constexpr size_t kChunks = 1600;  // of 64 KiB: 100 MiB
  auto made = std::make_shared<std::atomic<size_t>>(0);
  const std::string line = delta_line("reasoning_content", std::string(size_t{64} << 10, 'r'));
  server_.reply(Reply::sse().generate([made, line]() -> std::optional<std::string> {
    if (made->load() >= kChunks) return std::nullopt;
    ++*made;
    return line;
  }));
  server_.set_fallback([](const RecordedRequest&) { return Reply::answer("fine"); });
  const auto r = vesk({"--continue", "think hard"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("response text exceeds the 4194304 byte limit"), std::string::npos)
      << r.err.substr(0, 2000);
  EXPECT_LT(made->load(), kChunks / 2) << "the reasoning was read to its end";
  const std::string conversation = test_support::read_file(session_dir() / "conversation.jsonl");
  EXPECT_EQ(conversation.find(std::string(1000, 'r')), std::string::npos);
  EXPECT_LT(test_support::read_file(session_dir() / "events.jsonl").size(), size_t{6} << 20);

  const auto again = vesk({"--continue", "go on"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("fine"), std::string::npos) << again.out;
}

// An answer that streams a part, shown on the terminal and logged as an event, and then
// fails (an error inside the stream): the run ends 1, and the next run knows what the
// user read, the part being in the conversation.
TEST_F(AnswerStreamTest, APartShownBeforeAStreamErrorIsStored) {
  start_session();
  server_.reply(Reply::sse().text("the part that was shown").error_event("upstream broke").done());
  const auto failed = vesk({"--continue", "go"});
  EXPECT_EQ(failed.status, 1) << failed.err;
  EXPECT_NE(failed.out.find("the part that was shown"), std::string::npos) << failed.out;
  server_.set_fallback([](const RecordedRequest&) { return Reply::answer("went on"); });
  const auto next = vesk({"--continue", "go on"});
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_NE(server_.requests().back().body.find("the part that was shown"), std::string::npos)
      << "the next request does not know what the user read";
}

// An answer that streams a part and then stops short of its stop, as a clean close with
// neither a finish reason nor "[DONE]", or as a connection broken off: each run ends 1
// saying so, and the part it showed is stored, so that the next request carries it.
TEST_F(AnswerStreamTest, APartShownBeforeTheStreamClosesOrBreaksIsStored) {
  start_session();
  server_.reply(Reply::sse().text("shown before the close"));
  const auto closed = vesk({"--continue", "go"});
  EXPECT_EQ(closed.status, 1) << closed.err;
  EXPECT_NE(closed.out.find("shown before the close"), std::string::npos) << closed.out;
  EXPECT_NE(closed.err.find("stream ended before finish_reason"), std::string::npos) << closed.err;

  server_.reply(Reply::sse().text("shown before the break").cut());
  const auto broken = vesk({"--continue", "go on"});
  EXPECT_EQ(broken.status, 1) << broken.err;
  EXPECT_NE(broken.err.find("stream broke before finish_reason"), std::string::npos)
      << broken.err;
  ASSERT_EQ(server_.request_count(), 3u);
  EXPECT_NE(server_.requests().back().body.find("shown before the close"), std::string::npos)
      << "the request after the close does not know what the user read";

  server_.set_fallback([](const RecordedRequest&) { return Reply::answer("went on"); });
  const auto next = vesk({"--continue", "and on"});
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_NE(server_.requests().back().body.find("shown before the break"), std::string::npos)
      << "the request after the break does not know what the user read";
}

}  // namespace
}  // namespace vesk
