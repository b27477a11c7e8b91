// One send of a signal can arrive twice. `timeout -s INT` and some service managers
// signal the program and then its whole process group, which holds the program too: a
// handler that counts signals (the second Ctrl+C leaves at once) would take that one
// send for two. A copy from the same sending process within a span no one could type
// twice in is that send again. A terminal's Ctrl+C (sent by the kernel) is never one:
// each press counts.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace vesk::base {

// How close two copies of one send come: far more than the microseconds between the two
// calls of a sender, far less than anyone takes to press a key twice.
inline constexpr std::chrono::milliseconds kOneSendSpan{100};

// The last signal a handler took, sent by a process. Lock-free, so a signal handler may
// use it, also when two threads run the handler at once. One per handler.
class SignalEcho {
 public:
  // Whether signal `sig` with `code` (si_code) from `sender` (si_pid), taken now, is a
  // copy of the last one taken here: sent by a process (SI_USER) that is the same
  // sender, within kOneSendSpan. A sender outside the taker's PID namespace reads as 0,
  // and the first process of a sandbox's namespace (1) passes on what came from outside
  // it: the two are one sender. Async-signal-safe.
  bool repeats(int sig, int code, pid_t sender);
  // The same, taken at `now_ms` on the monotonic clock.
  bool repeats_at(int sig, int code, pid_t sender, uint64_t now_ms);

 private:
  // The sender and signal (upper half; 0 when none yet) and the time in milliseconds,
  // modulo 2^32 (lower half).
  std::atomic<uint64_t> last_{0};
};

}  // namespace vesk::base
