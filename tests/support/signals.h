// Sending a signal and waiting for the process to take it. Two signals of one kind
// sent in a row merge into one while the first is still pending; sent with this, the
// process sees each of them, and the second follows the first without a pause.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <pthread.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include "core/base/send_signal.h"
#include "tests/support/wait_bound.h"

namespace vesk::test_support {

// While it lives, this thread's process ignores the signals a background job or nohup
// ignores (SIGINT, SIGQUIT, SIGHUP) and this thread blocks SIGUSR1: the state a program
// it starts must not inherit. Restores what was there before.
class InheritableSignalState {
 public:
  InheritableSignalState() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (int i = 0; i < 3; ++i) ::sigaction(kIgnored[i], &ignore, &before_[i]);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &mask_);
  }
  ~InheritableSignalState() {
    ::pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
    for (int i = 0; i < 3; ++i) ::sigaction(kIgnored[i], &before_[i], nullptr);
  }
  InheritableSignalState(const InheritableSignalState&) = delete;
  InheritableSignalState& operator=(const InheritableSignalState&) = delete;

 private:
  static constexpr int kIgnored[3] = {SIGINT, SIGQUIT, SIGHUP};
  struct sigaction before_[3] {};
  sigset_t mask_{};
};

// Whether `status` (the "SigBlk" and "SigIgn" lines of /proc/<pid>/status, in that
// order, each ended by `line_end`) shows none of the standard signals (1 to 31) blocked
// or ignored; the C library's own real-time signals are left out. Says what it read
// when not.
inline ::testing::AssertionResult no_signal_blocked_or_ignored(const std::string& status,
                                                               const std::string& line_end) {
  unsigned long long blocked = 0, ignored = 0;  // bit n-1 for signal n
  const std::string format = "SigBlk:\t%llx" + line_end + "SigIgn:\t%llx";
  if (std::sscanf(status.c_str(), format.c_str(), &blocked, &ignored) != 2) {
    return ::testing::AssertionFailure() << "no signal masks in: " << status;
  }
  constexpr unsigned long long kStandard = (1ULL << 31) - 1;
  if ((blocked & kStandard) != 0 || (ignored & kStandard) != 0) {
    return ::testing::AssertionFailure() << "signals blocked or ignored: " << status;
  }
  return ::testing::AssertionSuccess();
}

// Sends `sig` to `pid`, then waits (up to a bound far beyond any ordinary delay) until
// it is no longer pending for the process: a thread has taken it and runs its handler
// (or the process has gone). False when it could not be sent or stayed pending.
inline bool wait_signal_taken(pid_t pid, int sig);
inline bool send_signal_and_wait_taken(pid_t pid, int sig) {
  return base::send_signal(pid, sig) && wait_signal_taken(pid, sig);
}

// The same, sent by a child process made for it: a send by another sender (a SIGINT of
// another process is no press of Ctrl+C either).
inline bool send_signal_from_another_and_wait_taken(pid_t pid, int sig) {
  const pid_t sender = ::fork();
  if (sender < 0) return false;
  if (sender == 0) ::_exit(base::send_signal(pid, sig) ? 0 : 1);
  int status = 0;
  while (::waitpid(sender, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && wait_signal_taken(pid, sig);
}

// Waits (up to a bound far beyond any ordinary delay) until `sig` is no longer pending
// for process `pid`. False when it stayed pending.
inline bool wait_signal_taken(pid_t pid, int sig) {
  using namespace std::chrono_literals;
  const uint64_t bit = uint64_t{1} << (sig - 1);
  const std::string status_path = "/proc/" + std::to_string(pid) + "/status";
  for (auto end = std::chrono::steady_clock::now() + kWaitBound;
       std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(1ms)) {
    std::ifstream status(status_path);
    bool pending = false;
    bool read = false;
    for (std::string line; std::getline(status, line);) {
      if (!line.starts_with("ShdPnd:") && !line.starts_with("SigPnd:")) continue;
      read = true;
      if (std::stoull(line.substr(7), nullptr, 16) & bit) pending = true;
    }
    if (!read || !pending) return true;
  }
  return false;
}

// A look at process `pid` when it is at rest: none of its threads is running or waiting
// to run, and no pipe it holds has bytes in it. Holds each thread's count of context
// switches; nothing when the process is not at rest. A program that turns a signal into
// a byte on a pipe of its own has taken the signal up once it stays at rest after it: it
// has read the byte and acted on it.
inline std::optional<std::map<std::string, uint64_t>> look_at_rest(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::map<std::string, uint64_t> switches;
  if (DIR* tasks = ::opendir((proc + "/task").c_str())) {
    bool running = false;
    while (const dirent* e = ::readdir(tasks)) {
      if (e->d_name[0] == '.' || running) continue;
      // "State:\tS (sleeping)", and the voluntary and involuntary context switches.
      std::ifstream status(proc + "/task/" + e->d_name + "/status");
      uint64_t& count = switches[e->d_name];
      for (std::string line; std::getline(status, line);) {
        if (line.starts_with("State:")) {
          const size_t at = line.find_first_not_of(" \t", 6);
          if (at != std::string::npos && line[at] == 'R') running = true;
        } else if (line.find("ctxt_switches:") != std::string::npos) {
          count += std::stoull(line.substr(line.find(':') + 1));
        }
      }
    }
    ::closedir(tasks);
    if (running) return std::nullopt;
  }
  if (DIR* fds = ::opendir((proc + "/fd").c_str())) {
    bool filled = false;
    while (const dirent* e = ::readdir(fds)) {
      if (e->d_name[0] == '.' || filled) continue;
      const std::string link = proc + "/fd/" + e->d_name;
      char target[64] = {};
      if (::readlink(link.c_str(), target, sizeof target - 1) <= 0) continue;
      if (!std::string(target).starts_with("pipe:")) continue;
      const int fd = ::open(link.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) continue;
      int bytes = 0;
      if (::ioctl(fd, FIONREAD, &bytes) == 0 && bytes > 0) filled = true;
      ::close(fd);
    }
    ::closedir(fds);
    if (filled) return std::nullopt;
  }
  return switches;
}

// Waits (up to a bound far beyond any ordinary delay) until process `pid` has stayed at
// rest between two looks 2 ms apart: at rest at both, and no thread switched in between
// (one look alone reads the threads one after another, and can miss a thread that
// another woke before going to sleep itself); false when it never did. The gap is short
// beside the 10 ms a running command's waiter sleeps between its looks at the command.
inline bool wait_until_at_rest(pid_t pid) {
  using namespace std::chrono_literals;
  for (auto end = std::chrono::steady_clock::now() + kWaitBound;
       std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(10ms)) {
    const auto first = look_at_rest(pid);
    if (!first) continue;
    std::this_thread::sleep_for(2ms);
    if (look_at_rest(pid) == first) return true;
  }
  return false;
}

}  // namespace vesk::test_support
