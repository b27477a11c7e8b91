#include "core/runtime/session_ref.h"

#include <fmt/format.h>

#include <string_view>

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
      if (newest == nullptr) return fresh_session(home, cwd, layout, std::move(warnings));
      if (auto unique = session::check_unique_identity(*listing, *newest); !unique) {
        return fail(std::move(unique.error()));
      }
      return found_session(*newest, newest->id, std::move(warnings));
    }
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

}  // namespace vesk::runtime
