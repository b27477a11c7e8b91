// Placeholders two runs share: the last run that uses one removes it, and a run takes
// for its own only what a run keeps as a placeholder.

#include "core/tools/sandbox_placeholder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace vesk::tools {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

Placeholder claimed(const std::string& path, std::string_view content) {
  auto c = claim_placeholder(path, content);
  EXPECT_TRUE(c.has_value()) << c.error().message();
  EXPECT_TRUE(c.has_value() && c->has_value()) << path;
  return std::move(**c);
}

// Two runs use one placeholder (the second finds the first's in place): it stays until
// the last of them ends, whichever ends first.
TEST(SandboxPlaceholderTest, TheLastRunToUseAPlaceholderRemovesIt) {
  for (const bool first_ends_first : {true, false}) {
    SCOPED_TRACE(first_ends_first ? "the maker ends first" : "the maker ends last");
    TempDir tmp;
    const std::string path = (fs::canonical(tmp.path()) / "commondir").string();
    Placeholder first = claimed(path, ".\n");
    EXPECT_EQ(test_support::read_file(path), ".\n");
    Placeholder second = claimed(path, ".\n");
    (first_ends_first ? first : second).release();
    EXPECT_TRUE(fs::exists(path));
    (first_ends_first ? second : first).release();
    EXPECT_FALSE(fs::exists(path));
  }
}

// What a run finds in place and no run keeps as a placeholder is not one: it stays as
// it is after the run, and a run that makes the placeholder anew finds nothing there.
TEST(SandboxPlaceholderTest, OnlyAPlaceholderInUseIsTakenForOne) {
  struct Case {
    std::string name;
    std::string content;  // written at the path before, unless a link
    bool link = false;
  };
  const Case cases[] = {
      {"the user's own file of the same content (or one a killed run left)", ".\n"},
      {"a file of other content", "../elsewhere\n"},
      {"a link", "", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir tmp;
    const fs::path root = fs::canonical(tmp.path());
    const fs::path path = root / "commondir";
    if (k.link) {
      test_support::write_file(root / "target", ".\n");
      fs::create_symlink(root / "target", path);
    } else {
      test_support::write_file(path, k.content);
    }
    auto c = claim_placeholder(path.string(), ".\n");
    ASSERT_TRUE(c.has_value()) << c.error().message();
    EXPECT_FALSE(c->has_value());
    EXPECT_EQ(fs::is_symlink(fs::symlink_status(path)), k.link);
    EXPECT_EQ(test_support::read_file(path), k.link ? ".\n" : k.content);
  }
}

// An empty directory as placeholder, shared as a file is: the last run that uses it
// removes it; an empty directory no run holds, one holding something, a file or a link
// in its place is not taken for one, and stays.
TEST(SandboxPlaceholderTest, ADirectoryPlaceholderIsSharedAndOnlyAnEmptyOneInUseIsTaken) {
  for (const bool first_ends_first : {true, false}) {
    SCOPED_TRACE(first_ends_first ? "the maker ends first" : "the maker ends last");
    TempDir tmp;
    const std::string path = (fs::canonical(tmp.path()) / ".git").string();
    auto first = claim_placeholder_dir(path);
    ASSERT_TRUE(first && *first);
    EXPECT_TRUE(fs::is_directory(path) && fs::is_empty(path));
    EXPECT_TRUE((*first)->directory());
    auto second = claim_placeholder_dir(path);
    ASSERT_TRUE(second && *second);
    (first_ends_first ? **first : **second).release();
    EXPECT_TRUE(fs::exists(path));
    (first_ends_first ? **second : **first).release();
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(fs::is_empty(tmp.path()));  // nothing left beside it either
  }
  for (const char* found : {"an empty directory", "a directory holding a file", "a file",
                            "a link"}) {
    SCOPED_TRACE(found);
    TempDir tmp;
    const fs::path root = fs::canonical(tmp.path());
    const fs::path path = root / "HEAD";
    const std::string kind = found;
    if (kind == "a file") {
      test_support::write_file(path, "");
    } else if (kind == "a link") {
      fs::create_directory_symlink(root, path);
    } else {
      fs::create_directory(path);
      if (kind != "an empty directory") test_support::write_file(path / "mine", "");
    }
    auto c = claim_placeholder_dir(path.string());
    ASSERT_TRUE(c.has_value()) << c.error().message();
    EXPECT_FALSE(c->has_value());
    EXPECT_TRUE(fs::exists(fs::symlink_status(path)));
  }
  // One that a run holds and something was put into meanwhile stays with what it holds.
  TempDir tmp;
  const std::string path = (fs::canonical(tmp.path()) / ".git").string();
  auto made = claim_placeholder_dir(path);
  ASSERT_TRUE(made && *made);
  test_support::write_file(fs::path(path) / "HEAD", "ref: refs/heads/main\n");
  (*made)->release();
  EXPECT_TRUE(fs::exists(fs::path(path) / "HEAD"));
}

}  // namespace
}  // namespace vesk::tools
