// The last gate before a tool call runs: calls with unusable arguments, calls of tools
// that are not on the session's surface, and calls repeated too often (the storm
// breaker) are answered at once with a finished result instead of running.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/llm/stream_event.h"
#include "core/tools/custom_tools.h"
#include "core/tools/result.h"
#include "core/tools/tool.h"

namespace vesk::agent {

// The storm breaker's memory of recent calls. Safe to use from any thread.
class StormRing {
 public:
  static constexpr size_t kWindow = 6;
  static constexpr size_t kLimit = 3;
  struct Entry {
    std::string tool;
    std::string input;  // compact JSON; equal JSON values give equal texts
    bool mutating = false;
    bool operator==(const Entry&) const = default;
  };

  // Remembers `entry` (a mutating one first forgets every non-mutating entry; the
  // oldest entries leave beyond the window) and returns how many remembered entries
  // equal it, itself included.
  size_t remember(const Entry& entry);
  void clear();
  // A copy of the remembered entries, oldest first.
  std::vector<Entry> entries() const;

 private:
  mutable std::mutex mu_;  // guards entries_
  std::deque<Entry> entries_;
};

// How an agent runs tool calls: its tool context, the built-in tool objects its calls
// run on (the process-wide built-in tool list; tests put their own tools here) and its
// storm-breaker ring. One per agent context, shared by the batch and the runner.
struct ToolExecutor {
  explicit ToolExecutor(tools::ToolContext c);
  tools::ToolContext ctx;
  std::vector<std::shared_ptr<const tools::Tool>> tools;
  StormRing ring;

  // Empties the ring (at the start of every turn).
  void reset_ring();
};

// The call, admitted, or the result that answers it in its place.
using Admission = std::variant<llm::ToolCall, tools::ToolResult>;

Admission admit_tool_call(ToolExecutor& executor, llm::ToolCall call);

// A failed result "Error: {message}" whose kind the failure classifier gives; a message
// that already starts with "Error: " keeps its one prefix (tools::tool_error_text), as in
// every refusal below.
tools::ToolResult tool_error_result(std::string_view id, std::string_view name,
                                    const std::map<std::string, std::string>& args,
                                    std::string_view message);
// The result of a call that was not run because the session was interrupted or
// cancelled first: status interrupted, "Error: not executed: interrupted".
tools::ToolResult interrupted_tool_result(const llm::ToolCall& call);
// A blocked result "Error: {message}".
tools::ToolResult blocked_tool_result(std::string_view id, std::string_view name,
                                      const std::map<std::string, std::string>& args,
                                      std::string_view message, tools::ToolBlockReason reason);

// The custom tool definition of that exact name (first match), or null.
const tools::CustomToolDefinition* lookup_tool_entry(
    std::span<const tools::CustomToolDefinition> definitions, std::string_view name);

}  // namespace vesk::agent
