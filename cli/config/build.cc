/*
 * Flattens the nested front end settings into one `AgentConfig` and wraps it with the session
 * selection, the directories and the prompt. The copy goes field by field and checks nothing, so a
 * new setting needs its own line here or the core keeps its default. The secret mask is built on
 * the way from the same settings, so the config carries the keys to hide along with the key it
 * uses.
 */
#include "cli/config/build.h"

#include <string>
#include <utility>
#include <vector>

#include "core/base/redact.h"
#include "core/config/selection.h"

namespace vesk::cli {

base::SecretMask settings_secret_mask(const CliSettings& s) {
  // Works on a copy, as the settings are const. The key in force is appended without a look at
  // whether `known_keys` already holds it, so the mask may receive it twice.
  std::vector<std::string> keys = s.known_keys;
  keys.push_back(s.provider.api_key);
  return base::SecretMask(std::move(keys));
}

config::RuntimeBuildOptions build_agent_config(const CliSettings& s, const std::string& home_dir,
                                               const std::string& working_dir) {
  config::AgentConfig c;

  const ProviderSettings& p = s.provider;
  c.model = p.model;
  c.api_key = p.api_key;
  c.secrets = settings_secret_mask(s);
  c.base_url = p.base_url;
  c.model_aliases = p.model_aliases;
  c.openai_reasoning_effort = p.openai_reasoning_effort;
  c.openai_include_usage = p.openai_include_usage;
  c.openai_token_param = p.openai_token_param;
  c.openai_tool_choice = p.openai_tool_choice;
  c.openai_extra_body = p.openai_extra_body;
  c.image_input = p.image_input;
  // An unset optional leaves the default list of `AgentConfig` in place, while a list that is set
  // but empty replaces it.
  if (p.vision_models) c.vision_models = *p.vision_models;
  if (p.image) c.image_limits = p.image;

  const GenerationSettings& g = s.generation;
  c.max_tokens = g.max_tokens;
  c.max_turns = g.max_turns;
  c.llm_first_event_timeout = g.llm_first_event_timeout;
  c.llm_idle_timeout = g.llm_idle_timeout;
  c.llm_wait_heartbeat = g.llm_wait_heartbeat;
  c.log_events = g.log_events;
  c.output_format = g.output_format;
  c.verbose = s.verbose;
  c.interactive = s.interactive;

  const ContextSettings& x = s.context;
  c.max_context = x.max_context;
  c.context_compact_pct = x.context_compact_pct;
  c.context_reserve_tokens = x.context_reserve_tokens;
  c.context_compact_tail_tokens = x.context_compact_tail_tokens;
  c.context_compact_max_output_tokens = x.context_compact_max_output_tokens;
  c.context_compact_input_reduction = x.context_compact_input_reduction;

  const ToolsSettings& t = s.tools;
  c.tool_timeout = t.tool_timeout;
  c.tool_timeout_max = t.tool_timeout_max;
  c.sub_agent_timeout = t.sub_agent_timeout;
  c.tool_result_max_bytes = s.tool_result_max_bytes;
  c.file_write_max_bytes = s.file_write_max_bytes;
  c.max_search_files = t.max_search_files;
  c.max_search_results = t.max_search_results;
  c.enabled_tools = t.enabled_tools;
  c.skills = t.skills;
  c.approval_mode = t.approval_mode;
  c.approval = t.approval;
  c.edit_mode = t.edit.mode;
  c.edit_fuzzy_match = t.edit.fuzzy_match;
  c.edit_fuzzy_threshold = t.edit.fuzzy_threshold;
  c.edit_enforce_seen_lines = t.edit.enforce_seen_lines;
  c.signal_policy = s.signal.policy;
  c.sandbox = s.sandbox;
  c.sandbox_python = s.sandbox_python;

  c.mission = s.mission;
  c.mission_text = s.mission_text;

  config::RuntimeBuildOptions options;
  options.agent_config = std::move(c);
  options.session_selection = config::text_source_from_setting(s.session, s.continue_session);
  // Set in every case, also when the selection falls back to a new session.
  options.selection_given = true;
  options.home_dir = home_dir;
  options.working_dir = working_dir;
  options.prompt = config::non_empty_text(s.prompt);
  // Taken from the converted prompt and not from `s.prompt`, so a blank prompt counts as not
  // given.
  options.prompt_given = options.prompt.has_value();
  return options;
}

}  // namespace vesk::cli
