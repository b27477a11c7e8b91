// Runs the built program against scripted model servers that impose limits of their
// own: a context window smaller than `max_context` (named in the refusal or not, or a
// body size limit), answer text that never ends, and a server that fails outright.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/compaction_runs.h"
#include "tests/support/files.h"
#include "tests/support/run_program.h"
#include "tests/support/scripted_server.h"

namespace vesk {
namespace {

using test_support::is_summary_request;
using testing::RecordedRequest;
using testing::Reply;

// How a server refuses a request larger than its window.
enum class Refusal { kStatedWindow, kUnstatedWindow, kBodyTooLarge, kCodeInTheStream };

class ServerLimitsTest : public test_support::CompactionSessionTest {
 protected:
  // A server with a window of `window` tokens (three bytes of body to a token): a
  // larger body is refused as `refusal` says, as local servers and proxies refuse it;
  // summary requests get a summary, the others "continued".
  void serve_window(size_t window, Refusal refusal = Refusal::kStatedWindow) {
    server_.set_fallback([refusals = refusals_, window, refusal](const RecordedRequest& r) {
      if (r.body.size() > window * 3) {
        ++*refusals;
        if (refusal == Refusal::kBodyTooLarge) {
          return Reply::error(413, "<html><body>413 Request Entity Too Large</body></html>");
        }
        if (refusal == Refusal::kCodeInTheStream) {
          return Reply::sse().data(
              R"({"error":{"message":"Request too large","code":"context_length_exceeded"}})");
        }
        const std::string message =
            refusal == Refusal::kStatedWindow
                ? fmt::format("This model's maximum context length is {} tokens. However, you "
                              "requested {} tokens. Please reduce the length of the messages.",
                              window, r.body.size() / 3)
                : std::string("the request exceeds the available context size, try increasing it");
        return Reply::json(400, nlohmann::json{{"error",
                                                {{"message", message},
                                                 {"type", "invalid_request_error"},
                                                 {"code", "context_length_exceeded"}}}}
                                    .dump());
      }
      if (is_summary_request(r)) return Reply::answer("Task focus: the earlier turns");
      return Reply::answer("continued");
    });
  }

  // `count` runs of the session, each a turn with a prompt of 30 KB; each must answer.
  void continue_turns(int count) {
    for (int turn = 1; turn <= count; ++turn) {
      const auto r =
          vesk({"--continue", fmt::format("turn {} {}", turn, std::string(30000, 'p'))});
      ASSERT_EQ(r.status, 0) << "turn " << turn << ": " << r.err;
      EXPECT_NE(r.out.find("continued"), std::string::npos) << r.out;
    }
  }

  std::shared_ptr<std::atomic<int>> refusals_ = std::make_shared<std::atomic<int>>(0);
};

// Under the default `max_context` (one million tokens) against a server with a window of
// 32,768 tokens, turn after turn of 30 KB prompts: once the conversation outgrows the
// window the refused request is compacted within the window the server named, and every
// run goes on; the summary requests fit the window too.
TEST_F(ServerLimitsTest, ASessionGoesOnAgainstAServerWindowSmallerThanMaxContext) {
  serve_window(32768);
  start_session();
  ASSERT_NO_FATAL_FAILURE(continue_turns(8));
  EXPECT_GE(refusals_->load(), 1);
  const auto summaries = summary_requests();
  EXPECT_GE(summaries.size(), 2u);
  for (const auto& s : summaries) EXPECT_LE(s.body.size(), size_t{32768} * 3);
  const auto compacts = events_of("compact");
  ASSERT_FALSE(compacts.empty());
  EXPECT_EQ(compacts[0]["trigger"], "overflow");
}

// A server that does not name its window, or a proxy before it that refuses the body
// as too large: the refused request shows that the window is smaller than it, and the
// session goes on within that.
TEST_F(ServerLimitsTest, AnUnnamedServerWindowIsTakenFromTheRefusedRequest) {
  serve_window(32768, Refusal::kUnstatedWindow);
  start_session();
  ASSERT_NO_FATAL_FAILURE(continue_turns(6));
  EXPECT_GE(refusals_->load(), 1);
  EXPECT_FALSE(summary_requests().empty());
}

TEST_F(ServerLimitsTest, ABodyRefusedAsTooLargeIsTakenForTheWindow) {
  serve_window(32768, Refusal::kBodyTooLarge);
  start_session();
  ASSERT_NO_FATAL_FAILURE(continue_turns(6));
  EXPECT_GE(refusals_->load(), 1);
  EXPECT_FALSE(summary_requests().empty());
}

// A server that refuses within the stream, saying so only in the error's code.
TEST_F(ServerLimitsTest, ARefusalInTheStreamNamedByItsCodeIsTakenForTheWindow) {
  serve_window(32768, Refusal::kCodeInTheStream);
  start_session();
  ASSERT_NO_FATAL_FAILURE(continue_turns(6));
  EXPECT_GE(refusals_->load(), 1);
  EXPECT_FALSE(summary_requests().empty());
}

// A window so small that no compaction can help, nor any setting: not even the system
// prompt and the tool definitions fit in it. The run names the window the server stated
// and what shrinks them, not a setting that cannot help.
TEST_F(ServerLimitsTest, AWindowNoCompactionCanMeetSaysWhatCanHelp) {
  serve_window(500);
  const auto r = vesk({"hello"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("the system prompt and tool definitions alone take an estimated "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("a request may hold within the server's context window of 500 tokens: "
                       "offer fewer tools (--enabled-tools"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("or use a server with a larger window; with fewer tools, lower "
                       "max_context to 500, "),
            std::string::npos)
      << r.err;
}

// An AGENTS.md that alone fills the window a server states: the refusal names the file,
// asks only to shorten it (no setting raises the server's window), and no compaction is
// tried in vain.
TEST_F(ServerLimitsTest, AnInstructionFileOverTheServersWindowIsNamed) {
  start_session();
  serve_window(32768);
  std::string agents;
  while (agents.size() < 120000) agents += "Explain every change in full detail first.\n";
  test_support::write_file(project_.path() / "AGENTS.md", agents);
  const auto r = vesk({"--continue", "go on"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(fmt::format("instruction file {} alone exceeds the request input budget",
                                   (project_.path() / "AGENTS.md").string())),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("; shorten it"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("raise max_context"), std::string::npos) << r.err;
  EXPECT_EQ(refusals_->load(), 1);
  EXPECT_TRUE(summary_requests().empty());
}

// A server whose refusal states a window of 1 token, or one far larger than the refused
// request, once: the session learns a window within sane bounds, compacts within it, and
// the turn is answered.
class NonsenseWindowTest : public ServerLimitsTest,
                           public ::testing::WithParamInterface<const char*> {};

TEST_P(NonsenseWindowTest, ARefusalStatingItLeavesASessionThatGoesOn) {
  start_session();
  append_messages(test_support::exchanges(8, 5000));
  auto refused = std::make_shared<std::atomic<bool>>(false);
  const std::string message =
      fmt::format("This model's maximum context length is {} tokens.", GetParam());
  server_.set_fallback([refused, message](const RecordedRequest& r) {
    if (is_summary_request(r)) return Reply::answer("Task focus: the earlier turns");
    if (!refused->exchange(true)) {
      return Reply::json(
          400,
          nlohmann::json{{"error", {{"message", message}, {"code", "context_length_exceeded"}}}}
              .dump());
    }
    return Reply::answer("continued");
  });
  const auto r = vesk({"--continue", "go on"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("continued"), std::string::npos) << r.out;
  EXPECT_TRUE(refused->load());
  EXPECT_FALSE(summary_requests().empty());
}

INSTANTIATE_TEST_SUITE_P(TinyOrHuge, NonsenseWindowTest,
                         ::testing::Values("1", "1000000000000000000"));

// 100 MB of answer text streamed under a 1,000-token response limit (a text bound of
// 4 MiB): the run fails naming the bound as soon as the text passes it, the server is not
// read to the end, the conversation keeps nothing of the answer, and the session goes on.
TEST_F(ServerLimitsTest, EndlessAnswerTextIsRefusedAndNotStored) {
  start_session();
  settings("[generation]\nmax_tokens = 1000\n");
  constexpr size_t kChunks = 1600;  // of 64 KiB: 100 MiB
  auto made = std::make_shared<std::atomic<size_t>>(0);
  const std::string piece(size_t{64} << 10, 'x');
  const std::string line =
      "data: " +
      nlohmann::json{{"choices", {{{"index", 0}, {"delta", {{"content", piece}}}}}}}.dump() +
      "\n\n";
  server_.reply(Reply::sse().generate([made, line]() -> std::optional<std::string> {
    if (made->load() >= kChunks) return std::nullopt;
    ++*made;
    return line;
  }));
  server_.set_fallback([](const RecordedRequest&) { return Reply::answer("fine"); });
  const auto r = vesk({"--continue", "tell me everything"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("response text exceeds the 4194304 byte limit"), std::string::npos)
      << r.err.substr(0, 2000);
  EXPECT_LT(made->load(), kChunks / 2) << "the answer was read to its end";
  const std::string conversation = test_support::read_file(session_dir() / "conversation.jsonl");
  EXPECT_EQ(conversation.find(std::string(1000, 'x')), std::string::npos);
  EXPECT_LT(test_support::read_file(session_dir() / "events.jsonl").size(), size_t{6} << 20);

  const auto again = vesk({"--continue", "go on"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("fine"), std::string::npos) << again.out;
}

// A server failing with HTTP 500 after every retry: the turn's error is reported as a
// network warning, as for any server error, not as a fault of the request.
TEST_F(ServerLimitsTest, AnHttp500IsANetworkWarning) {
  start_session();
  server_.set_fallback([](const RecordedRequest&) { return Reply::error(500, "internal error"); });
  const auto r = vesk({"--continue", "go on"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("HTTP 500: internal error"), std::string::npos) << r.err;
  const auto errors = events_of("turn_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["category"], "Network");
  EXPECT_EQ(errors[0]["severity"], "Warning");
}

// A refusal whose body the connection breaks off: what came of it is shown, and that
// it was cut short, never an empty reason.
TEST_F(ServerLimitsTest, ARefusalWhoseBodyIsCutShortSaysSo) {
  start_session();
  for (const std::string body : {"", "bad field 'x'"}) {
    SCOPED_TRACE(body);
    server_.set_fallback(
        [body](const RecordedRequest&) { return Reply::error(400, body).cut(); });
    const auto r = vesk({"--continue", "go on"});
    EXPECT_EQ(r.status, 1);
    const std::string said =
        fmt::format("HTTP 400: {}the response body was cut short after {} bytes: ",
                    body.empty() ? "" : body + " (", body.size());
    EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace vesk
