// The built-in tools: the fixed table of their specs, in the order of the built-in
// tool list, and the process-wide list of the tool objects that run them.
#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/tools/tool.h"

namespace vesk::tools {

// The specs of the fourteen built-in tools, in list order: Read, Write, Edit, Bash,
// Glob, Grep, TodoRead, TodoWrite, TodoAdvance, PlanDraft, PlanConfirm, PlanClear,
// Python, SubAgent. Every tool object's spec() equals its row.
std::span<const ToolSpec> builtin_tool_specs();

// The row of the built-in tool named exactly `name`, or null.
const ToolSpec* find_builtin_spec(std::string_view name);

// Builds the list of the built-in tool objects, in the order of builtin_tool_specs().
std::vector<std::shared_ptr<const Tool>> builtin_tools();

// The list of builtin_tools(), built once on first use and shared for the life of the
// process (the objects are stateless and safe to call from any thread).
const std::vector<std::shared_ptr<const Tool>>& builtin_tool_list();

// The first tool of builtin_tool_list() whose descriptor names `name`, or null.
const Tool* find_builtin_tool(std::string_view name);

}  // namespace vesk::tools
