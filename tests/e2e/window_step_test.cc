// Runs of the built program against servers whose refusals step the session's window
// down: what an earlier run kept is a hint the server is asked about, not a verdict that
// ends a run before anything is sent; with no budget set the window learned still holds
// the requests; and a window a refusal teaches past the retries is tried as shown.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "tests/e2e/command_session.h"
#include "tests/support/compaction_runs.h"
#include "tests/support/files.h"
#include "tests/support/run_program.h"
#include "tests/support/scripted_server.h"

namespace vesk {
namespace {

using nlohmann::json;
using test_support::is_summary_request;
using testing::RecordedRequest;
using testing::Reply;

class WindowStepTest : public test_support::CommandSessionTest {
 protected:
  // A server of `window` tokens counting `ratio` times the estimate that states nothing
  // when it refuses ("Input is too long"); the model runs one command, then answers.
  // With `counted`, the refusal states the window and the server's count instead.
  void serve(uint64_t window, double ratio, std::string command = "seq 1 100",
             bool counted = false) {
    server_.set_fallback([window, ratio, command, counted](const RecordedRequest& r) {
      const testing::TokenCount count = testing::count_tokens(r, ratio);
      if (count.total() > window) {
        if (counted) return testing::window_refusal(window, count);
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
};

// A 16k server counting 1.6 times the estimate teaches a window in which the system
// prompt and every tool's definitions do not fit: the run ends naming fewer tools or a
// server with a larger window. The user restarts the server with a window of 64k (the
// same address and model) and continues the session: the server is asked, and the run
// goes on.
TEST_F(WindowStepTest, AWindowTooSmallForTheToolsIsAskedAgainOnTheNextRun) {
  serve(16384, 1.6);
  const auto first = run({"print the numbers"});
  // What the run was told to do: use a server with a larger window.
  ASSERT_NE(first.status, 0) << first.out;
  ASSERT_NE(first.err.find("use a server with a larger window"), std::string::npos) << first.err;
  const size_t before = server_.request_count();
  serve(65536, 1.6);
  const auto second = run({"--continue", "print the numbers again"});
  EXPECT_EQ(second.status, 0) << second.err.substr(0, 2000);
  EXPECT_NE(second.out.find("counted them"), std::string::npos) << second.out;
  EXPECT_GT(server_.request_count(), before + 1) << "the server was not asked";
}

// `max_context = 0` (no budget set) against a 16k server counting 1.1 times the estimate,
// each refusal stating the window and the server's count: the window learned, and each
// step down from it, holds the session's requests as it does under the default
// settings. Four runs each adding some 3,000 tokens of output all end 0.
TEST_F(WindowStepTest, WithNoBudgetSetTheRequestIsBuiltWithinTheWindowLearned) {
  settings("[context]\nmax_context = 0\n");
  serve(16384, 1.1, "seq 1 1800", true);
  for (int round = 1; round <= 4; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::string> args;
    if (round > 1) args.push_back("--continue");
    args.push_back(fmt::format("print the numbers, round {}", round));
    const auto r = run(args);
    ASSERT_EQ(r.status, 0) << r.err.substr(0, 2000);
    EXPECT_NE(r.out.find("counted them"), std::string::npos) << r.out;
  }
}

// A server stating 32,768 tokens whose counts of the messages show it counting more each
// time, so that the first four refusals teach windows of 30,000, 26,000, 22,000 and
// 18,000 tokens in the estimate's measure, and the fifth the floor (a count of four times
// the estimate): the request is built within that floor and sent, and the run ends 0; it
// does not end with advice before a request built for the floor was refused.
//
// The same with every tool offered and a fifth lesson of 11,400 tokens, a window whose
// budget holds the system prompt and the tool definitions: the request is built within
// that window as the server showed it, not within one a step below it (where they no
// longer fit and the run would end naming fewer tools).
TEST_F(WindowStepTest, AWindowTaughtAfterTheRetriesIsTriedAsShown) {
  struct Case {
    std::string_view name;
    std::string_view settings;
    uint64_t last;  // the fifth lesson; 0: the floor
  };
  for (const Case& c : {Case{"the floor, one tool", "[tools]\nenabled_tools = [\"Read\"]\n", 0},
                        Case{"11,400 tokens, every tool", "", 11400}}) {
    SCOPED_TRACE(c.name);
    settings(c.settings);
    auto refused = std::make_shared<int>(0);
    server_.set_fallback([refused, last = c.last](const RecordedRequest& r) {
      if (is_summary_request(r) || *refused >= 5) return Reply::answer("answered as shown");
      constexpr uint64_t kStated = 32768;
      const uint64_t targets[] = {30000, 26000, 22000, 18000, last};
      const uint64_t target = targets[(*refused)++];
      testing::TokenCount count = testing::count_tokens(r, 1.0);
      count.messages = target == 0 ? count.messages * 4 : count.messages * kStated / target + 1;
      return testing::window_refusal(kStated, count);
    });
    const auto r = run({"hello"});
    EXPECT_EQ(r.status, 0) << r.err.substr(0, 2000);
    EXPECT_NE(r.out.find("answered as shown"), std::string::npos) << r.out;
    EXPECT_EQ(*refused, 5);
    std::filesystem::remove_all(home_.path() / ".vesk");
  }
}

}  // namespace
}  // namespace vesk
