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
                              const SessionMetadata& record) {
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
    if (*moved) lock->moved_to(paths.dir / kSessionLockFileName);
    return *moved;
  }
  return cannot("every hidden name beside it is taken");
}

bool clear_session_leftover(const fs::path& dir, bool unfinished) {
  const base::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir_fd.get() < 0) return false;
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
  struct stat held {}, named {};
  if (::fstat(dir_fd.get(), &held) != 0 || ::lstat(dir.c_str(), &named) != 0 ||
      held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
    return false;
  }

  const int list_fd = ::dup(dir_fd.get());
  if (list_fd < 0) return false;
  base::DirHandle entries(::fdopendir(list_fd));
  if (!entries) {
    ::close(list_fd);
    return false;
  }
  std::vector<std::string> remove;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(entries.get());
    if (e == nullptr) {
      if (errno != 0) return false;
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == ".." || name == kSessionLockFileName) continue;
    const bool leftover = (unfinished && name == "session.json") ||
                          (name.starts_with(kRecordTemporaryPrefix) && state_temp_owner(name));
    if (!leftover) return false;  // something of the user's, or of a session: kept
    struct stat st {};
    if (::fstatat(dir_fd.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) {
      return false;
    }
    remove.emplace_back(name);
  }
  for (const std::string& name : remove) (void)::unlinkat(dir_fd.get(), name.c_str(), 0);
  (void)::unlinkat(dir_fd.get(), std::string(kSessionLockFileName).c_str(), 0);
  return ::rmdir(dir.c_str()) == 0;
}

bool session_has_messages(const fs::path& dir) {
  struct stat st {};
  if (::lstat((dir / "conversation.jsonl").c_str(), &st) != 0) return errno != ENOENT;
  // Anything but a regular file there is taken as a session, so that opening it names
  // the file it refuses rather than passing the session over without a word.
  return !S_ISREG(st.st_mode) || st.st_size > 0;
}

}  // namespace vesk::session
