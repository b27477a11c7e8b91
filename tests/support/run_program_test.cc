#include "tests/support/run_program.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vesk::test_support
