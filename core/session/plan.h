// The session's plan store: the confirmed plan (`plan.md`), the draft (`plan.draft`),
// the plan transaction journal (`plan-transaction.json`) beside them, the session's
// persistence-fault latch and the plan lock that serialises every change of the
// journal and the plan files.
//
// Minimal stand-in until the plan tools land: the store is complete, but the journal
// replay only settles what can happen without them. A missing or empty journal has
// nothing to finish; a journal of another version is refused; a journal that still
// holds transactions (only the plan tools write them) is refused with a message naming
// it, so that a session is never resumed with its plan files and its conversation
// disagreeing.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

#include "core/base/error.h"
#include "core/base/fileops.h"
#include "core/session/state_file.h"
#include "core/session/store.h"

namespace vesk::session {

// The journal's file name, beside `plan.md`.
inline constexpr std::string_view kPlanJournalFileName = "plan-transaction.json";

struct PlanStore {
  std::filesystem::path plan_path;
  std::filesystem::path draft_path;
  std::filesystem::path journal_path;
  // Every publish of a plan file or of the journal goes through this latch. Start-up
  // replaces the store's own latch with the session's before the store is shared.
  PersistenceFaultLatch fault;
  // The plan lock: held for every read-check-change sequence on the journal and files.
  std::mutex lock;
};

// A store on the two plan files; the journal sits in the directory of `plan_path`
// ("." when it has none); a fresh latch of its own; the lock free. Never fails.
std::shared_ptr<PlanStore> new_plan_journal_store(const std::filesystem::path& plan_path,
                                                  const std::filesystem::path& draft_path);

// Finishes the journal's pending transactions under the plan lock (see above for what
// this build can finish). Errors: the journal cannot be read (other than missing) or
// parsed; "unsupported plan transaction journal version {} in {}"; "plan transaction
// journal {} holds {} pending transaction(s) that this build cannot recover".
Status replay_plan_journal(PlanStore& store, ConversationStore& conversation, base::FileOps& ops);

}  // namespace vesk::session
