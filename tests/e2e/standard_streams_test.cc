// Starts the built program with its standard streams closed, as `vesk -i <&- >&- 2>&-`
// from a shell does: the streams' numbers must not go to the session's files.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/run_program.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace vesk {
namespace {

namespace fs = std::filesystem;

TEST(StandardStreamsTest, ClosedStreamsLeaveTheEventLogAlone) {
  test_support::TempDir home{"vesk-e2e-closed-streams"};
  const fs::path work = home.path() / "work";
  fs::create_directories(work);

  std::vector<std::string> env_text = {"VESK_HOME=" + home.path().string(),
                                       "DEEPSEEK_API_KEY=test-key",
                                       "DEEPSEEK_BASE_URL=http://127.0.0.1:9"};
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry = *e;
    if (!entry.starts_with("VESK_HOME=") && !entry.starts_with("DEEPSEEK_")) {
      env_text.emplace_back(entry);
    }
  }
  // A session with a message to go on with: one without is not kept after the run.
  testing::ScriptedServer server;
  server.set_fallback([](const testing::RecordedRequest&) { return testing::Reply::answer("ok"); });
  const auto first = test_support::run_program(
      {test_support::vesk_binary(), "first task"},
      {{"VESK_HOME", home.path().string()}, {"HOME", home.path().string()},
       {"DEEPSEEK_API_KEY", "test-key"}, {"DEEPSEEK_BASE_URL", server.base_url()}},
      "", work);
  ASSERT_EQ(first.status, 0) << first.err;

  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string binary = test_support::vesk_binary();
  std::string interactive = "-i";
  std::string resume = "--continue";
  char* argv[] = {binary.data(), interactive.data(), resume.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addclose(&actions, fd);
  posix_spawn_file_actions_addchdir_np(&actions, work.c_str());
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, binary.c_str(), &actions, test_support::SpawnAttributes().get(), argv,
                        envp.data()),
            0);
  posix_spawn_file_actions_destroy(&actions);
  const int status = test_support::wait_for_child(pid, "the program");
  // The input is empty, so the loop ends at once and the run shuts down cleanly.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  std::vector<fs::path> logs;
  for (const auto& entry : fs::recursive_directory_iterator(home.path())) {
    if (entry.path().filename() == "events.jsonl") logs.push_back(entry.path());
  }
  ASSERT_EQ(logs.size(), 1u);
  const std::string log = test_support::read_file(logs[0]);
  EXPECT_NE(log.find("session_start"), std::string::npos);
  size_t start = 0;
  while (start < log.size()) {
    const size_t nl = log.find('\n', start);
    const std::string line = log.substr(start, nl - start);
    EXPECT_TRUE(nlohmann::json::accept(line)) << line;
    start = nl == std::string::npos ? log.size() : nl + 1;
  }
}

}  // namespace
}  // namespace vesk
