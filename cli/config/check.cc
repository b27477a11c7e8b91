/*
 * Checks the loaded settings and words the refusals so that a user can act on them.
 * `check_cli_settings` first settles the context budgets in place, then runs the range checks on
 * the result; its helpers turn a budget that does not fit into advice with numbers and add which
 * settings file set the limit. The sandbox backend word has a check of its own, which changes
 * nothing.
 */
#include "cli/config/check.h"

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/config/validate.h"

namespace vesk::cli {

namespace {

// True when `key` stands in `message` as a word of its own.
bool names_key(std::string_view message, std::string_view key) {
  // A hit inside a longer word does not end the search, which resumes one character on.
  // `max_output_tokens` within `context_compact_max_output_tokens` follows an underscore and is
  // passed over.
  for (size_t at = message.find(key); at != std::string_view::npos;
       at = message.find(key, at + 1)) {
    const bool starts = at == 0 || message[at - 1] == ' ' || message[at - 1] == '(';
    const size_t end = at + key.size();
    // The key must be followed by a space, so one that ends the message does not count. The length
    // test also keeps the index in range.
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
  // No key of the message came from a known file, so the refusal stays as it was.
  if (origins.empty()) return st;
  return fail(fmt::format("{} ({})", message, origins));
}

config::ContextBudgets budgets_of(const ContextSettings& c) {
  return {c.context_reserve_tokens, c.context_compact_tail_tokens,
          c.context_compact_max_output_tokens};
}

Status validate(const CliSettings& s, const config::ContextBudgets& budgets, uint64_t max_context) {
  // Budgets and window are parameters rather than read from `s`, so the same rules can be tried on
  // values that are not in force.
  return config::validate_settings(s.generation.max_tokens, s.generation.max_turns,
                                   s.context.context_compact_pct, budgets.context_reserve_tokens,
                                   budgets.context_compact_tail_tokens,
                                   budgets.context_compact_max_output_tokens,
                                   s.tools.edit.fuzzy_threshold, max_context);
}

// The refusal of chosen budgets that do not fit `max_context` beside the others: each
// with its value, and every change that makes them fit at once.
Status context_budgets_check(const CliSettings& s) {
  const uint64_t max_context = s.context.max_context;
  const config::ContextBudgets now = budgets_of(s.context);
  Status st = validate(s, now, max_context);
  // A window of 0 switches off the comparison with it. If the settings are refused even then, the
  // window is not the cause, as with `max_tokens` of 0, and the plain message is the right one.
  if (st || max_context == 0 || !validate(s, now, 0)) return st;
  // Computed without `context_chosen`, so chosen budgets may be lowered too. For a window of
  // 32000, a reserve of 30000 and a tail of 200000 become 8000 and 16000.
  const config::ContextBudgets fitting =
      config::budgets_within(max_context, s.generation.max_tokens, now);
  const std::vector<config::BudgetChange> changes = config::budget_changes(now, fitting);
  // Advice is given only if following it would pass. A window of 1 holds no budgets at all, so it
  // keeps the first refusal.
  if (changes.empty() || !validate(s, fitting, max_context)) return st;
  std::vector<std::string> refused;
  std::vector<std::string> lowered;
  for (const config::BudgetChange& change : changes) {
    refused.push_back(fmt::format("{} ({})", change.name, change.from));
    lowered.push_back(fmt::format("{} to {}", change.name, change.to));
  }
  return failf("{} {} not fit max_context ({}): lower {}, or raise max_context",
               config::sentence_list(refused), refused.size() == 1 ? "does" : "do", max_context,
               config::sentence_list(lowered));
}

}  // namespace

Status check_cli_settings(CliSettings& s) {
  ContextSettings& c = s.context;
  if (c.max_context != 0) {
    // Chosen budgets stay and the others make room. In a window of 32000, a chosen reserve of
    // 12000 leaves 12000 for the tail and 8000 for the summary output.
    const config::ContextBudgets settled = config::budgets_within(
        c.max_context, s.generation.max_tokens, budgets_of(c), s.context_chosen);
    c.context_reserve_tokens = settled.context_reserve_tokens;
    c.context_compact_tail_tokens = settled.context_compact_tail_tokens;
    c.context_compact_max_output_tokens = settled.context_compact_max_output_tokens;
  }
  // Has to follow the settling above: the default reserve of 64000 would otherwise be refused in a
  // window of 60000 that nobody matched it to.
  if (auto st = with_origins(context_budgets_check(s), s); !st) return st;
  if (auto st = config::check_tool_timeout_max(s.tools.tool_timeout_max); !st) return st;
  return config::check_tool_result_max_bytes(s.tool_result_max_bytes);
}

Status check_sandbox_backend(const config::SandboxConfig& sandbox) {
  // A disabled sandbox passes with whatever backend word it has, since the word is not used then.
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
