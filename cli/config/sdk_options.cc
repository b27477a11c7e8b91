/*
 * Copies the options present in an SDK request into the settings record and leaves a field alone
 * when its option is absent. Two bookkeeping members move along with the values: the marks of
 * explicitly chosen context budgets, and the map that tells which file a limit came from. No range
 * is checked here; a value lands as given, and the later settings checks depend on both members
 * agreeing with the values.
 */
#include "cli/config/sdk_options.h"

#include "cli/config/settings.h"

#include <string>
#include <string_view>

namespace vesk::cli {
namespace {

// T is deduced from both arguments, so an option whose type differs from its field's fails to
// compile instead of being converted silently.
template <class T>
void replace_if(T& target, const std::optional<T>& value) {
  if (value) target = *value;
}

}  // namespace

void apply_sdk_options(const SdkSettingOptions& o, CliSettings& s) {
  replace_if(s.provider.model, o.model);

  replace_if(s.generation.max_tokens, o.max_tokens);
  replace_if(s.generation.max_turns, o.max_turns);
  replace_if(s.generation.llm_first_event_timeout, o.llm_first_event_timeout);
  replace_if(s.generation.llm_idle_timeout, o.llm_idle_timeout);
  replace_if(s.generation.llm_wait_heartbeat, o.llm_wait_heartbeat);

  replace_if(s.context.max_context, o.max_context);
  replace_if(s.context.context_compact_pct, o.context_compact_pct);
  replace_if(s.context.context_reserve_tokens, o.context_reserve_tokens);
  replace_if(s.context.context_compact_tail_tokens, o.context_compact_tail_tokens);
  replace_if(s.context.context_compact_max_output_tokens, o.context_compact_max_output_tokens);
  replace_if(s.context.context_compact_input_reduction, o.context_compact_input_reduction);
  config::ChosenBudgets& chosen = s.context_chosen;
  // Or-ing keeps a mark that an earlier layer set; plain assignment would clear it whenever the
  // request leaves the budget out.
  chosen.context_reserve_tokens |= o.context_reserve_tokens.has_value();
  chosen.context_compact_tail_tokens |= o.context_compact_tail_tokens.has_value();
  chosen.context_compact_max_output_tokens |= o.context_compact_max_output_tokens.has_value();
  // The request's own limits come from no settings file.
  const auto from_request = [&s](bool set, std::string_view key) {
    // A stale entry would make a refused request value be blamed on a settings file. Erasing a key
    // that has no entry does nothing.
    if (set) s.limit_origins.erase(std::string(key));
  };
  from_request(o.max_tokens.has_value(), "max_tokens");
  from_request(o.max_turns.has_value(), "max_turns");
  from_request(o.max_context.has_value(), "max_context");
  from_request(o.context_compact_pct.has_value(), "context_compact_pct");
  from_request(o.context_reserve_tokens.has_value(), "context_reserve_tokens");
  from_request(o.context_compact_tail_tokens.has_value(), "context_compact_tail_tokens");
  from_request(o.context_compact_max_output_tokens.has_value(), "context_compact_max_output_tokens");
  from_request(o.edit_fuzzy_threshold.has_value(), "edit_fuzzy_threshold");

  replace_if(s.tools.tool_timeout, o.tool_timeout);
  replace_if(s.tools.tool_timeout_max, o.tool_timeout_max);
  replace_if(s.tools.sub_agent_timeout, o.sub_agent_timeout);
  // The field is itself optional, so replace_if could not deduce one T. A present but empty list
  // is stored and stays distinct from unset, which means every tool.
  if (o.enabled_tools) s.tools.enabled_tools = *o.enabled_tools;
  replace_if(s.tools.edit.mode, o.edit_mode);
  replace_if(s.tools.edit.fuzzy_match, o.edit_fuzzy_match);
  replace_if(s.tools.edit.fuzzy_threshold, o.edit_fuzzy_threshold);
  replace_if(s.tools.edit.enforce_seen_lines, o.edit_enforce_seen_lines);
  if (o.skills && !s.given.skills) s.tools.skills = *o.skills;

  replace_if(s.verbose, o.verbose);
  if (o.stream_events && !*o.stream_events) {
    s.generation.output_format = config::OutputFormat::Human;
  }

  const std::optional<std::string>& session = o.session_id ? o.session_id : o.option_session_id;
  if (session && !session->empty()) s.session = *session;

  if (o.mission) s.mission_text = *o.mission;
  replace_if(s.signal.policy, o.signal_policy);
}

}  // namespace vesk::cli
