/*
 * Derives two records from the full settings, the tool runner's share and a tighter copy for
 * re-planning, and leaves the input unchanged.
 */
#include "core/config/agent_config.h"

#include <algorithm>

namespace vesk::config {

// A member added to ToolSettings keeps its default until it is copied here too.
ToolSettings build_tool_settings(const AgentConfig& c) {
  ToolSettings t;
  t.secrets = c.secrets;
  t.sandbox_python = c.sandbox_python;
  t.enabled_tools = c.enabled_tools;
  t.tool_result_max_bytes = c.tool_result_max_bytes;
  t.file_write_max_bytes = c.file_write_max_bytes;
  t.edit_fuzzy_threshold = c.edit_fuzzy_threshold;
  t.max_search_files = c.max_search_files;
  t.max_search_results = c.max_search_results;
  t.approval = c.approval;
  t.tool_timeout = c.tool_timeout;
  t.tool_timeout_max = c.tool_timeout_max;
  t.sub_agent_timeout = c.sub_agent_timeout;
  t.edit_mode = c.edit_mode;
  t.edit_fuzzy_match = c.edit_fuzzy_match;
  t.edit_enforce_seen_lines = c.edit_enforce_seen_lines;
  t.approval_mode = c.approval_mode;
  return t;
}

AgentConfig replan_agent_config(const AgentConfig& config) {
  AgentConfig copy = config;
  // Turns are replaced, not capped: 5 becomes 12 with the default. Tokens are capped: 81920
  // becomes 1500, but 1000 stays.
  copy.max_turns = static_cast<int32_t>(config.replan_max_turns);
  // Compared as 64-bit so that a cap above the i32 range cannot wrap.
  copy.max_tokens = static_cast<int32_t>(
      std::min<int64_t>(config.max_tokens, static_cast<int64_t>(config.replan_max_tokens)));
  return copy;
}

}  // namespace vesk::config
