// The session's todo store: the path of `todos.json`, the session's persistence-fault
// latch and the current TodoSnapshot under the todo state lock.
//
// Minimal stand-in until the todo tools land: reading at start-up is complete (missing
// file, read and parse errors, the record's strict form), the invariant checks of the
// snapshot are not made yet, and nothing writes the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/fileops.h"
#include "core/session/state_file.h"

namespace vesk::session {

enum class TodoStatus : uint8_t { Pending, InProgress, Completed };

struct TodoItem {
  std::string id{};
  std::string content{};
  TodoStatus status = TodoStatus::Pending;
  bool operator==(const TodoItem&) const = default;
};

struct TodoSnapshot {
  uint32_t version = 1;
  uint64_t revision = 0;  // 0 for a list never written
  uint64_t next_id = 1;
  std::vector<TodoItem> items{};
  bool operator==(const TodoSnapshot&) const = default;
};

struct TodoStore {
  std::filesystem::path path{};
  // Start-up replaces the store's own latch with the session's before sharing it.
  PersistenceFaultLatch fault;
  // The todo state lock; guards `snapshot`.
  mutable std::mutex mu;
  TodoSnapshot snapshot;
};

// Parses the text of `todos.json`: an object with exactly `version`, `revision`,
// `next_id` and `items` (items objects with exactly `id`, `content`, `status`). Errors
// carry the JSON reader's message.
Result<TodoSnapshot> parse_todo_snapshot(std::string_view text);

// Reads `todos.json` at `path` into a new store with a fresh latch. A missing file
// gives the empty snapshot (the file is not created). Errors: "cannot read todo state
// {path}: {error}", "cannot parse {path}: {error}".
Result<std::shared_ptr<TodoStore>> read_todo_state(const std::filesystem::path& path,
                                                   base::FileOps& ops);

// A copy of the current snapshot, taken under the todo state lock.
TodoSnapshot snapshot_todo_state(const TodoStore& store);

}  // namespace vesk::session
