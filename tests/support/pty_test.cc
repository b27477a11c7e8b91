#include "tests/support/pty.h"

#include <pthread.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vesk::test_support {
namespace {

// The program starts on its terminal with every signal at its default and none
// blocked, though this process ignores the ones a background job or nohup ignores and
// blocks another: a terminal test that types Ctrl+C must reach a program that takes it.
TEST(PtyProcessTest, TheProgramStartsWithDefaultSignalsWhateverThisProcessHas) {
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
  std::optional<PtyProcess> program;
  program.emplace(std::vector<std::string>{"/bin/grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"},
                  std::map<std::string, std::string>{});
  ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  for (int i = 0; i < 3; ++i) ::sigaction(ignored[i], &before[i], nullptr);
  ASSERT_EQ(program->wait_exit(), 0) << program->output();
  // The masks in hexadecimal, bit n-1 for signal n; the C library's own real-time signals
  // (32 and 33) are left out. The terminal ends each line with "\r\n".
  unsigned long long blocked_mask = 0, ignored_mask = 0;
  ASSERT_EQ(std::sscanf(program->output().c_str(), "SigBlk:\t%llx\r\nSigIgn:\t%llx",
                        &blocked_mask, &ignored_mask),
            2)
      << program->output();
  constexpr unsigned long long kStandard = (1ULL << 31) - 1;  // signals 1 to 31
  EXPECT_EQ(blocked_mask & kStandard, 0u) << program->output();
  EXPECT_EQ(ignored_mask & kStandard, 0u) << program->output();
}

}  // namespace
}  // namespace vesk::test_support
