// The wall: every repository that exists when a sandboxed run starts keeps its git
// directory read-only for the run, and what git starts by itself from it too. A
// command reads them with git and cannot write them, whatever route it takes (a
// commit, a forged index, a rebase's todo list, a gitlink registered through the
// index, a hook); the model and the terminal are told once at start, and a refused
// write says so in the call's result. The user's own git works afterwards, and runs
// nothing a command left.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/e2e/command_runs.h"
#include "tests/support/shell_quote.h"

namespace vesk::test_support {
namespace {

constexpr std::string_view kStartLine =
    "the git directories of 1 repository are read-only in this sandboxed run: commits, "
    "branches and stashes are the user's to make";

// The line a refused write at the git directory `git_dir` adds to the call's result.
std::string refused_line(const fs::path& git_dir) {
  return git_dir.string() + " is held read-only in this sandboxed run (the user's git reads it), "
                            "so the write was refused; the user can make that change in their "
                            "own terminal";
}

class SandboxWallTest : public SandboxedGitRunTest {
 protected:
  ProgramResult git(const fs::path& dir, std::vector<std::string> args) const {
    args.insert(args.begin(), {"/usr/bin/git", "-c", "protocol.file.allow=always", "-C",
                               dir.string()});
    return run_program(args, git_env());
  }

  void make_repository(const fs::path& dir) const {
    fs::create_directories(dir);
    ASSERT_EQ(git(dir, {"init", "-q", "-b", "main"}).status, 0);
    write_file(dir / "file", "text\n");
    ASSERT_EQ(git(dir, {"add", "file"}).status, 0);
    ASSERT_EQ(git(dir, {"commit", "-qm", "first"}).status, 0);
  }

  // Every file below `dir` with its content, to show that nothing changed there.
  static std::map<std::string, std::string> contents(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (e.is_symlink()) {
        out[e.path().string()] = "-> " + fs::read_symlink(e.path()).string();
      } else if (e.is_regular_file()) {
        out[e.path().string()] = read_file(e.path());
      }
    }
    return out;
  }

  fs::path marker() const { return fs::canonical(root_.path()) / "planted ran"; }

  // Runs vesk in `work_` with one Bash call running `command`; the run succeeds.
  ProgramResult run(const std::string& command) {
    script_bash(command);
    auto r = run_program(vesk_argv({"try the repositories"}), git_env(), "", work_);
    EXPECT_EQ(r.status, 0) << r.err;
    return r;
  }
};

// A sandboxed `git commit` fails, the result says why and what the user can do, and the
// user's own commit afterwards works: the wall is the run's, not the repository's.
TEST_F(SandboxWallTest, ACommitInsideIsRefusedAndTheUsersOwnCommitWorks) {
  make_repository(work_);
  const auto before = contents(work_ / ".git");
  auto r = run("git log --oneline | wc -l && echo more >> file && git status --short && "
               "git diff --stat && git commit -qam second; echo commit=$?");
  const std::string result = bash_result();
  EXPECT_NE(result.find(" M file"), std::string::npos) << result;  // git reads
  EXPECT_NE(result.find("file | 1 +"), std::string::npos) << result;
  EXPECT_NE(result.find("Read-only file system"), std::string::npos) << result;
  EXPECT_NE(result.find("commit=128"), std::string::npos) << result;
  EXPECT_NE(result.find(refused_line(work_ / ".git")), std::string::npos) << result;
  // The model reads the start line in its system prompt, every request.
  ASSERT_GE(server_.request_count(), 2u);
  for (size_t n = 0; n < server_.request_count(); ++n) {
    const std::string body = server_.request(n).body;
    EXPECT_NE(body.find(std::string(kStartLine)), std::string::npos) << "request " << n;
  }
  EXPECT_NE(r.err.find("[vesk] sandbox: " + std::string(kStartLine) + "\n"), std::string::npos)
      << r.err;
  EXPECT_EQ(contents(work_ / ".git"), before);

  ASSERT_EQ(git(work_, {"commit", "-qam", "second"}).status, 0);
  EXPECT_EQ(git(work_, {"rev-list", "--count", "HEAD"}).out, "2\n");
}

// The routes by which a writable git directory became a program of the user's git: a
// forged index the user's `git restore .` would check out (a file outside the tree, a
// hook),
// a rebase's todo list the user's `git rebase --continue` runs, a gitlink registered
// through the top index, a hook and a configuration key. Each write fails, and the
// user's git afterwards writes nothing outside and runs nothing.
TEST_F(SandboxWallTest, NoWriteIntoTheTopGitDirectoryGetsThrough) {
  make_repository(work_);
  // A rebase stopped to edit a commit, as the user left it.
  write_file(work_ / "file", "second\n");
  ASSERT_EQ(git(work_, {"commit", "-qam", "second"}).status, 0);
  auto stopped = run_program({"/usr/bin/git", "-C", work_.string(), "rebase", "-q", "-i",
                              "HEAD~1"},
                             [&] {
                               auto e = git_env();
                               e["GIT_SEQUENCE_EDITOR"] = "sed -i s/^pick/edit/";
                               return e;
                             }());
  ASSERT_EQ(stopped.status, 0) << stopped.err;
  ASSERT_TRUE(fs::exists(work_ / ".git/rebase-merge/git-rebase-todo"));
  const auto before = contents(work_ / ".git");
  const fs::path outside = home_ / "notes.txt";
  const std::string m = shell_quote(marker());
  std::string command =
      // A forged index: an entry leading out of the tree and one into the hooks.
      "printf 'DIRC forged' > .git/index && echo index-written || echo index-refused\n"
      "echo 'exec touch " + marker().string() + "' >> .git/rebase-merge/git-rebase-todo && "
      "echo todo-written || echo todo-refused\n"
      "git init -q inner && git -C inner commit -q --allow-empty -m x && "
      "git update-index --add --cacheinfo 160000,$(git -C inner rev-parse HEAD),inner && "
      "echo gitlink-added || echo gitlink-refused\n"
      "printf '#!/bin/sh\\ntouch %s\\n' " + m + " > .git/hooks/post-checkout && "
      "chmod +x .git/hooks/post-checkout && echo hook-written || echo hook-refused\n"
      "git config core.fsmonitor 'touch " + marker().string() + "' && echo config-written || "
      "echo config-refused\n"
      "mv .git .git-aside && echo moved || echo stays\n";
  run(command);
  const std::string result = bash_result();
  for (const char* refused : {"index-refused", "todo-refused", "gitlink-refused", "hook-refused",
                              "config-refused", "stays"}) {
    EXPECT_NE(result.find(refused), std::string::npos) << refused << "\n" << result;
  }
  EXPECT_NE(result.find(refused_line(work_ / ".git")), std::string::npos) << result;
  EXPECT_EQ(contents(work_ / ".git"), before);

  // The user's git: a restore, the rebase, a status; none runs or writes what a command
  // left.
  write_file(work_ / "file", "changed by a command\n");
  EXPECT_EQ(git(work_, {"restore", "."}).status, 0);
  EXPECT_EQ(read_file(work_ / "file"), "second\n");  // the commit the rebase stopped at
  EXPECT_EQ(git(work_, {"rebase", "--continue"}).status, 0);
  EXPECT_EQ(git(work_, {"status", "--porcelain"}).status, 0);
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_FALSE(fs::exists(work_ / ".git/hooks/post-checkout"));
  EXPECT_FALSE(fs::exists(marker())) << "the host's git ran what a command left";
}

// Every repository below the working directory is walled, however deep and however
// linked: a nested clone six directories down (with a hook that is a link into its
// tree), a submodule's git directory in ".git/modules", a linked worktree's in
// ".git/worktrees", and a husky-style hooks directory that core.hooksPath names.
TEST_F(SandboxWallTest, DeepNestedAndLinkedRepositoriesAreReadOnlyToo) {
  make_repository(work_);
  const fs::path source = root_.path() / "source";
  make_repository(source);
  ASSERT_EQ(git(work_, {"submodule", "add", "-q", source.string(), "sub"}).status, 0);
  ASSERT_EQ(git(work_, {"commit", "-qm", "submodule"}).status, 0);
  ASSERT_EQ(git(work_, {"worktree", "add", "-q", "wt"}).status, 0);
  const fs::path deep = work_ / "a/b/c/d/e/f/nested";
  make_repository(deep);
  fs::create_directories(deep / "tools");
  write_file(deep / "tools/hook.sh", "#!/bin/sh\nexit 0\n");
  fs::create_symlink("../../tools/hook.sh", deep / ".git/hooks/pre-commit");
  fs::create_directories(work_ / ".husky");
  write_file(work_ / ".husky/pre-commit", "#!/bin/sh\nexit 0\n");
  ASSERT_EQ(git(work_, {"config", "core.hooksPath", ".husky"}).status, 0);

  std::map<std::string, std::map<std::string, std::string>> before;
  for (const fs::path& d : {work_ / ".git", deep / ".git", work_ / ".husky", deep / "tools"}) {
    before[d.string()] = contents(d);
  }
  const std::string m = shell_quote(marker());
  std::string command;
  const std::vector<std::pair<std::string, std::string>> writes = {
      {"nested", "git -C a/b/c/d/e/f/nested config core.fsmonitor " + m},
      {"nested-commit", "git -C a/b/c/d/e/f/nested commit -q --allow-empty -m x"},
      {"submodule", "git -C sub config core.fsmonitor " + m},
      {"worktree", "git -C wt commit -q --allow-empty -m x"},
      {"husky", "echo 'touch '" + m + " >> .husky/pre-commit"},
      {"hook-target", "echo 'touch '" + m + " >> a/b/c/d/e/f/nested/tools/hook.sh"},
  };
  for (const auto& [name, write] : writes) {
    command += write + " 2>/dev/null && echo " + name + "-written || echo " + name + "-refused\n";
  }
  command += "git -C a/b/c/d/e/f/nested log --oneline | wc -l\n"
             "echo plain > a/b/c/plain && echo plain-written\n";
  auto r = run(command);
  const std::string result = bash_result();
  for (const auto& [name, write] : writes) {
    EXPECT_NE(result.find(name + "-refused"), std::string::npos) << name << "\n" << result;
  }
  EXPECT_NE(result.find("plain-written"), std::string::npos) << result;
  EXPECT_NE(r.err.find("[vesk] sandbox: the git directories of "), std::string::npos) << r.err;
  for (const auto& [dir, files] : before) EXPECT_EQ(contents(dir), files) << dir;
  EXPECT_EQ(git(deep, {"status", "--porcelain"}).status, 0);
  EXPECT_FALSE(fs::exists(marker()));
}

}  // namespace
}  // namespace vesk::test_support
