// The walk of a git directory's submodules and worktrees: what it finds, what it never
// enters, and what it names when a bound stops it.
#include "core/sandbox/git_modules.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "core/base/fileops.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace vesk::sandbox {
namespace {

namespace fs = std::filesystem;
using test_support::write_file;

class GitModuleWalkTest : public ::testing::Test {
 protected:
  // The paths of the submodules (or worktrees) found in `git_dir`, relative to it.
  std::vector<std::string> submodules(GitModuleWalk& walk, const fs::path& git_dir,
                                      size_t depth = 0) const {
    std::vector<std::string> out;
    const base::UniqueFd fd(::open(git_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    EXPECT_GE(fd.get(), 0) << git_dir;
    walk.submodules(fd.get(), git_dir.string(), depth, [&](int found_fd, const std::string& path) {
      struct stat st {};
      EXPECT_EQ(::fstatat(found_fd, "HEAD", &st, AT_SYMLINK_NOFOLLOW), 0) << path;
      out.push_back(fs::path(path).lexically_relative(git_dir).string());
    });
    return out;
  }
  std::vector<std::string> worktrees(GitModuleWalk& walk, const fs::path& git_dir) const {
    std::vector<std::string> out;
    const base::UniqueFd fd(::open(git_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    walk.worktrees(fd.get(), git_dir.string(), 0, [&](int, const std::string& path) {
      out.push_back(fs::path(path).lexically_relative(git_dir).string());
    });
    return out;
  }
  std::vector<std::string> left(const GitModuleWalk& walk, const fs::path& git_dir) const {
    std::vector<std::string> out;
    for (const std::string& d : walk.left()) {
      out.push_back(fs::path(d).lexically_relative(git_dir).string());
    }
    return out;
  }

  test_support::TempDir tmp_{"vesk-git modules"};
  fs::path root_ = fs::canonical(tmp_.path());
  fs::path git_ = root_ / "repo/.git";
};

using Names = std::vector<std::string>;

// Names with slashes are found in name order; what is no directory, and every link (to
// a submodule's git directory, to a part of a name, in place of "worktrees"), is passed
// over, a FIFO without blocking.
TEST_F(GitModuleWalkTest, FindsNamesWithSlashesAndEntersNoLink) {
  for (const char* head : {"modules/b/HEAD", "modules/a/HEAD", "modules/lib/x/y/HEAD",
                           "modules/lib/c/HEAD", "modules/a/modules/n/HEAD", "worktrees/wt/HEAD",
                           "elsewhere/m/HEAD", "elsewhere/parts/p/HEAD"}) {
    write_file(git_ / head, "ref: refs/heads/main\n");
  }
  fs::create_directories(git_ / "modules/notes");
  write_file(git_ / "modules/file", "");
  ASSERT_EQ(::mkfifo((git_ / "modules/fifo").c_str(), 0600), 0);
  fs::create_directory_symlink(git_ / "elsewhere/m", git_ / "modules/linked");
  fs::create_directory_symlink(git_ / "elsewhere/parts", git_ / "modules/parts");
  fs::create_directory_symlink(git_ / "elsewhere/m", git_ / "worktrees/linked");

  GitModuleWalk walk;
  EXPECT_EQ(submodules(walk, git_), (Names{"modules/a", "modules/b", "modules/lib/c",
                                           "modules/lib/x/y"}));
  EXPECT_EQ(submodules(walk, git_ / "modules/a", 1), Names{"modules/n"});
  EXPECT_EQ(worktrees(walk, git_), Names{"worktrees/wt"});
  EXPECT_EQ(left(walk, git_), Names{});
  EXPECT_FALSE(walk.cut());

  // "modules" and "worktrees" themselves links: nothing there to walk, and nothing left.
  const fs::path other = root_ / "other/.git";
  fs::create_directories(other);
  fs::create_directory_symlink(git_ / "modules", other / "modules");
  fs::create_directory_symlink(git_ / "worktrees", other / "worktrees");
  EXPECT_EQ(submodules(walk, other), Names{});
  EXPECT_EQ(worktrees(walk, other), Names{});
  EXPECT_EQ(walk.left(), Names{});
}

// The bounds, each met exactly and passed by one: the entries of one walker in all (its
// later walks share what is left), the names of a submodule, the submodules down.
TEST_F(GitModuleWalkTest, NamesWhatTheBoundsLeave) {
  struct Case {
    std::string name;
    size_t entry_max;
    Names heads;  // below the git directory
    size_t depth;
    Names found;
    Names left;
    bool cut;
  };
  std::string deepest = "modules";
  for (size_t i = 1; i <= kModuleDepthMax; ++i) deepest += "/" + std::to_string(i);
  const std::string too_deep = deepest + "/9";
  const Names three = {"modules/a/HEAD", "modules/b/HEAD", "modules/c/HEAD"};
  const Case cases[] = {
      {"entries as many as the bound", 3, three, 0, {"modules/a", "modules/b", "modules/c"},
       {}, false},
      // Which two are looked at is the listing's order.
      {"one entry more", 2, three, 0, {}, {"modules"}, true},
      {"a name as deep as the bound", kModuleEntryMax, {deepest + "/HEAD"}, 0, {deepest}, {},
       false},
      {"a name one deeper", kModuleEntryMax, {too_deep + "/HEAD"}, 0, {}, {deepest}, false},
      {"submodules as far down as the bound", kModuleEntryMax, {"modules/a/HEAD"},
       kModuleDepthMax - 1, {"modules/a"}, {}, false},
      {"one further", kModuleEntryMax, {"modules/a/HEAD"}, kModuleDepthMax, {}, {"modules"},
       false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    fs::remove_all(git_);
    for (const std::string& head : k.heads) write_file(git_ / head, "");
    GitModuleWalk walk(k.entry_max);
    const Names found = submodules(walk, git_, k.depth);
    if (k.cut) {
      EXPECT_EQ(found.size(), k.entry_max);
    } else {
      EXPECT_EQ(found, k.found);
    }
    EXPECT_EQ(left(walk, git_), k.left);
    EXPECT_EQ(walk.cut(), k.cut);
  }

  // A later walk of the same walker has what the first left of the bound: none here.
  fs::remove_all(git_);
  write_file(git_ / "modules/a/HEAD", "");
  write_file(git_ / "worktrees/w/HEAD", "");
  GitModuleWalk walk(1);
  EXPECT_EQ(submodules(walk, git_), Names{"modules/a"});
  EXPECT_EQ(worktrees(walk, git_), Names{});
  EXPECT_EQ(left(walk, git_), Names{"worktrees"});
  EXPECT_TRUE(walk.cut());
}

// A part of a name that cannot be listed is named (where it can, as for root, it is
// walked).
TEST_F(GitModuleWalkTest, NamesAPartItCannotList) {
  write_file(git_ / "modules/lib/a/HEAD", "");
  fs::permissions(git_ / "modules/lib", fs::perms::owner_exec);
  GitModuleWalk walk;
  const Names found = submodules(walk, git_);
  const Names left_now = left(walk, git_);
  fs::permissions(git_ / "modules/lib", fs::perms::owner_all);
  if (::geteuid() == 0) {
    EXPECT_EQ(found, Names{"modules/lib/a"});
    EXPECT_EQ(left_now, Names{});
  } else {
    EXPECT_EQ(found, Names{});
    EXPECT_EQ(left_now, Names{"modules/lib"});
  }
}

}  // namespace
}  // namespace vesk::sandbox
