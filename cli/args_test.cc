#include "cli/args.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vesk::cli {
namespace {

Result<ParsedArgs> parse(std::vector<std::string> args) { return parse_args(args); }

TEST(ArgsTest, FlagsSetValuesAndMarks) {
  auto p = parse({"-m", "pro", "--api-key", "k", "--base-url", "http://x", "--print",
                  "--edit-mode", "Replace", "--edit-fuzzy-threshold", "0.5", "--skill", "x",
                  "--skill", "x", "--skill", "y", "--session=  named ", "do it"});
  ASSERT_TRUE(p.has_value()) << p.error().message();
  const CliSettings& s = p->settings;
  EXPECT_EQ(s.provider.model, "pro");
  EXPECT_TRUE(s.given.model && s.given.api_key && s.given.base_url && s.given.output_format);
  EXPECT_EQ(s.generation.output_format, config::OutputFormat::StreamJson);
  EXPECT_EQ(s.tools.edit.mode, config::EditMode::Replace);
  EXPECT_DOUBLE_EQ(s.tools.edit.fuzzy_threshold, 0.5);
  EXPECT_EQ(s.tools.skills, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(s.session, "named");
  EXPECT_EQ(s.prompt, "do it");
  EXPECT_FALSE(s.given.enabled_tools);
}

TEST(ArgsTest, RouterAndPrefabForms) {
  auto off = parse({"--router=OFF"});
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->settings.router.has_value());
  auto bare = parse({"--router", "--prefab", "--tui=inline"});
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->settings.router, "flash");
  EXPECT_EQ(bare->settings.prefab, "default");
  EXPECT_EQ(bare->settings.tui, TuiMode::Inline);
}

TEST(ArgsTest, ArgumentsThatAreNotTextAreRefusedWithoutEchoingThem) {
  const std::string bad = "k\xff\xfe";
  const std::vector<std::vector<std::string>> lines = {
      {bad},
      {"-m", bad},
      {"--session", bad},
      {"--skill", bad},
      {"--api-key", bad, "task"},
      {"--help", bad},
  };
  for (const auto& line : lines) {
    auto p = parse(line);
    ASSERT_FALSE(p) << line.size();
    const size_t at = std::find(line.begin(), line.end(), bad) - line.begin() + 1;
    EXPECT_EQ(p.error().message(), "argument " + std::to_string(at) + " is not valid UTF-8");
  }
}

TEST(ArgsTest, ReexecMovesTheKeyOutOfTheArgumentList) {
  std::vector<std::string> args = {"--api-key", "secret", "-m", "pro", "task"};
  ReexecArgs r = reexec_arguments(args);
  EXPECT_EQ(r.args, (std::vector<std::string>{"-m", "pro", "task"}));
  EXPECT_EQ(r.api_key, "secret");

  CliSettings s = default_cli_settings();
  apply_inherited_api_key(s, env_from_map({{kInheritedApiKeyVar, "secret"}}));
  EXPECT_EQ(s.provider.api_key, "secret");
  EXPECT_TRUE(s.given.api_key);
}

}  // namespace
}  // namespace vesk::cli
