#include "core/config/validate.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/config/agent_config.h"

namespace vesk::config {
namespace {

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

}  // namespace

Status validate_settings(int32_t max_tokens, int32_t max_turns, uint8_t context_compact_pct,
                         uint64_t context_reserve_tokens, uint64_t context_compact_tail_tokens,
                         int32_t context_compact_max_output_tokens, double edit_fuzzy_threshold,
                         uint64_t max_context) {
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
  if (max_context == 0) return {};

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
  const uint64_t input_budget = max_context - response_budget;
  if (context_compact_tail_tokens >= input_budget) {
    return failf(
        "context_compact_tail_tokens ({}) must be less than the request input budget ({} = "
        "max_context {} - response budget {})",
        context_compact_tail_tokens, input_budget, max_context, response_budget);
  }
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
