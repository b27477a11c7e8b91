#include "core/tools/git_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace vesk::tools {
namespace {

namespace fs = std::filesystem;
using test_support::write_file;

class GitDirTest : public ::testing::Test {
 protected:
  // git_index_gitlinks through a descriptor of `git_dir`.
  static GitIndexGitlinks read_gitlinks(const fs::path& git_dir, size_t max) {
    const int fd = ::open(git_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return {{}, "cannot open", 0};
    GitIndexGitlinks out = git_index_gitlinks(fd, git_dir, max);
    ::close(fd);
    return out;
  }
  // Its paths; nothing where a file could not be read whole.
  static std::optional<std::vector<std::string>> gitlinks(const fs::path& git_dir, size_t max) {
    GitIndexGitlinks out = read_gitlinks(git_dir, max);
    if (!out.unread.empty()) return std::nullopt;
    return std::move(out.paths);
  }

  test_support::TempDir tmp_{"vesk-git-dir"};
  fs::path root_ = fs::canonical(tmp_.path());
};

// A pointer is read as git reads it: the whole text less its line ends, a ".git" file
// only after "gitdir: ", a relative path taken from the file's directory, and through a
// link at its name.
TEST_F(GitDirTest, PointersLeadWhereGitGoes) {
  write_file(root_ / "a/.git", "gitdir: ../g\r\n");
  write_file(root_ / "b/.git", "gitdir:../g\n");
  write_file(root_ / "c/.git", "gitdir: /abs/g \n");
  write_file(root_ / "d/commondir", "../..\n");
  write_file(root_ / "e/commondir", "");
  write_file(root_ / "named", "gitdir: " + (root_ / "g").string() + "\n");
  fs::create_directories(root_ / "f");
  fs::create_symlink(root_ / "named", root_ / "f/.git");
  fs::create_directories(root_ / "h");
  fs::create_directory_symlink(root_ / "g", root_ / "h/.git");
  fs::create_directories(root_ / "g");
  const std::pair<std::optional<fs::path>, std::optional<fs::path>> cases[] = {
      {git_pointer_target(root_ / "a/.git", GitPointer::GitFile), root_ / "g"},
      {git_pointer_target(root_ / "b/.git", GitPointer::GitFile), std::nullopt},
      {git_pointer_target(root_ / "c/.git", GitPointer::GitFile), fs::path("/abs/g ")},
      {git_pointer_target(root_ / "d/commondir", GitPointer::CommonDir), root_.parent_path()},
      {git_pointer_target(root_ / "e/commondir", GitPointer::CommonDir), std::nullopt},
      {git_pointer_target(root_ / "missing", GitPointer::CommonDir), std::nullopt},
      {git_dir_of(root_ / "f/.git"), root_ / "g"},
      {git_dir_of(root_ / "h/.git"), root_ / "h/.git"},
      {git_dir_of(root_ / "g"), root_ / "g"},
      {git_dir_of(root_ / "named/x"), std::nullopt},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].first, cases[i].second) << "case " << i;
  }
}

// git takes a directory for a git directory only with a HEAD it can read (a branch, an
// object name, a link into refs/) and "objects" and "refs", those of the common
// directory when there is one.
TEST_F(GitDirTest, AGitDirectoryHasAValidHeadObjectsAndRefs) {
  const auto make = [&](const std::string& name, const std::string& head) {
    const fs::path d = root_ / name;
    fs::create_directories(d / "objects");
    fs::create_directories(d / "refs");
    write_file(d / "HEAD", head);
    return d;
  };
  // A detached HEAD names an object by 40 hexadecimal digits (SHA-1) or, in a
  // repository of the newer object format, by 64 (SHA-256), of either case.
  const std::string sha1 = "0123456789abcdef0123456789abcdef01234567";
  const std::string sha256 = sha1 + "89abcdef0123456789abcdef";
  ASSERT_EQ(sha256.size(), 64u);
  const struct {
    const char* name;
    std::string head;
    bool valid;
  } heads[] = {
      {"branch", "ref: refs/heads/main\n", true},
      {"spaced", "ref:\trefs/heads/main", true},
      {"detached", sha1 + "\n", true},
      {"detached-bare", sha1, true},
      {"detached-sha256", sha256 + "\n", true},
      {"detached-sha256-bare", sha256, true},
      {"detached-upper-case", "0123456789ABCDEF0123456789ABCDEF01234567\n", true},
      {"empty", "", false},
      {"short", sha1.substr(1), false},
      {"short-not-hex", sha1.substr(1) + "g", false},
      {"elsewhere", "ref: heads/main\n", false},
  };
  for (const auto& h : heads) {
    SCOPED_TRACE(h.name);
    EXPECT_EQ(is_git_head_text(h.head), h.valid);
    EXPECT_EQ(is_git_directory(make(h.name, h.head)), h.valid);
  }
  const fs::path linked = make("linked", "");
  fs::remove(linked / "HEAD");
  fs::create_symlink("refs/heads/main", linked / "HEAD");
  EXPECT_TRUE(is_git_directory(linked));
  // A worktree's git directory: objects and refs of the common one.
  const fs::path wt = root_ / "wt";
  write_file(wt / "HEAD", "ref: refs/heads/x\n");
  write_file(wt / "commondir", "../branch\n");
  EXPECT_TRUE(is_git_directory(wt));
  write_file(wt / "commondir", "../nowhere\n");
  EXPECT_FALSE(is_git_directory(wt));
  fs::remove_all(root_ / "branch/refs");
  EXPECT_FALSE(is_git_directory(root_ / "branch"));
}

// The index git writes, in each of its versions (the fourth shares the start of each
// name with the one before, the third flags entries added with intent), read for the
// names it tracks and the gitlinks it registers; an index that is not one, or a split
// one, is nothing.
TEST_F(GitDirTest, TheIndexNamesWhatItTracksInEachVersion) {
  if (!fs::exists("/usr/bin/git")) GTEST_SKIP() << "git is not installed";
  const auto git = [&](const fs::path& repo, std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/git", "-C", repo.string()});
    return test_support::run_program(args).status;
  };
  for (const char* version : {"2", "3", "4"}) {
    SCOPED_TRACE(version);
    const fs::path repo = root_ / (std::string("v") + version);
    fs::create_directories(repo / "dir/deeper");
    ASSERT_EQ(git(repo, {"init", "-q"}), 0);
    for (const char* f : {".veskrc", "dir/a", "dir/deeper/long-name-b", "z"}) {
      write_file(repo / f, "");
    }
    ASSERT_EQ(git(repo, {"add", ".veskrc", "dir/a", "dir/deeper/long-name-b"}), 0);
    ASSERT_EQ(git(repo, {"add", "-N", "z"}), 0);
    // Two gitlinks (submodules), one deeper than a tracked file of the same start.
    for (const char* sub : {"dir/sub", "mod"}) {
      ASSERT_EQ(git(repo, {"update-index", "--add", "--cacheinfo",
                           "160000,1111111111111111111111111111111111111111," + std::string(sub)}),
                0);
    }
    ASSERT_EQ(git(repo, {"update-index", "--index-version", version}), 0);
    EXPECT_EQ(gitlinks(repo / ".git", 8),
              std::optional<std::vector<std::string>>({"dir/sub", "mod"}));
    // One past the bound tells there are more.
    EXPECT_EQ(gitlinks(repo / ".git", 1)->size(), 2u);
    for (const char* tracked : {".veskrc", "dir/a", "dir/deeper/long-name-b", "z"}) {
      EXPECT_EQ(git_index_tracks(repo / ".git", tracked), std::optional<bool>(true)) << tracked;
    }
    for (const char* untracked : {"dir", "dir/deeper/long-name", "a", ".veskrc2"}) {
      EXPECT_EQ(git_index_tracks(repo / ".git", untracked), std::optional<bool>(false))
          << untracked;
    }
  }
  // A split index keeps its entries in a shared index: what the index itself holds
  // does not tell whether a path is tracked, so nothing is known.
  const fs::path split = root_ / "split";
  fs::create_directories(split);
  ASSERT_EQ(git(split, {"init", "-q"}), 0);
  write_file(split / ".veskrc", "");
  ASSERT_EQ(git(split, {"add", ".veskrc"}), 0);
  ASSERT_EQ(git(split, {"update-index", "--split-index"}), 0);
  EXPECT_EQ(git_index_tracks(split / ".git", ".veskrc"), std::nullopt);
  EXPECT_EQ(git_index_tracks(split / ".git", "other"), std::nullopt);
  write_file(root_ / "bad/index", std::string("DIRC\0\0\0\x09\0\0\0\x01", 12));
  EXPECT_EQ(git_index_tracks(root_ / "bad", "x"), std::nullopt);
  EXPECT_EQ(git_index_tracks(root_ / "none", "x"), std::nullopt);
  // An index git cannot parse either registers nothing: git fails on it too.
  EXPECT_EQ(gitlinks(root_ / "bad", 8), std::optional(std::vector<std::string>{}));
}

// A split index's gitlinks are those of both its files: a submodule in the shared index,
// one added since (in the index itself), an entry replaced since by a gitlink (whose
// name only the shared index holds), and one removed since (held all the same); the
// shared index is read with no link at its name, and one that cannot be read reads as
// nothing.
TEST_F(GitDirTest, ASplitIndexGivesTheGitlinksOfBothItsFiles) {
  if (!fs::exists("/usr/bin/git")) GTEST_SKIP() << "git is not installed";
  const auto git = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/git", "-C", (root_ / "top").string(), "-c",
                               "core.splitIndex=true", "-c", "splitIndex.maxPercentChange=100",
                               "-c", "protocol.file.allow=always"});
    const auto r = test_support::run_program(args);
    return r.status == 0 ? std::string() : r.err + " (status " + std::to_string(r.status) + ")";
  };
  const auto run = [](std::vector<std::string> args) {
    return test_support::run_program(args).status;
  };
  const fs::path src = root_ / "src", top = root_ / "top";
  const fs::path dot_git = top / ".git";
  ASSERT_EQ(run({"/usr/bin/git", "init", "-q", src.string()}), 0);
  ASSERT_EQ(run({"/usr/bin/git", "-C", src.string(), "-c", "user.name=t", "-c", "user.email=t@t",
                 "commit", "-q", "--allow-empty", "-m", "x"}),
            0);
  ASSERT_EQ(run({"/usr/bin/git", "init", "-q", top.string()}), 0);
  for (const char* f : {"a", "file", "gone", "z"}) write_file(top / f, "");
  EXPECT_EQ(git({"submodule", "add", "-q", src.string(), "sub"}), "");
  EXPECT_EQ(git({"add", "a", "file", "gone", "z"}), "");
  EXPECT_EQ(git({"update-index", "--add", "--cacheinfo",
                 "160000,1111111111111111111111111111111111111111,gone"}),
            "");
  // All of it in a new shared index; then changes the index itself keeps.
  EXPECT_EQ(git({"update-index", "--split-index"}), "");
  EXPECT_EQ(git({"update-index", "--add", "--cacheinfo",
                 "160000,2222222222222222222222222222222222222222,new"}),
            "");
  EXPECT_EQ(git({"update-index", "--cacheinfo",
                 "160000,3333333333333333333333333333333333333333,file"}),
            "");
  EXPECT_EQ(git({"update-index", "--force-remove", "gone"}), "");
  std::vector<fs::path> shared;
  for (const auto& e : fs::directory_iterator(dot_git)) {
    if (e.path().filename().string().starts_with("sharedindex.")) shared.push_back(e.path());
  }
  ASSERT_FALSE(shared.empty());
  const auto sorted = [](std::optional<std::vector<std::string>> v) {
    if (v) std::sort(v->begin(), v->end());
    return v;
  };
  EXPECT_EQ(sorted(gitlinks(dot_git, 8)),
            std::optional<std::vector<std::string>>({"file", "gone", "new", "sub"}));
  EXPECT_EQ(gitlinks(dot_git, 2)->size(), 3u);
  // The index itself reads as split: its own entries alone would miss "sub".
  EXPECT_EQ(git_index_tracks(dot_git, "sub"), std::nullopt);

  // The shared index a link (to a copy of itself): not followed, and named as unread.
  for (size_t i = 0; i < shared.size(); ++i) {
    const fs::path copy = root_ / ("copy" + std::to_string(i));
    fs::copy_file(shared[i], copy);
    fs::remove(shared[i]);
    fs::create_symlink(copy, shared[i]);
  }
  EXPECT_EQ(gitlinks(dot_git, 8), std::nullopt);
  EXPECT_NE(read_gitlinks(dot_git, 8).unread.find("sharedindex."), std::string::npos);
  // Missing: git fails on the index as well, and it registers nothing.
  for (const fs::path& s : shared) fs::remove(s);
  EXPECT_EQ(gitlinks(dot_git, 8), std::optional(std::vector<std::string>{}));
}

// Reading an index stops at the first bytes that are no index's signature (git reads
// nothing from such a file either): a large file costs one read, and registers nothing.
// One past the read bound, or a link, is named as unread.
TEST_F(GitDirTest, TheIndexReaderStopsAtANonIndexAndNamesWhatItCannotRead) {
  const fs::path git_dir = root_ / "g";
  fs::create_directories(git_dir);
  write_file(git_dir / "index", "");
  fs::resize_file(git_dir / "index", 64u << 20);
  GitIndexGitlinks read = read_gitlinks(git_dir, 8);
  EXPECT_TRUE(read.paths.empty());
  EXPECT_EQ(read.unread, "");
  EXPECT_LE(read.bytes_read, 65536u);
  EXPECT_GE(read.bytes_read, 4u);
  fs::resize_file(git_dir / "index", kGitIndexMax + 1);
  read = read_gitlinks(git_dir, 8);
  EXPECT_EQ(read.unread, "index is larger than the sandbox reads");
  EXPECT_EQ(read.bytes_read, 0u);
  fs::remove(git_dir / "index");
  EXPECT_EQ(read_gitlinks(git_dir, 8).unread, "");
  write_file(root_ / "elsewhere", "DIRC");
  fs::create_symlink(root_ / "elsewhere", git_dir / "index");
  EXPECT_EQ(read_gitlinks(git_dir, 8).unread, "index is a link");
}

// The repository above a directory is found by git's rule: an empty ".git" (git takes
// it for none) is passed over to the repository further up; a ".git" file leads to its
// git directory; none above gives nothing.
TEST_F(GitDirTest, TheRepositoryAboveIsFoundPastAGitGitDoesNotTake) {
  const auto make_git_dir = [](const fs::path& dir) {
    fs::create_directories(dir / "objects");
    fs::create_directories(dir / "refs");
    write_file(dir / "HEAD", "ref: refs/heads/main\n");
  };
  make_git_dir(root_ / "top/.git");
  fs::create_directories(root_ / "top/mid/.git");
  fs::create_directories(root_ / "top/mid/low");
  auto above = repository_above(root_ / "top/mid/low");
  ASSERT_TRUE(above);
  EXPECT_EQ(above->top, root_ / "top");
  EXPECT_EQ(above->git_dir, root_ / "top/.git");
  make_git_dir(root_ / "store/wt");
  write_file(root_ / "top/mid/low/.git", "gitdir: ../../../store/wt\n");
  above = repository_above(root_ / "top/mid/low");
  ASSERT_TRUE(above);
  EXPECT_EQ(above->top, root_ / "top/mid/low");
  EXPECT_EQ(above->git_dir, root_ / "store/wt");
  EXPECT_FALSE(repository_above(root_ / "store"));
}

}  // namespace
}  // namespace vesk::tools
