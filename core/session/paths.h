// Where a session lives on disk and what its files are called. No other code
// composes these file names: everything finds a session's files through a
// SessionPaths record built here. Nothing in this module touches the disk
// except the canonical-path lookup of `project_key`.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace vesk::session {

// Mode of every directory vesk creates to hold session data or the image store.
// Transcripts, events and tool output are private, so the directories are
// owner-only; the files inside keep their ordinary bits (0666 before the umask)
// because the directory already shields them.
inline constexpr mode_t kPrivateDirMode = 0700;

// Mode of directories created inside the user's own tree (a rollback restoring a
// file whose directory is gone): ordinary bits before the umask.
inline constexpr mode_t kUserDirMode = 0777;

// The home base directory: $VESK_HOME when set, not empty and valid UTF-8, else $HOME on
// the same terms, else ".". An empty value counts as unset: "" would put the user's
// settings file and the sessions in whatever directory the program runs in. Never fails.
std::filesystem::path home_base_dir();
// The same from the two values (null: unset).
std::filesystem::path home_base_dir_from(const char* vesk_home, const char* home);
// Whether VESK_HOME or HOME names the home base directory (else it is "." by default).
bool home_base_named();

// Where the session directory is placed under the home base directory.
enum class SessionLayout {
  Project,   // home/.vesk/projects/<project key>/<id>
  Home,      // home/.vesk/sessions/<id>
  Direct,    // home/<id>
  Isolated,  // home itself (a sub-agent's own directory)
};

// "project", "home", "direct", "isolated".
std::string_view session_layout_name(SessionLayout layout);
// The inverse of session_layout_name (exact spelling); nullopt for any other text.
std::optional<SessionLayout> parse_session_layout(std::string_view text);

// A session's id, its root, its directory and its fixed file set.
struct SessionPaths {
  std::string id;
  std::filesystem::path root;
  std::filesystem::path dir;
  std::filesystem::path conversation_path;  // dir/conversation.jsonl
  std::filesystem::path events_path;        // dir/events.jsonl
  std::filesystem::path summary_path;       // dir/summary.txt
  std::filesystem::path metadata_path;      // dir/session.json
  std::filesystem::path plan_path;          // dir/plan.md
  std::filesystem::path plan_draft_path;    // dir/plan.draft
  std::filesystem::path todos_path;         // dir/todos.json
  std::filesystem::path stats_path;         // dir/stats.json
  std::filesystem::path usage_path;         // dir/usage.jsonl
  std::filesystem::path artifacts_dir;      // dir/artifacts

  bool operator==(const SessionPaths&) const = default;
};

// The session root for a layout (the project layout keys it by `project_key(cwd)`).
std::filesystem::path session_root_dir(const std::filesystem::path& home,
                                       const std::filesystem::path& cwd, SessionLayout layout);

// Paths of session `id`: dir is the root itself for the isolated layout, else root/id.
SessionPaths build_session_paths(const std::filesystem::path& home,
                                 const std::filesystem::path& cwd, std::string_view id,
                                 SessionLayout layout);

// Paths of a session whose directory is already known; root is the directory's
// parent, or the directory itself when it has no (or an empty) parent.
SessionPaths session_paths_from_dir(std::string_view id, const std::filesystem::path& dir);

// Fills the fixed file set under `dir`.
SessionPaths session_file_set(std::string_view id, const std::filesystem::path& root,
                              const std::filesystem::path& dir);

// A path normalised by its components alone, without touching the file system: the
// root stays "/", "." and empty components go, ".." removes the last kept component
// or, when nothing is left to remove, stays (so "/.." stays "/..").
std::filesystem::path normalize_path_lexically(const std::filesystem::path& input);

// The per-directory folder name of the project layout: a readable slug of the
// resolved directory, "--", and 16 hex digits of its SHA-256.
std::string project_key(const std::filesystem::path& cwd);

// A new id "YYYYMMDD-HHMMSS-xxxxxxxx" (UTC date and time, then the nanoseconds of
// the wall clock within its second as 8 lowercase hex digits). Never fails. Two ids
// made by one process differ: a reading that has not moved past the last one's is
// taken one nanosecond past it. Ids of two processes may agree; whoever creates a
// directory under one creates it exclusively.
std::string make_time_id();

// A path as text: its bytes as UTF-8, invalid sequences replaced by U+FFFD.
std::string path_text(const std::filesystem::path& p);

// Why reading `path` failed, for a message that names the file itself: the system's
// text when `e` carries an errno (which it keeps), else the text of `e` without the
// leading "failed to read {path}: " with which the file operations name the file.
Error read_failure_cause(const Error& e, const std::filesystem::path& path);

}  // namespace vesk::session
