/*
 * Decides whether a tool call may run, and builds the finished results for those that may not. A
 * call passes the argument check, then the surface checks, then the repeat counter, and the first
 * failure answers it. The counter lives in the executor's ring, so a verdict depends on the calls
 * admitted or refused there before it.
 */
#include "core/agent/admission.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "core/base/json_writer.h"
#include "core/tools/builtin.h"
#include "core/tools/surface.h"

namespace vesk::agent {
namespace {

// Shared by all the refusals, so each carries the call's id, name and arguments and differs only
// in message and status.
tools::ToolResult refusal(std::string_view id, std::string_view name,
                          const std::map<std::string, std::string>& args, std::string_view message,
                          tools::ToolStatus status) {
  tools::ToolResult r;
  r.tool_use_id = std::string(id);
  r.name = std::string(name);
  r.input = args;
  r.content = tools::tool_error_text(message);
  r.status = status;
  r.result_kind = tools::ResultKind::Text;
  return r;
}

}  // namespace

ToolExecutor::ToolExecutor(tools::ToolContext c)
    : ctx(std::move(c)), tools(tools::builtin_tool_list()) {}

// Counts after adding and trimming, so the result lies between 1 and kWindow.
size_t StormRing::remember(const Entry& entry) {
  std::lock_guard lock(mu_);
  // A mutating call may change what a read returns, so repeating a read after it starts a new
  // count. Mutating entries stay and go on counting against each other.
  if (entry.mutating) {
    std::erase_if(entries_, [](const Entry& e) { return !e.mutating; });
  }
  entries_.push_back(entry);
  while (entries_.size() > kWindow) entries_.pop_front();
  return static_cast<size_t>(std::count(entries_.begin(), entries_.end(), entry));
}

void StormRing::clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

std::vector<StormRing::Entry> StormRing::entries() const {
  std::lock_guard lock(mu_);
  return {entries_.begin(), entries_.end()};
}

void ToolExecutor::reset_ring() { ring.clear(); }

tools::ToolResult tool_error_result(std::string_view id, std::string_view name,
                                    const std::map<std::string, std::string>& args,
                                    std::string_view message) {
  return refusal(id, name, args, message,
                 tools::ToolStatus::failed(tools::classify_tool_failure(message, std::nullopt)));
}

tools::ToolResult interrupted_tool_result(const llm::ToolCall& call) {
  return refusal(call.id, call.name, call.args, "not executed: interrupted",
                 tools::ToolStatus::interrupted());
}

tools::ToolResult blocked_tool_result(std::string_view id, std::string_view name,
                                      const std::map<std::string, std::string>& args,
                                      std::string_view message, tools::ToolBlockReason reason) {
  return refusal(id, name, args, message, tools::ToolStatus::blocked(reason));
}

// The pointer refers into the caller's span and is valid only as long as those definitions are.
const tools::CustomToolDefinition* lookup_tool_entry(
    std::span<const tools::CustomToolDefinition> definitions, std::string_view name) {
  for (const auto& d : definitions) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

Admission admit_tool_call(ToolExecutor& executor, llm::ToolCall call) {
  // Comes first, so a call with unparsed input never enters the ring.
  if (call.note) {
    return tool_error_result(call.id, call.name, call.args,
                             fmt::format("tool input JSON invalid: {}", *call.note));
  }
  const tools::ResolvedToolSurface* surface = executor.ctx.surface.get();
  std::optional<tools::ToolSpec> spec;
  if (surface != nullptr) spec = tools::surface_lookup(*surface, call.name);
  // Reached with no surface at all, too: spec then stays empty and the call is blocked.
  if (!spec) {
    return blocked_tool_result(
        call.id, call.name, call.args,
        fmt::format("Tool '{}' is unavailable in the resolved model tool surface.", call.name),
        tools::ToolBlockReason::ToolSurface);
  }
  // The tool is known but not offered; the message adds the reason if the surface recorded one.
  if (!surface->index.contains(call.name)) {
    std::string why;
    if (const auto it = surface->hidden.find(call.name); it != surface->hidden.end()) {
      why = fmt::format(" ({})", tools::unavailability_reason_name(it->second));
    }
    return blocked_tool_result(
        call.id, call.name, call.args,
        fmt::format("Tool '{}' is unavailable in the resolved model tool surface{}.", call.name, why),
        tools::ToolBlockReason::ToolSurface);
  }
  // Exempt tools return before the ring, so they neither count nor push other calls out of the
  // window.
  if (spec->storm_exempt) return call;

  const size_t count =
      executor.ring.remember({call.name, json::dump(call.input_object()), spec->mutating});
  // With a limit of 3, the fourth equal call in the window is blocked. It was remembered before
  // this test, so sending it again unchanged does not lower the count.
  if (count > StormRing::kLimit) {
    return blocked_tool_result(
        call.id, call.name, call.args,
        fmt::format("Tool call suppressed: {} repeated {} times in window of {}. Rephrase or try "
                    "different approach.",
                    call.name, count, StormRing::kWindow),
        tools::ToolBlockReason::StormBreaker);
  }
  return call;
}

}  // namespace vesk::agent
