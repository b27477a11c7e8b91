#include "core/session/session_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <string_view>

#include "core/base/regular_file.h"
#include "core/session/compaction.h"
#include "core/session/server_window.h"
#include "core/session/session_lock.h"

namespace vesk::session {

namespace fs = std::filesystem;

Result<int> open_session_file(base::FileOps& ops, const fs::path& path, int flags, mode_t mode) {
  auto opened = base::open_regular_file(
      ops, path.native(),
      {.flags = flags, .mode = mode, .what = fmt::format("failed to open {}", path_text(path))});
  if (!opened) return fail(std::move(opened.error()));
  return opened->fd;
}

Error failed_to_write(const fs::path& path, const Error& cause) {
  const std::string what = fmt::format("failed to write {}", path_text(path));
  if (cause.os_error() != 0) return Error::from_errno(what, cause.os_error());
  return Error(cause.kind(), fmt::format("{}: {}", what, cause.message()));
}

namespace {

// The refusal for what stands at `path` (its lstat), or nothing for a regular file or a
// directory.
Status judge_entry(const fs::path& path, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) {
    return failf(ErrorKind::Corruption,
                 "refusing session file {}: a symbolic link, not a regular file", path_text(path));
  }
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return failf(ErrorKind::Corruption, "refusing session file {}: not a regular file",
                 path_text(path));
  }
  return {};
}

// Whether `name` is one of the files a session keeps in its directory: a directory in
// its place is refused like a FIFO, before the turn begins, rather than failing the
// turn half-way (the event log is first opened after the prompt is stored).
bool is_session_file_name(const SessionPaths& paths, std::string_view name) {
  const std::array<const fs::path*, 9> files = {
      &paths.conversation_path, &paths.events_path, &paths.summary_path,
      &paths.metadata_path,     &paths.plan_path,   &paths.plan_draft_path,
      &paths.todos_path,        &paths.stats_path,  &paths.usage_path};
  return name == kSessionLockFileName || name == kContextStateFileName ||
         std::any_of(files.begin(), files.end(),
                     [&](const fs::path* f) { return f->filename().native() == name; });
}

}  // namespace

Status check_session_files(const SessionPaths& paths) {
  const int dir_fd = ::open(paths.dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) {
    const int err = errno;
    if (err == ENOENT) return {};
    struct stat st {};
    if (err == ELOOP || (::lstat(paths.dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode))) {
      return failf(ErrorKind::Corruption,
                   "refusing session directory {}: a symbolic link, not a directory",
                   path_text(paths.dir));
    }
    return fail(Error::from_errno(fmt::format("failed to read directory {}", path_text(paths.dir)),
                                  err));
  }
  // fdopendir takes the descriptor over; closedir closes it.
  base::DirHandle dir(::fdopendir(dir_fd));
  if (!dir) {
    const int err = errno;
    ::close(dir_fd);
    return fail(Error::from_errno(fmt::format("failed to read directory {}", path_text(paths.dir)),
                                  err));
  }
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) {
        return fail(Error::from_errno(
            fmt::format("failed to read an entry of directory {}", path_text(paths.dir)), errno));
      }
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // The learned server window is a hint, read without waiting or following a link:
    // whatever stands in its place is passed over like a damaged one.
    if (name == kServerWindowFileName) continue;
    struct stat st {};
    if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    if (auto judged = judge_entry(paths.dir / name, st); !judged) return judged;
    if (S_ISDIR(st.st_mode) && is_session_file_name(paths, name)) {
      return failf(ErrorKind::Corruption, "refusing session file {}: not a regular file",
                   path_text(paths.dir / name));
    }
  }
  // The artifact index is appended and repaired like a journal; the artifacts themselves
  // are created exclusively and read without following links.
  const fs::path index = paths.artifacts_dir / "index.jsonl";
  if (struct stat st {}; ::lstat(index.c_str(), &st) == 0) return judge_entry(index, st);
  return {};
}

}  // namespace vesk::session
