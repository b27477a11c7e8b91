// What keeps the repositories the sandboxed run can write from running code outside:
// the git mounts prepare_sandbox_host finds, the placeholders it makes for them, and the
// layouts that end the start-up.

#include "core/sandbox/sandbox_git.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/sandbox/sandbox_hold.h"
#include "core/sandbox/sandbox_prepare.h"
#include "tests/support/files.h"
#include "tests/support/in_directory.h"
#include "tests/support/temp_dir.h"

namespace vesk::sandbox {

// Defined beside the mounts' tests.
void PrintTo(const SandboxMount& m, std::ostream* os);

namespace {

// Holds each writable mount of `mounts` in `host.held`, as the launcher's
// hold_mount_sources does before anything is opened below them.
void hold_writable(SandboxHost& host, const std::vector<SandboxMount>& mounts) {
  for (const SandboxMount& m : mounts) {
    if (!m.writable) continue;
    const int fd = ::open(m.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << m.path;
    host.held[m.path].push_back(fd);
  }
}

namespace fs = std::filesystem;
using test_support::TempDir;
using Args = std::vector<std::string>;

std::vector<SandboxMount> in_any_order(std::vector<SandboxMount> mounts) {
  std::sort(mounts.begin(), mounts.end(), [](const SandboxMount& a, const SandboxMount& b) {
    return std::tie(a.path, a.writable) < std::tie(b.path, b.writable);
  });
  return mounts;
}

// A mount covers those before it: each must come after every mount above it.
void expect_parents_first(const std::vector<SandboxMount>& mounts) {
  for (size_t i = 0; i < mounts.size(); ++i) {
    for (size_t j = i + 1; j < mounts.size(); ++j) {
      EXPECT_FALSE(mounts[j].path != mounts[i].path &&
                   mounts[i].path.starts_with(mounts[j].path + "/"))
          << mounts[j].path << " comes after " << mounts[i].path;
    }
  }
}

TEST(SandboxArgsTest, PreparingTheHostFindsTheRepositoriesAndStoreDirectories) {
  TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  // A repository in the working directory (its hooks missing); a linked worktree as
  // write directory, whose hooks and configuration are those of a repository in the
  // data directory "origin"; and one around the read-only home.
  for (const char* d : {"user/.git", "user/proj/.git", "origin/.git/worktrees/wt", "wt",
                        "data/real", "user/proj/sub", "user/other"}) {
    fs::create_directories(root / d);
  }
  test_support::write_file(root / "user/proj/.git/config", "[core]\n");
  test_support::write_file(root / "user/.git/config", "[core]\n");
  test_support::write_file(root / "origin/.git/config", "[core]\n");
  test_support::write_file(root / "wt/.git", "gitdir: ../origin/.git/worktrees/wt\n");
  test_support::write_file(root / "origin/.git/worktrees/wt/commondir", "../..\n");
  fs::create_directory_symlink(root / "data/real", root / "data-link");
  SandboxHost host;
  host.cwd = (root / "user/proj").string();
  const test_support::InDirectory in_cwd(host.cwd);
  host.home = (root / "user").string();
  host.vesk_home = (root / "data-link").string();  // the user keeps the data home elsewhere
  const std::string store = (root / "data-link/.vesk/projects/p").string();
  host.store_dirs = {store};
  config::SandboxConfig c;
  c.write_dirs = {(root / "wt").string(), (root / "origin").string(), "sub",
                  (root / "user/other").string()};
  ASSERT_TRUE(prepare_sandbox_host(c, host).has_value());
  // The worktree's ".git" file and its git directory's "commondir" stay as they are;
  // the directories down to that git directory cannot be moved aside.
  const std::string work_git = (root / "user/proj/.git").string();
  const std::string origin_git = (root / "origin/.git").string();
  EXPECT_EQ(in_any_order(host.git_mounts),
            in_any_order({{work_git, true},
                          {work_git + "/hooks", false},
                          {work_git + "/config", false},
                          {work_git + "/commondir", false},
                          {work_git + "/config.worktree", false},
                          {(root / "wt/.git").string(), false},
                          {origin_git, true},
                          {origin_git + "/worktrees", true},
                          {origin_git + "/worktrees/wt", true},
                          {origin_git + "/worktrees/wt/commondir", false},
                          {origin_git + "/worktrees/wt/config.worktree", false},
                          {origin_git + "/hooks", false},
                          {origin_git + "/config", false},
                          {origin_git + "/commondir", false},
                          {origin_git + "/config.worktree", false},
                          // Write directories inside a repository, without one of their
                          // own: none can be made there.
                          {(root / "user/proj/sub/.git").string(), false},
                          {(root / "user/proj/sub/HEAD").string(), false},
                          {(root / "user/other/.git").string(), false},
                          {(root / "user/other/HEAD").string(), false}}));
  expect_parents_first(host.git_mounts);
  EXPECT_TRUE(fs::is_directory(work_git + "/hooks"));
  EXPECT_FALSE(fs::exists(root / "user/.git/hooks"));  // "other"'s, read-only anyway
  EXPECT_TRUE(fs::is_directory(root / "data/real/.vesk/projects/p"));
  EXPECT_EQ(fs::status(store).permissions() & fs::perms::all, fs::perms::owner_all);

  // A store directory that leads through a link below the data home is refused.
  fs::create_directories(root / "data/real/.vesk/projects");
  fs::create_directory_symlink(root / "user", root / "data/real/.vesk/projects/q");
  host.store_dirs = {(root / "data-link/.vesk/projects/q").string()};
  auto refused = prepare_sandbox_host(c, host);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "the sandbox directory " + host.store_dirs[0] +
                                           " leads through a link to " + (root / "user").string());
}

TEST(SandboxArgsTest, AGitDirectoryHoldingAReadOnlyMountIsNotBoundWritable) {
  TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  // A write directory whose directory "g" holds the home, and a ".git" file naming "g":
  // binding that writable over itself would undo the read-only home inside it.
  fs::create_directories(root / "top/g/user");
  fs::create_directories(root / "work");
  test_support::write_file(root / "work/.git", "gitdir: " + (root / "top/g").string() + "\n");
  SandboxHost host;
  host.cwd = (root / "work").string();
  const test_support::InDirectory in_cwd(host.cwd);
  host.home = (root / "top/g/user").string();
  config::SandboxConfig c;
  c.write_dirs = {(root / "top").string()};
  ASSERT_TRUE(prepare_sandbox_host(c, host).has_value());
  for (const SandboxMount& m : host.git_mounts) {
    EXPECT_FALSE(m.writable) << m.path;
  }
  EXPECT_FALSE(fs::exists(root / "top/g/hooks"));
}

// What stays read-only of a repository in the working directory "work" (and the write
// directory "shared"), by the layout of its ".git"; paths relative to the test root.
TEST(SandboxArgsTest, TheFilesThatLeadGitElsewhereStayReadOnly) {
  using M = SandboxMount;
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;  // path, content
    std::vector<std::string> dirs;
    Args expected;  // "rw path" or "ro path"
    Args write_dirs = {"shared"};
    std::vector<std::pair<std::string, std::string>> links = {};  // path, target
  };
  const Args only_the_file = {"ro work/.git"};
  const Case cases[] = {
      // An absolute "commondir"; a relative one, taken from the git directory, is that
      // of the linked worktree in the test before.
      {"a main git directory whose commondir names another",
       {{"work/.git/commondir", "@/shared/.git\n"}, {"shared/.git/config", ""}},
       {},
       {"rw work/.git", "ro work/.git/commondir", "ro work/.git/config.worktree", "rw shared/.git",
        "ro shared/.git/hooks", "ro shared/.git/config"}},
      {"a commondir naming nothing, and a worktree configuration",
       {{"work/.git/commondir", "../missing\n"}, {"work/.git/config.worktree", ""}},
       {},
       {"rw work/.git", "ro work/.git/commondir", "ro work/.git/config.worktree",
        "ro work/.git/hooks"}},
      {"a .git file naming a git directory in the tree",
       {{"work/.git", "gitdir: .gitdata\n"}, {"work/.gitdata/config", ""}},
       {},
       {"ro work/.git", "rw work/.gitdata", "ro work/.gitdata/hooks", "ro work/.gitdata/config"}},
      {"a .git file naming one outside the sandbox",
       {{"work/.git", "gitdir: ../elsewhere\n"}}, {"elsewhere"}, only_the_file},
      {"an empty gitdir", {{"work/.git", "gitdir:"}}, {}, only_the_file},
      {"an empty gitdir and a space", {{"work/.git", "gitdir: \n"}}, {}, only_the_file},
      {"the working tree as gitdir", {{"work/.git", "gitdir: .\n"}}, {}, only_the_file},
      {"a directory above it as gitdir", {{"work/.git", "gitdir: ../\n"}}, {}, only_the_file},
      // Git takes the whole file, less the line ends at its end, up to a NUL.
      {"a gitdir with a trailing space and one with a line end inside",
       {{"work/.git", std::string("gitdir: g \0x\r\n", 14)}, {"shared/.git", "gitdir: g\nh\n"}},
       {"work/g ", "shared/g", "shared/g\nh"},
       {"ro work/.git", "rw work/g ", "ro work/g /hooks", "ro shared/.git", "rw shared/g\nh",
        "ro shared/g\nh/hooks"}},
      // A bare repository has no ".git": git takes the directory itself.
      {"a bare repository as write directory",
       {{"shared/HEAD", "ref: refs/heads/main\n"}, {"shared/config", ""}},
       {"shared/objects", "shared/refs"},
       {"ro shared/hooks", "ro shared/config"}},
      {"a directory that only looks like one",
       {{"shared/HEAD", "main\n"}},
       {"shared/objects", "shared/refs"},
       {}},
      {"no gitdir line", {{"work/.git", "ref: x\n"}}, {}, only_the_file},
      {"an empty .git file", {{"work/.git", ""}}, {}, only_the_file},
      {"submodules, nested and with a slash in the name",
       {{"work/.git/modules/a/HEAD", ""},
        {"work/.git/modules/a/config", ""},
        {"work/.git/modules/a/modules/c/HEAD", ""},
        {"work/.git/modules/lib/b/HEAD", ""}},
       {"work/.git/modules/lib/b/hooks", "work/.git/modules/notes"},
       {"rw work/.git",
        "ro work/.git/hooks",
        "rw work/.git/modules",
        "rw work/.git/modules/a",
        "ro work/.git/modules/a/hooks",
        "ro work/.git/modules/a/config",
        "rw work/.git/modules/a/modules",
        "rw work/.git/modules/a/modules/c",
        "ro work/.git/modules/a/modules/c/hooks",
        "rw work/.git/modules/lib",
        "rw work/.git/modules/lib/b",
        "ro work/.git/modules/lib/b/hooks"}},
      {"a working tree inside a write directory bound after it",
       {{"work/.git/config", ""}},
       {},
       {"rw work", "rw work/.git", "ro work/.git/hooks"},
       {""}},
      // A submodule added as the repository it was: its ".git" is a git directory of its
      // own, which `.gitmodules` names (a path leading out of the tree is passed over).
      {"a submodule that keeps its own git directory",
       {{"work/.git/config", ""},
        {"work/.gitmodules",
         "[submodule \"old\"]\n\tpath = old\n[submodule \"out\"]\n\tpath = ../shared/in\n"},
        {"work/old/.git/config", ""},
        {"shared/in/.git/config", ""}},
       {},
       {"rw work/.git", "ro work/.git/hooks", "rw work/old", "rw work/old/.git",
        "ro work/old/.git/hooks"}},
      // An empty ".git" with no repository above: a command could make it one.
      {"an empty .git", {}, {"work/.git"}, {"rw work/.git", "ro work/.git/hooks"}},
      // A link in "modules" is never entered, to a git directory or a part of a name.
      {"links in the modules directory",
       {{"work/.git/config", ""}, {"work/lib/HEAD", ""}, {"work/parts/m/HEAD", ""}},
       {"work/.git/modules"},
       {"rw work/.git", "ro work/.git/hooks"},
       {"shared"},
       {{"work/.git/modules/lib", "../../lib"}, {"work/.git/modules/parts", "../../parts"}}},
  };
  for (const Case& k : cases) {
    TempDir tmp;
    const fs::path root = fs::canonical(tmp.path());
    fs::create_directories(root / "work");
    fs::create_directories(root / "shared");
    for (const std::string& d : k.dirs) fs::create_directories(root / d);
    for (const auto& [path, target] : k.links) fs::create_symlink(target, root / path);
    for (const auto& [path, content] : k.files) {
      std::string text = content;
      if (text.starts_with("@")) text = root.string() + text.substr(1);
      test_support::write_file(root / path, text);
    }
    SandboxHost host;
    host.cwd = (root / "work").string();
    const test_support::InDirectory in_cwd(host.cwd);
    // A data home outside the working tree (without one it would be the working
    // directory's ".vesk", bound read-only inside the tree).
    host.home = (root / "home").string();
    config::SandboxConfig c;
    for (const std::string& d : k.write_dirs) {
      c.write_dirs.push_back((root / d).string());
    }
    ASSERT_TRUE(prepare_sandbox_host(c, host).has_value()) << k.name;
    std::vector<M> expected;
    auto expect = [&](const std::string& path, bool writable) {
      const M m{(root / path).string(), writable};
      if (std::find(expected.begin(), expected.end(), m) == expected.end()) expected.push_back(m);
    };
    for (const std::string& m : k.expected) {
      expect(m.substr(3), m.starts_with("rw"));
      // Each git directory whose hooks are kept keeps its "commondir",
      // "config.worktree" and configuration too, made when missing.
      if (m.ends_with("/hooks")) {
        const std::string git_dir = m.substr(3, m.size() - 3 - 6);
        expect(git_dir + "/commondir", false);
        expect(git_dir + "/config.worktree", false);
        expect(git_dir + "/config", false);
      }
    }
    EXPECT_EQ(in_any_order(host.git_mounts), in_any_order(expected)) << k.name;
    for (const Placeholder& p : host.placeholders) {
      EXPECT_EQ(test_support::read_file(p.path()), p.content()) << k.name;
      EXPECT_EQ(p.content(), p.path().ends_with("/commondir") ? ".\n" : "") << p.path();
    }
    expect_parents_first(host.git_mounts);
    EXPECT_FALSE(fs::exists(root / "work/hooks")) << k.name;  // nothing made in the tree
    EXPECT_TRUE(host.warnings.empty()) << k.name;
  }
}

// Every directory down to a git directory is bound over itself, and the backend's
// start-up grows fast with their number: one lying deeper than 64 directories below
// its writable directory ends the start-up rather than stall it or go unprotected.
TEST(SandboxArgsTest, AGitDirectoryTooDeepToKeepEndsTheStartUp) {
  for (const int depth : {64, 65}) {
    TempDir tmp;
    const fs::path root = fs::canonical(tmp.path());
    fs::path git_dir = root / "work";
    for (int i = 0; i < depth; ++i) git_dir /= "d";
    fs::create_directories(git_dir);
    test_support::write_file(root / "work/.git", "gitdir: " + git_dir.string() + "\n");
    SandboxHost host;
    host.cwd = (root / "work").string();
    const test_support::InDirectory in_cwd(host.cwd);
    auto ready = prepare_sandbox_host(config::SandboxConfig{}, host);
    if (depth == 64) {
      ASSERT_TRUE(ready.has_value()) << ready.error().message();
      EXPECT_EQ(host.git_mounts.size(), 1u + 64 + 4)
          << "the .git file, the chain, the commondir, config.worktree, hooks and config";
      continue;
    }
    ASSERT_FALSE(ready.has_value());
    EXPECT_EQ(ready.error().message(), "cannot keep the git directory " + git_dir.string() +
                                           " read-only: it lies more than 64 directories "
                                           "below its writable directory");
  }
}

// Past 32 submodules the others are named in a warning, and their hooks not bound.
TEST(SandboxArgsTest, SubmodulesPastTheCapAreNamed) {
  TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  for (int i = 0; i < 34; ++i) {
    // The last name would write to the terminal and open a line of its own.
    const std::string name = fmt::format("m{:02}{}", i, i == 33 ? "\x1b]0;t\x07\n!" : "");
    test_support::write_file(root / "work/.git/modules" / name / "HEAD", "");
  }
  SandboxHost host;
  host.cwd = (root / "work").string();
  const test_support::InDirectory in_cwd(host.cwd);
  ASSERT_TRUE(prepare_sandbox_host(config::SandboxConfig{}, host).has_value());
  const std::string modules = (root / "work/.git/modules/").string();
  EXPECT_EQ(host.warnings,
            (Args{"sandbox: the hooks and configuration of these submodules stay writable "
                  "(at most 32 are kept read-only): " +
                  modules + "m32, " + modules + "m33 !"}));
  const auto bound = [&](int i) {
    return std::count(host.git_mounts.begin(), host.git_mounts.end(),
                      SandboxMount{modules + fmt::format("m{:02}/hooks", i), false});
  };
  EXPECT_EQ(bound(0), 1);
  EXPECT_EQ(bound(31), 1);
  EXPECT_EQ(bound(32), 0);
}

// What the walk of the submodules leaves unlooked-at is named in the same warning: a
// name deeper than its bound, the entries past its bound.
TEST(SandboxArgsTest, WhatTheSubmoduleWalkLeavesIsNamed) {
  const std::string deep = "1/2/3/4/5/6/7/8";
  struct Case {
    std::string name;
    std::function<void(const fs::path& modules)> make;
    std::string named;  // below "modules", "" for itself
    std::string cut;    // what follows the names
  };
  const Case cases[] = {
      {"a name deeper than the bound",
       [&](const fs::path& modules) { test_support::write_file(modules / deep / "9/HEAD", ""); },
       "/" + deep, ""},
      {"more entries than the bound",
       [](const fs::path& modules) {
         for (int i = 0; i <= 4096; ++i) test_support::write_file(modules / std::to_string(i), "");
       },
       "", "; those past the first 4096 entries of the modules directories"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir tmp;
    const fs::path root = fs::canonical(tmp.path());
    const fs::path modules = root / "work/.git/modules";
    k.make(modules);
    SandboxHost host;
    host.cwd = (root / "work").string();
    const test_support::InDirectory in_cwd(host.cwd);
    ASSERT_TRUE(prepare_sandbox_host(config::SandboxConfig{}, host).has_value());
    EXPECT_EQ(host.warnings,
              (Args{"sandbox: the hooks and configuration of these submodules stay writable "
                    "(at most 32 are kept read-only): " +
                    modules.string() + k.named + k.cut}));
  }
}

// A link where a kept git directory's hooks, configuration or pointer files lie, or a
// ".git" link, lies where commands write: a bind would cover only where it leads, and a
// command could point the link at what it made. The start is refused; a ".git" link
// above every writable directory (which no command can replace) is followed.
TEST(SandboxStartTest, ALinkInAKeptGitDirectoryRefusesTheStart) {
  for (const char* link : {"work/.git", "work/.git/hooks", "work/.git/config",
                           "work/.git/commondir", "work/.git/config.worktree"}) {
    SCOPED_TRACE(link);
    TempDir tmp;
    const fs::path root = fs::canonical(tmp.path());
    fs::create_directories(root / "work");
    fs::create_directories(root / "real.git/hooks");
    fs::create_directories(root / "elsewhere");
    if (std::string(link) == "work/.git") {
      fs::create_directory_symlink(root / "real.git", root / link);
    } else {
      fs::create_directories(root / "work/.git");
      fs::create_symlink(root / "elsewhere", root / link);
    }
    SandboxHost host;
    host.cwd = (root / "work").string();
    const test_support::InDirectory in_cwd(host.cwd);
    auto r = prepare_sandbox_host(config::SandboxConfig{}, host);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "cannot keep " + (root / link).string() +
                                       " read-only: it is a link, and a bind covers only where "
                                       "it leads");
  }
  TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  fs::create_directories(root / "real.git");
  fs::create_directories(root / "top/work");
  fs::create_directory_symlink(root / "real.git", root / "top/.git");
  SandboxHost host;
  host.cwd = (root / "top/work").string();
  const test_support::InDirectory in_cwd(host.cwd);
  EXPECT_TRUE(prepare_sandbox_host(config::SandboxConfig{}, host).has_value());
}

// A working or write directory inside a repository's working tree, without a ".git"
// of its own: ".git" and "HEAD" there are kept read-only (empty directories made for the
// run where missing, removed after), so that no repository can be made there; not in
// the session store's directories, nor at the top of a working tree. A link there ends
// the start-up.
TEST(SandboxArgsTest, NoRepositoryCanBeMadeInADirectoryInsideOne) {
  TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  test_support::write_file(root / "repo/.git/config", "");
  for (const char* d : {"repo/cwd", "repo/shared", "repo/store", "repo/top/.git"}) {
    fs::create_directories(root / d);
  }
  test_support::write_file(root / "repo/shared/HEAD", "the user's own\n");
  test_support::write_file(root / "repo/top/.git/config", "");
  SandboxHost host;
  host.cwd = (root / "repo/cwd").string();
  const test_support::InDirectory in_cwd(host.cwd);
  host.store_dirs = {(root / "repo/store").string()};
  config::SandboxConfig c;
  c.write_dirs = {(root / "repo/shared").string(), (root / "repo/top").string()};
  ASSERT_TRUE(prepare_sandbox_host(c, host).has_value());
  std::vector<SandboxMount> kept;
  for (const SandboxMount& m : host.git_mounts) {
    if (m.path.ends_with("/.git") || m.path.ends_with("/HEAD")) kept.push_back(m);
  }
  EXPECT_EQ(in_any_order(kept), in_any_order({{(root / "repo/cwd/.git").string(), false},
                                              {(root / "repo/cwd/HEAD").string(), false},
                                              {(root / "repo/shared/.git").string(), false},
                                              {(root / "repo/shared/HEAD").string(), false},
                                              {(root / "repo/top/.git").string(), true}}));
  for (const char* made : {"repo/cwd/.git", "repo/cwd/HEAD", "repo/shared/.git"}) {
    EXPECT_TRUE(fs::is_empty(root / made)) << made;
  }
  for (Placeholder& p : host.placeholders) p.release();
  for (const char* gone : {"repo/cwd/.git", "repo/cwd/HEAD", "repo/shared/.git"}) {
    EXPECT_FALSE(fs::exists(root / gone)) << gone;
  }
  EXPECT_EQ(test_support::read_file(root / "repo/shared/HEAD"), "the user's own\n");
  EXPECT_FALSE(fs::exists(root / "repo/store/.git"));

  // An empty ".git" found there (another run's) is no repository either: it is kept
  // read-only as it is, and left there when the run ends.
  fs::create_directories(root / "repo/cwd/.git");
  SandboxHost again;
  again.cwd = host.cwd;
  ASSERT_TRUE(prepare_sandbox_host(config::SandboxConfig{}, again).has_value());
  EXPECT_NE(std::find(again.git_mounts.begin(), again.git_mounts.end(),
                      SandboxMount{(root / "repo/cwd/.git").string(), false}),
            again.git_mounts.end());
  EXPECT_TRUE(fs::is_empty(root / "repo/cwd/.git"));
  for (Placeholder& p : again.placeholders) p.release();
  EXPECT_TRUE(fs::is_directory(root / "repo/cwd/.git"));

  fs::create_symlink(root / "elsewhere", root / "repo/cwd/HEAD");
  SandboxHost linked;
  linked.cwd = host.cwd;
  auto refused = prepare_sandbox_host(config::SandboxConfig{}, linked);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "cannot keep " + (root / "repo/cwd/HEAD").string() +
                                           " read-only: it is a link, and a bind covers only "
                                           "where it leads");
}

// The control files the launcher's record found in repositories other than the one a
// writable directory lies in: read-only for the run with the directories down to them
// bound over themselves, but for what git inside writes, a link, a hooks path that
// holds a write directory, a file reached through a link on the way, and what lies
// past the bound, which the warning names. Each bind goes through a descriptor held open
// for the backend.
TEST(SandboxArgsTest, TheRecordedControlFilesAreKeptReadOnly) {
  TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  const fs::path work = root / "work";
  for (const char* d : {"work/lib/.git/hooks", "work/.husky", "work/linked/.git",
                        "work/hooks-dir/out", "elsewhere"}) {
    fs::create_directories(root / d);
  }
  for (const char* f : {"work/lib/.git/config", "work/lib/.git/HEAD",
                        "work/lib/.git/hooks/pre-commit", "work/shared.gitconfig",
                        "elsewhere/config"}) {
    test_support::write_file(root / f, "");
  }
  fs::create_symlink(root / "elsewhere/config", work / "linked/.git/config");
  fs::create_directory_symlink("lib", work / "via");
  const std::vector<SandboxMount> mounts = {{work.string(), true},
                                            {(work / "hooks-dir/out").string(), true}};
  std::vector<std::string> paths;
  for (const char* p : {"lib/.git", "lib/.git/HEAD", "lib/.git/config", "lib/.git/hooks",
                        "lib/.git/hooks/pre-commit", "lib/.git/config.worktree", ".husky",
                        "shared.gitconfig", "linked/.git/config", "hooks-dir",
                        "via/.git/config"}) {
    paths.push_back((work / p).string());
  }
  std::sort(paths.begin(), paths.end());  // as the record lists them
  SandboxHost host;
  hold_writable(host, mounts);
  keep_recorded_git_files(mounts, paths, host);
  for (const SandboxMount& m : host.git_mounts) {
    EXPECT_GE(m.source_fd, 0) << m.path;
    struct stat held {}, named {};
    ASSERT_EQ(::fstat(m.source_fd, &held), 0) << m.path;
    ASSERT_EQ(::lstat(m.path.c_str(), &named), 0) << m.path;
    EXPECT_EQ(held.st_ino, named.st_ino) << m.path;
  }
  close_bind_descriptors(host);
  const auto at = [&](const char* p, bool writable) {
    return SandboxMount{(work / p).string(), writable};
  };
  EXPECT_EQ(in_any_order(host.git_mounts),
            in_any_order({at("lib", true), at("lib/.git", true), at("lib/.git/config", false),
                          at("lib/.git/hooks", false), at(".husky", false),
                          at("shared.gitconfig", false)}));
  expect_parents_first(host.git_mounts);
  ASSERT_EQ(host.warnings.size(), 1u);
  EXPECT_NE(host.warnings[0].find((work / "linked/.git").string()), std::string::npos)
      << host.warnings[0];
  EXPECT_NE(host.warnings[0].find(work.string() + ","), std::string::npos) << host.warnings[0];
  EXPECT_NE(host.warnings[0].find((work / "via/.git").string()), std::string::npos)
      << host.warnings[0];

  // Past the bound, the rest stays to the check, named.
  std::vector<std::string> many;
  for (int i = 0; i < 80; ++i) {
    const fs::path git = work / fmt::format("r{:02}", i) / ".git";
    fs::create_directories(git / "hooks");
    test_support::write_file(git / "config", "");
    many.push_back((git / "config").string());
    many.push_back((git / "hooks").string());
  }
  SandboxHost full;
  hold_writable(full, mounts);
  keep_recorded_git_files(mounts, many, full);
  close_bind_descriptors(full);
  EXPECT_LE(full.git_mounts.size(), 256u);
  EXPECT_GE(full.git_mounts.size(), 250u);
  ASSERT_EQ(full.warnings.size(), 1u);
  EXPECT_NE(full.warnings[0].find((work / "r79/.git").string()), std::string::npos)
      << full.warnings[0];
  EXPECT_EQ(full.warnings[0].find((work / "r00/.git").string()), std::string::npos)
      << full.warnings[0];
}

// The git mounts found by path when the host was prepared are bound through descriptors
// too: each below a writable directory gets one naming what stands there now, one that
// is the writable directory itself or lies in no writable one stays bound by path, and a
// link swapped in on the way since then (by a command of another run) ends the start.
TEST(SandboxArgsTest, TheGitMountsFoundAtTheStartAreHeldByDescriptor) {
  TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  const fs::path work = root / "work";
  for (const char* d : {"work/.git/hooks", "ro/.git", "outside/hooks"}) {
    fs::create_directories(root / d);
  }
  test_support::write_file(work / ".git/config", "");
  const std::vector<SandboxMount> dirs = {{work.string(), true}, {(root / "ro").string(), false}};
  const std::vector<SandboxMount> found = {{work.string(), true},
                                           {(work / ".git").string(), true},
                                           {(work / ".git/hooks").string(), false},
                                           {(work / ".git/config").string(), false},
                                           {(root / "ro/.git").string(), false}};
  SandboxHost host;
  hold_writable(host, dirs);
  host.git_mounts = found;
  ASSERT_TRUE(hold_git_mounts(dirs, host).has_value());
  for (const SandboxMount& m : host.git_mounts) {
    const bool below = m.path.starts_with(work.string() + "/");
    EXPECT_EQ(m.source_fd >= 0, below) << m.path;
    if (m.source_fd < 0) continue;
    struct stat held {}, named {};
    ASSERT_EQ(::fstat(m.source_fd, &held), 0) << m.path;
    ASSERT_EQ(::lstat(m.path.c_str(), &named), 0) << m.path;
    EXPECT_EQ(held.st_ino, named.st_ino) << m.path;
  }
  close_bind_descriptors(host);
  EXPECT_EQ(host.git_mounts, found);

  fs::rename(work / ".git", work / "moved");
  fs::create_directory_symlink(root / "outside", work / ".git");
  SandboxHost swapped;
  hold_writable(swapped, dirs);
  swapped.git_mounts = found;
  auto refused = hold_git_mounts(dirs, swapped);
  close_bind_descriptors(swapped);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "cannot keep " + (work / ".git").string() +
                                           " in place for the run: it, or a directory on the "
                                           "way to it, is a link now");
}

}  // namespace
}  // namespace vesk::sandbox
