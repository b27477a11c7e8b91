// Sending a signal and waiting for the process to take it. Two signals of one kind
// sent in a row merge into one while the first is still pending; sent with this, the
// process sees each of them, and the second follows the first without a pause.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/types.h>
#include <unistd.h>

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

// Whether process `pid` is at rest: none of its threads is running or waiting to run,
// and no pipe it holds has bytes in it. A program that turns a signal into a byte on a
// pipe of its own has taken the signal up once it is at rest after it: it has read the
// byte and acted on it.
inline bool process_at_rest(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  if (DIR* tasks = ::opendir((proc + "/task").c_str())) {
    bool running = false;
    while (const dirent* e = ::readdir(tasks)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream stat(proc + "/task/" + e->d_name + "/stat");
      std::string line;
      std::getline(stat, line);
      // "tid (name) S ...": the state follows the last ')' (the name may hold anything).
      const size_t close = line.rfind(')');
      if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'R') {
        running = true;
      }
    }
    ::closedir(tasks);
    if (running) return false;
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
    if (filled) return false;
  }
  return true;
}

// Waits (up to a bound far beyond any ordinary delay) until process `pid` has been at
// rest at two looks 10 ms apart; false when it never was.
inline bool wait_until_at_rest(pid_t pid) {
  using namespace std::chrono_literals;
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(10ms)) {
    if (!process_at_rest(pid)) continue;
    std::this_thread::sleep_for(10ms);
    if (process_at_rest(pid)) return true;
  }
  return false;
}

}  // namespace vesk::test_support
