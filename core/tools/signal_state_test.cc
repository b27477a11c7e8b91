#include "core/tools/signal_state.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <span>

namespace vesk::tools {
namespace {

extern "C" void on_watched_signal(int) {}

// The signals a reset leaves ignored, as the bits of `watched` (in that order): a child
// ignores each but the last, catches the last, resets its dispositions and reports.
int still_set_after_reset(KeptIgnored kept, std::span<const int> watched) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    struct sigaction set {};
    sigemptyset(&set.sa_mask);
    for (size_t i = 0; i < watched.size(); ++i) {
      set.sa_handler = i + 1 < watched.size() ? SIG_IGN : on_watched_signal;
      ::sigaction(watched[i], &set, nullptr);
    }
    reset_signal_dispositions(kept);
    int bits = 0;
    for (size_t i = 0; i < watched.size(); ++i) {
      struct sigaction now {};
      ::sigaction(watched[i], nullptr, &now);
      if (now.sa_handler != SIG_DFL) bits |= 1 << i;
    }
    ::_exit(bits);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SignalResetTest, KeepsOnlyTheIgnoredSignalsItIsToldTo) {
  // Ignored: SIGXFSZ, SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGCHLD; caught: SIGUSR1.
  const int watched[] = {SIGXFSZ, SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGCHLD, SIGUSR1};
  EXPECT_EQ(still_set_after_reset(KeptIgnored::None, watched), 0);
  EXPECT_EQ(still_set_after_reset(KeptIgnored::FileSize, watched), 0b1);
  EXPECT_EQ(still_set_after_reset(KeptIgnored::UserChoice, watched), 0b1111);
}

}  // namespace
}  // namespace vesk::tools
