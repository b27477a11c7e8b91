#include "cli/config/check.h"

#include "core/config/validate.h"

namespace vesk::cli {

Status check_cli_settings(const CliSettings& s) {
  if (auto st = config::validate_settings(
          s.generation.max_tokens, s.generation.max_turns, s.context.context_compact_pct,
          s.context.context_reserve_tokens, s.context.context_compact_tail_tokens,
          s.context.context_compact_max_output_tokens, s.tools.edit.fuzzy_threshold,
          s.context.max_context);
      !st) {
    return st;
  }
  if (auto st = config::check_tool_timeout_max(s.tools.tool_timeout_max); !st) return st;
  return config::check_tool_result_max_bytes(s.tool_result_max_bytes);
}

}  // namespace vesk::cli
