// git's configuration syntax as the sandbox reads it, checked against what git itself
// reads from the same texts where git is installed.

#include "core/tools/git_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/results.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace vesk::tools {
namespace {

namespace fs = std::filesystem;

// The last value of `section.key` (no subsection) in `text`, as this reader gives it.
std::optional<std::string> last_value(std::string_view text, std::string_view section,
                                      std::string_view key) {
  const auto entries = parse_git_config(text);
  if (!entries) return std::nullopt;
  std::optional<std::string> out;
  for (const GitConfigEntry& e : *entries) {
    if (e.section == section && e.subsection.empty() && e.key == key) out = e.value;
  }
  return out;
}

struct ValueCase {
  std::string text;
  std::optional<std::string> worktree;  // nothing: no value, or a text git refuses
};

const ValueCase kValueCases[] = {
    {"[core]\n\tworktree = ../../../sub\n", "../../../sub"},
    {"[core] worktree = \"a b\"  c\\\n d # comment\n", "a b  c d"},
    {"[Core]\n  WorkTree=first\n[core]\nworktree = last", "last"},
    {"key = outside\n[core]\r\n\tworktree = crlf\r\n", "crlf"},
    {"\xEF\xBB\xBF[core]\nworktree = \"x;#y\" ; gone\n", "x;#y"},
    {"[core]\nworktree = tab\\there\\\\\\\"\n", "tab\there\\\""},
    // git stops at a NUL: what follows it on the line is no part of the value.
    {std::string("[core]\nworktree = ht\0tps://x/ # c\n", 34), "ht"},
    // Another section's key, a subsection, the older subsection form.
    {"[core \"x\"]\nworktree = a\n[core.y]\nworktree = b\n[other]\nworktree = c\n",
     std::nullopt},
    // Texts git refuses as a whole.
    {"[core]\nworktree = \"open\n", std::nullopt},
    {"[core]\nworktree = bad\\escape\n", std::nullopt},
    {"[core\nworktree = x\n", std::nullopt},
    {"[core]\n9key = x\nworktree = y\n", std::nullopt},
    {"[core]\nworktree x\n", std::nullopt},
    {"[]\nworktree = x\n", std::nullopt},
};

TEST(GitConfigTest, ValuesAreReadAsGitReadsThem) {
  for (const ValueCase& k : kValueCases) {
    SCOPED_TRACE(k.text);
    EXPECT_EQ(last_value(k.text, "core", "worktree"), k.worktree);
  }
}

// The same texts through git, where it is installed: the reader agrees with it.
TEST(GitConfigTest, GitReadsTheSameValues) {
  if (!fs::exists("/usr/bin/git")) GTEST_SKIP() << "git is not installed";
  test_support::TempDir dir("vesk-git-config");
  const fs::path file = dir.path() / "config";
  for (const ValueCase& k : kValueCases) {
    SCOPED_TRACE(k.text);
    test_support::write_file(file, k.text);
    auto got = test_support::run_program(
        {"/usr/bin/git", "config", "--file", file.string(), "--get", "core.worktree"},
        {{"GIT_CONFIG_NOSYSTEM", "1"}});
    if (k.worktree) {
      EXPECT_EQ(got.status, 0) << got.err;
      EXPECT_EQ(got.out, *k.worktree + "\n");
    } else {
      EXPECT_NE(got.status, 0) << got.out;
    }
  }
}

TEST(GitConfigTest, SectionsSubsectionsAndKeysWithoutValues) {
  const auto entries = parse_git_config(
      "[submodule \"lib/a\\\"b\"]\n\tpath = lib/a\n[Submodule.Old]\nPATH = old\n[core]\nbare\n");
  ASSERT_TRUE(entries);
  const std::vector<GitConfigEntry> expected = {
      {"submodule", "lib/a\"b", "path", "lib/a"},
      {"submodule", "old", "path", "old"},
      {"core", "", "bare", std::nullopt},
  };
  EXPECT_EQ(*entries, expected);
}

// Each setting's span covers its key to the end of its last line, and nothing of a
// section header sharing its line: cutting the spans leaves the rest as git reads it.
TEST(GitConfigTest, SpansCoverEachSettingsLines) {
  const std::string text =
      "\xEF\xBB\xBF[core] bare = true\n\thooksPath = a\\\n b\n[user]\r\n\tname = n";
  std::vector<GitConfigSpan> spans;
  const auto entries = parse_git_config(text, &spans);
  ASSERT_TRUE(entries);
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(text.substr(spans[0].begin, spans[0].end - spans[0].begin), "bare = true\n");
  EXPECT_EQ(text.substr(spans[1].begin, spans[1].end - spans[1].begin), "hooksPath = a\\\n b\n");
  EXPECT_EQ(text.substr(spans[2].begin, spans[2].end - spans[2].begin), "name = n");
}

TEST(GitConfigTest, OnlyARegularFileOfBoundedSizeIsRead) {
  test_support::TempDir dir("vesk-git-config");
  const fs::path file = dir.path() / "config";
  test_support::write_file(file, "[core]\nworktree = here\n");
  ASSERT_TRUE(read_git_config(file));
  EXPECT_EQ(test_support::value_of(read_git_config(file)).size(), 1u);
  fs::create_symlink(file, dir.path() / "link");
  EXPECT_FALSE(read_git_config(dir.path() / "link"));
  EXPECT_FALSE(read_git_config(dir.path()));
  EXPECT_FALSE(read_git_config(dir.path() / "missing"));
  test_support::write_file(file, "[core]\n" + std::string(kGitConfigMax, '#'));
  EXPECT_FALSE(read_git_config(file));
}

}  // namespace
}  // namespace vesk::tools
