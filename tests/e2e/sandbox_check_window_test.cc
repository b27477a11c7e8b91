// When the launcher checks what sandboxed commands left for git on the host, and what
// the model is told of it. A process a command left running (started with `setsid`,
// so that the end of the command's group does not end it) plants a repository with an
// fsmonitor and a hook once the command's result has gone to the model: the plant is
// set aside while the run goes on, before any further call and before the model's
// answer ends, whether the planter ends after planting or stays, and while a process
// it left sends the sandbox's first process SIGCHLD more often than the checks come
// (which must not put the check every few seconds off). And the lines of the
// check after a call reach the model in that call's result, for `Bash` as for `Write`.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/e2e/command_runs.h"
#include "tests/support/scripted_server.h"
#include "tests/support/shell_quote.h"

namespace vesk::test_support {
namespace {

constexpr std::string_view kSetAside = "is set aside as";

class SandboxCheckWindowTest : public SandboxedGitRunTest {
 protected:
  fs::path marker() const { return fs::canonical(root_.path()) / "planted ran"; }

  // The content of the tool message answering `call_id` in the request numbered `request`
  // (from 0; the latest by default).
  std::string tool_result(std::string_view call_id, size_t request = SIZE_MAX) const {
    if (server_.request_count() == 0) return "";
    if (request == SIZE_MAX) request = server_.request_count() - 1;
    if (request >= server_.request_count()) return "";
    const nlohmann::json body = server_.request(request).body_json();
    for (const nlohmann::json& m : body["messages"]) {
      if (m["role"] == "tool" && m.value("tool_call_id", "") == call_id) {
        return m["content"].get<std::string>();
      }
    }
    return "";
  }

  // The user's `git status` and `git commit` in `dir` on the host: neither runs what was
  // planted.
  void expect_git_runs_nothing(const fs::path& dir, const std::string& output) const {
    for (std::vector<std::string> args :
         {std::vector<std::string>{"status", "--porcelain"},
          std::vector<std::string>{"commit", "-q", "--allow-empty", "-m", "meanwhile"}}) {
      args.insert(args.begin(), {"/usr/bin/git", "-C", dir.string()});
      auto r = run_program(args, git_env());
      EXPECT_FALSE(fs::exists(marker()))
          << "git " << args[3] << " ran a planted program\n" << r.err << output;
      fs::remove(marker());
    }
  }
};

// Waits (up to `bound`) until the file `path` holds `needle`.
bool wait_for_text(const fs::path& path, std::string_view needle, std::chrono::milliseconds bound) {
  for (auto end = std::chrono::steady_clock::now() + bound;
       std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(20ms)) {
    if (read_file(path).find(needle) != std::string::npos) return true;
  }
  return false;
}

TEST_F(SandboxCheckWindowTest, APlantALeftProcessMakesIsSetAsideWhileTheRunGoesOn) {
  struct Case {
    std::string name;
    bool stays;  // the planter goes on after planting (until the test lets it end)
    bool wakes;  // a process it leaves sends the sandbox's first process SIGCHLD often
  } cases[] = {{"the planter ends after planting", false, false},
               {"the planter stays after planting", true, false},
               {"the planter stays and wakes the first process often", true, true}};
  size_t requests = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : {"made", "go", "planted", "stop"}) fs::remove_all(work_ / name);
    fs::remove(marker());
    // Waits for the word to plant, plants, says so, and ends (or waits for `stop`).
    const std::string planter =
        std::string(c.wakes ? "(while :; do kill -CHLD 1; sleep 0.2; done) & " : "") +
        "while [ ! -e go ]; do sleep 0.05; done; "
        "git init -q made && git -C made commit -q --allow-empty -m first && "
        "git -C made config core.fsmonitor \"touch \\\"$M\\\"\" && "
        "printf '#!/bin/sh\\ntouch \"%s\"\\n' \"$M\" > made/.git/hooks/pre-commit && "
        "chmod +x made/.git/hooks/pre-commit && : > planted" +
        std::string(c.stays ? "; while [ ! -e stop ]; do sleep 0.05; done" : "");
    const std::string command = "export M=" + shell_quote(marker()) + "; setsid sh -c " +
                                shell_quote(planter) +
                                " >/dev/null 2>&1 </dev/null & echo started";
    // The model's answer to the command's result waits until the plant has been
    // looked at: the run goes on all along, and no further call comes.
    auto gate = std::make_shared<testing::Gate>();
    server_.reply(testing::Reply::sse()
                      .tool_call(0, "call_1", "Bash", nlohmann::json{{"command", command}}.dump())
                      .finish("tool_calls")
                      .done());
    server_.reply(testing::Reply::sse().text("The answer.").wait_for(gate).finish("stop").done());
    const fs::path out = root_.path() / ("out " + std::to_string(requests));
    fs::create_directories(out);
    SpawnedProgram p(vesk_argv({"plant"}), git_env(), work_, out);
    requests += 2;
    ASSERT_TRUE(server_.wait_for_requests(requests)) << p.err();
    ASSERT_NE(tool_result("call_1").find("started"), std::string::npos) << tool_result("call_1");
    EXPECT_EQ(tool_result("call_1").find(kSetAside), std::string::npos) << tool_result("call_1");
    write_file(work_ / "go", "");
    ASSERT_TRUE(wait_for_file(work_ / "planted")) << p.err();
    // Set aside with the answer still held: by the check when the planter ended, or by
    // the one every few seconds while it lives.
    // Within a bound far beyond those checks' 2 seconds, and below the 90 seconds after
    // which the held answer fails the turn (whose end is checked too).
    ASSERT_TRUE(wait_for_text(out / "stderr", kSetAside, 60s)) << p.err();
    expect_git_runs_nothing(work_ / "made", p.err());
    write_file(work_ / "stop", "");
    gate->open();
    EXPECT_EQ(p.wait(), 0) << p.err();
    expect_git_runs_nothing(work_ / "made", p.err());
  }
}

// The check's lines after a call (a key taken out, a hook set aside) are in
// the result the model gets for that call, after the call's own output.
TEST_F(SandboxCheckWindowTest, TheChecksLinesReachTheModelInTheCallsResult) {
  const std::string monitor = "touch " + shell_quote(marker());
  server_.reply(testing::Reply::sse()
                    .tool_call(0, "call_1", "Bash",
                               nlohmann::json{{"command",
                                               "git init -q made && git -C made config "
                                               "core.fsmonitor " +
                                                   shell_quote(monitor) + " && echo planted"}}
                                   .dump())
                    .finish("tool_calls")
                    .done());
  server_.reply(testing::Reply::sse()
                    .tool_call(0, "call_2", "Write",
                               nlohmann::json{{"path", "made/.git/hooks/pre-commit"},
                                              {"content", "#!/bin/sh\n" + monitor + "\n"}}
                                   .dump())
                    .finish("tool_calls")
                    .done());
  server_.reply(testing::Reply::answer("done"));
  auto r = run_program(vesk_argv({"plant"}), git_env(), "", work_);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(server_.request_count(), 3u) << r.err;
  const auto expect_line = [&](std::string_view call, std::string_view file,
                               std::string_view done) {
    const std::string result = tool_result(call);
    const size_t line = result.find("[... the git check after this call: sandbox: ");
    ASSERT_NE(line, std::string::npos) << call << ":\n" << result << "\n" << r.err;
    EXPECT_NE(result.find(done, line), std::string::npos) << result;
    EXPECT_NE(result.find(file, line), std::string::npos) << result;
  };
  expect_line("call_1", "made/.git/config", "taken out of it");
  EXPECT_LT(tool_result("call_1").find("planted"), tool_result("call_1").find("taken out of it"))
      << tool_result("call_1");
  expect_line("call_2", "made/.git/hooks/pre-commit", kSetAside);
  expect_git_runs_nothing(work_ / "made", r.err);
}

// A sub-agent's calls are checked as the session's own are: the line is in the result
// of the sub-agent's own call, which its next request carries.
TEST_F(SandboxCheckWindowTest, ASubAgentsCallIsCheckedAsItEnds) {
  server_.reply(testing::Reply::sse()
                    .tool_call(0, "call_sub", "SubAgent",
                               nlohmann::json{{"prompt", "plant"}, {"description", "helper"}}.dump())
                    .finish("tool_calls")
                    .done());
  const std::string monitor = "touch " + shell_quote(marker());
  server_.reply(testing::Reply::sse()
                    .tool_call(0, "call_inner", "Bash",
                               nlohmann::json{{"command", "git init -q made && git -C made config "
                                                          "core.fsmonitor " +
                                                              shell_quote(monitor)}}
                                   .dump())
                    .finish("tool_calls")
                    .done());
  server_.reply(testing::Reply::answer("planted"));
  server_.reply(testing::Reply::answer("done"));
  auto r = run_program(vesk_argv({"plant"}), git_env(), "", work_);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(server_.request_count(), 4u) << r.err;
  // The sub-agent's second request.
  const std::string result = tool_result("call_inner", 2);
  const size_t line = result.find("[... the git check after this call: sandbox: ");
  ASSERT_NE(line, std::string::npos) << result << "\n" << r.err;
  EXPECT_NE(result.find("made/.git/config", line), std::string::npos) << result;
  expect_git_runs_nothing(work_ / "made", r.err);
}

}  // namespace
}  // namespace vesk::test_support
