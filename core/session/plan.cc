#include "core/session/plan.h"

#include <nlohmann/json.hpp>

#include "core/base/json.h"
#include "core/base/text.h"

namespace vesk::session {

std::shared_ptr<PlanStore> new_plan_journal_store(const std::filesystem::path& plan_path,
                                                  const std::filesystem::path& draft_path) {
  auto store = std::make_shared<PlanStore>();
  store->plan_path = plan_path;
  store->draft_path = draft_path;
  std::filesystem::path dir = plan_path.parent_path();
  if (dir.empty()) dir = ".";
  store->journal_path = dir / std::string(kPlanJournalFileName);
  store->fault = new_persistence_fault_latch();
  return store;
}

Status replay_plan_journal(PlanStore& store, ConversationStore& /*conversation*/,
                           base::FileOps& ops) {
  std::lock_guard lock(store.lock);
  auto text = ops.read_file(store.journal_path.string());
  if (!text) {
    if (text.error().is_not_found()) return {};
    return fail(std::move(text.error()));
  }
  if (text::trim(*text).empty()) return {};
  auto parsed = json::parse_strict(*text);
  if (!parsed) {
    return fail(parsed.error().context(
        fmt::format("invalid plan transaction journal {}", path_text(store.journal_path))));
  }
  // The journal is an object {version, transactions} or the positional pair.
  const json::Json* version = nullptr;
  const json::Json* transactions = nullptr;
  if (parsed->is_array() && parsed->size() == 2) {
    version = &(*parsed)[0];
    transactions = &(*parsed)[1];
  } else if (parsed->is_object()) {
    json::FieldReader f(*parsed, "PlanTransactionJournal");
    if (auto ok = f.deny_unknown({"version", "transactions"}); !ok) return ok;
    auto v = f.value("version");
    if (!v) return fail(std::move(v.error()));
    auto t = f.value("transactions");
    if (!t) return fail(std::move(t.error()));
    version = *v;
    transactions = *t;
  } else {
    return fail(json::invalid_type(*parsed, "struct PlanTransactionJournal"));
  }
  auto number = json::as_u32(*version);
  if (!number) return fail(std::move(number.error()));
  if (*number != 1) {
    return failf("unsupported plan transaction journal version {} in {}", *number,
                 path_text(store.journal_path));
  }
  if (!transactions->is_array()) {
    return fail(json::invalid_type(*transactions, "a sequence"));
  }
  if (!transactions->empty()) {
    return failf(
        "plan transaction journal {} holds {} pending transaction(s) that this build cannot "
        "recover",
        path_text(store.journal_path), transactions->size());
  }
  return {};
}

}  // namespace vesk::session
