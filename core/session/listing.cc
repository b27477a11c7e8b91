#include "core/session/listing.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <utility>

#include "core/base/text.h"
#include "core/session/new_session.h"

namespace vesk::session {

namespace fs = std::filesystem;

namespace {

using base::DirHandle;

// How a candidate directory's entries are judged.
struct Candidate {
  fs::path dir;
  // The home base directory itself (direct layout) also holds ".vesk" and
  // whatever else lives in a home: hidden directories are never sessions there,
  // and neither is one we may not look into (lost+found, another user's directory);
  // vesk made its sessions itself.
  bool home_base = false;
  bool match_cwd = false;
  // What cut-off start-ups left here is cleared (a directory of vesk's own store).
  bool clear_leftovers = false;
};

// Whether a directory entry is a directory, following symbolic links. An entry
// whose type cannot be determined (a dangling link) is not one.
bool entry_is_dir(const fs::path& dir, const dirent& e) {
  if (e.d_type == DT_DIR) return true;
  if (e.d_type != DT_LNK && e.d_type != DT_UNKNOWN) return false;
  struct stat st {};
  return ::stat((dir / e.d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_or_missing(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return true;
  return S_ISREG(st.st_mode);
}

Status scan_candidate(base::FileOps& ops, const Candidate& c, const fs::path& cwd_norm,
                      std::vector<SessionListing>& out) {
  errno = 0;
  DirHandle d(::opendir(c.dir.c_str()));
  if (!d) {
    if (errno == ENOENT) return {};  // no sessions here yet
    return fail(
        Error::from_errno(fmt::format("failed to read directory {}", path_text(c.dir)), errno));
  }
  while (true) {
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) {
        return fail(Error::from_errno(
            fmt::format("failed to read an entry of directory {}", path_text(c.dir)), errno));
      }
      break;
    }
    const std::string_view raw = e->d_name;
    if (raw == "." || raw == "..") continue;
    // A session still being made, or one whose making was cut off: never a session.
    if (raw.starts_with(kNewSessionDirPrefix)) {
      if (c.clear_leftovers || c.home_base) {
        (void)clear_session_leftover(c.dir / raw, Leftover::NoMessage);
      }
      continue;
    }
    if (c.home_base && raw.starts_with('.')) continue;
    if (!entry_is_dir(c.dir, *e)) continue;

    fs::path dir = c.dir / raw;
    const fs::path metadata_path = dir / "session.json";
    // A record that is not a regular file (a FIFO, a directory) marks no session,
    // like a missing one; the read below never blocks on one.
    if (!is_regular_or_missing(metadata_path)) continue;
    auto meta = read_session_metadata(ops, metadata_path);
    if (!meta) {
      if (c.home_base && meta.error().os_error() == EACCES) continue;
      return fail(corrupt_session_metadata(metadata_path, meta.error()));
    }
    // A directory without a record is a start-up that was cut off before it wrote
    // session.json, not a session: it is left out, so that it never blocks a listing,
    // and cleared when it holds nothing.
    if (!meta->has_value()) {
      if (c.clear_leftovers) (void)clear_session_leftover(dir, Leftover::NoRecord);
      continue;
    }
    SessionMetadata& m = **meta;
    if (c.match_cwd && normalize_path_lexically(m.cwd) != cwd_norm) continue;
    const bool has_messages = session_has_messages(dir);
    // A session in which no user message was ever stored holds nothing to go on with
    // (a start-up killed before its prompt was stored, a prompt the disk refused): it is
    // cleared unless a run holds it, which may store its first message yet.
    if (!has_messages && c.clear_leftovers && clear_session_leftover(dir, Leftover::NoMessage)) {
      continue;
    }
    auto last = session_last_activity(dir);
    if (!last) return fail(std::move(last.error()));
    SessionListing entry;
    entry.id = m.id.empty() ? text::lossy_utf8(raw) : m.id;
    entry.dir = std::move(dir);
    entry.metadata = std::move(m);
    entry.last_activity = *last;
    entry.has_messages = has_messages;
    out.push_back(std::move(entry));
  }
  return {};
}

Result<std::vector<SessionListing>> list_isolated(base::FileOps& ops, const fs::path& home) {
  std::vector<SessionListing> out;
  const SessionPaths paths = build_session_paths(home, home, "isolated", SessionLayout::Isolated);
  auto meta = read_session_metadata(ops, paths.metadata_path);
  if (!meta) return fail(corrupt_session_metadata(paths.metadata_path, meta.error()));
  // Without a record the directory holds at most an unfinished start-up: no session.
  if (!meta->has_value()) return out;
  auto last = session_last_activity(home);
  if (!last) return fail(std::move(last.error()));
  SessionListing entry;
  entry.id = (*meta)->id.empty() ? std::string("isolated") : (*meta)->id;
  entry.dir = home;
  entry.metadata = std::move(**meta);
  entry.last_activity = *last;
  entry.has_messages = session_has_messages(home);
  out.push_back(std::move(entry));
  return out;
}

// "session identity '{key}' is ambiguous across: {dirs}" for the sessions at `who`.
Error ambiguous_identity(std::string_view key, const std::vector<SessionListing>& sessions,
                         const std::vector<size_t>& who) {
  std::string dirs;
  for (size_t i : who) {
    if (!dirs.empty()) dirs += ", ";
    dirs += path_text(sessions[i].dir);
  }
  return Error(fmt::format("session identity '{}' is ambiguous across: {}", key, dirs));
}

// A copy of a session directory left beside it (a backup "<id>.snap") repeats the id in
// its session.json: among the directories that claim one id, those named after it are
// the session, and the others are left out with a warning naming them. An id that still
// has several claimants stays in the list: only a reference to it is ambiguous.
void drop_copies(std::vector<SessionListing>& sessions, std::vector<std::string>* warnings) {
  std::map<std::string_view, std::vector<size_t>> claims;
  for (size_t i = 0; i < sessions.size(); ++i) claims[sessions[i].id].push_back(i);
  std::vector<bool> copy(sessions.size(), false);
  bool any = false;
  for (const auto& [id, who] : claims) {
    if (who.size() < 2) continue;
    const auto named_after_id = [&](size_t i) { return sessions[i].dir.filename().native() == id; };
    const auto original = std::find_if(who.begin(), who.end(), named_after_id);
    if (original == who.end()) continue;
    for (size_t i : who) {
      if (named_after_id(i)) continue;
      copy[i] = true;
      any = true;
      if (warnings != nullptr) {
        warnings->push_back(fmt::format("skipping {}: a copy of session {} (its own directory is {})",
                                        path_text(sessions[i].dir), id,
                                        path_text(sessions[*original].dir)));
      }
    }
  }
  if (!any) return;
  std::vector<SessionListing> kept;
  kept.reserve(sessions.size());
  for (size_t i = 0; i < sessions.size(); ++i) {
    if (!copy[i]) kept.push_back(std::move(sessions[i]));
  }
  sessions = std::move(kept);
}

// One match is the answer; several are an error naming them.
Result<std::optional<SessionListing>> unique_match(std::vector<SessionListing>& sessions,
                                                   const std::vector<size_t>& matches,
                                                   std::string_view what,
                                                   std::string_view reference) {
  if (matches.empty()) return std::optional<SessionListing>();
  if (matches.size() == 1) return std::optional<SessionListing>(std::move(sessions[matches[0]]));
  std::string ids;
  for (size_t i : matches) {
    if (!ids.empty()) ids += ", ";
    ids += sessions[i].id;
  }
  return failf("session {} '{}' is ambiguous: {}", what, reference, ids);
}

}  // namespace

Result<timeutil::SystemTime> session_last_activity(const fs::path& dir) {
  struct stat st {};
  if (::stat((dir / "events.jsonl").c_str(), &st) != 0 && ::stat(dir.c_str(), &st) != 0) {
    return fail(
        Error::from_errno(fmt::format("failed to read metadata of {}", path_text(dir)), errno));
  }
  if (st.st_mtim.tv_nsec < 0 || st.st_mtim.tv_nsec >= 1'000'000'000) {
    return fail("invalid timestamp");
  }
  return timeutil::SystemTime(std::chrono::duration_cast<timeutil::SystemTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

std::string session_slug(const fs::path& path) {
  std::string text = path_text(path);
  if (text.starts_with('/')) text.erase(0, 1);
  std::string collapsed;
  collapsed.reserve(text.size());
  for (char c : text) {
    if (c == '/') c = '-';
    if (c == '-' && !collapsed.empty() && collapsed.back() == '-') continue;
    collapsed.push_back(c);
  }
  std::string out = "-" + text::map_name_chars(collapsed);
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

Result<std::vector<SessionListing>> list_sessions(const fs::path& home, const fs::path& cwd,
                                                  SessionLayout layout,
                                                  std::vector<std::string>* warnings) {
  base::FileOps& ops = *base::real_file_ops();
  if (layout == SessionLayout::Isolated) return list_isolated(ops, home);

  std::vector<Candidate> candidates;
  if (layout == SessionLayout::Project) {
    const fs::path root = home / ".vesk" / "projects";
    Candidate key{.dir = root / project_key(cwd), .match_cwd = true, .clear_leftovers = true};
    Candidate slug{.dir = root / session_slug(cwd), .match_cwd = true, .clear_leftovers = true};
    const bool distinct = slug.dir != key.dir;
    candidates.push_back(std::move(key));
    if (distinct) candidates.push_back(std::move(slug));
  } else {
    // The direct layout's root is the home base directory, which holds the user's own
    // directories too: there only a hidden directory of an unfinished making is cleared.
    const bool direct = layout == SessionLayout::Direct;
    candidates.push_back({.dir = session_root_dir(home, cwd, layout),
                          .home_base = direct,
                          .clear_leftovers = !direct});
  }

  const fs::path cwd_norm = normalize_path_lexically(cwd);
  std::vector<SessionListing> sessions;
  for (const Candidate& c : candidates) {
    if (auto s = scan_candidate(ops, c, cwd_norm, sessions); !s) return fail(std::move(s.error()));
  }
  drop_copies(sessions, warnings);
  return sessions;
}

Result<std::optional<SessionListing>> resolve_session_reference(std::string_view reference,
                                                                const fs::path& home,
                                                                const fs::path& cwd,
                                                                SessionLayout layout,
                                                                std::vector<std::string>* warnings) {
  const std::string_view ref = text::trim(reference);
  if (ref.empty()) return std::optional<SessionListing>();
  auto listed = list_sessions(home, cwd, layout, warnings);
  if (!listed) return fail(std::move(listed.error()));
  std::vector<SessionListing>& sessions = *listed;

  std::vector<size_t> matches;
  for (size_t i = 0; i < sessions.size(); ++i) {
    if (sessions[i].id == ref) matches.push_back(i);
  }
  if (matches.size() > 1) return fail(ambiguous_identity(ref, sessions, matches));
  if (matches.size() == 1) return std::optional<SessionListing>(std::move(sessions[matches[0]]));

  const std::optional<std::string> name = validate_session_name(ref);
  for (size_t i = 0; i < sessions.size(); ++i) {
    const auto& alias = sessions[i].metadata.alias;
    if (alias && (*alias == ref || (name && *alias == *name))) matches.push_back(i);
  }
  if (!matches.empty()) return unique_match(sessions, matches, "alias", ref);

  // A part of an id or of a title finds only a session the listing shows.
  for (size_t i = 0; i < sessions.size(); ++i) {
    if (sessions[i].has_messages && sessions[i].id.starts_with(ref)) matches.push_back(i);
  }
  if (!matches.empty()) return unique_match(sessions, matches, "id prefix", ref);

  for (size_t i = 0; i < sessions.size(); ++i) {
    const auto& title = sessions[i].metadata.title;
    if (sessions[i].has_messages && title && title->find(ref) != std::string::npos) {
      matches.push_back(i);
    }
  }
  return unique_match(sessions, matches, "title", ref);
}

Status check_unique_identity(const std::vector<SessionListing>& sessions,
                             const SessionListing& chosen) {
  std::vector<size_t> who;
  for (size_t i = 0; i < sessions.size(); ++i) {
    if (sessions[i].id == chosen.id) who.push_back(i);
  }
  if (who.size() > 1) return fail(ambiguous_identity(chosen.id, sessions, who));
  return {};
}

const SessionListing* pick_newest_session(const std::vector<SessionListing>& sessions) {
  const SessionListing* best = nullptr;
  for (const SessionListing& s : sessions) {
    if (!s.has_messages) continue;
    if (best == nullptr || !(best->last_activity > s.last_activity)) best = &s;
  }
  return best;
}

std::vector<const SessionListing*> sessions_newest_first(
    const std::vector<SessionListing>& sessions) {
  std::vector<const SessionListing*> order;
  order.reserve(sessions.size());
  for (const SessionListing& s : sessions) {
    if (s.has_messages) order.push_back(&s);
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const SessionListing* a, const SessionListing* b) {
                     return a->last_activity > b->last_activity;
                   });
  return order;
}

}  // namespace vesk::session
