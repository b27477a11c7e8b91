/*
 * Works out which directory a session's files belong in, and makes the ids that name sessions. The
 * home base comes from the environment, session_root_dir turns it into a root according to the
 * layout, and session_file_set names the files below the session's directory;
 * session_paths_from_dir goes the other way, from a known directory back to its root. The paths
 * are only computed, so nothing here creates a directory or file. Under the Project layout the
 * root depends on project_key, so a change to that function's output separates a project from the
 * sessions already stored for it. The state shared between calls is the last id reading, which
 * make_time_id updates atomically.
 */
#include "core/session/paths.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include "core/base/hash.h"
#include "core/base/text.h"

namespace vesk::session {

namespace fs = std::filesystem;

std::filesystem::path home_base_dir() {
  return home_base_dir_from(std::getenv("VESK_HOME"), std::getenv("HOME"));
}

namespace {

// The value that names the home base directory, if any.
const char* home_base_value(const char* vesk_home, const char* home) {
  for (const char* value : {vesk_home, home}) {
    // An empty or non-UTF-8 VESK_HOME does not end the search: HOME is tried next under the same
    // conditions.
    if (value != nullptr && *value != '\0' && text::is_valid_utf8(value)) return value;
  }
  return nullptr;
}

}  // namespace

std::filesystem::path home_base_dir_from(const char* vesk_home, const char* home) {
  const char* value = home_base_value(vesk_home, home);
  return fs::path(value != nullptr ? value : ".");
}

// Tells the "." that home_base_dir falls back to from a variable that really holds ".".
bool home_base_named() {
  return home_base_value(std::getenv("VESK_HOME"), std::getenv("HOME")) != nullptr;
}

std::string_view session_layout_name(SessionLayout layout) {
  switch (layout) {
    case SessionLayout::Project:
      return "project";
    case SessionLayout::Home:
      return "home";
    case SessionLayout::Direct:
      return "direct";
    case SessionLayout::Isolated:
      return "isolated";
  }
  return "project";
}

std::optional<SessionLayout> parse_session_layout(std::string_view text) {
  // This list is kept by hand: a layout missing from it would have a name that does not parse
  // back. The match is exact, including case.
  for (SessionLayout l : {SessionLayout::Project, SessionLayout::Home, SessionLayout::Direct,
                          SessionLayout::Isolated}) {
    if (session_layout_name(l) == text) return l;
  }
  return std::nullopt;
}

std::string path_text(const fs::path& p) { return text::lossy_utf8(p.native()); }

Error read_failure_cause(const Error& e, const fs::path& path) {
  // A system error code wins: the message is rebuilt from its text alone, which drops the path and
  // any context. Otherwise only a leading "failed to read {path}: " is cut, and the error keeps
  // its kind.
  if (const int err = e.os_error(); err != 0) return Error(std::strerror(err), err);
  const std::string named = fmt::format("failed to read {}: ", path.native());
  std::string reason = e.full();
  if (reason.starts_with(named)) reason.erase(0, named.size());
  return Error(e.kind(), std::move(reason));
}

// Works on the text alone, so symbolic links are not followed. "/a/./b/../c/" becomes "/a/c": "."
// and the empty part after the trailing slash are skipped, and ".." removes "b".
fs::path normalize_path_lexically(const fs::path& input) {
  bool rooted = false;
  std::vector<std::string> kept;
  for (const fs::path& part : input) {
    const std::string& s = part.native();
    if (s == "/") {
      rooted = true;
    } else if (s.empty() || s == ".") {
      continue;
    } else if (s == "..") {
      if (kept.empty()) {
        kept.push_back(s);
      } else {
        kept.pop_back();
      }
    } else {
      kept.push_back(s);
    }
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  return fs::path(out);
}

namespace {

// A path made absolute against the current directory (left as it is when that
// cannot be read), then normalised lexically.
fs::path absolute_lexical(const fs::path& input) {
  fs::path abs = input;
  if (!input.native().starts_with('/')) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (!ec) abs = cwd / input;
  }
  return normalize_path_lexically(abs);
}

}  // namespace

std::string project_key(const fs::path& cwd) {
  std::error_code ec;
  // Resolving links gives one key to a directory reached by different routes. canonical fails on a
  // path that does not exist, and the lexical form then stands in.
  fs::path resolved = fs::canonical(cwd, ec);
  if (ec) resolved = absolute_lexical(cwd);

  std::string text = path_text(resolved);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  if (text.size() >= 2 && text[1] == ':' && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  // Hashed before the slug drops or shortens anything, so long paths that share their first 48
  // slug characters still get different keys.
  const std::string digest = hash::sha256_hex(text).substr(0, 16);

  std::string_view rest = text;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  std::string slug;
  slug.reserve(rest.size());
  for (char mapped : text::map_name_chars(rest)) {
    if (mapped == '-' && !slug.empty() && slug.back() == '-') continue;
    slug += mapped;
  }
  size_t begin = 0;
  size_t end = slug.size();
  while (begin < end && slug[begin] == '-') ++begin;
  while (end > begin && slug[end - 1] == '-') --end;
  // The cut follows the trimming, so a shortened slug may end in a dash. A key has at most 48 + 2
  // + 16 = 66 characters.
  slug = slug.substr(begin, std::min<size_t>(end - begin, 48));
  // The path "/" leaves nothing once its slash is removed.
  if (slug.empty()) slug = "root";
  return slug + "--" + digest;
}

fs::path session_root_dir(const fs::path& home, const fs::path& cwd, SessionLayout layout) {
  switch (layout) {
    case SessionLayout::Project:
      return home / ".vesk" / "projects" / project_key(cwd);
    case SessionLayout::Home:
      return home / ".vesk" / "sessions";
    case SessionLayout::Direct:
    // Shares Direct's root; build_session_paths makes the difference, adding a directory named by
    // the id for Direct but not for Isolated.
    case SessionLayout::Isolated:
      return home;
  }
  return home;
}

SessionPaths session_file_set(std::string_view id, const fs::path& root, const fs::path& dir) {
  SessionPaths p;
  p.id = std::string(id);
  p.root = root;
  p.dir = dir;
  p.conversation_path = dir / "conversation.jsonl";
  p.events_path = dir / "events.jsonl";
  p.summary_path = dir / "summary.txt";
  p.metadata_path = dir / "session.json";
  p.plan_path = dir / "plan.md";
  p.plan_draft_path = dir / "plan.draft";
  p.todos_path = dir / "todos.json";
  p.stats_path = dir / "stats.json";
  p.usage_path = dir / "usage.jsonl";
  p.artifacts_dir = dir / "artifacts";
  return p;
}

SessionPaths build_session_paths(const fs::path& home, const fs::path& cwd, std::string_view id,
                                 SessionLayout layout) {
  fs::path root = session_root_dir(home, cwd, layout);
  fs::path dir = layout == SessionLayout::Isolated ? root : root / fs::path(std::string(id));
  return session_file_set(id, root, dir);
}

SessionPaths session_paths_from_dir(std::string_view id, const fs::path& dir) {
  // A trailing separator names the same directory; its parent is the one above.
  fs::path base = dir;
  while (!base.has_filename() && base.has_relative_path()) base = base.parent_path();
  fs::path parent = base.has_relative_path() ? base.parent_path() : fs::path();
  // "/s/abc/" gives the root "/s", while a bare "abc" has no parent and serves as its own root.
  // The directory itself is kept as passed.
  fs::path root = parent.empty() ? dir : parent;
  return session_file_set(id, root, dir);
}

namespace {

// The wall-clock reading behind the last id this process made, in nanoseconds since the
// epoch: ids are made from readings that only ever go forward, one nanosecond past the
// last when the clock has not moved on, so that two ids of one process never agree (a
// batch of sub-agents launched at once, on a clock coarser than a nanosecond).
std::atomic<int64_t> g_last_id_nanos{0};

}  // namespace

std::string make_time_id() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  int64_t now = std::max<int64_t>(
      0, std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
  int64_t last = g_last_id_nanos.load(std::memory_order_relaxed);
  do {
    // A failed exchange reloads `last`, so this check runs again against the other thread's value:
    // with both at 500, `now` becomes 501.
    if (now <= last) now = last + 1;
  } while (!g_last_id_nanos.compare_exchange_weak(last, now, std::memory_order_relaxed));
  const std::time_t secs = static_cast<std::time_t>(now / 1'000'000'000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  // Both parts come from the same adjusted reading, so a step past a second's end carries over.
  // The remainder stays below 10^9 and fits eight hex digits; with fixed widths and UTC, ids sort
  // as text in time order.
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}-{:08x}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, now % 1'000'000'000);
}

}  // namespace vesk::session
