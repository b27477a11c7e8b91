// Where git inside the sandbox is told to pass over a placeholder, and the copy of the
// exclude file that tells it.

#include "core/sandbox/sandbox_exclude.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "core/sandbox/sandbox_placeholder.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace vesk::sandbox {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_file;

// A repository at `dir` as git lays it out, as far as finding it goes.
void make_git_dir(const fs::path& git_dir) {
  fs::create_directories(git_dir / "info");
  write_file(git_dir / "HEAD", "ref: refs/heads/main\n");
}

TEST(SandboxExcludeTest, APlaceholderIsNamedToTheRepositoryWhoseTreeHoldsIt) {
  TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  const fs::path repo = root / "repo";
  make_git_dir(repo / ".git");
  fs::create_directories(repo / "pkg/.git");  // an empty ".git": passed over
  fs::create_directories(repo / "my dir*[1]!#");
  // A linked worktree: its ".git" file names a git directory whose "commondir" leads
  // to the main one, which holds the exclude file.
  make_git_dir(repo / ".git/worktrees/wt");
  write_file(repo / ".git/worktrees/wt/commondir", "../..\n");
  fs::create_directories(root / "wt");
  write_file(root / "wt/.git", "gitdir: " + (repo / ".git/worktrees/wt").string() + "\n");
  fs::create_directories(root / "alone");
  const std::string exclude = (repo / ".git/info/exclude").string();
  struct Case {
    fs::path path;
    bool directory;
    std::optional<GitExcludeLine> expected;
  };
  const Case cases[] = {
      {repo / ".veskrc", false, GitExcludeLine{exclude, "/.veskrc"}},
      {repo / "pkg/HEAD", true, GitExcludeLine{exclude, "/pkg/HEAD/"}},
      {repo / "pkg/.veskrc", false, GitExcludeLine{exclude, "/pkg/.veskrc"}},
      {repo / "my dir*[1]!#/HEAD", true,
       GitExcludeLine{exclude, "/my\\ dir\\*\\[1\\]\\!\\#/HEAD/"}},
      {root / "wt/.veskrc", false, GitExcludeLine{exclude, "/.veskrc"}},
      {repo / "pkg/.git", true, std::nullopt},         // git never looks into a ".git"
      {repo / ".git/commondir", false, std::nullopt},  // nor into its git directory
      {repo / "new\nline/HEAD", true, std::nullopt},   // no pattern names it
      {root / "alone/.veskrc", false, std::nullopt},   // no repository
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path.string());
    EXPECT_EQ(git_exclude_line(k.path.string(), k.directory), k.expected);
  }
}

// The copy bound inside holds the user's own lines, then the placeholders'; the file on
// the host stays as it was. A missing exclude file (nothing is made in a git directory)
// and one that is a link are left as they are, unbound.
TEST(SandboxExcludeTest, TheCopyHoldsTheUsersLinesAndThePlaceholders) {
  for (const std::string found : {"the user's file", "no file", "a link"}) {
    SCOPED_TRACE(found);
    TempDir tmp;
    const fs::path repo = fs::canonical(tmp.path());
    make_git_dir(repo / ".git");
    const fs::path exclude = repo / ".git/info/exclude";
    if (found == "the user's file") write_file(exclude, "*.log\n!keep.log");
    if (found == "a link") {
      write_file(repo / "elsewhere", "");
      fs::create_symlink(repo / "elsewhere", exclude);
    }
    SandboxHost host;
    TempDir data;
    host.placeholder_registry = (data.path() / "placeholders").string();
    fs::create_directories(repo / "pkg");
    for (const char* name : {"pkg/.veskrc", ".veskrc"}) {  // one line's text holds the other's
      auto made = claim_placeholder(host.placeholder_registry, (repo / name).string(), "");
      ASSERT_TRUE(made && *made);
      host.placeholders.push_back(std::move(**made));
    }
    ASSERT_TRUE(hide_placeholders_from_git({{repo.string(), true}}, host));
    if (found != "the user's file") {
      EXPECT_TRUE(host.git_mounts.empty());
      EXPECT_EQ(host.placeholders.size(), 2u);
      EXPECT_EQ(fs::exists(fs::symlink_status(exclude)), found == "a link");
      continue;
    }
    ASSERT_EQ(host.git_mounts.size(), 1u);
    const SandboxMount& copy = host.git_mounts[0];
    EXPECT_EQ(copy.path, exclude.string());
    EXPECT_FALSE(copy.writable);
    ASSERT_GE(copy.data_fd, 0);
    std::string text(4096, '\0');
    const ssize_t n = ::pread(copy.data_fd, text.data(), text.size(), 0);
    ::close(copy.data_fd);
    ASSERT_GE(n, 0);
    text.resize(static_cast<size_t>(n));
    EXPECT_EQ(text, "*.log\n!keep.log\n# Files the sandbox keeps in place for this run\n"
                    "/.veskrc\n/pkg/.veskrc\n");
    EXPECT_EQ(test_support::read_file(exclude), "*.log\n!keep.log");
  }
}

}  // namespace
}  // namespace vesk::sandbox
