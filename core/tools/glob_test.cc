#include "core/tools/glob.h"

#include <gtest/gtest.h>

namespace vesk::tools {
namespace {

struct GlobCase {
  const char* pattern;
  const char* path;
  bool matches;
};

TEST(GlobTest, MatchesPathsInGitignoreSyntax) {
  const GlobCase cases[] = {
      // No slash: the name at any depth; `*` and `?` stay within a component.
      {"*.rs", "main.rs", true},
      {"*.rs", "src/deep/lib.rs", true},
      {"*.rs", "src/lib.rsx", false},
      {"?.c", "a.c", true},
      {"?.c", "ab.c", false},
      {"a?b", "a/b", false},
      // A leading or middle slash anchors to the base directory.
      {"src/*.rs", "src/a.rs", true},
      {"src/*.rs", "src/x/a.rs", false},
      {"src/*.rs", "lib/src/a.rs", false},
      {"/top.txt", "top.txt", true},
      {"/top.txt", "sub/top.txt", false},
      // `**` as a whole component crosses directories; elsewhere it is a plain star.
      {"**/tmp", "tmp", true},
      {"**/tmp", "a/b/tmp", true},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "ab", false},
      {"a/**", "a/x/y", true},
      {"a/**", "a", false},
      {"**", "any/thing", true},
      {"a**b", "axxb", true},
      {"a**b", "a/b", false},
      // Classes: ranges, negation, POSIX names, a leading ']' and never the separator.
      {"[ab]*.c", "bz.c", true},
      {"[ab]*.c", "cz.c", false},
      {"[!ab].c", "c.c", true},
      {"[!ab].c", "a.c", false},
      {"[^a].c", "a.c", false},
      {"x[!a]y", "x/y", false},
      {"[a-c]1", "b1", true},
      {"[a-c]1", "d1", false},
      {"[[:digit:]]x", "7x", true},
      {"[]]", "]", true},
      // Alternatives, nested too; escapes make metacharacters literal.
      {"*.{c,h}", "x.h", true},
      {"*.{c,h}", "x.cc", false},
      {"{src,lib/{a,b}}/*.rs", "lib/b/m.rs", true},
      {"\\*.txt", "*.txt", true},
      {"\\*.txt", "a.txt", false},
      {"a+b(c).txt", "a+b(c).txt", true},
      {"caf\xc3\xa9.md", "caf\xc3\xa9.md", true},
      {"?", "\xc3", true},  // bytes, as git matches them
  };
  for (const auto& c : cases) {
    auto m = GlobMatcher::compile(c.pattern);
    ASSERT_TRUE(m) << c.pattern << ": " << m.error().message();
    EXPECT_EQ(m->matches_path(c.path), c.matches) << c.pattern << " vs " << c.path;
  }
}

TEST(GlobTest, NegationDirectoryOnlyAndLiteralBracesInIgnoreFiles) {
  auto neg = GlobMatcher::compile("!build/");
  ASSERT_TRUE(neg);
  EXPECT_TRUE(neg->negated());
  EXPECT_TRUE(neg->dir_only());
  EXPECT_TRUE(neg->matches_path("x/build"));

  auto literal = GlobMatcher::compile("{a,b}", GlobSyntax{.alternates = false});
  ASSERT_TRUE(literal);
  EXPECT_TRUE(literal->matches_path("{a,b}"));
  EXPECT_FALSE(literal->matches_path("a"));
}

TEST(GlobTest, ReportsFaults) {
  const std::pair<const char*, const char*> cases[] = {
      {"a[bc", "unclosed character class; missing ']'"},
      {"[z-a]", "invalid range; 'z' > 'a'"},
      {"x\\", "dangling '\\'"},
      {"{a,b", "unclosed alternate group; missing '}'"},
      {"a}", "unopened alternate group; missing '{'"},
      {"/", "empty pattern"},
  };
  for (const auto& [pattern, message] : cases) {
    auto m = GlobMatcher::compile(pattern);
    ASSERT_FALSE(m) << pattern;
    EXPECT_EQ(m.error().message(), message) << pattern;
  }
}

}  // namespace
}  // namespace vesk::tools
