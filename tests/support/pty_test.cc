#include "tests/support/pty.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/signals.h"

namespace vesk::test_support {
namespace {

// The program starts on its terminal with every signal at its default and none
// blocked, though this process ignores the ones a background job or nohup ignores and
// blocks another: a terminal test that types Ctrl+C must reach a program that takes it.
TEST(PtyProcessTest, TheProgramStartsWithDefaultSignalsWhateverThisProcessHas) {
  std::optional<PtyProcess> program;
  {
    const InheritableSignalState unusual;
    program.emplace(
        std::vector<std::string>{"/bin/grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"},
        std::map<std::string, std::string>{});
  }
  ASSERT_EQ(program->wait_exit(), 0) << program->output();
  // The terminal ends each line with "\r\n".
  EXPECT_TRUE(no_signal_blocked_or_ignored(program->output(), "\r\n"));
}

}  // namespace
}  // namespace vesk::test_support
