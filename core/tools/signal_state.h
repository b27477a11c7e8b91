// The signal dispositions a process passes on through exec: putting them back to their
// defaults, but for the ignored signals that are someone's deliberate choice.
#pragma once

#include <cstdint>

namespace vesk::tools {

// Which ignored signals reset_signal_dispositions leaves ignored.
enum class KeptIgnored : uint8_t {
  // None: a command starts with every signal at its default.
  None,
  // SIGXFSZ, ignored where a file-size limit is to fail a write (which the program then
  // reports and cuts back) rather than kill the program in the middle of it. The program
  // keeps it so, inside a sandbox as outside.
  FileSize,
  // SIGXFSZ, and the ignored signals a user starts a program with on purpose: SIGHUP
  // under nohup, SIGINT and SIGQUIT for a job a shell without job control starts with `&`.
  UserChoice,
};

// Whether `sig` is ignored in this process.
bool signal_ignored(int sig) noexcept;

// Puts every signal but SIGKILL and SIGSTOP back to its default disposition, but those
// `kept` names while they are ignored; the mask is left as it is. Async-signal-safe, for a
// child between fork and exec too.
void reset_signal_dispositions(KeptIgnored kept) noexcept;

}  // namespace vesk::tools
