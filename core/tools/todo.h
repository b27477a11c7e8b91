// The todo tools: `TodoRead` shows the session's todo list, `TodoWrite` adds, rewords
// and removes items, `TodoAdvance` moves items through their statuses.
//
// Both mutating tools are optimistic transactions over the session's TodoStore: the
// call names the revision it read, the whole request is checked against the current
// state under the store's lock, and either every change is committed as one new
// revision (file first, then memory) or nothing changes and the call is refused with
// one precise message. Every result carries the revision as `_vesk` metadata (which the
// todo sync reads back from the conversation) and a presentation for the event log.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/session/todo.h"
#include "core/tools/builtin.h"
#include "core/tools/tool.h"

namespace vesk::tools {

// Most changes or transitions one mutating call may make.
inline constexpr size_t kMaxTodoChangesPerCall = 128;

// The name of the tool bound to the TodoInspect capability, or "todo mutation tools
// require a resolved TodoInspect provider".
Result<std::string> require_todo_inspect_provider(const ToolContext& ctx);

// `detailed` when it fits in `limit` bytes, else the short form that names the event
// kind, the counts and `inspect_tool` to call for the full list.
std::string todo_result_size_fallback(std::string detailed, const session::TodoSnapshot& snapshot,
                                      std::string_view kind, std::string_view inspect_tool,
                                      uint64_t limit);

// Arguments {"include_completed": bool?}. Answers render_todo_snapshot of the current
// list, with metadata kind "snapshot" and every item in the presentation.
Result<ToolOutput> todo_read_tool(const nlohmann::json& args, const ToolContext& ctx);

// Arguments {"base_revision": u64, "add": [{"content", "id"?}], "update": [{"id",
// "content"}], "remove": [id]}. Answers a <todo-event kind="structure"> followed by the
// current todos; refusals are errors with the reason (stale revision, unknown or
// repeated ids, content rules, limits, the persistence fault).
Result<ToolOutput> todo_write_tool(const nlohmann::json& args, const ToolContext& ctx);

// Arguments {"base_revision": u64, "complete", "activate", "pause", "reopen": [id]}.
// Answers a <todo-event kind="progress"> followed by the current todos.
Result<ToolOutput> todo_advance_tool(const nlohmann::json& args, const ToolContext& ctx);

class TodoReadTool final : public Tool {
 public:
  ToolSpec spec() const override { return *find_builtin_spec("TodoRead"); }
  Result<ToolOutput> run(const nlohmann::json& args, const ToolContext& ctx) const override {
    return todo_read_tool(args, ctx);
  }
};

class TodoWriteTool final : public Tool {
 public:
  ToolSpec spec() const override { return *find_builtin_spec("TodoWrite"); }
  Result<ToolOutput> run(const nlohmann::json& args, const ToolContext& ctx) const override {
    return todo_write_tool(args, ctx);
  }
};

class TodoAdvanceTool final : public Tool {
 public:
  ToolSpec spec() const override { return *find_builtin_spec("TodoAdvance"); }
  Result<ToolOutput> run(const nlohmann::json& args, const ToolContext& ctx) const override {
    return todo_advance_tool(args, ctx);
  }
};

}  // namespace vesk::tools
