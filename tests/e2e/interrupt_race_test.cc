// Runs the built program with one Ctrl+C that comes just after the server's reply was
// read: with a refusal as too long, nothing is sent again; with an answer (also the
// answer of a request sent again after a refusal), what the terminal showed is stored,
// its calls answered as not run, so that the next run knows what the user read. The
// program waits at the point of the race (VESK_TEST_PAUSE_AT_READ) until the interrupt
// has come, so every run meets the race.

#include <signal.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/base/send_signal.h"
#include "tests/e2e/command_runs.h"
#include "tests/support/compaction_runs.h"
#include "tests/support/files.h"
#include "tests/support/scripted_server.h"
#include "tests/support/shell_quote.h"
#include "tests/support/wait_bound.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::RecordedRequest;
using testing::Reply;

// A server whose window is this many tokens: the first request of a run under the
// default settings asks for more output than it holds.
constexpr uint64_t kWindow = 32768;

class InterruptRaceTest : public test_support::CompactionSessionTest {
 protected:
  // Runs `args` with the program waiting at `point` ("refusal" or "answer"), sends one
  // SIGINT once it waits there, and returns the exit status; stderr in `err`.
  int interrupt_at(std::string_view point, std::vector<std::string> args, std::string& err) {
    std::map<std::string, std::string> environment = env();
    environment["VESK_TEST_PAUSE_AT_READ"] = std::string(point);
    const fs::path output = home_.path() / "run";
    fs::create_directories(output);
    test_support::SpawnedProgram program(argv(std::move(args)), environment, project_.path(),
                                         output);
    const std::string marker = fmt::format("test pause: the {} was read", point);
    const auto end = std::chrono::steady_clock::now() + test_support::kWaitBound;
    while (program.err().find(marker) == std::string::npos &&
           std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(program.err().find(marker), std::string::npos) << "the race was not met";
    EXPECT_TRUE(base::send_signal(program.pid(), SIGINT));
    const int status = program.wait();
    err = program.err();
    return status;
  }

  // The stored conversation's text.
  std::string conversation() { return test_support::read_file(session_dir() / "conversation.jsonl"); }
};

// The server's window refuses the first request; the interrupt comes with the refusal:
// the run ends interrupted and no request is sent after the refused one.
TEST_F(InterruptRaceTest, AnInterruptWithARefusalSendsNothingAgain) {
  server_.set_fallback([](const RecordedRequest& r) {
    const testing::TokenCount count = testing::count_tokens(r, 1.0);
    if (count.total() > kWindow) return testing::window_refusal(kWindow, count);
    return Reply::answer("answered within the window");
  });
  std::string err;
  EXPECT_EQ(interrupt_at("refusal", {"hello"}, err), 130) << err;
  EXPECT_EQ(server_.request_count(), 1u) << "a request was sent after the interrupt";
  EXPECT_EQ(conversation().find("answered within the window"), std::string::npos);
}

// The interrupt comes once an answer was read, before it was stored: the answer of a
// request sent again after a refusal, and an answer with a call. The answer is stored
// as the terminal showed it, no call runs, each is answered as not run, and the next run
// sends the answer (the session goes on).
TEST_F(InterruptRaceTest, AnAnswerReadBeforeAnInterruptIsStored) {
  struct Case {
    std::string name;
    bool refused_first;
    bool with_call;
  };
  for (const Case& c : {Case{"the answer after a refusal", true, false},
                        Case{"an answer with a call", false, true}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_.path() / ".vesk");
    const size_t before = server_.request_count();
    const fs::path ran = project_.path() / "ran";
    fs::remove(ran);
    const std::string answer = fmt::format("the answer shown for {}", c.name);
    auto refused = std::make_shared<std::atomic<bool>>(!c.refused_first);
    server_.set_fallback([refused, answer, c, ran](const RecordedRequest& r) {
      const testing::TokenCount count = testing::count_tokens(r, 1.0);
      if (!refused->exchange(true) && count.total() > kWindow) {
        return testing::window_refusal(kWindow, count);
      }
      if (!c.with_call) return Reply::answer(answer);
      return Reply::sse()
          .text(answer)
          .tool_call(0, "call_touch", "Bash",
                     json{{"command", fmt::format("touch {}", test_support::shell_quote(ran.string()))}}
                         .dump())
          .finish("tool_calls")
          .usage(50, 5)
          .done();
    });
    std::string err;
    EXPECT_EQ(interrupt_at("answer", {"hello"}, err), 130) << err;
    EXPECT_EQ(server_.request_count() - before, c.refused_first ? 2u : 1u);
    const std::string stored = conversation();
    EXPECT_NE(stored.find(answer), std::string::npos) << stored;
    EXPECT_FALSE(fs::exists(ran)) << "a call of the interrupted answer ran";
    if (c.with_call) {
      EXPECT_NE(stored.find("not executed: interrupted"), std::string::npos) << stored;
    }

    server_.set_fallback([](const RecordedRequest&) { return Reply::answer("went on"); });
    const auto next = vesk({"--continue", "go on"});
    ASSERT_EQ(next.status, 0) << next.err;
    EXPECT_NE(server_.requests().back().body.find(answer), std::string::npos)
        << "the next request does not know what the user read";
  }
}

}  // namespace
}  // namespace vesk
