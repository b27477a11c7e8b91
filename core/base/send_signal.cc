/*
 * Checks the target of a signal, then hands it to the kernel or, while a RecordedSignals is alive,
 * notes it there and reports success. That object's constructor and destructor set and clear one
 * process-wide pointer, which the senders load on each call; queue_signal_to_self does not consult
 * it.
 */
#include "core/base/send_signal.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace vesk::base {
namespace {

// The recording in place, if any (tests only).
std::atomic<RecordedSignals*> g_recording{nullptr};

bool send(pid_t target, int sig) {
  if (RecordedSignals* r = g_recording.load()) {
    r->record(target, sig);
    return true;
  }
  return ::kill(target, sig) == 0;
}

}  // namespace

bool send_signal(pid_t pid, int sig) {
  if (!signallable(pid)) {
    errno = EINVAL;
    return false;
  }
  return send(pid, sig);
}

bool send_group_signal(pid_t pgid, int sig) {
  if (!signallable(pgid)) {
    errno = EINVAL;
    return false;
  }
  // The check leaves pgid at 2 or more, so negating it cannot overflow: group 700 becomes -700.
  return send(-pgid, sig);
}

bool send_signal_through(int pidfd, int sig, std::optional<int> value) {
  if (pidfd < 0) {
    errno = EBADF;
    return false;
  }
  if (RecordedSignals* r = g_recording.load()) {
    // A descriptor gives no process number here, so 0 is recorded, a target the number-based
    // senders refuse and therefore never record.
    r->record(0, sig);
    return true;
  }
  siginfo_t info{};
  if (value) {
    info.si_signo = sig;
    info.si_code = SI_QUEUE;
    info.si_pid = ::getpid();
    info.si_uid = ::getuid();
    info.si_value.sival_int = *value;
  }
  // A null info makes the kernel fill in the sender itself, as for kill().
  return ::syscall(SYS_pidfd_send_signal, pidfd, sig, value ? &info : nullptr, 0) == 0;
}

bool queue_signal_to_self(int sig, int code) {
  siginfo_t info{};
  info.si_signo = sig;
  info.si_code = code;
  info.si_pid = ::getpid();
  info.si_uid = ::getuid();
  return ::syscall(SYS_rt_sigqueueinfo, ::getpid(), sig, &info) == 0;
}

RecordedSignals::RecordedSignals() { g_recording.store(this); }
RecordedSignals::~RecordedSignals() { g_recording.store(nullptr); }

std::vector<RecordedSignals::Sent> RecordedSignals::sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

void RecordedSignals::record(pid_t target, int sig) {
  std::lock_guard lock(mu_);
  sent_.push_back({target, sig});
}

}  // namespace vesk::base
