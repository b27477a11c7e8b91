/*
 * Ties a journaled plan change to the conversation log, so that the plan files, the call's tool
 * result and the transition message agree again after an interruption. Binding stores both
 * messages in a started entry and marks it bound; applying appends whichever of them the log
 * lacks; removing the entry comes last, so work that stops half-way leaves an entry that can be
 * run again. The replay and the batch step share that path, but only the replay touches the plan
 * files. Messages are matched by the transaction id they carry, which keeps a repeated run from
 * appending them twice.
 */
#include "core/session/plan_recovery.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/session/jsonl.h"
#include "core/session/pairing.h"

namespace vesk::session {
namespace {

// Whether `message` carries plan_transaction_id == id in its `_vesk` object.
bool tagged_with(const Json& object, std::string_view id) { return plan_transaction_tag(object) == id; }

// The id sits on the tool_result block and not on its message, so a message that also answers
// other calls still matches.
bool has_tool_result_for(const std::vector<Json>& messages, std::string_view id) {
  for (const Json& message : messages) {
    if (!message.is_object()) continue;
    auto content = message.find("content");
    if (content == message.end() || !content->is_array()) continue;
    for (const Json& block : *content) {
      if (!block.is_object()) continue;
      auto type = block.find("type");
      if (type != block.end() && *type == "tool_result" && tagged_with(block, id)) return true;
    }
  }
  return false;
}

// Here the id must be on the message itself, so a results message, which carries it on a block, is
// not taken for the transition.
bool has_transition_for(const std::vector<Json>& messages, std::string_view id) {
  for (const Json& message : messages) {
    if (tagged_with(message, id)) return true;
  }
  return false;
}

Result<std::vector<Json>> read_conversation_lossy(const ConversationStore& conversation,
                                                  base::FileOps& ops) {
  // Unlike for the lossy reader, a conversation that is not there is an error here.
  if (auto st = ops.stat(conversation.path()); !st) return fail(std::move(st.error()));
  return read_jsonl_file_lossy(ops, conversation.path());
}

// The first transaction in journal order, or nullopt for an empty journal.
Result<std::optional<PlanTransaction>> first_transaction(PlanStore& store, base::FileOps& ops) {
  // The lock covers only the load. The entry is moved out of the loaded copy, so the caller can
  // use it after the lock is released.
  std::lock_guard lock(store.lock);
  auto journal = load_plan_journal(store, ops);
  if (!journal) return fail(std::move(journal.error()));
  if (journal->transactions.empty()) return std::optional<PlanTransaction>();
  return std::optional<PlanTransaction>(std::move(journal->transactions.front()));
}

}  // namespace

// Binding copies this text into the journal, so a later replay appends the wording recorded then.
std::string plan_transition_text(PlanOperation op) {
  if (op == PlanOperation::Confirm) {
    return "<plan-transition state=\"confirmed\">\n"
           "The latest successful PlanDraft is now authoritative. Follow it until a later plan "
           "transition clears it.\n"
           "</plan-transition>";
  }
  return "<plan-transition state=\"cleared\">\n"
         "The confirmed plan is complete and is no longer active.\n"
         "</plan-transition>";
}

Status bind_plan_transaction(PlanStore& store, base::FileOps& ops, PlanOperation op,
                             ToolResult& result) {
  std::lock_guard lock(store.lock);
  auto journal = load_plan_journal(store, ops);
  if (!journal) return fail(std::move(journal.error()));
  PlanTransaction* tx = nullptr;
  // Searches from the back, since an older started entry of the same operation may still be
  // waiting: with confirm old, clear other and confirm new, a confirm binds new.
  for (auto it = journal->transactions.rbegin(); it != journal->transactions.rend(); ++it) {
    if (it->operation == op && it->phase == PlanPhase::Started) {
      tx = &*it;
      break;
    }
  }
  if (!tx) return failf("missing started plan transaction for {}", plan_operation_display_name(op));

  Json metadata = Json::object();
  // The metadata is copied because the result shares it as const; the caller's own keys are kept
  // beside the id.
  if (result.metadata) {
    if (!result.metadata->is_object()) return fail("plan tool state metadata must be a JSON object");
    metadata = *result.metadata;
  }
  metadata["plan_transaction_id"] = tx->id;
  // The recorded message is built from this tagged copy, so its block carries the id that recovery
  // looks for. The caller's result is replaced only after the journal is saved.
  ToolResult bound = result;
  bound.metadata = std::make_shared<const Json>(std::move(metadata));

  tx->phase = PlanPhase::Bound;
  tx->tool_use_id = bound.tool_use_id;
  tx->tool_result =
      std::make_shared<const Json>(build_tool_results_message(std::span(&bound, 1)));
  tx->transition =
      std::make_shared<const Json>(plan_transition_message(tx->id, plan_transition_text(op)));
  if (auto ok = save_plan_journal(store, ops, *journal); !ok) return ok;
  result = std::move(bound);
  return {};
}

Status apply_bound_plan_transaction(ConversationStore& conversation, base::FileOps& ops,
                                    const PlanTransaction& tx) {
  // Both messages are checked before the first append, so an incomplete entry leaves the
  // conversation as it was.
  if (!tx.tool_result) return failf("bound plan transaction {} lacks tool result", tx.id);
  if (!tx.transition) return failf("bound plan transaction {} lacks transition", tx.id);

  auto messages = read_conversation_lossy(conversation, ops);
  if (!messages) return fail(std::move(messages.error()));
  if (!has_tool_result_for(*messages, tx.id)) {
    // The recorded result goes in before the pairing repair. The other way round, the repair would
    // see this call as unanswered too and add a synthetic result for it.
    if (auto ok = conversation.append_conversation_line(*tx.tool_result, true); !ok) return ok;
  }
  if (auto ok = repair_tool_pairing(conversation); !ok) return ok;

  messages = read_conversation_lossy(conversation, ops);
  if (!messages) return fail(std::move(messages.error()));
  // The transition comes after the repair, so that it does not stand between the calls and their
  // results.
  if (!has_transition_for(*messages, tx.id)) {
    if (auto ok = conversation.append_conversation_line(*tx.transition, true); !ok) return ok;
  }
  return {};
}

// Each pass settles the first entry, and both branches remove it before the next pass; an entry
// left in place would be met again without end.
Status replay_plan_journal(PlanStore& store, ConversationStore& conversation, base::FileOps& ops) {
  for (;;) {
    auto next = first_transaction(store, ops);
    if (!next) return fail(std::move(next.error()));
    if (!*next) return {};
    const PlanTransaction& tx = **next;
    if (tx.phase == PlanPhase::Started) {
      std::lock_guard lock(store.lock);
      // A started entry has no recorded messages to append, so the change is undone instead of
      // completed.
      if (auto ok = rollback_plan_transaction(store, ops, tx); !ok) return ok;
      continue;
    }
    {
      // The files go first, so the model is not told of a plan change that the disk still lacks.
      // The scope ends the lock before the conversation work, and finish_plan_transaction_locked
      // is also called with the lock released.
      std::lock_guard lock(store.lock);
      if (auto ok = apply_plan_transaction_files(store, ops, tx); !ok) return ok;
    }
    if (auto ok = apply_bound_plan_transaction(conversation, ops, tx); !ok) return ok;
    if (auto ok = finish_plan_transaction_locked(store, ops, tx.id); !ok) return ok;
  }
}

namespace {

// The batch's own case: the transaction was bound in this process and its result
// reached the conversation with the batch's results message, which answers every call
// of its response. Then this process wrote whatever the conversation holds of the
// transaction, and the file need not be read: only a missing transition is appended.
// Nullopt when the result was not appended here (recovery reads the file).
std::optional<Status> apply_bound_in_place(ConversationStore& conversation,
                                           const PlanTransaction& tx) {
  if (!tx.tool_result || !tx.transition || !conversation.appended_plan_result(tx.id)) {
    return std::nullopt;
  }
  // An ok status means nothing is left to do, while nullopt would send the caller to the file.
  if (conversation.appended_plan_transition(tx.id)) return Status{};
  return conversation.append_conversation_line(*tx.transition, true);
}

}  // namespace

Status complete_plan_bindings(PlanStore& store, ConversationStore& conversation,
                              base::FileOps& ops, std::span<const PlanBinding> bindings) {
  for (const PlanBinding& binding : bindings) {
    std::optional<PlanTransaction> found;
    {
      std::lock_guard lock(store.lock);
      auto journal = load_plan_journal(store, ops);
      if (!journal) return fail(std::move(journal.error()));
      for (PlanTransaction& tx : journal->transactions) {
        if (tx.operation == binding.operation && tx.phase == PlanPhase::Bound &&
            tx.tool_use_id == binding.tool_use_id) {
          // Only the loaded copy gives the entry up; the journal on disk keeps it until it is
          // finished below.
          found = std::move(tx);
          break;
        }
      }
    }
    if (!found) {
      // Bindings before this one stay finished, and those after it are not tried.
      return failf("missing bound plan transaction for tool use {}", binding.tool_use_id);
    }
    std::optional<Status> applied = apply_bound_in_place(conversation, *found);
    if (!applied) applied = apply_bound_plan_transaction(conversation, ops, *found);
    if (!*applied) return std::move(*applied);
    // Reached only once both messages are in the conversation; after a failed append the entry
    // stays for a later replay.
    if (auto ok = finish_plan_transaction_locked(store, ops, found->id); !ok) return ok;
  }
  return {};
}

}  // namespace vesk::session
