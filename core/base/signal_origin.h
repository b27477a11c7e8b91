// Who sent a signal a handler takes, as far as the kernel vouches for it. A terminal's
// keys (Ctrl+C, Ctrl+\) reach its foreground process group from the kernel, with the
// code SI_KERNEL; no process can send another one with that code (the kernel refuses
// a queued signal whose code is 0 or above from any sender but the taker itself), so
// a command cannot pass a signal of its own off as a key the user pressed. Every other
// code (kill's SI_USER, a queued SI_QUEUE) is some process's send, whatever sender it
// names: a queued signal's sender and code are the queuer's to write.
#pragma once

#include <signal.h>

namespace vesk::base {

// Whether a signal with the code `code` (si_code) came from a terminal's key.
// Async-signal-safe.
constexpr bool sent_by_terminal(int code) { return code == SI_KERNEL; }

}  // namespace vesk::base
