/*
 * These tests run the event log's public operations against a real file and an in-memory console.
 * Producer calls queue lines, the writer thread appends them through file operations that a test
 * can hold at a gate or make fail, and the checks then compare the file, the recorded console
 * output and the returned error texts. The writer runs on its own thread, so a test first waits
 * for a flush, a critical acknowledgement or the file's close before it reads the file. Tests of a
 * slow writer close the gate, wait until a write has arrived there, and only then rely on how full
 * the queue is.
 */
#include "core/session/event_log.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "core/base/json_parser.h"
#include "core/base/json_writer.h"
#include "tests/support/failing_file_ops.h"
#include "tests/support/files.h"
#include "tests/support/gated_file_ops.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thread_state.h"

namespace vesk::session {
namespace {

using namespace std::chrono_literals;
using test_support::FailingFileOps;
using test_support::FileOp;
using test_support::GatedFileOps;
using test_support::write_file;

// Standard streams captured in memory: each stdout write and flush is recorded in order.
class FakeConsole final : public Console {
 public:
  // This lock is separate from `mu_` because the event log calls the write and flush methods while
  // holding it, and those take `mu_` themselves. It is recursive because the Console contract asks
  // for that.
  void lock_stdout() override { out_mu_.lock(); }
  void unlock_stdout() override { out_mu_.unlock(); }
  // A failed write leaves no record, so an unchanged `ops()` proves that nothing went out.
  Status write_stdout(std::string_view text) override {
    std::lock_guard lock(mu_);
    if (write_errno_ != 0) return fail(Error::from_errno("write", write_errno_));
    ops_.push_back("W " + std::string(text));
    return {};
  }
  // Flushes succeed and are recorded even while writes are set to fail, so a flush attempted after
  // a failed write would show up as an extra "F".
  Status flush_stdout() override {
    std::lock_guard lock(mu_);
    ops_.push_back("F");
    return {};
  }
  void write_stderr(std::string_view text) override {
    std::lock_guard lock(mu_);
    err_.emplace_back(text);
  }

  // The error stays in force for every later write until it is set back to 0.
  void fail_writes(int err) {
    std::lock_guard lock(mu_);
    write_errno_ = err;
  }
  // Returns a copy taken under the lock, because other threads may still be adding records.
  std::vector<std::string> ops() const {
    std::lock_guard lock(mu_);
    return ops_;
  }
  std::vector<std::string> err() const {
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  std::recursive_mutex out_mu_;
  // Guards the two record lists and `write_errno_`; producers and the writer thread both reach
  // this object.
  mutable std::mutex mu_;
  std::vector<std::string> ops_;
  std::vector<std::string> err_;
  int write_errno_ = 0;
};

// Gives the expected line, without its line feed, as log_event and log_critical_event write it:
// keys in sorted order. Lines from emit_event_blocking put the type first and must be compared
// with serialize_session_event instead. The result is dereferenced unchecked, so pass only events
// that can be serialized.
std::string line_of(const SessionEvent& e) { return json::dump(*session_event_to_value(e)); }

SessionEvent text_event(std::string s) { return TextEvent{.content = std::move(s)}; }

// A last line without a line feed is returned like any other, so this cannot show whether the file
// ends properly; a test that cares must look at the raw bytes. A missing file gives an empty list.
std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// Turns success into a text too, so that one string comparison covers both outcomes and a mismatch
// prints the actual error.
std::string error_text(const Status& s) { return s ? std::string("<ok>") : s.error().message(); }

// Each test gets its own directory, console and file operations. Writes pass through `gate_` first
// and `failing_` second, so a held write has not yet reached the injected failures or the file.
class EventLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path().string();
    path_ = dir_ + "/events.jsonl";
  }
  void TearDown() override {
    gate_->open_gate();  // never leave a writer thread stuck at the gate
  }

  // A context with a writer on path_ (through the gate and the failing fake).
  std::unique_ptr<EventLogContext> make_ctx(bool stream_json = false) {
    auto ctx = std::make_unique<EventLogContext>();
    ctx->log_events = true;
    ctx->stream_json = stream_json;
    ctx->console = console_;
    // A null flag would count as never raised, but tests store through this pointer, so it has to
    // exist.
    ctx->interrupt = make_interrupt_flag();
    // No StorageFailure is passed, so the writer warns about a refused write on the console, where
    // the tests look for it. The secret mask is empty, which leaves the lines comparable with
    // `line_of`.
    ctx->event_log = start_event_log_writer(
        path_, {}, EventLogWriterOptions{.file_ops = gate_, .console = console_, .start_thread = {}});
    return ctx;
  }

  test_support::TempDir tmp_{"vesk-event-log"};
  std::string dir_, path_;
  std::shared_ptr<FakeConsole> console_ = std::make_shared<FakeConsole>();
  std::shared_ptr<FailingFileOps> failing_ = std::make_shared<FailingFileOps>();
  // Wraps `failing_` and must stay declared after it, since members are initialized in declaration
  // order.
  std::shared_ptr<GatedFileOps> gate_ = std::make_shared<GatedFileOps>(failing_);
};

// The critical event goes through the same queue as the ordinary ones, so its acknowledgement also
// means that the three events before it have been handled. The flush then confirms that none of
// them was lost.
TEST_F(EventLogTest, WriterAppendsLinesInQueueOrderOnNamedThread) {
  auto ctx = make_ctx();
  const std::vector<SessionEvent> events = {
      SessionStartEvent{.session_id = "s1"},
      ToolCallEvent{.name = "Read", .id = "c1", .input = nlohmann::json{{"b", 1}, {"a", "x"}}},
      text_event("hello"),
  };
  for (const SessionEvent& e : events) log_event(*ctx, e);
  ASSERT_EQ(error_text(log_critical_event(*ctx, SignalRollbackEvent{})), "<ok>");
  ASSERT_EQ(error_text(flush_event_log(*ctx)), "<ok>");

  std::vector<std::string> want;
  for (const SessionEvent& e : events) want.push_back(line_of(e));
  want.push_back(line_of(SignalRollbackEvent{}));
  EXPECT_EQ(read_lines(path_), want);
  // Pins the key order literally: "b" was given before "a" in the input, yet the line has them
  // sorted, as are the outer keys.
  EXPECT_EQ(want[1], R"({"id":"c1","input":{"a":"x","b":1},"name":"Read","type":"tool_call"})");

  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The umask can only be read by setting it, so it is set to 0 and put back at once. With a mask
  // of 022 the expected mode is 0666 & ~022 = 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

  bool named = false;
  // Linux lists each thread of the process here, with its name in `comm`. The writer is still
  // listed because `ctx` holds a handle on it. The kernel keeps at most 15 characters of a name,
  // and this one has 14.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    named = named || name == kEventLogThreadName;
  }
  EXPECT_TRUE(named);
  EXPECT_TRUE(console_->err().empty());
  EXPECT_TRUE(console_->ops().empty());  // JSON event output is off
}

// Leaving the inner scope destroys the only handle while lines may still be queued. The thread has
// to write all 50 before it closes the file, so a close seen from outside means that the content
// is complete.
TEST_F(EventLogTest, WriterDrainsAndClosesFileWhenLastHandleGoes) {
  {
    auto ctx = make_ctx();
    for (int i = 0; i < 50; ++i) log_event(*ctx, text_event(std::to_string(i)));
  }
  // Nobody waits for the thread; it closes the file once the queued lines are written.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (failing_->calls(FileOp::kClose) == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(2ms);
  }
  // If the wait above ran out, this fails instead of letting the test hang.
  EXPECT_EQ(failing_->calls(FileOp::kClose), 1);
  const auto lines = read_lines(path_);
  ASSERT_EQ(lines.size(), 50u);
  EXPECT_EQ(lines.back(), line_of(text_event("49")));
}

TEST_F(EventLogTest, WithoutWriterEventsStillReachStreamJson) {
  struct Case {
    bool log_events;
    std::vector<std::string> want_err;
    std::string want_critical;
  };
  // Without a writer the outcome depends on `log_events`. When it is off, a missing writer is
  // normal and everything succeeds silently. When it is on, the two ordinary events give a single
  // warning and the critical one returns an error. Standard output is the same in both cases.
  const Case cases[] = {
      {false, {}, "<ok>"},
      {true,
       {"[vesk] Warning: event log writer is not configured; event discarded\n"},
       "event log writer is not configured; critical event not persisted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log_events);
    auto console = std::make_shared<FakeConsole>();
    EventLogContext ctx;
    ctx.log_events = c.log_events;
    ctx.stream_json = true;
    ctx.console = console;
    log_event(ctx, SessionStartEvent{.session_id = "a"});
    log_event(ctx, StopEvent{.reason = "done"});
    EXPECT_EQ(error_text(log_critical_event(ctx, SignalReplanEvent{.attempts = 1})),
              c.want_critical);
    EXPECT_EQ(error_text(flush_event_log(ctx)), "<ok>");
    EXPECT_EQ(console->err(), c.want_err);
    // Only the stop event counts as progress here and is flushed; the session start and the
    // critical event are written and left in the buffer.
    const std::vector<std::string> want_ops = {
        "W " + line_of(SessionStartEvent{.session_id = "a"}) + "\n",
        "W " + line_of(StopEvent{.reason = "done"}) + "\n",
        "F",
        "W " + line_of(SignalReplanEvent{.attempts = 1}) + "\n",
    };
    EXPECT_EQ(console->ops(), want_ops);
  }
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(EventLogTest, StalledWriterDropsCountsAndFlushReportsLossOnce) {
  auto ctx = make_ctx();
  // Both waits are meant to time out while the gate is closed, so the bounds are cut from seconds
  // to 200 ms.
  ctx->timings.flush_deadline = 200ms;
  ctx->timings.critical_deadline = 200ms;
  gate_->close_gate();
  log_event(*ctx, text_event("first"));
  ASSERT_TRUE(gate_->wait_arrived(1));  // the writer holds "first"; the queue is empty

  // With "first" already taken off the queue, exactly 1024 more events fit and nothing is lost.
  // Without the wait above, "first" might still hold a slot and the last of these would be
  // dropped.
  for (size_t i = 0; i < kEventLogQueueCapacity; ++i) {
    log_event(*ctx, text_event(std::to_string(i)));
  }
  EXPECT_EQ(ctx->event_log->lost(), 0u);
  for (int i = 0; i < 3; ++i) log_event(*ctx, text_event("dropped"));
  EXPECT_EQ(ctx->event_log->lost(), 3u);
  // The warning is printed at the first drop and so says 1; the next two drops only raise the
  // counter.
  EXPECT_EQ(console_->err(),
            std::vector<std::string>{"[vesk] Warning: event log queue is full; dropping "
                                     "diagnostic event (1 lost so far)\n"});

  // The flush command itself finds no room. Its error names the three lost events but does not
  // mark them as reported, so the first flush that gets through reports them again.
  EXPECT_EQ(error_text(flush_event_log(*ctx)),
            "event log queue is full and the writer is not draining (lost 3 event(s) before "
            "this barrier)");
  // A critical event that cannot be queued reports this to its caller and is not added to the loss
  // counter, which is still 3 in the flush below.
  EXPECT_EQ(error_text(log_critical_event(*ctx, SignalRollbackEvent{})),
            "event log queue full; critical event not enqueued within 200ms");

  gate_->open_gate();
  // This flush has to wait while the whole backlog is written, so it gets the full bound back.
  ctx->timings.flush_deadline = 30s;
  EXPECT_EQ(error_text(flush_event_log(*ctx)),
            "event log lost 3 event(s) that were never reported: 3 dropped (the queue was full "
            "or the writer closed)");
  EXPECT_EQ(error_text(flush_event_log(*ctx)), "<ok>");

  const auto lines = read_lines(path_);
  // One held line plus 1024 queued ones; the last is "1023", and neither the dropped events nor
  // the critical one appear.
  ASSERT_EQ(lines.size(), 1 + kEventLogQueueCapacity);
  EXPECT_EQ(lines.front(), line_of(text_event("first")));
  EXPECT_EQ(lines.back(), line_of(text_event(std::to_string(kEventLogQueueCapacity - 1))));
  EXPECT_EQ(console_->err().size(), 1u);
}

// Unlike the full-queue case, the commands get into the queue here and only the answers are
// missing.
TEST_F(EventLogTest, StalledWriterTimesOutFlushAndCriticalAcknowledgement) {
  auto ctx = make_ctx();
  ctx->timings.flush_deadline = 200ms;
  ctx->timings.critical_deadline = 200ms;
  gate_->close_gate();
  log_event(*ctx, text_event("held"));
  ASSERT_TRUE(gate_->wait_arrived(1));

  EXPECT_EQ(error_text(flush_event_log(*ctx)),
            "event log flush was not acknowledged within 200ms; writer stalled");
  // Two texts are accepted because timing decides which one comes back; both mean that the event
  // was queued but not confirmed in time. Such an error does not mean that the event is absent
  // from the file.
  const std::string critical = error_text(log_critical_event(*ctx, SignalRollbackEvent{}));
  EXPECT_TRUE(critical ==
                  "event log writer did not acknowledge the critical event before the "
                  "deadline" ||
              critical == "critical event enqueued but not acknowledged before the deadline")
      << critical;

  // The abandoned commands stay queued: the writer still appends the critical line, and the
  // next flush passes.
  gate_->open_gate();
  ctx->timings.flush_deadline = 30s;
  EXPECT_EQ(error_text(flush_event_log(*ctx)), "<ok>");
  EXPECT_EQ(read_lines(path_), (std::vector<std::string>{line_of(text_event("held")),
                                                         line_of(SignalRollbackEvent{})}));
}

TEST_F(EventLogTest, InterruptOrCancelEndsCriticalWaitQuickly) {
  struct Case {
    const char* name;
    bool fill_queue;
    bool use_cancel;
    const char* want;
  };
  // `fill_queue` chooses where the critical call gets stuck: with a full queue it waits for room,
  // otherwise its line is queued and it waits for the acknowledgement. The error text tells the
  // two apart.
  const Case cases[] = {
      {"interrupt, queue full", true, false,
       "critical event wait aborted (cancel/interrupt) before the writer accepted it"},
      {"cancel, queue full", true, true,
       "critical event wait aborted (cancel/interrupt) before the writer accepted it"},
      {"interrupt, awaiting ack", false, false,
       "critical event wait aborted (cancel/interrupt) while awaiting the writer acknowledgement"},
      {"cancel, awaiting ack", false, true,
       "critical event wait aborted (cancel/interrupt) while awaiting the writer acknowledgement"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto gate = std::make_shared<GatedFileOps>(base::real_file_ops());
    auto console = std::make_shared<FakeConsole>();
    EventLogContext ctx;
    ctx.log_events = true;
    ctx.console = console;
    ctx.interrupt = make_interrupt_flag();
    // A deadline far beyond the bound below: only the interrupt or the cancel ends the wait.
    ctx.timings.critical_deadline = 120s;
    ctx.event_log = start_event_log_writer(
        path_, {}, EventLogWriterOptions{.file_ops = gate, .console = console, .start_thread = {}});
    gate->close_gate();
    log_event(ctx, text_event("held"));
    ASSERT_TRUE(gate->wait_arrived(1));
    if (c.fill_queue) {
      for (size_t i = 0; i < kEventLogQueueCapacity; ++i) log_event(ctx, text_event("x"));
    }

    const auto start = std::chrono::steady_clock::now();
    // Taken on the test thread, which makes the critical call, so that the raiser watches the
    // right thread.
    const pid_t waiter = test_support::current_thread_id();
    std::atomic<bool> returned{false};
    // Raising only once the caller sleeps makes this a wait cut short, not a call begun after
    // cancellation, which still grants the writer a grace period. `returned` frees the raiser if
    // the call ends early. The thread is declared after everything it refers to, so it is joined
    // before any of that is destroyed.
    std::jthread raiser([&] {
      // Once the call waits (for room in the queue, or for the writer's answer).
      test_support::wait_until_done_or_asleep(waiter, [&] { return returned.load(); });
      if (c.use_cancel) {
        ctx.cancel.cancel();
      } else {
        ctx.interrupt->store(true);
      }
    });
    const Status r = log_critical_event(ctx, SignalHandoverEvent{.evidence = "e"});
    returned = true;
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(error_text(r), c.want);
    // A success has no error to read, so it is mapped to a kind that makes the comparison fail.
    EXPECT_EQ(r ? ErrorKind::Other : r.error().kind(), ErrorKind::Cancelled);
    EXPECT_LT(waited, 60s);  // far inside the deadline, even on a loaded machine
    // The gate opens only after the call has returned; earlier, the writer could have acknowledged
    // the event and ended the wait itself.
    gate->open_gate();
  }
}

TEST_F(EventLogTest, AlreadyCancelledSessionStillAwaitsTheWritersAnswer) {
  auto ctx = make_ctx();
  ctx->timings.critical_grace = 20s;  // the grace must cover a slow writer on a loaded machine
  // Both signals are raised before the call. The event must still be queued and acknowledged
  // within the grace period, so that events logged while a session shuts down reach the file.
  ctx->cancel.cancel();
  ctx->interrupt->store(true);
  EXPECT_EQ(error_text(log_critical_event(*ctx, PrefixSnapshotEvent{.fingerprint = "f"})), "<ok>");
  EXPECT_EQ(read_lines(path_),
            std::vector<std::string>{line_of(PrefixSnapshotEvent{.fingerprint = "f"})});
}

TEST_F(EventLogTest, UnopenableFileFailsCriticalCountsAppendsAndRecovers) {
  auto ctx = make_ctx(/*stream_json=*/true);
  // The failure lasts until `reset()`, so each of the three lines below makes its own new attempt
  // to open the file.
  failing_->fail_always(FileOp::kOpen, EACCES);
  const std::string open_failure =
      "failed to open event log " + path_ + ": " + std::strerror(EACCES);

  log_event(*ctx, text_event("a"));
  log_event(*ctx, text_event("b"));
  EXPECT_EQ(error_text(log_critical_event(*ctx, SignalRollbackErrorEvent{.path = "p"})),
            open_failure);
  // Only "a" and "b" count as lost; the critical event already returned its failure to its caller.
  EXPECT_EQ(error_text(flush_event_log(*ctx)),
            "event log lost 2 event(s) that were never reported: 2 not written: " + open_failure);
  // No new loss: the flush reports the failure that keeps the file closed.
  EXPECT_EQ(error_text(flush_event_log(*ctx)), open_failure);
  // Three attempts; until a line is written each tries read-write first (to check the tail).
  EXPECT_EQ(failing_->calls(FileOp::kOpen), 6);
  EXPECT_EQ(console_->err(), std::vector<std::string>{"[vesk] Warning: " + open_failure + "\n"});
  // The critical event reached the JSON event output although writing it failed.
  const auto ops = console_->ops();
  EXPECT_NE(std::find(ops.begin(), ops.end(),
                      "W " + line_of(SignalRollbackErrorEvent{.path = "p"}) + "\n"),
            ops.end());

  // The writer outlives the failure: the next line opens the file again and clears the stored
  // error. The earlier lines are not retried, so the file holds "c" alone.
  failing_->reset();
  log_event(*ctx, text_event("c"));
  EXPECT_EQ(error_text(flush_event_log(*ctx)), "<ok>");
  EXPECT_EQ(read_lines(path_), std::vector<std::string>{line_of(text_event("c"))});
}

// A write cut short (a full disk) is cut back at once: the file holds whole lines only,
// whatever comes next, and when the cut itself fails the next open repairs the tail.
TEST_F(EventLogTest, TornWriteIsCutBackAndTheNextLineStartsFresh) {
  for (const bool cut_fails : {false, true}) {
    SCOPED_TRACE(cut_fails ? "the cut fails" : "cut at once");
    std::filesystem::remove(path_);
    failing_->reset();
    auto ctx = make_ctx();
    // The first line is written whole; the second fails after 5 bytes, leaving the fragment {"con
    // at the end of the file.
    failing_->fail_nth(FileOp::kWriteAll, 2, ENOSPC, /*partial_bytes=*/5);
    if (cut_fails) failing_->fail_nth(FileOp::kFtruncate, 1, EIO);
    log_event(*ctx, text_event("one"));
    log_event(*ctx, text_event("two"));
    // Only checked when the cut works. Otherwise the fragment is still in the file, and a flush
    // here would use up the loss report that the later flush is expected to give.
    if (!cut_fails) {
      // Cut back before anything else is written.
      ASSERT_FALSE(flush_event_log(*ctx));
      EXPECT_EQ(read_lines(path_), std::vector<std::string>{line_of(text_event("one"))});
    }
    log_event(*ctx, text_event("three"));
    const Status flushed = flush_event_log(*ctx);
    if (cut_fails) {
      EXPECT_EQ(error_text(flushed),
                "event log lost 1 event(s) that were never reported: 1 not written: failed to "
                "write event log " +
                    path_ + ": " + std::strerror(ENOSPC));
    }
    EXPECT_EQ(error_text(flush_event_log(*ctx)), "<ok>");  // reopened: nothing to report
    // One open for the first line and one for "three", because the failed write left the file
    // closed in both cases.
    EXPECT_EQ(failing_->calls(FileOp::kOpen), 2);
    EXPECT_EQ(read_lines(path_), (std::vector<std::string>{line_of(text_event("one")),
                                                           line_of(text_event("three"))}));
    // Checked on the raw bytes because `read_lines` would hide a missing final line feed.
    EXPECT_TRUE(test_support::read_file(path_).ends_with('\n'));
  }
}

TEST_F(EventLogTest, AResumedLogRepairsATornTailLeftByAKilledProcess) {
  const std::string kept = line_of(text_event("kept"));
  struct Case {
    const char* name;
    std::string before;
    std::vector<std::string> want_before;
  };
  // The repair depends on what follows the last line feed. An incomplete record is removed, a
  // complete one is kept and gets its line feed, and a file that already ends properly stays as it
  // is. In each case "resumed" must land on a line of its own.
  const Case cases[] = {
      {"torn tail", kept + "\n{\"content\":\"cut", {kept}},
      {"a whole record without its line feed", kept + "\n" + kept, {kept, kept}},
      {"whole lines", kept + "\n", {kept}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path_, c.before);
    auto ctx = make_ctx();
    log_event(*ctx, text_event("resumed"));
    ASSERT_EQ(error_text(flush_event_log(*ctx)), "<ok>");
    std::vector<std::string> want = c.want_before;
    want.push_back(line_of(text_event("resumed")));
    EXPECT_EQ(read_lines(path_), want);
  }
}

TEST_F(EventLogTest, FailedThreadStartClosesQueueWithOneWarning) {
  EventLogContext ctx;
  ctx.log_events = true;
  ctx.console = console_;
  ctx.event_log = start_event_log_writer(
      path_, {}, EventLogWriterOptions{.file_ops = failing_,
                                   .console = console_,
                                   .start_thread = [](std::function<void()>) -> Status {
                                     return fail(Error::from_errno("spawn", EAGAIN));
                                   }});
  const std::string start_failure =
      std::string("failed to start event log writer thread: ") + std::strerror(EAGAIN);
  log_event(ctx, text_event("a"));
  // A blocking send must not wait on a closed queue, since no thread would ever make room; it
  // drops the line and brings the count to 2.
  send_event_line_blocking(*ctx.event_log, "{}");
  EXPECT_EQ(error_text(log_critical_event(ctx, SignalRollbackEvent{})),
            "event log writer is closed; critical event not persisted");
  EXPECT_EQ(ctx.event_log->lost(), 2u);  // the critical event failed on its own
  EXPECT_EQ(error_text(flush_event_log(ctx)),
            start_failure + " (event log writer is closed; lost 2 event(s) before this barrier)");
  // The dropped events add no warning of their own, so the reason for the failed start is the only
  // line printed.
  EXPECT_EQ(console_->err(), std::vector<std::string>{"[vesk] Warning: " + start_failure + "\n"});
  EXPECT_EQ(failing_->calls(FileOp::kOpen), 0);
}

// An exception that escaped a std::thread would terminate the process. The writer turns it into a
// stored failure, a closed queue and one warning.
TEST_F(EventLogTest, AnExceptionInTheWriterEndsItWithAWarningNotTheProcess) {
  auto ctx = make_ctx();
  gate_->throw_on_write();
  log_event(*ctx, text_event("a"));
  // The flush error starts with this text. It counts 0 lost events because "a" was accepted by the
  // queue, and that figure covers only events turned away on the producers' side.
  const std::string failure = "event log writer failed: disk exploded";
  // The flush either reaches the queue before the writer fails (which drops it) or finds
  // the queue closed: both report the writer's failure.
  EXPECT_THAT(error_text(flush_event_log(*ctx)),
              ::testing::AnyOf(failure + " (event log writer dropped flush ack; lost 0 event(s) "
                                       "before this barrier)",
                             failure + " (event log writer is closed; lost 0 event(s) before "
                                       "this barrier)"));
  EXPECT_EQ(console_->err(), std::vector<std::string>{"[vesk] Warning: " + failure + "\n"});
  log_event(*ctx, text_event("b"));  // the queue is closed: counted as lost, nothing blocks
  EXPECT_GE(ctx->event_log->lost(), 1u);
}

// Both kinds are critical, yet the second brings no further warning, and both lines are still
// written.
TEST_F(EventLogTest, CriticalKindThroughLogEventWarnsOnceAndIsAppended) {
  auto ctx = make_ctx();
  log_event(*ctx, SignalHandoverEvent{.evidence = "x"});
  log_event(*ctx, SignalReplanErrorEvent{.error = "y"});
  ASSERT_EQ(error_text(flush_event_log(*ctx)), "<ok>");
  EXPECT_EQ(read_lines(path_).size(), 2u);
  EXPECT_EQ(console_->err(),
            std::vector<std::string>{"[vesk] Warning: critical event logged through log_event; "
                                     "use log_critical_event for a reliable commit\n"});
}

TEST_F(EventLogTest, BlockingEmitAndValueLogging) {
  auto ctx = make_ctx(/*stream_json=*/true);
  const SessionEvent compact = CompactEvent{.trigger = "auto", .result = "ok"};
  emit_event_blocking(ctx->event_log, compact);
  emit_event_blocking(std::nullopt, compact);  // no writer: dropped silently
  const nlohmann::json hook = {{"type", "tool_result"}, {"z", 1}, {"a", 2}};
  log_event_value(*ctx, hook);
  ASSERT_EQ(error_text(flush_event_log(*ctx)), "<ok>");
  // The emitted event is compared with its type-first form, while the host's value comes out with
  // sorted keys. Only the latter appears on standard output, since a blocking emit writes to the
  // file alone.
  EXPECT_EQ(read_lines(path_), (std::vector<std::string>{*serialize_session_event(compact),
                                                         R"({"a":2,"type":"tool_result","z":1})"}));
  EXPECT_EQ(console_->ops(),
            (std::vector<std::string>{"W {\"a\":2,\"type\":\"tool_result\",\"z\":1}\n", "F"}));
  EXPECT_TRUE(console_->err().empty());
}

TEST_F(EventLogTest, StreamJsonFlushesProgressAtOnceAndTextEvery80ms) {
  // A clock set by hand makes the 80 ms rule exact. The context has no writer and `log_events` is
  // off, so only the standard-output path runs.
  auto clock = std::make_shared<std::chrono::steady_clock::time_point>();
  EventLogContext ctx;
  ctx.stream_json = true;
  ctx.console = console_;
  ctx.now = [clock] { return *clock; };

  struct Step {
    int at_ms;
    SessionEvent event;
    bool flushed;
  };
  // Every flush restarts the interval, not just those made for text. The first text flushes
  // because there was no flush before it, and the one at 80 because 80 - 0 reaches the limit. The
  // tool call at 90 flushes at once and moves the mark, so the text at 169 waits (79 ms) and the
  // one at 170 flushes (80 ms).
  const Step steps[] = {
      {0, text_event("t0"), true},    {10, text_event("t1"), false},
      {70, text_event("t7"), false},  {80, text_event("t8"), true},
      {90, ToolCallEvent{}, true},    {100, text_event("t10"), false},
      {110, UsageEvent{}, false},     {169, text_event("t16"), false},
      {170, text_event("t17"), true}, {171, ToolResultEvent{}, true},
      {172, TurnErrorEvent{}, true},  {173, LlmWaitEvent{}, true},
      {174, ErrorEvent{}, true},      {175, RetryEvent{}, true},
      {176, StopEvent{}, true},       {177, ThinkingEvent{}, false},
  };
  std::vector<std::string> want;
  for (const Step& s : steps) {
    *clock = std::chrono::steady_clock::time_point(std::chrono::milliseconds(1000 + s.at_ms));
    log_event(ctx, s.event);
    want.push_back("W " + line_of(s.event) + "\n");
    if (s.flushed) want.push_back("F");
  }
  // A host value typed "final" flushes; one without a string type does not.
  log_event_value(ctx, nlohmann::json{{"type", "final"}});
  log_event_value(ctx, nlohmann::json{{"type", 3}});
  want.insert(want.end(), {"W {\"type\":\"final\"}\n", "F", "W {\"type\":3}\n"});
  EXPECT_EQ(console_->ops(), want);

  // Stop events normally flush at once, so an unchanged record shows that a failed write skips the
  // flush too. Two failures give one warning.
  console_->fail_writes(EPIPE);
  log_event(ctx, StopEvent{});
  log_event(ctx, StopEvent{});
  EXPECT_EQ(console_->ops().size(), want.size());  // nothing written, nothing flushed
  EXPECT_EQ(console_->err(),
            std::vector<std::string>{std::string("[vesk] Warning: failed to write stream-json "
                                                 "event: ") +
                                     std::strerror(EPIPE) + "\n"});
}

TEST_F(EventLogTest, ConcurrentProducersKeepWholeLinesInBothOutputs) {
  auto ctx = make_ctx(/*stream_json=*/true);
  // 4 * 200 = 800 events stay below the queue's 1024 slots, so log_event drops none even if the
  // writer falls behind. Larger numbers could lose events and fail the count below.
  constexpr int kThreads = 4, kEach = 200;
  {
    // The threads are joined at the end of this scope, so every event is queued before the flush.
    std::vector<std::jthread> producers;
    for (int t = 0; t < kThreads; ++t) {
      producers.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          log_event(*ctx, text_event(std::to_string(t) + ":" + std::to_string(i)));
        }
      });
    }
  }
  ASSERT_EQ(error_text(flush_event_log(*ctx)), "<ok>");
  const auto lines = read_lines(path_);
  ASSERT_EQ(lines.size(), size_t{kThreads * kEach});
  // Per producer, the lines keep their order in the file and on standard output.
  std::vector<std::string> stdout_lines;
  for (const std::string& op : console_->ops()) {
    // Strips the leading "W " and the final line feed; flush records are skipped.
    if (op[0] == 'W') stdout_lines.push_back(op.substr(2, op.size() - 3));
  }
  for (const std::vector<std::string>* seq :
       std::initializer_list<const std::vector<std::string>*>{&lines, &stdout_lines}) {
    // Holds the next number expected from each producer. Lines of different producers may mix
    // freely, but a gap, a repeat or a swap within one producer breaks the comparison, and a torn
    // line fails to parse.
    std::vector<int> next(kThreads, 0);
    for (const std::string& l : *seq) {
      const std::string content = nlohmann::json::parse(l).at("content");
      const int t = std::stoi(content.substr(0, content.find(':')));
      EXPECT_EQ(content, std::to_string(t) + ":" + std::to_string(next[t]++));
    }
  }
}

}  // namespace
}  // namespace vesk::session
