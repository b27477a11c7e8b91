#include "core/runtime/session_ref.h"

#include <fmt/format.h>

#include <string_view>

#include "core/base/text.h"
#include "core/runtime/settled_session.h"
#include "core/base/fileops.h"
#include "core/session/listing.h"
#include "core/session/metadata.h"
#include "core/session/name_lock.h"
#include "core/session/new_session.h"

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
                              session::SessionLayout layout,
                              std::vector<std::string> warnings = {}) {
  ResolvedSession out;
  out.is_new = true;
  out.warnings = std::move(warnings);
  renew_session_id(out, home, cwd, layout);
  return out;
}

ResolvedSession found_session(const session::SessionListing& found, std::string session_ref,
                              std::vector<std::string> warnings) {
  ResolvedSession out;
  out.id = found.id;
  out.paths = session::session_paths_from_dir(found.id, found.dir);
  out.session_ref = std::move(session_ref);
  out.warnings = std::move(warnings);
  return out;
}

}  // namespace

void renew_session_id(ResolvedSession& resolved, const std::filesystem::path& home,
                      const std::filesystem::path& cwd, session::SessionLayout layout) {
  resolved.id = session::make_time_id();
  resolved.paths = session::build_session_paths(home, cwd, resolved.id, layout);
  // A fresh session is found by its id; a named one keeps the name it was asked by.
  if (!resolved.alias) resolved.session_ref = resolved.id;
  resolved.generated_id = true;
}

Result<ResolvedSession> resolve_runtime_session(const SessionReference& ref,
                                                const std::filesystem::path& home,
                                                const std::filesystem::path& cwd,
                                                session::SessionLayout layout) {
  using Kind = SessionReference::Kind;
  switch (ref.kind) {
    case Kind::New:
      return fresh_session(home, cwd, layout);
    case Kind::MostRecent: {
      std::vector<std::string> warnings;
      auto listing = session::list_sessions(home, cwd, layout, &warnings);
      if (!listing) return fail(std::move(listing.error()));
      const session::SessionListing* newest = session::pick_newest_session(*listing);
      if (newest == nullptr) {
        // Said as for a name that finds nothing: the user asked for a session to go on.
        warnings.emplace_back(kNoSessionToContinue);
        return fresh_session(home, cwd, layout, std::move(warnings));
      }
      if (auto unique = session::check_unique_identity(*listing, *newest); !unique) {
        return fail(std::move(unique.error()));
      }
      return found_session(*newest, newest->id, std::move(warnings));
    }
    case Kind::Settled:
      return resolve_settled_session(ref.dir, ref.text, home, cwd, layout);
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
  std::vector<std::string> warnings;
  auto found = session::resolve_session_reference(trimmed, home, cwd, layout, &warnings);
  if (!found) return fail(std::move(found.error()));
  if (*found) return found_session(**found, trimmed, std::move(warnings));
  if (ref.kind == Kind::Existing) return failf("session not found: {}", trimmed);
  const std::optional<std::string> safe = session::validate_session_name(trimmed);
  if (!safe) return fail(invalid_name(trimmed));
  ResolvedSession out;
  out.session_ref = trimmed;
  out.alias = trimmed;
  out.is_new = true;
  out.warnings = std::move(warnings);
  if (layout == session::SessionLayout::Project) {
    renew_session_id(out, home, cwd, layout);
  } else {
    // Outside the project layout the name becomes the directory's name, in its safe form.
    out.id = *safe;
    out.paths = session::build_session_paths(home, cwd, out.id, layout);
  }
  return out;
}

namespace {

// How many fresh ids a new session tries: each is the clock's nanoseconds, and another
// run can have taken only one of them at the same moment.
constexpr int kNewIdAttempts = 16;

void warn(session::Console& console, std::string_view text) {
  // Names and paths come from the command line and the disk: one line, no controls.
  console.write_stderr(fmt::format("[vesk] Warning: {}\n", text::strip_control_sequences(
                                                               text, text::LineBreaks::Flatten)));
}

}  // namespace

Result<ChosenSession> choose_session(const SessionReference& ref,
                                     const std::filesystem::path& home,
                                     const std::filesystem::path& cwd,
                                     session::SessionLayout layout,
                                     const session::SessionLockWait& wait,
                                     session::Console& console, std::string_view now) {
  ChosenSession chosen;
  auto resolved = resolve_runtime_session(ref, home, cwd, layout);
  if (!resolved) return fail(std::move(resolved.error()));
  // A name that no session has yet is made under its creation lock, so that a second
  // run naming it at the same time waits and then finds this session instead of making
  // another. Once the lock is held the name is looked for again: another run may have
  // made it meanwhile.
  session::SessionLock name_lock;
  if (resolved->alias && layout != session::SessionLayout::Isolated) {
    auto lock = session::lock_session_name(session::session_root_dir(home, cwd, layout),
                                           *resolved->alias, wait);
    if (!lock) return fail(std::move(lock.error()));
    name_lock = std::move(*lock);
    resolved = resolve_runtime_session(ref, home, cwd, layout);
    if (!resolved) return fail(std::move(resolved.error()));
  }
  for (const std::string& w : resolved->warnings) warn(console, w);
  if (resolved->alias) {
    warn(console,
         fmt::format("no session '{}' in this directory; starting a new one", *resolved->alias));
  }
  if (!resolved->is_new || layout == session::SessionLayout::Isolated) {
    if (auto ok = session::check_session_metadata_present(resolved->paths, layout); !ok) {
      return fail(std::move(ok.error()));
    }
    chosen.resolved = std::move(*resolved);
    return chosen;
  }
  // Outside the project layout a name is the directory's name: a directory there that
  // is not a session is refused rather than taken.
  if (auto ok = session::check_session_metadata_present(resolved->paths, layout); !ok) {
    return fail(std::move(ok.error()));
  }
  base::FileOps& ops = *base::real_file_ops();
  for (int attempt = 1;; ++attempt) {
    session::SessionMetadata record = session::new_session_metadata(resolved->id, cwd, now);
    record.alias = resolved->alias;
    auto made = session::make_session_dir(ops, resolved->paths, record, &chosen.lock);
    if (!made) return fail(std::move(made.error()));
    if (*made) break;
    if (!resolved->generated_id) {
      return failf("cannot make the session directory {}: something else is there",
                   session::path_text(resolved->paths.dir));
    }
    if (attempt == kNewIdAttempts) {
      return failf("cannot make a new session directory in {}: every new id was already taken",
                   session::path_text(resolved->paths.root));
    }
    renew_session_id(*resolved, home, cwd, layout);
  }
  chosen.resolved = std::move(*resolved);
  chosen.made = true;
  return chosen;
}

}  // namespace vesk::runtime
