// Runs of the built program against servers whose refusals taught the session a window:
// what the later turns and runs of the session do with it. A window kept too small for
// the system prompt and the tools costs no history against a server since given more
// room, a server whose window holds them ends no run with advice, and one that does not
// is named so at once.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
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

class WindowStepHostileTest : public test_support::CommandSessionTest {
 protected:
  // A server of `window` tokens counting `ratio` times the estimate, whose refusals state
  // the window and the server's count of the refused request; the model runs `command`,
  // then answers.
  // With `stated` false the refusal says only "Input is too long".
  void serve(uint64_t window, double ratio, std::string command, bool stated = true) {
    server_.set_fallback([window, ratio, command, stated](const RecordedRequest& r) {
      const testing::TokenCount count = testing::count_tokens(r, ratio);
      if (count.total() > window) {
        if (stated) return testing::window_refusal(window, count);
        return Reply::json(400, json{{"error",
                                      {{"message", "Input is too long for the requested model."},
                                       {"type", "invalid_request_error"}}}}
                                    .dump());
      }
      if (is_summary_request(r)) return Reply::answer("Task focus: the numbers");
      if (r.body_json()["messages"].back()["role"] == "tool") return Reply::answer("counted them");
      return Reply::sse()
          .tool_call(0, "call_seq", "Bash", json{{"command", command}}.dump())
          .finish("tool_calls")
          .usage(50, 5)
          .done();
    });
  }

  // `--continue` runs of the session, `rounds` of them, each printing some 3,000 tokens
  // of numbers; each must end 0 with the model's answer.
  void continue_rounds(int rounds) {
    for (int round = 1; round <= rounds; ++round) {
      SCOPED_TRACE(round);
      const auto r = run({"--continue", fmt::format("print the numbers, round {}", round)});
      ASSERT_EQ(r.status, 0) << r.err.substr(0, 2000);
      EXPECT_NE(r.out.find("counted them"), std::string::npos) << r.out.substr(0, 2000);
    }
  }
};

// Two runs against a 64k server counting 1.6 times the estimate make some history; then
// a 16k server counting four times the estimate teaches the floor, a window the system
// prompt and the tools alone are over, kept with the session, and the run ends with
// advice. The server is given its 64k again: the next run's first request goes to it with
// the history whole (no compaction could bring it within the kept window; before this was
// guarded, the run sent a summary request first and replaced the conversation with it).
// The requests it accepts raise the window kept, and the later runs go on.
TEST_F(WindowStepHostileTest, AKeptWindowTooSmallForTheToolsCostsNoHistory) {
  // Some history first, against the larger server.
  serve(65536, 1.6, "seq 1 1800");
  const auto history = run({"print the numbers"});
  ASSERT_EQ(history.status, 0) << history.err.substr(0, 2000);
  ASSERT_NO_FATAL_FAILURE(continue_rounds(1));
  serve(16384, 4.0, "seq 1 100");
  const auto first = run({"--continue", "print the numbers"});
  ASSERT_NE(first.status, 0) << first.out;
  const size_t before = server_.request_count();
  serve(65536, 1.6, "seq 1 1800");
  ASSERT_NO_FATAL_FAILURE(continue_rounds(1));
  const std::vector<RecordedRequest> sent = server_.requests();
  ASSERT_GT(sent.size(), before);
  EXPECT_FALSE(is_summary_request(sent[before]))
      << "the history was summarised before the first request, which no compaction could "
         "bring within the kept window";
  // The requests the server accepted raise the window kept; the later runs go on.
  ASSERT_NO_FATAL_FAILURE(continue_rounds(2));
}

// Servers whose window holds the system prompt, every tool's definitions, a quarter of
// it for the answer and a few hundred tokens of messages (the command's output cut to
// them): four runs of one session, each printing some 3,000 tokens of numbers, all end
// 0. Before this was guarded, each ended a run with advice no refusal of the floor
// called for:
// - 11,700 tokens stated with the count, counting as estimated: the stated window is
//   taken as 16,384 and stepped down past it to 10,976, where the first run ends naming
//   fewer tools ("within the server's context window of 10976 tokens");
// - 12,000 tokens, refusing with "Input is too long", counting as estimated: the
//   refusal of a request built within the run's guess of 16,384 teaches about 10,700 as
//   if the server counted more, and the first run ends naming fewer tools, while
//   later runs, sending all the same, are served;
// - 13,000 tokens stated with the count, counting 1.1 times: the second and later runs
//   end before any refusal, after one compaction and one request, with "lower
//   max_context to 11403, ... context_compact_tail_tokens to 272" in place of applying it
//   (the first run, which learned the window, is served).
TEST_F(WindowStepHostileTest, ServersHoldingTheToolsEndNoRunWithAdvice) {
  struct Case {
    std::string_view name;
    uint64_t window;
    double ratio;
    bool stated;
  };
  for (const Case& c : {Case{"11,700 stated", 11700, 1.0, true},
                        Case{"12,000 unstated", 12000, 1.0, false},
                        Case{"13,000 stated, 1.1 times", 13000, 1.1, true}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(home_.path() / ".vesk");
    serve(c.window, c.ratio, "seq 1 1800", c.stated);
    for (int round = 1; round <= 4; ++round) {
      SCOPED_TRACE(round);
      std::vector<std::string> args;
      if (round > 1) args.push_back("--continue");
      args.push_back(fmt::format("print the numbers, round {}", round));
      const auto r = run(args);
      EXPECT_EQ(r.status, 0) << r.err.substr(0, 2000);
      if (r.status != 0) break;
      EXPECT_NE(r.out.find("counted them"), std::string::npos) << r.out.substr(0, 2000);
    }
  }
}

// A server of 9,000 tokens counting 1.2 times the estimate, stating its window and its
// count: the system prompt and every tool's definitions (some 8,000 tokens, 9,600 as it
// counts them) are over its window, so the run ends, naming fewer tools, not with advice
// to lower max_context that a run following it would end with again.
TEST_F(WindowStepHostileTest, AServerTooSmallForTheToolsIsNamedSoAtOnce) {
  serve(9000, 1.2, "seq 1 1800");
  const auto r = run({"print the numbers"});
  ASSERT_NE(r.status, 0) << r.out.substr(0, 2000);
  EXPECT_NE(r.err.find("offer fewer tools"), std::string::npos) << r.err.substr(0, 2000);
  EXPECT_EQ(r.err.find("showed no smaller window"), std::string::npos) << r.err.substr(0, 2000);
}

}  // namespace
}  // namespace vesk
