// Runs the built program against a scripted server that refuses a request and then
// stalls inside the refusal's body: the turn is held neither by the stall nor past one
// Ctrl+C, and the error says what happened.

#include <signal.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/send_signal.h"
#include "tests/e2e/command_runs.h"
#include "tests/support/compaction_runs.h"
#include "tests/support/jsonl_file.h"
#include "tests/support/run_program.h"
#include "tests/support/scripted_server.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Reply;

// The first 30 bytes of a refusal whose body announces more.
constexpr std::string_view kBodyStart = R"({"error":{"message":"bad reque)";

class RefusalBodyTest : public test_support::CompactionSessionTest {};

// A refusal's body that stalls after 30 bytes ends the run at the idle bound, naming the
// status, what came, and the stall: also where the wait for the first event is the
// shorter bound (as under the default bounds), since the status is an answer.
TEST_F(RefusalBodyTest, AStalledRefusalBodyEndsAtTheIdleBound) {
  ASSERT_EQ(kBodyStart.size(), 30u);
  struct Case {
    std::string_view settings;
    int idle_seconds;
  };
  for (const Case& c : {Case{"[generation]\nllm_idle_timeout = 1\n", 1},
                        Case{"[generation]\nllm_first_event_timeout = 1\nllm_idle_timeout = 3\n", 3}}) {
    SCOPED_TRACE(c.settings);
    settings(c.settings);
    server_.reply(Reply::error(400, std::string(kBodyStart)).hang());
    const size_t before = server_.request_count();
    const auto r = vesk({"hello"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(fmt::format("HTTP 400: {} (the response body was cut short after 30 "
                                     "bytes: it stalled, nothing more came for {} seconds)\n",
                                     kBodyStart, c.idle_seconds)),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("timeout"), std::string::npos) << r.err;
    // Printed once, as the turn's error.
    const size_t first = r.err.find(kBodyStart);
    EXPECT_EQ(r.err.find(kBodyStart, first + 1), std::string::npos) << r.err;
    EXPECT_EQ(server_.request_count(), before + 1);
  }
}

// A refused request ends the turn with one error: the terminal shows it once, a host
// reading the JSON lines gets one error event with it and the final record names it,
// and the session's events keep it.
TEST_F(RefusalBodyTest, ARefusalIsReportedOnce) {
  constexpr std::string_view kText = "no such model here";
  for (const bool jsonl : {false, true}) {
    SCOPED_TRACE(jsonl ? "JSON lines" : "terminal");
    fs::remove_all(home_.path() / ".vesk");
    server_.reply(Reply::error(400, std::string(kText)));
    const auto r = jsonl ? test_support::run_program(
                               argv({"--agent-jsonl"}), env(),
                               R"({"prompt":"hello"})", project_.path())
                         : vesk({"hello"});
    EXPECT_NE(r.status, 0);
    const std::string& shown = jsonl ? r.out : r.err;
    const size_t first = shown.find(kText);
    ASSERT_NE(first, std::string::npos) << shown;
    if (jsonl) {
      // The one error event is the log's record of the turn's error; the turn's end and
      // the final record name it too.
      size_t errors = 0;
      bool final_names_it = false;
      for (const json& line : test_support::parse_jsonl(r.out)) {
        const std::string type = line.value("type", "");
        const bool names_it = line.dump().find(kText) != std::string::npos;
        if (type == "final") final_names_it = names_it;
        if (names_it && type != "final" && type != "turn_final") ++errors;
      }
      EXPECT_EQ(errors, 1u) << r.out;
      EXPECT_TRUE(final_names_it) << r.out;
    } else {
      EXPECT_EQ(shown.find(kText, first + 1), std::string::npos) << shown;
    }
    const auto logged = test_support::events_of_type(session_dir(), "turn_error");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].dump().find(kText), std::string::npos) << logged[0].dump();
  }
}

// A server that sends no status has not answered: the wait for the first event ends the
// run at its bound, before the idle bound would, also when an earlier send got a status
// that was retried. A stream that opens but sends no event is still waited for as the
// first event.
TEST_F(RefusalBodyTest, NoAnswerEndsAtTheFirstEventBound) {
  settings("[generation]\nllm_first_event_timeout = 1\nllm_idle_timeout = 5\n");
  struct Case {
    std::string_view name;
    std::vector<Reply> replies;
  };
  const Reply held = Reply::answer("late").delay(std::chrono::seconds(30));
  const std::vector<Case> cases = {
      {"no status at all", {held}},
      {"no status after a retried 503", {Reply::error(503, "busy"), held}},
      {"a stream without events", {Reply::sse().raw(": waiting\n\n").hang()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Reply& reply : c.replies) server_.reply(reply);
    const auto r = vesk({"hello"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("LLM stream first event timeout after 1 seconds"), std::string::npos)
        << r.err;
  }
}

// One Ctrl+C while the refusal's body stalls ends the run as interrupted, long before
// the idle bound (an hour here) would.
TEST_F(RefusalBodyTest, OneCtrlCEndsAStalledRefusalBody) {
  settings("[generation]\nllm_idle_timeout = 3600\n");
  auto gate = std::make_shared<testing::Gate>();
  // The first part of the body is more than the connection's buffers hold (a few MiB
  // each way), so the server gets to the hold only once the program reads the body.
  server_.reply(Reply::error(400, std::string(size_t{64} << 20, 'x')).wait_for(gate).hang());
  test_support::SpawnedProgram program(argv({"hello"}), env(), project_.path(), home_.path());
  ASSERT_TRUE(gate->wait_reached(test_support::kWaitBound));
  ASSERT_TRUE(base::send_signal(program.pid(), SIGINT));
  EXPECT_EQ(program.wait(), 130) << program.err();
  EXPECT_EQ(program.err().find("HTTP 400"), std::string::npos) << program.err();
}

}  // namespace
}  // namespace vesk
