#include "core/base/signal_echo.h"

#include <signal.h>
#include <time.h>

namespace vesk::base {

bool SignalEcho::repeats(int sig, int code, pid_t sender) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t ms =
      static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1'000'000;
  return repeats_at(sig, code, sender, ms);
}

bool SignalEcho::repeats_at(int sig, int code, pid_t sender, uint64_t now_ms) {
  if (code != SI_USER || sig <= 0 || sig >= 128 || sender < 0) return false;
  // A process number fits in 22 bits (the kernel's bound), the signal in 7 more; one is
  // added so that no sender reads as the empty record.
  const uint64_t who = ((static_cast<uint64_t>(sig) << 24) |
                        (static_cast<uint64_t>(sender <= 1 ? 0 : sender) & 0xFFFFFF)) + 1;
  const auto now = static_cast<uint32_t>(now_ms);
  uint64_t last = last_.load();
  for (;;) {
    // Unsigned subtraction keeps the span right across the wrap of the lower half.
    if (last >> 32 == who && now - static_cast<uint32_t>(last) < kOneSendSpan.count()) {
      return true;
    }
    // Another thread may have taken the first copy meanwhile: then look again.
    if (last_.compare_exchange_weak(last, who << 32 | now)) return false;
  }
}

}  // namespace vesk::base
