/*
 * Builds git directories by hand under a temporary root and checks what the audit reports and what
 * it leaves on disk. A test records a baseline, alters files as a sandboxed command could, then
 * calls set_aside_changes, which both renames files and returns the lines. That order matters: the
 * baseline decides what counts as a change and supplies the content put back. The fixture's single
 * writable mount bounds what the audit looks at, and the last test adds nested mounts and a small
 * walk limit.
 */
#include "core/tools/git_audit.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace vesk::tools {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

// The key matches on section, key and whether a subsection is present; the value plays no part, so
// "x" serves for most of them.
TEST(GitAuditKeys, OnlyKeysThatNameNoProgramAreInert) {
  struct Case {
    GitConfigEntry entry;
    bool inert;
  };
  const Case cases[] = {
      {{"core", "", "repositoryformatversion", "0"}, true},
      {{"remote", "origin", "url", "x"}, true},
      {{"user", "", "email", "x"}, true},
      {{"core", "", "fsmonitor", "x"}, false},
      {{"core", "", "hookspath", "x"}, false},
      {{"core", "", "sshcommand", "x"}, false},
      {{"include", "", "path", "x"}, false},
      {{"filter", "lfs", "process", "x"}, false},
      {{"submodule", "s", "update", "!x"}, false},
      {{"remote", "", "url", "x"}, false},  // the key needs its subsection
      {{"core", "x", "bare", "true"}, false},
      {{"remote", "origin", "uploadpack", "x"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_inert_git_key(c.entry), c.inert) << c.entry.section << "." << c.entry.key;
  }
}

class GitAuditTest : public ::testing::Test {
 protected:
  // Member initializers run before this body, so work_ already holds its path.
  GitAuditTest() { fs::create_directories(work_); }

  // A git directory as git init leaves it, with `config`.
  void make_git_dir(const fs::path& dir, const std::string& config) const {
    // "objects", "refs" and "HEAD" together are what the walk takes for a git directory under a
    // name other than ".git".
    fs::create_directories(dir / "objects");
    fs::create_directories(dir / "refs/heads");
    fs::create_directories(dir / "hooks");
    write_file(dir / "HEAD", "ref: refs/heads/main\n");
    write_file(dir / "config", config);
    write_file(dir / "hooks/pre-commit.sample", "#!/bin/sh\n");
  }

  // The path must be canonical, since the audit resolves the targets of links, pointers and
  // includes before it compares them with the mounts.
  std::vector<SandboxMount> mounts() const { return {{work_.string(), true}}; }

  // Each line gains a newline, so an empty result proves that no line was returned.
  std::string joined(const std::vector<std::string>& lines) const {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }

  test_support::TempDir root_{"vesk-git-audit"};
  // Uses root_, which must therefore stay declared above it.
  fs::path work_ = fs::canonical(root_.path()) / "work";
};

// Each change a run could make, and whether it is set aside (and what was there before
// put back).
TEST_F(GitAuditTest, ChangesThatNameAProgramAreSetAsideAndTheRestLeft) {
  // Holds a key that is not inert from the start: only keys gained in the run count, so the
  // "remote added" case must still pass unreported.
  const std::string config = "[core]\n\trepositoryformatversion = 0\n[filter \"lfs\"]\n"
                             "\tprocess = git-lfs filter-process\n";
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> change;
    std::string aside;  // relative to the repository; "" for none
    // Read only when `aside` is not empty.
    bool put_back;
  };
  const Case cases[] = {
      {"fsmonitor added", [](const fs::path& r) {
         write_file(r / ".git/config", read_file(r / ".git/config") + "[core]\n\tfsmonitor = x\n");
       }, ".git/config", true},
      {"remote added", [](const fs::path& r) {
         write_file(r / ".git/config",
                    read_file(r / ".git/config") + "[remote \"o\"]\n\turl = u\n");
       }, "", false},
      {"config rewritten unreadable", [](const fs::path& r) {
         write_file(r / ".git/config", "[core\n");
       }, ".git/config", true},
      {"hook added", [](const fs::path& r) { write_file(r / ".git/hooks/post-checkout", "x"); },
       ".git/hooks/post-checkout", false},
      {"sample added", [](const fs::path& r) { write_file(r / ".git/hooks/x.sample", "x"); }, "",
       false},
      {"hooks made a link", [](const fs::path& r) {
         // The directory itself is recorded as a hook entry, and once it is a link it no longer
         // passes as a directory. Nothing is put back, as only regular files have kept content.
         fs::remove_all(r / ".git/hooks");
         fs::create_directory_symlink("/tmp", r / ".git/hooks");
       }, ".git/hooks", false},
      {"HEAD spoiled", [](const fs::path& r) { write_file(r / ".git/HEAD", "spoiled\n"); },
       ".git/HEAD", true},
      {"HEAD moved to a branch", [](const fs::path& r) {
         // The branch need not exist; only the form of the text is checked.
         write_file(r / ".git/HEAD", "ref: refs/heads/other\n");
       }, "", false},
      {"config.worktree added", [](const fs::path& r) {
         // The file was recorded as absent, so every key in it is gained and there is nothing to
         // put back.
         write_file(r / ".git/config.worktree", "[core]\n\tpager = x\n");
       }, ".git/config.worktree", false},
      {"directory made a git directory", [this](const fs::path& r) {
         make_git_dir(r / "sub", "[core]\n\tfsmonitor = x\n");
       }, "sub/config", false},
      {"git file to a git directory in objects", [this](const fs::path& r) {
         // The walk does not enter ".git" by itself, so this one is found only through sub/.git,
         // whose relative path is taken from "sub".
         make_git_dir(r / ".git/objects/aa/evil", "[diff \"x\"]\n\ttextconv = x\n");
         write_file(r / "sub/.git", "gitdir: ../.git/objects/aa/evil\n");
       }, ".git/objects/aa/evil/config", false},
      {"submodule git directory", [this](const fs::path& r) {
         make_git_dir(r / ".git/modules/m", "[core]\n\tsshcommand = x\n");
       }, ".git/modules/m/config", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path repo = work_ / "repo";
    // A file set aside by an earlier case would otherwise satisfy the check for the suffix below.
    fs::remove_all(repo);
    make_git_dir(repo / ".git", config);
    const std::string head = read_file(repo / ".git/HEAD");
    GitAudit audit = GitAudit::record(mounts(), {});
    EXPECT_FALSE(audit.coverage_warning());
    c.change(repo);
    const std::string lines = joined(audit.set_aside_changes());
    if (c.aside.empty()) {
      EXPECT_EQ(lines, "");
      continue;
    }
    const fs::path changed = repo / c.aside;
    EXPECT_NE(lines.find(changed.string() + " was written in the run"), std::string::npos)
        << lines;
    std::error_code ec;
    // symlink_status does not follow links, so in the hooks case the renamed link itself is
    // tested, not /tmp.
    EXPECT_TRUE(fs::exists(fs::symlink_status(changed.string() + ".vesk-set-aside", ec)));
    EXPECT_EQ(fs::exists(fs::symlink_status(changed, ec)), c.put_back);
    if (c.put_back) {
      EXPECT_EQ(read_file(changed), c.aside == ".git/HEAD" ? head : config);
      EXPECT_NE(lines.find("is back in place"), std::string::npos);
    }
  }
}

// The files a kept configuration names: an included file and a hooks path in the
// working tree, both changed by a run.
TEST_F(GitAuditTest, WhatTheConfigurationNamesIsCheckedToo) {
  // The two paths have different bases: the include is taken from .git, giving work_/shared, and
  // the hooks path from the working tree, giving work_/.husky.
  make_git_dir(work_ / ".git",
               "[include]\n\tpath = ../shared\n[core]\n\thooksPath = .husky\n");
  write_file(work_ / "shared", "[user]\n\tname = t\n");
  write_file(work_ / ".husky/pre-commit", "user's\n");
  ::chmod((work_ / ".husky/pre-commit").c_str(), 0755);
  // Must follow the chmod, because the recorded mode is the one the file is made with again.
  GitAudit audit = GitAudit::record(mounts(), {});
  write_file(work_ / "shared", "[user]\n\tname = t\n[core]\n\tfsmonitor = x\n");
  write_file(work_ / ".husky/pre-commit", "planted\n");
  write_file(work_ / ".husky/pre-push", "planted\n");
  const std::string lines = joined(audit.set_aside_changes());
  // The closing parenthesis matters: user.name was there before and must not be listed.
  EXPECT_NE(lines.find("(it gained core.fsmonitor)"), std::string::npos) << lines;
  EXPECT_EQ(read_file(work_ / "shared"), "[user]\n\tname = t\n");
  EXPECT_EQ(read_file(work_ / ".husky/pre-commit"), "user's\n");
  struct stat st {};
  ASSERT_EQ(::stat((work_ / ".husky/pre-commit").c_str(), &st), 0);
  // The umask applies when the file is made again; 0755 comes through one such as 022 whole.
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
  // The last mount covering a path decides, so the nested ones come after work_.
  std::vector<SandboxMount> m = {{work_.string(), true},
                                 {(work_ / "ro").string(), false},
                                 {(work_ / "store").string(), true}};
  GitAudit audit = GitAudit::record(m, {(work_ / "store").string()});
  // Places a command cannot write are never queued, so they do not count as left out.
  EXPECT_FALSE(audit.coverage_warning());
  // Through "link" this writes into `outside`, which the walk does not reach because it queues no
  // links.
  for (const fs::path& d : {work_ / "ro", work_ / "store", work_ / "link"}) {
    make_git_dir(d / "g", "[core]\n\tfsmonitor = x\n");
  }
  EXPECT_EQ(joined(audit.set_aside_changes()), "");

  for (int i = 0; i < 5; ++i) fs::create_directories(work_ / ("d" + std::to_string(i)) / "x");
  // Breadth first and sorted, the three directories entered are work_, d0 and d1, so d2 is the
  // first one left out.
  GitAudit bounded = GitAudit::record(m, {}, {.directories = 3, .git_dirs = 100});
  const auto warning = bounded.coverage_warning();
  ASSERT_TRUE(warning);
  EXPECT_NE(warning->find("which the check after the run does not look at"), std::string::npos);
  EXPECT_NE(warning->find((work_ / "d2").string()), std::string::npos) << *warning;
  // The second walk may enter 3 + 3 directories, but d4 was left out of the first and is skipped
  // again, without a new line.
  make_git_dir(work_ / "d4/x/g", "[core]\n\tfsmonitor = x\n");
  EXPECT_EQ(joined(bounded.set_aside_changes()), "");
}

}  // namespace
}  // namespace vesk::tools
