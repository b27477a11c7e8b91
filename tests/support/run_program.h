// Runs a program to completion with captured output, measured through a small helper
// process, for end-to-end tests and benchmarks.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::test_support {

struct ProgramResult {
  int status = -1;  // exit status, or 128 + signal number; 127: it could not be started
  std::string out;
  std::string err;
  // User and system time of the program and of the descendants it waited for.
  double cpu_seconds = 0;
  // The largest peak resident memory of the program and of the descendants it waited
  // for (wait4's ru_maxrss).
  long max_rss_kib = 0;
};

// How a measured program ended and what it cost.
struct ChildEnd {
  int status = -1;  // exit status, or 128 + signal number; 127: it could not be started
  double cpu_seconds = 0;  // as ProgramResult's
  long max_rss_kib = 0;    // as ProgramResult's
};

// A program is measured by starting it through a small helper (tests/support/
// measured_start) with a pipe's write end as descriptor kReportFd: the peak memory a
// parent reads for its child counts the resident size of the process that executed
// it, which the helper keeps small, and an ended child's /proc/<pid>/status no longer
// holds its high-water mark. `measured_argv` is the helper's command line for `argv`;
// `wait_measured` reads the helper's report from `report_fd` (and closes it), then
// reaps the helper `pid`; with no report within kProgramBound it kills the helper (and
// with it the program) and throws.
inline constexpr int kReportFd = 3;
std::vector<std::string> measured_argv(const std::vector<std::string>& argv);
ChildEnd wait_measured(pid_t pid, int report_fd);

// Far beyond what a loaded machine takes for any program a test runs to its end, and
// within the test runner's own limit: a program that hangs fails its test at this bound
// however the test program was started.
inline constexpr std::chrono::milliseconds kProgramBound = std::chrono::minutes(2);

// Runs `argv` (argv[0] is the path) through the measuring helper with `env` added to
// (or replacing entries of) this process's environment, `input` on standard input and,
// when `cwd` is not empty, that working directory, and reads its output to the end.
// It starts with SpawnAttributes' signal state. Throws when the helper cannot be
// started or gives no report, and when the program has not ended within `bound` (it is
// killed then).
ProgramResult run_program(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env = {},
                          const std::string& input = "", const std::filesystem::path& cwd = {},
                          std::chrono::milliseconds bound = kProgramBound);

// The attributes every program a test starts is spawned with: every signal at its
// default disposition and none blocked, whatever the test program itself was started
// with (a background job of a script ignores SIGINT and SIGQUIT, nohup SIGHUP, and the
// program under test keeps what it inherits ignored). A test that wants a signal ignored
// has it ignored on the way (a shell's `trap '' INT` before the program).
class SpawnAttributes {
 public:
  SpawnAttributes();
  ~SpawnAttributes();
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// The same signal state in a forked child, before its exec (async-signal-safe).
void take_default_signals_in_child() noexcept;

// Waits for the child `pid` to end, for at most `bound`: its wait status. One still
// running then fails the test ("{what} did not end within {n} ms") and is killed
// (SIGKILL) and reaped.
int wait_for_child(pid_t pid, std::string_view what,
                   std::chrono::milliseconds bound = kProgramBound);

// The exit status in a wait status, or 128 + the number of the signal that ended it.
int exit_code(int wait_status);

// The argument and environment arrays of a child process, built before it starts (a
// multithreaded parent's child may do no allocation between fork and exec): `env` is
// added to, or replaces entries of, this process's environment.
class ChildArgs {
 public:
  ChildArgs(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);
  ChildArgs(const ChildArgs&) = delete;
  ChildArgs& operator=(const ChildArgs&) = delete;

  char* const* argv() const { return argv_ptrs_.data(); }
  char* const* envp() const { return env_ptrs_.data(); }

 private:
  std::vector<std::string> argv_;
  std::vector<std::string> env_;
  std::vector<char*> argv_ptrs_;
  std::vector<char*> env_ptrs_;
};

// The built vesk program.
std::string vesk_binary();

}  // namespace vesk::test_support
