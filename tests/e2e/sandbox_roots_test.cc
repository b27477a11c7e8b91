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
// goes on (the user commits it from another terminal) is not removed at the end: the
// host's `git status` stays clean, and a line says why it stays. Also when the user
// renames the working directory meanwhile (and puts a link to a directory of theirs in
// its place): the repository that tracks the placeholder is where the directory went,
// not where its old name leads, and the committed file stays there.
TEST_F(SandboxRootsTest, APlaceholderTheIndexNowTracksStays) {
  if (!fs::exists("/usr/bin/git")) GTEST_SKIP() << "git is not installed";
  const auto git = [&](const fs::path& dir, std::vector<std::string> args) {
    args.insert(args.begin(),
                {"/usr/bin/git", "-c", "user.name=t", "-c", "user.email=t@t", "-C", dir.string()});
    return run_program(args, env());
  };
  for (const bool moved_away : {false, true}) {
    SCOPED_TRACE(moved_away ? "moved away" : "in place");
    const fs::path root = fs::canonical(root_.path()) / (moved_away ? "b" : "a");
    const fs::path work = root / "work";
    const fs::path moved = root / "work moved";
    const fs::path other = root / "other";
    const fs::path out = root / "out";
    for (const fs::path& d : {work, other, out}) fs::create_directories(d);
    ASSERT_EQ(git(work, {"init", "-q"}).status, 0);
    write_file(work / "file", "text\n");
    ASSERT_EQ(git(work, {"add", "file"}).status, 0);
    ASSERT_EQ(git(work, {"commit", "-qm", "first"}).status, 0);
    // The second request waits until the user has committed (and moved the directory).
    testing::ScriptedServer server;
    auto committed = std::make_shared<testing::Gate>();
    server.reply(testing::Reply::sse()
                     .tool_call(0, "call_1", "Bash",
                                nlohmann::json{{"command", "echo started"}}.dump())
                     .finish("tool_calls")
                     .done());
    server.reply(testing::Reply::sse().wait_for(committed).text("done").finish("stop").done());
    SpawnedProgram p(vesk_argv({"commit it"}), env_for(server), work, out);
    ASSERT_TRUE(server.wait_for_requests(2)) << p.err();
    ASSERT_EQ(git(work, {"add", "-f", ".veskrc"}).status, 0);
    ASSERT_EQ(git(work, {"commit", "-qm", "veskrc"}).status, 0);
    if (moved_away) {
      fs::rename(work, moved);
      fs::create_directory_symlink(other, work);
    }
    committed->open();
    ASSERT_EQ(p.wait(), 0) << p.err();
    const fs::path at = moved_away ? moved : work;
    EXPECT_TRUE(fs::exists(at / ".veskrc")) << p.err();
    EXPECT_EQ(git(at, {"status", "--porcelain"}).out, "") << p.err();
    if (moved_away) {
      EXPECT_TRUE(fs::is_empty(other)) << p.err();
    } else {
      const std::string file = (work / ".veskrc").string();
      EXPECT_NE(p.err().find("[vesk] sandbox: " + file +
                             " stays: it was made empty for the run, and the repository's "
                             "index now tracks it; empty, it reads as no settings (`git rm " +
                             file + "` and commit if you did not mean to keep it)\n"),
                std::string::npos)
          << p.err();
    }
  }
}

}  // namespace
}  // namespace vesk::test_support
