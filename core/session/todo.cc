#include "core/session/todo.h"

#include <nlohmann/json.hpp>

#include "core/base/json.h"
#include "core/session/paths.h"

namespace vesk::session {
namespace {

Result<TodoStatus> parse_status(const json::Json& v) {
  auto word = json::as_string(v);
  if (!word) return fail(std::move(word.error()));
  if (*word == "pending") return TodoStatus::Pending;
  if (*word == "in_progress") return TodoStatus::InProgress;
  if (*word == "completed") return TodoStatus::Completed;
  return failf("unknown variant `{}`, expected one of `pending`, `in_progress`, `completed`",
               *word);
}

Result<TodoItem> parse_item(const json::Json& v) {
  json::FieldReader f(v, "TodoItem");
  if (auto ok = f.check_object(); !ok) return fail(std::move(ok.error()));
  if (auto ok = f.deny_unknown({"id", "content", "status"}); !ok)
    return fail(std::move(ok.error()));
  TodoItem item;
  auto id = f.string("id");
  if (!id) return fail(std::move(id.error()));
  auto content = f.string("content");
  if (!content) return fail(std::move(content.error()));
  auto status_value = f.value("status");
  if (!status_value) return fail(std::move(status_value.error()));
  auto status = parse_status(**status_value);
  if (!status) return fail(std::move(status.error()));
  item.id = std::move(*id);
  item.content = std::move(*content);
  item.status = *status;
  return item;
}

}  // namespace

Result<TodoSnapshot> parse_todo_snapshot(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return fail(std::move(parsed.error()));
  json::FieldReader f(*parsed, "TodoSnapshot");
  if (auto ok = f.check_object(); !ok) return fail(std::move(ok.error()));
  if (auto ok = f.deny_unknown({"version", "revision", "next_id", "items"}); !ok) {
    return fail(std::move(ok.error()));
  }
  TodoSnapshot snap;
  auto version = f.u32("version");
  if (!version) return fail(std::move(version.error()));
  auto revision = f.u64("revision");
  if (!revision) return fail(std::move(revision.error()));
  auto next_id = f.u64("next_id");
  if (!next_id) return fail(std::move(next_id.error()));
  auto items = f.value("items");
  if (!items) return fail(std::move(items.error()));
  if (!(*items)->is_array()) return fail(json::invalid_type(**items, "a sequence"));
  for (const auto& v : **items) {
    auto item = parse_item(v);
    if (!item) return fail(std::move(item.error()));
    snap.items.push_back(std::move(*item));
  }
  snap.version = *version;
  snap.revision = *revision;
  snap.next_id = *next_id;
  return snap;
}

Result<std::shared_ptr<TodoStore>> read_todo_state(const std::filesystem::path& path,
                                                   base::FileOps& ops) {
  auto store = std::make_shared<TodoStore>();
  store->path = path;
  store->fault = new_persistence_fault_latch();
  auto text = ops.read_file(path.string());
  if (!text) {
    if (text.error().is_not_found()) return store;
    return failf("cannot read todo state {}: {:#}", path_text(path), text.error());
  }
  auto snap = parse_todo_snapshot(*text);
  if (!snap) return failf("cannot parse {}: {}", path_text(path), snap.error());
  store->snapshot = std::move(*snap);
  return store;
}

TodoSnapshot snapshot_todo_state(const TodoStore& store) {
  std::lock_guard lock(store.mu);
  return store.snapshot;
}

}  // namespace vesk::session
