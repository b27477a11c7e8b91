// Runs of the built program at the edges of what the front end takes in and gives
// back: session names a shell or the argument parser would read otherwise, and what
// the interactive reader and the output streams make of unusual input.

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/pty.h"
#include "tests/support/run_program.h"
#include "tests/support/scripted_server.h"
#include "tests/support/signals.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_bound.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using test_support::run_program;
using test_support::vesk_binary;
using testing::Reply;
using testing::ScriptedServer;

class CliReviewTest : public ::testing::Test {
 protected:
  CliReviewTest() { fs::create_directories(work_); }

  test_support::ProgramResult run(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), vesk_binary());
    return run_program(args,
                       {{"VESK_HOME", home_.path().string()},
                        {"DEEPSEEK_API_KEY", "test-key"},
                        {"DEEPSEEK_BASE_URL", server_.base_url()}},
                       input, work_);
  }

  size_t session_count() const {
    size_t n = 0;
    if (!fs::exists(home_.path() / ".vesk")) return 0;
    for (const auto& e : fs::recursive_directory_iterator(home_.path() / ".vesk")) {
      n += e.path().filename() == "session.json";
    }
    return n;
  }

  test_support::TempDir home_{"vesk-e2e-review"};
  fs::path work_ = home_.path() / "work";
  ScriptedServer server_;
};

// The words a shell makes of the resume hint's text after "Resume with: ".
std::vector<std::string> pasted_hint(const std::string& err) {
  const std::string head = "Resume with: ";
  const size_t from = err.rfind(head);
  if (from == std::string::npos) return {};
  const size_t start = from + head.size();
  const std::string hint = err.substr(start, err.rfind("  or  --continue") - start);
  auto words = run_program({"/bin/sh", "-c", "printf '%s\\n' " + hint});
  std::vector<std::string> out;
  std::istringstream lines(words.out);
  for (std::string line; std::getline(lines, line);) out.push_back(line);
  return out;
}

TEST_F(CliReviewTest, TheResumeHintOfANameStartingWithADashResumesIt) {
  server_.set_fallback([](const testing::RecordedRequest&) { return Reply::answer("ok"); });
  for (const std::string name : {"-rf", "--print"}) {
    SCOPED_TRACE(name);
    auto first = run({"--session=" + name, "first"});
    ASSERT_EQ(first.status, 0) << first.err;
    std::vector<std::string> args = pasted_hint(first.err);
    ASSERT_FALSE(args.empty()) << first.err;
    args.push_back("second");
    const size_t before = session_count();
    auto again = run(args);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(session_count(), before);
  }
}

// Input piped into the interactive loop: a line that is not UTF-8 is skipped with a
// notice, a CR LF line loses both ends, a line far longer than one read (with a
// character split between two reads) arrives whole, and the last line needs no newline.
TEST_F(CliReviewTest, PipedInteractiveInputArrivesLineByLine) {
  server_.set_fallback([](const testing::RecordedRequest&) { return Reply::answer("ok"); });
  const std::string long_line = std::string(4095, 'x') + "\u00e9" + std::string(20000, 'y');
  auto r = run({"-i"}, "caf\xe9\nplain\r\n" + long_line + "\nlast words");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("input line is not valid UTF-8; skipped"), std::string::npos) << r.err;
  ASSERT_EQ(server_.request_count(), 3u) << r.err;
  const auto sent = [&](size_t i) {
    return server_.request(i).body_json()["messages"].back()["content"].get<std::string>();
  };
  EXPECT_EQ(sent(0), "plain");
  EXPECT_TRUE(sent(1) == long_line) << sent(1).size();
  EXPECT_EQ(sent(2), "last words");
}

// Redirected, the JSON outputs stay JSON lines, with the answer's characters beyond
// ASCII whole beside the escape sequences the answer held.
TEST_F(CliReviewTest, RedirectedJsonOutputsAreJsonLines) {
  const std::string answer = "caf\u00e9\x1b[31m\u00e9\u00e9\x1b]0;t\x07\u4e2d \u00fc";
  server_.set_fallback([&](const testing::RecordedRequest&) { return Reply::answer(answer); });
  for (const auto& [args, input] :
       {std::pair<std::vector<std::string>, std::string>{{"--print", "hi"}, ""},
        {{"--agent-jsonl"}, R"({"prompt":"hi"})"}}) {
    SCOPED_TRACE(args[0]);
    auto r = run(args, input);
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    size_t n = 0;
    for (std::string line; std::getline(lines, line); ++n) {
      const auto parsed = nlohmann::json::parse(line, nullptr, false);
      ASSERT_FALSE(parsed.is_discarded()) << line;
    }
    EXPECT_GT(n, 0u);
    EXPECT_NE(r.out.find("\u00e9\u00e9"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\u4e2d \u00fc"), std::string::npos) << r.out;
  }
}

// A mission file that cannot be read is named once, with the reason, before any session.
TEST_F(CliReviewTest, AnUnreadableMissionFileIsNamedOnce) {
  const fs::path fifo = work_ / "mission fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto r = run({"--mission", fifo.string(), "hi"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: failed to read mission file " + fifo.string() + ": not a regular file\n");
  EXPECT_EQ(session_count(), 0u);
  EXPECT_FALSE(fs::exists(home_.path() / ".vesk"));
}

// One Ctrl+C during a turn interrupts it and the loop goes on; a second press more
// than two seconds later is a first press again: neither leaves.
TEST_F(CliReviewTest, PressesFarApartInterruptWithoutLeaving) {
  using namespace std::chrono_literals;
  auto gate = std::make_shared<testing::Gate>();
  server_.reply(Reply::sse().text("Working on it").wait_for(gate).finish("stop").done());
  server_.reply(Reply::answer("Second answer."));
  test_support::PtyProcess p({vesk_binary()},
                             {{"VESK_HOME", home_.path().string()},
                              {"DEEPSEEK_API_KEY", "test-key"},
                              {"DEEPSEEK_BASE_URL", server_.base_url()}},
                             work_);
  ASSERT_TRUE(p.wait_for("Readline support is disabled")) << p.output();
  p.type("a long task\n");
  ASSERT_TRUE(p.wait_for("Working on it")) << p.output();
  ASSERT_TRUE(test_support::send_signal_and_wait_taken(p.pid(), SIGINT));
  // The window of a double press is two seconds of the program's clock, read when the
  // program takes up a press: before the turn it interrupts ends. The pause is counted
  // from that end (the signal's delivery may come long before a loaded machine gets to
  // the press), so that the program's two readings are further apart than the pause.
  const auto interrupted_turn_logged = [&] {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(home_.path() / ".vesk", ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().filename() != "events.jsonl") continue;
      std::istringstream lines(test_support::read_file(it->path()));
      for (std::string line; std::getline(lines, line);) {
        const auto event = nlohmann::json::parse(line, nullptr, false);
        if (event.is_object() && event.value("type", "") == "turn_final" &&
            event.value("status", "") == "interrupted") {
          return true;
        }
      }
    }
    return false;
  };
  const auto give_up = std::chrono::steady_clock::now() + test_support::kWaitBound;
  while (!interrupted_turn_logged() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(interrupted_turn_logged()) << p.output();
  std::this_thread::sleep_for(2500ms);
  ASSERT_TRUE(test_support::send_signal_and_wait_taken(p.pid(), SIGINT));
  // Nothing shows a press between turns: the program has taken it up once it has read
  // the press from its own pipe and is idle again. A press taken later would interrupt
  // the next task instead.
  ASSERT_TRUE(test_support::wait_until_at_rest(p.pid())) << p.output();
  // The stalled turn has ended: the next line runs.
  p.type("next\n");
  EXPECT_TRUE(p.wait_for("Second answer.")) << p.output();
  p.type("exit\n");
  EXPECT_EQ(p.wait_exit(), 0) << p.output();
  gate->open();
  EXPECT_EQ(server_.request_count(), 2u);
}

}  // namespace
}  // namespace vesk
