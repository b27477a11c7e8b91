// Runs the built program's interactive loop on a pseudo-terminal against a scripted
// model server on 127.0.0.1: the banner, local commands, a prompt answered by the
// model, a task given with -i, leaving by "exit", by Ctrl+D (also while a turn hangs)
// and by a double Ctrl+C, the history replay of a resumed session, the title the
// session gets, and the key masked in what the terminal shows.

#include <signal.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/compaction_runs.h"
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
using testing::Reply;
using testing::ScriptedServer;

constexpr std::string_view kBanner = "vesk interactive mode (type 'exit' or Ctrl+D to quit)";
constexpr std::string_view kReaderNotice =
    "Readline support is disabled; running in simple stdin mode.";
constexpr std::string_view kResumeHint = "Resume with: --session ";

class InteractiveTest : public ::testing::Test {
 protected:
  InteractiveTest() { fs::create_directories(work_); }

  std::map<std::string, std::string> env() const {
    return {{"VESK_HOME", home_.path().string()},
            {"DEEPSEEK_API_KEY", "test-key"},
            {"DEEPSEEK_BASE_URL", server_.base_url()}};
  }

  // The program on a terminal, in interactive mode because its input is a terminal.
  std::unique_ptr<test_support::PtyProcess> start(std::vector<std::string> args = {}) {
    args.insert(args.begin(), test_support::vesk_binary());
    auto p = std::make_unique<test_support::PtyProcess>(args, env(), work_);
    EXPECT_TRUE(p->wait_for(kBanner)) << p->output();
    return p;
  }

  // Waits for the end and checks that it went through the shutdown to the resume hint.
  void expect_clean_exit(test_support::PtyProcess& p) {
    EXPECT_EQ(p.wait_exit(), 0) << p.output();
    EXPECT_NE(p.output().find(kResumeHint), std::string::npos) << p.output();
  }

  // The record of the only session.
  nlohmann::json session_record() const {
    std::vector<fs::path> found;
    for (const auto& e : fs::recursive_directory_iterator(home_.path() / ".vesk")) {
      if (e.path().filename() == "session.json") found.push_back(e.path());
    }
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? nlohmann::json() : nlohmann::json::parse(test_support::read_file(found[0]));
  }

  test_support::TempDir home_{"vesk-e2e-interactive"};
  fs::path work_ = home_.path() / "work";
  ScriptedServer server_;
};

TEST_F(InteractiveTest, CommandsAndAPromptUntilExit) {
  server_.reply(Reply::answer("Hello from the model."));
  auto p = start();
  EXPECT_TRUE(p->wait_for(kReaderNotice)) << p->output();
  p->type("/help\n");
  EXPECT_TRUE(p->wait_for("  Ctrl+C again    Exit REPL")) << p->output();
  p->type("/pro  \n");
  EXPECT_TRUE(p->wait_for("Switched to pro model.")) << p->output();
  p->type("say hello\n");
  EXPECT_TRUE(p->wait_for("Hello from the model.")) << p->output();
  p->type("exit\n");
  expect_clean_exit(*p);

  ASSERT_EQ(server_.request_count(), 1u);
  const nlohmann::json body = server_.request(0).body_json();
  EXPECT_EQ(body["model"], "deepseek-v4-pro");
  EXPECT_EQ(body["messages"].back()["content"], "say hello");
  // Started without a prompt, the session is titled by its first input at the end.
  EXPECT_EQ(session_record()["title"], "say hello");
}

TEST_F(InteractiveTest, ATaskOnTheCommandLineIsTheFirstInput) {
  server_.reply(Reply::answer("Task done."));
  server_.reply(Reply::answer("Second done."));
  auto p = start({"-i", "  the task  "});
  EXPECT_TRUE(p->wait_for("Task done.")) << p->output();
  p->type("next\n");
  EXPECT_TRUE(p->wait_for("Second done.")) << p->output();
  p->type("exit\n");
  expect_clean_exit(*p);
  ASSERT_EQ(server_.request_count(), 2u);
  EXPECT_EQ(server_.request(0).body_json()["messages"].back()["content"], "  the task  ");
  EXPECT_EQ(session_record()["title"], "the task");
}

TEST_F(InteractiveTest, EndOfInputDuringAHangingTurnLeaves) {
  auto gate = std::make_shared<testing::Gate>();
  server_.reply(Reply::sse().text("Working on it").wait_for(gate).finish("stop").done());
  auto p = start();
  p->type("a long task\n");
  ASSERT_TRUE(p->wait_for("Working on it")) << p->output();
  p->type("\x04");  // Ctrl+D while the model hangs
  expect_clean_exit(*p);
  gate->open();
  EXPECT_EQ(server_.request_count(), 1u);
}

// The terminal shows the model's text with the key masked, a key split between two
// deltas included; and a turn that stalls right after what may begin the key still shows
// that end (after a short pause, masked, as no one can tell yet whether the key follows)
// rather than hiding its last words until it goes on. What goes on is masked as far as it
// holds the key's start ("sk-interactive", before a comma).
TEST_F(InteractiveTest, TheKeyIsMaskedOnTheTerminalAndAStalledTurnStillShowsItsEnd) {
  const std::string key = "sk-interactive-9f3a71c2";
  auto gate = std::make_shared<testing::Gate>();
  server_.reply(Reply::sse()
                    .text("The key is " + key.substr(0, 9))
                    .text(key.substr(9) + "; it begins sk-inter")
                    .wait_for(gate)
                    .text("active, and that is all.")
                    .finish("stop")
                    .done());
  auto vars = env();
  vars["DEEPSEEK_API_KEY"] = key;
  test_support::PtyProcess p({test_support::vesk_binary()}, vars, work_);
  ASSERT_TRUE(p.wait_for(kBanner)) << p.output();
  p.type("show the key\n");
  EXPECT_TRUE(p.wait_for("The key is [redacted]; it begins [redacted]")) << p.output();
  gate->open();
  EXPECT_TRUE(p.wait_for(", and that is all.")) << p.output();
  EXPECT_NE(p.output().find("it begins [redacted], and that is all."), std::string::npos)
      << p.output();
  p.type("exit\n");
  expect_clean_exit(p);
  EXPECT_EQ(p.output().find(key), std::string::npos) << p.output();
}

TEST_F(InteractiveTest, LinesTypedAheadOfTheEndOfInputRunBeforeItEnds) {
  server_.reply(
      Reply::sse().text("One").pause(testing::Millis(1000)).text(" done.").finish("stop").done());
  server_.reply(Reply::answer("Two done."));
  auto p = start();
  p->type("first\n");
  ASSERT_TRUE(p->wait_for("One")) << p->output();
  // While the turn runs: a line, then Ctrl+D. The end comes after the line, as the end
  // of a pipe comes after what its writer wrote: the turn is not cut off and the line
  // runs next.
  p->type("second\n\x04");
  expect_clean_exit(*p);
  EXPECT_NE(p->output().find("One done."), std::string::npos) << p->output();
  EXPECT_NE(p->output().find("Two done."), std::string::npos) << p->output();
  ASSERT_EQ(server_.request_count(), 2u);
  EXPECT_EQ(server_.request(1).body_json()["messages"].back()["content"], "second");
}

TEST_F(InteractiveTest, SecondCtrlCWithinTwoSecondsLeavesTheLoop) {
  auto gate = std::make_shared<testing::Gate>();
  server_.reply(Reply::sse().text("Working on it").wait_for(gate).finish("stop").done());
  auto p = start();
  p->type("a long task\n");
  ASSERT_TRUE(p->wait_for("Working on it")) << p->output();
  // Ctrl+C on the terminal, twice: the first interrupts the running turn, the second,
  // typed once the program has taken the first (signals of one kind do not queue),
  // comes well within the two seconds and leaves.
  ASSERT_TRUE(p->press_ctrl_c());
  ASSERT_TRUE(p->press_ctrl_c());
  // The reader waits for a line then (or for the turn): the second press ends that wait
  // at once, with nothing typed, through the same shutdown as "exit".
  EXPECT_EQ(p->wait_exit(), 0) << p->output();
  EXPECT_NE(p->output().find(kResumeHint), std::string::npos) << p->output();
  gate->open();
  EXPECT_EQ(server_.request_count(), 1u);
}

// SIGINTs processes send (a script's `kill -INT`, `timeout -s INT`) interrupt the turn,
// however many come, from one sender or several: none is a press of Ctrl+C, and only
// the terminal's presses leave the loop.
TEST_F(InteractiveTest, SigintsProcessesSendNeverLeaveTheLoop) {
  auto gate = std::make_shared<testing::Gate>();
  server_.reply(Reply::sse().text("Working on it").wait_for(gate).finish("stop").done());
  server_.reply(Reply::answer("Next done."));
  auto p = start();
  p->type("a long task\n");
  ASSERT_TRUE(p->wait_for("Working on it")) << p->output();
  ASSERT_TRUE(test_support::send_signal_and_wait_taken(p->pid(), SIGINT));
  ASSERT_TRUE(test_support::send_signal_from_another_and_wait_taken(p->pid(), SIGINT));
  ASSERT_TRUE(test_support::send_signal_from_another_and_wait_taken(p->pid(), SIGINT));
  p->type("next task\n");
  EXPECT_TRUE(p->wait_for("Next done.")) << p->output();
  p->type("exit\n");
  expect_clean_exit(*p);
  gate->open();
  EXPECT_EQ(server_.request_count(), 2u);
}

TEST_F(InteractiveTest, OneCtrlCEndsATurnARefusalBodyHolds) {
  // A refusal whose body the server holds. The first part of the body is more than the
  // connection's buffers hold (a few MiB each way), so the server gets to the hold only
  // once the program has begun reading the body, past the headers.
  auto gate = std::make_shared<testing::Gate>();
  server_.reply(
      Reply::error(400, std::string(size_t{64} << 20, 'x')).wait_for(gate).raw(" and the end"));
  server_.reply(Reply::answer("Next done."));
  auto p = start();
  p->type("a long task\n");
  ASSERT_TRUE(gate->wait_reached(test_support::kWaitBound)) << p->output();
  // One press ends the turn, long before the body's idle bound, and the next line runs.
  ASSERT_TRUE(test_support::send_signal_and_wait_taken(p->pid(), SIGINT));
  p->type("next task\n");
  EXPECT_TRUE(p->wait_for("Next done.")) << p->output();
  p->type("exit\n");
  expect_clean_exit(*p);
  gate->open();
  EXPECT_EQ(server_.request_count(), 2u);
}

TEST_F(InteractiveTest, SecondCtrlCLeavesWhileTheReaderWaitsForALine) {
  auto p = start();
  ASSERT_TRUE(p->wait_for(kReaderNotice)) << p->output();
  // Nothing runs: the reader waits in its read of the terminal, which a signal does
  // not end; the second press must end it all the same.
  ASSERT_TRUE(p->press_ctrl_c());
  ASSERT_TRUE(p->press_ctrl_c());
  EXPECT_EQ(p->wait_exit(), 0) << p->output();
  // Nothing was stored: no hint names the session, which is not kept.
  EXPECT_EQ(p->output().find(kResumeHint), std::string::npos) << p->output();
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(InteractiveTest, ALineThatIsNotUtf8IsSkippedAndReadingGoesOn) {
  server_.reply(Reply::answer("Answered."));
  auto p = start();
  p->type("caf\xe9\n");  // a Latin-1 terminal's accented letter
  EXPECT_TRUE(p->wait_for("input line is not valid UTF-8; skipped")) << p->output();
  p->type("plain\n");
  EXPECT_TRUE(p->wait_for("Answered.")) << p->output();
  p->type("exit\n");
  expect_clean_exit(*p);
  ASSERT_EQ(server_.request_count(), 1u);
  EXPECT_EQ(server_.request(0).body_json()["messages"].back()["content"], "plain");
}

TEST_F(InteractiveTest, ContinueReplaysTheLastInputs) {
  server_.reply(Reply::answer("The first answer."));
  auto first =
      test_support::run_program({test_support::vesk_binary(), "first question"}, env(), "", work_);
  ASSERT_EQ(first.status, 0) << first.err;

  auto p = start({"--continue", "-i"});
  EXPECT_TRUE(p->wait_for("> first question")) << p->output();
  EXPECT_TRUE(p->wait_for("The first answer.")) << p->output();
  EXPECT_TRUE(p->wait_for(kReaderNotice)) << p->output();
  p->type("\x04");  // Ctrl+D on an empty line: the end of input
  expect_clean_exit(*p);
  EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(InteractiveTest, ASlashLineThatIsNoCommandIsAnsweredAndASpaceSendsAnyLineAsATask) {
  for (const char* answer : {"Fixed.", "Not leaving.", "Still here."}) {
    server_.reply(Reply::answer(answer));
  }
  const auto r = test_support::run_program(
      {test_support::vesk_binary(), "-i"}, env(),
      "/etc/hosts is wrong, fix it\n/exit\n/modle pro\n /etc/hosts is wrong, fix it\n exit\n"
      "and then?\nexit\n",
      work_);
  EXPECT_EQ(r.status, 0) << r.err;
  for (const char* word : {"/etc/hosts", "/exit", "/modle"}) {
    EXPECT_NE(r.err.find(std::string("unknown command ") + word +
                         "; type /help, or start the line with a space to send it as a task\n"),
              std::string::npos)
        << r.err;
  }
  EXPECT_NE(r.out.find("Fixed."), std::string::npos) << r.out;
  // Only the lines that started with a space reached the model, without the space; the
  // one after " exit" was read.
  ASSERT_EQ(server_.request_count(), 3u) << r.out;
  const char* sent[] = {"/etc/hosts is wrong, fix it", "exit", "and then?"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(server_.request(i).body_json()["messages"].back()["content"], sent[i]) << i;
  }
}

TEST_F(InteractiveTest, CarriageReturnsGoOnlyToATerminal) {
  // Redirected, the output is plain lines.
  server_.reply(Reply::answer("line one\nline two"));
  const auto piped =
      test_support::run_program({test_support::vesk_binary(), "-i"}, env(), "two lines\nexit\n", work_);
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_NE(piped.out.find("line one\nline two\n"), std::string::npos) << piped.out;
  EXPECT_EQ(piped.out.find('\r'), std::string::npos) << piped.out;

  // A terminal that does not turn line feeds into new lines itself still gets its
  // carriage returns.
  server_.reply(Reply::answer("line one\nline two"));
  test_support::PtyProcess p({"/bin/sh", "-c", "stty -onlcr && exec \"$0\" \"$@\"",
                              test_support::vesk_binary(), "-i"},
                             env(), work_);
  ASSERT_TRUE(p.wait_for(kReaderNotice)) << p.output();
  p.type("two lines\n");
  EXPECT_TRUE(p.wait_for("line one\r\nline two")) << p.output();
  p.type("exit\n");
  expect_clean_exit(p);
}

// `/compact` as the last line of piped input is carried out before the end of input ends
// the session: its summary request is sent and the run ends 0; when the compaction fails,
// the run ends non-zero saying that it was not carried out.
TEST_F(InteractiveTest, CompactAsTheLastPipedLineIsCarriedOutOrTheRunSaysItWasNot) {
  // A tail small enough that the tasks before it are compacted.
  test_support::write_file(work_ / ".veskrc", "[context]\ncontext_compact_tail_tokens = 1000\n");
  for (const bool summary_refused : {false, true}) {
    SCOPED_TRACE(summary_refused ? "summary refused" : "summary answered");
    server_.set_fallback([summary_refused](const testing::RecordedRequest& r) {
      if (!test_support::is_summary_request(r)) return Reply::answer("Done that.");
      if (summary_refused) return Reply::error(400, "summaries are refused here");
      // Held a while: an end of input that does not wait for the compaction comes first.
      return Reply::answer("Task focus: the earlier work").delay(testing::Millis(500));
    });
    const size_t before = server_.request_count();
    std::string input;
    for (int i = 0; i < 8; ++i) input += fmt::format("task {} {}\n", i, std::string(2000, 't'));
    const auto r = test_support::run_program({test_support::vesk_binary(), "-i"}, env(),
                                             input + "/compact\n", work_);
    size_t summaries = 0;
    for (size_t i = before; i < server_.request_count(); ++i) {
      summaries += test_support::is_summary_request(server_.request(i)) ? 1 : 0;
    }
    EXPECT_GE(summaries, 1u) << r.err;
    EXPECT_EQ(r.err.find("compaction interrupted"), std::string::npos) << r.err;
    if (summary_refused) {
      EXPECT_NE(r.status, 0) << r.err;
      EXPECT_NE(r.err.find("/compact was not carried out"), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NE((r.out + r.err).find("Context compacted"), std::string::npos) << r.out << r.err;
    }
  }
}

}  // namespace
}  // namespace vesk
