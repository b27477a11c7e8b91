// The session's todo list: the revisioned TodoSnapshot, its file `todos.json`, the
// store that holds the current snapshot under the todo state lock, the renderings the
// todo tools and the conversation share, and the projection that keeps the
// conversation's view of the list in step with the file.
//
// The file is the authority: a mutation validates the new snapshot, publishes it
// through the verified state-file publisher and only then replaces the memory copy,
// all while holding the store's lock. The revision counts committed mutations; tool
// results and sync messages in the conversation carry it under `_vesk`, which is how
// the conversation and the file are compared at every turn start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/base/fileops.h"
#include "core/base/redact.h"
#include "core/session/state_file.h"

namespace vesk::session {

class ConversationStore;

// Values 0, 1, 2 in this order.
enum class TodoStatus : uint8_t { Pending, InProgress, Completed };

// "pending", "in_progress", "completed": the word in JSON and in tool texts.
std::string_view todo_status_word(TodoStatus status);
// "Pending", "InProgress", "Completed": the name transition errors show.
std::string_view todo_status_display_name(TodoStatus status);

inline constexpr size_t kMaxTodoItems = 256;
inline constexpr size_t kMaxTodoContentBytes = 1024;

struct TodoItem {
  std::string id{};
  std::string content{};
  TodoStatus status = TodoStatus::Pending;
  bool operator==(const TodoItem&) const = default;
};

struct TodoSnapshot {
  uint32_t version = 1;
  uint64_t revision = 0;  // 0 for a list never written; +1 per committed mutation
  uint64_t next_id = 1;   // the number the next added item gets; only grows
  std::vector<TodoItem> items{};
  bool operator==(const TodoSnapshot&) const = default;
};

// Items per status.
struct TodoCounts {
  uint64_t pending = 0;
  uint64_t in_progress = 0;
  uint64_t completed = 0;
};
TodoCounts count_todo_items(const TodoSnapshot& snapshot);

struct TodoStore {
  explicit TodoStore(base::SecretMask masked) : secrets(std::move(masked)) {}

  std::filesystem::path path{};
  // Start-up replaces the store's own latch with the session's before sharing it.
  PersistenceFaultLatch fault;
  // Masked in the file.
  const base::SecretMask secrets;
  // The todo state lock; guards `snapshot` and `poisoned`.
  mutable std::mutex mu;
  TodoSnapshot snapshot;
  // Set when a holder of the lock was abandoned by an exception in the middle of a
  // mutation; later mutations latch the persistence fault instead of running.
  bool poisoned = false;
};

// Parses the text of `todos.json`: an object with exactly `version`, `revision`,
// `next_id` and `items` (items objects with exactly `id`, `content`, `status`). Errors
// carry the JSON reader's message. The list invariants are not checked here.
Result<TodoSnapshot> parse_todo_snapshot(std::string_view text);

// The file form: pretty JSON with a two-space indent, the members in declared order,
// and one final line feed.
std::string serialize_todo_snapshot(const TodoSnapshot& snapshot);

// Reads and validates `todos.json` at `path` into a new store with a fresh latch, which
// masks `secrets` in the file. A missing file gives the empty snapshot (the file is not
// created). Errors: "cannot read todo state {path}: {error}", "cannot parse {path}:
// {error}", or the validation message unchanged.
Result<std::shared_ptr<TodoStore>> read_todo_state(const std::filesystem::path& path,
                                                   base::FileOps& ops, base::SecretMask secrets);

// Checks the list invariants, stopping at the first failure: "unsupported todo file
// version {}; expected 1", "todo next_id must be positive", "todo list contains {}
// items; maximum is 256", "duplicate todo id '{}'", "invalid todo id '{}'", "todo item
// '{}' has a non-canonical id", the content rule's message, "todo item '{}' content has
// surrounding whitespace", "todo next_id {} must be greater than existing id sequence {}".
Status validate_todo_state(const TodoSnapshot& snapshot);

// The content trimmed of Unicode white space, or "todo item content is required",
// "todo item content exceeds 1024 bytes", "todo item content must be a single
// printable line".
Result<std::string> validate_todo_content(std::string_view text);

// Publishes the file form of `snapshot` at `path` through the verified publisher,
// `secrets` masked; its error is returned unchanged (a refusal while `latch` is set
// included).
Status write_todo_state(base::FileOps& ops, const std::filesystem::path& path,
                        const TodoSnapshot& snapshot, PersistenceFault& latch,
                        const base::SecretMask& secrets);

// A held todo state lock of a store that was not poisoned. An exception that unwinds
// through the holder marks the store poisoned.
class TodoStateLock {
 public:
  TodoStateLock(TodoStateLock&& other) noexcept = default;
  TodoStateLock& operator=(TodoStateLock&&) = delete;
  ~TodoStateLock();

  // The committed snapshot.
  const TodoSnapshot& snapshot() const { return store_->snapshot; }

  // Validates `next`, publishes it and, only when that succeeded, makes it the store's
  // snapshot. Errors: validate_todo_state's or write_todo_state's; the store keeps
  // its previous snapshot.
  Status commit(base::FileOps& ops, TodoSnapshot next);

 private:
  friend Result<TodoStateLock> lock_todo_state(TodoStore& store);
  explicit TodoStateLock(TodoStore& store);

  TodoStore* store_;
  std::unique_lock<std::mutex> lock_;
  int uncaught_at_entry_;
};

// Takes the store's lock for a mutation. A poisoned store latches the session's fault
// with the path and "todo state lock poisoned by a previous panic; restart the session"
// (unless a fault is latched already) and fails with the latched fault's error.
Result<TodoStateLock> lock_todo_state(TodoStore& store);

// A copy of the current snapshot, taken under the lock; works on a poisoned store.
TodoSnapshot snapshot_todo_state(const TodoStore& store);

// Every id in `ids` must name an item of `items` whose status is `required`, else
// "cannot {verb} todo item '{id}' from status {display name}". The ids must exist.
Status check_todo_transition_status(std::span<const TodoItem> items,
                                    std::span<const std::string> ids, TodoStatus required,
                                    std::string_view verb);

// Sets the status of every item named in `ids` (which must exist) to `status`.
void apply_todo_transition(std::span<TodoItem> items, std::span<const std::string> ids,
                           TodoStatus status);

// ---- Renderings shared by the todo tools, the sync message and the session views ----

// "&" -> "&amp;", "<" -> "&lt;", ">" -> "&gt;"; double quotes stay.
std::string xml_escape_text(std::string_view text);

// The <current-todos ...> block: counts, the pending hint naming `inspect_tool` when
// nothing is active, and the active batch.
std::string render_current_todos(const TodoSnapshot& snapshot, std::string_view inspect_tool);

// The <todo-snapshot ...> block listing the items (completed ones only when asked).
std::string render_todo_snapshot(const TodoSnapshot& snapshot, bool include_completed);

// {"todo_revision": revision, "todo_state_kind": kind}: the `_vesk` object of a todo
// result ("snapshot", "structure", "progress") or of a sync message ("sync").
nlohmann::json todo_result_metadata(uint64_t revision, std::string_view kind);

// ---- The conversation's projection of the list ----

// The `_vesk.todo_revision` of one message or content block: none when the value is
// not an object, has no `_vesk` object or no `todo_revision` in it; the revision when it
// is an integer in u64; else the error "invalid internal todo revision metadata".
Result<std::optional<uint64_t>> read_todo_revision_metadata(const nlohmann::json& value);

// The highest revision on the messages and on the blocks of list contents (0 when none),
// or the first error of read_todo_revision_metadata.
Result<uint64_t> max_conversation_todo_revision(std::span<const nlohmann::json> messages);

// The user message declaring the persisted list authoritative: a <todo-sync> block with
// the snapshot's revision, then render_current_todos, tagged with `_vesk` "sync".
nlohmann::json build_todo_sync_message(const TodoSnapshot& snapshot, std::string_view inspect_tool);

// Brings the active conversation `messages` up to the persisted revision of `store`:
// nothing when they agree; a sync message appended to `conversation` and then pushed
// onto `messages` when the file is newer. Returns whether it appended. Errors: the
// metadata error; "todo conversation revision {} is newer than persisted revision {};
// refusing to continue"; the store's append error (`messages` then unchanged).
Result<bool> sync_todo_projection(ConversationStore& conversation, const TodoStore& store,
                                  std::string_view inspect_tool,
                                  std::vector<nlohmann::json>& messages);

}  // namespace vesk::session
