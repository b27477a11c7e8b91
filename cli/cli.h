// The front end's driver: takes the process arguments and runs the program.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace vesk::cli {

// Runs the program with `args` (after the program name); `invocation` is argv[0].
// Returns the exit status, or the error that the entry point prints as
// "Error: {}" with status 1 (its message without control sequences).
Result<int> run_cli(std::span<const std::string> args, std::string_view invocation);

}  // namespace vesk::cli
