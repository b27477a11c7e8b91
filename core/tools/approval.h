// Whether a tool may be offered, decided once per session from the `approval` map and
// the approval mode. There is no interactive prompt, so "ask" hides a tool too.
#pragma once

#include <cstdint>

#include "core/config/agent_config.h"
#include "core/tools/tool.h"

namespace vesk::tools {

enum class ApprovalDecision : uint8_t { Deny = 0, Ask = 1, Allow = 2 };

// An `approval` entry of the tool's exact name decides; otherwise the mode with the
// descriptor's effect: always-ask allows read-only tools only, write asks for Execute tools,
// yolo allows everything.
ApprovalDecision decide_tool_approval(const ToolSpec& spec, const config::ToolSettings& settings);

}  // namespace vesk::tools
