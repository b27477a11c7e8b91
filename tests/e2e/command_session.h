// A fixture for end-to-end runs of the built program in one session whose scripted
// model has it run Bash commands: every run starts in the project directory, and Bash
// reads no startup file there, so a command prints only what it prints itself.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/compaction_runs.h"
#include "tests/support/run_program.h"

namespace vesk::test_support {

class CommandSessionTest : public CompactionSessionTest {
 protected:
  std::map<std::string, std::string> env() const {
    auto e = CompactionSessionTest::env();
    e["BASH_ENV"] = "";
    return e;
  }
  ProgramResult run(std::vector<std::string> args) {
    return run_program(argv(std::move(args)), env(), "", project_.path());
  }
};

}  // namespace vesk::test_support
