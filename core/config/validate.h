// The checks of the settings as a whole, run once all sources have been applied
// (by the front end) and again by the runtime builder.
#pragma once

#include <cstdint>

#include "core/base/error.h"

namespace vesk::config {

struct AgentConfig;

// The generation limits, the edit threshold and the context-budget arithmetic, in
// a fixed order; the error carries the message of the first rule that fails.
Status validate_settings(int32_t max_tokens, int32_t max_turns, uint8_t context_compact_pct,
                         uint64_t context_reserve_tokens, uint64_t context_compact_tail_tokens,
                         int32_t context_compact_max_output_tokens, double edit_fuzzy_threshold,
                         uint64_t max_context);

// Fails with "tool_timeout_max_secs must be at least 5 seconds" below 5.
Status check_tool_timeout_max(int32_t tool_timeout_max);

// Fails with "tool_result_max_bytes (TOOL_RESULT_MAX_BYTES) must be greater than 0" at
// 0, a budget that would turn every tool result into an artifact.
Status check_tool_result_max_bytes(uint64_t tool_result_max_bytes);

// The checks above on the runtime settings (what the runtime builder runs first).
Status validate_agent_config(const AgentConfig& config);

}  // namespace vesk::config
