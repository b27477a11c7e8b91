/*
 * Keeps the plan files and their transaction journal in step on disk. A change is journaled first,
 * the files follow, and the entry is dropped last, so an interrupted change can be undone by
 * rollback or completed by the apply function. Each journal update loads the whole document, edits
 * it in memory and publishes it again, which is why callers must hold the plan lock across the
 * sequence. Before a plan file is removed, its bytes are compared with the journal, so text from
 * elsewhere stops recovery rather than being lost.
 */
#include "core/session/plan.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>

#include "core/base/hash.h"
#include "core/base/json_fields.h"
#include "core/base/json_parser.h"
#include "core/base/json_writer.h"
#include "core/session/paths.h"
#include "core/session/state_file.h"

namespace vesk::session {
namespace {

using json::Json;
using json::OrderedJson;

constexpr std::string_view kPlanLabel = "confirmed plan";
constexpr std::string_view kDraftLabel = "plan draft";
constexpr std::string_view kPendingMessage =
    "an unfinished plan transition must be recovered before another plan mutation";

// ---- Reading ------------------------------------------------------------------------

template <class T>
Result<T> with_word(std::string_view word, std::initializer_list<std::string_view> names,
                    std::initializer_list<T> values) {
  // The two lists run in parallel: the position of the matching name picks the value, so callers
  // must pass as many values as names, in the same order.
  size_t i = 0;
  for (std::string_view n : names) {
    if (n == word) return *(values.begin() + i);
    ++i;
  }
  return fail(json::unknown_variant(word, std::span(names.begin(), names.size())));
}

// Null means the file did not exist, which is a success without a value; a present but empty file
// is a different state. The texts are in base64 because a plan file may hold bytes that are not
// valid UTF-8, which a JSON string cannot carry.
Result<std::optional<std::string>> read_bytes(const Json& v) {
  if (v.is_null()) return std::optional<std::string>();
  auto text = json::as_string(v);
  if (!text) return fail(std::move(text.error()));
  auto bytes = hash::base64_decode(*text);
  if (!bytes) return failf("invalid base64 value {}", json::debug_quote(*text));
  return std::optional<std::string>(std::move(*bytes));
}

Result<std::optional<std::string>> read_opt_string(const Json& v) {
  if (v.is_null()) return std::optional<std::string>();
  auto text = json::as_string(v);
  if (!text) return fail(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

// Makes a deep copy, since `v` belongs to a document that is destroyed when load_plan_journal has
// read it. JSON null becomes a null pointer, so users have one form of absence to test.
std::shared_ptr<const Json> read_any(const Json& v) {
  if (v.is_null()) return nullptr;
  return std::make_shared<const Json>(v);
}

// The order matters twice: it is the order of the array form, and read_transaction picks values by
// index. The first six keys are required in an object, so a new optional key belongs after them.
constexpr std::array<std::string_view, 9> kTransactionKeys = {
    "id",           "operation",   "phase",      "prior_plan", "prior_draft",
    "plan_content", "tool_use_id", "tool_result", "transition"};

// One transaction: an object (unknown keys skipped) or the nine values in key order.
Result<PlanTransaction> read_transaction(const Json& v) {
  // These pointers refer into `v`, or to the shared null below for an optional key that is absent,
  // so the decoding that follows is the same for both forms.
  std::array<const Json*, 9> values{};
  static const Json kNull;
  if (v.is_array()) {
    if (v.size() != 9) {
      return fail(json::invalid_length(v.size(), "struct PlanTransaction with 9 elements"));
    }
    for (size_t i = 0; i < 9; ++i) values[i] = &v[i];
  } else if (v.is_object()) {
    for (size_t i = 0; i < 9; ++i) {
      auto it = v.find(std::string(kTransactionKeys[i]));
      if (it != v.end()) {
        values[i] = &*it;
      } else if (i < 6) {
        // Required means that the key is there, not that it has a value: "prior_plan" may be null,
        // but leaving it out is an error.
        return fail(json::missing_field(kTransactionKeys[i]));
      } else {
        values[i] = &kNull;
      }
    }
  } else {
    return fail(json::invalid_type(v, "struct PlanTransaction"));
  }
  // Fields are checked one by one, not against each other. A confirm without plan content is
  // accepted here and refused by apply_plan_transaction_files.
  PlanTransaction tx;
  auto id = json::as_string(*values[0]);
  if (!id) return fail(std::move(id.error()));
  tx.id = std::move(*id);
  auto op_word = json::as_string(*values[1]);
  if (!op_word) return fail(std::move(op_word.error()));
  auto op = with_word<PlanOperation>(*op_word, {"confirm", "clear"},
                                     {PlanOperation::Confirm, PlanOperation::Clear});
  if (!op) return fail(std::move(op.error()));
  tx.operation = *op;
  auto phase_word = json::as_string(*values[2]);
  if (!phase_word) return fail(std::move(phase_word.error()));
  auto phase =
      with_word<PlanPhase>(*phase_word, {"started", "bound"}, {PlanPhase::Started, PlanPhase::Bound});
  if (!phase) return fail(std::move(phase.error()));
  tx.phase = *phase;
  // Lines up with values 3, 4 and 5, so the order here must follow the key table.
  std::optional<std::string>* byte_fields[] = {&tx.prior_plan, &tx.prior_draft, &tx.plan_content};
  for (size_t i = 0; i < 3; ++i) {
    auto bytes = read_bytes(*values[3 + i]);
    if (!bytes) return fail(std::move(bytes.error()));
    *byte_fields[i] = std::move(*bytes);
  }
  auto tool_use_id = read_opt_string(*values[6]);
  if (!tool_use_id) return fail(std::move(tool_use_id.error()));
  tx.tool_use_id = std::move(*tool_use_id);
  tx.tool_result = read_any(*values[7]);
  tx.transition = read_any(*values[8]);
  return tx;
}

// The whole document: {version, transactions} or the pair in that order.
Result<PlanTransactionJournal> read_journal(const Json& doc) {
  // Both point into `doc`, which must outlive this function's work; the journal built from them
  // holds copies.
  const Json* version = nullptr;
  const Json* transactions = nullptr;
  if (doc.is_array()) {
    if (doc.size() != 2) {
      return fail(json::invalid_length(doc.size(), "struct PlanTransactionJournal with 2 elements"));
    }
    version = &doc[0];
    transactions = &doc[1];
  } else {
    json::FieldReader f(doc, "PlanTransactionJournal");
    if (auto ok = f.check_object(); !ok) return fail(std::move(ok.error()));
    // Stricter than a single transaction, where unknown keys are skipped: here one extra key makes
    // the journal invalid.
    if (auto ok = f.deny_unknown({"version", "transactions"}); !ok) return fail(std::move(ok.error()));
    auto v = f.value("version");
    if (!v) return fail(std::move(v.error()));
    auto t = f.value("transactions");
    if (!t) return fail(std::move(t.error()));
    version = *v;
    transactions = *t;
  }
  PlanTransactionJournal journal;
  auto number = json::as_u32(*version);
  if (!number) return fail(std::move(number.error()));
  journal.version = *number;
  if (!transactions->is_array()) return fail(json::invalid_type(*transactions, "a sequence"));
  // One bad entry fails the whole journal. Skipping it would lose it for good at the next save,
  // because saving rewrites the complete list.
  for (const Json& entry : *transactions) {
    auto tx = read_transaction(entry);
    if (!tx) return fail(std::move(tx.error()));
    journal.transactions.push_back(std::move(*tx));
  }
  return journal;
}

// ---- Writing ------------------------------------------------------------------------

OrderedJson bytes_json(const std::optional<std::string>& bytes) {
  if (!bytes) return nullptr;
  return hash::base64_encode(*bytes);
}

OrderedJson any_json(const std::shared_ptr<const Json>& value) {
  if (!value) return nullptr;
  // The outer object keeps insertion order, but keys inside this value come out sorted, as the
  // source type stores them.
  return OrderedJson(*value);
}

// Keys are written in the order they are assigned, so keep it equal to the key table. Each one is
// written even when null, which satisfies the reader's required keys.
OrderedJson transaction_json(const PlanTransaction& tx) {
  OrderedJson out = OrderedJson::object();
  out["id"] = tx.id;
  out["operation"] = plan_operation_name(tx.operation);
  // These words must match the ones read_transaction accepts, or a journal just written could not
  // be loaded again.
  out["phase"] = tx.phase == PlanPhase::Started ? "started" : "bound";
  out["prior_plan"] = bytes_json(tx.prior_plan);
  out["prior_draft"] = bytes_json(tx.prior_draft);
  out["plan_content"] = bytes_json(tx.plan_content);
  out["tool_use_id"] = tx.tool_use_id ? OrderedJson(*tx.tool_use_id) : OrderedJson(nullptr);
  out["tool_result"] = any_json(tx.tool_result);
  out["transition"] = any_json(tx.transition);
  return out;
}

// ---- Plan files -----------------------------------------------------------------------

Status publish(PlanStore& store, base::FileOps& ops, const std::filesystem::path& path,
               std::string_view bytes) {
  // Follows the latch without a test, so the store must have one before its first write;
  // new_plan_journal_store sees to that.
  return publish_state_file_verified(ops, path, bytes, *store.fault, store.secrets);
}

// Removes a plan file that must hold `expected` (or must not exist when `expected` is
// absent); a missing file is already the target state.
Status remove_journaled_plan_file(base::FileOps& ops, const std::filesystem::path& path,
                                  const std::optional<std::string>& expected,
                                  std::string_view label) {
  // The check and the unlink are two separate steps, so the plan lock must be held to keep other
  // plan operations from changing the file between them.
  auto current = ops.read_file(path.string(), kMaxStateFileBytes);
  if (!current) {
    // Success here makes a repeated recovery harmless: a file removed by the first run is fine for
    // the second.
    if (current.error().is_not_found()) return {};
    return fail(std::move(current.error()));
  }
  if (!expected) {
    return failf("cannot recover {}: unexpected file exists at {}", label, path_text(path));
  }
  if (*current != *expected) {
    return failf("cannot recover {}: {} differs from the transaction journal", label,
                 path_text(path));
  }
  // A file that vanished since the read has also reached the target state.
  if (auto ok = ops.unlink(path.string()); !ok && !ok.error().is_not_found()) {
    return fail(std::move(ok.error()));
  }
  return {};
}

// Brings a plan file back to `prior`, accepting it in its prior state, in the state
// the operation gave it (`next`), or missing.
Status restore_plan_file(PlanStore& store, base::FileOps& ops, const std::filesystem::path& path,
                         const std::optional<std::string>& prior,
                         const std::optional<std::string>& next, std::string_view label) {
  // Without prior content, a file can be explained only by the operation itself, so it must hold
  // `next` to be removed. With no prior plan and new text "B", a `plan.md` holding "B" goes, while
  // one holding "C" stops the rollback.
  if (!prior) return remove_journaled_plan_file(ops, path, next, label);
  auto current = ops.read_file(path.string(), kMaxStateFileBytes);
  // The prior text is published even when the file already holds it, so each successful pass ends
  // in a verified write.
  if (!current || *current == *prior || (next && *current == *next)) {
    return publish(store, ops, path, *prior);
  }
  return failf("cannot roll back {}: {} differs from the transaction journal", label,
               path_text(path));
}

}  // namespace

std::shared_ptr<PlanStore> new_plan_journal_store(const std::filesystem::path& plan_path,
                                                  const std::filesystem::path& draft_path,
                                                  base::SecretMask secrets) {
  auto store = std::make_shared<PlanStore>(std::move(secrets));
  store->plan_path = plan_path;
  store->draft_path = draft_path;
  std::filesystem::path dir = plan_path.parent_path();
  // A bare "plan.md" has an empty parent path; the journal then becomes "./plan-transaction.json".
  if (dir.empty()) dir = ".";
  store->journal_path = dir / std::string(kPlanJournalFileName);
  store->fault = new_persistence_fault_latch();
  return store;
}

// This word is stored in the journal and must stay one that read_transaction accepts.
std::string_view plan_operation_name(PlanOperation op) {
  return op == PlanOperation::Confirm ? "confirm" : "clear";
}

std::string_view plan_operation_display_name(PlanOperation op) {
  return op == PlanOperation::Confirm ? "Confirm" : "Clear";
}

// The counter separates ids made at the same clock reading within a process, and the pid separates
// processes. A clock set before 1970 counts as 0, which keeps a minus sign out of the first part.
// Relaxed order is enough, since only the uniqueness of each increment matters.
std::string new_plan_transaction_id() {
  static std::atomic<uint64_t> counter{0};
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return fmt::format("{}-{}-{}", nanos < 0 ? 0 : nanos, ::getpid(),
                     counter.fetch_add(1, std::memory_order_relaxed));
}

// Needs a document type that keeps insertion order; "version" comes first because it is assigned
// first.
std::string serialize_plan_journal(const PlanTransactionJournal& journal) {
  OrderedJson doc = OrderedJson::object();
  doc["version"] = journal.version;
  OrderedJson list = OrderedJson::array();
  for (const PlanTransaction& tx : journal.transactions) list.push_back(transaction_json(tx));
  doc["transactions"] = std::move(list);
  std::string out = json::dump_pretty(doc);
  out.push_back('\n');
  return out;
}

Result<PlanTransactionJournal> load_plan_journal(const PlanStore& store, base::FileOps& ops) {
  auto text = ops.read_file(store.journal_path.string(), kMaxStateFileBytes);
  if (!text) {
    // The default journal has version 1 and no entries, so a session that never changed its plan
    // needs no special case in the callers.
    if (text.error().is_not_found()) return PlanTransactionJournal{};
    return fail(std::move(text.error()));
  }
  // Wrapping both steps in one lambda lets syntax and shape errors share the message below, which
  // names the file.
  auto journal = [&]() -> Result<PlanTransactionJournal> {
    auto doc = json::parse_strict(*text);
    if (!doc) return fail(std::move(doc.error()));
    return read_journal(*doc);
  }();
  if (!journal) {
    return failf("invalid plan transaction journal {}: {}", path_text(store.journal_path),
                 journal.error().message());
  }
  // Comes after the entries are decoded, so a journal of another version whose entries have a
  // different shape is reported as invalid, not as unsupported.
  if (journal->version != 1) {
    return failf("unsupported plan transaction journal version {} in {}", journal->version,
                 path_text(store.journal_path));
  }
  return journal;
}

Status save_plan_journal(PlanStore& store, base::FileOps& ops,
                         const PlanTransactionJournal& journal) {
  return publish(store, ops, store.journal_path, serialize_plan_journal(journal));
}

Status journal_plan_transaction(PlanStore& store, base::FileOps& ops, PlanTransaction tx) {
  // A journal that cannot be loaded stops the append; starting from an empty one would overwrite
  // entries that still await recovery.
  auto journal = load_plan_journal(store, ops);
  if (!journal) return fail(std::move(journal.error()));
  journal->transactions.push_back(std::move(tx));
  return save_plan_journal(store, ops, *journal);
}

Status remove_plan_transaction(PlanStore& store, base::FileOps& ops, std::string_view id) {
  auto journal = load_plan_journal(store, ops);
  if (!journal) return fail(std::move(journal.error()));
  // Matching no entry is not an error, so dropping the same transaction twice succeeds.
  std::erase_if(journal->transactions, [&](const PlanTransaction& tx) { return tx.id == id; });
  return save_plan_journal(store, ops, *journal);
}

Status finish_plan_transaction_locked(PlanStore& store, base::FileOps& ops, std::string_view id) {
  // The mutex is not recursive: a caller that already holds it must use remove_plan_transaction
  // instead, or it would deadlock.
  std::lock_guard lock(store.lock);
  return remove_plan_transaction(store, ops, id);
}

Status require_no_pending_plan_transition(const PlanStore& store, base::FileOps& ops) {
  auto journal = load_plan_journal(store, ops);
  if (!journal) return fail(std::move(journal.error()));
  // A second change would record half-changed files as its prior state, and undoing the older one
  // could then no longer match them.
  if (!journal->transactions.empty()) return fail(std::string(kPendingMessage));
  return {};
}

// The entry goes last, so a failure in either file keeps it and the rollback can be run again; a
// file already restored then matches its prior content. With prior plan "A" and new text "B", both
// "A" and "B" in `plan.md` lead back to "A", while "C" stops before the draft is touched.
Status rollback_plan_transaction(PlanStore& store, base::FileOps& ops, const PlanTransaction& tx) {
  if (auto ok = restore_plan_file(store, ops, store.plan_path, tx.prior_plan, tx.plan_content,
                                  kPlanLabel);
      !ok) {
    return ok;
  }
  // The new content is compared for the draft too, as a confirm takes its text from there. For a
  // clear it is absent, which leaves the prior draft as the one accepted text.
  if (auto ok = restore_plan_file(store, ops, store.draft_path, tx.prior_draft, tx.plan_content,
                                  kDraftLabel);
      !ok) {
    return ok;
  }
  return remove_plan_transaction(store, ops, tx.id);
}

Status apply_plan_transaction_files(PlanStore& store, base::FileOps& ops,
                                    const PlanTransaction& tx) {
  if (tx.operation == PlanOperation::Clear) {
    // Compares with the prior text because a clear writes none of its own: the file either still
    // holds that text or is already gone.
    if (auto ok = remove_journaled_plan_file(ops, store.plan_path, tx.prior_plan, kPlanLabel); !ok) {
      return ok;
    }
    return remove_journaled_plan_file(ops, store.draft_path, tx.prior_draft, kDraftLabel);
  }
  // Tested before any file is touched, so a broken entry leaves the disk as it was.
  if (!tx.plan_content) return failf("confirm transaction {} lacks plan content", tx.id);
  auto current = ops.read_file(store.plan_path.string(), kMaxStateFileBytes);
  if (current) {
    // The prior plan is refused here, unlike in a rollback: a bound confirm has already replaced
    // it, so finding it again means that something else changed the file.
    if (*current != *tx.plan_content) {
      return failf("cannot recover {}: {} differs from the transaction journal", kPlanLabel,
                   path_text(store.plan_path));
    }
  } else if (!current.error().is_not_found()) {
    // A read error other than a missing file says nothing about the content, so nothing is
    // published over it.
    return fail(std::move(current.error()));
  } else if (auto ok = publish(store, ops, store.plan_path, *tx.plan_content); !ok) {
    return ok;
  }
  // Reached only when `plan.md` holds the confirmed text, so removing the draft cannot lose the
  // last copy. The draft must equal that text; one with other content is kept and reported.
  return remove_journaled_plan_file(ops, store.draft_path, tx.plan_content, kDraftLabel);
}

}  // namespace vesk::session
