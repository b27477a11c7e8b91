// Start-up pairing repair: every "tool_use" block of the conversation must be
// answered by a "tool_result" block with the same id. A session stopped between an
// assistant message with tool calls and the results of its batch leaves calls
// unanswered; the repair answers each of them with a fixed synthetic result so that
// the session can continue.
//
// An answer whose calls the batch runs is stored with the record that they run (its
// `_vesk` object's "tool_calls_run"), before any of them starts, in the same line: no
// free space stores the calls without the record. A call of such an answer that no
// result answers was started, and its effects may stay; the repair says so rather than
// that it did not run, so that the model does not run it again blindly.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/session/conversation_store.h"

namespace vesk::session {

// The text of a synthetic result for a tool call that never got one.
inline constexpr std::string_view kSyntheticToolResultText =
    "[vesk] tool execution did not complete before the session was interrupted; this "
    "synthetic result was appended on load to restore message pairing.";

// The text of a synthetic result for a call of an answer recorded as run that never got
// a result: the session stopped, or the disk refused the results, after it started.
inline constexpr std::string_view kStartedToolResultText =
    "[vesk] this tool call was started, but its result was not stored (the session stopped or "
    "the disk was full), so its output is lost; it may have run to its end, and its effects "
    "stay: check them before running it again. This synthetic result was appended on load to "
    "restore message pairing.";

// The text answering a call that ran but whose result could not be stored (a full
// disk), before the failure's reason (the system's word for it, no path).
inline constexpr std::string_view kLostToolResultText =
    "[vesk] this tool call ran, but its result could not be stored, so its output is lost "
    "(its effects stay): ";

// The answer `assistant_message` with the record that its tool calls run (see the file
// comment).
Json with_tool_calls_run_record(Json assistant_message);

// One "tool_result" block with `text` per id, in order (no `_vesk`).
std::vector<Json> synthetic_tool_results(std::span<const std::string> tool_use_ids,
                                         std::string_view text = kSyntheticToolResultText);

// Reads the store's file (without the store's locks; lines that do not parse are
// skipped), collects the calls that no result in the file answers (a result answers
// the nearest earlier call of its id not answered yet, as ids may repeat), and appends
// one user message with their results through the store, without sync: each
// kStartedToolResultText where its answer holds the record that its calls run, else
// kSyntheticToolResultText. Nothing is written when every call is answered. Errors: the
// file cannot be read or a complete line is not valid UTF-8, or the append's error.
Status repair_tool_pairing(ConversationStore& store);
// The same with every such result `text`, whatever the record says.
Status repair_tool_pairing(ConversationStore& store, std::string_view text);

// Appends, in place of a batch's results that the store refused (`why`, a full disk),
// one user message answering each call of `tool_use_ids` with kLostToolResultText and
// the reason of `why` (its system error's text, without the path each call would
// repeat): a short line may fit where the results did not, and a later run then tells
// the model that the calls ran and why their output is lost. Errors: the append's.
Status append_lost_tool_results(ConversationStore& store,
                                std::span<const std::string> tool_use_ids, const Error& why);

}  // namespace vesk::session
