#include "core/session/new_session.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/base/redact.h"
#include "core/base/rename.h"
#include "core/session/session_lock.h"
#include "core/session/state_file.h"

namespace vesk::session {

namespace fs = std::filesystem;

namespace {

// How many hidden names a making tries: another making of the same id in this process,
// or a listing that cleared the directory before its lock was taken, takes one each.
constexpr int kHiddenNames = 16;

constexpr std::string_view kRecordTemporaryPrefix = ".session.json.tmp-";

bool exists_unfollowed(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

Result<bool> make_session_dir(base::FileOps& ops, const SessionPaths& paths,
                              const SessionMetadata& record, SessionLock* held) {
  const auto cannot = [&](std::string_view cause) {
    return failf("cannot make the session directory {}: {}", path_text(paths.dir), cause);
  };
  if (auto ok = ops.create_dirs(paths.root.native(), kPrivateDirMode); !ok) {
    return cannot(ok.error().message());
  }
  if (exists_unfollowed(paths.dir)) return false;
  const std::string text = write_session_metadata_json(record);
  SessionLockWait no_wait;
  no_wait.limit = std::chrono::milliseconds(0);
  for (int n = 0; n < kHiddenNames; ++n) {
    const fs::path hidden =
        paths.root / fmt::format("{}{}-{}-{}", kNewSessionDirPrefix, paths.id, ::getpid(), n);
    if (::mkdir(hidden.c_str(), kPrivateDirMode) != 0) {
      if (errno == EEXIST) continue;
      return cannot(std::strerror(errno));
    }
    // Held until the directory is in place; a listing clears a hidden directory only
    // while nobody holds it, so one it cleared before the lock was taken is left.
    auto lock = lock_session_dir(hidden, paths.id, no_wait);
    if (!lock || !exists_unfollowed(hidden / kSessionLockFileName)) {
      (void)::rmdir(hidden.c_str());
      continue;
    }
    const auto discard = [&] {
      std::error_code ec;
      fs::remove_all(hidden, ec);
    };
    // A new record: its id, directory, time and alias, no text that could hold a key.
    if (auto ok = publish_state_text(ops, hidden / "session.json", text, base::SecretMask());
        !ok) {
      discard();
      return cannot(ok.error().message());
    }
    auto moved = base::rename_unless_taken(AT_FDCWD, hidden.c_str(), AT_FDCWD, paths.dir.c_str());
    if (!moved || !*moved) discard();
    if (!moved) return cannot(moved.error().message());
    if (*moved) {
      lock->moved_to(paths.dir / kSessionLockFileName);
      if (held != nullptr) *held = std::move(*lock);
    }
    return *moved;
  }
  return cannot("every hidden name beside it is taken");
}

namespace {

// The entries of the directory open as `fd`, "." and ".." left out; nullopt when it
// cannot be read. The listing shares the descriptor's offset: one listing a descriptor.
std::optional<std::vector<std::string>> entry_names(int fd) {
  const int list_fd = ::dup(fd);
  if (list_fd < 0) return std::nullopt;
  base::DirHandle entries(::fdopendir(list_fd));
  if (!entries) {
    ::close(list_fd);
    return std::nullopt;
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(entries.get());
    if (e == nullptr) {
      if (errno != 0) return std::nullopt;
      return names;
    }
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
}

bool is_regular_at(int dir_fd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// What a leftover's directory holds, to be removed: files of its own, and the files of
// its artifacts directory when it has one.
struct LeftoverFiles {
  std::vector<std::string> files;  // the lock file left out: it goes last
  std::string artifacts_name;  // its artifacts directory, when it has one
  std::unique_ptr<base::UniqueFd> artifacts;
  std::vector<std::string> artifact_files;
};

// The files of a directory without session.json: temporaries of its record, nothing else.
std::optional<LeftoverFiles> record_leftover(int dir_fd) {
  auto names = entry_names(dir_fd);
  if (!names) return std::nullopt;
  LeftoverFiles found;
  for (std::string& name : *names) {
    if (name == kSessionLockFileName) continue;
    // Anything else is of the user's, or of a session: kept.
    if (!name.starts_with(kRecordTemporaryPrefix) || !state_temp_owner(name)) return std::nullopt;
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) {
      return std::nullopt;
    }
    found.files.push_back(std::move(name));
  }
  return found;
}

// The files of the session `files` names, open as `dir_fd`, when no user message was
// stored in it: what a start-up writes. Only a directory with its record, or a hidden
// one (a making's), is taken for a session.
std::optional<LeftoverFiles> unstarted_session(int dir_fd, const SessionPaths& files) {
  if (!files.dir.filename().native().starts_with(kNewSessionDirPrefix) &&
      !is_regular_at(dir_fd, files.metadata_path.filename().native())) {
    return std::nullopt;
  }
  const fs::path conversation_name = files.conversation_path.filename();
  const fs::path artifacts_name = files.artifacts_dir.filename();
  struct stat conversation {};
  if (::fstatat(dir_fd, conversation_name.c_str(), &conversation, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(conversation.st_mode) || conversation.st_size != 0) return std::nullopt;
  } else if (errno != ENOENT) {
    return std::nullopt;
  }
  auto names = entry_names(dir_fd);
  if (!names) return std::nullopt;
  LeftoverFiles found;
  for (std::string& name : *names) {
    if (name == kSessionLockFileName) continue;
    if (name == artifacts_name.native()) {
      found.artifacts_name = name;
      found.artifacts = std::make_unique<base::UniqueFd>(
          ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (found.artifacts->get() < 0) return std::nullopt;
      auto artifacts = entry_names(found.artifacts->get());
      if (!artifacts) return std::nullopt;
      for (std::string& artifact : *artifacts) {
        if (!is_regular_at(found.artifacts->get(), artifact)) return std::nullopt;
        found.artifact_files.push_back(std::move(artifact));
      }
      continue;
    }
    if (!is_regular_at(dir_fd, name)) return std::nullopt;
    found.files.push_back(std::move(name));
  }
  return found;
}

}  // namespace

bool clear_session_leftover(const fs::path& dir, Leftover kind,
                            const std::function<void()>& opened) {
  const base::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir_fd.get() < 0) return false;
  if (opened) opened();
  // Never one another run holds: a run keeps its session's lock for its whole life, and
  // a making holds it from before its first file until its directory is in place. The
  // lock is made when missing, so a making that starts now finds it held and moves on.
  const base::UniqueFd lock(::openat(dir_fd.get(), std::string(kSessionLockFileName).c_str(),
                                     O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY |
                                         O_CLOEXEC,
                                     0666));
  if (lock.get() < 0 || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return false;
  // Held, and still the directory at `dir`: a making that finished between the open and
  // the lock has moved it to its session's name, where nothing of it is a leftover.
  // Whoever moves a session directory holds its lock, so from here on it stays there.
  struct stat held {}, named {};
  if (::fstat(dir_fd.get(), &held) != 0 || ::lstat(dir.c_str(), &named) != 0 ||
      held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
    return false;
  }

  const std::optional<LeftoverFiles> found =
      kind == Leftover::NoRecord ? record_leftover(dir_fd.get())
                                 : unstarted_session(dir_fd.get(), session_file_set("", dir, dir));
  if (!found) return false;
  fs::path gone = dir;
  if (kind == Leftover::NoMessage &&
      !dir.filename().native().starts_with(kNewSessionDirPrefix)) {
    // Out of sight first: a listing passes a hidden directory over, and clears it if
    // this clearing is cut off.
    gone = dir.parent_path() / fmt::format("{}{}-{}-cleared", kNewSessionDirPrefix,
                                           dir.filename().native(), ::getpid());
    auto moved = base::rename_unless_taken(AT_FDCWD, dir.c_str(), AT_FDCWD, gone.c_str());
    if (!moved || !*moved) return false;
  }
  if (found->artifacts) {
    for (const std::string& name : found->artifact_files) {
      (void)::unlinkat(found->artifacts->get(), name.c_str(), 0);
    }
    (void)::unlinkat(dir_fd.get(), found->artifacts_name.c_str(), AT_REMOVEDIR);
  }
  for (const std::string& name : found->files) (void)::unlinkat(dir_fd.get(), name.c_str(), 0);
  (void)::unlinkat(dir_fd.get(), std::string(kSessionLockFileName).c_str(), 0);
  return ::rmdir(gone.c_str()) == 0;
}

bool session_has_messages(const fs::path& dir) {
  struct stat st {};
  if (::lstat((dir / "conversation.jsonl").c_str(), &st) != 0) return errno != ENOENT;
  // Anything but a regular file there is taken as a session, so that opening it names
  // the file it refuses rather than passing the session over without a word.
  return !S_ISREG(st.st_mode) || st.st_size > 0;
}

}  // namespace vesk::session
