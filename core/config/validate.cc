/*
 * Checks the settings against each other and fits token budgets into a context window.
 * validate_settings stops at the first broken rule, and validate_agent_config runs it before the
 * two tool limits. budgets_within lowers budgets to shares of the window, using kept_tail_share
 * when the fixed part is known, and budget_changes lists what differs between two sets. Checking
 * and fitting both count the answer as the smaller of the reserve and max_tokens, and must keep
 * doing so to agree. No function keeps state between calls.
 */
#include "core/config/validate.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/config/agent_config.h"

namespace vesk::config {
namespace {

// Gives the largest value instead of wrapping. The comparison subtracts because max - b cannot
// underflow, while a + b could overflow before being tested.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

}  // namespace

Status validate_settings(int32_t max_tokens, int32_t max_turns, uint8_t context_compact_pct,
                         uint64_t context_reserve_tokens, uint64_t context_compact_tail_tokens,
                         int32_t context_compact_max_output_tokens, double edit_fuzzy_threshold,
                         uint64_t max_context) {
  // isfinite is needed for NaN, which would slip through the range test because both comparisons
  // are false for it.
  if (!std::isfinite(edit_fuzzy_threshold) || edit_fuzzy_threshold < 0.0 ||
      edit_fuzzy_threshold > 1.0) {
    return fail("edit_fuzzy_threshold must be a finite number in 0.0..=1.0");
  }
  if (max_tokens <= 0) return fail("max_tokens must be greater than 0");
  if (max_turns <= 0) return fail("max_turns must be greater than 0");
  if (context_compact_pct < 1 || context_compact_pct > 100) {
    return fail("context_compact_pct must be between 1 and 100");
  }
  if (context_reserve_tokens == 0) return fail("context_reserve_tokens must be greater than 0");
  if (context_compact_tail_tokens == 0) {
    return fail("context_compact_tail_tokens must be greater than 0");
  }
  if (context_compact_max_output_tokens <= 0) {
    return fail("context_compact_max_output_tokens must be greater than 0");
  }
  // A window of 0 switches off only the rules that compare budgets with it; those above have
  // already been applied.
  if (max_context == 0) return {};

  // Known to be positive by now, so the cast cannot turn a negative number into a huge one.
  const auto max_output = static_cast<uint64_t>(context_compact_max_output_tokens);
  if (context_reserve_tokens >= max_context) {
    return failf("context_reserve_tokens ({}) must be less than max_context ({})",
                 context_reserve_tokens, max_context);
  }
  if (max_output >= max_context) {
    return failf("context_compact_max_output_tokens ({}) must be less than max_context ({})",
                 max_output, max_context);
  }
  const uint64_t response_budget =
      std::min(context_reserve_tokens, static_cast<uint64_t>(max_tokens));
  // Cannot wrap: the response budget is at most the reserve, which was just found to be below
  // max_context.
  const uint64_t input_budget = max_context - response_budget;
  if (context_compact_tail_tokens >= input_budget) {
    return failf(
        "context_compact_tail_tokens ({}) must be less than the request input budget ({} = "
        "max_context {} - response budget {})",
        context_compact_tail_tokens, input_budget, max_context, response_budget);
  }
  // A wrapped sum could look small and pass. A total equal to the window is accepted: 8192 +
  // 256000 + 64000 = 328192 fits a window of 328192.
  const uint64_t total =
      saturating_add(saturating_add(max_output, context_compact_tail_tokens), response_budget);
  if (total > max_context) {
    return failf(
        "compaction budget exceeds the context window: context_compact_max_output_tokens ({}) + "
        "context_compact_tail_tokens ({}) + response budget ({}) = {} > max_context ({})",
        max_output, context_compact_tail_tokens, response_budget, total, max_context);
  }
  return {};
}

uint64_t kept_tail_share(uint64_t input_budget, uint64_t fixed_tokens) {
  // A fixed part that fills the budget leaves 0 rather than wrapping, and the result is then 1.
  // For 12288 and 8000, 4288 is left and the share is 2144.
  const uint64_t left = input_budget > fixed_tokens ? input_budget - fixed_tokens : 0;
  return std::max<uint64_t>(left / 2, 1);
}

ContextBudgets budgets_within(uint64_t max_context, int32_t max_tokens, const ContextBudgets& wanted,
                              const ChosenBudgets& keep, std::optional<uint64_t> fixed_tokens) {
  // Each share is at least 1 token; a budget of 0 or less stays for the checks to refuse.
  const uint64_t quarter = std::max<uint64_t>(max_context / 4, 1);
  ContextBudgets out = wanted;
  if (!keep.context_reserve_tokens) {
    out.context_reserve_tokens = std::min(wanted.context_reserve_tokens, quarter);
  }
  // A negative value must not reach the cast below: it would become huge, be cut to the quarter,
  // and so look valid to validate_settings.
  if (!keep.context_compact_max_output_tokens && wanted.context_compact_max_output_tokens > 0) {
    out.context_compact_max_output_tokens = static_cast<int32_t>(
        std::min(static_cast<uint64_t>(wanted.context_compact_max_output_tokens), quarter));
  }
  // Comes last because it builds on the reserve and summary output already lowered above. In a
  // window of 16384 with wanted values of 64000 and 8192, both become 4096, which leaves 8192 for
  // the tail if max_tokens is at least 4096.
  if (!keep.context_compact_tail_tokens) {
    const uint64_t answer = std::min(std::max<uint64_t>(out.context_reserve_tokens, 1),
                                     static_cast<uint64_t>(std::max<int32_t>(max_tokens, 1)));
    const uint64_t taken = saturating_add(
        static_cast<uint64_t>(std::max<int32_t>(out.context_compact_max_output_tokens, 1)), answer);
    // Kept budgets can overrun the window: a reserve of 30000 and an output of 8000 in 32000 leave
    // no room, and the share falls to 1.
    const uint64_t room = max_context > taken ? max_context - taken : 0;
    uint64_t share = std::max<uint64_t>(room, 1);
    if (fixed_tokens) {
      const uint64_t input = max_context > answer ? max_context - answer : 0;
      share = std::min(share, kept_tail_share(input, *fixed_tokens));
    }
    out.context_compact_tail_tokens = std::min(wanted.context_compact_tail_tokens, share);
  }
  return out;
}

std::vector<BudgetChange> budget_changes(const ContextBudgets& from, const ContextBudgets& to) {
  std::vector<BudgetChange> out;
  // Skips equal values, so identical sets give an empty list. The names passed in are literals, so
  // the views stored in the result outlive this call.
  const auto note = [&out](std::string_view name, uint64_t a, uint64_t b) {
    if (a != b) out.push_back({name, a, b});
  };
  note("context_reserve_tokens", from.context_reserve_tokens, to.context_reserve_tokens);
  note("context_compact_max_output_tokens",
       static_cast<uint64_t>(from.context_compact_max_output_tokens),
       static_cast<uint64_t>(to.context_compact_max_output_tokens));
  note("context_compact_tail_tokens", from.context_compact_tail_tokens,
       to.context_compact_tail_tokens);
  return out;
}

std::string sentence_list(std::span<const std::string> items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    // The separator goes in front of each item but the first, so two items are joined by " and "
    // alone.
    if (i != 0) out += i + 1 == items.size() ? " and " : ", ";
    out += items[i];
  }
  return out;
}

Status check_tool_timeout_max(int32_t tool_timeout_max) {
  if (tool_timeout_max < 5) return fail("tool_timeout_max_secs must be at least 5 seconds");
  return {};
}

Status check_tool_result_max_bytes(uint64_t tool_result_max_bytes) {
  if (tool_result_max_bytes == 0) {
    return fail("tool_result_max_bytes (TOOL_RESULT_MAX_BYTES) must be greater than 0");
  }
  return {};
}

Status validate_agent_config(const AgentConfig& c) {
  // Reserve and tail are neighbours of the same type, so swapping them here would compile without
  // an error.
  if (auto st = validate_settings(c.max_tokens, c.max_turns, c.context_compact_pct,
                                  c.context_reserve_tokens, c.context_compact_tail_tokens,
                                  c.context_compact_max_output_tokens, c.edit_fuzzy_threshold,
                                  c.max_context);
      !st) {
    return st;
  }
  if (auto st = check_tool_timeout_max(c.tool_timeout_max); !st) return st;
  return check_tool_result_max_bytes(c.tool_result_max_bytes);
}

}  // namespace vesk::config
