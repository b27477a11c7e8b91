// Every signal the program (and its tests) sends goes through here. A number that does
// not name one process of ours is refused, never sent: -1 (a spawn that failed, which
// kill() takes for "every process this user may signal"), 0 ("my own process group"),
// and 1 (init; from inside a PID namespace, or from a file, the number of a process
// that is not ours). A plain kill() with such a number, as root, ends the machine.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace vesk::base {

// Whether `id` may be signalled: a process (or a process group) number above 1.
constexpr bool signallable(pid_t id) { return id > 1; }

// kill(pid, sig); refused (false, errno EINVAL, nothing sent) unless signallable(pid).
// Async-signal-safe. A `sig` of 0 asks whether the process exists, as kill() does.
bool send_signal(pid_t pid, int sig);

// kill(-pgid, sig) to the process group `pgid`; refused as send_signal is.
bool send_group_signal(pid_t pgid, int sig);

// sig sent through the process descriptor `pidfd` (pidfd_send_signal), which cannot
// name a process other than the one it was opened for, with `value` as its queued value
// (si_code SI_QUEUE) when there is one; false when it was not sent.
bool send_signal_through(int pidfd, int sig, std::optional<int> value = std::nullopt);

// `sig` queued to this process itself (rt_sigqueueinfo) with the code `code` (si_code)
// and this process as its sender: a process may give its signals to itself any code,
// the kernel's own (SI_KERNEL, a terminal's key) included, and a test stands in for
// such a signal so. False when it was not sent. Not recorded: it reaches no other.
bool queue_signal_to_self(int sig, int code);

// While one lives, the sends above that pass the check are recorded here and none is
// made, in the whole process: a test hands a helper numbers that must be refused, and
// a helper that lets one through is caught with no signal at risk. One at a time.
class RecordedSignals {
 public:
  struct Sent {
    pid_t target;  // a process, or minus a process group
    int sig;
    bool operator==(const Sent&) const = default;
  };
  RecordedSignals();
  ~RecordedSignals();
  RecordedSignals(const RecordedSignals&) = delete;
  RecordedSignals& operator=(const RecordedSignals&) = delete;

  std::vector<Sent> sent() const;
  // Called by the senders: records the send.
  void record(pid_t target, int sig);

 private:
  mutable std::mutex mu_;
  std::vector<Sent> sent_;
};

}  // namespace vesk::base
