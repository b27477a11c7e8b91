// The launcher around a sandboxed run: no process of the sandbox outlives it, whenever
// a signal ends the start-up, and the program ends at once when it finds its launcher
// gone, while a process that is not the sandbox's does outlive it; an ignored
// SIGXFSZ reaches the program; the program starts in the working directory whatever
// directories the settings name; and "auto" says nothing of a missing nsjail while
// bwrap stands in for it.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/send_signal.h"
#include "tests/e2e/command_runs.h"
#include "tests/support/wait_bound.h"

namespace vesk::test_support {
namespace {

class SandboxLauncherTest : public SandboxedRunTest {
 protected:
  // `path` as a TOML basic string.
  static std::string toml_text(const fs::path& path) {
    std::string out = "\"";
    for (const char c : path.string()) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  }
};

// The parent of process `pid`; 0 when it cannot be read.
pid_t parent_of(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t name_end = stat.rfind(')');
  int parent = 0;
  if (name_end == std::string::npos ||
      std::sscanf(stat.c_str() + name_end + 1, " %*c %d", &parent) != 1) {
    return 0;
  }
  return static_cast<pid_t>(parent);
}

// Whether a process carrying `token` has a parent carrying it too: the backend has
// made the sandbox's first process.
bool sandbox_begun(const std::string& token) {
  const std::vector<pid_t> pids = processes_with(token);
  return std::any_of(pids.begin(), pids.end(), [&](pid_t pid) {
    return std::find(pids.begin(), pids.end(), parent_of(pid)) != pids.end();
  });
}

// Whether `program` has ended within `bound` (left unreaped).
bool ended_within(const SpawnedProgram& program, std::chrono::milliseconds bound) {
  for (auto end = std::chrono::steady_clock::now() + bound;;
       std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(program.pid()), &info, WEXITED | WNOHANG | WNOWAIT) ==
            0 &&
        info.si_pid != 0) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= end) return false;
  }
}

// Kills (SIGKILL) every process carrying `token` when it goes, whatever ended the
// test's round meanwhile: a failure must leave nothing of a run behind.
class KillsWhatIsLeft {
 public:
  explicit KillsWhatIsLeft(std::string token) : token_(std::move(token)) {}
  ~KillsWhatIsLeft() { (void)wait_until_gone(token_, std::chrono::milliseconds(0)); }
  KillsWhatIsLeft(const KillsWhatIsLeft&) = delete;
  KillsWhatIsLeft& operator=(const KillsWhatIsLeft&) = delete;

 private:
  std::string token_;
};

// A terminating signal at a random instant of the start-up (the backend barely started,
// the sandbox's first process made but not yet the program, the program starting),
// sent to the launcher or to its whole process group: once the launcher has ended, no
// process of its sandbox is left. Every process of a run carries the run's token: the
// backend and the sandbox's first process in their arguments (the working directory's
// name), the program in its prompt, its command in its text. The delays are drawn from
// a seed the test names when it fails.
TEST_F(SandboxLauncherTest, NoProcessOfTheSandboxOutlivesItsLauncherWhenTheStartUpIsEnded) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed of the delays " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay_ms(0, 400);
  const auto deadline = std::chrono::steady_clock::now() + 150s;
  int runs = 0;
  for (int i = 0; i < 30 && std::chrono::steady_clock::now() < deadline; ++i, ++runs) {
    const std::string token = unique_token("start.");
    const KillsWhatIsLeft cleanup(token);
    const fs::path work = root_.path() / token;
    fs::create_directories(work);
    testing::ScriptedServer server;
    server.reply(testing::Reply::sse()
                     .tool_call(0, "call_1", "Bash",
                                nlohmann::json{{"command", "sleep 600 # " + token}}.dump())
                     .finish("tool_calls")
                     .done());
    server.reply(testing::Reply::answer("done"));
    const int sig = i % 4 < 2 ? SIGTERM : SIGHUP;
    const bool to_the_group = i % 2 == 0;
    const bool when_begun = i % 3 != 0;
    SCOPED_TRACE("run " + std::to_string(i) + ", signal " + std::to_string(sig) +
                 (to_the_group ? " to the group" : " to the launcher") +
                 (when_begun ? " once the sandbox has begun" : " after a random delay"));
    std::vector<std::string> argv = vesk_argv({"task " + token});
    argv.insert(argv.begin(), "/usr/bin/setsid");  // its own group, which the signal may go to
    SpawnedProgram launcher(argv, env_for(server), work, work);
    for (auto end = std::chrono::steady_clock::now() + kWaitBound;
         ::getpgid(launcher.pid()) != launcher.pid() && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(1ms);
    }
    if (when_begun) {
      for (auto end = std::chrono::steady_clock::now() + kWaitBound;
           !sandbox_begun(token) && std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(1ms);
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
    }
    ASSERT_TRUE(to_the_group ? base::send_group_signal(launcher.pid(), sig)
                             : base::send_signal(launcher.pid(), sig));
    const bool ended = ended_within(launcher, 60s);
    // Looked at before the launcher is reaped: what it left would be running now. Every
    // process of the run is killed before anything is asserted.
    const std::vector<pid_t> left = processes_with(token);
    for (pid_t pid : left) base::send_signal(pid, SIGKILL);
    ASSERT_TRUE(ended) << "the launcher did not end";
    EXPECT_TRUE(left.empty()) << left.size() << " process(es) of the sandbox outlived it, "
                              << "e.g. " << read_file("/proc/" + std::to_string(left.front()) +
                                                      "/cmdline").substr(0, 200);
    EXPECT_EQ(launcher.wait(), 128 + sig) << launcher.err();
    (void)wait_until_gone(token);
    if (HasFailure()) break;
  }
  EXPECT_GE(runs, 4) << "too few runs before the deadline";
}

// The backend can start the program after the launcher has died (killed while the
// sandbox was being made, past every parent-death signal on the way): the program, the
// first process of its PID namespace, then finds the launcher's pipe closed and ends at
// once, before it asks the model anything. Started here as the backend starts it
// (bwrap, the program as PID 1, the pipe named in VESK_LAUNCHER_FD), once with the
// pipe's write end held open, as a live launcher holds it, and once closed.
TEST_F(SandboxLauncherTest, TheProgramEndsAtOnceWhenItsLauncherIsGone) {
  for (const bool launcher_alive : {true, false}) {
    SCOPED_TRACE(launcher_alive ? "the launcher alive" : "the launcher gone");
    testing::ScriptedServer server;
    server.reply(testing::Reply::answer("done"));
    int made[2];
    ASSERT_EQ(::pipe(made), 0);
    // Above the descriptors the spawn sets up (standard streams, its report pipe).
    const int pipe_ends[2] = {::fcntl(made[0], F_DUPFD, 10), ::fcntl(made[1], F_DUPFD, 10)};
    ::close(made[0]);
    ::close(made[1]);
    ASSERT_GE(pipe_ends[0], 10);
    ASSERT_GE(pipe_ends[1], 10);
    // The read end passes to the backend; the write end stays with the test alone (or
    // goes before the backend starts).
    std::vector<std::string> argv = {"/bin/bash", "-c",
                                     "exec " + std::to_string(pipe_ends[1]) + ">&- && exec \"$@\"",
                                     "bash", "bwrap", "--dev-bind", "/", "/", "--unshare-pid",
                                     "--die-with-parent", "--as-pid-1", "--"};
    const std::vector<std::string> program = vesk_argv({"task"});
    argv.insert(argv.end(), program.begin(), program.end());
    auto run_env = env_for(server);
    run_env["VESK_SANDBOXED"] = "1";
    run_env["VESK_LAUNCHER_FD"] = std::to_string(pipe_ends[0]);
    if (!launcher_alive) ::close(pipe_ends[1]);
    const auto r = run_program(argv, run_env, "", work_);
    ::close(pipe_ends[0]);
    if (launcher_alive) {
      ::close(pipe_ends[1]);
      ASSERT_EQ(r.status, 0) << r.err;  // the set-up runs the program
      EXPECT_EQ(server.request_count(), 1u);
    } else {
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_EQ(server.request_count(), 0u) << "the program went on without its launcher";
    }
  }
}

// A process the launcher's process had before it became the launcher (a job a wrapper
// started before it exec'd vesk) is no process of the sandbox: it outlives the run.
TEST_F(SandboxLauncherTest, AProcessStartedBeforeTheLauncherOutlivesTheRun) {
  const std::string token = unique_token("600.");  // the job's own duration, in seconds
  script_bash("echo ran");
  std::vector<std::string> argv = vesk_argv({"task"});
  argv.insert(argv.begin(), {"/bin/sh", "-c",
                             "sleep " + token + " </dev/null >/dev/null 2>&1 & exec \"$0\" \"$@\""});
  const auto r = run_program(argv, env(), "", work_);
  // Looked at once the launcher has ended: whatever it ended, it has reaped by then.
  const std::vector<pid_t> left = processes_with(token);
  for (pid_t pid : left) base::send_signal(pid, SIGKILL);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(bash_result().find("ran"), std::string::npos) << bash_result();
  EXPECT_EQ(left.size(), 1u) << "the job started before the launcher was ended with the sandbox";
}

// A SIGXFSZ vesk was started ignoring (a write past a file-size limit is to fail, not to
// kill the program) stays ignored by the sandboxed program, as it does outside.
TEST_F(SandboxLauncherTest, AnIgnoredSigxfszStaysIgnoredInside) {
  script_bash(
      "while read -r k v; do [ \"$k\" = SigIgn: ] && echo \"$k $v\"; done </proc/$PPID/status");
  std::vector<std::string> argv = vesk_argv({"task"});
  argv.insert(argv.begin(), {"/bin/sh", "-c", "trap '' XFSZ; exec \"$0\" \"$@\""});
  const auto r = run_program(argv, env(), "", work_);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string shown = bash_result();
  const size_t at = shown.find("SigIgn:");
  ASSERT_NE(at, std::string::npos) << shown;
  const unsigned long long ignored = std::stoull(shown.substr(at + 7), nullptr, 16);
  EXPECT_NE((ignored >> (SIGXFSZ - 1)) & 1, 0u) << shown;
}

// With read and write directories named, the program starts in the working directory,
// as without the sandbox: its relative paths are the project's, and its session is
// listed there.
TEST_F(SandboxLauncherTest, TheProgramStartsInTheWorkingDirectoryWhateverDirectoriesAreNamed) {
  const fs::path reference = root_.path() / "reference";
  const fs::path out = root_.path() / "out";
  fs::create_directories(reference);
  fs::create_directories(out);
  for (const std::string& line : {"read_dirs = [" + toml_text(reference) + "]\n",
                                 "write_dirs = [" + toml_text(out) + "]\n"}) {
    SCOPED_TRACE(line);
    fs::remove_all(vesk_home_ / ".vesk");
    write_file(vesk_home_ / ".veskrc", std::string(kUserSettings) + line);
    script_bash("pwd");
    const auto r = run_program(vesk_argv({"where am I"}), env(), "", work_);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(latest_bash_result().find("\n" + work_.string() + "\n"), std::string::npos)
        << latest_bash_result();
    const auto listed = run_program(vesk_argv({"--list-sessions"}), env(), "", work_);
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("where am I"), std::string::npos) << listed.out;
  }
}

// A write or read directory that does not exist is named as missing, in one wording.
TEST_F(SandboxLauncherTest, AMissingWriteOrReadDirectoryIsNamedAsMissing) {
  for (const char* kind : {"write", "read"}) {
    SCOPED_TRACE(kind);
    write_file(vesk_home_ / ".veskrc",
               std::string(kUserSettings) + kind + "_dirs = [\"missing\"]\n");
    const auto r = run_program(vesk_argv({"task"}), env(), "", work_);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("[vesk] Fatal: sandbox unavailable (the ") + kind +
                         " directory " + (work_ / "missing").string() +
                         " does not exist), exiting\n");
    EXPECT_FALSE(fs::exists(work_ / "missing"));
    EXPECT_EQ(server_.request_count(), 0u);
  }
}

// Debian packages no nsjail: "auto" takes bwrap without a word about it.
TEST_F(SandboxLauncherTest, AutoSaysNothingOfAMissingNsjailWhileBwrapStandsIn) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    if (fs::exists(fs::path(dir) / "nsjail")) GTEST_SKIP() << "nsjail is installed";
  }
  write_file(vesk_home_ / ".veskrc", "[sandbox]\nenabled = true\nbackend = \"auto\"\n");
  script_bash("echo inside-$VESK_SANDBOXED");
  const auto r = run_program(vesk_argv({"task"}), env(), "", work_);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(bash_result().find("inside-1"), std::string::npos) << bash_result();
  EXPECT_EQ(r.err.find("nsjail"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace vesk::test_support
