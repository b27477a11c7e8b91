#include "core/agent/sub_coordinator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "core/agent/context.h"
#include "tests/support/agent_fakes.h"

namespace vesk::agent {
namespace {

using tools::ToolFailureKind;
using tools::ToolResult;
using tools::ToolStatus;

class FakeSubAgents final : public SubAgentExecutor {
 public:
  using Run = std::function<SubAgentResult(const std::string& prompt, const CancelToken& cancel)>;
  explicit FakeSubAgents(Run run) : run_(std::move(run)) {}
  SubAgentResult execute_ref(runtime::SessionContextRef, std::string, std::string prompt, bool,
                             CancelToken cancel) override {
    return run_(prompt, cancel);
  }

 private:
  Run run_;
};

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
    session_->interrupt = make_interrupt_flag();
    ctx_.session = session_;
    ctx_.config.sub_agent_timeout = 30;
  }

  void run(std::vector<ToolResult>& results, FakeSubAgents::Run body) {
    run_sub_agent_jobs(ctx_, results, std::make_shared<FakeSubAgents>(std::move(body)), sink_);
  }

  std::shared_ptr<runtime::SessionContext> session_ = std::make_shared<runtime::SessionContext>();
  std::shared_ptr<StatusSink> ui_ = std::make_shared<StatusSink>();
  AgentContext ctx_;
  test_support::RecordingEngineSink sink_;
};

TEST_F(SubAgentJobsTest, TenJobsRunAtMostEightAtATimeAndAllResultsAreFilled) {
  std::atomic<int> running{0}, most{0};
  std::vector<ToolResult> results;
  for (int i = 0; i < 10; ++i) results.push_back(test_support::sub_agent_request("task " + std::to_string(i)));
  run(results, [&](const std::string& prompt, const CancelToken&) {
    const int now = ++running;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // Hold the permit until eight run (or long enough to show they never would).
    for (int i = 0; i < 200 && running.load() < 8; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    --running;
    return ok_result(prompt);
  });
  EXPECT_EQ(most.load(), 8);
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
  ASSERT_EQ(ui_->statuses.size(), 20u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(ui_->statuses[i].status, "launched");
  EXPECT_EQ(ui_->statuses[10].status, "ok");
  EXPECT_EQ(ui_->statuses[10].in, 5u);
  EXPECT_EQ(sink_.of<session::SubAgentEvent>(sink_.events).size(), 20u);
}

TEST_F(SubAgentJobsTest, FailedAndPanickingJobsShowTheirFailureText) {
  const std::string long_failure = "Sub-agent failed: " + std::string(80, 'x');
  std::vector<ToolResult> results = {test_support::sub_agent_request("fail"), test_support::sub_agent_request("panic")};
  run(results, [&](const std::string& prompt, const CancelToken&) -> SubAgentResult {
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
    cancel.wait_for(std::chrono::seconds(5));
    return ok_result(prompt);
  });
  for (const ToolResult& r : results) {
    EXPECT_EQ(r.status, ToolStatus::failed(ToolFailureKind::Timeout));
    EXPECT_EQ(r.content, "Sub-agent timed out after 0s.");
  }
  EXPECT_EQ(sink_.errors, std::vector<std::string>{"Sub-agent batch timed out after 0s."});
  EXPECT_EQ(ui_->statuses.back().status, "timed_out");
}

TEST_F(SubAgentJobsTest, AnInterruptEndsTheWaitAndKeepsFinishedOutcomes) {
  std::vector<ToolResult> results = {test_support::sub_agent_request("quick"), test_support::sub_agent_request("slow")};
  std::atomic<bool> slow_saw_cancel{false};
  std::jthread interrupter([flag = session_->interrupt] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    flag->store(true);
  });
  run(results, [&](const std::string& prompt, const CancelToken& cancel) {
    if (prompt == "slow") slow_saw_cancel = cancel.wait_for(std::chrono::seconds(5));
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
  EXPECT_FALSE(results[0].delegates);
  EXPECT_EQ(results[1].content, "Error: no prompt");
  EXPECT_EQ(sink_.notices, std::vector<std::string>{
                               "Sub-agent recursion blocked: sub-agent cannot spawn sub-agents."});
  EXPECT_TRUE(ui_->statuses.empty());
}

}  // namespace
}  // namespace vesk::agent
