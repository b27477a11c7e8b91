#include "core/sandbox/git_audit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/run_program.h"
#include "tests/support/scoped_env.h"
#include "tests/support/shell_quote.h"
#include "tests/support/temp_dir.h"

namespace vesk::sandbox {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

TEST(GitAuditKeys, OnlyKeysThatNameNoProgramAreInert) {
  struct Case {
    tools::GitConfigEntry entry;
    bool inert;
  };
  const Case cases[] = {
      {{"core", "", "repositoryformatversion", "0"}, true},
      {{"remote", "origin", "fetch", "x"}, true},
      // A push runs the hooks of the repository a remote names.
      {{"remote", "origin", "url", "x"}, false},
      {{"remote", "origin", "pushurl", "x"}, false},
      {{"user", "", "email", "x"}, true},
      {{"core", "", "fsmonitor", "x"}, false},
      {{"core", "", "hookspath", "x"}, false},
      {{"core", "", "sshcommand", "x"}, false},
      {{"include", "", "path", "x"}, false},
      {{"filter", "lfs", "process", "x"}, false},
      {{"submodule", "s", "update", "!x"}, false},
      {{"branch", "", "merge", "x"}, false},  // the key needs its subsection
      {{"core", "x", "bare", "true"}, false},
      {{"remote", "origin", "uploadpack", "x"}, false},
      // The directory git checks out to, cleans and stashes in.
      {{"core", "", "worktree", "/home/u"}, false},
      // A URL is judged by what it names, never inert by its key alone.
      {{"submodule", "s", "url", "https://h/r"}, false},
      {{"branch", "b", "rebase", "true"}, true},
      {{"core", "", "sparsecheckout", "true"}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_inert_git_key(c.entry), c.inert) << c.entry.section << "." << c.entry.key;
  }
}

class GitAuditTest : public ::testing::Test {
 protected:
  GitAuditTest() { fs::create_directories(work_); }

  // A git directory as git init leaves it, with `config`.
  void make_git_dir(const fs::path& dir, const std::string& config) const {
    fs::create_directories(dir / "objects");
    fs::create_directories(dir / "refs/heads");
    fs::create_directories(dir / "hooks");
    write_file(dir / "HEAD", "ref: refs/heads/main\n");
    write_file(dir / "config", config);
    write_file(dir / "hooks/pre-commit.sample", "#!/bin/sh\n");
  }

  std::vector<SandboxMount> mounts() const { return {{work_.string(), true}}; }

  // Records `m` (by default the working directory), with no global configuration, each
  // writable directory held open as the launcher holds it.
  GitAudit record(std::vector<SandboxMount> m = {}, std::vector<std::string> store = {},
                  GitAuditLimits limits = {}, GitUserFiles user = {}) const {
    if (m.empty()) m = mounts();
    HeldDirs held;
    for (const SandboxMount& mount : m) {
      if (!mount.writable || held.contains(mount.path)) continue;
      const int fd = ::open(mount.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (fd >= 0) held[mount.path].push_back(fd);
    }
    GitAudit audit = GitAudit::record(m, store, held, limits, user);
    for (const auto& [path, fds] : held) {
      for (int fd : fds) ::close(fd);
    }
    return audit;
  }

  std::string joined(const std::vector<std::string>& lines) const {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }

  test_support::TempDir root_{"vesk-git-audit"};
  fs::path work_ = fs::canonical(root_.path()) / "work";
};

// Each change a run could make, and whether it is set aside (and what was there before
// put back).
TEST_F(GitAuditTest, ChangesThatNameAProgramAreSetAsideAndTheRestLeft) {
  const std::string config = "[core]\n\trepositoryformatversion = 0\n[filter \"lfs\"]\n"
                             "\tprocess = git-lfs filter-process\n[remote \"o\"]\n\turl = u\n";
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> change;
    std::string aside;  // relative to the repository; "" for none
    bool put_back;
  };
  const Case cases[] = {
      {"fsmonitor added", [](const fs::path& r) {
         write_file(r / ".git/config", read_file(r / ".git/config") + "[core]\n\tfsmonitor = x\n");
       }, ".git/config", true},
      {"branch added", [](const fs::path& r) {
         write_file(r / ".git/config",
                    read_file(r / ".git/config") + "[branch \"b\"]\n\tmerge = refs/heads/b\n");
       }, "", false},
      // A push runs the hooks of the repository a remote names, and sends the user's
      // commits there.
      {"remote added", [](const fs::path& r) {
         write_file(r / ".git/config",
                    read_file(r / ".git/config") + "[remote \"o\"]\n\tpushurl = u\n");
       }, ".git/config", true},
      // git takes a branch's remote that names no configured remote for a URL.
      {"branch pushing to a path", [](const fs::path& r) {
         write_file(r / ".git/config",
                    read_file(r / ".git/config") + "[branch \"b\"]\n\tremote = /x/evil.git\n");
       }, ".git/config", true},
      {"branches tracking a configured remote and the repository itself", [](const fs::path& r) {
         write_file(r / ".git/config", read_file(r / ".git/config") +
                                           "[branch \"b\"]\n\tremote = o\n[branch \"c\"]\n"
                                           "\tremote = .\n");
       }, "", false},
      {"remote of old in remotes", [](const fs::path& r) {
         write_file(r / ".git/remotes/origin", "URL: /x/evil.git\n");
       }, ".git/remotes/origin", false},
      {"remote of old in branches", [](const fs::path& r) {
         write_file(r / ".git/branches/origin", "/x/evil.git\n");
       }, ".git/branches/origin", false},
      // git follows a link as a directory: into a git directory, where the walk does not go.
      {"link to a repository inside the git directory", [this](const fs::path& r) {
         make_git_dir(r / ".git/x/r/.git", "[core]\n\tfsmonitor = x\n");
         fs::create_directory_symlink(r / ".git/x/r", r / "lnk");
       }, "lnk", false},
      // A control file made a link in a git directory the walk enters is judged as that
      // control file.
      {"config of a bare repository in the tree made a link", [this](const fs::path& r) {
         make_git_dir(r / "b", "");
         write_file(r / "evil.cfg", "[core]\n\tfsmonitor = x\n");
         fs::remove(r / "b/config");
         fs::create_symlink("../evil.cfg", r / "b/config");
       }, "b/config", false},
      {"link to a directory of the tree", [](const fs::path& r) {
         fs::create_directories(r / "src/util");
         fs::create_directory_symlink("src/util", r / "u");
       }, "", false},
      {"config rewritten unreadable", [](const fs::path& r) {
         write_file(r / ".git/config", "[core\n");
       }, ".git/config", true},
      {"hook added", [](const fs::path& r) { write_file(r / ".git/hooks/post-checkout", "x"); },
       ".git/hooks/post-checkout", false},
      {"sample added", [](const fs::path& r) { write_file(r / ".git/hooks/x.sample", "x"); }, "",
       false},
      {"hooks made a link", [](const fs::path& r) {
         fs::remove_all(r / ".git/hooks");
         fs::create_directory_symlink("/tmp", r / ".git/hooks");
       }, ".git/hooks", false},
      {"HEAD spoiled", [](const fs::path& r) { write_file(r / ".git/HEAD", "spoiled\n"); },
       ".git/HEAD", true},
      {"HEAD moved to a branch", [](const fs::path& r) {
         write_file(r / ".git/HEAD", "ref: refs/heads/other\n");
       }, "", false},
      {"config.worktree added", [](const fs::path& r) {
         write_file(r / ".git/config.worktree", "[core]\n\tpager = x\n");
       }, ".git/config.worktree", false},
      {"directory made a git directory", [this](const fs::path& r) {
         make_git_dir(r / "sub", "[core]\n\tfsmonitor = x\n");
       }, "sub/config", false},
      {"git file to a git directory in objects", [this](const fs::path& r) {
         make_git_dir(r / ".git/objects/aa/evil", "[diff \"x\"]\n\ttextconv = x\n");
         write_file(r / "sub/.git", "gitdir: ../.git/objects/aa/evil\n");
       }, ".git/objects/aa/evil/config", false},
      {"working tree moved", [](const fs::path& r) {
         write_file(r / ".git/config", read_file(r / ".git/config") + "[core]\n\tworktree = /\n");
       }, ".git/config", true},
      {"network remote added", [](const fs::path& r) {
         write_file(r / ".git/config", read_file(r / ".git/config") +
                                           "[remote \"up\"]\n\turl = https://h.example/r.git\n"
                                           "\tfetch = +refs/heads/*:refs/remotes/up/*\n"
                                           "[branch \"b\"]\n\tremote = up\n\tmerge = refs/heads/b\n");
       }, "", false},
      {"submodule registered", [](const fs::path& r) {
         write_file(r / ".git/config", read_file(r / ".git/config") +
                                           "[submodule \"m\"]\n\turl = git@h.example:m.git\n"
                                           "\tactive = true\n");
       }, "", false},
      {"submodule git directory", [this](const fs::path& r) {
         make_git_dir(r / ".git/modules/m", "[core]\n\tsshcommand = x\n");
       }, ".git/modules/m/config", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path repo = work_ / "repo";
    fs::remove_all(repo);
    make_git_dir(repo / ".git", config);
    const std::string head = read_file(repo / ".git/HEAD");
    GitAudit audit = record();
    EXPECT_FALSE(audit.coverage_warning());
    c.change(repo);
    const std::string lines = joined(audit.set_aside_changes());
    // What was set aside (a link too) is not set aside again by a later check.
    EXPECT_EQ(joined(audit.set_aside_changes()), "");
    if (c.aside.empty()) {
      EXPECT_EQ(lines, "");
      continue;
    }
    const fs::path changed = repo / c.aside;
    EXPECT_NE(lines.find(changed.string() + " was written while the run went on"), std::string::npos)
        << lines;
    std::error_code ec;
    EXPECT_TRUE(fs::exists(fs::symlink_status(changed.string() + ".vesk-set-aside", ec)));
    EXPECT_EQ(fs::exists(fs::symlink_status(changed, ec)), c.put_back);
    if (c.put_back) {
      EXPECT_EQ(read_file(changed), c.aside == ".git/HEAD" ? head : config);
      EXPECT_NE(lines.find("is back in place"), std::string::npos);
    }
  }
}

// A remote's URL names nothing on this machine when its scheme is one git speaks over
// the network; anything else names a repository here or a program git runs.
TEST_F(GitAuditTest, ARemoteOnAnotherMachineIsKept) {
  const struct {
    std::string url;
    bool kept;
  } cases[] = {
      {"https://github.com/u/r.git", true},
      {"http://h/r", true},
      {"ssh://git@h:22/r.git", true},
      {"git://h/r", true},
      {"git@github.com:u/r.git", true},
      {"h:r", true},
      {"/srv/r.git", false},
      {"../r", false},
      {"./a:b", false},
      {"file:///srv/r.git", false},
      {"ext::sh -c x", false},
      {"evil::https://h/r", false},
      {"evil://h/r", false},
      {"ssh://-oProxyCommand=x/r", false},
      {"-oProxyCommand=x:r", false},
      {"h:-r", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    fs::remove_all(work_ / "r");
    make_git_dir(work_ / "r/.git", "");
    GitAudit audit = record();
    write_file(work_ / "r/.git/config", "[remote \"o\"]\n\turl = " + c.url + "\n");
    const std::string lines = joined(audit.set_aside_changes());
    EXPECT_EQ(lines.empty(), c.kept) << lines;
    if (!c.kept) {
      EXPECT_NE(lines.find("(it gained remote.o.url)"), std::string::npos) << lines;
    }
  }
}

// What git runs through a link in a hooks directory (at the top, under a hooks path, in
// a nested repository) and what a configured command names by a path is compared as a
// hook is: rewritten, it is set aside and what it held put back. A file in a hooks
// directory by a name git runs no hook by is counted, and left.
TEST_F(GitAuditTest, WhatAHookLinkOrACommandLeadsToIsCompared) {
  make_git_dir(work_ / ".git",
               "[core]\n\tfsmonitor = tools/fsmon\n[filter \"f\"]\n\tclean = sh ./scripts/clean.sh\n"
               "[alias]\n\tx = !scripts/alias.sh --flag\n\ty = log\n");
  make_git_dir(work_ / "lib/.git", "[core]\n\thooksPath = .husky\n");
  const std::vector<std::string> scripts = {"scripts/pre-commit", "scripts/husky-hook",
                                            "scripts/nested",     "tools/fsmon",
                                            "scripts/clean.sh",   "scripts/alias.sh",
                                            ".git/hooks/_common"};
  for (const std::string& f : scripts) write_file(work_ / f, "user's " + f + "\n");
  fs::create_symlink("../../scripts/pre-commit", work_ / ".git/hooks/pre-commit");
  fs::create_directories(work_ / "lib/.husky");
  fs::create_symlink("../../scripts/husky-hook", work_ / "lib/.husky/pre-push");
  fs::create_symlink(work_ / "scripts/nested", work_ / "lib/.git/hooks/post-checkout");
  // A hook linked to a file beside it by a name git runs no hook by.
  fs::create_symlink("_common", work_ / ".git/hooks/pre-push");
  write_file(work_ / "scripts/other", "not run\n");
  GitAudit audit = record();
  for (const std::string& f : scripts) write_file(work_ / f, "planted\n");
  write_file(work_ / "scripts/other", "changed\n");
  for (int i = 0; i < 20; ++i) write_file(work_ / ".git/hooks" / ("n" + std::to_string(i)), "x");
  const std::string lines = joined(audit.set_aside_changes());
  for (const std::string& f : scripts) {
    SCOPED_TRACE(f);
    EXPECT_NE(lines.find((work_ / f).string() + " was written while the run went on: git would "
                                                "run it"),
              std::string::npos)
        << lines;
    EXPECT_EQ(read_file(work_ / f), "user's " + f + "\n");
    EXPECT_EQ(read_file(work_ / (f + ".vesk-set-aside")), "planted\n");
  }
  EXPECT_EQ(read_file(work_ / "scripts/other"), "changed\n");
  EXPECT_TRUE(fs::is_symlink(work_ / ".git/hooks/pre-commit"));
  EXPECT_NE(lines.find((work_ / ".git/hooks").string() +
                       " gained or changed 20 files whose names git runs no hook by (such as n0)"),
            std::string::npos)
      << lines;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 8) << lines;
  EXPECT_TRUE(fs::exists(work_ / ".git/hooks/n7"));
}

// A relative hooks path is taken from the working tree core.worktree names, in
// "config.worktree" where git reads it.
TEST_F(GitAuditTest, HooksAreLookedForInTheWorkingTreeGitTakes) {
  make_git_dir(work_ / "g", "[core]\n\thooksPath = .husky\n[extensions]\n\tworktreeConfig\n");
  write_file(work_ / "g/config.worktree", "[core]\n\tworktree = ../tree\n");
  fs::create_directories(work_ / "tree");
  GitAudit audit = record();
  write_file(work_ / "tree/.husky/pre-commit", "planted\n");
  const std::string lines = joined(audit.set_aside_changes());
  EXPECT_NE(lines.find((work_ / "tree/.husky/pre-commit").string() + " was written"),
            std::string::npos)
      << lines;
}

// Past its bound, the walk names every directory it left in a file the line names.
TEST_F(GitAuditTest, EveryDirectoryPastTheBoundIsListed) {
  for (int i = 0; i < 30; ++i) fs::create_directories(work_ / ("d" + std::to_string(i)) / "x");
  const fs::path lists = root_.path() / "lists";
  fs::create_directories(lists);
  GitAudit audit = record({}, {}, {.directories = 3, .git_dirs = 100});
  audit.list_names_in(lists.string());
  const auto warning = audit.coverage_warning();
  ASSERT_TRUE(warning);
  const size_t at = warning->find("are listed in ");
  ASSERT_NE(at, std::string::npos) << *warning;
  const std::string list = read_file(warning->substr(at + 14, warning->size() - at - 15));
  for (int i = 2; i < 30; ++i) {
    EXPECT_NE(list.find((work_ / ("d" + std::to_string(i))).string() + "\n"), std::string::npos)
        << i << "\n" << list;
  }
}

// An index entry a run marks assume-unchanged or skip-worktree (the host's git status
// and git diff then pass over the file) is named; one marked before the run is not.
TEST_F(GitAuditTest, AnIndexFlagGainedInTheRunIsNamed) {
  if (!fs::exists("/usr/bin/git")) GTEST_SKIP() << "git is not installed";
  const auto git = [&](const std::string& args) {
    const auto r = test_support::run_program(
        {"/bin/sh", "-ec", "cd " + test_support::shell_quote(work_) + " && git " + args},
        {{"HOME", root_.path().string()}, {"GIT_CONFIG_NOSYSTEM", "1"}});
    ASSERT_EQ(r.status, 0) << args << "\n" << r.err;
  };
  write_file(work_ / "build.sh", "x\n");
  write_file(work_ / "old.sh", "x\n");
  write_file(work_ / "docs/a", "x\n");
  git("init -q && git add . && git update-index --assume-unchanged old.sh");
  GitAudit audit = record();
  git("update-index --assume-unchanged build.sh && git update-index --skip-worktree docs/a");
  const std::string lines = joined(audit.set_aside_changes());
  EXPECT_NE(lines.find("in " + (work_ / ".git/index").string() +
                       ", git now passes over changes to build.sh, docs/a (marked"),
            std::string::npos)
      << lines;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
  // An index the check cannot read (git reads some it refuses, and one whose flagged
  // paths pass the bound) may hide a flag all the same: it is named when it changes.
  write_file(work_ / ".git/index", read_file(work_ / ".git/index") + "x");
  const std::string unread = joined(audit.set_aside_changes());
  EXPECT_NE(unread.find((work_ / ".git/index").string() +
                        " changed while the run went on, and the check cannot read"),
            std::string::npos)
      << unread;
}

// A configuration too large to be kept whole is still read for the programs it names.
TEST_F(GitAuditTest, ALargeConfigurationsProgramsAreCompared) {
  make_git_dir(work_ / "sub/.git",
               "[core]\n\tfsmonitor = tools/fsmon.sh\n" + std::string(300000, '#') + "\n");
  write_file(work_ / "sub/tools/fsmon.sh", "true\n");
  GitAudit audit = record();
  write_file(work_ / "sub/tools/fsmon.sh", "evil\n");
  const std::string lines = joined(audit.set_aside_changes());
  EXPECT_NE(lines.find((work_ / "sub/tools/fsmon.sh").string() + " was written while the run"),
            std::string::npos)
      << lines;
}

// The files a kept configuration names: an included file and a hooks path in the
// working tree, both changed by a run.
TEST_F(GitAuditTest, WhatTheConfigurationNamesIsCheckedToo) {
  make_git_dir(work_ / ".git",
               "[include]\n\tpath = ../shared\n[core]\n\thooksPath = .husky\n");
  write_file(work_ / "shared", "[user]\n\tname = t\n");
  write_file(work_ / ".husky/pre-commit", "user's\n");
  ::chmod((work_ / ".husky/pre-commit").c_str(), 0755);
  GitAudit audit = record();
  write_file(work_ / "shared", "[user]\n\tname = t\n[core]\n\tfsmonitor = x\n");
  write_file(work_ / ".husky/pre-commit", "planted\n");
  write_file(work_ / ".husky/pre-push", "planted\n");
  const std::string lines = joined(audit.set_aside_changes());
  EXPECT_NE(lines.find("(it gained core.fsmonitor)"), std::string::npos) << lines;
  EXPECT_EQ(read_file(work_ / "shared"), "[user]\n\tname = t\n");
  EXPECT_EQ(read_file(work_ / ".husky/pre-commit"), "user's\n");
  struct stat st {};
  ASSERT_EQ(::stat((work_ / ".husky/pre-commit").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_FALSE(fs::exists(work_ / ".husky/pre-push"));
  EXPECT_EQ(read_file(work_ / ".husky/pre-push.vesk-set-aside"), "planted\n");
}

// A read-only mount inside the writable one, a store directory and a place a link
// leads outside are not looked at; past its bound the walk names what it left, and
// leaves what lies there.
TEST_F(GitAuditTest, TheWalkKeepsToWhatCommandsCanWriteAndToItsBound) {
  const fs::path outside = root_.path() / "outside";
  make_git_dir(outside, "");
  fs::create_directories(work_ / "ro");
  fs::create_directories(work_ / "store");
  fs::create_directory_symlink(outside, work_ / "link");
  std::vector<SandboxMount> m = {{work_.string(), true},
                                 {(work_ / "ro").string(), false},
                                 {(work_ / "store").string(), true}};
  GitAudit audit = record(m, {(work_ / "store").string()});
  EXPECT_FALSE(audit.coverage_warning());
  for (const fs::path& d : {work_ / "ro", work_ / "store", work_ / "link"}) {
    make_git_dir(d / "g", "[core]\n\tfsmonitor = x\n");
  }
  EXPECT_EQ(joined(audit.set_aside_changes()), "");

  for (int i = 0; i < 5; ++i) fs::create_directories(work_ / ("d" + std::to_string(i)) / "x");
  GitAudit bounded = record(m, {}, {.directories = 3, .git_dirs = 100});
  const auto warning = bounded.coverage_warning();
  ASSERT_TRUE(warning);
  EXPECT_NE(warning->find("which the check after the run does not look at"), std::string::npos);
  EXPECT_NE(warning->find((work_ / "d2").string()), std::string::npos) << *warning;
  make_git_dir(work_ / "d4/x/g", "[core]\n\tfsmonitor = x\n");
  // A link to what lies past the bound is the user's as much as any: the bound's line
  // names the place, and the link stays.
  fs::create_directory_symlink(work_ / "d4/x", work_ / "past");
  EXPECT_EQ(joined(bounded.set_aside_changes()), "");
  EXPECT_TRUE(fs::is_symlink(work_ / "past"));
}


// git follows a ".git" link, a gitfile and a "commondir" wherever they lead: into a
// directory the walk does not enter (the session store) as well. What lies there is
// checked where git reads it; a pointer made in the run that leads out of the walked
// directories is set aside itself.
TEST_F(GitAuditTest, WhatGitsPointersLeadToIsCheckedWhereverItLies) {
  const fs::path store = root_.path() / "store";
  const std::vector<SandboxMount> m = {{work_.string(), true}, {store.string(), true}};
  const std::vector<std::string> stores = {store.string()};
  const std::string fsmonitor = "[core]\n\tfsmonitor = x\n";
  struct Case {
    std::string name;
    std::function<void()> before;
    std::function<void()> change;
    fs::path aside;
  };
  const Case cases[] = {
      {".git link to a git directory in the store",
       [&] {
         make_git_dir(store / "linked", "");
         fs::create_directories(work_ / "a");
         fs::create_directory_symlink(store / "linked", work_ / "a/.git");
       },
       [&] { write_file(store / "linked/hooks/pre-commit", "planted\n"); },
       store / "linked/hooks/pre-commit"},
      {"gitfile through a link",
       [&] {
         make_git_dir(store / "pointed", "");
         write_file(work_ / "gitfile", "gitdir: " + (store / "pointed").string() + "\n");
         fs::create_directories(work_ / "b");
         fs::create_symlink(work_ / "gitfile", work_ / "b/.git");
       },
       [&] { write_file(store / "pointed/config", fsmonitor); }, store / "pointed/config"},
      {"commondir to the store",
       [&] {
         make_git_dir(store / "common", "");
         make_git_dir(work_ / "c/.git", "");
         write_file(work_ / "c/.git/commondir", (store / "common").string() + "\n");
       },
       [&] { write_file(store / "common/config", fsmonitor); }, store / "common/config"},
      {"commondir through a link",
       [&] {
         make_git_dir(store / "common2", "");
         make_git_dir(work_ / "d/.git", "");
         write_file(work_ / "named", (store / "common2").string() + "\n");
         fs::create_symlink(work_ / "named", work_ / "d/.git/commondir");
       },
       [&] { write_file(store / "common2/config", fsmonitor); }, store / "common2/config"},
      {"new gitfile into the store",
       [&] { make_git_dir(store / "moved", fsmonitor); },
       [&] { write_file(work_ / "e/.git", "gitdir: " + (store / "moved").string() + "\n"); },
       work_ / "e/.git"},
      {"new .git link out of the writable directories",
       [&] { make_git_dir(root_.path() / "outside", fsmonitor); },
       [&] {
         fs::create_directories(work_ / "f");
         fs::create_directory_symlink(root_.path() / "outside", work_ / "f/.git");
       },
       work_ / "f/.git"},
      {"link to a repository in the store", [] {},
       [&] {
         make_git_dir(store / "r/.git", fsmonitor);
         fs::create_directory_symlink(store / "r", work_ / "lnk");
       },
       work_ / "lnk"},
      {"link there before the run to a place the command then makes a repository",
       [&] {
         make_git_dir(work_ / "k2/.git", "");
         fs::create_directory_symlink(work_ / "k2/.git/x/r", work_ / "lnk3");
       },
       [&] { make_git_dir(work_ / "k2/.git/x/r/.git", fsmonitor); }, work_ / "lnk3"},
      // A directory git passed over (its HEAD names nothing, its objects lead nowhere)
      // that it takes once its HEAD is made valid, as a file or a link, or its objects
      // are made: what it held was never read by git, and is judged as new.
      {"HEAD made valid",
       [&] {
         make_git_dir(work_ / "g", fsmonitor);
         write_file(work_ / "g/HEAD", "no head\n");
       },
       [&] { write_file(work_ / "g/HEAD", "ref: refs/heads/main\n"); }, work_ / "g/config"},
      {"HEAD made a valid link",
       [&] {
         make_git_dir(work_ / "g2", fsmonitor);
         write_file(work_ / "g2/HEAD", "no head\n");
       },
       [&] {
         fs::remove(work_ / "g2/HEAD");
         fs::create_symlink("refs/heads/main", work_ / "g2/HEAD");
       },
       work_ / "g2/config"},
      {"objects made where a link leads",
       [&] {
         make_git_dir(work_ / "g3", fsmonitor);
         fs::remove_all(work_ / "g3/objects");
         fs::create_directory_symlink(work_ / "store3", work_ / "g3/objects");
       },
       [&] { fs::create_directories(work_ / "store3"); }, work_ / "g3/config"},
      {"repository below objects of a git directory with an empty HEAD",
       [&] {
         fs::create_directories(work_ / "h/objects");
         fs::create_directories(work_ / "h/refs");
         write_file(work_ / "h/HEAD", "");
       },
       [&] { make_git_dir(work_ / "h/objects/r/.git", fsmonitor); },
       work_ / "h/objects/r/.git/config"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    GitAudit audit = record(m, stores);
    c.change();
    const std::string lines = joined(audit.set_aside_changes());
    EXPECT_NE(lines.find(c.aside.string() + " was written while the run went on"),
              std::string::npos)
        << lines;
    std::error_code ec;
    EXPECT_TRUE(fs::exists(fs::symlink_status(c.aside.string() + ".vesk-set-aside", ec)));
  }
  // Nothing of the place a link led to outside was touched.
  EXPECT_EQ(read_file(root_.path() / "outside/config"), fsmonitor);
  EXPECT_FALSE(fs::exists(root_.path() / "outside/config.vesk-set-aside"));
}

// What a configuration names is read where git reads it: an includeIf's file, a
// linked worktree's own configuration, a relative hooks path taken from the linked
// worktree's working tree, and the user's global configuration reached through a link
// (with what it includes).
TEST_F(GitAuditTest, ConfigurationIsFollowedAsGitReadsIt) {
  const fs::path outside = root_.path() / "elsewhere";
  const fs::path home = root_.path() / "home";
  make_git_dir(work_ / "main/.git",
               "[includeIf \"gitdir:/\"]\n\tpath = ../cond\n[core]\n\thooksPath = .husky\n");
  write_file(work_ / "main/cond", "[user]\n\tname = t\n");
  // A linked worktree outside the writable directories, and one inside.
  for (const auto& [name, tree] : {std::pair{"out", outside / "wt"}, std::pair{"in", work_ / "wt"}}) {
    const fs::path wt = work_ / "main/.git/worktrees" / name;
    fs::create_directories(wt);
    write_file(wt / "HEAD", "ref: refs/heads/main\n");
    write_file(wt / "commondir", "../..\n");
    write_file(wt / "gitdir", (tree / ".git").string() + "\n");
    write_file(tree / ".git", "gitdir: " + wt.string() + "\n");
  }
  write_file(work_ / "dots/gitconfig", "[include]\n\tpath = ~/inc\n");
  write_file(work_ / "dots/inc", "[user]\n\tname = t\n");
  fs::create_directories(home);
  fs::create_symlink(work_ / "dots/gitconfig", home / ".gitconfig");
  fs::create_symlink(work_ / "dots/inc", home / "inc");
  GitAudit audit =
      record({}, {}, {}, {.home = home.string(), .global_configs = {(home / ".gitconfig").string()}});
  const std::string fsmonitor = "[core]\n\tfsmonitor = x\n";
  const fs::path changed[] = {work_ / "main/cond", work_ / "main/.git/worktrees/out/config.worktree",
                              work_ / "wt/.husky/pre-commit", work_ / "dots/gitconfig",
                              work_ / "dots/inc"};
  for (const fs::path& f : changed) write_file(f, f.filename() == "pre-commit" ? "x" : fsmonitor);
  const std::string lines = joined(audit.set_aside_changes());
  for (const fs::path& f : changed) {
    EXPECT_NE(lines.find(f.string() + " was written while the run went on"), std::string::npos)
        << f << "\n" << lines;
  }
}

// The set-aside never takes a name that stands: each taken name keeps what it held.
TEST_F(GitAuditTest, TakenNamesKeepWhatTheyHold) {
  make_git_dir(work_ / ".git", "");
  GitAudit audit = record();
  write_file(work_ / ".git/config", "[core]\n\tfsmonitor = x\n");
  std::vector<fs::path> taken;
  for (int i = 1; i <= 100; ++i) {
    taken.push_back(work_ / (".git/config.vesk-set-aside" + (i > 1 ? "." + std::to_string(i) : "")));
    write_file(taken.back(), "taken " + std::to_string(i));
  }
  const std::string lines = joined(audit.set_aside_changes());
  EXPECT_NE(lines.find("is set aside as"), std::string::npos) << lines;
  for (size_t i = 0; i < taken.size(); ++i) {
    EXPECT_EQ(read_file(taken[i]), "taken " + std::to_string(i + 1));
  }
  EXPECT_EQ(read_file(work_ / ".git/config"), "");
}

// A hook written among thousands of samples is found; a control file that is gone, or
// now lies behind a link, is named once however often the check runs; the directories
// left unwalked after the run are named; and control_paths lists what was recorded.
TEST_F(GitAuditTest, NothingIsPassedOverInSilence) {
  make_git_dir(work_ / "lib/.git", "[core]\n\tbare = false\n[user]\n\tname = t\n");
  for (int i = 0; i < 6000; ++i) {
    write_file(work_ / "lib/.git/hooks" / ("a" + std::to_string(i) + ".sample"), "");
  }
  GitAudit audit = record({}, {}, {.directories = 4, .git_dirs = 100});
  EXPECT_FALSE(audit.coverage_warning());
  const auto paths = audit.control_paths();
  for (const char* f : {"lib/.git/config", "lib/.git/HEAD", "lib/.git/hooks"}) {
    EXPECT_NE(std::find(paths.begin(), paths.end(), (work_ / f).string()), paths.end()) << f;
  }
  EXPECT_EQ(std::find(paths.begin(), paths.end(), (work_ / "lib/.git").string()), paths.end());
  write_file(work_ / "lib/.git/hooks/pre-commit", "planted\n");
  fs::rename(work_ / "lib/.git", work_ / "lib/moved");
  fs::create_directory_symlink(root_.path(), work_ / "lib/.git");
  for (int i = 0; i < 6; ++i) fs::create_directories(work_ / "z" / ("n" + std::to_string(i)));
  const std::string first = joined(audit.set_aside_changes());
  EXPECT_NE(first.find((work_ / "lib/moved/hooks/pre-commit").string() +
                       " was written while the run went on"),
            std::string::npos)
      << first;
  EXPECT_NE(first.find((work_ / "lib/.git/config").string() + " is no longer where it was"),
            std::string::npos)
      << first;
  EXPECT_NE(first.find("did not look at: " + (work_ / "z/n2").string()), std::string::npos)
      << first;
  EXPECT_EQ(joined(audit.set_aside_changes()), "");
}

// A submodule's git directory whose name lies deeper than the walk of "modules" goes is
// named among those the check does not look at.
TEST_F(GitAuditTest, ASubmoduleNamePastTheDepthBoundIsNamed) {
  make_git_dir(work_ / ".git", "");
  const fs::path part = work_ / ".git/modules/1/2/3/4/5/6/7/8";
  write_file(part / "9/HEAD", "ref: refs/heads/main\n");
  GitAudit audit = record();
  const auto warning = audit.coverage_warning();
  ASSERT_TRUE(warning);
  EXPECT_NE(warning->find("first submodules and worktrees only, not at: " + part.string()),
            std::string::npos)
      << *warning;
}

// What lies outside the writable directories, every level down, with what each file
// holds: what no check may change.
std::string outside_holds(const fs::path& dir) {
  std::string out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    out += e.path().string() + (e.is_symlink() ? " link" : "") + "\n";
    if (e.is_regular_file() && !e.is_symlink()) out += read_file(e.path());
  }
  return out;
}

// What was set aside is put back only where nothing stands: a link or a hard link put
// at the name between the set-aside and the put-back (a command of another run can)
// gets nothing written through it, and the file it leads to stays as it was.
TEST_F(GitAuditTest, WhatIsPutBackIsWrittenOnlyWhereNothingStands) {
  const fs::path outside = root_.path() / "outside";
  const std::string config = "[user]\n\tname = t\n";
  struct Case {
    std::string name;
    std::function<void(const fs::path& at)> plant;
  };
  const Case cases[] = {
      {"a link to a file outside not made yet",
       [&](const fs::path& at) { fs::create_symlink(outside / "made", at); }},
      {"a link to a file outside",
       [&](const fs::path& at) { fs::create_symlink(outside / "kept", at); }},
      {"a hard link to a file outside",
       [&](const fs::path& at) { fs::create_hard_link(outside / "kept", at); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(work_);
    fs::remove_all(outside);
    write_file(outside / "kept", "the user's own\n");
    const std::string before = outside_holds(outside);
    make_git_dir(work_ / ".git", config);
    GitAudit audit = record();
    int met = 0;
    GitAuditSeams seams;
    seams.set_aside = [&](const std::string& path) {
      ++met;
      c.plant(path);
    };
    audit.set_seams(std::move(seams));
    write_file(work_ / ".git/config", "[core]\n\tfsmonitor = x\n");
    const std::string lines = joined(audit.set_aside_changes());
    EXPECT_EQ(met, 1);
    EXPECT_NE(lines.find("is set aside as"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("is back in place"), std::string::npos) << lines;
    EXPECT_EQ(outside_holds(outside), before);
    EXPECT_EQ(read_file(work_ / ".git/config.vesk-set-aside"), "[core]\n\tfsmonitor = x\n");
  }
}

// What is renamed aside is the file that was judged: one put in its place, or its
// directory swapped for a link, between the judging and the set-aside (by a command of
// another run) is left where it is and named, and nothing outside is touched.
TEST_F(GitAuditTest, WhatIsSetAsideIsTheFileThatWasJudged) {
  const fs::path outside = root_.path() / "outside";
  const fs::path repo = work_ / "repo";
  struct Case {
    std::string name;
    std::function<void(const fs::path& judged)> swap;
    std::string why;
  };
  const Case cases[] = {
      {"the file replaced by another",
       [&](const fs::path& judged) {
         write_file(repo / "mine", "[user]\n\tname = mine\n");
         fs::rename(repo / "mine", judged);
       },
       "it was replaced while it was checked"},
      {"the git directory swapped for a link to one outside",
       [&](const fs::path&) {
         fs::rename(repo / ".git", repo / ".moved");
         fs::create_directory_symlink(outside, repo / ".git");
       },
       "its directory is no longer reached without a link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(work_);
    fs::remove_all(outside);
    make_git_dir(outside, "[core]\n\tfsmonitor = outside\n");
    const std::string before = outside_holds(outside);
    make_git_dir(repo / ".git", "");
    GitAudit audit = record();
    int met = 0;
    GitAuditSeams seams;
    seams.judged = [&](const std::string& path) {
      ++met;
      c.swap(path);
    };
    audit.set_seams(std::move(seams));
    write_file(repo / ".git/config", "[core]\n\tfsmonitor = x\n");
    const std::string lines = joined(audit.set_aside_changes());
    EXPECT_EQ(met, 1);
    EXPECT_NE(lines.find("could not be set aside (" + c.why + ")"), std::string::npos) << lines;
    EXPECT_EQ(outside_holds(outside), before);
    std::error_code ec;
    for (const fs::path& dir : {repo / ".git", repo / ".moved", outside}) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "config.vesk-set-aside", ec))) << dir;
    }
    if (c.name == "the file replaced by another") {
      EXPECT_EQ(read_file(repo / ".git/config"), "[user]\n\tname = mine\n");
    }
  }
}

// Past its bound of entries, a hooks directory's hooks are looked up by the names git
// runs them by: a hook written among thousands of other files (no samples) is found.
TEST_F(GitAuditTest, AHookWrittenPastTheHooksDirectorysBoundIsFound) {
  make_git_dir(work_ / "lib/.git", "");
  // More than the bound, all before "pre-commit" in name order.
  for (int i = 0; i < 4200; ++i) {
    write_file(work_ / "lib/.git/hooks" / fmt::format("h{:05}", i), "");
  }
  GitAudit audit = record();
  write_file(work_ / "lib/.git/hooks/pre-commit", "planted\n");
  const std::string lines = joined(audit.set_aside_changes());
  EXPECT_NE(lines.find((work_ / "lib/.git/hooks/pre-commit").string() +
                       " was written while the run went on"),
            std::string::npos)
      << lines.substr(0, 2000);
  EXPECT_FALSE(fs::exists(work_ / "lib/.git/hooks/pre-commit"));
}

// The global configurations git reads: GIT_CONFIG_GLOBAL alone where it is set, else
// the XDG one (XDG_CONFIG_HOME's, or ~/.config's) and ~/.gitconfig.
// Every git directory that exists is found, each once and a parent first, and what git
// starts from them outside them.
TEST_F(GitAuditTest, EveryExistingGitDirectoryIsFound) {
  make_git_dir(work_ / ".git", "[core]\n\thooksPath = .husky\n");
  fs::create_directories(work_ / ".husky");
  make_git_dir(work_ / ".git/modules/sub", "");
  make_git_dir(work_ / "deep/a/b/clone/.git", "");
  make_git_dir(work_ / "bare.git", "");
  const GitAudit audit = record();
  const ExistingGit& found = audit.existing();
  const std::vector<std::string> dirs = {
      (work_ / ".git").string(), (work_ / ".git/modules/sub").string(),
      (work_ / "bare.git").string(), (work_ / "deep/a/b/clone/.git").string()};
  EXPECT_EQ(found.git_dirs, dirs);
  EXPECT_EQ(found.repositories, 4u);
  EXPECT_EQ(found.started_paths, std::vector<std::string>{(work_ / ".husky").string()});
}

TEST(GitUserFilesTest, TheGlobalConfigurationsAreTheOnesGitReads) {
  struct Case {
    std::optional<std::string> xdg, global;
    std::vector<std::string> configs;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, {"/h/.config/git/config", "/h/.gitconfig"}},
      {"/x", std::nullopt, {"/x/git/config", "/h/.gitconfig"}},
      {"/x", "/g/cfg", {"/g/cfg"}},
  };
  for (const Case& c : cases) {
    const test_support::ScopedEnv home("HOME", "/h");
    const test_support::ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    const test_support::ScopedEnv global("GIT_CONFIG_GLOBAL", c.global);
    const GitUserFiles user = GitUserFiles::from_process();
    EXPECT_EQ(user.home, "/h");
    EXPECT_EQ(user.global_configs, c.configs);
  }
}

}  // namespace
}  // namespace vesk::sandbox
