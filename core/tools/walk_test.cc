#include "core/tools/walk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "tests/support/files.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace vesk::tools {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_file;

// The walk as lines: files by relative path, directories with "/", symbolic links with
// "@", errors as "error".
std::vector<std::string> collect(const fs::path& root, const WalkOptions& options = {}) {
  std::vector<std::string> out;
  walk(root.string(), options, [&](const WalkItem& item) {
    if (item.error) {
      out.push_back("error");
    } else {
      std::string line(item.rel.empty() ? item.path : item.rel);
      if (item.type == EntryType::Dir) line += "/";
      if (item.type == EntryType::Symlink) line += "@";
      out.push_back(line);
    }
    return true;
  });
  return out;
}

using Lines = std::vector<std::string>;

TEST(WalkTest, HiddenSortedAndSymlinksNotFollowed) {
  TempDir t;
  const fs::path r = t.path() / ".root";  // a hidden root is still walked
  write_file(r / "b.txt", "");
  write_file(r / "a/z.txt", "");
  write_file(r / "a/.hidden", "");
  write_file(r / ".env", "");
  write_file(r / ".config/x", "");
  write_file(r / "B.txt", "");
  fs::create_directory_symlink(r / "a", r / "link");
  EXPECT_EQ(collect(r), (Lines{"B.txt", "a/", "a/z.txt", "b.txt", "link@"}));

  // A file root yields itself; a missing root one error.
  EXPECT_EQ(collect(r / "b.txt"), (Lines{(r / "b.txt").string()}));
  EXPECT_EQ(collect(r / "missing"), (Lines{"error"}));
}

TEST(WalkTest, GitRulesOnlyInsideARepository) {
  TempDir t;
  const fs::path r = t.path();
  write_file(r / ".gitignore", "*.o\n");
  write_file(r / ".ignore", "*.tmp\n");
  write_file(r / "a.o", "");
  write_file(r / "a.tmp", "");
  write_file(r / "a.c", "");
  EXPECT_EQ(collect(r), (Lines{"a.c", "a.o"}));

  fs::create_directory(r / ".git");
  EXPECT_EQ(collect(r), (Lines{"a.c"}));
  // A repository root above the walk root counts too, but its ignore files are not read.
  write_file(r / "sub/x.o", "");
  write_file(r / "sub/x.c", "");
  EXPECT_EQ(collect(r / "sub"), (Lines{"x.c", "x.o"}));
  write_file(r / "sub/.gitignore", "x.o\n");
  EXPECT_EQ(collect(r / "sub"), (Lines{"x.c"}));
}

TEST(WalkTest, PrecedenceNegationAnchoringAndDirectories) {
  TempDir t;
  const fs::path r = t.path();
  fs::create_directory(r / ".git");
  write_file(r / ".gitignore",
             "*.log\n"
             "build/\n"
             "/top.txt\n"
             "doc/*.md\n"
             "!.github/\n"
             "out/**\n"
             "!out/keep\n");
  write_file(r / "d/.gitignore", "!important.log\n");
  write_file(r / "d/.ignore", "important.log\n");  // .ignore beats .gitignore
  write_file(r / "e/.gitignore", "!e.log\n");      // deeper beats shallower
  write_file(r / ".ignore", "*.bak\n");
  write_file(r / "f/g/.ignore", "!keep.bak\n");  // a deeper .ignore beats a shallower one
  for (const char* f :
       {"a.log", "d/important.log", "e/e.log", "build/x.c", "top.txt", "sub/top.txt", "sub/build",
        "doc/a.md", "doc/x/b.md", "sub/doc/c.md", ".github/ci.yml", "out/drop", "out/keep",
        "f/drop.bak", "f/g/drop.bak", "f/g/keep.bak"})
    write_file(r / f, "");
  EXPECT_EQ(collect(r), (Lines{".github/", ".github/ci.yml", "d/", "doc/", "doc/x/", "doc/x/b.md",
                               "e/", "e/e.log", "f/", "f/g/", "f/g/keep.bak", "out/", "out/keep",
                               "sub/", "sub/build", "sub/doc/", "sub/doc/c.md", "sub/top.txt"}));
}

TEST(WalkTest, ExcludeGlobalNestedRepositoriesAndOverride) {
  TempDir t;
  const fs::path r = t.path() / "repo";
  write_file(r / ".git/info/exclude", "/sub/excluded\n");
  write_file(t.path() / "global", "*.swp\n");
  write_file(r / ".gitignore", "*.o\n");
  write_file(r / "sub/excluded", "");
  write_file(r / "sub/a.swp", "");
  write_file(r / "sub/a.rs", "");
  write_file(r / "nested/.git/info/exclude", "");
  write_file(r / "nested/n.o", "");  // the outer .gitignore stops at the nested repository
  write_file(r / "nested/n.rs", "");
  WalkOptions options;
  options.global_excludes = (t.path() / "global").string();
  EXPECT_EQ(collect(r, options),
            (Lines{"nested/", "nested/n.o", "nested/n.rs", "sub/", "sub/a.rs"}));
  // Walking from inside, the exclude file is still matched relative to the repository.
  EXPECT_EQ(collect(r / "sub", options), (Lines{"a.rs"}));

  auto only_rs = OverrideGlob::compile("*.rs");
  ASSERT_TRUE(only_rs);
  options.override_glob = &*only_rs;
  EXPECT_EQ(collect(r, options), (Lines{"nested/", "nested/n.rs", "sub/", "sub/a.rs"}));
  auto no_nested = OverrideGlob::compile("!nested");
  ASSERT_TRUE(no_nested);
  options.override_glob = &*no_nested;
  EXPECT_EQ(collect(r, options), (Lines{"sub/", "sub/a.rs"}));
}

TEST(WalkTest, UnreadableDirectoryIsAnErrorAndTheWalkGoesOn) {
  TempDir t;
  write_file(t.path() / "gone/x", "");
  write_file(t.path() / "z", "");
  // The directory disappears between its listing and its reading (this also works for
  // root, who may read any directory).
  Lines out;
  walk(t.path().string(), {}, [&](const WalkItem& item) {
    out.push_back(item.error ? "error" : std::string(item.rel));
    if (item.rel == "gone") fs::remove_all(t.path() / "gone");
    return true;
  });
  EXPECT_EQ(out, (Lines{"gone", "error", "z"}));
}

TEST(WalkTest, IgnoreFilesThatAreNoRegularFilesAreNotWaitedOn) {
  TempDir t;
  fs::create_directory(t.path() / ".git");
  ASSERT_EQ(::mkfifo((t.path() / ".gitignore").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((t.path() / ".ignore").c_str(), 0644), 0);
  write_file(t.path() / "a", "");
  EXPECT_EQ(collect(t.path()), (Lines{"a"}));
}

// An ignore file (or a link to one) of any size is read only up to its bound; the
// complete lines before it still count.
TEST(WalkTest, HugeIgnoreFilesAreReadOnlyUpToTheirBound) {
  TempDir t;
  const fs::path huge = t.path() / "huge";
  write_file(huge, "*.log\n");
  ASSERT_EQ(::truncate(huge.c_str(), off_t{8} << 40), 0);
  const fs::path r = t.path() / "r";
  fs::create_directories(r / ".git");
  fs::create_symlink(huge, r / ".ignore");
  fs::create_symlink(huge, r / ".gitignore");
  for (const char* f : {"a.log", "a.txt"}) write_file(r / f, "");
  EXPECT_EQ(collect(r), (Lines{"a.txt"}));
}

TEST(WalkTest, StopsWhenTheVisitorSaysSoOrTheTokenIsCancelled) {
  TempDir t;
  for (const char* f : {"a/1", "a/2", "b/3"}) write_file(t.path() / f, "");
  int seen = 0;
  walk(t.path().string(), {}, [&](const WalkItem&) { return ++seen < 2; });
  EXPECT_EQ(seen, 2);
  CancelToken token;
  WalkOptions options;
  options.cancel = &token;
  seen = 0;
  walk(t.path().string(), options, [&](const WalkItem&) {
    token.cancel();
    return ++seen < 100;
  });
  EXPECT_EQ(seen, 1);
}

// --- Comparison with git ---------------------------------------------------------
//
// Where the walker and `git ls-files --cached --others --exclude-standard` legitimately
// differ, and how the comparison accounts for it:
//
// | case                                   | walker            | git               |
// |----------------------------------------|-------------------|-------------------|
// | hidden entries (".x", ".dir/")         | skipped           | listed            |
// | tracked files matching an ignore rule  | skipped           | listed (--cached) |
// | `.ignore` files                        | honoured          | not read          |
// | a nested repository                    | walked into       | "dir/" only       |
// | ignore files above the search root     | not read          | read              |
// | symbolic links                         | reported as links | listed as files   |
//
// The expected list is git's with hidden paths and tracked-but-ignored files removed;
// the fixtures hold no `.ignore` file and no nested repository.

const char* const kGit = "/usr/bin/git";

// Git's listing of `repo`. Git refuses a checkout owned by another user (a test run by
// an ordinary user on a tree checked out by root, say) and then lists nothing, so the
// listing trusts every directory for its own calls.
std::set<std::string> git_files(const fs::path& repo, const fs::path& home) {
  const std::map<std::string, std::string> env = {{"HOME", home.string()},
                                                  {"XDG_CONFIG_HOME", (home / "xdg").string()},
                                                  {"GIT_CONFIG_NOSYSTEM", "1"}};
  auto ls_files = [&](std::string_view which) {
    return test_support::run_program({kGit, "-c", "safe.directory=*", "-C", repo.string(),
                                      "ls-files", "-z", "--cached", std::string(which),
                                      "--exclude-standard"},
                                     env);
  };
  auto listed = ls_files("--others");
  EXPECT_EQ(listed.status, 0) << listed.err;
  auto tracked_ignored = ls_files("--ignored");
  EXPECT_EQ(tracked_ignored.status, 0) << tracked_ignored.err;
  std::set<std::string> drop;
  for (size_t pos = 0, nul; (nul = tracked_ignored.out.find('\0', pos)) != std::string::npos;
       pos = nul + 1)
    drop.insert(tracked_ignored.out.substr(pos, nul - pos));
  std::set<std::string> out;
  for (size_t pos = 0, nul; (nul = listed.out.find('\0', pos)) != std::string::npos;
       pos = nul + 1) {
    std::string p = listed.out.substr(pos, nul - pos);
    if (p.starts_with('.') || p.find("/.") != std::string::npos || drop.contains(p)) continue;
    out.insert(p);
  }
  return out;
}

std::set<std::string> walked_files(const fs::path& root, const WalkOptions& options) {
  std::set<std::string> out;
  walk(root.string(), options, [&](const WalkItem& item) {
    if (!item.error && item.type != EntryType::Dir) out.insert(std::string(item.rel));
    return true;
  });
  return out;
}

TEST(WalkOracleTest, GeneratedTreesMatchGit) {
  const std::vector<std::string> dirs = {"",       "src/",     "src/a/", "src/a/b/", "doc/",
                                         "build/", "out/tmp/", "lib/x/", "tmp/"};
  const std::vector<std::string> names = {"main.c",  "x.o",   "a.log", "keep.log",
                                          "top.txt", "b.md",  "[x].c", "c d.txt",
                                          "tmp",     "z.swp", "abc.h", "ba.c"};
  const std::vector<std::string> rules = {
      "*.o",       "!keep.log", "*.log",  "build/",     "/top.txt", "doc/*.md",
      "**/tmp",    "a/**/b",    "src/a/", "tmp/",       "[ab]*.c",  "?.txt",
      "c\\ d.txt", "!x.o",      "out/**", "!out/tmp/",  "lib/**/x", "*.h",
      "/src/*.c",  "\\[x].c",   "#x.o",   "!/doc/b.md", "ba.?",     "*.[ch]"};
  std::mt19937 rng(20261214);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  for (int round = 0; round < 12; ++round) {
    TempDir t("vesk-walk-oracle");
    const fs::path repo = t.path() / "repo";
    const fs::path home = t.path() / "home";
    fs::create_directories(repo);
    fs::create_directories(home / "xdg/git");
    auto init = test_support::run_program({kGit, "init", "-q", repo.string()},
                                          {{"HOME", home.string()}, {"GIT_CONFIG_NOSYSTEM", "1"}});
    ASSERT_EQ(init.status, 0) << init.err;
    // A name may be taken by a directory already ("tmp"), or the other way round.
    auto place = [&](const std::string& rel, const std::string& text) {
      const fs::path f = repo / rel;
      bool clash = fs::is_directory(f);
      for (fs::path p = f.parent_path(); p != repo; p = p.parent_path())
        clash = clash || fs::is_regular_file(p);
      if (!clash) write_file(f, text);
    };
    for (int i = 0; i < 40; ++i) place(dirs[pick(dirs.size())] + names[pick(names.size())], "x");
    for (const std::string& d : dirs) {
      if (pick(3) == 0) continue;
      std::string text;
      for (int i = 0, n = 1 + static_cast<int>(pick(4)); i < n; ++i)
        text += rules[pick(rules.size())] + "\n";
      place(d + ".gitignore", text);
    }
    write_file(repo / ".git/info/exclude", rules[pick(rules.size())] + "\n");
    write_file(home / "xdg/git/ignore", rules[pick(rules.size())] + "\n");

    WalkOptions options;
    options.global_excludes = global_git_excludes_path(home.string(), (home / "xdg").string());
    EXPECT_EQ(walked_files(repo, options), git_files(repo, home)) << "round " << round;
  }
}

TEST(WalkOracleTest, ThisRepositoryMatchesGit) {
  const fs::path source = VESK_SOURCE_DIR;
  if (!fs::exists(source / ".git")) GTEST_SKIP() << "not a git checkout";
  TempDir home;
  EXPECT_EQ(walked_files(source, {}), git_files(source, home.path()));
}

}  // namespace
}  // namespace vesk::tools
