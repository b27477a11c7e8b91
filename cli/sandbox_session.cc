#include "cli/sandbox_session.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <variant>

#include "cli/config/sdk_options.h"
#include "cli/sdk_request.h"
#include "core/base/fileops.h"
#include "core/base/text.h"
#include "core/base/time.h"
#include "core/runtime/session_ref.h"
#include "core/session/metadata.h"
#include "core/session/name_lock.h"
#include "core/session/state_file.h"
#include "core/tools/sandbox.h"

namespace vesk::cli {
namespace {

namespace fs = std::filesystem;

// Two new sessions made within one nanosecond get one id: the later one takes another.
constexpr int kFreshIdTries = 8;

Error cannot_make(const fs::path& dir, std::string_view cause) {
  return Error(fmt::format("cannot make the session directory {}: {}", session::path_text(dir),
                           cause));
}

}  // namespace

Result<std::optional<SettledSession>> settle_sandbox_session(
    const config::SessionSelection& selection, const fs::path& home, const fs::path& start_dir,
    session::SessionLayout layout) {
  const runtime::SessionReference ref = runtime::SessionReference::of(selection);
  base::FileOps& ops = *base::real_file_ops();
  const fs::path root = session::session_root_dir(home, start_dir, layout);
  // Held from before the name is looked for until the new session's session.json is
  // there, as a run outside the sandbox holds it.
  session::SessionNameLock lock;
  const std::string name(text::trim(ref.text));
  if (ref.kind == runtime::SessionReference::Kind::NamedOrNew && !name.empty() &&
      layout != session::SessionLayout::Isolated) {
    if (auto ok = ops.create_dirs(root.string(), session::kPrivateDirMode); !ok) {
      return fail(cannot_make(root, ok.error().message()));
    }
    auto held = session::lock_session_name(root, name);
    if (!held) return fail(std::move(held.error()));
    lock = std::move(*held);
  }
  for (int attempt = 0;; ++attempt) {
    auto resolved = runtime::resolve_runtime_session(ref, home, start_dir, layout);
    if (!resolved || !session::check_session_metadata_present(resolved->paths, layout)) {
      return std::optional<SettledSession>();
    }
    const session::SessionPaths& paths = resolved->paths;
    struct stat st {};
    if (::lstat(paths.metadata_path.c_str(), &st) == 0) {
      return std::optional<SettledSession>(SettledSession{paths.dir, false, false});
    }
    // A new session: made as the runtime would make it, up to its session.json.
    if (auto ok = ops.create_dirs(paths.root.string(), session::kPrivateDirMode); !ok) {
      return fail(cannot_make(paths.dir, ok.error().message()));
    }
    SettledSession made{paths.dir, true, true};
    if (::mkdir(paths.dir.c_str(), session::kPrivateDirMode) != 0) {
      const int error = errno;
      // The isolated layout's directory is the home itself. Elsewhere a new id (not a
      // name's directory) taken meanwhile is chosen again.
      const bool fresh_id = layout == session::SessionLayout::Project || !resolved->alias;
      if (error == EEXIST && layout == session::SessionLayout::Isolated) {
        made.made_dir = false;
      } else if (error == EEXIST && fresh_id && attempt + 1 < kFreshIdTries) {
        continue;
      } else {
        return fail(cannot_make(paths.dir, std::strerror(error)));
      }
    }
    session::SessionMetadata meta =
        session::new_session_metadata(resolved->id, start_dir, timeutil::now_rfc3339());
    meta.alias = resolved->alias;
    // A new record: its id, directory, time and alias, no text that could hold a key.
    if (auto ok = session::publish_state_text(ops, paths.metadata_path,
                                              session::write_session_metadata_json(meta),
                                              base::SecretMask());
        !ok) {
      drop_unstarted_session(made);
      return fail(cannot_make(paths.dir, ok.error().message()));
    }
    return std::optional<SettledSession>(std::move(made));
  }
}

Result<std::optional<SessionTarget>> take_sdk_request_session(const CliSettings& settings) {
  std::string text;
  char buf[65536];
  while (text.size() <= kMaxSdkRequestBytes) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno("failed to read standard input", errno));
    }
    text.append(buf, std::min(static_cast<size_t>(n), kMaxSdkRequestBytes + 1 - text.size()));
  }
  const int fd = ::memfd_create("vesk-sdk-request", MFD_CLOEXEC);
  if (fd < 0) return fail(Error::from_errno("cannot hand the SDK request on", errno));
  size_t put = 0;
  while (put < text.size()) {
    const ssize_t n = ::write(fd, text.data() + put, text.size() - put);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : EIO;
      ::close(fd);
      return fail(Error::from_errno("cannot hand the SDK request on", error));
    }
    put += static_cast<size_t>(n);
  }
  const bool handed = ::lseek(fd, 0, SEEK_SET) == 0 && ::dup2(fd, STDIN_FILENO) == STDIN_FILENO;
  const int error = errno;
  ::close(fd);
  if (!handed) return fail(Error::from_errno("cannot hand the SDK request on", error));

  if (text.size() > kMaxSdkRequestBytes) return std::optional<SessionTarget>();
  auto request = parse_sdk_request(text);
  const SdkRequest* sdk = std::get_if<SdkRequest>(&request);
  if (!sdk || check_sdk_request(*sdk) || sdk->session_layout == session::SessionLayout::Isolated) {
    return std::optional<SessionTarget>();
  }
  CliSettings applied = settings;
  apply_sdk_options(sdk->options, applied);
  return std::optional<SessionTarget>(SessionTarget{
      config::text_source_from_setting(applied.session, applied.continue_session),
      sdk->session_layout});
}

void drop_unstarted_session(const SettledSession& settled) {
  if (!settled.made) return;
  const session::SessionPaths paths = session::session_paths_from_dir("", settled.dir);
  struct stat st {};
  if (::lstat(paths.events_path.c_str(), &st) == 0 || errno != ENOENT) return;
  (void)::unlink(paths.metadata_path.c_str());
  if (settled.made_dir) (void)::rmdir(settled.dir.c_str());  // only when nothing else is there
}

std::optional<fs::path> take_settled_session() {
  std::optional<fs::path> dir;
  const char* named = std::getenv(kSandboxSessionVar);
  if (named && *named && std::getenv(tools::kSandboxedVar)) dir = fs::path(named);
  ::unsetenv(kSandboxSessionVar);
  return dir;
}

}  // namespace vesk::cli
