// Tool batches and sub-agents through the built program against a scripted model
// server: what a sub-agent's requests are recorded as, what a sub-agent may call, a
// response with thousands of calls, and Ctrl+C in the middle of a batch.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/base/send_signal.h"
#include "tests/support/deadline.h"
#include "tests/support/files.h"
#include "tests/support/jsonl_file.h"
#include "tests/support/run_program.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Reply;

// Runs the built program as a child process against a scripted server, with a temporary home and
// working directory for each test, then judges the run by its exit status, the session files it
// left and the requests the server recorded. Replies are queued before the program starts and are
// handed out in request order, whichever agent asks, so a test must list a parent's and its
// sub-agent's replies in the order their requests arrive. The fixture finds the session
// directories under the home, and the tests read the JSONL files there.
class BatchRunTest : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env() const {
    return {{"HOME", home_.path().string()},
            {"VESK_HOME", home_.path().string()},
            {"BASH_ENV", ""},
            {"DEEPSEEK_API_KEY", "test-key"},
            {"DEEPSEEK_BASE_URL", server_.base_url()}};
  }
  std::vector<std::string> argv(std::vector<std::string> args) const {
    args.insert(args.begin(), test_support::vesk_binary());
    return args;
  }
  test_support::ProgramResult run(std::vector<std::string> args) {
    return test_support::run_program(argv(std::move(args)), env(), "", work_.path());
  }

  // The session directories: the run's own, then its sub-agents' homes.
  std::vector<fs::path> sessions(bool sub_agents) const {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(home_.path() / ".vesk")) {
      if (e.path().filename() != "session.json") continue;
      // A sub-agent's file lies at subagents/<id>/session.json, so the directory two levels above
      // the file's name tells the two kinds apart. The iteration order is unspecified: callers
      // check the count before they use an index.
      const bool nested = e.path().parent_path().parent_path().filename() == "subagents";
      if (nested == sub_agents) out.push_back(e.path().parent_path());
    }
    return out;
  }
  fs::path main_session() const {
    auto found = sessions(false);
    // ASSERT_EQ cannot be used in a function that returns a value, so the failure is recorded and
    // the empty path below keeps found[0] from being read on an empty vector.
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? fs::path() : found[0];
  }

  static std::vector<json> of_type(const fs::path& events, std::string_view type) {
    std::vector<json> out;
    // The records are this loop's own, so they can be moved out. File order is kept, and the tests
    // that index the result rely on it.
    for (json& e : test_support::read_jsonl(events)) {
      if (e["type"] == type) out.push_back(std::move(e));
    }
    return out;
  }

  test_support::TempDir home_{"vesk-e2e-batch-home"};
  test_support::TempDir work_{"vesk-e2e-batch-work"};
  testing::ScriptedServer server_;
};

Reply sub_agent_call(std::string_view id, std::string_view prompt) {
  return Reply::sse()
      .tool_call(0, id, "SubAgent", json{{"prompt", prompt}, {"description", "helper"}}.dump())
      .finish("tool_calls")
      .usage(50, 5)
      .done();
}

// The parent's call takes the first reply, the child's only request the second, and the parent's
// closing request the third. All three usage lines land in the main session's file, two with the
// parent's id and one with the child's.
TEST_F(BatchRunTest, ASubAgentsRequestsAreRecordedUnderItsOwnSessionId) {
  server_.reply(sub_agent_call("call_1", "count the files"));
  server_.reply(Reply::sse().text("three files").finish("stop").usage(30, 3).done());  // child
  server_.reply(Reply::sse().text("The helper counted three.").finish("stop").usage(60, 4).done());
  auto r = run({"delegate the count"});
  ASSERT_EQ(r.status, 0) << r.err;

  const auto homes = sessions(true);
  ASSERT_EQ(homes.size(), 1u);
  // A session's directory name is its id, which is what the usage lines are compared with.
  const std::string child_id = homes[0].filename().string();
  const fs::path dir = main_session();
  const auto usage = test_support::read_jsonl(dir / "usage.jsonl");
  ASSERT_EQ(usage.size(), 3u);
  size_t sub_agent_lines = 0;
  for (const json& line : usage) {
    if (line["kind"] == "sub_agent") {
      ++sub_agent_lines;
      EXPECT_EQ(line["origin_session_id"], child_id);
    } else {
      EXPECT_EQ(line["origin_session_id"], dir.filename().string());
    }
  }
  EXPECT_EQ(sub_agent_lines, 1u);
}

// A sub-agent is not offered SubAgent; a call it makes anyway is refused by its tool
// surface before any job could start.
TEST_F(BatchRunTest, ASubAgentCannotStartASubAgent) {
  server_.reply(sub_agent_call("call_1", "do it"));
  server_.reply(sub_agent_call("call_nested", "and delegate again"));  // the child tries
  server_.reply(Reply::sse().text("could not delegate").finish("stop").usage(30, 3).done());
  server_.reply(Reply::sse().text("done").finish("stop").usage(60, 4).done());
  auto r = run({"delegate"});
  ASSERT_EQ(r.status, 0) << r.err;

  // Requests count from zero: 0 is the parent's first, 1 the child's first, which carries the
  // tools the child was offered.
  const json child_request = server_.request(1).body_json();
  for (const json& tool : child_request["tools"]) {
    EXPECT_NE(tool["function"]["name"], "SubAgent");
  }
  const auto homes = sessions(true);
  ASSERT_EQ(homes.size(), 1u);
  EXPECT_FALSE(fs::exists(homes[0] / "subagents"));
  const auto results = of_type(homes[0] / "events.jsonl", "tool_result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["content"],
            "Error: Tool 'SubAgent' is unavailable in the resolved model tool surface "
            "(UnavailableForRole).");
}

TEST_F(BatchRunTest, ThreeThousandCallsInOneResponseAllReachTheEventLog) {
  constexpr int kCalls = 3000;
  Reply calls = Reply::sse();
  for (int i = 0; i < kCalls; ++i) {
    // Each call has its own id and pattern, so a result can be traced to its call by position.
    calls.tool_call(i, "call_" + std::to_string(i), "Glob",
                    json{{"pattern", "none-" + std::to_string(i) + ".x"}}.dump());
  }
  server_.reply(std::move(calls.finish("tool_calls").usage(100, 10).done()));
  server_.reply(Reply::sse().text("nothing matched").finish("stop").usage(100, 2).done());
  auto r = run({"look for the files"});
  ASSERT_EQ(r.status, 0) << r.err;

  const fs::path dir = main_session();
  const auto events = of_type(dir / "events.jsonl", "tool_result");
  ASSERT_EQ(events.size(), static_cast<size_t>(kCalls));
  // Samples 0, 1, 1500 and 2999 show that the results are logged in call order, at both ends and
  // in the middle.
  for (int i : {0, 1, kCalls / 2, kCalls - 1}) {
    EXPECT_EQ(events[i]["tool_use_id"], "call_" + std::to_string(i));
  }
  const json sent = server_.request(1).body_json();
  size_t results = 0;
  // The comparison adds 1 for a tool message and 0 for others, so the model too must get one
  // result per call.
  for (const json& m : sent["messages"]) results += m["role"] == "tool";
  EXPECT_EQ(results, static_cast<size_t>(kCalls));
}

// Ctrl+C while a command runs: the command stops and no later call of the response
// starts, so the Write after it creates nothing.
TEST_F(BatchRunTest, CtrlCStopsTheRestOfTheBatch) {
  const fs::path started = work_.path() / "started";
  server_.reply(Reply::sse()
                    .tool_call(0, "call_bash", "Bash",
                               json{{"command", "touch started && sleep 30"}}.dump())
                    .tool_call(1, "call_write", "Write",
                               json{{"path", "after.txt"}, {"content", "late\n"}}.dump())
                    .finish("tool_calls")
                    .usage(50, 5)
                    .done());
  // The test needs the pid while the program still runs, so it spawns the child itself instead of
  // using run(), which returns only the finished result.
  const test_support::ChildArgs child(argv({"run it"}), env());
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // The relative names "started" and "after.txt" resolve in the directory the test checks.
  posix_spawn_file_actions_addchdir_np(&fa, work_.path().c_str());
  pid_t pid = -1;
  // posix_spawn returns the error number itself, and the temporary attributes live until the full
  // expression ends, so they outlast the call.
  ASSERT_EQ(posix_spawn(&pid, child.argv()[0], &fa, test_support::SpawnAttributes().get(),
                        child.argv(), child.envp()),
            0);
  posix_spawn_file_actions_destroy(&fa);
  // The command says it runs by creating its file.
  ASSERT_TRUE(test_support::wait_until([&] { return fs::exists(started); }));
  base::send_signal(pid, SIGINT);
  const int status = test_support::wait_for_child(pid, "the program");
  // A normal exit with 130, which is 128 plus SIGINT's 2, is required; death by the signal itself
  // would fail here.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 130);

  EXPECT_FALSE(fs::exists(work_.path() / "after.txt"));
  const auto results = of_type(main_session() / "events.jsonl", "tool_result");
  // The call that never started still gets a result, so both calls of the response are answered in
  // the log.
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1]["tool_use_id"], "call_write");
  EXPECT_EQ(results[1]["content"], "Error: not executed: interrupted");
  EXPECT_EQ(results[1]["status"]["state"], "interrupted");
}

}  // namespace
}  // namespace vesk
