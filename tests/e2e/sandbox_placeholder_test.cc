// The placeholders a sandboxed run keeps in a repository (an empty ".veskrc" where the
// working directory has none, empty ".git" and "HEAD" directories in a working
// directory below the top, "commondir" and "config.worktree" in the git directory):
// git inside passes over them, so that nothing of them reaches the user's history and
// `git stash -u` and `git clean -fd` work as in the repository without them.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/e2e/command_runs.h"
#include "tests/support/shell_quote.h"

namespace vesk::test_support {
namespace {

class SandboxPlaceholderTest : public SandboxedRunTest {
 protected:
  void SetUp() override {
    SandboxedRunTest::SetUp();
    if (IsSkipped()) return;
    if (!fs::exists("/usr/bin/git")) GTEST_SKIP() << "git is not installed";
  }

  ProgramResult git(const fs::path& dir, std::vector<std::string> args) const {
    args.insert(args.begin(),
                {"/usr/bin/git", "-c", "user.name=t", "-c", "user.email=t@t", "-C", dir.string()});
    return run_program(args, env());
  }
};

// In a repository without a ".veskrc", started at the top and in a subdirectory (where
// the ".git" and "HEAD" placeholders stand too), and once where the git directory has
// no exclude file: a command stashes its changes with the untracked files and gets them
// back, commits everything with `git add -A`, and cleans what it left; each works in
// full, the commit holds only the command's files, and the user's `git status` on the
// host is clean afterwards. The ".veskrc" still cannot be written inside.
TEST_F(SandboxPlaceholderTest, GitInsidePassesOverThePlaceholders) {
  struct Case {
    std::string name;
    std::string subdir;  // the working directory, below the top; "" for the top
    bool exclude_file = true;
  };
  const Case cases[] = {
      {"at the top", ""},
      {"in a subdirectory", "pkg"},
      {"in a subdirectory, without an exclude file", "pkg", false},
  };
  const std::string command =
      "export GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@t GIT_COMMITTER_NAME=t "
      "GIT_COMMITTER_EMAIL=t@t\n"
      "printf 'more\\n' >> file; printf 'new\\n' > fresh\n"
      "git stash -u -q && echo stashed\n"
      "git status --porcelain | sed 's/^/left: /'\n"
      "test -e fresh || echo fresh-stashed\n"
      "git stash pop -q && echo popped\n"
      "test -e fresh && echo fresh-back\n"
      "git add -A && git commit -qm inside && echo committed\n"
      "mkdir -p junk && : > junk/x && : > loose\n"
      "git clean -fdq && echo cleaned\n"
      "test -e loose || test -e junk || echo junk-gone\n"
      "git status --porcelain | sed 's/^/after: /'\n"
      ": 2>/dev/null > .veskrc && echo veskrc-written || echo veskrc-ro\n";
  const std::string expected =
      "stashed\nfresh-stashed\npopped\nfresh-back\ncommitted\ncleaned\njunk-gone\nveskrc-ro\n";
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const fs::path repo = fs::canonical(root_.path()) / ("repo-" + std::to_string(++n));
    const fs::path cwd = k.subdir.empty() ? repo : repo / k.subdir;
    fs::create_directories(cwd);
    ASSERT_EQ(git(repo, {"init", "-q"}).status, 0);
    if (!k.exclude_file) fs::remove(repo / ".git/info/exclude");
    write_file(cwd / "file", "text\n");
    ASSERT_EQ(git(repo, {"add", "-A"}).status, 0);
    ASSERT_EQ(git(repo, {"commit", "-qm", "first"}).status, 0);
    const std::string exclude_before =
        k.exclude_file ? read_file(repo / ".git/info/exclude") : std::string();
    // Below the top, the repository is made writable too, so that git inside finds it;
    // the command works in the working directory all the same.
    write_file(
        vesk_home_ / ".veskrc",
        std::string(kUserSettings) +
            (k.subdir.empty() ? ""
                              : "write_dirs = [" + nlohmann::json(repo.string()).dump() + "]\n"));
    script_bash("cd " + shell_quote(cwd) + "\n" + command);
    auto r = run_program(vesk_argv({"commit it"}), env(), "", cwd);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string shown = latest_bash_result();
    EXPECT_NE(shown.find(expected), std::string::npos) << shown;

    const std::string prefix = k.subdir.empty() ? "" : k.subdir + "/";
    EXPECT_EQ(git(repo, {"show", "--name-only", "--format=", "HEAD", "--"}).out,
              prefix + "file\n" + prefix + "fresh\n");
    EXPECT_EQ(git(repo, {"status", "--porcelain"}).out, "");
    EXPECT_EQ(git(repo, {"stash", "list"}).out, "");
    EXPECT_EQ(fs::exists(repo / ".git/info/exclude"), k.exclude_file);
    if (k.exclude_file) {
      EXPECT_EQ(read_file(repo / ".git/info/exclude"), exclude_before);
    }
  }
}

}  // namespace
}  // namespace vesk::test_support
