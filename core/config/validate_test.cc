/*
 * Tests the settings checks and the fitting of budgets into a window, down to the exact error
 * texts. The table cases start from passing defaults in Values and change single members, and
 * check() reduces each outcome to a message. The tests of budgets_within pass its results back
 * through check(), which ties the fitting to the rules that judge it. The defaults of AgentConfig
 * and the limits set by replan_agent_config are pinned here too.
 */
#include "core/config/validate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "core/config/agent_config.h"
#include "tests/support/results.h"

namespace vesk::config {
namespace {

// The defaults, with one case's changes applied.
struct Values {
  // The initializers let a case name only the members it changes and keep passing values for the
  // rest. Designated initializers must follow the order of declaration, so reordering these
  // members breaks the cases.
  int32_t max_tokens = 81920;
  int32_t max_turns = 40;
  uint8_t pct = 94;
  uint64_t reserve = 64000;
  uint64_t tail = 256000;
  int32_t max_output = 8192;
  double threshold = 0.95;
  // Leaves ample room, since the default budgets need 8192 + 256000 + 64000 = 328192 tokens.
  uint64_t max_context = 1000000;
};

// Success becomes an empty string, so one expected text per case covers both outcomes.
std::string check(const Values& v) {
  auto st = validate_settings(v.max_tokens, v.max_turns, v.pct, v.reserve, v.tail, v.max_output,
                              v.threshold, v.max_context);
  return st ? "" : st.error().message();
}

TEST(ValidateSettings, RulesInOrder) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::string kThreshold = "edit_fuzzy_threshold must be a finite number in 0.0..=1.0";
  // A case that breaks two rules shows which one is checked first, as with a NaN threshold and
  // max_tokens 0. The window cases step over the boundaries: at 320000 the input budget equals the
  // tail and is refused, at 328000 only the sum is too large, and at 328192 it fits. With
  // max_tokens 1000 the response budget is 1000 instead of 64000, so 265191 is one token short.
  const struct {
    const char* name;
    Values v;
    std::string error;
  } cases[] = {
      {"defaults", {}, ""},
      {"threshold 1.0", {.threshold = 1.0}, ""},
      {"threshold 0.0", {.threshold = 0.0}, ""},
      {"threshold above 1", {.threshold = 1.0000001}, kThreshold},
      {"threshold negative", {.threshold = -0.1}, kThreshold},
      {"threshold inf", {.threshold = inf}, kThreshold},
      {"threshold NaN", {.threshold = nan}, kThreshold},
      {"threshold before max_tokens", {.max_tokens = 0, .threshold = nan}, kThreshold},
      {"max_tokens 0 with no window",
       {.max_tokens = 0, .max_context = 0},
       "max_tokens must be greater than 0"},
      {"max_turns", {.max_turns = -1}, "max_turns must be greater than 0"},
      {"pct 100", {.pct = 100}, ""},
      {"pct 0", {.pct = 0}, "context_compact_pct must be between 1 and 100"},
      {"pct 101", {.pct = 101}, "context_compact_pct must be between 1 and 100"},
      {"reserve 0", {.reserve = 0}, "context_reserve_tokens must be greater than 0"},
      {"tail 0", {.tail = 0}, "context_compact_tail_tokens must be greater than 0"},
      {"output 0", {.max_output = 0}, "context_compact_max_output_tokens must be greater than 0"},
      {"no window skips the budget",
       {.reserve = 5000000, .tail = 9000000, .max_output = 2000000000, .max_context = 0},
       ""},
      {"reserve equals window",
       {.max_context = 64000},
       "context_reserve_tokens (64000) must be less than max_context (64000)"},
      {"output reaches window",
       {.reserve = 100, .max_output = 200000, .max_context = 200000},
       "context_compact_max_output_tokens (200000) must be less than max_context (200000)"},
      {"tail over input budget",
       {.max_context = 300000},
       "context_compact_tail_tokens (256000) must be less than the request input budget "
       "(236000 = max_context 300000 - response budget 64000)"},
      {"tail equals input budget",
       {.max_context = 320000},
       "context_compact_tail_tokens (256000) must be less than the request input budget "
       "(256000 = max_context 320000 - response budget 64000)"},
      {"compaction budget",
       {.max_context = 328000},
       "compaction budget exceeds the context window: context_compact_max_output_tokens "
       "(8192) + context_compact_tail_tokens (256000) + response budget (64000) = 328192 > "
       "max_context (328000)"},
      {"compaction budget fits exactly", {.max_context = 328192}, ""},
      {"small max_tokens is the response budget",
       {.max_tokens = 1000, .max_context = 265191},
       "compaction budget exceeds the context window: context_compact_max_output_tokens "
       "(8192) + context_compact_tail_tokens (256000) + response budget (1000) = 265192 > "
       "max_context (265191)"},
  };
  // Streams the case name, because several cases expect the same text.
  for (const auto& c : cases) EXPECT_EQ(check(c.v), c.error) << c.name;
}

TEST(ValidateSettings, BudgetSumSaturates) {
  // The response budget is 10, so the input budget is max - 11 and the tail of max - 20 passes.
  // Unsaturated, 100 + (max - 20) would wrap to 79, and with the 10 added the total of 89 would
  // seem to fit. Saturated, the total is max, one above the window.
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  // Rules 9 to 11 pass; the sum of rule 12 would wrap without saturation.
  EXPECT_EQ(check({.reserve = 10, .tail = max - 20, .max_output = 100, .max_context = max - 1}),
            fmt::format("compaction budget exceeds the context window: "
                        "context_compact_max_output_tokens (100) + context_compact_tail_tokens "
                        "({}) + response budget (10) = {} > max_context ({})",
                        max - 20, max, max - 1));
}

TEST(ValidateAgentConfig, ChecksTheRuntimeCopyToo) {
  AgentConfig c;
  // The defaults must pass as they stand, or the single changes below would prove nothing.
  EXPECT_TRUE(validate_agent_config(c).has_value());
  // The lowest timeout maximum that is accepted.
  c.tool_timeout_max = 5;
  EXPECT_TRUE(validate_agent_config(c).has_value());
  c.tool_result_max_bytes = 0;
  EXPECT_EQ(test_support::error_of(validate_agent_config(c)).message(),
            "tool_result_max_bytes (TOOL_RESULT_MAX_BYTES) must be greater than 0");
  // Earlier bad values stay in place, so each new message also proves the order: the timeout is
  // checked before the result size, and max_turns before both.
  c.tool_timeout_max = 4;
  EXPECT_EQ(test_support::error_of(validate_agent_config(c)).message(),
            "tool_timeout_max_secs must be at least 5 seconds");
  c.max_turns = 0;
  EXPECT_EQ(test_support::error_of(validate_agent_config(c)).message(),
            "max_turns must be greater than 0");
  // Calls the check directly, as max_turns is still 0 and would be reported first.
  EXPECT_EQ(test_support::error_of(check_tool_timeout_max(-1)).message(),
            "tool_timeout_max_secs must be at least 5 seconds");
}

TEST(ReplanAgentConfig, CapsTokensAndSetsTurns) {
  AgentConfig c;
  // The token limit is only ever lowered here: 4000 is cut to 1500, while 1000 further down stays.
  // The turns become 12 in both runs, whatever was set.
  c.max_tokens = 4000;
  c.max_turns = 99;
  AgentConfig r = replan_agent_config(c);
  EXPECT_EQ(r.max_tokens, 1500);
  EXPECT_EQ(r.max_turns, 12);
  c.max_tokens = 1000;
  // Starts again from c rather than from the earlier result, whose limit is already cut.
  r = replan_agent_config(c);
  EXPECT_EQ(r.max_tokens, 1000);
  EXPECT_EQ(r.max_turns, 12);
}

// Repeats the defaults as literals, so changing one fails here until both agree. The
// floating-point values are compared exactly, without a tolerance.
TEST(AgentConfigDefaults, InternalThresholds) {
  const AgentConfig c;
  EXPECT_EQ(c.vision_models, std::vector<std::string>{"deepseek-v4-flash-vision-exp"});
  EXPECT_EQ(c.edit_loop_severity, (std::array<double, 3>{0.6, 0.8, 0.9}));
  EXPECT_EQ(c.edit_alternation_severity, (std::array<double, 2>{0.7, 0.9}));
  EXPECT_EQ(c.belief_inject_threshold, 0.7);
  EXPECT_EQ(c.belief_rollback_threshold, 0.5);
  EXPECT_EQ(c.belief_abort_threshold, 0.3);
  EXPECT_EQ(c.belief_prior_alpha, 3.0);
  EXPECT_EQ(c.belief_prior_beta, 1.0);
  EXPECT_EQ(c.belief_window, 16u);
  EXPECT_EQ(c.belief_decay, 0.6);
  EXPECT_EQ(c.trajectory_window, 6u);
  EXPECT_EQ(c.trajectory_evidence_chars, 4000u);
  EXPECT_EQ(c.history_ring_size, 6u);
  EXPECT_EQ(c.recovery_guard_max_blocks, 3u);
  EXPECT_EQ(c.injection_cooldown_turns, 3u);
  EXPECT_EQ(c.replan_max_turns, 12u);
  EXPECT_EQ(c.replan_max_tokens, 1500u);
  // Compares every member through the defaulted operator==, so a changed sandbox default needs no
  // edit here.
  EXPECT_EQ(c.sandbox, default_sandbox_config());
}

// Budgets within their shares of any window of 3 tokens or more pass the checks, whatever
// was wanted and whatever the output limit; each is lowered only as far as its share.
TEST(BudgetsWithin, SharesOfAnyWindowPassTheChecks) {
  // The usual defaults, the smallest budgets that are valid, and the largest values the types
  // hold, which have to be cut in every window.
  const ContextBudgets wanted[] = {{64000, 256000, 8192}, {1, 1, 1}, {UINT64_MAX, UINT64_MAX, INT32_MAX}};
  // 3 is the smallest window that works: each budget gets 1 token and their sum fills it. At 2, a
  // tail of 1 would equal the input budget of 1 and be refused.
  for (uint64_t window : {3ull, 4ull, 7ull, 100ull, 4096ull, 8192ull, 16384ull, 32000ull, 32768ull,
                          128000ull, 200000ull, 256000ull, 1000000ull, 1ull << 40}) {
    // Small limits make max_tokens the answer size, large ones leave that to the reserve.
    for (int32_t max_tokens : {1, 1000, 81920, INT32_MAX}) {
      for (const ContextBudgets& w : wanted) {
        const ContextBudgets b = budgets_within(window, max_tokens, w);
        // Turns, percentage and threshold keep their passing defaults, so a failure can only come
        // from the budget rules.
        const Values v{.max_tokens = max_tokens,
                       .reserve = b.context_reserve_tokens,
                       .tail = b.context_compact_tail_tokens,
                       .max_output = b.context_compact_max_output_tokens,
                       .max_context = window};
        EXPECT_EQ(check(v), "") << window << " " << max_tokens;
        // Fitting may lower a budget but not raise it. As the wanted values are all at least 1,
        // the bound is the wanted value itself.
        EXPECT_LE(b.context_reserve_tokens, std::max<uint64_t>(w.context_reserve_tokens, 1));
        EXPECT_LE(b.context_compact_tail_tokens, std::max<uint64_t>(w.context_compact_tail_tokens, 1));
      }
    }
  }
  // The defaults fit a million tokens as they are.
  EXPECT_EQ(budgets_within(1000000, 81920, {64000, 256000, 8192}),
            (ContextBudgets{64000, 256000, 8192}));
  // A kept budget stays, even where it cannot fit.
  EXPECT_EQ(budgets_within(32000, 81920, {30000, 256000, 8192}, {.context_reserve_tokens = true}),
            (ContextBudgets{30000, 1, 8000}));
}

// The tail the settings derive leaves room for the system prompt and the tool
// definitions: half of what they leave of the input budget, never more than the share
// without them, and a token where they fill it. At 16,384 tokens the input budget is
// 12,288; the fixed part of every tool, some 8,000 tokens, leaves 4,288.
TEST(BudgetsWithin, TheTailLeavesRoomForTheFixedPart) {
  const ContextBudgets defaults{64000, 256000, 8192};
  // At 16384 the reserve and the summary output are 4096 each, so the tail gets 8192 when the
  // fixed part is unknown. A known part of 0 already halves the input budget of 12288 to 6144,
  // which is why 0 and nullopt differ. At 32768 the input budget is 24576, and half of the 16576
  // left after 8000 is 8288. At 1000000 the share is far above 256000, so the wanted tail stays.
  const struct {
    uint64_t window;
    std::optional<uint64_t> fixed;
    uint64_t tail;
  } cases[] = {
      {16384, std::nullopt, 8192}, {16384, 0, 6144},   {16384, 8000, 2144},
      {16384, 12288, 1},           {16384, 20000, 1},  {1000000, 8000, 256000},
      {32768, 8000, 8288},
  };
  for (const auto& c : cases) {
    // Prints 999999 when the fixed part is unknown, to tell that case from a known 0.
    SCOPED_TRACE(testing::Message() << c.window << " " << c.fixed.value_or(999999));
    // The limit of 81920 is above every reserve here, so the answer size is the reserve.
    const ContextBudgets b = budgets_within(c.window, 81920, defaults, {}, c.fixed);
    EXPECT_EQ(b.context_compact_tail_tokens, c.tail);
    // The fixed part affects the tail alone; the reserve depends only on the window.
    EXPECT_EQ(b.context_reserve_tokens, std::min<uint64_t>(64000, c.window / 4));
  }
  // A chosen tail stays as it was.
  EXPECT_EQ(budgets_within(16384, 81920, {4096, 8000, 4096}, {.context_compact_tail_tokens = true},
                           8000)
                .context_compact_tail_tokens,
            8000u);
  EXPECT_EQ(kept_tail_share(12288, 8000), 2144u);
  // A single token is left, half of it rounds down to 0, and the floor raises that to 1.
  EXPECT_EQ(kept_tail_share(12288, 12287), 1u);
}

}  // namespace
}  // namespace vesk::config
