// The built-in tools: their fixed descriptors, in the order of the built-in tool list,
// and the process-wide list of the tool objects that run them.
#pragma once

#include <span>
#include <string_view>

#include "core/tools/tool.h"

namespace vesk::tools {

// The fourteen built-in specs, in list order (Read, Write, Edit, Bash, Glob, Grep,
// TodoRead, TodoWrite, TodoAdvance, PlanDraft, PlanConfirm, PlanClear, Python, SubAgent).
std::span<const ToolSpec> builtin_tool_specs();

// The built-in spec of that exact name, or null.
const ToolSpec* find_builtin_spec(std::string_view name);

}  // namespace vesk::tools
