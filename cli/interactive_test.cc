#include "cli/interactive.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <semaphore>
#include <stdexcept>
#include <thread>

#include "core/base/send_signal.h"
#include "core/runtime/task.h"
#include "tests/support/deadline.h"
#include "tests/support/files.h"
#include "tests/support/recording_console.h"
#include "tests/support/temp_dir.h"

namespace vesk::cli {
namespace {

using namespace std::chrono_literals;
using runtime::RuntimeCommand;

// The reader, the listener and the loops end only when the code under test ends them
// (a join, a wait for a channel): each test ends within a bound of its own.
using InteractiveReaderTest = test_support::BoundedTest;
using StdinLineSourceTest = test_support::BoundedTest;
using CtrlCListenerTest = test_support::BoundedTest;
using CliInputLoopTest = test_support::BoundedTest;
using WorkItemExecutorTest = test_support::BoundedTest;

// Lines handed out one by one; the end of the list is the end of the input.
class ScriptedLines final : public LineSource {
 public:
  explicit ScriptedLines(std::vector<std::string> lines) : lines_(lines.begin(), lines.end()) {}
  std::optional<std::string> read_line() override {
    if (lines_.empty()) return std::nullopt;
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
  }
  bool input_ended() override { return lines_.empty(); }

 private:
  std::deque<std::string> lines_;
};

// One line per item, as the tests compare them.
std::string describe(const WorkItem& item) {
  if (const auto* p = std::get_if<work::Prompt>(&item)) return "prompt " + p->text;
  if (const auto* s = std::get_if<work::SwitchModel>(&item)) return "switch " + s->name;
  if (std::holds_alternative<work::Compact>(item)) return "compact";
  if (std::holds_alternative<work::Interrupt>(item)) return "interrupt";
  return "exit";
}

struct ReaderRun {
  std::vector<std::string> sent;
  std::string out;
  std::vector<std::string> err;
};

// Runs the reader over `lines`; a prompt's completion is dropped unanswered as soon as
// it arrives (after posting a stop signal when `stop_at_prompt`).
ReaderRun run_reader(std::vector<std::string> lines, bool stop_before = false,
                     bool stop_at_prompt = false) {
  auto console = std::make_shared<test_support::RecordingConsole>();
  ScriptedLines input(std::move(lines));
  auto [control_tx, control_rx] = async::make_channel<WorkItem>();
  auto [stop_tx, stop_rx] = async::make_channel<StopSignal>(1);
  if (stop_before) stop_tx.send(StopSignal{});
  ReaderRun run;
  std::jthread consumer([&, rx = std::move(control_rx), stop = stop_tx] {
    while (auto item = rx.recv()) {
      run.sent.push_back(describe(*item));
      if (stop_at_prompt && std::holds_alternative<work::Prompt>(*item)) stop.send(StopSignal{});
    }
  });
  repl_stdin_reader(input, stop_rx, std::move(control_tx),
                    ReaderOutput{console, [] { return std::string("SKILLS LISTING\n"); }});
  consumer.join();
  run.out = console->out();
  run.err = console->err();
  return run;
}

TEST_F(InteractiveReaderTest, LinesAreRoutedToCommandsAndPrompts) {
  struct Case {
    std::vector<std::string> lines;
    std::vector<std::string> sent;
  };
  const std::vector<Case> cases = {
      {{"/pro  \n", "/flash\n"}, {"switch pro", "switch flash"}},
      // White space at the start makes a task of the line, trimmed like any other.
      {{" /etc/hosts is wrong, fix it\n", "\t/pro\n", "  /model x \r\n", " exit\n", " quit\n"},
       {"prompt /etc/hosts is wrong, fix it", "prompt /pro", "prompt /model x", "prompt exit",
        "prompt quit"}},
      {{"/PRO\n", "/models\n", "/\n", "/model\n", "/model    \n", "/unknown x\n"}, {}},
      {{"/model   my-model  \n"}, {"switch my-model"}},
      {{"/compact\n", "abc\n"}, {"compact", "prompt abc"}},
      {{"abc\r\n", "\t spaced out \n"}, {"prompt abc", "prompt spaced out"}},
      // A line ended by CR LF (a terminal or a file of another system) is routed as the
      // same line ended by LF: the CR is no part of a command, of "exit" or of a task.
      {{"/compact\r\n", "/pro\r\n", "/model m\r\n", "task\r\n", "exit\r\n", "after\n"},
       {"compact", "switch pro", "switch m", "prompt task"}},
      {{"quit\r\n", "after\n"}, {}},
      {{"/flash\r", "exit\r"}, {"switch flash"}},
      {{"Exit\n", "exit now\n", "exit\n", "after\n"}, {"prompt Exit", "prompt exit now"}},
      {{"quit\n", "after\n"}, {}},
      {{"\n", "   \n", "last line without newline"}, {"prompt last line without newline"}},
      // A line that is not UTF-8 (a Latin-1 terminal's "é") is skipped; reading goes on.
      {{"a\n", "caf\xe9\n", "c\n"}, {"prompt a", "prompt c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines.front());
    EXPECT_EQ(run_reader(c.lines).sent, c.sent);
  }
}

TEST_F(InteractiveReaderTest, ALineThatIsNotUtf8IsReportedOnStandardError) {
  const ReaderRun run = run_reader({"b\xff\n", "/compact\n"});
  EXPECT_EQ(run.sent, std::vector<std::string>{"compact"});
  EXPECT_EQ(run.err,
            (std::vector<std::string>{"Readline support is disabled; running in simple stdin mode.\n",
                                      "[vesk] Warning: input line is not valid UTF-8; skipped\n"}));
}

TEST_F(InteractiveReaderTest, ASlashLineThatRunsNothingIsAnsweredWithItsWord) {
  const std::string_view unknown =
      "; type /help, or start the line with a space to send it as a task\n";
  const ReaderRun run = run_reader({"/etc/hosts is wrong, fix it\n", "/exit\n", "/modle pro\n",
                                    "/\n", "/PRO\n", "/pro now\n", "/help me\n", "/model  \n",
                                    "/x\x1b]0;evil\x07y\x1b[2J z\n", "/" + std::string(500, 'w') + "\n",
                                    "/compact\n"});
  EXPECT_EQ(run.sent, std::vector<std::string>{"compact"});
  const std::vector<std::string> expected = {
      "Readline support is disabled; running in simple stdin mode.\n",
      fmt::format("unknown command /etc/hosts{}", unknown),
      fmt::format("unknown command /exit{}", unknown),
      fmt::format("unknown command /modle{}", unknown),
      fmt::format("unknown command /{}", unknown),
      fmt::format("unknown command /PRO{}", unknown),
      fmt::format("command /pro takes no argument{}", unknown),
      fmt::format("command /help takes no argument{}", unknown),
      fmt::format("command /model needs a model name{}", unknown),
      // What would drive the terminal is not repeated; a word of any length is cut.
      fmt::format("unknown command /xy{}", unknown),
      fmt::format("unknown command /{}...{}", std::string(56, 'w'), unknown),
  };
  EXPECT_EQ(run.err, expected);
  EXPECT_EQ(run.out, "");  // help was not asked for
}

TEST_F(InteractiveReaderTest, HelpAndSkillsAreAnsweredByTheReader) {
  const ReaderRun run = run_reader({"/help\n", "/skills\n"});
  EXPECT_TRUE(run.sent.empty());
  EXPECT_EQ(run.out,
            "Commands:\n"
            "  /flash          Switch to flash alias\n"
            "  /pro            Switch to pro alias\n"
            "  /model NAME     Switch to a model name or alias\n"
            "  /compact        Force context compaction\n"
            "  /skills         List available skills\n"
            "  /help           Show this help\n"
            "  \" /text\"        A leading space sends the line as a task (also \" exit\")\n"
            "  Ctrl+C          Interrupt current task\n"
            "  Ctrl+C again    Exit REPL\n"
            "  exit / quit     Exit REPL\n"
            "SKILLS LISTING\n");
  EXPECT_EQ(run.err, std::vector<std::string>{
                         "Readline support is disabled; running in simple stdin mode.\n"});
}

TEST_F(InteractiveReaderTest, AStopSignalEndsTheReaderAtItsNextCheck) {
  // Posted while the reader waited for input: the line typed is not sent.
  EXPECT_TRUE(run_reader({"typed\n", "more\n"}, /*stop_before=*/true).sent.empty());
  // Posted while a prompt ran: the reader ends once the prompt completed.
  EXPECT_EQ(run_reader({"first\n", "second\n"}, false, /*stop_at_prompt=*/true).sent,
            std::vector<std::string>{"prompt first"});
}

TEST_F(InteractiveReaderTest, AStopSignalEndsTheReaderWhileAPromptHangs) {
  auto console = std::make_shared<test_support::RecordingConsole>();
  ScriptedLines input({"a hanging task\n", "second\n"});
  auto [control_tx, control_rx] = async::make_channel<WorkItem>();
  auto [stop_tx, stop_rx] = async::make_channel<StopSignal>(1);
  std::vector<std::string> sent;
  std::optional<async::OneshotSender<runtime::TurnOutput>> held;  // never answered
  std::jthread consumer([&, rx = std::move(control_rx), stop = stop_tx] {
    while (auto item = rx.recv()) {
      sent.push_back(describe(*item));
      if (auto* prompt = std::get_if<work::Prompt>(&*item)) {
        held.emplace(std::move(prompt->completion));
        stop.send(StopSignal{});
      }
    }
  });
  repl_stdin_reader(input, stop_rx, std::move(control_tx), ReaderOutput{console, {}});
  consumer.join();
  EXPECT_EQ(sent, std::vector<std::string>{"prompt a hanging task"});
}

// An input that ends while the one prompt it sent runs (Ctrl+D during a turn).
class EndingDuringAPrompt final : public LineSource {
 public:
  std::optional<std::string> read_line() override {
    if (sent_) return std::nullopt;
    sent_ = true;
    return std::string("a long task\n");
  }
  bool input_ended() override { return ended; }
  std::atomic<bool> ended{false};

 private:
  bool sent_ = false;
};

TEST_F(InteractiveReaderTest, EndOfInputDuringAPromptInterruptsItAndEnds) {
  auto console = std::make_shared<test_support::RecordingConsole>();
  EndingDuringAPrompt input;
  auto [control_tx, control_rx] = async::make_channel<WorkItem>();
  auto [stop_tx, stop_rx] = async::make_channel<StopSignal>(1);
  std::vector<std::string> sent;
  std::jthread consumer([&, rx = std::move(control_rx)] {
    while (auto item = rx.recv()) {
      sent.push_back(describe(*item));
      if (auto* prompt = std::get_if<work::Prompt>(&*item)) {
        input.ended = true;
        // The turn hangs: its completion comes after 10 s (a reader that only waits
        // for it ends then, without an interrupt).
        std::thread([completion = std::move(prompt->completion)]() mutable {
          std::this_thread::sleep_for(10s);
        }).detach();
      }
    }
  });
  repl_stdin_reader(input, stop_rx, std::move(control_tx), ReaderOutput{console, {}});
  consumer.join();
  EXPECT_EQ(sent, (std::vector<std::string>{"prompt a long task", "interrupt"}));
}

// Standard input comes from a new pipe while this lives; `writer` is the pipe's write
// end (-1 once closed).
class StdinPipe {
 public:
  StdinPipe() {
    int fds[2];
    if (saved_ < 0 || ::pipe(fds) != 0) throw std::runtime_error("cannot make a pipe");
    if (::dup2(fds[0], STDIN_FILENO) != STDIN_FILENO) throw std::runtime_error("cannot redirect");
    ::close(fds[0]);
    writer = fds[1];
  }
  StdinPipe(const StdinPipe&) = delete;
  StdinPipe& operator=(const StdinPipe&) = delete;
  ~StdinPipe() {
    close_writer();
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }
  void close_writer() {
    if (writer >= 0) ::close(writer);
    writer = -1;
  }
  int writer = -1;

 private:
  int saved_ = ::dup(STDIN_FILENO);
};

TEST_F(StdinLineSourceTest, LinesComeWholeHoweverTheReadsCutThem) {
  StdinPipe in;
  const std::string long_line = std::string(10000, 'x') + "\n";
  std::jthread writer([&] {
    // Pieces that end inside lines, beside a line far longer than one read.
    for (const std::string& piece : {std::string("a\nbcdefgh"),
                                     std::string("\nc\r\n") + long_line, std::string("d\ne\nlast")}) {
      EXPECT_EQ(::write(in.writer, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
      std::this_thread::sleep_for(5ms);
    }
    in.close_writer();
  });
  auto input = stdin_line_source();
  std::vector<std::string> lines;
  while (auto line = input->read_line()) lines.push_back(std::move(*line));
  writer.join();
  EXPECT_EQ(lines, (std::vector<std::string>{"a\n", "bcdefgh\n", "c\r\n", long_line, "d\n", "e\n",
                                             "last"}));
}

TEST_F(StdinLineSourceTest, AWakeEndsAWaitForALine) {
  StdinPipe in;
  auto input = stdin_line_source();
  ASSERT_EQ(::write(in.writer, "a\n", 2), 2);
  EXPECT_EQ(input->read_line(), "a\n");
  // The writer stays open and silent: only the wake ends the wait.
  std::optional<std::string> after_wake = "not read";
  std::jthread reader([&] { after_wake = input->read_line(); });
  std::this_thread::sleep_for(50ms);  // lets the read start waiting (it ends either way)
  input->wake();
  reader.join();
  EXPECT_EQ(after_wake, std::nullopt);
  // A line that comes after the wake is not read either.
  ASSERT_EQ(::write(in.writer, "b\n", 2), 2);
  EXPECT_EQ(input->read_line(), std::nullopt);
}

TEST_F(StdinLineSourceTest, AnEndIsSeenWithoutWaitingAndAFileHasEndedFromTheStart) {
  StdinPipe in;
  auto piped = stdin_line_source();
  EXPECT_FALSE(piped->input_ended());  // nothing there yet: no wait either
  ASSERT_EQ(::write(in.writer, "a\n", 2), 2);
  EXPECT_EQ(piped->read_line(), "a\n");
  ASSERT_EQ(::write(in.writer, "b\nc", 3), 3);
  EXPECT_FALSE(piped->input_ended());  // lines, and the writer is still there
  in.close_writer();
  // The writer is done, but what it wrote before is still to be read (a pipe's writer
  // finishing while a prompt runs is no Ctrl+D): the end comes after the last line.
  EXPECT_FALSE(piped->input_ended());
  EXPECT_EQ(piped->read_line(), "b\n");
  EXPECT_FALSE(piped->input_ended());
  EXPECT_EQ(piped->read_line(), "c");
  EXPECT_TRUE(piped->input_ended());
  EXPECT_EQ(piped->read_line(), std::nullopt);

  // A file larger than what is read ahead: all its lines are there already.
  test_support::TempDir tmp("vesk-stdin-file");
  const std::string line = std::string(1000, 'x') + "\n";
  std::string content;
  while (content.size() < (2u << 20)) content += line;
  test_support::write_file(tmp.path() / "input", content);
  const int file = ::open((tmp.path() / "input").c_str(), O_RDONLY);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::dup2(file, STDIN_FILENO), STDIN_FILENO);
  ::close(file);
  auto from_file = stdin_line_source();
  EXPECT_TRUE(from_file->input_ended());
  EXPECT_EQ(from_file->read_line(), line);
}

// SIGINTs, each from the terminal or a process, then the source stops.
class ScriptedPresses final : public InterruptSource {
 public:
  explicit ScriptedPresses(std::vector<SigintFrom> from) : from_(std::move(from)) {}
  std::optional<SigintFrom> wait() override {
    if (next_ >= from_.size()) return std::nullopt;
    return from_[next_++];
  }
  void stop() override { next_ = from_.size(); }

 private:
  std::vector<SigintFrom> from_;
  size_t next_ = 0;
};

// Presses of the terminal's Ctrl+C (T) at given times (milliseconds from the first), with
// the SIGINTs processes send (P) among them; a process's SIGINT is an interrupt, never a
// press toward the exit, however many come and however close.
TEST_F(CtrlCListenerTest, ASecondPressWithinTwoSecondsExits) {
  constexpr SigintFrom T = SigintFrom::Terminal;
  constexpr SigintFrom P = SigintFrom::Process;
  struct Case {
    std::vector<std::pair<int, SigintFrom>> at_ms;
    std::vector<std::string> sent;
    bool stop_posted;
  };
  const std::vector<Case> cases = {
      {{{0, T}}, {"interrupt"}, false},
      {{{0, T}, {1900, T}}, {"interrupt", "exit"}, true},
      {{{0, T}, {1999, T}}, {"interrupt", "exit"}, true},
      {{{0, T}, {2000, T}}, {"interrupt", "interrupt"}, false},
      {{{0, T}, {2500, T}, {3000, T}}, {"interrupt", "interrupt", "exit"}, true},
      {{{0, T}, {1000, T}, {1500, T}}, {"interrupt", "exit"}, true},  // the listener ends at the exit
      // A process's copies of one send, at once or far apart: one interrupt each.
      {{{0, P}, {0, P}, {0, P}}, {"interrupt", "interrupt", "interrupt"}, false},
      {{{0, P}, {3000, P}}, {"interrupt", "interrupt"}, false},
      // Beside a press: the send neither makes the press a second one nor starts one.
      {{{0, P}, {10, T}}, {"interrupt", "interrupt"}, false},
      {{{0, T}, {10, P}}, {"interrupt", "interrupt"}, false},
      {{{0, T}, {10, P}, {20, T}}, {"interrupt", "interrupt", "exit"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.sent) + " after " + std::to_string(c.at_ms.size()));
    const auto start = std::chrono::steady_clock::now();
    size_t next = 0;
    const MonotonicClock clock = [&] {
      return start + std::chrono::milliseconds(c.at_ms[next++].first);
    };
    std::vector<SigintFrom> from;
    for (const auto& [at, f] : c.at_ms) from.push_back(f);
    ScriptedPresses presses(std::move(from));
    auto [control_tx, control_rx] = async::make_channel<WorkItem>();
    auto [stop_tx, stop_rx] = async::make_channel<StopSignal>(1);
    ctrl_c_listener(presses, clock, std::move(control_tx), std::move(stop_tx));
    std::vector<std::string> sent;
    while (auto item = control_rx.recv()) sent.push_back(describe(*item));
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(stop_rx.try_recv().has_value(), c.stop_posted);
  }
}

// The handler tells a terminal's press (the kernel's code, which only a process's
// signals to itself may claim: this one stands in for the terminal so) from a SIGINT a
// process sends, by kill() or queued with any code a process may give another.
TEST(SigintSourceTest, APressIsTheTerminalsAndEveryOtherSigintAProcesss) {
  auto source = listen_for_sigint();
  ASSERT_TRUE(source) << source.error().full();
  struct Case {
    const char* name;
    std::function<bool()> send;
    SigintFrom from;
  };
  const Case cases[] = {
      {"a terminal's key", [] { return base::queue_signal_to_self(SIGINT, SI_KERNEL); },
       SigintFrom::Terminal},
      {"kill()", [] { return base::send_signal(::getpid(), SIGINT); }, SigintFrom::Process},
      {"queued", [] { return base::queue_signal_to_self(SIGINT, SI_QUEUE); }, SigintFrom::Process},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.send());
    EXPECT_EQ((*source)->wait(), c.from);
  }
}

TEST_F(CliInputLoopTest, InterruptsReachOnlyRunningWorkAndExitEndsTheLoop) {
  auto slot = std::make_shared<runtime::ActiveTurnSlot>(make_interrupt_flag());
  auto [control_tx, control_rx] = async::make_channel<WorkItem>();
  auto [work_tx, work_rx] = async::make_channel<WorkItem>();
  std::jthread loop([&, rx = std::move(control_rx), tx = std::move(work_tx)]() mutable {
    cli_input_loop(rx, std::move(tx), slot);
  });

  control_tx.send(work::Interrupt{});  // nothing runs: no effect
  control_tx.send(work::Compact{});
  EXPECT_EQ(describe(*work_rx.recv()), "compact");
  EXPECT_FALSE(slot->interrupt->load());

  auto guard = runtime::claim_active_turn(slot, "s:1");
  ASSERT_TRUE(guard);
  control_tx.send(work::Interrupt{});
  control_tx.send(work::SwitchModel{"pro"});
  EXPECT_EQ(describe(*work_rx.recv()), "switch pro");
  EXPECT_TRUE(slot->interrupt->load());

  control_tx.send(work::Exit{});
  control_tx.send(work::Compact{});
  loop.join();
  EXPECT_FALSE(work_rx.recv().has_value());  // the work queue closed behind the loop
  EXPECT_FALSE(control_tx.send(work::Compact{}));
}

// A runtime whose orchestrator is the test's: it logs each command and answers at once.
class FakeRuntime {
 public:
  // `events_path`: when given, the session was not created by this run.
  explicit FakeRuntime(std::filesystem::path events_path = {}) {
    ctx_ = std::make_shared<runtime::SessionContext>();
    ctx_->interrupt = make_interrupt_flag();
    auto [tx, rx] = async::make_channel<RuntimeCommand>();
    auto orchestrator = runtime::Task<Status>::spawn(
        [this, rx = std::move(rx)](const CancelToken& cancel) {
          for (;;) {
            auto next = rx.recv(cancel);
            if (!next) return Status{};
            handle_command(*next);
          }
        },
        ctx_->cancel);
    runtime::SessionLocator locator;
    locator.session_id = "s1";
    locator.events_path = events_path;
    locator.is_new_session = events_path.empty();
    handle_ = std::make_shared<runtime::RuntimeHandle>(locator, ctx_,
                                                       std::make_shared<runtime::ForwardingUi>(),
                                                       std::move(tx), std::move(orchestrator));
  }
  ~FakeRuntime() {
    ctx_->cancel.cancel();
    handle_.reset();
  }

  std::vector<std::string> log() {
    std::lock_guard lock(mu_);
    return log_;
  }

  // Called for a turn before it is answered (the default answers "answer to {prompt}").
  std::function<void(runtime::command::RunTurn&)> on_turn;
  std::function<Result<runtime::CompactReply>()> compact_reply = [] {
    return Result<runtime::CompactReply>(
        runtime::CompactReply{runtime::CompactReply::Kind::Compacted, "2 messages summarised"});
  };
  runtime::SessionContextRef ctx_;
  std::shared_ptr<runtime::RuntimeHandle> handle_;

 private:
  void record(std::string entry) {
    std::lock_guard lock(mu_);
    log_.push_back(std::move(entry));
  }
  void handle_command(RuntimeCommand& command) {
    if (auto* turn = std::get_if<runtime::command::RunTurn>(&command)) {
      record(fmt::format("turn {} {}", turn->turn_id, turn->prompt));
      runtime::forward_runtime_event(*turn->stream, runtime::ui_event::StreamOpened{});
      if (on_turn) on_turn(*turn);
      runtime::forward_runtime_event(*turn->stream,
                                     runtime::ui_event::Text{"answer to " + turn->prompt});
      runtime::TurnResult result;
      result.status =
          ctx_->interrupt->load() ? runtime::TurnStatus::Interrupted : runtime::TurnStatus::Ok;
      turn->reply.send(std::move(result));
    } else if (auto* sw = std::get_if<runtime::command::SwitchModel>(&command)) {
      record("switch " + sw->name);
      if (sw->name == "bad") {
        sw->reply.send(fail("unknown model bad"));
        return;
      }
      runtime::ModelSwitchReply reply;
      reply.model.display = sw->name;
      reply.stats.current_turn_count = 3;
      sw->reply.send(std::move(reply));
    } else if (auto* compact = std::get_if<runtime::command::Compact>(&command)) {
      record("compact");
      compact->reply.send(compact_reply());
    }
  }

  std::mutex mu_;  // guards log_
  std::vector<std::string> log_;
};

// Every call the loop makes on the terminal, in order.
struct LogSink final : ui::UiSink {
  void on_text(std::string_view delta) override { add(fmt::format("text {}", delta)); }
  void on_error(std::string_view message) override { add(fmt::format("error {}", message)); }
  void on_notice(std::string_view message) override { add(fmt::format("notice {}", message)); }
  void on_stats(std::string_view title, const ui::StatsView& stats) override {
    add(fmt::format("stats {} T:{}", title, stats.current_turn_count));
  }
  void add(std::string entry) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(entry));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(calls, {});
  }
  std::mutex mu;  // guards calls
  std::vector<std::string> calls;
};

// Runs `items` through the executor and returns what it showed.
std::vector<std::string> execute(FakeRuntime& rt, std::vector<WorkItem> items) {
  LogSink sink;
  auto [tx, rx] = async::make_channel<WorkItem>();
  for (WorkItem& item : items) tx.send(std::move(item));
  tx.close();
  work_item_executor(rx, *rt.handle_, sink, CancelToken());
  return sink.take();
}

TEST_F(WorkItemExecutorTest, ItemsRunOneAfterAnotherWithTheirNotices) {
  FakeRuntime rt;
  auto [completion, outcome] = async::make_oneshot<runtime::TurnOutput>();
  std::vector<WorkItem> items;
  items.emplace_back(work::Compact{});
  items.emplace_back(work::Prompt{"hello", std::move(completion)});
  items.emplace_back(work::SwitchModel{"pro"});
  items.emplace_back(work::SwitchModel{"bad"});
  const auto shown = execute(rt, std::move(items));
  // The compaction ran first and the prompt after it: neither found the runtime busy.
  EXPECT_EQ(shown, (std::vector<std::string>{
                       "notice Context compacted (2 messages summarised).",
                       "text answer to hello",
                       "notice Switched to pro model.",
                       "stats pro T:3",
                       "error runtime command failed: unknown model bad",
                   }));
  EXPECT_EQ(rt.log(),
            (std::vector<std::string>{"compact", "turn s1:2 hello", "switch pro", "switch bad"}));
  auto answered = outcome.recv();
  ASSERT_TRUE(answered && *answered);
  EXPECT_EQ((*answered)->turn_id, "s1:2");
}

TEST_F(WorkItemExecutorTest, RefusalsAndSkipsAreShown) {
  FakeRuntime rt;
  rt.compact_reply = [] {
    return Result<runtime::CompactReply>(
        runtime::CompactReply{runtime::CompactReply::Kind::Skipped, "nothing to compact"});
  };
  std::vector<WorkItem> items;
  items.emplace_back(work::Compact{});
  EXPECT_EQ(execute(rt, std::move(items)),
            std::vector<std::string>{"notice Compaction skipped: nothing to compact"});

  // Another holder of the runtime: the prompt is refused and its completion carries that.
  auto guard = runtime::claim_active_turn(rt.handle_->active_turn(), "s1:99");
  ASSERT_TRUE(guard);
  auto [completion, outcome] = async::make_oneshot<runtime::TurnOutput>();
  items.clear();
  items.emplace_back(work::Prompt{"hello", std::move(completion)});
  items.emplace_back(work::SwitchModel{"pro"});
  EXPECT_EQ(execute(rt, std::move(items)),
            (std::vector<std::string>{"error runtime is busy with turn s1:99",
                                      "error runtime is busy with turn s1:99"}));
  auto answered = outcome.recv();
  ASSERT_TRUE(answered);
  EXPECT_EQ(*answered, std::unexpected(runtime::RuntimeError::busy("s1:99")));
}

TEST_F(WorkItemExecutorTest, AStopDropsTheItemsNotStarted) {
  FakeRuntime rt;
  LogSink sink;
  auto [tx, rx] = async::make_channel<WorkItem>();
  tx.send(work::Compact{});
  CancelToken stop;
  stop.cancel();
  work_item_executor(rx, *rt.handle_, sink, stop);
  EXPECT_TRUE(rt.log().empty());
}

// A press the test releases.
class ManualPresses final : public InterruptSource {
 public:
  std::optional<SigintFrom> wait() override {
    presses_.acquire();
    if (stopped_.load()) return std::nullopt;
    return SigintFrom::Terminal;
  }
  void stop() override {
    stopped_ = true;
    presses_.release();
  }
  void press() { presses_.release(); }

 private:
  std::counting_semaphore<16> presses_{0};
  std::atomic<bool> stopped_{false};
};

class InteractiveLoopTest : public test_support::BoundedTest {
 protected:
  Status run(std::vector<std::string> lines,
             std::shared_ptr<InterruptSource> interrupts = nullptr) {
    InteractiveIo io;
    io.input = std::make_unique<ScriptedLines>(std::move(lines));
    io.interrupts = std::move(interrupts);
    io.output = ReaderOutput{console_, [] { return std::string(); }};
    return start_interactive_loop(rt_.handle_, sink_, std::move(io));
  }

  test_support::TempDir tmp_{"vesk-interactive"};
  std::shared_ptr<test_support::RecordingConsole> console_ =
      std::make_shared<test_support::RecordingConsole>();
  std::shared_ptr<LogSink> sink_ = std::make_shared<LogSink>();
  FakeRuntime rt_;
};

TEST_F(InteractiveLoopTest, BannerThenWorkInOrderUntilExit) {
  ASSERT_TRUE(run({"/model pro\n", "hello\n", "exit\n", "never\n"}));
  EXPECT_EQ(sink_->take(), (std::vector<std::string>{
                               "notice vesk interactive mode (type 'exit' or Ctrl+D to quit)",
                               "notice Switched to pro model.",
                               "stats pro T:3",
                               "text answer to hello",
                           }));
  EXPECT_EQ(rt_.log(), (std::vector<std::string>{"switch pro", "turn s1:2 hello"}));
  EXPECT_EQ(console_->out(), "");  // a new session has no history to show
}

TEST_F(InteractiveLoopTest, AResumedSessionShowsItsHistoryFirst) {
  const auto events = tmp_.path() / "events.jsonl";
  test_support::write_file(events, R"({"type":"user_input","content":"earlier"})"
                                   "\n"
                                   R"({"type":"text","content":"earlier answer"})"
                                   "\n");
  FakeRuntime resumed(events);
  InteractiveIo io;
  io.input = std::make_unique<ScriptedLines>(std::vector<std::string>{});
  io.output = ReaderOutput{console_, [] { return std::string(); }};
  ASSERT_TRUE(start_interactive_loop(resumed.handle_, sink_, std::move(io)));
  EXPECT_EQ(console_->out(), "earlier answer\n");
  EXPECT_EQ(console_->err(), (std::vector<std::string>{
                                 "\x1b[32m> earlier\x1b[0m\n",
                                 "Readline support is disabled; running in simple stdin mode.\n"}));
}

TEST_F(InteractiveLoopTest, CtrlCInterruptsTheRunningTurn) {
  auto presses = std::make_shared<ManualPresses>();
  rt_.on_turn = [&](runtime::command::RunTurn&) {
    presses->press();
    // The turn runs until the press has raised the interrupt flag.
    for (int i = 0; i < 500 && !rt_.ctx_->interrupt->load(); ++i) std::this_thread::sleep_for(10ms);
  };
  ASSERT_TRUE(run({"long task\n"}, presses));
  EXPECT_TRUE(rt_.ctx_->interrupt->load());
}

}  // namespace
}  // namespace vesk::cli
