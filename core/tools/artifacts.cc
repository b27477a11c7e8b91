#include "core/tools/artifacts.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/base/fileops.h"
#include "core/base/json_fields.h"
#include "core/base/json_parser.h"
#include "core/base/json_writer.h"
#include "core/base/regular_file.h"
#include "core/base/text.h"
#include "core/base/time.h"
#include "core/session/jsonl.h"
#include "core/session/paths.h"
#include "core/session/session_file.h"

namespace vesk::tools {

std::shared_ptr<ArtifactStore> new_artifact_store(const std::filesystem::path& artifacts_dir,
                                                  base::SecretMask secrets) {
  return std::make_shared<ArtifactStore>(
      artifacts_dir, artifacts_dir / std::string(kArtifactIndexFileName), std::move(secrets));
}

std::string write_artifact_record(const ArtifactRecord& record) {
  json::OrderedJson j = json::OrderedJson::object();
  j["id"] = record.id;
  j["tool"] = record.tool;
  j["path"] = record.path;
  j["bytes"] = record.bytes;
  j["created_at"] = record.created_at;
  j["description"] = record.description;
  return json::dump(j);
}

Result<ArtifactRecord> parse_artifact_record(std::string_view line) {
  auto parsed = json::parse_strict(line);
  if (!parsed) return fail(std::move(parsed.error()));
  const json::Json& v = *parsed;
  ArtifactRecord r;
  if (v.is_array()) {
    if (v.size() != 6) return fail(json::invalid_length(v.size(), "struct ArtifactRecord"));
    std::string* texts[] = {&r.id, &r.tool, &r.path};
    for (size_t i = 0; i < 3; ++i) {
      auto s = json::as_string(v[i]);
      if (!s) return fail(std::move(s.error()));
      *texts[i] = std::move(*s);
    }
    auto bytes = json::as_u64(v[3]);
    if (!bytes) return fail(std::move(bytes.error()));
    r.bytes = *bytes;
    auto created = json::as_string(v[4]);
    if (!created) return fail(std::move(created.error()));
    r.created_at = std::move(*created);
    auto desc = json::as_string(v[5]);
    if (!desc) return fail(std::move(desc.error()));
    r.description = std::move(*desc);
    return r;
  }
  json::FieldReader f(v, "ArtifactRecord");
  if (auto ok = f.check_object(); !ok) return fail(std::move(ok.error()));
  auto id = f.string("id");
  if (!id) return fail(std::move(id.error()));
  auto tool = f.string("tool");
  if (!tool) return fail(std::move(tool.error()));
  auto path = f.string("path");
  if (!path) return fail(std::move(path.error()));
  auto bytes = f.u64("bytes");
  if (!bytes) return fail(std::move(bytes.error()));
  auto created = f.string("created_at");
  if (!created) return fail(std::move(created.error()));
  auto desc = f.string("description");
  if (!desc) return fail(std::move(desc.error()));
  r.id = std::move(*id);
  r.tool = std::move(*tool);
  r.path = std::move(*path);
  r.bytes = *bytes;
  r.created_at = std::move(*created);
  r.description = std::move(*desc);
  return r;
}

std::optional<uint64_t> artifact_id_number(std::string_view id) {
  const size_t dash = id.rfind('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view digits = id.substr(dash + 1);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, value, 10);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

Status next_artifact_id(ArtifactStore& store, base::FileOps& ops) {
  // The artifacts sit inside the session directory, which is private; keep the
  // subdirectory private as well.
  if (auto ok = ops.create_dirs(store.artifacts_dir.string(), session::kPrivateDirMode); !ok) {
    return ok;
  }
  // Create-if-missing in one call: an existing index is opened read-only and left as
  // it is, so there is no window between a check and the creation. Anything but a
  // regular file in its place (a link to a file elsewhere) is refused, not created through.
  auto fd = session::open_session_file(ops, store.index_path, O_RDONLY | O_CREAT, 0666);
  if (!fd) return fail(std::move(fd.error()));
  if (auto ok = ops.close(*fd); !ok) return ok;

  std::lock_guard lock(store.index_mu);
  if (auto ok = session::repair_jsonl_tail(ops, store.index_path); !ok) return ok;
  if (store.next_id.load(std::memory_order_acquire) != 0) return {};

  auto index_text = ops.read_file(store.index_path.string(), kMaxArtifactIndexBytes);
  if (!index_text) return fail(std::move(index_text.error()));
  uint64_t highest = 0;
  session::for_each_jsonl_line(*index_text, [&](size_t, std::string_view line) {
    if (text::trim(line).empty()) return;
    auto record = parse_artifact_record(line);
    if (!record) return;
    // A number no session reaches is a damaged or forged line: counting on from it
    // would run the counter out, so it is skipped like a line that does not parse.
    if (auto n = artifact_id_number(record->id); n && *n > highest && *n <= kMaxArtifactNumber) {
      highest = *n;
    }
  });
  uint64_t expected = 0;
  // Another caller that initialised the counter first wins; both read the same index.
  store.next_id.compare_exchange_strong(expected, highest + 1, std::memory_order_acq_rel);
  return {};
}

namespace {

constexpr std::string_view kArtifactDescription = "full tool output";

bool valid_artifact_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// A plain file name: no directory part, not "." or "..", no NUL.
bool plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// Reads the index as text; a missing index is empty.
Result<std::string> read_index_text(const ArtifactStore& store, base::FileOps& ops) {
  auto text = ops.read_file(store.index_path.string(), kMaxArtifactIndexBytes);
  if (!text) {
    if (text.error().is_not_found()) return std::string();
    return fail(std::move(text.error()));
  }
  return text;
}

// Visits the records of the index in file order until `visit` returns true. A line
// that does not parse stops the scan with the model-facing index error.
template <class Visit>
Status scan_index(std::string_view text, Visit&& visit) {
  std::optional<Error> error;
  bool done = false;
  session::for_each_jsonl_line(text, [&](size_t number, std::string_view line) {
    if (done || error || text::trim(line).empty()) return;
    auto record = parse_artifact_record(line);
    if (!record) {
      error = Error(fmt::format("Error: invalid artifact index at line {}: {}", number,
                                record.error().message()));
      return;
    }
    done = visit(std::move(*record));
  });
  if (error) return fail(std::move(*error));
  return {};
}

// The smallest character boundary at or after `index`.
size_t ceil_char_boundary(std::string_view s, size_t index) {
  if (index >= s.size()) return s.size();
  const size_t floor = text::floor_char_boundary(s, index);
  if (floor == index) return index;
  return floor + text::decode_char(s, floor)->length;
}

// The text that goes to the model: the cut text and, when it fits, the note.
std::string cut_with_note(std::string_view text, uint64_t budget, const std::string& note) {
  if (note.size() + 1 < budget) return truncate_head_tail(text, budget - note.size()) + note;
  return truncate_head_tail(text, budget);
}

SpilledText storage_failed(std::string_view text, uint64_t budget, const Error& error) {
  const std::string note =
      fmt::format("\n\n[Output truncated; artifact storage failed: {}]", error.full());
  return {cut_with_note(text, budget, note), {}, error};
}

}  // namespace

std::string artifact_note(std::string_view id) {
  return fmt::format("\n\n[Full output: artifact://{}]", id);
}

std::optional<std::string> noted_artifact(std::string_view text) {
  constexpr std::string_view kOpen = "[Full output: artifact://";
  for (size_t at = text.rfind(kOpen); at != std::string_view::npos;
       at = at == 0 ? std::string_view::npos : text.rfind(kOpen, at - 1)) {
    const std::string_view rest = text.substr(at + kOpen.size());
    const size_t end = rest.find(']');
    if (end != std::string_view::npos && end > 0 && valid_artifact_id(rest.substr(0, end))) {
      return std::string(rest.substr(0, end));
    }
  }
  return std::nullopt;
}

std::string make_artifact_id(std::string_view tool, uint64_t number) {
  std::string slug;
  for (char c : tool) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
      slug += static_cast<char>(c | 0x20);
    } else if ((c >= '0' && c <= '9') || c == '-' || c == '_') {
      slug += c;
    }
  }
  if (slug.empty()) slug = "artifact";
  return fmt::format("{}-{:04}", slug, number);
}

std::string truncate_head_tail(std::string_view text, uint64_t budget) {
  const size_t len = text.size();
  if (budget >= len) return std::string(text);
  const std::string marker = fmt::format(
      "\n\n[... truncated: original token count: {} ({} bytes); showing first/last portions "
      "...]\n\n",
      (len + 3) / 4, len);

  // Each end is cut back to whole lines unless that would keep less than half of what
  // fits there (one long line, or a short line beside a long one): then it is cut inside
  // the line, at a character boundary.
  // Tail: from the end within a quarter of the budget.
  const size_t tail_budget = static_cast<size_t>(budget / 4);
  const size_t earliest = len - tail_budget;  // >= 1, since the budget is below the length
  size_t tail_start = len;
  const size_t nl = text.find('\n', earliest - 1);
  if (nl != std::string_view::npos) tail_start = nl + 1;
  if (len - tail_start < tail_budget / 2 || tail_start >= len) {
    tail_start = ceil_char_boundary(text, earliest);
  }
  const std::string_view tail = text.substr(tail_start);

  // Head: within what is left.
  const uint64_t reserved = tail.size() + marker.size() + 20;
  const size_t head_budget = budget > reserved ? static_cast<size_t>(budget - reserved) : 0;
  std::string_view head = text::prefix_bytes(text, head_budget);
  if (const size_t last_nl = head.rfind('\n');
      last_nl != std::string_view::npos && last_nl + 1 >= head.size() / 2) {
    head = head.substr(0, last_nl + 1);
  }
  std::string out;
  out.reserve(head.size() + marker.size() + tail.size());
  out.append(head).append(marker).append(tail);
  return out;
}

SpilledText spill_to_artifact(std::string_view tool, std::string_view text, uint64_t budget,
                              ArtifactStore& store, base::FileOps& ops) {
  return spill_to_artifact(tool, text, text, budget, store, ops);
}

SpilledText spill_to_artifact(std::string_view tool, std::string_view unmasked_stored,
                              std::string_view unmasked_shown, uint64_t budget,
                              ArtifactStore& store, base::FileOps& ops) {
  // Masked here, where every artifact is written and before any cut; copied only when a
  // key is there.
  std::optional<std::string> masked_stored;
  std::optional<std::string> masked_shown;
  std::string_view stored = unmasked_stored;
  std::string_view shown = unmasked_shown;
  if (store.secrets.occurs_in(stored)) stored = masked_stored.emplace(store.secrets.mask(stored));
  if (store.secrets.occurs_in(shown)) shown = masked_shown.emplace(store.secrets.mask(shown));
  if (budget >= stored.size() && budget >= shown.size()) return {std::string(shown), {}};
  if (auto ready = next_artifact_id(store, ops); !ready) {
    return storage_failed(shown, budget, ready.error());
  }

  // Numbers are taken without a lock; create-new semantics keep two writers (or a
  // file another process left) from sharing a name.
  std::string id;
  std::string file_name;
  int raw_fd = -1;
  while (true) {
    const uint64_t number = store.next_id.fetch_add(1, std::memory_order_acq_rel);
    id = make_artifact_id(tool, number);
    file_name = id + ".txt";
    auto opened =
        ops.open((store.artifacts_dir / file_name).string(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (opened) {
      raw_fd = *opened;
      break;
    }
    if (opened.error().os_error() != EEXIST) return storage_failed(shown, budget, opened.error());
  }
  base::ScopedFd fd(ops, raw_fd);

  // Once the file exists, a failure removes it again unless the index lists it. The
  // index is looked at without holding its lock.
  const auto abandon = [&](const Error& error) {
    (void)ops.close(fd.release());
    if (!find_artifact(store, ops, id)) {
      (void)ops.unlink((store.artifacts_dir / file_name).string());
    }
    return storage_failed(shown, budget, error);
  };
  if (auto ok = ops.write_all(fd.get(), stored); !ok) return abandon(ok.error());
  if (auto ok = ops.fsync(fd.get()); !ok) return abandon(ok.error());

  const ArtifactRecord record{.id = id,
                              .tool = std::string(tool),
                              .path = file_name,
                              .bytes = stored.size(),
                              .created_at = timeutil::now_rfc3339(),
                              .description = std::string(kArtifactDescription)};
  Status appended;
  {
    const std::string line = write_artifact_record(record) + "\n";
    std::lock_guard lock(store.index_mu);
    appended = session::append_jsonl_record(ops, store.index_path, line, true, store.secrets);
  }
  if (!appended) return abandon(appended.error());

  return {cut_with_note(shown, budget, artifact_note(id)),
          {ArtifactRef{.id = record.id,
                       .tool = record.tool,
                       .bytes = record.bytes,
                       .description = record.description}}};
}

Result<ArtifactRecord> find_artifact(const ArtifactStore& store, base::FileOps& ops,
                                     std::string_view id) {
  if (!valid_artifact_id(id)) return failf("Error: invalid artifact id: {}", id);
  auto text = read_index_text(store, ops);
  if (!text) return fail(std::move(text.error()));
  std::optional<ArtifactRecord> found;
  auto scanned = scan_index(*text, [&](ArtifactRecord record) {
    if (record.id != id) return false;
    found = std::move(record);
    return true;
  });
  if (!scanned) return fail(std::move(scanned.error()));
  if (!found) return failf("Error: artifact not found: {}", id);
  return std::move(*found);
}

Result<std::string> read_artifact(const ArtifactStore& store, const ArtifactRecord& record) {
  // The index is a file in the session directory: whatever it names is read only when
  // it is a plain file of the artifacts directory itself, not a link to elsewhere.
  const auto refused = [&] {
    return failf("Error: invalid artifact path for {}: {}", record.id, record.path);
  };
  if (!plain_file_name(record.path)) return refused();
  std::string text;
  // One byte past the bound tells a file at the bound from a longer one.
  auto read = base::read_regular_file_into(*base::real_file_ops(),
                                           (store.artifacts_dir / record.path).native(), {}, text,
                                           kMaxArtifactBytes + 1);
  if (!read) {
    // A link, or anything but a regular file, in the artifacts directory.
    if (read.error().kind() == ErrorKind::Corruption) return refused();
    struct stat st {};
    if (::lstat((store.artifacts_dir / record.path).c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      return refused();
    }
    return fail(std::move(read.error()));
  }
  if (text.size() > kMaxArtifactBytes) {
    return failf("Error: artifact {} is larger than {} bytes", record.id, kMaxArtifactBytes);
  }
  return text;
}

}  // namespace vesk::tools
