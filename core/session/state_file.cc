#include "core/session/state_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "core/async/blocking_pool.h"
#include "core/base/regular_file.h"
#include "core/base/send_signal.h"
#include "core/base/text.h"
#include "core/session/session_file.h"

namespace vesk::session {

namespace fs = std::filesystem;

namespace {

// One counter for the whole process: with the pid it keeps the temporary names
// of concurrent publishes in one directory apart.
std::atomic<uint64_t> g_temp_sequence{0};

constexpr int kTempNameAttempts = 16;

// Splits a target into its directory and file name the way a path reads, so a
// trailing "/" does not turn "dir/" into an empty name.
struct TargetParts {
  fs::path parent;
  fs::path name;
};

Result<TargetParts> split_target(const fs::path& target) {
  std::string s = target.native();
  while (s.size() > 1 && s.ends_with('/')) s.pop_back();
  if (s.empty() || s == "/") return failf("state path has no parent: {}", path_text(target));
  fs::path trimmed(s);
  TargetParts parts{trimmed.parent_path(), trimmed.filename()};
  if (parts.parent.empty()) {
    return failf("state path has an empty parent: {}", path_text(target));
  }
  return parts;
}

// Not part of the file-operations seam: it cannot fail on a descriptor we just
// created, short of a read-only remount between the two calls.
Status set_file_mode(const std::string& path, int fd, mode_t mode) {
  if (::fchmod(fd, mode) != 0) {
    return fail(Error::from_errno(fmt::format("failed to set permissions of {}", path), errno));
  }
  return {};
}

Status publish_verified(base::FileOps& ops, const fs::path& target, std::string_view bytes,
                        std::optional<mode_t> file_mode, mode_t dir_mode, PersistenceFault& latch,
                        std::optional<FileOwner> owner = std::nullopt) {
  if (auto st = check_persistence_fault(latch); !st) return st;

  PublishOutcome outcome =
      publish_state_file_atomic(ops, target, bytes, file_mode, dir_mode, owner);
  switch (outcome.kind) {
    case PublishOutcome::Kind::Published:
      return {};
    case PublishOutcome::Kind::Failed:
      // The target still holds its previous content; nothing to latch.
      return fail(std::move(*outcome.error));
    case PublishOutcome::Kind::PublishedUnsynced:
      break;
  }

  // The new content was renamed into place but the rename may not survive a
  // crash. Read it back: if it is what we wrote and a second sync succeeds, the
  // state is durable after all; otherwise the session can no longer trust it.
  const Error& first = *outcome.error;
  Result<std::string> back = ops.read_file(target.native(), std::max(kMaxStateFileBytes, bytes.size()));
  if (!back) {
    // With its causes: the outer message names only the call and the path.
    return fail(latch_persistence_fault(
        latch, target,
        fmt::format("cannot verify published content: {:#}; original failure: {:#}", back.error(),
                    first)));
  }
  if (*back != bytes) {
    return fail(latch_persistence_fault(
        latch, target,
        fmt::format("published content does not match the expected snapshot: {:#}", first)));
  }
  if (auto st = sync_parent_dir(ops, target); !st) {
    return fail(latch_persistence_fault(
        latch, target,
        fmt::format("published content verified but re-sync failed: {:#}; original failure: {:#}",
                    st.error(), first)));
  }
  return {};
}

}  // namespace

namespace {

// Whether a publish makes its content and its rename durable before it returns.
enum class Sync : bool { Unsynced, Durable };

PublishOutcome publish_atomic(base::FileOps& ops, const fs::path& target, std::string_view bytes,
                              std::optional<mode_t> file_mode, mode_t dir_mode,
                              std::optional<FileOwner> owner, Sync sync) {
  Result<TargetParts> parts = split_target(target);
  if (!parts) return PublishOutcome::failed(std::move(parts.error()));
  if (auto st = ops.create_dirs(parts->parent.native(), dir_mode); !st) {
    return PublishOutcome::failed(std::move(st.error()));
  }
  const std::string& name = parts->name.native();
  if (name.empty() || name == "." || name == ".." || !text::is_valid_utf8(name)) {
    return PublishOutcome::failed(Error(fmt::format("invalid state path: {}", path_text(target))));
  }

  // Exclusive creation: a name that exists (a leftover of a crashed publish, or
  // another writer) is never reused, the next number is tried instead.
  const mode_t create_mode = file_mode ? 0600 : 0666;
  std::string temp;
  int fd = -1;
  for (int attempt = 1;; ++attempt) {
    const uint64_t seq = g_temp_sequence.fetch_add(1, std::memory_order_relaxed);
    const std::string suffix = fmt::format(".tmp-{}-{}", ::getpid(), seq);
    // A target name near NAME_MAX (a user's file restored) leaves no room for the
    // suffix: the temporary name holds a shortened copy of it.
    const size_t room = NAME_MAX - 1 - suffix.size();
    const std::string_view kept =
        name.size() > room ? std::string_view(name).substr(0, text::floor_char_boundary(name, room))
                           : std::string_view(name);
    temp = (parts->parent / fmt::format(".{}{}", kept, suffix)).native();
    Result<int> opened =
        ops.open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, create_mode);
    if (opened) {
      fd = *opened;
      break;
    }
    if (opened.error().os_error() != EEXIST || attempt == kTempNameAttempts) {
      // Told as the target's failure: the temporary is the publisher's own affair.
      return PublishOutcome::failed(failed_to_write(target, opened.error()));
    }
  }
  base::ScopedFd closer(ops, fd);

  Status st = ops.write_all(fd, bytes);
  // Owner first: changing it may clear set-id bits, which the mode then sets again.
  if (st && owner && !ops.fchown(fd, owner->uid, owner->gid)) {
    (void)ops.fchown(fd, static_cast<uid_t>(-1), owner->gid);
  }
  if (st && file_mode) st = set_file_mode(temp, fd, *file_mode);
  if (st && sync == Sync::Durable) st = ops.fsync(fd);
  if (st) st = ops.rename(temp, target.native());
  if (!st) {
    (void)ops.unlink(temp);
    return PublishOutcome::failed(failed_to_write(target, st.error()));
  }

  if (sync == Sync::Durable) {
    if (auto synced = sync_parent_dir(ops, target); !synced) {
      return PublishOutcome::published_unsynced(std::move(synced.error()));
    }
  }
  return PublishOutcome::published();
}

// `text` followed by one "\n".
std::string text_line(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size() + 1);
  bytes.append(text);
  bytes.push_back('\n');
  return bytes;
}

}  // namespace

PublishOutcome publish_state_file_atomic(base::FileOps& ops, const fs::path& target,
                                         std::string_view bytes, std::optional<mode_t> file_mode,
                                         mode_t dir_mode, std::optional<FileOwner> owner) {
  return publish_atomic(ops, target, bytes, file_mode, dir_mode, owner, Sync::Durable);
}

Status sync_parent_dir(base::FileOps& ops, const fs::path& path) {
  Result<TargetParts> parts = split_target(path);
  if (!parts) {
    // An empty parent is the current directory, which can be synced like any other.
    if (path.native().empty() || path.native() == "/") return fail(std::move(parts.error()));
    return ops.sync_dir(".");
  }
  Status st = ops.sync_dir(parts->parent.native());
  // File systems that cannot sync directories say so with these; there is nothing
  // more to make durable there.
  if (!st && (st.error().os_error() == EINVAL || st.error().os_error() == EOPNOTSUPP)) return {};
  return st;
}

Status publish_state_file(base::FileOps& ops, const fs::path& target, std::string_view unmasked,
                          const base::SecretMask& secrets) {
  const std::optional<std::string> masked = secrets.mask_any(unmasked);
  PublishOutcome outcome = publish_state_file_atomic(ops, target, masked ? *masked : unmasked);
  switch (outcome.kind) {
    case PublishOutcome::Kind::Published:
      return {};
    case PublishOutcome::Kind::Failed:
      return fail(std::move(*outcome.error));
    case PublishOutcome::Kind::PublishedUnsynced:
      break;
  }
  return fail(std::move(*outcome.error)
                  .context("content was published but the directory sync failed; do not retry "
                           "from the previous state"));
}

Status publish_state_text(base::FileOps& ops, const fs::path& target, std::string_view text,
                          const base::SecretMask& secrets) {
  return publish_state_file(ops, target, text_line(text), secrets);
}

Status publish_state_text_unsynced(base::FileOps& ops, const fs::path& target,
                                   std::string_view text, const base::SecretMask& secrets) {
  std::string line = text_line(text);
  if (std::optional<std::string> masked = secrets.mask_any(line)) line = std::move(*masked);
  PublishOutcome outcome = publish_atomic(ops, target, line, std::nullopt, kPrivateDirMode,
                                          std::nullopt, Sync::Unsynced);
  if (outcome.kind == PublishOutcome::Kind::Failed) return fail(std::move(*outcome.error));
  return {};
}

Status sync_state_file(base::FileOps& ops, const fs::path& target) {
  // Without waiting: a named pipe put in its place would hold the open until a writer came.
  Result<int> fd = base::open_without_waiting(ops, target.native(), {});
  if (!fd) return fail(std::move(fd.error()));
  base::ScopedFd closer(ops, *fd);
  if (Status st = ops.fsync(*fd); !st) return st;
  if (Status st = sync_parent_dir(ops, target); !st) {
    return fail(std::move(st.error())
                    .context("content was published but the directory sync failed; do not "
                             "retry from the previous state"));
  }
  return {};
}

async::OneshotReceiver<Status> publish_state_text_task(async::BlockingPool& pool,
                                                       std::shared_ptr<base::FileOps> ops,
                                                       fs::path target, std::string text,
                                                       base::SecretMask secrets,
                                                       StateTextPublish how) {
  return pool.spawn([ops = std::move(ops), target = std::move(target), text = std::move(text),
                     secrets = std::move(secrets), how] {
    switch (how) {
      case StateTextPublish::Durable:
        break;
      case StateTextPublish::Unsynced:
        return publish_state_text_unsynced(*ops, target, text, secrets);
      case StateTextPublish::SyncExisting:
        return sync_state_file(*ops, target);
    }
    return publish_state_text(*ops, target, text, secrets);
  });
}

PersistenceFaultLatch new_persistence_fault_latch() { return std::make_shared<PersistenceFault>(); }

Error persistence_fault_error(const fs::path& path, std::string_view message) {
  return Error(fmt::format(
      "session state persistence fault at {}: {}; restart the session before continuing",
      path_text(path), message));
}

std::optional<PersistenceFaultInfo> read_persistence_fault(const PersistenceFault& latch) {
  std::lock_guard lock(latch.mu_);
  return latch.fault_;
}

Status check_persistence_fault(const PersistenceFault& latch) {
  std::optional<PersistenceFaultInfo> fault = read_persistence_fault(latch);
  if (!fault) return {};
  return fail(persistence_fault_error(fault->path, fault->message));
}

Error latch_persistence_fault(PersistenceFault& latch, const fs::path& path, std::string message) {
  std::lock_guard lock(latch.mu_);
  if (!latch.fault_) latch.fault_ = PersistenceFaultInfo{path, std::move(message)};
  return persistence_fault_error(latch.fault_->path, latch.fault_->message);
}

Status publish_state_file_verified(base::FileOps& ops, const fs::path& target,
                                   std::string_view unmasked, PersistenceFault& latch,
                                   const base::SecretMask& secrets) {
  const std::optional<std::string> masked = secrets.mask_any(unmasked);
  return publish_verified(ops, target, masked ? *masked : unmasked, std::nullopt,
                          kPrivateDirMode, latch);
}

Status verify_rollback_publish(base::FileOps& ops, const fs::path& target, std::string_view bytes,
                               mode_t file_mode, PersistenceFault& latch,
                               std::optional<FileOwner> owner) {
  return publish_verified(ops, target, bytes, file_mode, kUserDirMode, latch, owner);
}

std::optional<pid_t> state_temp_owner(std::string_view name) {
  const size_t mark = name.rfind(".tmp-");
  if (!name.starts_with('.') || mark == std::string_view::npos || mark < 2) return std::nullopt;
  const std::string_view rest = name.substr(mark + 5);
  const size_t dash = rest.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == rest.size()) return std::nullopt;
  const auto all_digits = [](std::string_view s) {
    return s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (!all_digits(rest.substr(0, dash)) || !all_digits(rest.substr(dash + 1)) || dash > 9) {
    return std::nullopt;
  }
  return static_cast<pid_t>(std::stol(std::string(rest.substr(0, dash))));
}

size_t remove_stale_state_temporaries(base::FileOps& ops, const fs::path& dir) {
  base::DirHandle d(::opendir(dir.c_str()));
  if (!d) return 0;
  std::vector<std::string> stale;
  while (const dirent* e = ::readdir(d.get())) {
    const std::optional<pid_t> owner = state_temp_owner(e->d_name);
    if (!owner) continue;
    // The owner still runs (it may be publishing right now), or cannot be asked: keep it.
    if (base::send_signal(*owner, 0) || errno != ESRCH) continue;
    stale.emplace_back(e->d_name);
  }
  size_t removed = 0;
  for (const std::string& name : stale) {
    if (ops.unlink((dir / name).native())) ++removed;
  }
  return removed;
}

}  // namespace vesk::session
