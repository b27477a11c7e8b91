// Runs a program to completion with captured output, measured through a small helper
// process, for end-to-end tests and benchmarks.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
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
// reaps the helper `pid`.
inline constexpr int kReportFd = 3;
std::vector<std::string> measured_argv(const std::vector<std::string>& argv);
ChildEnd wait_measured(pid_t pid, int report_fd);

// Runs `argv` (argv[0] is the path) through the measuring helper with `env` added to
// (or replacing entries of) this process's environment, `input` on standard input and,
// when `cwd` is not empty, that working directory, and reads its output to the end.
// Throws when the helper cannot be started or gives no report.
ProgramResult run_program(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env = {},
                          const std::string& input = "", const std::filesystem::path& cwd = {});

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
