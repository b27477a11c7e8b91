// Recovering tool calls that a model wrote into its answer or reasoning text
// instead of sending them as structured tool-call deltas.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/llm/stream_event.h"

namespace vesk::repair {

struct ScavengeResult {
  std::vector<llm::ToolCall> calls;  // the given calls, recovered ones appended
  bool appended = false;             // at least one call was recovered
  // The notes of the `scavenge` events to log, in order: one per recovered or
  // discarded call, then the limit notes.
  std::vector<std::string> event_notes;
};

// Looks for written tool calls in `reasoning` then `content`: DSML invoke markup
// first, else "[TOOL_CALL]{...}[/TOOL_CALL]" blocks, else "<tool_call>{...}</tool_call>"
// blocks; at most 4 per pass, texts over 102,400 bytes are not searched. Recovered
// calls get ids "scavenged_{pass}_{position}", where `pass_counter` (kept for the
// agent's lifetime) is advanced once per pass in which either text is present.
// Calls equal to one already in the list (name and input) are dropped. The texts
// are not changed. Never fails.
ScavengeResult scavenge_tool_calls(std::atomic<uint32_t>& pass_counter,
                                   std::optional<std::string_view> reasoning,
                                   std::optional<std::string_view> content,
                                   std::vector<llm::ToolCall> calls);

}  // namespace vesk::repair
