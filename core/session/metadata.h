// session.json: the small record that names a session and says where and when it
// was made. The runtime builder writes it when a session is created or opened, the
// sub-agent home preparation for each sub-agent, and the front end refreshes the
// title when a run ends. Listing and reference resolution read it.
//
// The file is pretty-printed JSON (two-space indent) followed by one newline,
// keys in the order of the fields below, absent optional fields left out. It is
// always replaced through the plain state-file publisher. Keys this version does
// not know are carried through a read and a rewrite, so a newer writer's fields
// survive an older one's update.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/base/fileops.h"
#include "core/base/redact.h"
#include "core/session/paths.h"

namespace vesk::session {

struct SessionMetadata {
  std::string id;                           // normally also its directory's name
  std::optional<std::string> alias;         // the name a user gave the session
  std::optional<std::string> title;         // one-line title
  std::string created_at;                   // RFC 3339 UTC
  std::string updated_at;                   // RFC 3339 UTC
  std::string cwd;                          // working directory, as display text
  std::optional<std::string> parent;        // id of a parent session
  std::optional<std::string> first_prompt;  // the session's first prompt
  std::optional<std::string> summary;       // a summary text
  // Keys outside the nine above, in file order, each with its value as compact
  // JSON text. Written after the known keys.
  std::vector<std::pair<std::string, std::string>> other_fields;

  bool operator==(const SessionMetadata&) const = default;
};

// A fresh record: `id`, `cwd` = path_text(cwd), created_at = updated_at = `now`,
// no optional field.
SessionMetadata new_session_metadata(std::string_view id, const std::filesystem::path& cwd,
                                     std::string_view now);

// The record as pretty JSON (two-space indent, no final newline): known keys in
// field order, absent optional fields omitted, then `other_fields`.
std::string write_session_metadata_json(const SessionMetadata& meta);

// Parses one JSON object (trailing white space only). Errors: the strict parser's
// messages, "missing field `x`" for id/created_at/updated_at/cwd, "duplicate field
// `x`", "invalid type: ..., expected a string". null counts as absent for the
// optional fields; keys in any order.
Result<SessionMetadata> read_session_metadata_json(std::string_view text);

// Reads a session.json. nullopt when the file does not exist or holds only white
// space. The file is opened without waiting and without following a link, and read
// only when it is a regular file of at most 64 MiB ("not a regular file", "not a
// regular file (a symbolic link)", "file is larger than {} bytes"). Errors
// carry the cause alone (the operating system's message or the parser's); callers
// add the path.
Result<std::optional<SessionMetadata>> read_session_metadata(base::FileOps& ops,
                                                             const std::filesystem::path& path);

// "corrupt session metadata {path}: {cause:#}" for a failed read_session_metadata:
// kind Corruption when the record does not parse, the cause's kind (IO, NotFound)
// when the file could not be read.
Error corrupt_session_metadata(const std::filesystem::path& path, const Error& cause);

// The first line of `text` that is not blank, trimmed, cut to 80 characters;
// nullopt when every line is blank.
std::optional<std::string> first_line_title(std::string_view text);

// A name typed by the user made safe for a directory name: trimmed; refused
// (nullopt) when empty, ".", "..", or holding "..", "/" or "\"; every character
// other than ASCII letters, digits, "-", "." and "_" becomes "-"; leading and
// trailing "-" removed; refused when nothing is left.
std::optional<std::string> validate_session_name(std::string_view name);

// Start-up's guard against adopting a directory that is not a session: fails with
// "session metadata missing for existing session {session.json path}" when
// session.json does not exist but the session directory does. With the isolated
// layout a directory holding nothing but "session.lock" counts as new. A missing
// directory is a new session.
Status check_session_metadata_present(const SessionPaths& paths, SessionLayout layout);

// Reads session.json (missing or blank: a new record with `session_id`, `cwd` and
// created_at = `now`), fills what is missing (an empty id or cwd; alias; title;
// first_prompt; summary from the first
// non-blank line of summary.txt), cuts first_prompt to its first 80 characters,
// sets updated_at = `now` and publishes it.
// Errors: "corrupt session metadata {path}: {cause}" for an unreadable or
// unparsable record; a summary.txt read error other than not-found; publish
// errors. Returns the record written.
Result<SessionMetadata> prepare_session_metadata(base::FileOps& ops, const SessionPaths& paths,
                                                 std::string_view session_id,
                                                 const std::filesystem::path& cwd,
                                                 std::optional<std::string_view> alias,
                                                 std::optional<std::string_view> title,
                                                 std::optional<std::string_view> first_prompt,
                                                 std::string_view now,
                                                 const base::SecretMask& secrets);

// What a session's record takes from its first stored user message.
struct SessionOpening {
  std::string title;         // first_line_title of its text
  std::string first_prompt;  // its text's first 80 characters
};

// The exit-time refresh of what the record takes from the conversation. Reads
// `metadata_path` as a generic JSON object; stops (false) when it cannot be read or
// parsed, is not an object, or already has a non-empty string "title" and a string
// "first_prompt". Otherwise asks `read_opening` (called only then, as it may scan the
// conversation); on an opening sets the missing one of "title" and "first_prompt" and
// "updated_at" = `now`, keeping every other key and the keys' order, and publishes with
// `secrets` masked. True when written; errors only from the publish.
Result<bool> refresh_session_title(
    base::FileOps& ops, const std::filesystem::path& metadata_path,
    const std::function<std::optional<SessionOpening>()>& read_opening, std::string_view now,
    const base::SecretMask& secrets);

// The opening of a conversation: that of the first line of conversation.jsonl (trimmed,
// blank and unparsable lines skipped) holding an object whose "role" is "user" and
// whose string "content" yields a first_line_title. Reads through `ops`, only from a
// regular file (opened without waiting or following a link, so a FIFO never blocks and
// a link leads nowhere), only up to that line and only lines that begin within its
// first MiB. Of a line longer than a MiB only the first MiB is kept: it gives an opening
// when it begins as this program writes a user message (its text first) and ends with
// the role "user", its text taken from the part kept. nullopt when the file cannot be
// read or nothing qualifies.
std::optional<SessionOpening> conversation_opening(base::FileOps& ops,
                                                   const std::filesystem::path& conversation_path);

// What the front end runs after a run: refresh_session_title with
// conversation_opening(paths.conversation_path). Callers ignore failures.
Result<bool> update_session_metadata_on_exit(base::FileOps& ops, const SessionPaths& paths,
                                             std::string_view now,
                                             const base::SecretMask& secrets);

}  // namespace vesk::session
