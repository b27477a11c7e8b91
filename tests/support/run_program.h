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
};

// Runs `argv` (argv[0] is the path) with `env` added to (or replacing entries
// of) this process's environment, `input` on standard input and, when `cwd` is not
// empty, that working directory.
ProgramResult run_program(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env = {},
                          const std::string& input = "", const std::filesystem::path& cwd = {});

// The built vesk program.
std::string vesk_binary();

}  // namespace vesk::test_support
