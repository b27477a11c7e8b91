// Rollback of edited files: restores each candidate file to the content the model last
// read or wrote (its rollback baseline in the session's snapshot history), byte for
// byte, through the verified publisher, and records what was restored. Only what the
// session's tools wrote is undone: a file whose bytes are no longer those the tools
// last wrote (another process or the user changed it since) is kept as it is and
// reported. Problems with a single file never stop the rollback: the file is skipped,
// or reported as a `signal_rollback_error` event.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/base/fileops.h"
#include "core/session/state_file.h"
#include "core/tools/snapshot.h"

namespace vesk::runtime {
struct SessionContext;
}

namespace vesk::agent {

class EngineSink;

// The bytes a file had when the model last read or wrote it, and the digest of what the
// tools last wrote to it.
using RollbackBaseline = tools::RollbackBaseline;

// The rollback's view of the snapshot history.
class RollbackBaselines {
 public:
  virtual ~RollbackBaselines() = default;
  // A copy of the rollback baseline of `path` (absolute; the implementation applies
  // its own lenient canonical form and takes the file-state lock), or none.
  virtual std::optional<RollbackBaseline> snapshot_for_path(
      const std::filesystem::path& path) const = 0;
};

// A snapshot history that holds no baseline: every candidate is skipped. Stands in
// until the session's snapshot history is connected.
class NoRollbackBaselines final : public RollbackBaselines {
 public:
  std::optional<RollbackBaseline> snapshot_for_path(const std::filesystem::path&) const override {
    return std::nullopt;
  }
};

// The session's snapshot history, read under its file-state lock.
class FileStateRollbackBaselines final : public RollbackBaselines {
 public:
  explicit FileStateRollbackBaselines(std::shared_ptr<tools::FileState> state)
      : state_(std::move(state)) {}
  std::optional<RollbackBaseline> snapshot_for_path(
      const std::filesystem::path& path) const override;

 private:
  std::shared_ptr<tools::FileState> state_;
};

// What a rollback works on. Every pointer must outlive the rollback.
struct RollbackTarget {
  base::FileOps* file_ops = nullptr;
  std::filesystem::path cwd{};  // relative candidates are taken from here
  const RollbackBaselines* baselines = nullptr;
  session::PersistenceFault* persistence_fault = nullptr;
  // Raised by 1 per restored file: the session's count of rollback restores, and its
  // file-change counter, so that a later `Read` does not answer "unchanged".
  std::atomic<uint64_t>* rollback_restores = nullptr;
  std::atomic<uint64_t>* file_change_counter = nullptr;
};

// The rollback target of a session, reading baselines from `baselines`.
RollbackTarget session_rollback_target(runtime::SessionContext& session,
                                       const RollbackBaselines& baselines);

struct RestoredFile {
  std::string path{};    // the resolved path as text
  std::string to_tag{};  // the tag of the baseline it was restored to
};

// Restores `candidates` in order. Skipped silently: no baseline, unreadable (missing)
// file, bytes equal to the baseline's. A file whose bytes are not those the tools last
// wrote to it is kept and gets a `signal_rollback_error` event with the error "changed
// since the agent last wrote it; kept as it is"; so does a file whose permissions cannot
// be read or whose publish fails. When at least one file was restored, logs
// `signal_rollback` and shows "Signal rollback: restored {} file(s) to their last read
// snapshot"; when files were kept, shows "Signal rollback: kept {} file(s) changed since
// the agent last wrote them: {paths}". Returns the restored files, or the error of a
// critical event that could not be written.
Result<std::vector<RestoredFile>> rollback_edited_files(const RollbackTarget& target,
                                                        std::span<const std::string> candidates,
                                                        EngineSink& sink);

}  // namespace vesk::agent
