#include "core/tools/git_index.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/run_program.h"
#include "tests/support/shell_quote.h"
#include "tests/support/temp_dir.h"

namespace vesk::tools {
namespace {

namespace fs = std::filesystem;

// Indexes git writes in each version and object format, with entries flagged
// assume-unchanged and skip-worktree among others (names long enough to need the
// padding, and sharing prefixes as version 4 stores them).
TEST(GitIndexTest, FlaggedEntriesAreFoundInEveryVersion) {
  if (!fs::exists("/usr/bin/git")) GTEST_SKIP() << "git is not installed";
  const test_support::TempDir tmp("vesk-git-index");
  const std::vector<std::string> expected = {"build.sh", "dir/sub/skipped-with-a-longer-name.txt"};
  for (const std::string format : {"sha1", "sha256"}) {
    for (const std::string version : {"2", "3", "4"}) {
      SCOPED_TRACE(format + " v" + version);
      const fs::path repo = tmp.path() / (format + version);
      const auto r = test_support::run_program(
          {"/bin/sh", "-ec",
           "mkdir -p " + test_support::shell_quote(repo) + " && cd " +
               test_support::shell_quote(repo) + " && git init -q --object-format=" +
               format + " && mkdir -p dir/sub && for f in build.sh a dir/sub/kept "
               "dir/sub/skipped-with-a-longer-name.txt dir/sub/z; do echo x > $f; done && "
               "git add . && git update-index --index-version " + version +
               " && git update-index --assume-unchanged build.sh && "
               "git update-index --skip-worktree dir/sub/skipped-with-a-longer-name.txt"},
          {{"HOME", tmp.path().string()}, {"GIT_CONFIG_NOSYSTEM", "1"}, {"PATH", "/usr/bin:/bin"}});
      ASSERT_EQ(r.status, 0) << r.err;
      const std::string content = test_support::read_file(repo / ".git/index");
      const auto found = git_index_flagged_paths(content);
      ASSERT_TRUE(found);
      EXPECT_EQ(*found, expected);
      // Cut anywhere, or spoiled in its header, it reads as no index, and nothing breaks.
      for (size_t cut = 0; cut < content.size(); cut += 7) {
        EXPECT_FALSE(git_index_flagged_paths(content.substr(0, cut))) << cut;
      }
      EXPECT_FALSE(git_index_flagged_paths("DIRX" + content.substr(4)));
      // git reads an entry's extended flags in any version, a skip-worktree one too.
      if (version == "3") {
        std::string v2 = content;
        v2[7] = 2;
        EXPECT_EQ(git_index_flagged_paths(v2), std::optional(expected));
      }
    }
  }
}

// A version 4 index names the previous path again in a few bytes: a small one naming a
// long flagged path over and over is refused past the bound, never spelled out.
TEST(GitIndexTest, FlaggedPathsAreBounded) {
  const auto index = [](size_t first, size_t count) {
    std::string s = "DIRC";
    for (const uint32_t v : {uint32_t{4}, static_cast<uint32_t>(count)}) {
      for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>(v >> shift));
    }
    for (size_t i = 0; i < count; ++i) {
      s.append(60, '\0');  // the stat fields and a SHA-1 object name
      s += "\x80";                      // assume-unchanged, no name length
      s += std::string(2, '\0');        // the flags' low byte; drop nothing of the name
      if (i == 0) s.append(first, 'a');
      s.push_back('\0');
    }
    return s + std::string(20, '\0');
  };
  EXPECT_EQ(git_index_flagged_paths(index(3, 4)),
            std::optional(std::vector<std::string>(4, "aaa")));
  EXPECT_TRUE(git_index_flagged_paths(index(1000, 100), 100 * 1001));
  EXPECT_FALSE(git_index_flagged_paths(index(1000, 100), 100 * 1001 - 1));
  // 19 MB of index would name 20 GB.
  EXPECT_FALSE(git_index_flagged_paths(index(65536, 300000)));
}

}  // namespace
}  // namespace vesk::tools
