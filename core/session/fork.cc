#include "core/session/fork.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/async/blocking_pool.h"
#include "core/session/paths.h"
#include "core/session/server_window.h"
#include "core/session/state_file.h"

namespace vesk::session {

namespace fs = std::filesystem;

namespace {

using base::DirHandle;
using base::UniqueFd;

std::unexpected<Error> os_fail(std::string message, int err) {
  return fail(Error::from_errno(std::move(message), err));
}

Status make_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), kPrivateDirMode) != 0) {
    return os_fail(fmt::format("failed to create directory {}", path_text(dir)), errno);
  }
  return {};
}

Error unsupported(const fs::path& entry) {
  return Error(fmt::format("unsupported entry in session fork: {}", path_text(entry)));
}

// Copies one regular file: contents streamed in chunks (conversations can be
// large), then the source's permission bits applied exactly. The source is
// opened without following a final link, so a file swapped for a link after the
// directory was read is refused rather than followed out of the session.
Status copy_file(base::FileOps& ops, const fs::path& from, const fs::path& to) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.get() < 0) {
    if (errno == ELOOP) return fail(unsupported(from));
    return os_fail(fmt::format("failed to open {}", path_text(from)), errno);
  }
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) {
    return os_fail(fmt::format("failed to inspect {}", path_text(from)), errno);
  }
  if (!S_ISREG(st.st_mode)) return fail(unsupported(from));
  const mode_t mode = st.st_mode & 07777;

  auto out = ops.open(to.native(), O_WRONLY | O_CREAT | O_EXCL, mode);
  if (!out) return fail(std::move(out.error()));
  Status result;
  char buf[1 << 16];
  while (result) {
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = os_fail(fmt::format("failed to read {}", path_text(from)), errno);
    } else if (n == 0) {
      break;
    } else {
      result = ops.write_all(*out, std::string_view(buf, static_cast<size_t>(n)));
    }
  }
  // The umask narrowed the bits at creation; the copy keeps the source's own.
  if (result && ::fchmod(*out, mode) != 0) {
    result = os_fail(fmt::format("failed to set permissions of {}", path_text(to)), errno);
  }
  Status closed = ops.close(*out);
  if (!result) return result;
  return closed;
}

// Shares one artifact with the fork instead of copying it: artifacts are written once,
// whole, and never changed, so a hard link costs no space however large they are. The
// link is made to the regular file opened without following a final link; where no link
// can be made (another file system, no /proc) the file is copied.
Status share_artifact(base::FileOps& ops, const fs::path& from, const fs::path& to) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (in.get() >= 0 && ::fstat(in.get(), &st) == 0 && S_ISREG(st.st_mode)) {
    const std::string opened = fmt::format("/proc/self/fd/{}", in.get());
    if (::linkat(AT_FDCWD, opened.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) == 0) return {};
  }
  return copy_file(ops, from, to);
}

// The type of an entry without following links; DT_UNKNOWN falls back to lstat.
Result<unsigned char> entry_type(const fs::path& path, const dirent& e) {
  if (e.d_type != DT_UNKNOWN) return e.d_type;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return os_fail(fmt::format("failed to inspect {}", path_text(path)), errno);
  }
  if (S_ISDIR(st.st_mode)) return static_cast<unsigned char>(DT_DIR);
  if (S_ISREG(st.st_mode)) return static_cast<unsigned char>(DT_REG);
  return static_cast<unsigned char>(DT_UNKNOWN);  // anything else is refused
}

}  // namespace

namespace {

Status copy_entries(base::FileOps& ops, const fs::path& source, const fs::path& destination,
                    bool top_level, bool artifacts);

}  // namespace

Status copy_dir_recursive(base::FileOps& ops, const fs::path& source, const fs::path& destination,
                          bool top_level) {
  return copy_entries(ops, source, destination, top_level, false);
}

namespace {

// copy_dir_recursive; `artifacts` when `source` is the session's artifacts directory,
// whose artifact files are shared rather than copied (its index is copied: it grows).
Status copy_entries(base::FileOps& ops, const fs::path& source, const fs::path& destination,
                    bool top_level, bool artifacts) {
  // Below the top, O_NOFOLLOW: a directory swapped for a link after its parent was
  // read is not followed out of the session. The top is the session directory the
  // caller named, which may well be reached through a link (a linked home base).
  const int nofollow = top_level ? 0 : O_NOFOLLOW;
  const int fd = ::open(source.c_str(), O_RDONLY | O_DIRECTORY | nofollow | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return fail(unsupported(source));
    return os_fail(fmt::format("failed to read directory {}", path_text(source)), errno);
  }
  DirHandle d(::fdopendir(fd));
  if (!d) {
    const int err = errno;
    ::close(fd);
    return os_fail(fmt::format("failed to read directory {}", path_text(source)), err);
  }
  while (true) {
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) {
        return os_fail(fmt::format("failed to read an entry of {}", path_text(source)), errno);
      }
      return {};
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (top_level && name == "subagents") continue;
    if (name == "cache") continue;
    // A publish in flight or a leftover of a killed one: never part of the session.
    if (state_temp_owner(name)) continue;

    const fs::path from = source / name;
    const fs::path to = destination / name;
    auto type = entry_type(from, *e);
    if (!type) return fail(std::move(type.error()));
    // The learned server window is a hint: anything but a file in its place is left out.
    if (top_level && name == kServerWindowFileName && *type != DT_REG) continue;
    if (*type == DT_DIR) {
      if (auto s = make_dir(to); !s) return s;
      if (auto s = copy_entries(ops, from, to, false, top_level && name == "artifacts"); !s) {
        return s;
      }
    } else if (*type == DT_REG) {
      const bool shared = artifacts && name != "index.jsonl";
      if (auto s = shared ? share_artifact(ops, from, to) : copy_file(ops, from, to); !s) return s;
    } else {
      return fail(unsupported(from));
    }
  }
}

}  // namespace

Status fork_session_dir(base::FileOps& ops, const fs::path& source, const fs::path& destination) {
  if (auto s = make_dir(destination); !s) return s;
  Status copied = copy_dir_recursive(ops, source, destination, true);
  if (!copied) {
    std::error_code ignored;
    fs::remove_all(destination, ignored);
  }
  return copied;
}

async::OneshotReceiver<Status> fork_session_dir_task(async::BlockingPool& pool,
                                                     std::shared_ptr<base::FileOps> ops,
                                                     fs::path source, fs::path destination) {
  return pool.spawn(
      [ops = std::move(ops), source = std::move(source), destination = std::move(destination)] {
        return fork_session_dir(*ops, source, destination);
      });
}

}  // namespace vesk::session
