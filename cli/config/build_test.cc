#include "cli/config/build.h"

#include <gtest/gtest.h>

#include "cli/config/layering.h"

namespace vesk::cli {
namespace {

using config::SessionSelection;

TEST(BuildAgentConfig, CopiesSettingsAndKeepsInternalThresholds) {
  CliSettings s = default_cli_settings();
  s.provider.model = "pro";
  s.provider.api_key = "k";
  s.provider.model_aliases = {{"a", "b"}};
  s.provider.openai_reasoning_effort.reset();
  s.provider.image.emplace().detail = config::ImageDetail::Low;
  s.provider.image_input = config::ImageInputOverride::off();
  s.generation.max_tokens = 4000;
  s.context.max_context = 0;
  s.tools.approval = {{"Bash", config::ApprovalDecision::Deny}};
  s.tools.skills = {"b", "a"};
  s.tools.edit.mode = config::EditMode::Replace;
  s.signal.policy = config::SignalPolicy::Evidence;
  s.sandbox.enabled = true;
  s.sandbox_python.timeout = 5;
  s.tool_result_max_bytes = 77;
  s.verbose = s.interactive = true;
  s.mission = "m.md";

  const auto options = build_agent_config(s, "/home/u", "/work");
  const config::AgentConfig& c = options.agent_config;
  EXPECT_EQ(c.model, "pro");
  EXPECT_EQ(c.api_key, "k");
  EXPECT_EQ(c.model_aliases, s.provider.model_aliases);
  EXPECT_FALSE(c.openai_reasoning_effort.has_value());
  EXPECT_EQ(c.image_limits, s.provider.image);
  EXPECT_EQ(c.image_input, config::ImageInputOverride::off());
  EXPECT_EQ(c.vision_models, std::vector<std::string>{"deepseek-v4-flash-vision-exp"});
  EXPECT_EQ(c.max_tokens, 4000);
  EXPECT_EQ(c.max_context, 0u);
  EXPECT_EQ(c.skills, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(c.signal_policy, config::SignalPolicy::Evidence);
  EXPECT_TRUE(c.sandbox.enabled);
  EXPECT_TRUE(c.verbose);
  EXPECT_TRUE(c.interactive);
  EXPECT_EQ(c.mission, "m.md");
  EXPECT_EQ(c.belief_window, 16u);
  EXPECT_EQ(c.edit_loop_severity[2], 0.9);
  EXPECT_EQ(options.home_dir, "/home/u");
  EXPECT_EQ(options.working_dir, "/work");

  const config::ToolSettings t = config::build_tool_settings(c);
  EXPECT_EQ(t.edit_mode, config::EditMode::Replace);
  EXPECT_EQ(t.tool_result_max_bytes, 77u);
  EXPECT_EQ(t.sandbox_python.timeout, 5u);
  EXPECT_EQ(t.approval, s.tools.approval);
}

TEST(BuildAgentConfig, VisionModelsOnlyWhenSet) {
  CliSettings s = default_cli_settings();
  ASSERT_TRUE(apply_env_layer(s, env_from_map({{"VESK_VISION_MODELS", ""}})).has_value());
  EXPECT_TRUE(build_agent_config(s, "", "").agent_config.vision_models.empty());
}

TEST(BuildAgentConfig, SessionSelectionAndPrompt) {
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
    EXPECT_TRUE(o.selection_given);
  }
  CliSettings s = default_cli_settings();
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

TEST(DecideInteractive, FlagPromptTerminalAndOutput) {
  CliSettings s = default_cli_settings();
  EXPECT_TRUE(decide_interactive(s, true));
  EXPECT_FALSE(decide_interactive(s, false));
  s.prompt = "hi";
  EXPECT_FALSE(decide_interactive(s, true));
  s.interactive = true;  // -i
  EXPECT_TRUE(decide_interactive(s, false));
  CliSettings json = default_cli_settings();
  json.generation.output_format = config::OutputFormat::StreamJson;
  EXPECT_FALSE(decide_interactive(json, true));
  CliSettings sdk = default_cli_settings();
  sdk.agent_jsonl = true;
  EXPECT_FALSE(decide_interactive(sdk, true));
}

}  // namespace
}  // namespace vesk::cli
