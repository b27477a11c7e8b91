// The settings a user writes for a small model server, run through the built program:
// `max_context` alone is enough at every size, and the advice printed when a server's
// window ends a run works when it is written into the user's file as printed, for windows
// below the smallest one a session keeps to and above it.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "tests/e2e/command_session.h"
#include "tests/support/compaction_runs.h"
#include "tests/support/run_program.h"
#include "tests/support/scripted_server.h"

namespace vesk {
namespace {

using nlohmann::json;
using test_support::is_summary_request;
using testing::RecordedRequest;
using testing::Reply;

// One command printing 10,000 bytes: 1,250 numbers of seven digits.
constexpr std::string_view kTenKilobytes = "seq 1000000 1001249";
// One printing 60,003 bytes: 6,667 numbers of eight digits.
constexpr std::string_view kSixtyKilobytes = "seq 10000000 10006666";

class ServerAdviceTest : public test_support::CommandSessionTest {
 protected:
  // A local server with a window of `window` tokens that counts 3.5 bytes of body to a
  // token, refusing a larger body as local servers word it (counted in `refusals_`). The
  // model runs `command` once and then answers "counted them".
  void serve_window(uint64_t window, std::string_view command = kTenKilobytes) {
    server_.set_fallback([refusals = refusals_, window,
                          command = std::string(command)](const RecordedRequest& r) {
      const uint64_t tokens = r.body.size() * 2 / 7;
      if (tokens > window) {
        ++*refusals;
        return Reply::json(
            400, json{{"error",
                       {{"message", fmt::format("This model's maximum context length is {} "
                                                "tokens. However, you requested {} tokens. "
                                                "Please reduce the length of the messages.",
                                                window, tokens)},
                        {"type", "invalid_request_error"},
                        {"code", "context_length_exceeded"}}}}
                     .dump());
      }
      if (is_summary_request(r)) return Reply::answer("Task focus: the numbers");
      const json body = r.body_json();
      if (body["messages"].back()["role"] == "tool") return Reply::answer("counted them");
      return Reply::sse()
          .tool_call(0, "call_seq", "Bash", json{{"command", command}}.dump())
          .finish("tool_calls")
          .usage(50, 5)
          .done();
    });
  }

  // The settings the advice in `err` names ("lower max_context to 8192,
  // context_reserve_tokens to 2048 and ..."), written into the user's file as printed;
  // where it asks for fewer tools, with `fewer_tools` the one tool the task needs.
  std::string apply_advice(const std::string& err, bool fewer_tools = true) {
    const size_t lower = err.find("lower max_context to ");
    EXPECT_NE(lower, std::string::npos) << err;
    if (lower == std::string::npos) return {};
    // The advice ends where the server's own text (its cause) begins.
    std::string advice = err.substr(lower, err.find('\n', lower) - lower);
    advice = advice.substr(0, advice.find(": HTTP"));
    std::string text = "[context]\n";
    static const std::regex setting(R"(([a-z_]+) to ([0-9]+))");
    for (auto it = std::sregex_iterator(advice.begin(), advice.end(), setting);
         it != std::sregex_iterator(); ++it) {
      text += fmt::format("{} = {}\n", (*it)[1].str(), (*it)[2].str());
    }
    if (fewer_tools && err.find("--enabled-tools") != std::string::npos) {
      text += "[tools]\nenabled_tools = [\"Bash\"]\n";
    }
    settings(text);
    return text;
  }

  std::shared_ptr<std::atomic<int>> refusals_ = std::make_shared<std::atomic<int>>(0);
};

// `max_context` alone starts at each size the example shows, as a size text or a whole
// number: the reserve for the answer (the output limit sent) follows it.
TEST_F(ServerAdviceTest, MaxContextAloneIsEnoughAtEverySize) {
  server_.set_fallback([](const RecordedRequest&) { return Reply::answer("fine"); });
  const struct {
    const char* value;
    uint64_t max_tokens;  // the reserve, a quarter of the window at most
  } cases[] = {
      {"\"32k\"", 8000},   {"\"128k\"", 32000}, {"\"200k\"", 50000}, {"\"256k\"", 64000},
      {"\"1m\"", 64000},   {"\"128000\"", 32000}, {"32768", 8192},   {"200000", 50000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    settings(fmt::format("[context]\nmax_context = {}\n", c.value));
    const auto r = run({"hello"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("fine"), std::string::npos) << r.out;
    EXPECT_EQ(server_.requests().back().body_json().value("max_tokens", uint64_t{0}),
              c.max_tokens);
  }
}

// Budgets the user chose that do not fit are named together with the values that fit;
// written into the file as printed, they start.
TEST_F(ServerAdviceTest, ChosenBudgetsThatCannotFitAreNamedAtOnce) {
  server_.set_fallback([](const RecordedRequest&) { return Reply::answer("fine"); });
  settings(
      "[context]\nmax_context = \"32k\"\ncontext_reserve_tokens = 30000\n"
      "context_compact_tail_tokens = 200000\n");
  const auto refused = run({"hello"});
  EXPECT_EQ(refused.status, 1);
  const std::string user_file = (home_.path() / ".veskrc").string();
  EXPECT_NE(refused.err.find(
                "context_reserve_tokens (30000) and context_compact_tail_tokens (200000) do not "
                "fit max_context (32000): lower context_reserve_tokens to 8000 and "
                "context_compact_tail_tokens to 16000, or raise max_context (context."
                "context_compact_tail_tokens in " + user_file),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(server_.request_count(), 0u);

  settings(
      "[context]\nmax_context = \"32k\"\ncontext_reserve_tokens = 8000\n"
      "context_compact_tail_tokens = 16000\n");
  const auto fixed = run({"hello"});
  ASSERT_EQ(fixed.status, 0) << fixed.err;
  EXPECT_NE(fixed.out.find("fine"), std::string::npos) << fixed.out;
}

// A server whose window is below the smallest one a session keeps to (4,096 tokens,
// where the system prompt and the tool definitions alone do not fit): the run ends
// naming the window the server stated, not that floor, and says that only fewer tools or
// a larger server help. Its settings written into the user's file with every
// tool still offered, the next run says the same, not to raise max_context; written in
// as printed, with fewer tools, the next run of the same task is answered.
class SmallServerAdviceTest : public ServerAdviceTest,
                              public ::testing::WithParamInterface<uint64_t> {};

TEST_P(SmallServerAdviceTest, TheAdviceWorksWhenFollowed) {
  const uint64_t window = GetParam();
  serve_window(window);
  const auto first = run({"print the numbers"});
  EXPECT_EQ(first.status, 1) << first.out;
  EXPECT_NE(first.err.find(fmt::format("the server's context window of {} tokens", window)),
            std::string::npos)
      << first.err;
  EXPECT_NE(first.err.find("--enabled-tools"), std::string::npos) << first.err;
  EXPECT_EQ(first.err.find("max_context to 16384"), std::string::npos) << first.err;

  apply_advice(first.err, false);
  const int requests = static_cast<int>(server_.request_count());
  const auto every_tool = run({"print the numbers"});
  EXPECT_EQ(every_tool.status, 1) << every_tool.out;
  EXPECT_NE(every_tool.err.find("offer fewer tools (--enabled-tools"), std::string::npos)
      << every_tool.err;
  EXPECT_NE(every_tool.err.find("or use a server with a larger window"), std::string::npos)
      << every_tool.err;
  EXPECT_EQ(every_tool.err.find("raise max_context"), std::string::npos) << every_tool.err;
  EXPECT_EQ(static_cast<int>(server_.request_count()), requests);

  const std::string written = apply_advice(first.err);
  EXPECT_NE(written.find(fmt::format("max_context = {}\n", window)), std::string::npos)
      << written;

  const int refused = refusals_->load();
  const auto followed = run({"print the numbers"});
  ASSERT_EQ(followed.status, 0) << written << followed.err;
  EXPECT_NE(followed.out.find("counted them"), std::string::npos) << followed.out;
  EXPECT_EQ(refusals_->load(), refused) << "a request of the run that followed was refused";
}

INSTANTIATE_TEST_SUITE_P(BelowTheFloor, SmallServerAdviceTest, ::testing::Values(4096));

// A server stating 8,192 tokens that counts fewer tokens than the estimate (3.5 bytes to
// a token, where the estimate counts three): the windows its refusals teach leave the
// system prompt and the tools too little room at first, and the window steps down until a
// request fits what the server counts. The run ends 0 with the model's answer, naming no
// setting (it ended saying that only fewer tools or a larger server help).
TEST_F(ServerAdviceTest, AServerOfTheFloorCountingLessThanTheEstimateServesTheRun) {
  serve_window(8192);
  const auto r = run({"print the numbers"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("counted them"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("lower max_context"), std::string::npos) << r.err;
  EXPECT_GE(refusals_->load(), 1);
  EXPECT_LE(refusals_->load(), 16) << "more refusals than the steps down to the floor";
}

// Above that floor a refused request teaches the window and the turn goes on; the window
// the server stated, written into the user's file as `max_context` alone (a whole number
// of tokens), keeps every request of the next run within it from the first.
TEST_F(ServerAdviceTest, AboveTheFloorTheStatedWindowAloneAvoidsEveryRefusal) {
  serve_window(20000, kSixtyKilobytes);
  const auto first = run({"print the numbers"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.out.find("counted them"), std::string::npos) << first.out;
  ASSERT_EQ(refusals_->load(), 1);

  settings("[context]\nmax_context = 20000\n");
  const auto followed = run({"print the numbers"});
  ASSERT_EQ(followed.status, 0) << followed.err;
  EXPECT_NE(followed.out.find("counted them"), std::string::npos) << followed.out;
  EXPECT_EQ(refusals_->load(), 1) << "a request of the run that followed was refused";
}

}  // namespace
}  // namespace vesk
