// A fixture for end-to-end runs in which the scripted model has the program run one
// Bash command: a directory tree of its own (home, data home, working directory), a
// scripted server, the command's result as the model was shown it, a spawned program
// that can be signalled, and a view of the machine's processes by their command lines.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/send_signal.h"
#include "tests/support/files.h"
#include "tests/support/run_program.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_bound.h"

namespace vesk::test_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A text no other process of the machine carries: "{prefix}{random digits}".
inline std::string unique_token(std::string_view prefix) {
  std::random_device rd;
  return std::string(prefix) + std::to_string(std::uniform_int_distribution<uint64_t>(
                                   100000000, 999999999)(rd));
}

// The start of the process that /proc/<pid>/stat describes, in clock ticks since the
// machine started (its 22nd field, the 20th past the command name, which may hold
// anything); nothing when it cannot be read.
inline std::optional<unsigned long long> start_ticks(const std::string& stat) {
  const size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  unsigned long long ticks = 0;
  if (std::sscanf(stat.c_str() + name_end + 1,
                  " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                  &ticks) != 1) {
    return std::nullopt;
  }
  return ticks;
}

// The pids of the processes of this test program's run whose command line contains
// `token`: those of its own user, started since it started (no process that was there
// before, nor one of another user, is ever named, and so ever killed by a caller).
inline std::vector<pid_t> processes_with(std::string_view token) {
  static const unsigned long long kSince = start_ticks(read_file("/proc/self/stat")).value_or(~0ULL);
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (!base::signallable(pid) || pid == ::getpid()) continue;
    if (read_file(entry.path() / "cmdline").find(token) == std::string::npos) continue;
    struct stat owner {};
    if (::stat(entry.path().c_str(), &owner) != 0 || owner.st_uid != ::getuid()) continue;
    const auto started = start_ticks(read_file(entry.path() / "stat"));
    if (started && *started >= kSince) out.push_back(pid);
  }
  return out;
}

// Waits (up to `bound`, far beyond the time a killed process takes to go even on a
// loaded machine) until no process carries `token`; kills what is left either way.
inline bool wait_until_gone(std::string_view token, std::chrono::milliseconds bound = kWaitBound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!processes_with(token).empty()) {
    if (std::chrono::steady_clock::now() >= end) {
      for (pid_t pid : processes_with(token)) base::send_signal(pid, SIGKILL);
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Waits (up to a bound far beyond any ordinary delay) until exactly `count` processes
// carry `token`: a command that touches its marker before it execs its program is seen
// between the two under load, so one look after the marker proves nothing.
inline bool wait_for_processes(std::string_view token, size_t count,
                               std::chrono::milliseconds bound = kWaitBound) {
  for (auto end = std::chrono::steady_clock::now() + bound;; std::this_thread::sleep_for(10ms)) {
    if (processes_with(token).size() == count) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
  }
}

// Waits (up to a bound far beyond any ordinary delay) for `path` to exist.
inline bool wait_for_file(const fs::path& path) {
  for (auto end = std::chrono::steady_clock::now() + kWaitBound;
       std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(10ms)) {
    if (fs::exists(path)) return true;
  }
  return false;
}

// Whether bwrap can build a sandbox on this machine.
inline bool bwrap_works() {
  return run_program({"/bin/sh", "-c", "bwrap --ro-bind / / true"}).status == 0;
}

// A program started with standard input on /dev/null and its output in files.
class SpawnedProgram {
 public:
  SpawnedProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                 const fs::path& cwd, const fs::path& output_dir)
      : out_(output_dir / "stdout"), err_(output_dir / "stderr") {
    const ChildArgs child(argv, env);
    const std::pair<const char*, int> streams[] = {
        {"/dev/null", O_RDONLY},
        {out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC},
        {err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC},
    };
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    for (int fd = 0; fd < 3; ++fd) {
      posix_spawn_file_actions_addopen(&fa, fd, streams[fd].first, streams[fd].second, 0644);
    }
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    const SpawnAttributes attributes;
    const int rc =
        ::posix_spawn(&pid_, child.argv()[0], &fa, attributes.get(), child.argv(), child.envp());
    posix_spawn_file_actions_destroy(&fa);
    // A program that did not start ends the test here, and leaves nothing to end.
    if (rc != 0) {
      throw std::runtime_error("cannot start " + argv.front() + " in " + cwd.string() + ": " +
                               std::strerror(rc));
    }
  }
  ~SpawnedProgram() {
    if (!status_) {
      (void)base::send_signal(pid_, SIGKILL);
      (void)wait();
    }
  }
  SpawnedProgram(const SpawnedProgram&) = delete;
  SpawnedProgram& operator=(const SpawnedProgram&) = delete;

  pid_t pid() const { return pid_; }
  // Its exit status, or 128 + the signal that ended it; killed, and failing the test,
  // when it has not ended within kProgramBound.
  int wait() {
    status_ = exit_code(wait_for_child(pid_, "the program"));
    return *status_;
  }
  std::string err() const { return read_file(err_); }

 private:
  fs::path out_;
  fs::path err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The tree of one run: `root` holds the home ("home"), the data home ("vesk") and the
// working directory ("work").
class CommandRunTest : public ::testing::Test {
 protected:
  CommandRunTest() {
    for (const fs::path& d : {home_, vesk_home_, work_}) fs::create_directories(d);
  }

  // The environment of a run: the tree's directories, the scripted server, and the
  // key in DEEPSEEK_API_KEY (empty: none).
  std::map<std::string, std::string> env(const std::string& key = "test-key") const {
    return {{"HOME", home_.string()},
            {"BASH_ENV", (home_ / ".bash_env").string()},
            {"VESK_HOME", vesk_home_.string()},
            {"DEEPSEEK_API_KEY", key},
            {"DEEPSEEK_BASE_URL", server_.base_url()}};
  }

  // The environment of a run against `server` instead of the tree's own.
  std::map<std::string, std::string> env_for(const testing::ScriptedServer& server) const {
    auto env = this->env();
    env["DEEPSEEK_BASE_URL"] = server.base_url();
    return env;
  }

  // Scripts `server` with one Bash call running `command` (allowed to run as long as the
  // test lets it), then a closing answer.
  static void script_command(testing::ScriptedServer& server, const std::string& command) {
    server.reply(testing::Reply::sse()
                     .tool_call(0, "call_1", "Bash",
                                nlohmann::json{{"command", command}, {"timeout", 600}}.dump())
                     .finish("tool_calls")
                     .done());
    server.reply(testing::Reply::answer("done"));
  }

  // Scripts the model: one Bash call running `command`, then a closing answer.
  void script_bash(const std::string& command) {
    server_.reply(testing::Reply::sse()
                      .tool_call(0, "call_1", "Bash", nlohmann::json{{"command", command}}.dump())
                      .finish("tool_calls")
                      .done());
    server_.reply(testing::Reply::answer("done"));
  }

  std::vector<std::string> vesk_argv(std::vector<std::string> args) const {
    args.insert(args.begin(), vesk_binary());
    return args;
  }

  // The Bash result the model was shown in its second request.
  std::string bash_result() const { return tool_message(server_); }

  // The first tool message of the latest request: the Bash result of the latest run
  // when the runs of a table share the server.
  std::string latest_bash_result() const {
    if (server_.request_count() == 0) return "";
    const nlohmann::json body = server_.request(server_.request_count() - 1).body_json();
    for (const nlohmann::json& m : body["messages"]) {
      if (m["role"] == "tool") return m["content"].get<std::string>();
    }
    return "";
  }

  // The first tool message of the second request to `server`.
  static std::string tool_message(const testing::ScriptedServer& server) {
    if (server.request_count() < 2) return "";
    const nlohmann::json body = server.request(1).body_json();
    for (const nlohmann::json& m : body["messages"]) {
      if (m["role"] == "tool") return m["content"].get<std::string>();
    }
    return "";
  }

  // The files under `dir` that contain `needle`.
  static std::vector<fs::path> files_containing(const fs::path& dir, const std::string& needle) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
      if (e.is_regular_file() && read_file(e.path()).find(needle) != std::string::npos) {
        found.push_back(e.path());
      }
    }
    return found;
  }

  // Whether any file under `dir` contains `needle`.
  static bool any_file_contains(const fs::path& dir, const std::string& needle) {
    return !files_containing(dir, needle).empty();
  }

  // The one session directory made so far in the data home.
  fs::path session_dir() const {
    std::vector<fs::path> found;
    for (const auto& e : fs::recursive_directory_iterator(vesk_home_ / ".vesk" / "projects")) {
      if (e.path().filename() == "session.json") found.push_back(e.path().parent_path());
    }
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? fs::path() : found[0];
  }

  TempDir root_{"vesk-e2e-commands"};
  fs::path home_ = fs::canonical(root_.path()) / "home";
  fs::path vesk_home_ = fs::canonical(root_.path()) / "vesk";
  fs::path work_ = fs::canonical(root_.path()) / "work";
  testing::ScriptedServer server_;
};

// A run whose user settings (in the data home) turn the sandbox on with bwrap; skipped
// where bwrap cannot build one.
class SandboxedRunTest : public CommandRunTest {
 protected:
  void SetUp() override {
    if (!bwrap_works()) GTEST_SKIP() << "bwrap cannot create namespaces on this machine";
    write_file(vesk_home_ / ".veskrc", kUserSettings);
  }

  static constexpr std::string_view kUserSettings = "[sandbox]\nenabled = true\nbackend = \"bwrap\"\n";
};

// A sandboxed run whose commands use git: skipped where git is not installed.
class SandboxedGitRunTest : public SandboxedRunTest {
 protected:
  void SetUp() override {
    SandboxedRunTest::SetUp();
    if (IsSkipped()) return;
    if (!std::filesystem::exists("/usr/bin/git")) GTEST_SKIP() << "git is not installed";
  }

  // The run's environment with git's identity, and no system configuration.
  std::map<std::string, std::string> git_env() const {
    auto e = env();
    e.insert({{"GIT_AUTHOR_NAME", "t"}, {"GIT_AUTHOR_EMAIL", "t@t"},
              {"GIT_COMMITTER_NAME", "t"}, {"GIT_COMMITTER_EMAIL", "t@t"},
              {"GIT_CONFIG_NOSYSTEM", "1"}});
    return e;
  }
};

}  // namespace vesk::test_support
