// What the launcher shows of the backend's own standard error, and how it serves the checks.

#include "core/sandbox/sandbox_launch.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/base/send_signal.h"
#include "core/tools/process.h"
#include "core/sandbox/sandbox_signals.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace vesk::sandbox {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// A message without line ends longer than the piece the launcher passes on at a time,
// of three-byte characters, so that a piece ends inside one: each character arrives
// whole, and the control sequence inside none of it.
TEST(SandboxLaunchTest, TheBackendsStandardErrorArrivesWholeAndFiltered) {
  test_support::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  std::string euros;
  for (int i = 0; i < 30000; ++i) euros += "\u20ac";
  test_support::write_file(root / "message", euros + "\x1b]0;title\x07" + euros + "\n");
  const pid_t launcher = ::fork();
  ASSERT_GE(launcher, 0);
  if (launcher == 0) {
    const int shown = ::open((root / "shown").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (shown < 0 || ::dup2(shown, STDERR_FILENO) < 0) ::_exit(100);
    auto signals = LauncherSignals::block();
    if (!signals) ::_exit(101);
    auto r = run_backend("/bin/sh", Args{"sh", "-c", "cat \"$0\" >&2", (root / "message").string()},
                         {}, *signals);
    ::_exit(r ? *r : 102);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(launcher, &status, 0), launcher);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(test_support::read_file(root / "shown") == euros + euros + "\n");
}

// The backend starts with the launcher's blocked signals unblocked, and ignoring the
// terminating ones: one sent to the launcher's whole process group would otherwise end
// it, and the sandbox with it, before the sandboxed program had taken it.
TEST(SandboxLaunchTest, TheBackendIgnoresTheTerminatingSignalsAndBlocksNone) {
  test_support::TempDir tmp;
  const fs::path shown = fs::canonical(tmp.path()) / "status";
  // Read by grep itself: a shell would set its own mask.
  const pid_t launcher = ::fork();
  ASSERT_GE(launcher, 0);
  if (launcher == 0) {
    const int out = ::open(shown.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || ::dup2(out, STDOUT_FILENO) < 0) ::_exit(100);
    // The launcher's own (vesk ignores SIGPIPE): the backend gets the default.
    ::signal(SIGPIPE, SIG_IGN);
    auto signals = LauncherSignals::block();
    if (!signals) ::_exit(101);
    auto r = run_backend("/bin/grep", Args{"grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"},
                         {}, *signals);
    ::_exit(r ? *r : 102);
  }
  int exit_status = 0;
  ASSERT_EQ(::waitpid(launcher, &exit_status, 0), launcher);
  ASSERT_TRUE(WIFEXITED(exit_status));
  ASSERT_EQ(WEXITSTATUS(exit_status), 0);
  const std::string status = test_support::read_file(shown);
  unsigned long long blocked = ~0ULL;
  unsigned long long ignored = 0;
  ASSERT_EQ(std::sscanf(status.c_str(), "SigBlk: %llx SigIgn: %llx", &blocked, &ignored), 2)
      << status;
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) {
    EXPECT_EQ(blocked & (1ULL << (sig - 1)), 0u) << "signal " << sig << ": " << status;
  }
  for (const int sig : tools::kTerminatingSignals) {
    EXPECT_NE(ignored & (1ULL << (sig - 1)), 0u) << "signal " << sig << ": " << status;
  }
  EXPECT_EQ(ignored & ~((1ULL << (SIGINT - 1)) | (1ULL << (SIGTERM - 1)) |
                        (1ULL << (SIGHUP - 1)) | (1ULL << (SIGQUIT - 1))),
            0u)
      << status;
}

// While a check runs, the launcher still passes signals on: here the check itself
// sends the launcher a SIGTERM and waits for the backend to be ended for it, which a
// launcher deaf during its checks would do only once the check had given up.
TEST(SandboxLaunchTest, ASignalIsPassedOnWhileACheckRuns) {
  test_support::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  const fs::path pid_file = root / "backend pid", seen = root / "seen";
  const pid_t launcher = ::fork();
  ASSERT_GE(launcher, 0);
  if (launcher == 0) {
    std::vector<int> inherited;
    auto channel = CheckChannel::open(inherited);
    auto signals = LauncherSignals::block();
    if (!channel || !signals) ::_exit(101);
    const CheckLines check = [&] {
      const pid_t backend = std::stoi(test_support::read_file(pid_file));
      base::send_signal(::getpid(), SIGTERM);
      bool gone = false;
      for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
           !gone && std::chrono::steady_clock::now() < end;
           std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
        gone = !base::send_signal(backend, 0) && errno == ESRCH;
      }
      test_support::write_file(seen, gone ? "gone" : "still there");
      return std::vector<std::string>();
    };
    // Writes its pid, asks for a check (request 1), and waits to be ended.
    const std::string script =
        "open(my $p, '>', $ARGV[0]) or die; print $p $$; close $p; "
        "open(my $s, '>&=', $ENV{VESK_GIT_CHECK_FD}) or die; syswrite($s, pack('L', 1)); "
        "sleep 600";
    auto r = run_backend("/usr/bin/perl", Args{"perl", "-e", script, pid_file.string()}, {},
                         *signals, LauncherService{nullptr, &*channel, check});
    ::_exit(r ? *r : 102);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(launcher, &status, 0), launcher);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
  EXPECT_EQ(test_support::read_file(seen), "gone");
}

}  // namespace
}  // namespace vesk::sandbox
