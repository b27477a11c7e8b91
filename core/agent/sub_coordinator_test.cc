/*
 * Runs sub-agent batches and single jobs with scripted bodies on real threads. The fixture passes
 * prompts to run_sub_agent_jobs and then checks three records of what happened: the results
 * rewritten in place, the statuses kept by the UI sink, and the notices, errors and events kept by
 * the engine sink. The later tests call run_sub_agent_job and SubAgentPermits directly, so that a
 * state such as a job queued for a permit can be set up exactly. Where a test needs a certain
 * moment, it waits for a flag, a condition or a waiter count, with an upper bound so that a
 * failure cannot hang it.
 */
#include "core/agent/sub_coordinator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "core/agent/context.h"
#include "tests/support/deadline.h"
#include "tests/support/agent_fakes.h"

namespace vesk::agent {
namespace {

using tools::ToolFailureKind;
using tools::ToolResult;
using tools::ToolStatus;

// The scripted body sees the prompt and the job's token; parent, id, fork and given_up are
// dropped. Bodies of one batch run on several job threads at once, so state they share needs a
// lock or an atomic.
class FakeSubAgents final : public SubAgentExecutor {
 public:
  using Run = std::function<SubAgentResult(const std::string& prompt, const CancelToken& cancel)>;
  explicit FakeSubAgents(Run run) : run_(std::move(run)) {}
  SubAgentResult execute_ref(runtime::SessionContextRef, std::string, std::string prompt, bool,
                             CancelToken cancel, CancelToken) override {
    return run_(prompt, cancel);
  }

 private:
  Run run_;
};

// Written while a batch is running, hence the lock. A test may read statuses without it once run()
// has returned and its jobs are over; a thread that looks during the batch has to take mu.
struct StatusSink : ui::UiSink {
  void on_sub_agent_status(std::string_view id, std::string_view status, uint64_t in,
                           uint64_t out) override {
    std::lock_guard lock(mu);
    statuses.push_back({std::string(id), std::string(status), in, out});
  }
  struct Status {
    std::string id, status;
    uint64_t in = 0, out = 0;
  };
  std::mutex mu;
  std::vector<Status> statuses;
};

SubAgentResult failed_result(std::string text) {
  SubAgentResult r;
  r.text = std::move(text);
  r.status = SubAgentStatus::Failed;
  return r;
}

// The fixed counts come back in the assertions: 5 and 7 become "in=5, out=7" in the result text
// and the numbers of the final status.
SubAgentResult ok_result(std::string text) {
  SubAgentResult r;
  r.thinking = "thought";
  r.text = std::move(text);
  r.input_tokens = 5;
  r.output_tokens = 7;
  return r;
}

class SubAgentJobsTest : public ::testing::Test {
 protected:
  SubAgentJobsTest() {
    session_->ui = ui_;
    // Shared with the tests' own threads, which keep a copy and set it while run() blocks the test
    // thread.
    session_->interrupt = make_interrupt_flag();
    ctx_.session = session_;
    // Long enough that tests about other things do not reach the time limit; those about time set
    // their own.
    ctx_.config.sub_agent_timeout = 30;
  }

  // Blocks until the batch returns. Bodies may therefore capture a test's locals by reference,
  // provided they end within the wind-down and are joined rather than given up.
  void run(std::vector<ToolResult>& results, FakeSubAgents::Run body) {
    run_sub_agent_jobs(ctx_, results, std::make_shared<FakeSubAgents>(std::move(body)), sink_);
  }

  std::shared_ptr<runtime::SessionContext> session_ = std::make_shared<runtime::SessionContext>();
  std::shared_ptr<StatusSink> ui_ = std::make_shared<StatusSink>();
  AgentContext ctx_;
  test_support::RecordingEngineSink sink_;
};

TEST_F(SubAgentJobsTest, TenJobsRunAtMostEightAtATimeAndAllResultsAreFilled) {
  constexpr int kJobs = 10;
  std::mutex mu;
  std::condition_variable changed;
  // All three are guarded by mu, which each body holds except while it waits.
  int running = 0, finished = 0, most = 0;
  std::vector<ToolResult> results;
  for (int i = 0; i < kJobs; ++i) results.push_back(test_support::sub_agent_request("task " + std::to_string(i)));
  run(results, [&](const std::string& prompt, const CancelToken&) {
    std::unique_lock lock(mu);
    most = std::max(most, ++running);
    changed.notify_all();
    // Hold the permit until as many run as still can: eight, or all the jobs not yet
    // finished once fewer are left. The bound (well within the batch's own time-out)
    // only ends the wait when that never happens.
    changed.wait_for(lock, std::chrono::seconds(20),
                     [&] { return running >= std::min(8, kJobs - finished); });
    // Both counts change under one lock, so no waiter sees a job as neither running nor finished.
    // With one of ten finished the target is min(8, 9) = 8, and the seven left wait for the ninth
    // job to start; with three finished it drops to 7, so the last jobs can leave.
    --running;
    ++finished;
    changed.notify_all();
    return ok_result(prompt);
  });
  // An exact value checks both sides: more would mean too many permits, fewer that jobs were held
  // back although permits were free.
  EXPECT_EQ(most, 8);
  for (int i = 0; i < 10; ++i) {
    const ToolResult& r = results[i];
    EXPECT_TRUE(r.status.is_succeeded());
    EXPECT_FALSE(r.sub_agent_prompt);
    EXPECT_TRUE(r.budget_deferred);
    EXPECT_TRUE(r.content.starts_with("[sub-agent sub_")) << r.content;
    EXPECT_TRUE(r.content.ends_with("] ok (in=5, out=7)\nThinking: thought\nText: task " +
                                    std::to_string(i)))
        << r.content;
  }
  // Two statuses a job, one at launch and one at its end. The ten launches come first, so entry 10
  // is the first outcome.
  ASSERT_EQ(ui_->statuses.size(), 20u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(ui_->statuses[i].status, "launched");
  EXPECT_EQ(ui_->statuses[10].status, "ok");
  EXPECT_EQ(ui_->statuses[10].in, 5u);
  EXPECT_EQ(sink_.of<session::SubAgentEvent>(sink_.events).size(), 20u);
}

TEST_F(SubAgentJobsTest, FailedAndPanickingJobsShowTheirFailureText) {
  // The text has 18 + 80 = 98 characters, more than the 60 an error line keeps, while the result
  // must carry it whole.
  const std::string long_failure = "Sub-agent failed: " + std::string(80, 'x');
  std::vector<ToolResult> results = {test_support::sub_agent_request("fail"), test_support::sub_agent_request("panic")};
  run(results, [&](const std::string& prompt, const CancelToken&) -> SubAgentResult {
    // Thrown on the job's thread, where an uncaught exception would end the whole process; the job
    // has to turn it into an outcome.
    if (prompt == "panic") throw std::runtime_error("boom");
    SubAgentResult r;
    r.text = long_failure;
    r.status = SubAgentStatus::Failed;
    return r;
  });
  EXPECT_EQ(results[0].status, ToolStatus::failed(ToolFailureKind::Unknown));
  EXPECT_TRUE(
      results[0].content.ends_with("] failed (in=0, out=0)\nThinking: \nText: " + long_failure));
  EXPECT_TRUE(results[1].content.ends_with("Text: Sub-agent task panicked: boom"));
  ASSERT_EQ(sink_.errors.size(), 2u);
  for (const std::string& e : sink_.errors) EXPECT_TRUE(e.starts_with("[sub-agent sub_")) << e;
  const std::vector<std::string> tails = {"] failed: " + long_failure.substr(0, 60) + "...",
                                          "] failed: Sub-agent task panicked: boom"};
  // The jobs may finish in either order, so each tail is looked for among all the errors instead
  // of at a fixed index.
  for (const std::string& tail : tails) {
    EXPECT_TRUE(std::any_of(sink_.errors.begin(), sink_.errors.end(), [&](const std::string& e) {
      return e.ends_with(tail);
    })) << tail;
  }
}

TEST_F(SubAgentJobsTest, ATimeoutOfZeroTimesEveryJobOutAtOnce) {
  ctx_.config.sub_agent_timeout = 0;
  std::vector<ToolResult> results = {test_support::sub_agent_request("a"), test_support::sub_agent_request("b")};
  run(results, [](const std::string& prompt, const CancelToken& cancel) {
    // Returns as soon as the batch cancels the token. The success reported after that must not
    // replace the time-out in the result.
    cancel.wait_for(std::chrono::seconds(5));
    return ok_result(prompt);
  });
  for (const ToolResult& r : results) {
    EXPECT_EQ(r.status, ToolStatus::failed(ToolFailureKind::Timeout));
    EXPECT_EQ(r.content, "Sub-agent timed out after 0s.");
  }
  // One error for the whole batch, although two jobs timed out.
  EXPECT_EQ(sink_.errors, std::vector<std::string>{"Sub-agent batch timed out after 0s."});
  EXPECT_EQ(ui_->statuses.back().status, "timed_out");
}

TEST_F(SubAgentJobsTest, AnInterruptEndsTheWaitAndKeepsFinishedOutcomes) {
  std::vector<ToolResult> results = {test_support::sub_agent_request("quick"), test_support::sub_agent_request("slow")};
  std::atomic<bool> slow_saw_cancel{false}, slow_started{false};
  // Ctrl+C once the quick job's outcome has been taken in and the slow job runs (a loaded
  // machine may start it only after the quick one has ended).
  std::jthread interrupter([flag = session_->interrupt, ui = ui_, &slow_started] {
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
      // The sleep is the loop's increment, so this continue still pauses for a millisecond. The
      // lock below is likewise released before the sleep, which leaves the batch free to record
      // statuses.
      if (!slow_started) continue;
      std::lock_guard lock(ui->mu);
      if (std::any_of(ui->statuses.begin(), ui->statuses.end(),
                      [](const StatusSink::Status& s) { return s.status == "ok"; })) {
        break;
      }
    }
    flag->store(true);
  });
  run(results, [&](const std::string& prompt, const CancelToken& cancel) {
    if (prompt == "slow") {
      slow_started = true;
      // True when the token was cancelled, false when the 60 seconds ran out. That bound lies
      // beyond the batch's own limit of 30 seconds plus wind-down, so it does not end the run
      // first.
      slow_saw_cancel = cancel.wait_for(std::chrono::seconds(60));
    }
    return ok_result(prompt);
  });
  EXPECT_TRUE(results[0].status.is_succeeded());
  EXPECT_EQ(results[1].status, ToolStatus::interrupted());
  EXPECT_EQ(results[1].content, "Sub-agent cancelled before completion.");
  EXPECT_EQ(sink_.notices, std::vector<std::string>{"Sub-agent collection cancelled."});
  EXPECT_TRUE(slow_saw_cancel.load());
}

TEST_F(SubAgentJobsTest, ASubAgentCannotStartSubAgents) {
  session_->is_sub_agent = true;
  ToolResult failed_call;  // a SubAgent call that failed carries no prompt
  failed_call.name = "SubAgent";
  failed_call.delegates = true;
  failed_call.content = "Error: no prompt";
  std::vector<ToolResult> results = {test_support::sub_agent_request("nested"), failed_call};
  bool ran = false;
  run(results, [&](const std::string& prompt, const CancelToken&) {
    ran = true;
    return ok_result(prompt);
  });
  EXPECT_FALSE(ran);
  EXPECT_EQ(results[0].content,
            "Error: sub-agent recursion blocked: sub-agent cannot spawn sub-agents.");
  EXPECT_EQ(results[0].status, ToolStatus::failed(ToolFailureKind::SafetyBlocked));
  // The refused call no longer counts as delegating, while the failed call beside it keeps its
  // text untouched.
  EXPECT_FALSE(results[0].delegates);
  EXPECT_EQ(results[1].content, "Error: no prompt");
  EXPECT_EQ(sink_.notices, std::vector<std::string>{
                               "Sub-agent recursion blocked: sub-agent cannot spawn sub-agents."});
  // Not even a "launched" status may appear, since the refusal comes before any job exists.
  EXPECT_TRUE(ui_->statuses.empty());
}

TEST_F(SubAgentJobsTest, AJobThatWaitedForItsPermitGetsItsWholeTime) {
  // Nine jobs of 1.1 s under a timeout of two seconds: the ninth starts when one of the
  // first eight ends, and still has its full two seconds (a margin a loaded machine does
  // not use up), where the batch's first two would have run out.
  ctx_.config.sub_agent_timeout = 2;
  std::vector<ToolResult> results;
  for (int i = 0; i < 9; ++i) results.push_back(test_support::sub_agent_request("job"));
  run(results, [](const std::string& prompt, const CancelToken& cancel) {
    // A job cut short turns into a failure here, so the success checks below would catch a limit
    // counted from the wrong moment.
    if (cancel.wait_for(std::chrono::milliseconds(1100))) return failed_result("cancelled");
    return ok_result(prompt);
  });
  for (const ToolResult& r : results) EXPECT_TRUE(r.status.is_succeeded()) << r.content;
  EXPECT_TRUE(sink_.errors.empty());
}

TEST_F(SubAgentJobsTest, StoppedJobsAreOverWhenTheBatchReturns) {
  std::vector<ToolResult> results = {test_support::sub_agent_request("slow")};
  std::atomic<bool> started{false}, ended{false};
  // Ctrl+C once the job runs.
  std::jthread interrupter([flag = session_->interrupt, &started] {
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !started && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    flag->store(true);
  });
  run(results, [&](const std::string& prompt, const CancelToken& cancel) {
    started = true;
    cancel.wait();
    // Winding down takes a while: the batch waits for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    // Reached 400 ms after the cancellation, well inside the three-second wind-down, so the job is
    // joined and not given up. Without that join the flag could still be false when the test reads
    // it.
    ended = true;
    return ok_result(prompt);
  });
  EXPECT_TRUE(ended.load());
  EXPECT_EQ(results[0].status, ToolStatus::interrupted());
}

// ---- One job ---------------------------------------------------------------------------

struct JobRun {
  // Stays empty when no outcome was sent or when the receiver was dropped.
  std::optional<SubAgentOutcome> outcome;
  bool ran = false;
};

// Runs the job on the calling thread, so its outcome is already in the channel on return and
// try_recv need not wait. Slot 3 is arbitrary; it just has to come back unchanged.
JobRun run_job(std::shared_ptr<SubAgentPermits> permits, CancelToken cancel,
               bool drop_receiver = false, runtime::SessionContextRef parent = nullptr) {
  JobRun run;
  auto [tx, rx] = async::make_channel<SubAgentOutcome>();
  // Moving the receiver into a local destroys it at the end of the block, before the job starts,
  // so the job sends to nobody.
  if (drop_receiver) { auto gone = std::move(rx); }
  auto executor = std::make_shared<FakeSubAgents>([&](const std::string& p, const CancelToken&) {
    run.ran = true;
    return ok_result(p);
  });
  run_sub_agent_job(std::move(permits), std::move(cancel), CancelToken(), executor,
                    std::move(parent), "sub_1", "p", false, 3, std::move(tx));
  if (!drop_receiver) {
    if (auto got = rx.try_recv()) run.outcome = std::move(*got);
  }
  return run;
}

TEST(SubAgentJobTest, AJobEndsWithOneOutcomeWhateverStopsIt) {
  // Cancelled while waiting for a permit.
  auto none = std::make_shared<SubAgentPermits>(0);
  CancelToken cancel;
  // A second thread is needed because run_job blocks this one. It cancels once the job is queued,
  // which proves that the wait itself is ended and not an early check.
  std::jthread canceller([&] {
    EXPECT_TRUE(test_support::wait_until([&] { return none->waiting() != 0; }));
    cancel.cancel();
  });
  JobRun cancelled = run_job(none, cancel);
  ASSERT_TRUE(cancelled.outcome);
  EXPECT_FALSE(cancelled.ran);
  EXPECT_EQ(cancelled.outcome->slot, 3u);
  EXPECT_EQ(cancelled.outcome->result.status, SubAgentStatus::Cancelled);
  EXPECT_EQ(cancelled.outcome->result.text, "Sub-agent cancelled before execution.");

  // A permit is free, but the session was interrupted first (its batch has not looked
  // yet): nothing starts, and the permit comes back.
  auto interrupted = std::make_shared<runtime::SessionContext>();
  interrupted->interrupt = make_interrupt_flag();
  interrupted->interrupt->store(true);
  auto free_one = std::make_shared<SubAgentPermits>(1);
  JobRun late = run_job(free_one, CancelToken(), false, interrupted);
  ASSERT_TRUE(late.outcome);
  EXPECT_FALSE(late.ran);
  EXPECT_EQ(late.outcome->result.status, SubAgentStatus::Cancelled);
  EXPECT_EQ(late.outcome->result.text, "Sub-agent cancelled before execution.");
  CancelToken never;
  // Would wait without end if the job had kept the permit, as this token is not cancelled by
  // anyone.
  EXPECT_EQ(free_one->acquire(never), SubAgentPermits::Acquired::Granted);

  // The permits closed.
  auto closed = std::make_shared<SubAgentPermits>(0);
  closed->close();
  JobRun refused = run_job(closed, CancelToken());
  ASSERT_TRUE(refused.outcome);
  EXPECT_FALSE(refused.ran);
  EXPECT_EQ(refused.outcome->result.status, SubAgentStatus::Failed);
  EXPECT_EQ(refused.outcome->result.text, "Sub-agent semaphore closed.");

  // Nobody receives: the outcome is dropped, and the permit still comes back.
  auto one = std::make_shared<SubAgentPermits>(1);
  JobRun unheard = run_job(one, CancelToken(), /*drop_receiver=*/true);
  EXPECT_TRUE(unheard.ran);
  EXPECT_EQ(one->acquire(never), SubAgentPermits::Acquired::Granted);
}

TEST(SubAgentJobTest, PermitsGoToTheWaitersInTheOrderTheyAsked) {
  SubAgentPermits permits(1);
  CancelToken never;
  // Takes the single permit first, so that the five threads below all have to queue.
  ASSERT_EQ(permits.acquire(never), SubAgentPermits::Acquired::Granted);
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 5; ++i) {
    waiters.emplace_back([&, i] {
      ASSERT_EQ(permits.acquire(never), SubAgentPermits::Acquired::Granted);
      {
        std::lock_guard lock(mu);
        // Noted before the release, so the order recorded is the order in which permits were
        // granted.
        order.push_back(i);
      }
      permits.release();
    });
    // The next thread starts once this one is queued, which fixes the order of asking; started
    // together, the threads could queue in any order.
    EXPECT_TRUE(test_support::wait_until(
        [&] { return permits.waiting() >= static_cast<size_t>(i + 1); }));
  }
  // One release is enough: each waiter hands the permit on when it is done.
  permits.release();
  waiters.clear();  // joins
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

}  // namespace
}  // namespace vesk::agent
