/*
 * Drives `run_custom_tool` with a stub handler that either answers with a given outcome or never
 * answers. The fixture supplies a context with a fresh interrupt flag and known time-out limits,
 * and the tests adjust that context before calling `run`. They cover classification and shaping,
 * the mutation counter, both ways to cancel, the time-out, and a limit too low to resolve.
 */
#include "core/tools/custom_exec.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/support/fake_tools.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_context.h"

namespace vesk::tools {
namespace {

using test_support::custom_tool;
using test_support::FixedHandler;

class CustomToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_.interrupt = make_interrupt_flag();
    // Five seconds is the smallest time-out accepted, which keeps the time-out test as short as it
    // can be.
    ctx_.settings.tool_timeout = 5;
    ctx_.settings.tool_timeout_max = 600;
  }

  // Passing `std::nullopt` gives a handler that hangs; any other value is its answer. The
  // definition is built anew for each call, but `ctx_` is shared, so counter changes add up within
  // a test.
  Result<ToolResult> run(std::optional<CustomToolOutcome> outcome, bool mutating = false) {
    CustomToolDefinition d =
        custom_tool("Lookup", std::make_shared<FixedHandler>(std::move(outcome)));
    d.mutating = mutating;
    return run_custom_tool(test_support::make_tool_call("Lookup", {{"q", "x"}}), ctx_, d);
  }

  // Declared before `ctx_`, whose initializer uses its path; members are initialized in
  // declaration order.
  test_support::TempDir tmp_{"vesk-custom"};
  ToolContext ctx_ = test_support::make_tool_context(tmp_.path());
};

TEST_F(CustomToolTest, HandlerOutcomesAreClassifiedAndShaped) {
  struct Case {
    CustomToolOutcome outcome;
    ToolStatus status;
    std::string content_start;
  };
  const Case cases[] = {
      {CustomToolOutput{"all good"}, ToolStatus::succeeded(), "all good"},
      // A clear success flag with an exit code: no "Error: " prefix, the exit-code header.
      {CustomToolOutput{"nothing matched", std::nullopt, 3, false},
       ToolStatus::failed(ToolFailureKind::ProcessFailed), "Exit code: 3"},
      {std::unexpected(std::string("permission denied for /etc")),
       ToolStatus::failed(ToolFailureKind::PathOutOfScope),
       "Error: tool execution failed: permission denied for /etc"},
  };
  for (const Case& c : cases) {
    auto r = run(c.outcome);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->content;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(r->content.rfind(c.content_start, 0), 0u) << r->content;
    EXPECT_EQ(r->name, "Lookup");
  }
}

TEST_F(CustomToolTest, OnlySuccessfulCallsOfMutatingToolsAdvanceTheMutationCounter) {
  ASSERT_TRUE(run(CustomToolOutput{"read"}, false));
  EXPECT_EQ(ctx_.file_change_counter->load(), 0u);
  // A mutating tool that fails must leave the counter at 0; only the third call moves it to 1.
  ASSERT_TRUE(run(std::unexpected(std::string("failed")), true));
  EXPECT_EQ(ctx_.file_change_counter->load(), 0u);
  ASSERT_TRUE(run(CustomToolOutput{"written"}, true));
  EXPECT_EQ(ctx_.file_change_counter->load(), 1u);
}

TEST_F(CustomToolTest, AHangingHandlerIsStoppedByTheCallsCancellation) {
  // The session's interrupt flag raised while the handler runs, or the call's own
  // token cancelled with the flag down (a cancelled batch, a sub-agent past its
  // time): either ends the call far sooner than its time-out.
  ctx_.settings.tool_timeout = 120;  // far beyond the bound below
  for (const bool by_token : {false, true}) {
    // Both are renewed in each round; otherwise the flag raised in the first round would end the
    // second one and hide a broken token check.
    ctx_.interrupt = make_interrupt_flag();
    ctx_.cancel = CancelToken();
    // Joins on leaving the round, even when an assertion returns early.
    std::jthread interrupter;
    if (by_token) {
      // Cancelled before the call begins: the handler is still started, and the wait sees the
      // token after its first tick.
      ctx_.cancel.cancel();
    } else {
      // The thread keeps its own copy of the flag pointer, independent of later changes to `ctx_`.
      interrupter = std::jthread([flag = ctx_.interrupt] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        flag->store(true);
      });
    }
    const auto start = std::chrono::steady_clock::now();
    auto r = run(std::nullopt);
    ASSERT_TRUE(r);
    // A wide bound for slow machines, yet half of the 120-second time-out, so a call that merely
    // timed out would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60)) << by_token;
    EXPECT_EQ(r->status, ToolStatus::interrupted());
    EXPECT_EQ(r->content, "Error: tool execution failed: custom tool Lookup interrupted");
  }
}

TEST_F(CustomToolTest, AHangingHandlerIsStoppedAtItsTimeout) {
  auto r = run(std::nullopt);  // the smallest time-out there is: 5 seconds
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, ToolStatus::failed(ToolFailureKind::Timeout));
  EXPECT_EQ(r->content,
            "Error: tool execution failed: custom tool Lookup timed out after 5s");
}

TEST_F(CustomToolTest, ATimeoutLimitBelowFiveSecondsFailsBeforeTheHandlerRuns) {
  // The limit now lies below the minimum of 5, so the call yields an error instead of a shaped
  // result.
  ctx_.settings.tool_timeout_max = 4;
  auto r = run(CustomToolOutput{"never"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Error: tool timeout limit must be at least 5 seconds; got 4");
}

}  // namespace
}  // namespace vesk::tools
