#include "core/session/todo.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "core/base/json_fields.h"
#include "core/base/json_parser.h"
#include "core/base/json_writer.h"
#include "core/base/text.h"
#include "core/session/conversation_store.h"
#include "core/session/messages.h"
#include "core/session/paths.h"
#include "core/session/state_file.h"

namespace vesk::session {
namespace {

constexpr std::string_view kInvalidRevisionMetadata = "invalid internal todo revision metadata";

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
  // An unknown key is an error rather than ignored, since the next save writes only the three
  // known fields and would drop it.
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

// The number of an id "T<digits>" (canonical or not), or none when it is not "T"
// followed by one or more ASCII digits whose value fits in u64.
std::optional<uint64_t> todo_id_number(std::string_view id) {
  // The size check turns down a bare "T", whose empty digit string would otherwise pass `all_of`.
  if (id.size() < 2 || id[0] != 'T') return std::nullopt;
  const std::string_view digits = id.substr(1);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Only digits are left here, so the failure that remains is overflow: "T18446744073709551615" is
  // the largest id accepted, and one more gives none. Leading zeros pass, "T007" giving 7;
  // `validate_todo_state` refuses that spelling later.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// The pointer refers into the caller's items and lasts only as long as they stay in place.
const TodoItem* find_item(std::span<const TodoItem> items, std::string_view id) {
  for (const TodoItem& item : items) {
    if (item.id == id) return &item;
  }
  return nullptr;
}

}  // namespace

std::string_view todo_status_word(TodoStatus status) {
  switch (status) {
    case TodoStatus::Pending:
      return "pending";
    case TodoStatus::InProgress:
      return "in_progress";
    case TodoStatus::Completed:
      return "completed";
  }
  // Reached only by a value outside the enum; the switch has no default, so that a compiler can
  // warn when a new status is not handled.
  return "pending";
}

std::string_view todo_status_display_name(TodoStatus status) {
  switch (status) {
    case TodoStatus::Pending:
      return "Pending";
    case TodoStatus::InProgress:
      return "InProgress";
    case TodoStatus::Completed:
      return "Completed";
  }
  return "Pending";
}

TodoCounts count_todo_items(const TodoSnapshot& snapshot) {
  TodoCounts counts;
  for (const TodoItem& item : snapshot.items) {
    switch (item.status) {
      case TodoStatus::Pending:
        ++counts.pending;
        break;
      case TodoStatus::InProgress:
        ++counts.in_progress;
        break;
      case TodoStatus::Completed:
        ++counts.completed;
        break;
    }
  }
  return counts;
}

// Checks the shape only: keys, types and status words. Version, limits, ids and content are left
// to `validate_todo_state`, so a snapshot from here must pass through that before it is used.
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
  // The first bad item fails the whole parse; no partial list is returned.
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

// Writes exactly the keys that `parse_todo_snapshot` and `parse_item` accept. As both refuse
// unknown keys, a field added here must be added there too, or the file just written could not be
// read at the next start.
std::string serialize_todo_snapshot(const TodoSnapshot& snapshot) {
  json::OrderedJson items = json::OrderedJson::array();
  for (const TodoItem& item : snapshot.items) {
    json::OrderedJson o = json::OrderedJson::object();
    o["id"] = item.id;
    o["content"] = item.content;
    o["status"] = todo_status_word(item.status);
    items.push_back(std::move(o));
  }
  json::OrderedJson doc = json::OrderedJson::object();
  doc["version"] = snapshot.version;
  doc["revision"] = snapshot.revision;
  doc["next_id"] = snapshot.next_id;
  doc["items"] = std::move(items);
  std::string text = json::dump_pretty(doc);
  text.push_back('\n');
  return text;
}

// Builds a store ready for use, with its path and its fault latch set before anything is read,
// since `commit` needs both. Nothing is written here.
Result<std::shared_ptr<TodoStore>> read_todo_state(const std::filesystem::path& path,
                                                   base::FileOps& ops, base::SecretMask secrets) {
  auto store = std::make_shared<TodoStore>(std::move(secrets));
  store->path = path;
  store->fault = new_persistence_fault_latch();
  auto text = ops.read_file(path.string(), kMaxStateFileBytes);
  if (!text) {
    if (text.error().is_not_found()) return store;
    // The file operation names the file as well: it is named once, here.
    return failf("cannot read todo state {}: {:#}", path_text(path),
                 read_failure_cause(text.error(), path));
  }
  auto snap = parse_todo_snapshot(*text);
  if (!snap) {
    return failf(ErrorKind::Corruption, "cannot parse {}: {}", path_text(path), snap.error());
  }
  // The snapshot enters the store only after validation, so the store starts from a state that
  // `commit` would accept as well.
  if (auto valid = validate_todo_state(*snap); !valid) return fail(std::move(valid.error()));
  store->snapshot = std::move(*snap);
  return store;
}

// Holds the rules for a whole snapshot, applied both to what was read and to what is about to be
// written. It stops at the first breach and changes nothing.
Status validate_todo_state(const TodoSnapshot& snapshot) {
  if (snapshot.version != 1) {
    return failf("unsupported todo file version {}; expected {}", snapshot.version, 1);
  }
  if (snapshot.next_id == 0) return fail("todo next_id must be positive");
  if (snapshot.items.size() > kMaxTodoItems) {
    return failf("todo list contains {} items; maximum is {}", snapshot.items.size(),
                 kMaxTodoItems);
  }
  // An empty list needs no id check, and `next_id` may be any positive number: it can stay high
  // after items are gone.
  if (snapshot.items.empty()) return {};
  std::set<std::string_view> seen;
  uint64_t largest = 0;
  for (const TodoItem& item : snapshot.items) {
    // The set holds views into the snapshot's own ids, which outlive it.
    if (!seen.insert(item.id).second) return failf("duplicate todo id '{}'", item.id);
    const std::optional<uint64_t> number = todo_id_number(item.id);
    if (!number) return failf("invalid todo id '{}'", item.id);
    // Rebuilding the id from its number leaves one spelling per number: "T007" gives 7, then "T7",
    // which differs and is refused. Without this, "T7" and "T007" would pass the duplicate check
    // as two items.
    if (fmt::format("T{}", *number) != item.id) {
      return failf("todo item '{}' has a non-canonical id", item.id);
    }
    auto normalized = validate_todo_content(item.content);
    if (!normalized) return fail(std::move(normalized.error()));
    // Content has to be stored already trimmed; validation reports a difference instead of
    // correcting it.
    if (*normalized != item.content) {
      return failf("todo item '{}' content has surrounding whitespace", item.id);
    }
    largest = std::max(largest, *number);
  }
  // Keeps a new id taken from `next_id` clear of the existing ones: with T1 and T4, a `next_id` of
  // 4 is refused and 5 is accepted. Gaps in the sequence are allowed.
  if (largest >= snapshot.next_id) {
    return failf("todo next_id {} must be greater than existing id sequence {}", snapshot.next_id,
                 largest);
  }
  return {};
}

// Returns the trimmed text, which is what callers should store: `validate_todo_state` refuses
// content that still differs from it. The limit counts bytes after trimming, not characters.
Result<std::string> validate_todo_content(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) return fail("todo item content is required");
  if (trimmed.size() > kMaxTodoContentBytes) {
    return failf("todo item content exceeds {} bytes", kMaxTodoContentBytes);
  }
  for (size_t i = 0; i < trimmed.size();) {
    const auto c = text::decode_char(trimmed, i);
    // Stored as it is, invalid UTF-8 would make todos.json unreadable at the next start.
    if (!c->valid) return fail("todo item content must be valid UTF-8");
    // Refuses the control ranges U+0000 to U+001F and U+007F to U+009F. A newline (U+000A) or a
    // tab inside the text fails here, so an item fills one line in the renderings. The test is on
    // code points, as bytes 0x80 to 0x9F also occur inside ordinary multi-byte characters.
    if (c->code_point < 0x20 || (c->code_point >= 0x7F && c->code_point <= 0x9F)) {
      return fail("todo item content must be a single printable line");
    }
    i += c->length;
  }
  return std::string(trimmed);
}

Status write_todo_state(base::FileOps& ops, const std::filesystem::path& path,
                        const TodoSnapshot& snapshot, PersistenceFault& latch,
                        const base::SecretMask& secrets) {
  return publish_state_file_verified(ops, path, serialize_todo_snapshot(snapshot), latch, secrets);
}

// The count of exceptions in flight is taken at entry because a lock may itself be created during
// unwinding. Entry 1 and exit 1 is then a normal end, while entry 0 and exit 1 means that an
// exception is leaving the holder's scope.
TodoStateLock::TodoStateLock(TodoStore& store)
    : store_(&store), lock_(store.mu), uncaught_at_entry_(std::uncaught_exceptions()) {}

TodoStateLock::~TodoStateLock() {
  // A holder left by an exception may have stopped anywhere between the revision check
  // and the replacement of the snapshot; no later mutation may trust the pair of file
  // and memory copy again.
  if (lock_.owns_lock() && std::uncaught_exceptions() > uncaught_at_entry_) {
    store_->poisoned = true;
  }
}

// Replaces the state as a whole while the caller holds the lock. `next` is stored with the
// revision and `next_id` it carries; neither is advanced here, so the caller sets them beforehand.
Status TodoStateLock::commit(base::FileOps& ops, TodoSnapshot next) {
  if (auto valid = validate_todo_state(next); !valid) return valid;
  // The file comes before memory: when the write reports an error, the snapshot in memory stays
  // the old one, and readers do not see a change that was not confirmed as saved.
  if (auto written = write_todo_state(ops, store_->path, next, *store_->fault, store_->secrets); !written) {
    return written;
  }
  store_->snapshot = std::move(next);
  return {};
}

// The way to obtain the lock for a change: it looks at `poisoned` only once the mutex is held,
// since a previous holder sets the flag under that same mutex.
Result<TodoStateLock> lock_todo_state(TodoStore& store) {
  TodoStateLock lock(store);
  if (!store.poisoned) return lock;
  // Released before the fault is latched, so the latch call runs without the store's mutex.
  lock.lock_.unlock();
  return fail(latch_persistence_fault(*store.fault, store.path,
                                      "todo state lock poisoned by a previous panic; restart the "
                                      "session"));
}

// Takes the mutex only for the copy; the caller then works on a consistent state that may already
// be out of date when it is used.
TodoSnapshot snapshot_todo_state(const TodoStore& store) {
  std::lock_guard lock(store.mu);
  return store.snapshot;
}

Status check_todo_transition_status(std::span<const TodoItem> items,
                                    std::span<const std::string> ids, TodoStatus required,
                                    std::string_view verb) {
  for (const std::string& id : ids) {
    const TodoItem* item = find_item(items, id);
    if (item == nullptr) {
      throw std::logic_error("todo references were validated before checking transitions");
    }
    if (item->status != required) {
      return failf("cannot {} todo item '{}' from status {}", verb, id,
                   todo_status_display_name(item->status));
    }
  }
  return {};
}

// Sets the status without looking at the old one, so `check_todo_transition_status` has to come
// first. An unknown id throws after earlier ids were already changed; working on a copy that is
// later given to `commit` keeps the store out of that. An id given twice does no harm.
void apply_todo_transition(std::span<TodoItem> items, std::span<const std::string> ids,
                           TodoStatus status) {
  for (const std::string& id : ids) {
    auto it = std::find_if(items.begin(), items.end(),
                           [&](const TodoItem& item) { return item.id == id; });
    if (it == items.end()) {
      throw std::logic_error("todo references were validated before applying transitions");
    }
    it->status = status;
  }
}

std::string xml_escape_text(std::string_view text) { return text::xml_escape(text, false); }

// The short form for the conversation: pending and completed items appear only as counts, and just
// the active ones are listed. With nothing pending or active, only the two tags remain.
std::string render_current_todos(const TodoSnapshot& snapshot, std::string_view inspect_tool) {
  const TodoCounts counts = count_todo_items(snapshot);
  std::string out = fmt::format(
      "<current-todos revision=\"{}\" pending=\"{}\" in_progress=\"{}\" completed=\"{}\">",
      snapshot.revision, counts.pending, counts.in_progress, counts.completed);
  // Shown only when work is waiting and none has begun: pending 2 and active 0 gives the hint,
  // pending 2 and active 1 lists the active item instead.
  if (counts.pending > 0 && counts.in_progress == 0) {
    out += fmt::format(
        "\nPending todo items exist, but none are active. Call {} before selecting the next "
        "batch.",
        inspect_tool);
  }
  if (counts.in_progress > 0) {
    out += "\nActive batch:";
    for (const TodoItem& item : snapshot.items) {
      if (item.status != TodoStatus::InProgress) continue;
      out += fmt::format("\n- {}: {}", item.id, xml_escape_text(item.content));
    }
  }
  out += "\n</current-todos>";
  return out;
}

// The counts cover the whole list even when completed items are hidden, so a heading with
// completed="3" can stand above no lines at all.
std::string render_todo_snapshot(const TodoSnapshot& snapshot, bool include_completed) {
  const TodoCounts counts = count_todo_items(snapshot);
  std::string out = fmt::format(
      "<todo-snapshot revision=\"{}\" pending=\"{}\" in_progress=\"{}\" completed=\"{}\">",
      snapshot.revision, counts.pending, counts.in_progress, counts.completed);
  std::vector<std::string> lines;
  for (const TodoItem& item : snapshot.items) {
    if (!include_completed && item.status == TodoStatus::Completed) continue;
    lines.push_back(fmt::format("- [{}] {}: {}", todo_status_word(item.status), item.id,
                                xml_escape_text(item.content)));
  }
  if (lines.empty()) {
    // Tells a list without items from one whose items are all completed and hidden.
    out += snapshot.items.empty() ? "\nNo todo items." : "\nNo non-completed todo items.";
  } else {
    for (const std::string& line : lines) {
      out += "\n";
      out += line;
    }
  }
  out += "\n</todo-snapshot>";
  return out;
}

nlohmann::json todo_result_metadata(uint64_t revision, std::string_view kind) {
  return nlohmann::json{{"todo_revision", revision}, {"todo_state_kind", kind}};
}

// Has three outcomes: a number, an empty optional when the value carries no revision, and an error
// when the key is there but holds something else, such as -1, 2.0, "3" or null. Taking a damaged
// revision for a missing one would make the conversation look older than it is.
Result<std::optional<uint64_t>> read_todo_revision_metadata(const nlohmann::json& value) {
  if (!value.is_object()) return std::optional<uint64_t>();
  const auto meta = value.find("_vesk");
  if (meta == value.end() || !meta->is_object()) return std::optional<uint64_t>();
  const auto revision = meta->find("todo_revision");
  if (revision == meta->end()) return std::optional<uint64_t>();
  if (revision->is_number_unsigned()) return std::optional<uint64_t>(revision->get<uint64_t>());
  // The JSON library keeps a number built from a signed C++ integer as signed even when it is not
  // negative, so such a value needs this second branch.
  if (revision->is_number_integer() && revision->get<int64_t>() >= 0) {
    return std::optional<uint64_t>(static_cast<uint64_t>(revision->get<int64_t>()));
  }
  return fail(std::string(kInvalidRevisionMetadata));
}

// Looks at each message itself and at the direct entries of its content array, no deeper.
// Revisions 3, 5 and 4 give 5, as order plays no part; a conversation without any gives 0.
Result<uint64_t> max_conversation_todo_revision(std::span<const nlohmann::json> messages) {
  uint64_t highest = 0;
  const auto take = [&highest](const nlohmann::json& value) -> Status {
    auto revision = read_todo_revision_metadata(value);
    if (!revision) return fail(std::move(revision.error()));
    if (*revision) highest = std::max(highest, **revision);
    return {};
  };
  for (const nlohmann::json& message : messages) {
    if (auto ok = take(message); !ok) return fail(std::move(ok.error()));
    if (!message.is_object()) continue;
    const auto content = message.find("content");
    if (content == message.end() || !content->is_array()) continue;
    for (const nlohmann::json& block : *content) {
      if (auto ok = take(block); !ok) return fail(std::move(ok.error()));
    }
  }
  return highest;
}

nlohmann::json build_todo_sync_message(const TodoSnapshot& snapshot,
                                       std::string_view inspect_tool) {
  const std::string text = fmt::format(
      "<todo-sync revision=\"{}\">\nThe persisted todo state is newer than the active "
      "conversation. This appended projection is authoritative.\n</todo-sync>\n\n{}",
      snapshot.revision, render_current_todos(snapshot, inspect_tool));
  return todo_sync_message(snapshot.revision, text);
}

// Returns true when a message was appended. Stored 7 against 5 in the conversation appends, 7
// against 7 returns false, and 5 against 7 is an error, because the conversation then speaks of a
// list that the file does not hold. A stored revision of 0 with no metadata in the messages counts
// as equal and adds nothing.
Result<bool> sync_todo_projection(ConversationStore& conversation, const TodoStore& store,
                                  std::string_view inspect_tool,
                                  std::vector<nlohmann::json>& messages) {
  auto conversation_revision = max_conversation_todo_revision(messages);
  if (!conversation_revision) return fail(std::move(conversation_revision.error()));
  // Works on a copy, so the store's mutex is not held during the append below.
  const TodoSnapshot persisted = snapshot_todo_state(store);
  if (persisted.revision < *conversation_revision) {
    return failf(
        "todo conversation revision {} is newer than persisted revision {}; refusing to continue",
        *conversation_revision, persisted.revision);
  }
  if (persisted.revision == *conversation_revision) return false;
  nlohmann::json message = build_todo_sync_message(persisted, inspect_tool);
  // The conversation store comes first: if the append fails, `messages` is left as it was and does
  // not run ahead of what was stored.
  if (auto ok = conversation.append_conversation_line(message, false); !ok) {
    return fail(std::move(ok.error()));
  }
  messages.push_back(std::move(message));
  return true;
}

}  // namespace vesk::session
