// Runs a program to completion with captured output, for end-to-end tests.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace vesk::test_support {

struct ProgramResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
  double cpu_seconds = 0;  // user and system time of the program (not of its children)
  long max_rss_kib = 0;    // its peak resident memory
};

// Runs `argv` (argv[0] is the path) with `env` added to (or replacing entries
// of) this process's environment, `input` on standard input and, when `cwd` is not
// empty, that working directory.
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
