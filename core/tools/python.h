// The `Python` tool: runs a Python script on the host (`python3 -B -W ignore`), given
// inline or as a file, in the session's working directory, in a process group of its
// own, under a time-out and the call's cancellation. Unlike `Bash` it has no redirect
// and no safety policy.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "core/base/error.h"
#include "core/tools/tool.h"

namespace vesk::tools {

// The `Python` descriptor: mutating, storm-exempt, Execute, result kind command.
ToolSpec python_tool_spec();

// Runs one call. Failures: the argument reader's message, "Error: provide either
// 'script' or 'script_file', not both", "Error: provide either 'script' or
// 'script_file'", "Failed to read script file {path}: {system error}", "Error: no
// Python script provided", the time-out errors, "Failed to start python3: {}" and
// "Error: failed to wait for python3: {}". A script that runs and fails is an output
// with its exit code and process status and the success flag clear.
Result<ToolOutput> python_tool_run(const nlohmann::json& args, const ToolContext& ctx);

class PythonTool final : public Tool {
 public:
  ToolSpec spec() const override { return python_tool_spec(); }
  Result<ToolOutput> run(const nlohmann::json& args, const ToolContext& ctx) const override {
    return python_tool_run(args, ctx);
  }
};

}  // namespace vesk::tools
