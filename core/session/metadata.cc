#include "core/session/metadata.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <span>

#include "core/base/json_fields.h"
#include "core/base/json_parser.h"
#include "core/base/json_writer.h"
#include "core/base/redact.h"
#include "core/base/regular_file.h"
#include "core/base/text.h"
#include "core/session/jsonl.h"
#include "core/session/state_file.h"

namespace vesk::session {

namespace fs = std::filesystem;
using json::OrderedJson;

namespace {

// The record's keys in the order they are written.
constexpr std::array<std::string_view, 9> kKeys = {
    "id", "alias", "title", "created_at", "updated_at", "cwd", "parent", "first_prompt", "summary"};

// The longest title, and the longest first prompt kept, in characters.
constexpr size_t kTitleChars = 80;

// The required fields, in the order their absence is reported.
constexpr std::array<std::string_view, 4> kRequired = {"id", "created_at", "updated_at", "cwd"};

std::string* required_slot(SessionMetadata& m, size_t index) {
  switch (index) {
    case 0:
      return &m.id;
    case 1:
      return &m.created_at;
    case 2:
      return &m.updated_at;
    default:
      return &m.cwd;
  }
}

size_t required_index(std::string_view key) {
  for (size_t i = 0; i < kRequired.size(); ++i) {
    if (kRequired[i] == key) return i;
  }
  return kRequired.size();
}

std::optional<std::string>* optional_slot(SessionMetadata& m, std::string_view key) {
  if (key == "alias") return &m.alias;
  if (key == "title") return &m.title;
  if (key == "parent") return &m.parent;
  if (key == "first_prompt") return &m.first_prompt;
  if (key == "summary") return &m.summary;
  return nullptr;
}

// The operating system's message of a failed read, without the call and path the
// file layer puts in front of it: callers name the file themselves.
Error os_cause(const Error& e) {
  if (e.os_error() != 0) return Error(std::strerror(e.os_error()), e.os_error());
  return e;
}

bool is_blank(std::string_view s) { return text::trim(s).empty(); }

// The longest session.json read. A record is a few hundred bytes (older versions kept
// a piped prompt whole: some megabytes); a larger file is no record, and holding it
// could exhaust memory (a sparse file of any size costs nothing on disk).
constexpr size_t kMaxRecordBytes = size_t{64} << 20;

// A session.json's text through `ops`: opened without waiting, read only when it is a
// regular file of at most kMaxRecordBytes; a link is not followed. Errors: the open's or
// the read's, "Is a directory", "not a regular file", "not a regular file (a symbolic
// link)", "file is larger than {} bytes".
Result<std::string> read_record_text(base::FileOps& ops, const fs::path& path) {
  return base::read_regular_file(ops, path.native(), kMaxRecordBytes, {});
}

// Position of `key` in the declared order, or kKeys.size() for unknown keys.
size_t key_rank(std::string_view key) {
  for (size_t i = 0; i < kKeys.size(); ++i) {
    if (kKeys[i] == key) return i;
  }
  return kKeys.size();
}

// Sets `key` in a generic object: in place when present, else before the first
// known key that comes later in the declared order (so a refreshed file keeps the
// record's order), else at the end.
void set_in_order(OrderedJson& obj, const std::string& key, std::string value) {
  if (auto it = obj.find(key); it != obj.end()) {
    *it = std::move(value);
    return;
  }
  const size_t rank = key_rank(key);
  OrderedJson out = OrderedJson::object();
  bool placed = false;
  for (auto& [k, v] : obj.items()) {
    if (!placed && key_rank(k) > rank && key_rank(k) < kKeys.size()) {
      out[key] = value;
      placed = true;
    }
    out[k] = std::move(v);
  }
  if (!placed) out[key] = std::move(value);
  obj = std::move(out);
}

}  // namespace

SessionMetadata new_session_metadata(std::string_view id, const fs::path& cwd,
                                     std::string_view now) {
  SessionMetadata m;
  m.id = id;
  m.created_at = now;
  m.updated_at = now;
  m.cwd = path_text(cwd);
  return m;
}

std::string write_session_metadata_json(const SessionMetadata& m) {
  OrderedJson obj = OrderedJson::object();
  obj["id"] = m.id;
  if (m.alias) obj["alias"] = *m.alias;
  if (m.title) obj["title"] = *m.title;
  obj["created_at"] = m.created_at;
  obj["updated_at"] = m.updated_at;
  obj["cwd"] = m.cwd;
  if (m.parent) obj["parent"] = *m.parent;
  if (m.first_prompt) obj["first_prompt"] = *m.first_prompt;
  if (m.summary) obj["summary"] = *m.summary;
  for (const auto& [key, value] : m.other_fields) {
    // The text came from our own compact dump, so it parses; a value that somehow
    // does not is kept as a string rather than lost.
    auto parsed = json::parse_ordered(value);
    obj[key] = parsed ? std::move(*parsed) : OrderedJson(value);
  }
  return json::dump_pretty(obj);
}

Result<SessionMetadata> read_session_metadata_json(std::string_view text) {
  auto doc = json::parse_strict_ordered(text);
  if (!doc) return fail(std::move(doc.error()));
  if (!doc->is_object()) return fail(json::invalid_type(*doc, "struct SessionMetadata"));

  // Fields are taken in document order so that the first bad value is the one
  // reported; missing required fields are reported after the whole object.
  SessionMetadata m;
  std::array<bool, kRequired.size()> seen{};
  for (auto& [key, value] : doc->items()) {
    if (const size_t r = required_index(key); r < kRequired.size()) {
      auto s = json::as_string(value);
      if (!s) return fail(std::move(s.error()));
      *required_slot(m, r) = std::move(*s);
      seen[r] = true;
    } else if (std::optional<std::string>* opt = optional_slot(m, key)) {
      if (value.is_null()) continue;
      auto s = json::as_string(value);
      if (!s) return fail(std::move(s.error()));
      *opt = std::move(*s);
    } else {
      m.other_fields.emplace_back(key, json::dump(value));
    }
  }
  for (size_t i = 0; i < kRequired.size(); ++i) {
    if (!seen[i]) return fail(json::missing_field(kRequired[i]));
  }
  return m;
}

Result<std::optional<SessionMetadata>> read_session_metadata(base::FileOps& ops,
                                                             const fs::path& path) {
  auto text = read_record_text(ops, path);
  if (!text) {
    if (text.error().is_not_found()) return std::optional<SessionMetadata>();
    return fail(os_cause(text.error()));
  }
  if (is_blank(*text)) return std::optional<SessionMetadata>();
  auto meta = read_session_metadata_json(*text);
  if (!meta) return fail(std::move(meta.error()));
  return std::optional<SessionMetadata>(std::move(*meta));
}

Error corrupt_session_metadata(const fs::path& path, const Error& cause) {
  const ErrorKind kind = cause.os_error() != 0 ? cause.kind() : ErrorKind::Corruption;
  return Error(kind, fmt::format("corrupt session metadata {}: {:#}", path_text(path), cause));
}

std::optional<std::string> first_line_title(std::string_view text) {
  while (true) {
    const size_t nl = text.find('\n');
    const std::string_view line = text::trim(text.substr(0, nl));
    if (!line.empty()) return std::string(text::prefix_chars(line, kTitleChars));
    if (nl == std::string_view::npos) return std::nullopt;
    text.remove_prefix(nl + 1);
  }
}

std::optional<std::string> validate_session_name(std::string_view name) {
  const std::string_view trimmed = text::trim(name);
  if (trimmed.empty() || trimmed == "." || trimmed == ".." ||
      trimmed.find("..") != std::string_view::npos ||
      trimmed.find_first_of("/\\") != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string out = text::map_name_chars(trimmed);
  const size_t begin = out.find_first_not_of('-');
  if (begin == std::string::npos) return std::nullopt;
  const size_t end = out.find_last_not_of('-');
  return out.substr(begin, end - begin + 1);
}

Status check_session_metadata_present(const SessionPaths& paths, SessionLayout layout) {
  struct stat st {};
  if (::stat(paths.metadata_path.c_str(), &st) == 0) return {};
  if (errno != ENOENT && errno != ENOTDIR) {
    return fail(Error::from_errno(
        fmt::format("failed to inspect {}", path_text(paths.metadata_path)), errno));
  }
  if (::stat(paths.dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};  // a new session
  if (layout == SessionLayout::Isolated) {
    // A sub-agent home that only holds its lock file has not started a session yet.
    DIR* d = ::opendir(paths.dir.c_str());
    if (d == nullptr) {
      return fail(Error::from_errno(
          fmt::format("failed to read directory {}", path_text(paths.dir)), errno));
    }
    bool other = false;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view n = e->d_name;
      if (n == "." || n == ".." || n == "session.lock") continue;
      other = true;
      break;
    }
    ::closedir(d);
    if (!other) return {};
  }
  return failf("session metadata missing for existing session {}", path_text(paths.metadata_path));
}

Result<SessionMetadata> prepare_session_metadata(base::FileOps& ops, const SessionPaths& paths,
                                                 std::string_view session_id, const fs::path& cwd,
                                                 std::optional<std::string_view> alias,
                                                 std::optional<std::string_view> title,
                                                 std::optional<std::string_view> first_prompt,
                                                 std::string_view now,
                                                 const base::SecretMask& secrets) {
  auto existing = read_session_metadata(ops, paths.metadata_path);
  if (!existing) {
    return fail(corrupt_session_metadata(paths.metadata_path, existing.error()));
  }
  SessionMetadata m =
      existing->has_value() ? std::move(**existing) : new_session_metadata(session_id, cwd, now);
  if (m.id.empty()) m.id = session_id;
  if (m.cwd.empty()) m.cwd = path_text(cwd);
  if (!m.alias && alias) m.alias = std::string(*alias);
  if (!m.title && title) m.title = std::string(*title);
  if (!m.first_prompt && first_prompt) m.first_prompt = std::string(*first_prompt);
  // Kept as short as the title: the record is read by every listing and rewritten at
  // every start, and a prompt piped in may be megabytes long (older records included).
  if (m.first_prompt) *m.first_prompt = text::prefix_chars(*m.first_prompt, kTitleChars);
  if (!m.summary) {
    auto summary = ops.read_file(paths.summary_path.native(), kMaxStateFileBytes);
    if (summary) {
      // Lines are split at line feeds, so a carriage return goes with the trim.
      std::string_view rest = *summary;
      while (!rest.empty()) {
        const size_t nl = rest.find('\n');
        const std::string_view line = text::trim(rest.substr(0, nl));
        if (!line.empty()) {
          m.summary = std::string(line);
          break;
        }
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
      }
    } else if (!summary.error().is_not_found()) {
      return fail(std::move(summary.error()));
    }
  }
  // The title, the first prompt and the summary's line are cut from longer texts: each
  // ends here, so an end that begins a key is masked with it.
  for (std::optional<std::string>* cut : {&m.title, &m.first_prompt, &m.summary}) {
    if (*cut) **cut = secrets.mask_ended(**cut);
  }
  m.updated_at = now;
  if (auto s = publish_state_text(ops, paths.metadata_path, write_session_metadata_json(m), secrets); !s) {
    return fail(std::move(s.error()));
  }
  return m;
}

Result<bool> refresh_session_title(
    base::FileOps& ops, const fs::path& metadata_path,
    const std::function<std::optional<SessionOpening>()>& read_opening, std::string_view now,
    const base::SecretMask& secrets) {
  auto text = read_record_text(ops, metadata_path);
  if (!text) return false;
  // A generic object, read leniently: the refresh must not drop a file the
  // record reader would refuse for a field it does not care about.
  auto doc = json::parse_ordered(*text);
  if (!doc || !doc->is_object()) return false;
  const auto title = doc->find("title");
  const bool has_title =
      title != doc->end() && title->is_string() && !title->get_ref<const std::string&>().empty();
  const auto first_prompt = doc->find("first_prompt");
  const bool has_first_prompt = first_prompt != doc->end() && first_prompt->is_string();
  if (has_title && has_first_prompt) return false;
  std::optional<SessionOpening> opening = read_opening();
  if (!opening) return false;
  if (!has_title) set_in_order(*doc, "title", secrets.mask_ended(opening->title));
  if (!has_first_prompt) set_in_order(*doc, "first_prompt", secrets.mask_ended(opening->first_prompt));
  set_in_order(*doc, "updated_at", std::string(now));
  if (auto s = publish_state_text(ops, metadata_path, json::dump_pretty(*doc), secrets); !s) {
    return fail(std::move(s.error()));
  }
  return true;
}

namespace {

// How much of a conversation is searched for its opening. The first user message is
// normally its first line; a conversation whose first user message begins after this
// much gets no opening from it. A line longer than this (a long prompt) is read on to
// its end, but only this much of it is kept.
constexpr size_t kTitleScanBytes = 1 << 20;
// What is kept of a line's end, to tell the role of a line too long to be kept whole.
constexpr size_t kLineTailBytes = 64;

// How this program writes a user message (its keys sorted): its text first, its role
// last.
constexpr std::string_view kMessageTextStart = R"({"content":")";
constexpr std::string_view kUserMessageEnd = R"("role":"user"})";

std::optional<SessionOpening> opening_of(std::string_view text) {
  std::optional<std::string> title = first_line_title(text);
  if (!title) return std::nullopt;
  return SessionOpening{std::move(*title), std::string(text::prefix_chars(text, kTitleChars))};
}

// The opening a whole conversation line gives, when it is a user message with a text.
std::optional<SessionOpening> line_opening(std::string_view line) {
  const std::string_view trimmed = text::trim(line);
  if (trimmed.empty()) return std::nullopt;
  auto doc = json::parse(trimmed);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto role = doc->find("role");
  const auto content = doc->find("content");
  if (role == doc->end() || !role->is_string() || *role != "user") return std::nullopt;
  if (content == doc->end() || !content->is_string()) return std::nullopt;
  return opening_of(content->get_ref<const std::string&>());
}

// The value of the JSON string whose text (after its opening quote) begins `escaped`, as
// far as `escaped` holds it whole: up to its closing quote, or up to an escape or a
// character the end cuts.
std::string json_string_start(std::string_view escaped) {
  std::string out;
  size_t i = 0;
  const auto hex4 = [&](size_t at) -> std::optional<char32_t> {
    if (at + 4 > escaped.size()) return std::nullopt;
    char32_t v = 0;
    for (size_t k = at; k < at + 4; ++k) {
      const char c = escaped[k];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<char32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<char32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<char32_t>(c - 'A' + 10);
      else return std::nullopt;
    }
    return v;
  };
  while (i < escaped.size() && escaped[i] != '"') {
    if (escaped[i] != '\\') {
      out.push_back(escaped[i++]);
      continue;
    }
    if (i + 1 >= escaped.size()) break;
    const char e = escaped[i + 1];
    if (e != 'u') {
      const std::string_view from = "\"\\/bfnrt";
      const std::string_view to = "\"\\/\b\f\n\r\t";
      const size_t k = from.find(e);
      if (k == std::string_view::npos) break;
      out.push_back(to[k]);
      i += 2;
      continue;
    }
    std::optional<char32_t> unit = hex4(i + 2);
    if (!unit) break;
    i += 6;
    if (*unit >= 0xD800 && *unit <= 0xDBFF) {
      // A pair's first half: its second half follows, or the end cut it.
      if (i + 6 > escaped.size()) break;
      const std::optional<char32_t> low =
          escaped[i] == '\\' && escaped[i + 1] == 'u' ? hex4(i + 2) : std::nullopt;
      if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
        *unit = 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00);
        i += 6;
      } else {
        *unit = 0xFFFD;
      }
    } else if (*unit >= 0xDC00 && *unit <= 0xDFFF) {
      *unit = 0xFFFD;
    }
    text::append_code_point(out, *unit);
  }
  return text::lossy_utf8(out);
}

// The opening a line too long to be kept whole gives: its start `head` and its end
// `tail` show a user message as this program writes one, whose text the head begins.
std::optional<SessionOpening> long_line_opening(std::string_view head, std::string_view tail) {
  if (!head.starts_with(kMessageTextStart) || !text::trim(tail).ends_with(kUserMessageEnd)) {
    return std::nullopt;
  }
  return opening_of(json_string_start(head.substr(kMessageTextStart.size())));
}

}  // namespace

std::optional<SessionOpening> conversation_opening(base::FileOps& ops,
                                                   const fs::path& conversation_path) {
  // Opened without waiting and read only when it is a regular file: a FIFO or a device
  // in its place must not hold up a listing, nor a link lead it to another file.
  auto opened = base::open_regular_file(ops, conversation_path.native(), {});
  if (!opened) return std::nullopt;
  base::ScopedFd fd(ops, opened->fd);

  std::string head;  // the line's first kTitleScanBytes bytes
  std::string tail;  // and its last kLineTailBytes, when it is longer
  size_t line_bytes = 0;
  size_t scanned = 0;  // bytes of the lines before this one
  const auto line_end = [&]() -> std::optional<SessionOpening> {
    std::optional<SessionOpening> found =
        line_bytes <= head.size() ? line_opening(head) : long_line_opening(head, tail);
    scanned += line_bytes;
    head.clear();
    tail.clear();
    line_bytes = 0;
    return found;
  };
  std::array<char, 65536> chunk;
  // A line that begins within the bound is read to its end, and its end only up to the
  // longest line a session stores.
  while (scanned < kTitleScanBytes && line_bytes <= kMaxJsonlLineBytes) {
    auto n = ops.read(fd.get(), std::span<char>(chunk.data(), chunk.size()));
    if (!n) return std::nullopt;
    if (*n == 0) return line_end();
    std::string_view rest(chunk.data(), *n);
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      const std::string_view part = rest.substr(0, nl);
      if (head.size() < kTitleScanBytes) {
        head.append(part.substr(0, kTitleScanBytes - head.size()));
      }
      line_bytes += part.size();
      if (line_bytes > head.size()) {
        tail.append(part.substr(part.size() - std::min(part.size(), kLineTailBytes)));
        if (tail.size() > kLineTailBytes) tail.erase(0, tail.size() - kLineTailBytes);
      }
      if (nl == std::string_view::npos) break;
      if (auto found = line_end()) return found;
      scanned += 1;
      if (scanned >= kTitleScanBytes) return std::nullopt;
      rest.remove_prefix(nl + 1);
    }
  }
  return std::nullopt;  // the rest lies past the bound
}

Result<bool> update_session_metadata_on_exit(base::FileOps& ops, const SessionPaths& paths,
                                             std::string_view now,
                                             const base::SecretMask& secrets) {
  return refresh_session_title(
      ops, paths.metadata_path, [&] { return conversation_opening(ops, paths.conversation_path); },
      now, secrets);
}

}  // namespace vesk::session
