#include "core/runtime/session_ref.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <string_view>

#include "core/base/fileops.h"
#include "core/base/text.h"
#include "core/session/listing.h"
#include "core/session/metadata.h"

namespace vesk::runtime {
namespace {

// Said with every refused name, so that the user knows what to type instead.
constexpr std::string_view kNameRule =
    "a session name may hold printable characters other than \"/\" and \"\\\", may not hold "
    "\"..\" or be \".\", and needs at least one ASCII letter, digit, \".\" or \"_\"";

Error invalid_name(std::string_view name) {
  return Error(fmt::format("invalid session name: {}; {}", name, kNameRule));
}

ResolvedSession fresh_session(const std::filesystem::path& home, const std::filesystem::path& cwd,
                              session::SessionLayout layout) {
  std::string id = session::make_time_id();
  session::SessionPaths paths = session::build_session_paths(home, cwd, id, layout);
  return ResolvedSession{id, std::move(paths), id, std::nullopt};
}

ResolvedSession found_session(const session::SessionListing& found, std::string session_ref) {
  return ResolvedSession{found.id, session::session_paths_from_dir(found.id, found.dir),
                         std::move(session_ref), std::nullopt};
}

bool same_directory(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat sa {};
  struct stat sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && S_ISDIR(sa.st_mode) &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The session directory the launcher settled, checked to be one this run could have
// resolved itself: the launcher's view of the store is this process's.
Result<ResolvedSession> settled_session(const SessionReference& ref,
                                        const std::filesystem::path& home,
                                        const std::filesystem::path& cwd,
                                        session::SessionLayout layout) {
  const std::filesystem::path& dir = ref.dir;
  auto refused = [&] {
    return failf("the session directory {} chosen before the start is not a session of this "
                 "directory",
                 session::path_text(dir));
  };
  struct stat st {};
  if (dir.empty() || ::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return refused();
  const std::filesystem::path root = session::session_root_dir(home, cwd, layout);
  bool placed = false;
  if (layout == session::SessionLayout::Isolated) {
    placed = same_directory(dir, home);
  } else {
    const std::filesystem::path parent = dir.parent_path();
    placed = same_directory(parent, root) ||
             (layout == session::SessionLayout::Project &&
              same_directory(parent, root.parent_path() / session::session_slug(cwd)));
  }
  if (!placed) return refused();
  session::SessionPaths paths = session::session_paths_from_dir("", dir);
  auto meta = session::read_session_metadata(*base::real_file_ops(), paths.metadata_path);
  if (!meta) return fail(session::corrupt_session_metadata(paths.metadata_path, meta.error()));
  if (!*meta) return refused();
  std::string id = (*meta)->id.empty() ? dir.filename().string() : (*meta)->id;
  std::string session_ref = ref.text.empty() ? id : std::string(text::trim(ref.text));
  paths = session::session_paths_from_dir(id, dir);
  return ResolvedSession{std::move(id), std::move(paths), std::move(session_ref), std::nullopt};
}

}  // namespace

Result<ResolvedSession> resolve_runtime_session(const SessionReference& ref,
                                                const std::filesystem::path& home,
                                                const std::filesystem::path& cwd,
                                                session::SessionLayout layout) {
  using Kind = SessionReference::Kind;
  switch (ref.kind) {
    case Kind::New:
      return fresh_session(home, cwd, layout);
    case Kind::MostRecent: {
      auto listing = session::list_sessions(home, cwd, layout);
      if (!listing) return fail(std::move(listing.error()));
      const session::SessionListing* newest = session::pick_newest_session(*listing);
      if (newest == nullptr) return fresh_session(home, cwd, layout);
      return found_session(*newest, newest->id);
    }
    case Kind::Settled:
      return settled_session(ref, home, cwd, layout);
    case Kind::Existing:
    case Kind::NamedOrNew:
      break;
  }
  const std::string trimmed(text::trim(ref.text));
  if (trimmed.empty()) {
    if (ref.kind == Kind::Existing) return fail("invalid empty session reference");
    return fresh_session(home, cwd, layout);
  }
  // What the terminal would show of such a name (and the resume hint would offer) is
  // not the name: it is refused before it can name a session.
  if (text::strip_control_sequences(trimmed, text::LineBreaks::Flatten) != trimmed) {
    return fail(invalid_name(trimmed));
  }
  auto found = session::resolve_session_reference(trimmed, home, cwd, layout);
  if (!found) return fail(std::move(found.error()));
  if (*found) return found_session(**found, trimmed);
  if (ref.kind == Kind::Existing) return failf("session not found: {}", trimmed);
  const std::optional<std::string> safe = session::validate_session_name(trimmed);
  if (!safe) return fail(invalid_name(trimmed));
  // Outside the project layout the name becomes the directory's name, in its safe form.
  std::string id = layout == session::SessionLayout::Project ? session::make_time_id() : *safe;
  session::SessionPaths paths = session::build_session_paths(home, cwd, id, layout);
  return ResolvedSession{std::move(id), std::move(paths), trimmed, trimmed};
}

}  // namespace vesk::runtime
