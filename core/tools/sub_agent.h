// The `SubAgent` tool: delegates a self-contained task to a fresh agent. The tool batch
// turns each successful call into a sub-agent job; `run` itself only checks the
// arguments and answers with an empty output.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "core/base/error.h"
#include "core/tools/builtin.h"
#include "core/tools/tool.h"

namespace vesk::tools {

// Checks {"prompt": text, "description": text or null, "fork": boolean or null} (or the
// three values as an array in that order; unknown keys ignored). Fails with the
// argument reader's message or "Error: sub-agent prompt is required" for a blank
// prompt.
Result<ToolOutput> run_sub_agent(const nlohmann::json& args);

class SubAgentTool final : public Tool {
 public:
  ToolSpec spec() const override { return *find_builtin_spec("SubAgent"); }
  Result<ToolOutput> run(const nlohmann::json& args, const ToolContext&) const override {
    return run_sub_agent(args);
  }
};

}  // namespace vesk::tools
