// Tool calls from argument texts: accumulation of streamed deltas, the one
// constructor every producer uses, and the repair of cut-off argument JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/llm/stream_event.h"

namespace vesk::llm {

// The pieces of one streamed tool call gathered so far.
struct ToolCallAccumulator {
  std::string id;
  std::string name;
  std::string arguments;
};

// Accumulators by the provider's tool-call index, in ascending order. Entries are
// never removed during a response; a flush only empties them.
using ToolCallAccumulators = std::map<int64_t, ToolCallAccumulator>;

// The most argument bytes the streamed calls of one response may gather together: four
// times the response's output-token limit (a token is rarely more than four bytes), at
// least 16 MiB. A model cannot write more within its limit, whether in one call or in
// many, so more comes from a faulty or hostile server and is refused whole.
inline constexpr size_t kMinToolArgumentsBytes = size_t{16} << 20;
size_t max_tool_arguments_bytes(int64_t max_tokens);

// The most bytes of answer text and reasoning one response may carry together, on the
// same reckoning: four times the output-token limit, at least 4 MiB, counted as the
// plain bytes of the text. A longer answer comes from a faulty or hostile server; the
// response is refused as soon as it passes the bound. Of a refused answer the
// conversation keeps nothing; what streamed before the bound (at most the bound) has
// been shown and logged as it came, gathered into one event per flush interval however
// small its pieces.
inline constexpr size_t kMinResponseTextBytes = size_t{4} << 20;
size_t max_response_text_bytes(int64_t max_tokens);

// What one call counts against the bound of its response besides its arguments, name
// and id: the bookkeeping of a call, so that a stream of empty calls is bounded too.
inline constexpr size_t kToolCallOverheadBytes = 64;

// Appends `piece` to a call's arguments when `total`, the bytes the response's calls
// hold so far (arguments, names, ids and their overhead), stays within `limit` bytes
// with it, and adds it to `total`; fails with "tool call arguments exceed the {limit}
// byte limit" otherwise.
Status append_tool_arguments(ToolCallAccumulator& call, std::string_view piece, size_t limit,
                             size_t& total);

// Replaces a call's name or id (`field`) by `value` when `total`, the bytes the
// response's calls hold so far, stays within `limit` with it, and updates `total`;
// fails with "tool calls exceed the {limit} byte limit" otherwise.
Status set_tool_call_text(std::string& field, std::string_view value, size_t limit, size_t& total);

// Builds a call from a name, an id and an argument text (trimmed; blank means "{}").
// Fails with "parse tool input: {reader's message}" when the text is not JSON, or
// "tool input must be object". The result has no note and no repaired mark.
Result<ToolCall> build_tool_call(std::string_view name, std::string_view id,
                                 std::string_view arguments);

// Replaces a built call's arguments by `input` (an object), its `args` with them; the
// rest of the call (its note and marks) stays. For arguments masked before the call is
// recorded or run.
void replace_tool_input(ToolCall& call, nlohmann::json input);

// The result of mechanically mending an argument text that is not valid JSON.
struct RepairedArguments {
  std::string text;
  // An unterminated string, object or array was closed (the text was cut off).
  bool closed_cut_off = false;
};

// Mends a cut-off or sloppy argument text: drops trailing white space, commas
// before a closing bracket or brace and a final comma (outside strings only),
// completes a dangling "key:" with null, closes an open string and every open
// bracket and brace. The result may still not be valid JSON.
RepairedArguments repair_tool_arguments(std::string_view arguments);

// Passes one ToolCall event to `sink` per accumulator with a non-empty name, in
// ascending index order, and empties each one passed. Arguments never drop a call:
// repairable ones are repaired (marked `repaired` when cut off), unusable ones
// become the empty object with a `note`. Returns the sink's first error.
Status flush_tool_calls(ToolCallAccumulators& accumulators, const EventSink& sink);

}  // namespace vesk::llm
