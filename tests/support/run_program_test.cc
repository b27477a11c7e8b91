#include "tests/support/run_program.h"
#include "core/base/send_signal.h"
#include "tests/support/signals.h"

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
  ProgramResult r;
  {
    const InheritableSignalState unusual;
    r = run_program({"/bin/grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"});
  }
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(no_signal_blocked_or_ignored(r.out, "\n"));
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
  EXPECT_FALSE(base::send_signal(pid, 0));  // reaped: nothing is left under its number
}

}  // namespace
}  // namespace vesk::test_support
