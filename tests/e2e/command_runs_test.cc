// The spawner of the end-to-end runs: a program that cannot start ends the test there
// and leaves no number behind to signal.

#include "tests/e2e/command_runs.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/base/send_signal.h"

namespace vesk::test_support {
namespace {

// A working directory that is gone (as the tests that remove or swap it arrange) makes
// the start fail: the spawner throws, and nothing is signalled, not at its end either
// (the recording stands in for the signals, so a kill of -1 would be seen, not sent).
TEST(SpawnedProgramTest, AProgramThatCannotStartIsNeverSignalled) {
  TempDir root;
  const base::RecordedSignals recorded;
  EXPECT_THROW(SpawnedProgram({"/bin/true"}, {}, root.path() / "gone", root.path()),
               std::runtime_error);
  EXPECT_TRUE(recorded.sent().empty());
}

}  // namespace
}  // namespace vesk::test_support
