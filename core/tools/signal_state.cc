/*
 * Puts signal dispositions back to default by walking the signal numbers, asking the kernel for
 * the current one just where the caller's choice could leave it ignored.
 */
#include "core/tools/signal_state.h"

#include <signal.h>

namespace vesk::tools {

bool signal_ignored(int sig) noexcept {
  struct sigaction current {};
  return ::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

void reset_signal_dispositions(KeptIgnored kept) noexcept {
  const auto keeps = [kept](int sig) {
    switch (kept) {
      case KeptIgnored::None:
        return false;
      case KeptIgnored::FileSize:
        return sig == SIGXFSZ;
      case KeptIgnored::UserChoice:
        return sig == SIGXFSZ || sig == SIGHUP || sig == SIGINT || sig == SIGQUIT;
    }
    return false;
  };
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    // A signal `kept` names is still reset when it has a handler: being ignored is what spares it.
    if (sig == SIGKILL || sig == SIGSTOP || (keeps(sig) && signal_ignored(sig))) continue;
    (void)::sigaction(sig, &dfl, nullptr);
  }
}

}  // namespace vesk::tools
