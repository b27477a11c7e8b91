// The session's plan store and its transaction journal.
//
// A session keeps at most one plan as two plain files: `plan.draft` (being written)
// and `plan.md` (confirmed). Confirming and clearing change those files and must also
// put a tool result and a transition message into the conversation; a crash between
// the two would leave the files and the conversation telling different stories. The
// journal `plan-transaction.json`, beside `plan.md`, closes that gap: a confirm or
// clear is written to it as a started transaction before any plan file changes, it
// is bound to its tool result and transition message once the tool has succeeded,
// and it is removed once the conversation holds both messages. What is still in the
// journal at session or turn start is undone (started) or finished (bound) by the
// replay in core/session/plan_recovery.h.
//
// Every operation below except finish_plan_transaction_locked expects the caller to
// hold the store's plan lock. Publishes go through the verified state-file publisher
// with the store's persistence-fault latch.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/base/fileops.h"
#include "core/base/redact.h"
#include "core/session/state_file.h"
#include "core/session/conversation_store.h"

namespace vesk::session {

// The journal's file name, beside `plan.md`.
inline constexpr std::string_view kPlanJournalFileName = "plan-transaction.json";

struct PlanStore {
  explicit PlanStore(base::SecretMask masked) : secrets(std::move(masked)) {}

  std::filesystem::path plan_path;
  std::filesystem::path draft_path;
  std::filesystem::path journal_path;
  // Every publish of a plan file or of the journal goes through this latch. Start-up
  // replaces the store's own latch with the session's before the store is shared.
  PersistenceFaultLatch fault;
  // Masked in every file the store writes.
  const base::SecretMask secrets;
  // The plan lock: held for every read-check-change sequence on the journal and files.
  std::mutex lock;
};

// A store on the two plan files; the journal sits in the directory of `plan_path`
// ("." when it has none); a fresh latch of its own; the lock free; `secrets` masked in
// every file it writes. Never fails.
std::shared_ptr<PlanStore> new_plan_journal_store(const std::filesystem::path& plan_path,
                                                  const std::filesystem::path& draft_path,
                                                  base::SecretMask secrets);

// Which plan tool journaled a transaction: "confirm" or "clear".
enum class PlanOperation : uint8_t { Confirm = 0, Clear = 1 };
// started: files may be partly changed, nothing in the conversation yet; bound: the
// files are changed and both conversation messages are recorded in the entry.
enum class PlanPhase : uint8_t { Started = 0, Bound = 1 };

// "confirm", "clear".
std::string_view plan_operation_name(PlanOperation op);
// "Confirm", "Clear" (used in messages).
std::string_view plan_operation_display_name(PlanOperation op);

// One journaled confirm or clear.
struct PlanTransaction {
  std::string id;
  PlanOperation operation = PlanOperation::Confirm;
  PlanPhase phase = PlanPhase::Started;
  std::optional<std::string> prior_plan;    // `plan.md` before; nullopt: absent
  std::optional<std::string> prior_draft;   // `plan.draft` before; nullopt: absent
  std::optional<std::string> plan_content;  // the confirmed text; nullopt for a clear
  std::optional<std::string> tool_use_id;   // set when bound
  std::shared_ptr<const nlohmann::json> tool_result;  // the result message; null: absent
  std::shared_ptr<const nlohmann::json> transition;   // the transition message; null: absent
};

// The content of `plan-transaction.json`.
struct PlanTransactionJournal {
  uint32_t version = 1;
  std::vector<PlanTransaction> transactions;  // in journaling order
};

// "{nanoseconds since the epoch}-{pid}-{process counter from 0}".
std::string new_plan_transaction_id();

// The journal as written: indented JSON (two spaces), keys in declared order, every
// transaction key present (null when absent), plan texts in standard base64, and one
// final newline.
std::string serialize_plan_journal(const PlanTransactionJournal& journal);

// Reads the journal; an absent file is version 1 with no transactions. Errors: the
// read error itself; "invalid plan transaction journal {path}: {reader message}";
// "unsupported plan transaction journal version {} in {path}".
Result<PlanTransactionJournal> load_plan_journal(const PlanStore& store, base::FileOps& ops);

// Publishes the whole journal (verified, with the store's latch).
Status save_plan_journal(PlanStore& store, base::FileOps& ops,
                         const PlanTransactionJournal& journal);

// Load, append `tx` at the end, save.
Status journal_plan_transaction(PlanStore& store, base::FileOps& ops, PlanTransaction tx);

// Load, drop every transaction with `id` (none is fine), save (also when unchanged).
Status remove_plan_transaction(PlanStore& store, base::FileOps& ops, std::string_view id);

// remove_plan_transaction under the plan lock, which it takes itself.
Status finish_plan_transaction_locked(PlanStore& store, base::FileOps& ops, std::string_view id);

// Fails while the journal holds any transaction ("an unfinished plan transition must be
// recovered before another plan mutation") or cannot be loaded (the load error).
Status require_no_pending_plan_transition(const PlanStore& store, base::FileOps& ops);

// Undoes a started transaction on disk: `plan.md` and `plan.draft` get their prior
// content back (or are removed when they had none), then the entry is dropped. A file
// that holds neither the prior nor the new content stops it with "cannot roll back
// {label}: {path} differs from the transaction journal" or one of the "cannot recover"
// errors, the entry kept. Idempotent.
Status rollback_plan_transaction(PlanStore& store, base::FileOps& ops, const PlanTransaction& tx);

// Rolls a bound transaction forward on disk; the journal is left as it is. A clear
// removes both files where they still hold the journaled content; a confirm makes
// sure `plan.md` holds the plan and the draft is gone. Errors: "confirm transaction {}
// lacks plan content", the "cannot recover" errors, file errors. Idempotent.
Status apply_plan_transaction_files(PlanStore& store, base::FileOps& ops,
                                    const PlanTransaction& tx);

}  // namespace vesk::session
