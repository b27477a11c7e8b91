// The checks of the settings as a whole, run once all sources have been applied
// (by the front end) and again by the runtime builder.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace vesk::config {

struct AgentConfig;

// The generation limits, the edit threshold and the context-budget arithmetic, in
// a fixed order; the error carries the message of the first rule that fails.
Status validate_settings(int32_t max_tokens, int32_t max_turns, uint8_t context_compact_pct,
                         uint64_t context_reserve_tokens, uint64_t context_compact_tail_tokens,
                         int32_t context_compact_max_output_tokens, double edit_fuzzy_threshold,
                         uint64_t max_context);

// The three budgets a context window of `max_context` tokens is divided into.
struct ContextBudgets {
  uint64_t context_reserve_tokens = 0;
  uint64_t context_compact_tail_tokens = 0;
  int32_t context_compact_max_output_tokens = 0;

  bool operator==(const ContextBudgets&) const = default;
};

// Which of the budgets someone chose (a settings file, the `--config` text, an SDK
// request); the others are the defaults, which follow `max_context`.
struct ChosenBudgets {
  bool context_reserve_tokens = false;
  bool context_compact_tail_tokens = false;
  bool context_compact_max_output_tokens = false;

  bool operator==(const ChosenBudgets&) const = default;
};

// The largest tail a compaction keeps within a request input budget of `input_budget`
// tokens of which the system prompt and the tool definitions take `fixed_tokens`: half of
// what they leave (at least 1), so that the next request holds them, the tail, the
// checkpoint and what the turn adds.
uint64_t kept_tail_share(uint64_t input_budget, uint64_t fixed_tokens);

// `wanted` within a window of `max_context` tokens (not 0), each budget that `keep` does
// not name lowered to its share: the reserve and the summary output at most a quarter of
// the window each, the kept tail at most what the summary output and the answer (the
// smaller of the reserve and `max_tokens`) leave of it, and with `fixed_tokens` (the
// estimate of the requests' system prompt and tool definitions, when known) at most
// kept_tail_share of the input budget; each share at least 1 (a budget of 0 or less
// stays as it is, for validate_settings to refuse). With nothing kept, the result passes
// validate_settings whenever `max_context` is 3 or more (and the rules before the budget
// rules hold). What the settings do with budgets nobody chose, and what the advice after
// a server's refusal computes, so that the two agree.
ContextBudgets budgets_within(uint64_t max_context, int32_t max_tokens, const ContextBudgets& wanted,
                              const ChosenBudgets& keep = {},
                              std::optional<uint64_t> fixed_tokens = std::nullopt);

// A budget that differs between two ContextBudgets: its setting's name and both values.
struct BudgetChange {
  std::string_view name;  // "context_reserve_tokens"
  uint64_t from = 0;
  uint64_t to = 0;
};

// The budgets whose value in `to` differs from `from`, in the order of the settings.
std::vector<BudgetChange> budget_changes(const ContextBudgets& from, const ContextBudgets& to);

// The items as a list in a sentence of the settings' messages: "a", "a and b", "a, b and
// c"; "" for none.
std::string sentence_list(std::span<const std::string> items);

// Fails with "tool_timeout_max_secs must be at least 5 seconds" below 5.
Status check_tool_timeout_max(int32_t tool_timeout_max);

// Fails with "tool_result_max_bytes (TOOL_RESULT_MAX_BYTES) must be greater than 0" at
// 0, a budget that would turn every tool result into an artifact.
Status check_tool_result_max_bytes(uint64_t tool_result_max_bytes);

// The checks above on the runtime settings (what the runtime builder runs first).
Status validate_agent_config(const AgentConfig& config);

}  // namespace vesk::config
