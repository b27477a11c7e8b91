/*
 * Tests the way from front end settings to the core's runtime settings, and the choice between
 * interactive and one-shot runs. Most cases start from `default_cli_settings`, change some fields,
 * call `build_agent_config` and compare the result with the settings they began from. Two tests go
 * one step further and pass the config to `build_tool_settings`, so that a value lost on the
 * second hop shows too. The others cover what is converted rather than copied: the vision model
 * list, the session selection and the prompt.
 */
#include "cli/config/build.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/config/layering.h"

namespace vesk::cli {
namespace {

using config::SessionSelection;

// Uses a few sample values from each settings group, together with fields that the conversion must
// leave alone.
TEST(BuildAgentConfig, CopiesSettingsAndKeepsInternalThresholds) {
  CliSettings s = default_cli_settings();
  s.provider.model = "pro";
  s.provider.api_key = "k";
  s.provider.model_aliases = {{"a", "b"}};
  // An empty optional has to arrive empty and not turn into a value on the way.
  s.provider.openai_reasoning_effort.reset();
  // `emplace` makes the optional hold a value first, since a field can only be set on limits that
  // exist.
  s.provider.image.emplace().detail = config::ImageDetail::Low;
  s.provider.image_input = config::ImageInputOverride::off();
  s.generation.max_tokens = 4000;
  s.context.max_context = 0;
  s.tools.approval = {{"Bash", config::ApprovalDecision::Deny}};
  // Out of alphabetical order on purpose of the check below: the list must arrive in the order
  // given, not sorted.
  s.tools.skills = {"b", "a"};
  s.tools.edit.mode = config::EditMode::Replace;
  s.signal.policy = config::SignalPolicy::Evidence;
  s.sandbox.enabled = true;
  s.sandbox_python.timeout = 5;
  s.tool_result_max_bytes = 77;
  s.verbose = s.interactive = true;
  s.mission = "m.md";

  const auto options = build_agent_config(s, "/home/u", "/srv");
  const config::AgentConfig& c = options.agent_config;
  EXPECT_EQ(c.model, "pro");
  EXPECT_EQ(c.api_key, "k");
  EXPECT_EQ(c.model_aliases, s.provider.model_aliases);
  EXPECT_FALSE(c.openai_reasoning_effort.has_value());
  EXPECT_EQ(c.image_limits, s.provider.image);
  EXPECT_EQ(c.image_input, config::ImageInputOverride::off());
  // The test sets no vision models, so this is the default list coming through.
  EXPECT_EQ(c.vision_models, std::vector<std::string>{"deepseek-v4-flash-vision-exp"});
  EXPECT_EQ(c.max_tokens, 4000);
  // A window of 0 is carried over as it is; the conversion neither replaces it nor derives the
  // budgets from it.
  EXPECT_EQ(c.max_context, 0u);
  EXPECT_EQ(c.skills, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(c.signal_policy, config::SignalPolicy::Evidence);
  EXPECT_TRUE(c.sandbox.enabled);
  EXPECT_TRUE(c.verbose);
  EXPECT_TRUE(c.interactive);
  EXPECT_EQ(c.mission, "m.md");
  // `build_agent_config` has no line that writes these two fields, so they show that the config
  // starts from its own defaults.
  EXPECT_EQ(c.belief_window, 16u);
  EXPECT_EQ(c.edit_loop_severity[2], 0.9);
  EXPECT_EQ(options.home_dir, "/home/u");
  EXPECT_EQ(options.working_dir, "/srv");

  // The tool settings are built from the config alone, so a value can only match here if it
  // survived both steps.
  const config::ToolSettings t = config::build_tool_settings(c);
  EXPECT_EQ(t.edit_mode, config::EditMode::Replace);
  EXPECT_EQ(t.tool_result_max_bytes, 77u);
  EXPECT_EQ(t.sandbox_python.timeout, 5u);
  EXPECT_EQ(t.approval, s.tools.approval);
}

// Every settings field set away from its default must arrive in AgentConfig, and
// every tool setting from there in ToolSettings; a field left out keeps its default
// and fails its line.
TEST(BuildAgentConfig, EveryFieldArrives) {
  using namespace config;
  CliSettings s = default_cli_settings();
  ProviderSettings& p = s.provider;
  p.model = "pro";
  p.api_key = "k";
  p.base_url = "http://x";
  p.model_aliases = {{"a", "b"}};
  p.openai_reasoning_effort = "low";
  p.openai_include_usage = false;
  p.openai_token_param = TokenParam::MaxCompletionTokens;
  p.openai_tool_choice = std::make_shared<const nlohmann::json>("auto");
  p.openai_extra_body = {{"f", std::make_shared<const nlohmann::json>(1)}};
  p.image_input = ImageInputOverride::off();
  p.vision_models = std::vector<std::string>{"v"};
  p.image.emplace().max_pixels = 7;
  // Aggregate values follow the declaration order of the members, so inserting or moving a member
  // shifts what each number sets. The numbers within a group differ, so two fields swapped in the
  // copy fail their lines.
  s.generation = {1, 2, 3, 4, 5, false, OutputFormat::StreamJson};
  s.context = {9, 50, 10, 11, 12, true};
  ToolsSettings& t = s.tools;
  t.approval_mode = ApprovalMode::Write;
  t.approval = {{"Bash", ApprovalDecision::Deny}};
  t.enabled_tools = std::vector<std::string>{"Read"};
  t.skills = {"s"};
  t.tool_timeout = 13;
  t.tool_timeout_max = 14;
  t.sub_agent_timeout = 15;
  t.max_search_files = 16;
  t.max_search_results = 17;
  // Each of the four differs from its default, which the second expectation of the macro below
  // demands.
  t.edit = {EditMode::Replace, false, 0.5, true};
  s.signal.policy = SignalPolicy::Restart;
  s.sandbox.max_pids = 3;
  s.sandbox_python.timeout = 4;
  s.tool_result_max_bytes = 18;
  s.file_write_max_bytes = 19;
  s.mission = "m.md";
  s.mission_text = "text";
  s.verbose = s.interactive = true;

  // The two directories are left empty because they go into the options and not into
  // `AgentConfig`.
  const AgentConfig c = build_agent_config(s, "", "").agent_config;
  const AgentConfig defaults;
// The first expectation catches a missing or crossed copy. The second guards the test itself: if a
// sample value equalled the default, the first would pass even with the copy line gone. A new
// setting therefore needs both a sample value above that is not its default and a line below.
// `#field` puts the field's name into the failure message.
#define ARRIVES(field, from)                \
  EXPECT_EQ(c.field, from) << #field;       \
  EXPECT_NE(c.field, defaults.field) << #field " is still its default"
  ARRIVES(model, p.model);
  ARRIVES(api_key, p.api_key);
  ARRIVES(base_url, p.base_url);
  ARRIVES(model_aliases, p.model_aliases);
  ARRIVES(openai_reasoning_effort, p.openai_reasoning_effort);
  ARRIVES(openai_include_usage, p.openai_include_usage);
  ARRIVES(openai_token_param, p.openai_token_param);
  ARRIVES(openai_tool_choice, p.openai_tool_choice);
  ARRIVES(openai_extra_body, p.openai_extra_body);
  ARRIVES(image_input, p.image_input);
  // Dereferenced because the settings hold an optional list and the config a plain one. The image
  // limits on the next line are compared as the optional they stay.
  ARRIVES(vision_models, *p.vision_models);
  ARRIVES(image_limits, p.image);
  ARRIVES(max_tokens, s.generation.max_tokens);
  ARRIVES(max_turns, s.generation.max_turns);
  ARRIVES(llm_first_event_timeout, s.generation.llm_first_event_timeout);
  ARRIVES(llm_idle_timeout, s.generation.llm_idle_timeout);
  ARRIVES(llm_wait_heartbeat, s.generation.llm_wait_heartbeat);
  ARRIVES(log_events, s.generation.log_events);
  ARRIVES(output_format, s.generation.output_format);
  ARRIVES(verbose, s.verbose);
  ARRIVES(interactive, s.interactive);
  ARRIVES(max_context, s.context.max_context);
  ARRIVES(context_compact_pct, s.context.context_compact_pct);
  ARRIVES(context_reserve_tokens, s.context.context_reserve_tokens);
  ARRIVES(context_compact_tail_tokens, s.context.context_compact_tail_tokens);
  ARRIVES(context_compact_max_output_tokens, s.context.context_compact_max_output_tokens);
  ARRIVES(context_compact_input_reduction, s.context.context_compact_input_reduction);
  ARRIVES(tool_timeout, t.tool_timeout);
  ARRIVES(tool_timeout_max, t.tool_timeout_max);
  ARRIVES(sub_agent_timeout, t.sub_agent_timeout);
  ARRIVES(tool_result_max_bytes, s.tool_result_max_bytes);
  ARRIVES(file_write_max_bytes, s.file_write_max_bytes);
  ARRIVES(max_search_files, t.max_search_files);
  ARRIVES(max_search_results, t.max_search_results);
  ARRIVES(enabled_tools, t.enabled_tools);
  ARRIVES(skills, t.skills);
  ARRIVES(approval_mode, t.approval_mode);
  ARRIVES(approval, t.approval);
  ARRIVES(edit_mode, t.edit.mode);
  ARRIVES(edit_fuzzy_match, t.edit.fuzzy_match);
  ARRIVES(edit_fuzzy_threshold, t.edit.fuzzy_threshold);
  ARRIVES(edit_enforce_seen_lines, t.edit.enforce_seen_lines);
  ARRIVES(signal_policy, s.signal.policy);
  ARRIVES(sandbox, s.sandbox);
  ARRIVES(sandbox_python, s.sandbox_python);
  ARRIVES(mission, s.mission);
  ARRIVES(mission_text, s.mission_text);
#undef ARRIVES

  const ToolSettings ts = build_tool_settings(c);
  const ToolSettings tool_defaults;
// Defined anew for the second hop: `from` now names a field of `c`, not a whole expression. As the
// lines above have tied `c` to the settings, a match here ties the tool settings to them as well.
#define ARRIVES(field, from)                 \
  EXPECT_EQ(ts.field, c.from) << #field;     \
  EXPECT_NE(ts.field, tool_defaults.field) << #field " is still its default"
  ARRIVES(sandbox_python, sandbox_python);
  ARRIVES(enabled_tools, enabled_tools);
  ARRIVES(tool_result_max_bytes, tool_result_max_bytes);
  ARRIVES(file_write_max_bytes, file_write_max_bytes);
  ARRIVES(edit_fuzzy_threshold, edit_fuzzy_threshold);
  ARRIVES(max_search_files, max_search_files);
  ARRIVES(max_search_results, max_search_results);
  ARRIVES(approval, approval);
  ARRIVES(tool_timeout, tool_timeout);
  ARRIVES(tool_timeout_max, tool_timeout_max);
  ARRIVES(sub_agent_timeout, sub_agent_timeout);
  ARRIVES(edit_mode, edit_mode);
  ARRIVES(edit_fuzzy_match, edit_fuzzy_match);
  ARRIVES(edit_enforce_seen_lines, edit_enforce_seen_lines);
  ARRIVES(approval_mode, approval_mode);
#undef ARRIVES
}

// The first test shows that the default list holds one model. The list here comes out empty, so a
// list set by the environment layer counts as set even without entries and replaces that default.
TEST(BuildAgentConfig, VisionModelsOnlyWhenSet) {
  CliSettings s = default_cli_settings();
  // An assertion and not an expectation: if the layer were refused, the line below would judge
  // settings that never took the value.
  ASSERT_TRUE(apply_env_layer(s, env_from_map({{"VESK_VISION_MODELS", ""}})).has_value());
  EXPECT_TRUE(build_agent_config(s, "", "").agent_config.vision_models.empty());
}

TEST(BuildAgentConfig, SessionSelectionAndPrompt) {
  // A name is trimmed, so " name " selects "name". A name of nothing but spaces and tabs counts as
  // none, and without `continue_session` the result is a new session.
  const struct {
    const char* session;
    bool continue_session;
    SessionSelection expected;
  } cases[] = {{" name ", false, SessionSelection::named("name")},
               {"", true, SessionSelection::most_recent()},
               {"", false, SessionSelection::new_session()},
               {" \t ", false, SessionSelection::new_session()}};
  for (const auto& c : cases) {
    CliSettings s = default_cli_settings();
    s.session = c.session;
    s.continue_session = c.continue_session;
    const auto o = build_agent_config(s, "", "");
    EXPECT_EQ(o.session_selection, c.expected) << c.session;
    // Holds for each row, also where the selection is only the fallback.
    EXPECT_TRUE(o.selection_given);
  }
  CliSettings s = default_cli_settings();
  // Blankness is judged on the trimmed text, but the text itself is passed on untouched: "   "
  // gives no prompt, while " do it " keeps both its outer spaces.
  s.prompt = "   ";
  auto o = build_agent_config(s, "", "");
  EXPECT_FALSE(o.prompt.has_value());
  EXPECT_FALSE(o.prompt_given);
  s.prompt = " do it ";
  o = build_agent_config(s, "", "");
  EXPECT_EQ(o.prompt, " do it ");
  EXPECT_TRUE(o.prompt_given);
  EXPECT_EQ(o.agent_config.prompt, "");  // the prompt travels in the options only
}

}  // namespace
}  // namespace vesk::cli

namespace vesk::cli {
namespace {

// The second argument tells whether a terminal is there. Without the flag, a run is interactive
// only with that terminal, no prompt and neither of the two machine-readable outputs tested at the
// end.
TEST(DecideInteractive, FlagPromptTerminalAndOutput) {
  CliSettings s = default_cli_settings();
  EXPECT_TRUE(decide_interactive(s, true));
  EXPECT_FALSE(decide_interactive(s, false));
  s.prompt = "hi";
  EXPECT_FALSE(decide_interactive(s, true));
  // The prompt "hi" is still set and the terminal argument is false, so this shows the flag
  // winning over both.
  s.interactive = true;  // -i
  EXPECT_TRUE(decide_interactive(s, false));
  // Fresh settings, so that the output format is the only difference from the first case, which
  // was interactive.
  CliSettings json = default_cli_settings();
  json.generation.output_format = config::OutputFormat::StreamJson;
  EXPECT_FALSE(decide_interactive(json, true));
  CliSettings sdk = default_cli_settings();
  sdk.agent_jsonl = true;
  EXPECT_FALSE(decide_interactive(sdk, true));
}

}  // namespace
}  // namespace vesk::cli
