// The `Bash` tool: runs one shell command line (`bash -lc COMMAND`) in the session's
// working directory, in a process group of its own, under a time-out and the call's
// cancellation, after turning away commands that an active specialised tool serves
// better and commands the safety policy blocks. Also the time-out resolution that
// every tool running a program shares.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "core/base/error.h"
#include "core/tools/tool.h"

namespace vesk::tools {

// The `Bash` descriptor: mutating, Execute, result kind command.
ToolSpec bash_tool_spec();

// Runs one call. Failures are the texts the runner classifies: the argument reader's
// message, "Error: Bash command looks like {}. Use {}, the active specialized provider,
// instead.", "Error: no command provided", "Error: command blocked by bash safety
// policy ({})", the time-out errors, a start failure's system error text, and
// "Error: failed to wait on child process: {}". A command that runs and fails is an
// output with its exit code and process status and the success flag clear.
Result<ToolOutput> bash_tool_run(const nlohmann::json& args, const ToolContext& ctx);

class BashTool final : public Tool {
 public:
  ToolSpec spec() const override { return bash_tool_spec(); }
  Result<ToolOutput> run(const nlohmann::json& args, const ToolContext& ctx) const override {
    return bash_tool_run(args, ctx);
  }
};

// The time-out of one call in seconds: a non-zero `explicit_secs` up to the maximum;
// else a positive `default_secs` raised to 5 and cut to the maximum; else the maximum.
// Fails with "Error: tool timeout limit must be at least 5 seconds; got {max}" or
// "Error: timeout must not exceed {max} seconds; got {explicit}".
Result<uint64_t> resolve_tool_timeout(std::optional<uint64_t> explicit_secs, int32_t default_secs,
                                      int32_t max_secs);

// The optional `timeout` argument of a program-running tool: absent, null and 0 all
// mean none. Fails with the argument reader's message.
Result<std::optional<uint64_t>> read_timeout_argument(const nlohmann::json& value);

}  // namespace vesk::tools
