/*
 * Turns a directory picked earlier into a resolved session without searching the store. It checks
 * the directory's own type, then its place in the store, and reads the metadata record only once
 * the place matches. A path that fails either check, or holds no record, gets one shared refusal,
 * while a record that cannot be read reports its own error.
 */
#include "core/runtime/settled_session.h"

#include <sys/stat.h>

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/base/fileops.h"
#include "core/base/text.h"
#include "core/session/listing.h"
#include "core/session/metadata.h"

namespace vesk::runtime {
namespace {

// Compares device and inode rather than text, so two spellings of one directory match; a path that
// stat cannot reach counts as different.
bool same_directory(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat sa {};
  struct stat sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && S_ISDIR(sa.st_mode) &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

Result<ResolvedSession> resolve_settled_session(const std::filesystem::path& dir,
                                                std::string_view name,
                                                const std::filesystem::path& home,
                                                const std::filesystem::path& cwd,
                                                session::SessionLayout layout) {
  auto refused = [&] {
    return failf("the session directory {} chosen before the start is not a session of this "
                 "directory",
                 session::path_text(dir));
  };
  // lstat does not follow a final link, so even a link to a real session directory is refused
  // here.
  struct stat st {};
  if (dir.empty() || ::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return refused();
  // Where this process would have looked for it: the two views of the store are one.
  bool placed = false;
  if (layout == session::SessionLayout::Isolated) {
    placed = same_directory(dir, home);
  } else {
    const std::filesystem::path root = session::session_root_dir(home, cwd, layout);
    const std::filesystem::path parent = dir.parent_path();
    placed = same_directory(parent, root) ||
             (layout == session::SessionLayout::Project &&
              same_directory(parent, root.parent_path() / session::session_slug(cwd)));
  }
  if (!placed) return refused();
  // The id is unknown until the record is read, so these paths serve only to find the metadata
  // file; they are built again below with the final id.
  const session::SessionPaths found = session::session_paths_from_dir("", dir);
  auto meta = session::read_session_metadata(*base::real_file_ops(), found.metadata_path);
  if (!meta) return fail(session::corrupt_session_metadata(found.metadata_path, meta.error()));
  if (!*meta) return refused();
  ResolvedSession out;
  out.id = (*meta)->id.empty() ? dir.filename().string() : (*meta)->id;
  out.paths = session::session_paths_from_dir(out.id, dir);
  const std::string_view trimmed = text::trim(name);
  out.session_ref = trimmed.empty() ? out.id : std::string(trimmed);
  return out;
}

}  // namespace vesk::runtime
