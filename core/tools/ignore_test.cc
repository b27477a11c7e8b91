/*
 * Checks the verdicts of parsed ignore rules, the override glob and the lookup of the global git
 * excludes file. The first two work on text in memory. The lookup test writes configuration files
 * into a temporary home step by step, so its checks depend on their order.
 */
#include "core/tools/ignore.h"

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace vesk::tools {
namespace {

using test_support::TempDir;
using test_support::write_file;

TEST(IgnoreRulesTest, LastMatchingLineWins) {
  // `[bad` never closes its class and must be skipped without disturbing the other rules. The
  // escaped space after `kept` belongs to the name, so `kept ` matches and `kept` does not.
  auto rules = IgnoreRules::parse(
      "# comment\n"
      "\n"
      "*.log\n"
      "!keep.log\n"
      "build/\n"
      "trailing   \n"
      "kept\\ \n"
      "\\#hash\n"
      "\\!bang\r\n"
      "/anchored\n"
      "{a,b}\n"
      "[bad\n");
  struct Case {
    const char* rel;
    bool is_dir;
    IgnoreMatch want;
  } cases[] = {
      {"x.log", false, IgnoreMatch::Ignore},
      {"d/keep.log", false, IgnoreMatch::Whitelist},
      {"build", true, IgnoreMatch::Ignore},
      {"build", false, IgnoreMatch::None},  // directory-only rule
      {"trailing", false, IgnoreMatch::Ignore},
      {"kept ", false, IgnoreMatch::Ignore},
      {"kept", false, IgnoreMatch::None},
      {"#hash", false, IgnoreMatch::Ignore},
      {"!bang", false, IgnoreMatch::Ignore},
      {"anchored", false, IgnoreMatch::Ignore},
      {"d/anchored", false, IgnoreMatch::None},
      {"{a,b}", false, IgnoreMatch::Ignore},
      {"a", false, IgnoreMatch::None},
      {"comment", false, IgnoreMatch::None},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rules->match(c.rel, c.is_dir), c.want) << c.rel << (c.is_dir ? "/" : "");
  EXPECT_TRUE(IgnoreRules::parse("# only a comment\n\n")->empty());
  // A byte-order mark is no part of the first rule.
  EXPECT_EQ(IgnoreRules::parse("\xEF\xBB\xBF*.bomlog\n")->match("a.bomlog", false),
            IgnoreMatch::Ignore);
}

TEST(OverrideGlobTest, PlainKeepsMatchesNegatedExcludes) {
  auto keep = OverrideGlob::compile("*.rs");
  ASSERT_TRUE(keep);
  // A glob without a slash matches at any depth, so `*.rs` covers src/a.rs.
  EXPECT_TRUE(keep->keeps("src/a.rs", false));
  EXPECT_FALSE(keep->keeps("src/a.md", false));
  EXPECT_TRUE(keep->keeps("src", true));  // directories are still entered

  auto drop = OverrideGlob::compile("!*.md");
  ASSERT_TRUE(drop);
  EXPECT_FALSE(drop->keeps("doc/a.md", false));
  EXPECT_TRUE(drop->keeps("doc/a.rs", false));
  auto drop_dir = OverrideGlob::compile("!vendor");
  ASSERT_TRUE(drop_dir);
  EXPECT_FALSE(drop_dir->keeps("vendor", true));

  // An unclosed class is reported as an error here, whereas an ignore file just loses that line.
  EXPECT_FALSE(OverrideGlob::compile("src/[a"));
}

TEST(GlobalGitExcludesTest, ConfigSettingThenDefaultLocation) {
  TempDir home;
  const std::string h = home.path().string();
  // Has to run before the writes below: with no configuration in the home directory the default
  // location is returned, even though no such file was created.
  EXPECT_EQ(global_git_excludes_path(h, ""), h + "/.config/git/ignore");
  EXPECT_EQ(global_git_excludes_path(h, "/xdg"), "/xdg/git/ignore");
  EXPECT_EQ(global_git_excludes_path("", ""), std::nullopt);

  write_file(home.path() / ".config/git/config", "[core]\n\texcludesFile = /from/xdg\n");
  EXPECT_EQ(global_git_excludes_path(h, ""), "/from/xdg");
  // ~/.gitconfig is read after the XDG file and wins.
  write_file(home.path() / ".gitconfig",
             "[user]\n  excludesfile = /not/core\n[core]\n  ExcludesFile = \"~/my ignore\" ; x\n");
  // The value under [user] is skipped, the text after the closing quote is dropped, and the tilde
  // becomes the home path. The key's different capitals show that its case does not matter.
  EXPECT_EQ(global_git_excludes_path(h, ""), h + "/my ignore");
}

}  // namespace
}  // namespace vesk::tools
