#include "core/agent/rollback.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/agent/engine_sink.h"
#include "core/base/hash.h"
#include "core/runtime/session.h"
#include "core/tools/file_state.h"
#include "core/tools/snapshot.h"

namespace vesk::agent {
namespace {

namespace fs = std::filesystem;

Status log_rollback_error(EngineSink& sink, const std::string& path, std::string error) {
  return sink.log_critical_event(
      session::SignalRollbackErrorEvent{.path = path, .error = std::move(error)});
}

// The permission bits the restored file gets. The publisher writes a new file, given
// the file's owner and group where this process may: a set-user-ID or set-group-ID bit
// is kept only where that owner or group is this process's own, so that it never
// passes to another owner whatever the publisher could keep.
mode_t restored_mode(const struct stat& status) {
  mode_t mode = status.st_mode & 07777;
  if (status.st_uid != ::geteuid()) mode &= ~S_ISUID;
  if (status.st_gid != ::getegid()) mode &= ~S_ISGID;
  return mode;
}

}  // namespace

std::optional<RollbackBaseline> FileStateRollbackBaselines::snapshot_for_path(
    const fs::path& path) const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->snapshots->snapshot_for_path(path);
}

RollbackTarget session_rollback_target(runtime::SessionContext& session,
                                       const RollbackBaselines& baselines) {
  return RollbackTarget{.file_ops = session.file_ops.get(),
                        .cwd = session.cwd,
                        .baselines = &baselines,
                        .persistence_fault = session.persistence_fault.get(),
                        .rollback_restores = &session.rollback_restores,
                        .file_change_counter = session.file_change_counter.get()};
}

Result<std::vector<RestoredFile>> rollback_edited_files(const RollbackTarget& target,
                                                        std::span<const std::string> candidates,
                                                        EngineSink& sink) {
  std::vector<RestoredFile> restored;
  std::vector<std::string> kept;
  for (const std::string& candidate : candidates) {
    const fs::path path = candidate.starts_with('/') ? fs::path(candidate) : target.cwd / candidate;
    const std::string path_text = path.string();

    const auto baseline = target.baselines->snapshot_for_path(path);
    if (!baseline) continue;
    // Undo only what the tools wrote: bytes the agent did not write are someone else's
    // work, which a rollback must not overwrite. A file whose length is neither the
    // baseline's nor that of the tools' last write is such work, and is not read whole
    // (it may have grown to any size since).
    // A file longer than both (or, without a recorded write size, than any snapshot
    // the tools keep) is such work as well.
    const uint64_t known = std::max<uint64_t>(
        baseline->bytes.size(), baseline->written_size.value_or(tools::kMaxRetainedSnapshotBytes));
    struct stat before {};
    const bool regular = ::stat(path.c_str(), &before) == 0 && S_ISREG(before.st_mode);
    const auto size = static_cast<uint64_t>(before.st_size);
    const bool other_size =
        regular && ((size != baseline->bytes.size() && baseline->written_size &&
                     size != *baseline->written_size) ||
                    size > known);
    std::optional<std::string> current;
    if (!other_size) {
      // The user's own file, which the tools reached through any link on its path.
      auto read = target.file_ops->read_linked_file(path_text, static_cast<size_t>(known));
      if (read) {
        if (*read == baseline->bytes) continue;
        current = std::move(*read);
      } else if (read.error().is_not_found()) {
        continue;
      }
      // A file that cannot be read as it was written (grown past what the tools wrote,
      // swapped for a FIFO) is someone else's now: it is kept, and the log says so.
    }
    if (!current || !baseline->written_sha256 ||
        hash::sha256_hex(*current) != *baseline->written_sha256) {
      if (auto st = log_rollback_error(sink, path_text,
                                       "changed since the agent last wrote it; kept as it is");
          !st) {
        return fail(std::move(st.error()));
      }
      kept.push_back(path_text);
      continue;
    }

    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
      if (auto st = log_rollback_error(
              sink, path_text,
              fmt::format("cannot read permissions; refusing to publish rollback: {}",
                          std::strerror(errno)));
          !st) {
        return fail(std::move(st.error()));
      }
      continue;
    }
    const mode_t mode = restored_mode(status);

    // The file the baseline belongs to: where the path has become a link to it, the
    // link stays and its target is restored.
    const fs::path& restore_to = baseline->path.empty() ? path : baseline->path;
    if (auto published = session::verify_rollback_publish(
            *target.file_ops, restore_to, baseline->bytes, mode, *target.persistence_fault,
            session::FileOwner{.uid = status.st_uid, .gid = status.st_gid});
        !published) {
      if (auto st = log_rollback_error(sink, path_text, published.error().full()); !st) {
        return fail(std::move(st.error()));
      }
      continue;
    }
    if (target.rollback_restores) target.rollback_restores->fetch_add(1);
    if (target.file_change_counter) target.file_change_counter->fetch_add(1);
    restored.push_back(RestoredFile{.path = path_text, .to_tag = baseline->tag});
  }

  if (!restored.empty()) {
    std::vector<session::JsonValue> files;
    for (const RestoredFile& file : restored) {
      files.emplace_back(nlohmann::json{{"path", file.path}, {"to_tag", file.to_tag}});
    }
    if (auto st = sink.log_critical_event(session::SignalRollbackEvent{.files = std::move(files)});
        !st) {
      return fail(std::move(st.error()));
    }
    sink.on_notice(fmt::format("Signal rollback: restored {} file(s) to their last read snapshot",
                               restored.size()));
  }
  if (!kept.empty()) {
    sink.on_notice(
        fmt::format("Signal rollback: kept {} file(s) changed since the agent last wrote them: {}",
                    kept.size(), fmt::join(kept, ", ")));
  }
  return restored;
}

}  // namespace vesk::agent
