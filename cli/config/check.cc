#include "cli/config/check.h"

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "core/config/validate.h"

namespace vesk::cli {

namespace {

// True when `key` stands in `message` as a word of its own.
bool names_key(std::string_view message, std::string_view key) {
  for (size_t at = message.find(key); at != std::string_view::npos;
       at = message.find(key, at + 1)) {
    const bool starts = at == 0 || message[at - 1] == ' ' || message[at - 1] == '(';
    const size_t end = at + key.size();
    if (starts && end < message.size() && message[end] == ' ') return true;
  }
  return false;
}

// The refusal of a limit, naming for each key it names that a settings file set the
// section key and the file.
Status with_origins(Status st, const CliSettings& s) {
  if (st) return st;
  std::string message = st.error().message();
  std::string origins;
  for (const auto& [key, origin] : s.limit_origins) {
    if (!names_key(message, key)) continue;
    origins += origins.empty() ? origin : "; " + origin;
  }
  if (origins.empty()) return st;
  return fail(fmt::format("{} ({})", message, origins));
}

}  // namespace

Status check_cli_settings(const CliSettings& s) {
  if (auto st = with_origins(config::validate_settings(
          s.generation.max_tokens, s.generation.max_turns, s.context.context_compact_pct,
          s.context.context_reserve_tokens, s.context.context_compact_tail_tokens,
          s.context.context_compact_max_output_tokens, s.tools.edit.fuzzy_threshold,
          s.context.max_context), s);
      !st) {
    return st;
  }
  if (auto st = config::check_tool_timeout_max(s.tools.tool_timeout_max); !st) return st;
  return config::check_tool_result_max_bytes(s.tool_result_max_bytes);
}

Status check_sandbox_backend(const config::SandboxConfig& sandbox) {
  if (!sandbox.enabled) return {};
  for (std::string_view known : {"auto", "bwrap", "nsjail", "off"}) {
    if (sandbox.backend == known) return {};
  }
  return fail(fmt::format(
      "unknown sandbox backend {:?} in [sandbox] backend; expected \"auto\", \"bwrap\", "
      "\"nsjail\" or \"off\"",
      sandbox.backend));
}

}  // namespace vesk::cli
