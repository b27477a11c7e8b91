#include "tests/support/run_program.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

namespace vesk::test_support {
namespace {

// The peak memory is the program's own: neither the resident size of this process at
// the start (200 MiB here) nor a figure that misses what the program itself used.
TEST(RunProgramTest, ThePeakMemoryIsTheProgramsOwn) {
  constexpr size_t kParent = 200u << 20;
  const auto ballast = std::make_unique<char[]>(kParent);
  std::memset(ballast.get(), 1, kParent);

  const ProgramResult small = run_program({"/bin/true"});
  EXPECT_EQ(small.status, 0);
  EXPECT_GT(small.max_rss_kib, 0);
  EXPECT_LT(small.max_rss_kib, 32 * 1024);

  const ProgramResult large =
      run_program({"/usr/bin/python3", "-c", "x = b'v' * (96 << 20); print(len(x))"});
  EXPECT_EQ(large.status, 0) << large.err;
  EXPECT_EQ(large.out, std::to_string(96 << 20) + "\n");
  EXPECT_GT(large.max_rss_kib, 96 * 1024);
  EXPECT_LT(large.max_rss_kib, 160 * 1024);
  EXPECT_GT(large.cpu_seconds, 0);
  EXPECT_LT(small.cpu_seconds, large.cpu_seconds);
}

// A program that cannot be started ends with status 127, as a shell reports it.
TEST(RunProgramTest, AMissingProgramEndsWithStatus127) {
  EXPECT_EQ(run_program({"/nonexistent/program"}).status, 127);
}

// The program starts with every signal at its default and none blocked, though this
// process ignores the ones a background job or nohup ignores and blocks another.
TEST(RunProgramTest, TheProgramStartsWithDefaultSignalsWhateverThisProcessHas) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction before[3] {};
  const int ignored[] = {SIGINT, SIGQUIT, SIGHUP};
  for (int i = 0; i < 3; ++i) ::sigaction(ignored[i], &ignore, &before[i]);
  sigset_t blocked, mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &mask);
  const ProgramResult r = run_program({"/bin/grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"});
  ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  for (int i = 0; i < 3; ++i) ::sigaction(ignored[i], &before[i], nullptr);
  EXPECT_EQ(r.status, 0) << r.err;
  // The masks in hexadecimal, bit n-1 for signal n; the C library's own real-time signals
  // (32 and 33, which a spawned process ignores) are left out.
  unsigned long long blocked_mask = 0, ignored_mask = 0;
  ASSERT_EQ(std::sscanf(r.out.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked_mask,
                        &ignored_mask),
            2)
      << r.out;
  constexpr unsigned long long kStandard = (1ULL << 31) - 1;  // signals 1 to 31
  EXPECT_EQ(blocked_mask & kStandard, 0u) << r.out;
  EXPECT_EQ(ignored_mask & kStandard, 0u) << r.out;
}

// A child that outlives its bound fails the test, and is killed and reaped.
TEST(RunProgramTest, AChildPastItsBoundIsKilled) {
  const SpawnAttributes attributes;
  const ChildArgs child({"/bin/sleep", "600"}, {});
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, child.argv()[0], nullptr, attributes.get(), child.argv(),
                          child.envp()),
            0);
  int status = 0;
  EXPECT_NONFATAL_FAILURE(status = wait_for_child(pid, "the sleep", std::chrono::milliseconds(50)),
                          "the sleep did not end within 50 ms");
  EXPECT_EQ(exit_code(status), 128 + SIGKILL);
  EXPECT_EQ(::kill(pid, 0), -1);  // reaped: nothing is left under its number
}

}  // namespace
}  // namespace vesk::test_support
