// Sending a signal and waiting for the process to take it. Two signals of one kind
// sent in a row merge into one while the first is still pending; sent with this, the
// process sees each of them, and the second follows the first without a pause.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>

namespace vesk::test_support {

// Sends `sig` to `pid`, then waits (up to a bound far beyond any ordinary delay) until
// it is no longer pending for the process: a thread has taken it and runs its handler
// (or the process has gone). False when it could not be sent or stayed pending.
inline bool send_signal_and_wait_taken(pid_t pid, int sig) {
  using namespace std::chrono_literals;
  if (::kill(pid, sig) != 0) return false;
  const uint64_t bit = uint64_t{1} << (sig - 1);
  const std::string status_path = "/proc/" + std::to_string(pid) + "/status";
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;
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

}  // namespace vesk::test_support
