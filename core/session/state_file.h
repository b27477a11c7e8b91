// The state-file publisher: whole documents (session.json, stats.json, todos.json,
// plan files, the compaction projection, rollback restores) are replaced, never
// edited in place. The new content goes to a fresh temporary file beside the
// target (".<name>.tmp-<pid>-<n>", created exclusively), is written and fsynced,
// renamed over the target, and the rename is made durable by syncing the
// directory. A reader sees the old or the new content, never a mixture.
//
// The persistence-fault latch records the first verified publish whose content
// reached its place but could not be proven durable; from then on every state
// change of the session refuses to run until the session is restarted.
//
// All file work goes through base::FileOps so tests can fail any step. Nothing
// here locks a target: each state file has one owner that serialises its writes.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/async/oneshot.h"
#include "core/base/error.h"
#include "core/base/fileops.h"
#include "core/base/redact.h"
#include "core/session/paths.h"

namespace vesk::async {
class BlockingPool;
}

namespace vesk::session {

// The longest state file read back (session.json, stats.json, todos.json, summary.txt,
// context-state.json, plan files and the plan journal). Each is a small document; a
// larger file is damaged or planted, and holding it could exhaust memory (a sparse file
// of any size costs nothing on disk).
inline constexpr size_t kMaxStateFileBytes = size_t{64} << 20;

// The result of the atomic core.
struct PublishOutcome {
  enum class Kind {
    Failed,             // the target was not replaced; `error` says why
    PublishedUnsynced,  // renamed into place, but the directory sync failed (`error`)
    Published,          // renamed into place and the directory synced
  };
  Kind kind = Kind::Failed;
  std::optional<Error> error;  // set unless kind == Published

  static PublishOutcome failed(Error e) { return {Kind::Failed, std::move(e)}; }
  static PublishOutcome published_unsynced(Error e) {
    return {Kind::PublishedUnsynced, std::move(e)};
  }
  static PublishOutcome published() { return {Kind::Published, std::nullopt}; }
};

// The owner and group a published file is given where the writer may.
struct FileOwner {
  uid_t uid = 0;
  gid_t gid = 0;
};

// Writes `bytes` to `target` atomically. Missing parent directories are created
// with `dir_mode` (before the umask). Without `file_mode` the file gets 0666 less
// the umask; with it, exactly `file_mode`. With `owner` the file is given that owner
// and group before its mode is set, as far as the writer may (an unprivileged one
// keeps at most a group it belongs to); the file is this process's otherwise. Errors
// of the file operations are
// returned unchanged; path problems give "state path has no parent: {}",
// "state path has an empty parent: {}" or "invalid state path: {}". After Failed
// the target is untouched and the temporary file removed.
PublishOutcome publish_state_file_atomic(base::FileOps& ops, const std::filesystem::path& target,
                                         std::string_view bytes,
                                         std::optional<mode_t> file_mode = std::nullopt,
                                         mode_t dir_mode = kPrivateDirMode,
                                         std::optional<FileOwner> owner = std::nullopt);

// Syncs the directory holding `path` (EINVAL/EOPNOTSUPP count as success).
// Error: "state path has no parent: {}" or the operating system's error.
Status sync_parent_dir(base::FileOps& ops, const std::filesystem::path& path);

// The session's state files are written by the forms below, each of which masks
// `secrets` in what it writes (as plain text and inside JSON strings), so that no state
// file can forget the mask. The atomic core above and the rollback restore write the
// bytes as given: they also write the user's own files.

// The plain form for files the session can survive losing (session.json,
// stats.json, the capability snapshot). Every failure is returned; an unsynced
// rename gives "content was published but the directory sync failed; do not
// retry from the previous state" with the sync error as its cause.
Status publish_state_file(base::FileOps& ops, const std::filesystem::path& target,
                          std::string_view bytes, const base::SecretMask& secrets);

// `text` followed by one "\n" through publish_state_file (JSON state documents).
// Callers on an event loop run this on the blocking pool.
Status publish_state_text(base::FileOps& ops, const std::filesystem::path& target,
                          std::string_view text, const base::SecretMask& secrets);

// `text` and one "\n" replace `target` atomically (temporary file and rename, so a
// reader still sees the old or the new content, never a mixture), but nothing is
// synced: after a power loss the file may hold the old content, or be empty. For
// state the session can survive losing that it rewrites often (the statistics
// between the round trips of a turn), made durable later with sync_state_file.
Status publish_state_text_unsynced(base::FileOps& ops, const std::filesystem::path& target,
                                   std::string_view text, const base::SecretMask& secrets);

// Makes the current content of `target`, and the rename that put it there, durable:
// syncs the file and its directory. A failed directory sync gives the plain form's
// "content was published but the directory sync failed; ..." error.
Status sync_state_file(base::FileOps& ops, const std::filesystem::path& target);

// What publish_state_text_task does with the text.
enum class StateTextPublish : uint8_t {
  Durable,       // publish_state_text
  Unsynced,      // publish_state_text_unsynced
  SyncExisting,  // sync_state_file; the text is not used
};

// Runs publish_state_text (or the form `how` names) on `pool` so a caller that must
// not block (the statistics writer, session start-up) can await the result. The
// receiver sees `closed` only if the pool refused the job.
async::OneshotReceiver<Status> publish_state_text_task(
    async::BlockingPool& pool, std::shared_ptr<base::FileOps> ops, std::filesystem::path target,
    std::string text, base::SecretMask secrets, StateTextPublish how = StateTextPublish::Durable);

// What a latched fault records: the first path whose durability was not proven.
struct PersistenceFaultInfo {
  std::filesystem::path path;
  std::string message;
  bool operator==(const PersistenceFaultInfo&) const = default;
};

// One latch per session, shared by every component that writes its state files.
// Empty at start; set at most once (the first fault wins) and never cleared.
class PersistenceFault {
 public:
  PersistenceFault() = default;
  PersistenceFault(const PersistenceFault&) = delete;
  PersistenceFault& operator=(const PersistenceFault&) = delete;

 private:
  friend std::optional<PersistenceFaultInfo> read_persistence_fault(const PersistenceFault&);
  friend Error latch_persistence_fault(PersistenceFault&, const std::filesystem::path&,
                                       std::string);
  mutable std::mutex mu_;  // guards fault_
  std::optional<PersistenceFaultInfo> fault_;
};

using PersistenceFaultLatch = std::shared_ptr<PersistenceFault>;

// A new, empty shared latch.
PersistenceFaultLatch new_persistence_fault_latch();

// "session state persistence fault at {path}: {message}; restart the session
// before continuing".
Error persistence_fault_error(const std::filesystem::path& path, std::string_view message);

// Success while the latch is empty, else the fault error of the latched pair.
// Every operation that changes session state calls this first.
Status check_persistence_fault(const PersistenceFault& latch);

// A copy of the latched pair, or nullopt.
std::optional<PersistenceFaultInfo> read_persistence_fault(const PersistenceFault& latch);

// Records (path, message) if the latch is empty; returns the fault error of
// whichever pair is latched afterwards (the first one wins).
Error latch_persistence_fault(PersistenceFault& latch, const std::filesystem::path& path,
                              std::string message);

// The verified form for files the session's own state depends on (plan files,
// todos.json, the compaction projection). Refuses with the fault error when the
// latch is set. A failure before the rename is returned and does not latch. When
// the rename happened but the directory sync failed, the target is read back:
// equal bytes and a second successful sync give success; anything else latches
// and returns the fault error.
Status publish_state_file_verified(base::FileOps& ops, const std::filesystem::path& target,
                                   std::string_view bytes, PersistenceFault& latch,
                                   const base::SecretMask& secrets);

// The verified form for restoring a file of the user's tree: the file gets
// exactly `file_mode` and, as far as the writer may, `owner`; missing directories
// are created with kUserDirMode.
Status verify_rollback_publish(base::FileOps& ops, const std::filesystem::path& target,
                               std::string_view bytes, mode_t file_mode, PersistenceFault& latch,
                               std::optional<FileOwner> owner = std::nullopt);

// The process that created `name` when it is a temporary of the publisher
// (".{target name}.tmp-{pid}-{sequence}"), else nullopt.
std::optional<pid_t> state_temp_owner(std::string_view name);

// Removes the publisher's temporaries in `dir` (not below it) whose process is gone:
// a process killed in the middle of a publish leaves its temporary behind. Best effort
// (nothing reported); returns how many were removed.
size_t remove_stale_state_temporaries(base::FileOps& ops, const std::filesystem::path& dir);

}  // namespace vesk::session
