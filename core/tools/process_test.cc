#include "core/tools/process.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "core/base/send_signal.h"
#include "tests/support/files.h"
#include "tests/support/results.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thread_state.h"

namespace vesk::tools {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::TempDir;

struct BashRun {
  ChildRun child;
  std::chrono::milliseconds elapsed{};
};

// The commands of these tests run with a home of their own, so that the runner's
// start-up files (a slow ~/.bashrc, a BASH_ENV) play no part.
class ProcessTest : public ::testing::Test {
 protected:
  TempDir home_{"vesk-process-home"};
  test_support::ScopedEnv home_env_{"HOME", home_.path().string()};
  test_support::ScopedEnv bash_env_{"BASH_ENV", (home_.path() / ".bash_env").string()};
};

// Waits (up to a bound far beyond any ordinary delay) for `path` to exist.
bool wait_for_file(const std::filesystem::path& path) {
  for (auto end = Clock::now() + 30s; Clock::now() < end; std::this_thread::sleep_for(10ms)) {
    if (std::filesystem::exists(path)) return true;
  }
  return false;
}

// Runs one bash command line through the whole recipe.
BashRun run_bash(const std::string& command, std::chrono::milliseconds timeout = 30s,
             const CancelCheck& cancelled = {}, const std::filesystem::path& cwd = {}) {
  std::vector<std::string> argv = {"bash", "-c", command};
  auto child = start_child(argv, cwd);
  EXPECT_TRUE(child.has_value()) << child.error().message();
  auto start = Clock::now();
  auto run = run_child_to_end(test_support::value_of(child), timeout, cancelled,
                              "failed to wait on child process");
  EXPECT_TRUE(run.has_value()) << run.error().message();
  return {test_support::value_of(run),
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)};
}

TEST(OutputCaptureTest, KeepsTheCapAndNotesTheDrop) {
  struct Case {
    size_t bytes;
    char last;  // the last byte kept
    std::string tail;
    size_t text_size;
  };
  const std::string note = "[... truncated stdout after 1000000 bytes ...]";
  const Case cases[] = {
      // Exactly the cap: no note.
      {1'000'000, 'x', "xx", 1'000'000},
      // One byte more: the note after an inserted newline.
      {1'000'001, 'x', "x\n" + note, 1'000'001 + note.size()},
      // The kept part already ends with a newline: none is inserted.
      {1'500'000, '\n', "x\n" + note, 1'000'000 + note.size()},
  };
  for (const Case& c : cases) {
    OutputCapture capture;
    std::string chunk(c.bytes, 'x');
    chunk[999'999] = c.last;
    // Appended in pieces, as a reader would.
    for (size_t at = 0; at < chunk.size(); at += kPipeReadChunk) {
      capture.append(std::string_view(chunk).substr(at, kPipeReadChunk));
    }
    EXPECT_EQ(capture.size(), std::min<size_t>(c.bytes, kOutputCaptureCap));
    EXPECT_EQ(capture.truncated(), c.bytes > kOutputCaptureCap);
    std::string text = capture.collect("stdout");
    ASSERT_GE(text.size(), c.tail.size());
    EXPECT_EQ(text.substr(text.size() - c.tail.size()), c.tail) << c.bytes;
    EXPECT_EQ(text.size(), c.text_size) << c.bytes;
  }
}

TEST(OutputCaptureTest, CollectReplacesInvalidBytesAndCutCharacters) {
  OutputCapture capture;
  capture.append(std::string(kOutputCaptureCap - 1, 'a'));
  capture.append("\xC3\xA9");  // "é" cut in half by the cap
  std::string text = capture.collect("stderr");
  EXPECT_EQ(text.substr(kOutputCaptureCap - 1),
            "\xEF\xBF\xBD\n[... truncated stderr after 1000000 bytes ...]");
}

TEST_F(ProcessTest, ChattyChildRunsToItsEndUnderTheCap) {
  BashRun r = run_bash("yes | head -c 1500000; echo done >&2");
  EXPECT_EQ(r.child.outcome.exit_code, 0);
  EXPECT_EQ(r.child.stderr_text, "done\n");
  const std::string note = "[... truncated stdout after 1000000 bytes ...]";
  ASSERT_TRUE(r.child.stdout_text.ends_with("y\n" + note));
  EXPECT_EQ(r.child.stdout_text.size(), kOutputCaptureCap + note.size());
}

TEST_F(ProcessTest, ExitCodesSignalsAndStatus) {
  BashRun exited = run_bash("echo out; echo err >&2; exit 3");
  EXPECT_EQ(exited.child.stdout_text, "out\n");
  EXPECT_EQ(exited.child.stderr_text, "err\n");
  EXPECT_EQ(exited.child.outcome.exit_code, 3);
  EXPECT_FALSE(exited.child.outcome.signal);
  EXPECT_EQ(exited.child.outcome.termination, GroupTermination::NotNeeded);
  EXPECT_EQ(process_status_of(exited.child.outcome), (ProcessStatus{ProcessStatus::Kind::Exited, 3}));

  BashRun signaled = run_bash("kill -USR1 $$");
  EXPECT_FALSE(signaled.child.outcome.exit_code);
  EXPECT_EQ(signaled.child.outcome.signal, SIGUSR1);
  EXPECT_EQ(process_status_of(signaled.child.outcome),
            (ProcessStatus{ProcessStatus::Kind::Signaled, SIGUSR1}));

  EXPECT_EQ(process_status_of(WaitOutcome{}), (ProcessStatus{ProcessStatus::Kind::Exited, -1}));
}

TEST_F(ProcessTest, DeadlineEndsTheGroup) {
  // The command would run for two minutes: ended at the deadline, the call returns long
  // before, however slow a loaded machine is.
  BashRun r = run_bash("echo started; sleep 120", 3s);
  EXPECT_TRUE(r.child.outcome.timed_out);
  EXPECT_FALSE(r.child.outcome.cancelled);
  EXPECT_FALSE(r.child.outcome.exit_code);
  EXPECT_FALSE(r.child.outcome.signal);
  EXPECT_EQ(r.child.outcome.termination, GroupTermination::Confirmed);
  EXPECT_EQ(r.child.stdout_text, "started\n");
  EXPECT_EQ(process_status_of(r.child.outcome).kind, ProcessStatus::Kind::TimedOut);
  EXPECT_LT(r.elapsed, 15s);
}

TEST_F(ProcessTest, ChildIgnoringSigtermIsKilledAfterTheGrace) {
  // The shell and its sleep both ignore SIGTERM; only SIGKILL ends them, sent
  // kTerminateGrace after SIGTERM: the call returns a moment after the time-out, long
  // before the sleep would end, however slow a loaded machine is.
  BashRun r = run_bash("trap '' TERM; echo ready; sleep 120; echo never", 3s);
  EXPECT_TRUE(r.child.outcome.timed_out);
  EXPECT_EQ(r.child.outcome.termination, GroupTermination::Confirmed);
  EXPECT_EQ(r.child.stdout_text, "ready\n");
  EXPECT_LT(r.elapsed, 3s + 12s);
}

TEST_F(ProcessTest, CancelAlreadySetEndsTheWaitAtOnce) {
  BashRun r = run_bash("sleep 20", 60s, [] { return true; });
  EXPECT_TRUE(r.child.outcome.cancelled);
  EXPECT_FALSE(r.child.outcome.timed_out);
  EXPECT_EQ(process_status_of(r.child.outcome).kind, ProcessStatus::Kind::Interrupted);
  EXPECT_LT(r.elapsed, 10s);

  CancelToken token;
  token.cancel();
  EXPECT_TRUE(cancel_check(token, nullptr)());
  InterruptFlag flag = make_interrupt_flag();
  CancelCheck by_flag = cancel_check(CancelToken(), flag);
  EXPECT_FALSE(by_flag());
  flag->store(true);
  EXPECT_TRUE(by_flag());
}

TEST_F(ProcessTest, ReadingStandardInputSeesEndOfFileAtOnce) {
  // Our own standard input becomes a pipe that never delivers anything, so a child
  // that shared it would block until its deadline.
  int never[2];
  ASSERT_EQ(::pipe(never), 0);
  int saved = ::dup(STDIN_FILENO);
  ASSERT_EQ(::dup2(never[0], STDIN_FILENO), STDIN_FILENO);
  BashRun r = run_bash("if read line; then echo got; else echo eof; fi; cat; echo end", 20s);
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  ::close(never[0]);
  ::close(never[1]);
  EXPECT_EQ(r.child.stdout_text, "eof\nend\n");
  EXPECT_LT(r.elapsed, 15s);
}

TEST_F(ProcessTest, BackgroundJobOfAFinishedChildIsLeftAlone) {
  BashRun r = run_bash("sleep 30 >/dev/null 2>&1 & echo $!");
  EXPECT_EQ(r.child.outcome.exit_code, 0);
  pid_t job = std::stoi(r.child.stdout_text);
  EXPECT_TRUE(base::send_signal(job, 0)) << "the background job was signalled";
  base::send_signal(job, SIGKILL);
}

TEST_F(ProcessTest, OutsiderHoldingThePipeDelaysTheReturnByTheReaderGraceOnly) {
  // The grandchild leaves the group (setsid) and keeps standard output open: the call
  // returns kReaderGrace (1 s) after the child ended, long before the grandchild ends.
  BashRun r = run_bash("setsid sleep 120 & echo $!", 300s);
  EXPECT_EQ(r.child.outcome.exit_code, 0);
  EXPECT_EQ(r.child.outcome.termination, GroupTermination::NotNeeded);
  pid_t outsider = std::stoi(r.child.stdout_text);
  EXPECT_LT(r.elapsed, 15s);
  EXPECT_TRUE(base::send_signal(outsider, SIGKILL));
}

TEST_F(ProcessTest, DescendantsThatLeftTheGroupMakeTheTerminationUnconfirmed) {
  // Each command is cancelled once its descendant has said (through a file) that it
  // runs where it was put: a job of another group of the command's session (`set -m`),
  // a process of a session of its own still holding the output, or only the group
  // itself. The descendant writes the file itself, so it has left the group by then.
  struct Case {
    std::string start;  // starts the descendant, which writes its pid to "pid"
    GroupTermination termination;
  };
  const std::string descendant = "sh -c 'echo $$ > pid.tmp && mv pid.tmp pid; exec sleep 30'";
  const Case cases[] = {
      {"set -m; " + descendant + " >/dev/null 2>&1 &", GroupTermination::Unconfirmed},
      {"setsid " + descendant + " &", GroupTermination::Unconfirmed},
      {descendant + " &", GroupTermination::Confirmed},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const auto ready = dir.path() / "ready";
    // The descendant is held by a process descriptor taken while it surely runs (it
    // sleeps once it has said so): the group's end may have ended it, and its number
    // read later could name another process by then.
    int descendant_fd = -1;
    BashRun r = run_bash(c.start + " while [ ! -e pid ]; do sleep 0.01; done; touch ready; sleep 30",
                         60s,
                         [&] {
                           if (!std::filesystem::exists(ready)) return false;
                           if (descendant_fd < 0) {
                             const pid_t pid = std::stoi(test_support::read_file(dir.path() / "pid"));
                             descendant_fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
                           }
                           return true;
                         },
                         dir.path());
    EXPECT_TRUE(r.child.outcome.cancelled) << c.start;
    EXPECT_EQ(r.child.outcome.termination, c.termination) << c.start;
    if (descendant_fd >= 0) {
      (void)base::send_signal_through(descendant_fd, SIGKILL);
      ::close(descendant_fd);
    }
  }
}

TEST_F(ProcessTest, ChildRunsInASessionOfItsOwn) {
  // The sixth field of /proc/<pid>/stat is the session: the shell leads its own.
  BashRun r = run_bash("read -r _ _ _ _ _ sid _ < /proc/$$/stat; [ \"$sid\" = $$ ] && echo own");
  EXPECT_EQ(r.child.stdout_text, "own\n") << r.child.stderr_text;
}

TEST_F(ProcessTest, LiveGroupsAreEndedOnRequestEvenWhenTheyIgnoreSigterm) {
  TempDir dir;
  std::vector<std::string> argv = {"bash", "-c", "trap '' TERM; touch ready; sleep 30"};
  auto child = start_child(argv, dir.path());
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(wait_for_file(dir.path() / "ready"));
  terminate_live_child_groups();
  std::optional<int> status;
  for (auto end = Clock::now() + 30s; !status && Clock::now() < end;
       std::this_thread::sleep_for(10ms)) {
    auto reaped = child->try_reap();
    ASSERT_TRUE(reaped.has_value());
    status = *reaped;
  }
  ASSERT_TRUE(status.has_value()) << "the group was not ended";
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << *status;
  // Reaped, it is off the list: nothing is sent to its number any more.
  terminate_live_child_groups();
}

TEST_F(ProcessTest, WorkingDirectoryAndWithheldEnvironment) {
  TempDir dir;
  BashRun r;
  {
    const test_support::ScopedEnv key("DEEPSEEK_API_KEY", "sk-secret");
    const test_support::ScopedEnv visible("VESK_PROCESS_TEST_VISIBLE", "seen");
    r = run_bash("pwd; env", 30s, {}, dir.path());
  }
  EXPECT_TRUE(r.child.stdout_text.starts_with(
      std::filesystem::canonical(dir.path()).string() + "\n"));
  EXPECT_NE(r.child.stdout_text.find("VESK_PROCESS_TEST_VISIBLE=seen"), std::string::npos);
  EXPECT_EQ(r.child.stdout_text.find("sk-secret"), std::string::npos);
}

TEST_F(ProcessTest, ChildInheritsNoDescriptorBeyondTheStandardThree) {
  const int inheritable = ::dup(STDERR_FILENO);  // no close-on-exec
  ASSERT_GE(inheritable, 3);
  BashRun r = run_bash(fmt::format("test -e /proc/$$/fd/{} && echo open || echo closed",
                                   inheritable));
  ::close(inheritable);
  EXPECT_EQ(r.child.stdout_text, "closed\n");
}

TEST_F(ProcessTest, StartFailuresCarryTheSystemErrorText) {
  std::vector<std::string> missing = {"vesk-no-such-program-xyz"};
  // Only directories anyone may search: one this user may not search (root's own, in a
  // PATH kept by `su`) would make the search fail with "Permission denied" instead.
  const test_support::ScopedEnv path("PATH", "/usr/bin:/bin");
  auto child = start_child(missing, {});
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error().message(), "No such file or directory");

  std::vector<std::string> argv = {"true"};
  auto bad_dir = start_child(argv, "/nonexistent-vesk-dir");
  ASSERT_FALSE(bad_dir.has_value());
  EXPECT_EQ(bad_dir.error().message(), "No such file or directory");
}

std::atomic<int> g_usr2_taken{0};
void on_usr2(int) { ++g_usr2_taken; }

TEST_F(ProcessTest, InterruptedPipeReadsAreRetried) {
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = on_usr2;
  action.sa_flags = 0;  // no SA_RESTART: a blocked read fails with EINTR
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR2, &action, &previous), 0);

  // A reader that gives up early closes the pipe; the late write must then fail
  // rather than kill the test program.
  auto previous_pipe = ::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pthread_t reader = ::pthread_self();
  const pid_t reader_tid = test_support::current_thread_id();
  std::atomic<bool> returned{false};
  g_usr2_taken = 0;
  // Waits (bounded far beyond any ordinary delay) until the reader blocks in its read of
  // the empty pipe, or has returned.
  const auto wait_for_read = [&] {
    for (auto end = Clock::now() + 30s;
         !returned && !test_support::thread_sleeps_in_syscall(reader_tid, SYS_read) &&
         Clock::now() < end;) {
      std::this_thread::sleep_for(1ms);
    }
  };
  std::thread writer([&] {
    // The signal comes while the read waits, and the data only once the handler has
    // run and the reader waits in a read again.
    wait_for_read();
    ::pthread_kill(reader, SIGUSR2);
    for (auto end = Clock::now() + 30s; g_usr2_taken == 0 && Clock::now() < end;) {
      std::this_thread::sleep_for(1ms);
    }
    wait_for_read();
    (void)!::write(fds[1], "after the signal", 16);
    ::close(fds[1]);
  });
  OutputCapture capture;
  read_pipe_into_capture(capture, fds[0]);
  returned = true;
  writer.join();
  ::sigaction(SIGUSR2, &previous, nullptr);
  ::signal(SIGPIPE, previous_pipe);
  EXPECT_EQ(capture.collect("stdout"), "after the signal");
}

TEST_F(ProcessTest, PrivateScriptLivesInAPrivateDirectoryAndIsRemoved) {
  TempDir tmp;
  // $TMPDIR first; /tmp when $TMPDIR cannot be used (as inside a sandbox).
  for (const std::string& tmpdir : {tmp.path().string(), (tmp.path() / "missing").string()}) {
    const test_support::ScopedEnv tmpdir_env("TMPDIR", tmpdir);
    std::filesystem::path path;
    {
      auto script = PrivateScript::create("print(1)\n", "script.py");
      ASSERT_TRUE(script.has_value()) << script.error().message();
      path = script->path();
      EXPECT_EQ(path.filename(), "script.py");
      const std::string base = tmpdir == tmp.path().string() ? tmpdir : "/tmp";
      EXPECT_EQ(path.parent_path().parent_path(), base);
      struct stat st {};
      ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u);
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_EQ(test_support::read_file(path), "print(1)\n");
    }
    EXPECT_FALSE(std::filesystem::exists(path.parent_path()));
  }
  EXPECT_FALSE(exceeds_argument_limit(std::string(kMaxArgumentBytes - 1, 'a')));
  EXPECT_TRUE(exceeds_argument_limit(std::string(kMaxArgumentBytes, 'a')));
}

// A child whose number is -1 (a start that failed), 0 or 1 (read from elsewhere) is
// never signalled, nor waited for: neither when it is dropped unreaped, nor when its
// group is ended, nor when its group is looked at (the recording stands in for the
// signals, so none that got through would reach a process).
TEST(ChildProcessNumberTest, NoSignalGoesToANumberThatIsNoChild) {
  const base::RecordedSignals recorded;
  for (const pid_t id : {-1, 0, 1}) {
    SCOPED_TRACE(id);
    { const ChildProcess dropped(id, -1, -1); }
    ChildProcess ended(id, -1, -1);
    (void)terminate_process_group(ended);
    EXPECT_TRUE(ended.reaped());
    (void)group_is_alive(id);
  }
  EXPECT_TRUE(recorded.sent().empty());
}

}  // namespace
}  // namespace vesk::tools
