// Runs a program on a pseudo-terminal, for end-to-end tests of terminal behaviour:
// what the program writes is read back with a deadline, and input is typed into the
// terminal (so Ctrl+C and Ctrl+D act as they do for a user).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "tests/support/wait_bound.h"

namespace vesk::test_support {

class PtyProcess {
 public:
  // Starts `argv` (argv[0] is the path) on a new 80x24 terminal without echo, with
  // `env` added to (or replacing entries of) this process's environment and, when
  // `cwd` is not empty, that working directory. Throws when the terminal or the
  // process cannot be created.
  PtyProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::filesystem::path& cwd = {});
  // Kills a process still running and reaps it.
  ~PtyProcess();
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  // Types `text` into the terminal ("\x03" is Ctrl+C, "\x04" Ctrl+D at a line start).
  void type(std::string_view text);

  // Types Ctrl+C, and waits until the terminal has sent its SIGINT to the process's
  // group and the process has taken it up (no longer pending): a press typed after it
  // is a SIGINT of its own, never merged with this one. False when it stayed pending.
  // (The terminal acts on typed keys later, on a worker of the kernel; a look at the
  // terminal's far side with nothing to read there waits for that worker.)
  bool press_ctrl_c();

  // Reads until `text` appears after the end of the previous match; true when it did
  // within `timeout` (by default a bound far beyond any ordinary delay, which a loaded
  // machine does not reach: the wait ends as soon as the text comes).
  bool wait_for(std::string_view text, std::chrono::milliseconds timeout = kWaitBound);

  // Waits for the process to end, reading what it still writes; its exit status
  // (128 + the signal number when a signal ended it), or nullopt on time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = kWaitBound);

  // Everything read so far.
  const std::string& output() const { return output_; }
  pid_t pid() const { return pid_; }

 private:
  // Reads what is available within `timeout`; false at the end of the output.
  bool read_some(std::chrono::milliseconds timeout);

  int master_ = -1;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string output_;
  size_t matched_ = 0;  // wait_for searches from here
};

}  // namespace vesk::test_support
