// The conversation store: the only writer of a session's `conversation.jsonl`, and
// the reader that the turn loop and compaction load the conversation through.
//
// Messages are indexed from 0, one per non-blank line of the file. The store keeps
// the parsed messages from some start index to the end of the file in memory, so
// that reloading the active conversation at every turn touches no file.
//
// Locks: the append lock (FIFO-fair) is held for a whole append and for a whole load
// that reads the file; the cache lock (read-write, a waiting writer first) guards the cached
// messages. The
// append lock is always taken before the cache lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/fileops.h"
#include "core/base/redact.h"
#include "core/session/jsonl.h"
#include "core/session/stored_message.h"

namespace vesk::session {

using Json = nlohmann::json;

class ConversationStore {
 public:
  // A store of the file at `path` with an empty cache. Nothing is read or created.
  // `secrets` are masked in every message appended (in the file and in the cache).
  // Appends go through `ops` (tests pass a failing fake); null means the real one.
  ConversationStore(std::string path, base::SecretMask secrets,
                    std::shared_ptr<base::FileOps> ops = nullptr);

  // Copies are handles on the same store.
  ConversationStore(const ConversationStore&) = default;
  ConversationStore& operator=(const ConversationStore&) = default;

  const std::string& path() const;
  // The file operations every read and write of the file goes through.
  base::FileOps& file_ops() const;

  // Writes `message` as one compact line with its keys in byte order and appends it,
  // syncing the file when `sync` is set. On success a loaded cache grows by the
  // message. On failure the error of the appender is returned and the cache is
  // dropped, since part or all of the line may have reached the file; the next load
  // reads the file again.
  Status append_conversation_line(const Json& message, bool sync);

  // Appends the injected notice {"content": text, "internal": true, "role": "user"}.
  Status append_user_message(std::string_view text);

  // The messages from index `start` to the end of the file, in order. Served from
  // the cache when it covers `start`, else read from the file, every line checked.
  // Errors: the file cannot be opened or read, a complete line is not valid UTF-8, a
  // complete line does not parse ("invalid JSONL in {} at line {}: {}"), or `start`
  // is past the end ("conversation start index {} exceeds history length {}"). A
  // torn last line (no "\n") that does not parse is treated as absent.
  Result<std::vector<Json>> load_conversation(size_t start) const;
  // The same messages as the shared values the cache holds: no message is copied.
  Result<MessageList> load_messages(size_t start) const;

  // Whether a line this store appended (in this process) holds a "tool_result" block
  // whose `_vesk` object has this `plan_transaction_id`; likewise a message whose own
  // `_vesk` object has it (a plan transition).
  bool appended_plan_result(std::string_view transaction_id) const;
  bool appended_plan_transition(std::string_view transaction_id) const;

  // A copy of the last message whose `role` is `role`: searched in the cache from its
  // end, else (no cache, or no such message in it) in the whole file, by the rules and
  // with the errors of load_conversation. Nothing when there is no such message.
  Result<std::optional<Json>> last_message_with_role(std::string_view role) const;

  // Follows a new start of the active conversation: a cache that starts before
  // `start` drops its messages before it (at most all it holds) and starts there.
  // A cache that starts at or after `start`, or no cache, is left alone.
  void move_cache_start(size_t start);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// One line of a JSON-lines file as scan_jsonl_file hands it over.
struct JsonlLine {
  uint64_t number = 0;     // from 1; every line counts, blank or not
  std::string_view bytes;  // without its "\n"
  bool terminated = true;  // false for a last line that has no "\n"
};

// Bytes that stay readable after `JsonlLine::bytes`, so a SIMD parser can read a line
// in place.
inline constexpr size_t kJsonlLinePadding = 64;

// Reads the file sequentially in large chunks through `ops` and calls `visit` for
// every line, stopping at the first error `visit` returns. The bytes are valid only
// during the call. The file is opened without waiting and without following a link,
// and read only when it is a regular file. Errors: the file cannot be opened or read
// (errno kept), "failed to read {path}: not a regular file", "failed to read {path}:
// not a regular file (a symbolic link)", "failed to read {path}: line {n} is longer than {}
// bytes" (kind Corruption; kMaxJsonlLineBytes), or `visit`'s error.
Status scan_jsonl_file(base::FileOps& ops, const std::string& path,
                       const std::function<Status(const JsonlLine&)>& visit);

// True when the line holds nothing but white space (a line without a message).
bool is_blank_line(std::string_view line);

}  // namespace vesk::session
