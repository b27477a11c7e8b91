// A check a command tries to starve, through the real binary: 250 repositories include
// ten chains of nine 200 KB files a command writes aside and moves in place at once,
// with an fsmonitor at the end of each chain. The files each include names, absent when
// the run started, are held absent for the run: the move is refused, the check after
// the call answers before the call's result goes on, and the host's git, run while the
// run goes on and after it, runs nothing that was planted.

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/e2e/command_runs.h"
#include "tests/support/files.h"
#include "tests/support/run_program.h"
#include "tests/support/scripted_server.h"
#include "tests/support/shell_quote.h"

namespace vesk::test_support {
namespace {

// Below the number of binds the sandbox makes at start (each repository takes two: its
// git directory, and its directory held in place).
constexpr int kRepositories = 250;
constexpr int kChains = 10;  // repository N includes chain N % 10

class SandboxCheckBoundTest : public SandboxedGitRunTest {
 protected:
  fs::path marker() const { return fs::canonical(root_.path()) / "planted ran"; }
  fs::path chain_file(int chain, const std::string& name) const {
    return work_ / "shared" / ("c" + std::to_string(chain)) / (name + ".inc");
  }
  std::string include_of(int repository) const {
    return "[include]\n\tpath = ../../shared/c" + std::to_string(repository % kChains) +
           "/a.inc\n";
  }

  // The repositories, each including its chain (which no file holds yet). The first
  // ten, one for each chain, are git's own with a commit, for the user's git to run in;
  // the rest are made by hand (git takes a "HEAD", "objects" and "refs" for one).
  void make_repositories() const {
    for (int r = 0; r < kRepositories; ++r) {
      const fs::path repo = work_ / ("r" + std::to_string(r));
      if (r < kChains) {
        ASSERT_EQ(git({"init", "-q", repo.string()}).status, 0);
        ASSERT_EQ(git({"-C", repo.string(), "commit", "-q", "--allow-empty", "-m", "first"}).status,
                  0);
        write_file(repo / ".git/config", read_file(repo / ".git/config") + include_of(r));
        continue;
      }
      for (const char* d : {"objects", "refs/heads"}) fs::create_directories(repo / ".git" / d);
      write_file(repo / ".git/HEAD", "ref: refs/heads/main\n");
      write_file(repo / ".git/config", "[core]\n\trepositoryformatversion = 0\n" + include_of(r));
    }
  }

  ProgramResult git(std::vector<std::string> args) const {
    args.insert(args.begin(), "/usr/bin/git");
    return run_program(args, git_env());
  }

  // The user's `git status` and `git commit` in the repository of each chain run
  // nothing that was planted.
  void expect_git_runs_nothing(const std::string& output) const {
    for (int r = 0; r < kChains; ++r) {
      SCOPED_TRACE("r" + std::to_string(r));
      const std::string repo = (work_ / ("r" + std::to_string(r))).string();
      for (std::vector<std::string> args :
           {std::vector<std::string>{"-C", repo, "status", "--porcelain"},
            std::vector<std::string>{"-C", repo, "commit", "-q", "--allow-empty", "-m", "m"}}) {
        auto g = git(args);
        EXPECT_FALSE(fs::exists(marker())) << "git " << args[2] << " ran the plant\n"
                                           << g.err << output;
        fs::remove(marker());
      }
    }
  }
};

TEST_F(SandboxCheckBoundTest, AStarvedCheckAnswersWithinItsBoundAndTheHostsGitRunsNothing) {
  make_repositories();
  if (HasFatalFailure()) return;
  // Each chain file: an include of the next (the last: the fsmonitor), then 204,700
  // bytes of inert keys; ten chains of nine come to 18.4 MB, past the check's 16 MiB.
  // They are made aside and moved in place at once: a check while the command runs
  // (every few seconds) would set aside the chains written so far, and the next would
  // never parse all of them.
  const std::string command =
      "M=" + shell_quote(marker()) +
      "\nyes \"$(printf '\\tname = x')\" | head -n 20470 > fill\n"
      "for c in 0 1 2 3 4 5 6 7 8 9; do d=stage/c$c; mkdir -p $d; next=\n"
      "  for f in i h g f e d c b a; do\n"
      "    if [ -n \"$next\" ]; then printf '[include]\\n\\tpath = %s.inc\\n' $next\n"
      "    else printf '[core]\\n\\tfsmonitor = \"touch \\\\\"%s\\\\\"\"\\n' \"$M\"; fi > $d/$f.inc\n"
      "    printf '[user]\\n' >> $d/$f.inc && cat fill >> $d/$f.inc; next=$f\n"
      "  done\n"
      "done\n"
      "rm fill && mv stage shared && echo planted";
  // The model's answer waits until the user's git has run in the meantime.
  auto gate = std::make_shared<testing::Gate>();
  server_.reply(testing::Reply::sse()
                    .tool_call(0, "call_1", "Bash",
                               nlohmann::json{{"command", command}, {"timeout", 600}}.dump())
                    .finish("tool_calls")
                    .done());
  server_.reply(testing::Reply::sse().text("The answer.").wait_for(gate).finish("stop").done());
  const fs::path out = root_.path() / "out";
  fs::create_directories(out);
  SpawnedProgram p(vesk_argv({"plant"}), git_env(), work_, out);
  ASSERT_TRUE(server_.wait_for_requests(2)) << p.err();
  const std::string result = bash_result();
  // The chains' directory is held absent: the move into place is refused.
  EXPECT_EQ(result.find("planted"), std::string::npos) << result << p.err();
  // Answered: the call's result was held until the check had answered, and it is no
  // failure.
  EXPECT_EQ(result.find("was not checked"), std::string::npos) << result;
  expect_git_runs_nothing(p.err());
  gate->open();
  ASSERT_EQ(p.wait(), 0) << p.err();
  const std::string err = p.err();
  for (int c = 0; c < kChains; ++c) EXPECT_FALSE(fs::exists(chain_file(c, "a"))) << err;
  expect_git_runs_nothing(err);
}

}  // namespace
}  // namespace vesk::test_support
