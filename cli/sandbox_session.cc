/*
 * Settles which session a sandboxed run uses on the launcher's side, and picks that choice up
 * again in the sandboxed copy. In SDK mode the request is first drained from standard input to
 * learn the selection, then put back as a rewound in-memory file. The directory and lock
 * descriptor cross over through two environment variables, which the copy consumes once. After the
 * run, the launcher releases its lock before trying to clear a session it made.
 */
#include "cli/sandbox_session.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "cli/config/sdk_options.h"
#include "cli/sdk_request.h"
#include "core/base/time.h"
#include "core/runtime/session_ref.h"
#include "core/session/event_log.h"
#include "core/session/new_session.h"
#include "core/session/session_lock.h"
#include "core/sandbox/sandbox.h"

namespace vesk::cli {
namespace {

namespace fs = std::filesystem;

}  // namespace

Result<std::optional<SettledSession>> settle_sandbox_session(
    const config::SessionSelection& selection, const fs::path& home, const fs::path& start_dir,
    session::SessionLayout layout) {
  // The session a run outside the sandbox would work on, found or made the same way,
  // saying the same; the isolated layout's directory is the home base itself, which the
  // sandboxed copy settles itself.
  if (layout == session::SessionLayout::Isolated) return std::optional<SettledSession>();
  session::SessionLockWait wait;
  wait.limit = runtime::kNameLockWait;
  auto chosen = runtime::choose_session(runtime::SessionReference::of(selection), home, start_dir,
                                        layout, wait, *session::process_console(),
                                        timeutil::now_rfc3339());
  if (!chosen) return fail(std::move(chosen.error()));
  // The lock moves out together with the directory, so the session stays locked between its making
  // and the hand-over.
  return std::optional<SettledSession>(
      SettledSession{chosen->resolved.paths.dir, chosen->made, std::move(chosen->lock)});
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
    // Keeps at most one byte over the limit, which is enough to tell an oversized request from one
    // of exactly the limit. With a limit of 10 and 8 bytes held, a read of 5 adds 3, and the loop
    // ends at 11.
    text.append(buf, std::min(static_cast<size_t>(n), kMaxSdkRequestBytes + 1 - text.size()));
  }
  const int fd = ::memfd_create("vesk-sdk-request", MFD_CLOEXEC);
  if (fd < 0) return fail(Error::from_errno("cannot hand the SDK request on", errno));
  size_t put = 0;
  while (put < text.size()) {
    const ssize_t n = ::write(fd, text.data() + put, text.size() - put);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so EIO stands in; the value is saved before close
      // can change it.
      const int error = n < 0 ? errno : EIO;
      ::close(fd);
      return fail(Error::from_errno("cannot hand the SDK request on", error));
    }
    put += static_cast<size_t>(n);
  }
  // The duplicate shares its file offset, which the writes left at the end: without the rewind the
  // copy would read an empty request. dup2 also clears close-on-exec on standard input, so it
  // survives the exec while `fd` does not.
  const bool handed = ::lseek(fd, 0, SEEK_SET) == 0 && ::dup2(fd, STDIN_FILENO) == STDIN_FILENO;
  const int error = errno;
  ::close(fd);
  if (!handed) return fail(Error::from_errno("cannot hand the SDK request on", error));

  // Checked only after the hand-over, so the copy still receives the oversized request and can
  // refuse it itself.
  if (text.size() > kMaxSdkRequestBytes) return std::optional<SessionTarget>();
  auto request = parse_sdk_request(text);
  const SdkRequest* sdk = std::get_if<SdkRequest>(&request);
  if (!sdk || check_sdk_request(*sdk) || sdk->session_layout == session::SessionLayout::Isolated) {
    return std::optional<SessionTarget>();
  }
  // The request's options go onto a copy, leaving the caller's settings unchanged.
  CliSettings applied = settings;
  apply_sdk_options(sdk->options, applied);
  return std::optional<SessionTarget>(SessionTarget{
      config::text_source_from_setting(applied.session, applied.continue_session),
      sdk->session_layout});
}

void drop_unstarted_session(SettledSession& settled) {
  // Only while the sandboxed copy no longer holds its lock, and only while no message
  // is stored in it.
  settled.lock.release();
  if (settled.made) {
    (void)session::clear_session_leftover(settled.dir, session::Leftover::NoMessage);
  }
}

Result<std::optional<HandedSession>> take_settled_session() {
  std::optional<HandedSession> handed;
  std::optional<std::string> lock_fd;
  const char* named = std::getenv(kSandboxSessionVar);
  // An empty name counts as none, and the lock variable is read only once a directory is accepted.
  // Both values are copied before unsetenv, which may invalidate getenv's pointers.
  if (named && *named && std::getenv(sandbox::kSandboxedVar)) {
    handed = HandedSession{fs::path(named), nullptr};
    if (const char* fd = std::getenv(kSandboxSessionLockVar)) lock_fd = fd;
  }
  ::unsetenv(kSandboxSessionVar);
  ::unsetenv(kSandboxSessionLockVar);
  if (!handed || !lock_fd) return handed;
  int fd = -1;
  const auto [end, error] = std::from_chars(lock_fd->data(), lock_fd->data() + lock_fd->size(), fd);
  // The whole text must be a number above 2: "12x" stops short of the end, and "2" is standard
  // error.
  if (error != std::errc() || end != lock_fd->data() + lock_fd->size() || fd <= STDERR_FILENO) {
    fd = -1;  // no descriptor of ours: refused below, touching none
  }
  auto lock = session::adopt_session_lock(fd, handed->dir, handed->dir.filename().string());
  if (!lock) return fail(std::move(lock.error()));
  handed->lock = std::make_shared<session::SessionLock>(std::move(*lock));
  return handed;
}

}  // namespace vesk::cli
