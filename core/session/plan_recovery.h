// Binding a confirmed or cleared plan to the conversation, and finishing what the plan
// journal (core/session/plan.h) still holds.
//
// A confirm or clear has three effects that cannot be made atomic together: the plan
// files change, the call's tool result enters the conversation, and a transition
// message tells the model that the plan is now binding or finished. Right after the
// tool returned, its started journal entry is bound: it records the complete result
// message and the transition message. After the batch appended its results, each bound
// entry is checked against the conversation, what is missing is appended, and the entry
// is removed. At session and turn start the replay finishes whatever a crash left:
// started entries are rolled back, bound ones rolled forward on disk and in the
// conversation.
//
// The plan lock is never held across a conversation read or append.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/fileops.h"
#include "core/session/messages.h"
#include "core/session/plan.h"
#include "core/session/conversation_store.h"

namespace vesk::session {

// The three lines of the transition message of `op` (no final line feed).
std::string plan_transition_text(PlanOperation op);

// Binds the newest started transaction of `op` to `result`: the result's metadata (an
// empty object when absent) gets `plan_transaction_id`, and the entry becomes bound with
// the result's `tool_use_id`, the one-result message of build_tool_results_message and
// the transition message. Takes the plan lock. On failure the journal is unchanged.
// Errors: the load error; "missing started plan transaction for {Confirm|Clear}"; "plan
// tool state metadata must be a JSON object"; the save error.
Status bind_plan_transaction(PlanStore& store, base::FileOps& ops, PlanOperation op,
                             ToolResult& result);

// Makes sure the conversation holds the bound entry's result message (appending it, then
// answering the other unanswered calls through the pairing repair) and its transition
// message, each found by its `plan_transaction_id`. Lines that do not parse are skipped.
// Appends are synced. Errors: "bound plan transaction {} lacks tool result", "... lacks
// transition", the conversation read error, an append's error.
Status apply_bound_plan_transaction(ConversationStore& conversation, base::FileOps& ops,
                                    const PlanTransaction& tx);

// Finishes every journaled transaction in journal order, reading the journal afresh for
// each: a started one is rolled back, a bound one rolled forward on disk, completed in
// the conversation and removed. Returns the first error; what is left stays journaled
// for the next attempt.
Status replay_plan_journal(PlanStore& store, ConversationStore& conversation, base::FileOps& ops);

// A confirm or clear result of a tool batch, in call order.
struct PlanBinding {
  std::string tool_use_id;
  PlanOperation operation = PlanOperation::Confirm;
};

// The plan step of a tool batch, run after its results message was appended: for each
// binding in order, finds the first bound entry of that operation and id, completes it in
// the conversation and removes it. When the store appended the entry's result itself
// (the batch's results message), the conversation is not read again: only the
// transition is appended, unless the store appended it too. Errors: "missing bound plan
// transaction for tool use {}", or the first error of application or removal.
Status complete_plan_bindings(PlanStore& store, ConversationStore& conversation,
                              base::FileOps& ops, std::span<const PlanBinding> bindings);

}  // namespace vesk::session
