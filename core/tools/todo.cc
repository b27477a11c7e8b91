#include "core/tools/todo.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "core/base/json_fields.h"
#include "core/base/redact.h"
#include "core/base/text.h"
#include "core/tools/semantic_capabilities.h"
#include "core/tools/surface.h"
#include "core/tools/tool.h"

namespace vesk::tools {
namespace {

using nlohmann::json;
using session::TodoItem;
using session::TodoSnapshot;
using session::TodoStatus;

// ---- Argument records ----

Result<std::vector<json>> read_list(const vesk::json::FieldReader& f, std::string_view key) {
  const json* v = f.find(key);
  // When find yields no value the list counts as empty, so a caller may leave out the lists it
  // does not use. A value of another type is an error rather than a list of one.
  if (v == nullptr) return std::vector<json>();
  if (!v->is_array()) return fail(vesk::json::invalid_type(*v, "a sequence"));
  return std::vector<json>(v->begin(), v->end());
}

// Builds on read_list and fails at the first element that is not a string, so no partial list gets
// out. Only the JSON type is checked here; unknown and repeated ids are caught later, against the
// locked snapshot.
Result<std::vector<std::string>> read_id_list(const vesk::json::FieldReader& f,
                                              std::string_view key) {
  auto values = read_list(f, key);
  if (!values) return fail(std::move(values.error()));
  std::vector<std::string> ids;
  ids.reserve(values->size());
  for (const json& v : *values) {
    auto id = vesk::json::as_string(v);
    if (!id) return fail(std::move(id.error()));
    ids.push_back(std::move(*id));
  }
  return ids;
}

// One replacement of an item's whole content; the id picks the item and cannot itself be changed.
struct TodoUpdate {
  std::string id;
  std::string content;
};

// The parsed form of a write call, each list in the order the caller gave it. That order decides
// the ids of new items and the order of the lines in the event text.
struct TodoWriteArgs {
  uint64_t base_revision = 0;
  std::vector<std::string> add;  // the contents; a given id is ignored
  std::vector<TodoUpdate> update;
  std::vector<std::string> remove;
};

struct TodoAdvanceArgs {
  uint64_t base_revision = 0;
  std::vector<std::string> complete, activate, pause, reopen;
};

Result<bool> read_todo_read_args(const json& args) {
  const vesk::json::FieldReader f(args, "TodoReadArgs");
  if (auto ok = f.check_object(); !ok) return fail(std::move(ok.error()));
  if (auto ok = f.deny_unknown({"include_completed"}); !ok) return fail(std::move(ok.error()));
  auto include = f.opt_boolean("include_completed");
  if (!include) return fail(std::move(include.error()));
  // Leaving the flag out means false, so completed items are shown only on request.
  return include->value_or(false);
}

// Reads the fields in a fixed order and stops at the first bad one, so a request with several
// mistakes reports just one. Unknown keys are refused, both at the top level and inside each
// entry, so a misspelt key is an error instead of a silently ignored change.
Result<TodoWriteArgs> read_todo_write_args(const json& args) {
  const vesk::json::FieldReader f(args, "TodoWriteArgs");
  if (auto ok = f.check_object(); !ok) return fail(std::move(ok.error()));
  if (auto ok = f.deny_unknown({"base_revision", "add", "update", "remove"}); !ok) {
    return fail(std::move(ok.error()));
  }
  TodoWriteArgs out;
  auto base = f.u64("base_revision");
  if (!base) return fail(std::move(base.error()));
  out.base_revision = *base;
  auto adds = read_list(f, "add");
  if (!adds) return fail(std::move(adds.error()));
  for (const json& entry : *adds) {
    const vesk::json::FieldReader a(entry, "TodoAddArgs");
    if (auto ok = a.check_object(); !ok) return fail(std::move(ok.error()));
    if (auto ok = a.deny_unknown({"content", "id"}); !ok) return fail(std::move(ok.error()));
    auto content = a.string("content");
    if (!content) return fail(std::move(content.error()));
    if (auto id = a.opt_string("id"); !id) return fail(std::move(id.error()));
    out.add.push_back(std::move(*content));
  }
  auto updates = read_list(f, "update");
  if (!updates) return fail(std::move(updates.error()));
  for (const json& entry : *updates) {
    const vesk::json::FieldReader u(entry, "TodoUpdate");
    if (auto ok = u.check_object(); !ok) return fail(std::move(ok.error()));
    if (auto ok = u.deny_unknown({"id", "content"}); !ok) return fail(std::move(ok.error()));
    auto id = u.string("id");
    if (!id) return fail(std::move(id.error()));
    auto content = u.string("content");
    if (!content) return fail(std::move(content.error()));
    out.update.push_back({std::move(*id), std::move(*content)});
  }
  auto removes = read_id_list(f, "remove");
  if (!removes) return fail(std::move(removes.error()));
  out.remove = std::move(*removes);
  return out;
}

Result<TodoAdvanceArgs> read_todo_advance_args(const json& args) {
  const vesk::json::FieldReader f(args, "TodoAdvanceArgs");
  if (auto ok = f.check_object(); !ok) return fail(std::move(ok.error()));
  if (auto ok = f.deny_unknown({"base_revision", "complete", "activate", "pause", "reopen"}); !ok) {
    return fail(std::move(ok.error()));
  }
  TodoAdvanceArgs out;
  auto base = f.u64("base_revision");
  if (!base) return fail(std::move(base.error()));
  out.base_revision = *base;
  // Pairs each JSON key with the field it fills, so one loop handles all four lists. The pointers
  // refer to the local `out`, which stays in place until the loop is done.
  const std::pair<std::string_view, std::vector<std::string>*> lists[] = {
      {"complete", &out.complete},
      {"activate", &out.activate},
      {"pause", &out.pause},
      {"reopen", &out.reopen}};
  for (const auto& [key, target] : lists) {
    auto ids = read_id_list(f, key);
    if (!ids) return fail(std::move(ids.error()));
    *target = std::move(*ids);
  }
  return out;
}

// ---- Results ----

json item_json(const TodoItem& item) {
  return json{{"id", item.id},
              {"content", item.content},
              {"status", session::todo_status_word(item.status)}};
}

// One committed change as the presentation writes it.
json change_json(std::string_view change, std::string_view id) {
  return json{{"change", change}, {"id", id}};
}

// The todo presentation of the `tool_result` event: {"kind": "todo", "data":
// {revision, counts, items, changes}}.
std::shared_ptr<const json> presentation(const TodoSnapshot& snapshot, bool every_item,
                                         json changes) {
  // Counts are taken over the whole snapshot, even when `every_item` is false and `items` lists
  // just those in progress. With 3 pending, 1 in progress and 2 completed, the counts say 3, 1 and
  // 2 while `items` holds one entry.
  const session::TodoCounts counts = session::count_todo_items(snapshot);
  json items = json::array();
  for (const TodoItem& item : snapshot.items) {
    if (every_item || item.status == TodoStatus::InProgress) items.push_back(item_json(item));
  }
  json data{{"revision", snapshot.revision},
            {"counts",
             {{"pending", counts.pending},
              {"in_progress", counts.in_progress},
              {"completed", counts.completed}}},
            {"items", std::move(items)},
            {"changes", std::move(changes)}};
  return std::make_shared<const json>(json{{"kind", "todo"}, {"data", std::move(data)}});
}

ToolOutput todo_output(std::string text, const TodoSnapshot& snapshot, std::string_view kind,
                       bool every_item, json changes) {
  // Text, metadata and payload are all made from the same snapshot, so the revision in each
  // agrees. For a mutation this must be the snapshot after its revision was raised.
  ToolOutput out;
  out.text = std::move(text);
  out.metadata =
      std::make_shared<const json>(session::todo_result_metadata(snapshot.revision, kind));
  out.payload = presentation(snapshot, every_item, std::move(changes));
  out.success = true;
  return out;
}

Result<std::shared_ptr<session::TodoStore>> require_store(const ToolContext& ctx) {
  if (!ctx.todos) return fail("todo state is not available in this session");
  return ctx.todos;
}

// What a mutation holds once its preconditions passed: the store's lock and the name
// of the inspect tool its texts point to.
struct TodoMutation {
  // Kept by the tool function until it returns, so checking, editing and committing all happen
  // against the state whose revision was compared.
  session::TodoStateLock lock;
  std::string inspect_tool;
};

// The steps every mutation starts with: the inspect provider (looked up before anything
// changes, so a call refused for want of one never leaves a committed revision that its
// result does not report), the session's fault, the store's lock, and the revision the
// caller read.
Result<TodoMutation> begin_todo_mutation(const ToolContext& ctx, uint64_t base_revision) {
  auto store = require_store(ctx);
  if (!store) return fail(std::move(store.error()));
  auto inspect = require_todo_inspect_provider(ctx);
  if (!inspect) return fail(std::move(inspect.error()));
  if (auto ok = session::check_persistence_fault(*(*store)->fault); !ok) {
    return fail(std::move(ok.error()));
  }
  auto lock = session::lock_todo_state(**store);
  if (!lock) return fail(std::move(lock.error()));
  // Compared after the lock is taken; a comparison made earlier could be outdated by another
  // mutation before the commit. Equality is required, so a revision ahead of the store is refused
  // as well. With the store at 7 and a caller that read 6, the message says expected 7, got 6.
  if (lock->snapshot().revision != base_revision) {
    return failf("stale todo revision: expected {}, got {}; read the current todo state and retry",
                 lock->snapshot().revision, base_revision);
  }
  return TodoMutation{std::move(*lock), std::move(*inspect)};
}

// The result of a committed mutation: `event` (the opening tag and the change lines)
// closed and followed by the current todos, or the short form when that is too long.
ToolOutput mutation_output(std::string event, const TodoSnapshot& next, std::string_view kind,
                           const std::string& inspect_tool, const ToolContext& ctx, json changes) {
  // The event arrives with its opening tag still open, and is closed here so both kinds of
  // mutation end alike. The size check then covers the event and the current list together, not
  // the event alone.
  event += "\n</todo-event>\n\n";
  event += session::render_current_todos(next, inspect_tool);
  return todo_output(todo_result_size_fallback(std::move(event), next, kind, inspect_tool,
                                               ctx.settings.tool_result_max_bytes),
                     next, kind, false, std::move(changes));
}

// Raises the revision of `next` by one, then validates, publishes and installs it.
Status finish_todo_mutation(session::TodoStateLock& lock, const ToolContext& ctx,
                            TodoSnapshot& next) {
  // Tested before the increment, because an unsigned revision at its maximum would wrap to 0 and
  // could then match an old base_revision. `next` is changed in place so that the caller can print
  // the new revision afterwards.
  if (next.revision == std::numeric_limits<uint64_t>::max()) return fail("todo revision overflow");
  ++next.revision;
  return lock.commit(file_ops_of(ctx), next);
}

// The result points into `snapshot.items`, so it is valid only until that vector grows or loses an
// element. The callers use it in their checking loops, before the draft's items are added or
// erased.
const TodoItem* find_item(const TodoSnapshot& snapshot, std::string_view id) {
  for (const TodoItem& item : snapshot.items) {
    if (item.id == id) return &item;
  }
  return nullptr;
}

}  // namespace

Result<std::string> require_todo_inspect_provider(const ToolContext& ctx) {
  if (ctx.capabilities) {
    // Only the primary tool of the binding is used. Missing capabilities and a missing binding end
    // in the same error.
    if (const CapabilityBinding* b = ctx.capabilities->find(SemanticCapability::TodoInspect)) {
      return b->primary.tool;
    }
  }
  return fail("todo mutation tools require a resolved TodoInspect provider");
}

std::string todo_result_size_fallback(std::string detailed, const TodoSnapshot& snapshot,
                                      std::string_view kind, std::string_view inspect_tool,
                                      uint64_t limit) {
  // The limit is inclusive and counts bytes: with a limit of 100, a text of 100 bytes is returned
  // unchanged and one of 101 is replaced. The replacement keeps the revision and counts, so the
  // reader still learns which state the call produced.
  if (detailed.size() <= limit) return detailed;
  const session::TodoCounts counts = session::count_todo_items(snapshot);
  return fmt::format(
      "<todo-event revision=\"{0}\" kind=\"{1}\">\nThe detailed event exceeded the conversation "
      "result limit. Call {2} for the current list.\n</todo-event>\n\n<current-todos "
      "revision=\"{0}\" pending=\"{3}\" in_progress=\"{4}\" completed=\"{5}\">\nCall {2} to "
      "inspect the active batch.\n</current-todos>",
      snapshot.revision, kind, inspect_tool, counts.pending, counts.in_progress, counts.completed);
}

Result<ToolOutput> todo_read_tool(const json& args, const ToolContext& ctx) {
  auto include_completed = read_todo_read_args(args);
  if (!include_completed) return fail(std::move(include_completed.error()));
  auto store = require_store(ctx);
  if (!store) return fail(std::move(store.error()));
  // Works on its own copy, so rendering needs no lock held here. Reading asks for neither an
  // inspect provider nor a fault check, both of which a mutation requires. The include_completed
  // flag affects the text alone; the presentation lists every item either way.
  const TodoSnapshot snapshot = session::snapshot_todo_state(**store);
  return todo_output(session::render_todo_snapshot(snapshot, *include_completed), snapshot,
                     "snapshot", true, json::array());
}

// Runs in two passes over the draft: the first validates the request against the list as it stood,
// the second applies adds, then updates, then removals. The event lines and the JSON changes are
// collected during the second pass and used only once the commit has succeeded.
Result<ToolOutput> todo_write_tool(const json& args, const ToolContext& ctx) {
  auto request = read_todo_write_args(args);
  if (!request) return fail(std::move(request.error()));
  // The list is kept in the session's `todos.json`: a key in the model's text is masked
  // before the contents are checked, so the file and the memory copy hold the same text.
  const base::SecretMask& secrets = ctx.settings.secrets;
  for (std::string& content : request->add) content = secrets.mask(content);
  for (TodoUpdate& u : request->update) u.content = secrets.mask(u.content);
  auto mutation = begin_todo_mutation(ctx, request->base_revision);
  if (!mutation) return fail(std::move(mutation.error()));
  session::TodoStateLock& lock = mutation->lock;

  // The limit applies to the three lists together: 100 adds and 28 removals make 128 and pass, one
  // more is refused. Since the lock step comes first, a stale revision is reported ahead of an
  // empty or oversized request.
  const size_t change_count = request->add.size() + request->update.size() + request->remove.size();
  if (change_count == 0) return fail("todo update must contain at least one change");
  if (change_count > kMaxTodoChangesPerCall) {
    return failf("todo update contains {} changes; maximum is {}", change_count,
                 kMaxTodoChangesPerCall);
  }

  TodoSnapshot next = lock.snapshot();
  // Shared by updates and removals, so an id named in both lists is refused just like one repeated
  // within a list. The set holds views into the request's strings, which must therefore stay
  // unmodified while it is in use.
  std::set<std::string_view> touched;
  std::vector<std::string> update_contents;
  for (const TodoUpdate& u : request->update) {
    if (find_item(next, u.id) == nullptr) return failf("unknown todo item '{}'", u.id);
    if (!touched.insert(u.id).second) {
      return failf("todo item '{}' is changed more than once in one update", u.id);
    }
    // Blank content is caught here, ahead of the general content check, so that the message can
    // name the item.
    if (text::trim(u.content).empty()) {
      return failf("todo update for '{}' must provide replacement content", u.id);
    }
    auto content = session::validate_todo_content(u.content);
    if (!content) return fail(std::move(content.error()));
    // One entry is pushed per update, or the call fails, so `update_contents[i]` belongs to
    // `request->update[i]`. The applying loop below depends on this pairing.
    update_contents.push_back(std::move(*content));
  }
  for (const std::string& id : request->remove) {
    const TodoItem* item = find_item(next, id);
    if (item == nullptr) return failf("unknown todo item '{}'", id);
    if (!touched.insert(id).second) {
      return failf("todo item '{}' is changed more than once in one update", id);
    }
    // Pending and completed items may be removed directly. Work in progress has to leave that
    // status in an earlier call, since this one cannot change statuses.
    if (item->status == TodoStatus::InProgress) {
      return failf("active todo item '{}' must be paused or completed before removal", id);
    }
  }
  std::vector<std::string> add_contents;
  for (const std::string& raw : request->add) {
    auto content = session::validate_todo_content(raw);
    if (!content) return fail(std::move(content.error()));
    add_contents.push_back(std::move(*content));
  }
  // Adding before subtracting keeps the unsigned sum from wrapping, because the removals are
  // distinct ids already found in the list. Only the final size counts: 10 items with 2 adds and 3
  // removals give 9, and a full list may swap items one for one.
  if (next.items.size() + add_contents.size() - request->remove.size() > session::kMaxTodoItems) {
    return failf("todo list cannot exceed {} items", session::kMaxTodoItems);
  }

  json changes = json::array();
  std::vector<std::string> lines;
  for (std::string& content : add_contents) {
    if (next.next_id == std::numeric_limits<uint64_t>::max()) {
      return fail("todo id sequence overflow");
    }
    // With next_id at 7 the item becomes T7 and the counter moves to 8. Removing an item does not
    // lower the counter, so its id is not handed out again.
    TodoItem item{fmt::format("T{}", next.next_id), std::move(content), TodoStatus::Pending};
    ++next.next_id;
    // Built before `item` is moved into the list, as is the JSON entry. The text line is escaped
    // because it sits inside the event tags, while the JSON keeps the content as stored.
    lines.push_back(fmt::format("- added {} [{}]: {}", item.id,
                                session::todo_status_word(item.status),
                                session::xml_escape_text(item.content)));
    changes.push_back(json{{"change", "added"}, {"item", item_json(item)}});
    next.items.push_back(std::move(item));
  }
  for (size_t i = 0; i < request->update.size(); ++i) {
    const std::string& id = request->update[i].id;
    // The result is dereferenced without an end check: the first pass found this id, adds only
    // append, and removals have not run yet.
    auto it = std::find_if(next.items.begin(), next.items.end(),
                           [&](const TodoItem& item) { return item.id == id; });
    if (it->status == TodoStatus::Completed) {
      return failf("completed todo item '{}' must be reopened before editing", id);
    }
    // Compares the validated text with the stored one, so an update that leaves the item as it was
    // is refused instead of using up a revision. As this is still before the commit, the adds
    // already made to the draft are dropped with it.
    if (it->content == update_contents[i]) return failf("todo update for '{}' is a no-op", id);
    it->content = update_contents[i];
    lines.push_back(fmt::format("- updated {}: {}", id, session::xml_escape_text(it->content)));
    changes.push_back(json{{"change", "updated"}, {"id", id}, {"content", it->content}});
  }
  for (const std::string& id : request->remove) {
    std::erase_if(next.items, [&](const TodoItem& item) { return item.id == id; });
    lines.push_back(fmt::format("- removed {}", id));
    changes.push_back(change_json("removed", id));
  }

  // The event text is written after this call because it needs the raised revision, and so that
  // success is reported only for a committed change.
  if (auto ok = finish_todo_mutation(lock, ctx, next); !ok) return fail(std::move(ok.error()));

  std::string text = fmt::format("<todo-event revision=\"{}\" kind=\"structure\">", next.revision);
  for (const std::string& line : lines) {
    text += "\n";
    text += line;
  }
  return mutation_output(std::move(text), next, "structure", mutation->inspect_tool, ctx,
                         std::move(changes));
}

// Checks every transition against the statuses at the start of the call, then applies them all. A
// chain such as reopening and activating the same item thus takes two calls.
Result<ToolOutput> todo_advance_tool(const json& args, const ToolContext& ctx) {
  auto request = read_todo_advance_args(args);
  if (!request) return fail(std::move(request.error()));
  auto mutation = begin_todo_mutation(ctx, request->base_revision);
  if (!mutation) return fail(std::move(mutation.error()));
  session::TodoStateLock& lock = mutation->lock;

  const size_t count = request->complete.size() + request->activate.size() + request->pause.size() +
                       request->reopen.size();
  if (count == 0) return fail("todo progress update must contain at least one transition");
  if (count > kMaxTodoChangesPerCall) {
    return failf("todo progress update contains {} transitions; maximum is {}", count,
                 kMaxTodoChangesPerCall);
  }

  TodoSnapshot next = lock.snapshot();
  // Spans all four lists, so an item makes at most one transition per call. This also makes the
  // order in which the lists are applied irrelevant to the final statuses.
  std::set<std::string_view> seen;
  for (const auto* list :
       {&request->complete, &request->activate, &request->pause, &request->reopen}) {
    for (const std::string& id : *list) {
      if (!seen.insert(id).second) {
        return failf("todo item '{}' is transitioned more than once in one update", id);
      }
      if (find_item(next, id) == nullptr) return failf("unknown todo item '{}'", id);
    }
  }
  std::vector<std::string> completed_from_pending;
  for (const std::string& id : request->complete) {
    const TodoItem* item = find_item(next, id);
    if (item->status == TodoStatus::Completed) {
      return failf("todo item '{}' is already completed", id);
    }
    // A pending item may be completed without being activated first. Its id is remembered now
    // because the old status is gone once the transitions are applied.
    if (item->status == TodoStatus::Pending) completed_from_pending.push_back(id);
  }
  // Completion accepts two starting statuses and is checked by hand above; each of the other three
  // transitions has a single one, passed here with the word for its message.
  if (auto ok = session::check_todo_transition_status(next.items, request->activate,
                                                      TodoStatus::Pending, "activate");
      !ok) {
    return fail(std::move(ok.error()));
  }
  if (auto ok = session::check_todo_transition_status(next.items, request->pause,
                                                      TodoStatus::InProgress, "pause");
      !ok) {
    return fail(std::move(ok.error()));
  }
  if (auto ok = session::check_todo_transition_status(next.items, request->reopen,
                                                      TodoStatus::Completed, "reopen");
      !ok) {
    return fail(std::move(ok.error()));
  }
  session::apply_todo_transition(next.items, request->complete, TodoStatus::Completed);
  session::apply_todo_transition(next.items, request->activate, TodoStatus::InProgress);
  session::apply_todo_transition(next.items, request->pause, TodoStatus::Pending);
  session::apply_todo_transition(next.items, request->reopen, TodoStatus::Pending);

  if (auto ok = finish_todo_mutation(lock, ctx, next); !ok) return fail(std::move(ok.error()));

  std::vector<std::string> activated = request->activate;
  // Items completed straight from pending are reported as activated too, so the event shows the
  // step they skipped. Completing T1 (pending) and T2 (in progress) gives "Completed: T1, T2" and
  // "Activated: T1", with T1 in two entries of `changes`.
  activated.insert(activated.end(), completed_from_pending.begin(), completed_from_pending.end());
  const std::pair<std::string_view, const std::vector<std::string>*> sections[] = {
      {"Completed", &request->complete},
      {"Activated", &activated},
      {"Paused", &request->pause},
      {"Reopened", &request->reopen}};
  std::string text = fmt::format("<todo-event revision=\"{}\" kind=\"progress\">", next.revision);
  json changes = json::array();
  for (const auto& [label, ids] : sections) {
    if (ids->empty()) continue;
    text += fmt::format("\n{}: ", label);
    for (size_t i = 0; i < ids->size(); ++i) {
      if (i > 0) text += ", ";
      text += (*ids)[i];
      // The lowercased label serves as the change word, so "Paused" in the text is "paused" in the
      // JSON. Rewording a label would change the presentation data as well.
      changes.push_back(change_json(text::ascii_lower(label), (*ids)[i]));
    }
  }
  return mutation_output(std::move(text), next, "progress", mutation->inspect_tool, ctx,
                         std::move(changes));
}

}  // namespace vesk::tools
