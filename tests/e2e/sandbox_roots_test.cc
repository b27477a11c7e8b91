// What the user is told of a sandboxed run through bwrap, and what it leaves them: the
// limits bwrap does not set are named at start-up, and a placeholder the user's
// repository came to track during the run stays, with a line saying so.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/command_runs.h"
#include "tests/support/files.h"
#include "tests/support/run_program.h"
#include "tests/support/scripted_server.h"

namespace vesk::test_support {
namespace {

class SandboxRootsTest : public SandboxedRunTest {};

// Limits the settings set are named as not in force with bwrap; left at their defaults,
// no line.
TEST_F(SandboxRootsTest, TheLimitsBwrapDoesNotSetAreNamedAtStartUp) {
  const std::string line =
      "[vesk] sandbox: bwrap sets no memory, process or time limit, so max_memory_mb = 16, "
      "max_pids = 4 and timeout_secs = 5 are not in force in this run (they apply to nsjail "
      "alone)\n";
  struct Case {
    std::string settings;
    bool named;
  };
  const Case cases[] = {
      {"max_memory_mb = 16\nmax_pids = 4\ntimeout_secs = 5\n", true},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    write_file(vesk_home_ / ".veskrc", std::string(kUserSettings) + c.settings);
    script_bash("echo ran");
    auto r = run_program(vesk_argv({"run it"}), env(), "", work_);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(latest_bash_result().find("ran"), std::string::npos);
    const size_t at = r.err.find("bwrap sets no");
    EXPECT_EQ(at != std::string::npos, c.named) << r.err;
    if (!c.named) continue;
    EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("bwrap sets no", at + 1), std::string::npos) << r.err;
  }
}

// The ".veskrc" placeholder in a repository that the index comes to track while the run
// goes on (the user commits it from another terminal; a command inside stands in) is
// not removed at the end: the host's `git status` stays clean, and a line says why it
// stays.
TEST_F(SandboxRootsTest, APlaceholderTheIndexNowTracksStays) {
  if (!fs::exists("/usr/bin/git")) GTEST_SKIP() << "git is not installed";
  const auto git = [&](std::vector<std::string> args) {
    args.insert(args.begin(),
                {"/usr/bin/git", "-c", "user.name=t", "-c", "user.email=t@t", "-C", work_.string()});
    return run_program(args, env());
  };
  ASSERT_EQ(git({"init", "-q"}).status, 0);
  write_file(work_ / "file", "text\n");
  ASSERT_EQ(git({"add", "file"}).status, 0);
  ASSERT_EQ(git({"commit", "-qm", "first"}).status, 0);
  script_bash(
      "git add -f .veskrc && git -c user.name=t -c user.email=t@t commit -qm veskrc && "
      "echo committed");
  auto r = run_program(vesk_argv({"commit it"}), env(), "", work_);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(latest_bash_result().find("committed"), std::string::npos) << latest_bash_result();
  EXPECT_TRUE(fs::exists(work_ / ".veskrc"));
  EXPECT_EQ(git({"status", "--porcelain"}).out, "");
  EXPECT_NE(r.err.find("[vesk] sandbox: " + (work_ / ".veskrc").string() +
                       " stays: it was made for the run, and the repository's index now tracks "
                       "it\n"),
            std::string::npos)
      << r.err;
}

// The same, the user renaming the working directory while the run goes on (and a link
// to a directory of theirs put in its place): the repository that tracks the
// placeholder is where the directory went, not where its old name leads, and the
// committed file stays there.
TEST_F(SandboxRootsTest, APlaceholderTheIndexNowTracksStaysInAWorkingDirectoryMovedAway) {
  if (!fs::exists("/usr/bin/git")) GTEST_SKIP() << "git is not installed";
  const fs::path moved = fs::canonical(root_.path()) / "work moved";
  const fs::path other = fs::canonical(root_.path()) / "other";
  const auto git = [&](const fs::path& dir, std::vector<std::string> args) {
    args.insert(args.begin(),
                {"/usr/bin/git", "-c", "user.name=t", "-c", "user.email=t@t", "-C", dir.string()});
    return run_program(args, env());
  };
  ASSERT_EQ(git(work_, {"init", "-q"}).status, 0);
  write_file(work_ / "file", "text\n");
  ASSERT_EQ(git(work_, {"add", "file"}).status, 0);
  ASSERT_EQ(git(work_, {"commit", "-qm", "first"}).status, 0);
  fs::create_directories(other);
  // The second request waits until the user has moved the directory away.
  auto renamed = std::make_shared<testing::Gate>();
  server_.reply(testing::Reply::sse()
                    .tool_call(0, "call_1", "Bash",
                               nlohmann::json{{"command",
                                               "git add -f .veskrc && git -c user.name=t -c "
                                               "user.email=t@t commit -qm veskrc && echo committed"}}
                                   .dump())
                    .finish("tool_calls")
                    .done());
  server_.reply(testing::Reply::sse().wait_for(renamed).text("done").finish("stop").done());
  const fs::path out = fs::canonical(root_.path()) / "out";
  fs::create_directories(out);
  SpawnedProgram p(vesk_argv({"commit it"}), env(), work_, out);
  ASSERT_TRUE(server_.wait_for_requests(2)) << p.err();
  fs::rename(work_, moved);
  fs::create_directory_symlink(other, work_);
  renamed->open();
  ASSERT_EQ(p.wait(), 0) << p.err();
  EXPECT_NE(latest_bash_result().find("committed"), std::string::npos) << latest_bash_result();
  EXPECT_TRUE(fs::exists(moved / ".veskrc")) << p.err();
  EXPECT_EQ(git(moved, {"status", "--porcelain"}).out, "") << p.err();
  EXPECT_TRUE(fs::is_empty(other)) << p.err();
}

}  // namespace
}  // namespace vesk::test_support
