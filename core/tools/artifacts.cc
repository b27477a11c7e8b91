#include "core/tools/artifacts.h"

#include <fcntl.h>

#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/session/jsonl.h"
#include "core/session/paths.h"

namespace vesk::tools {

std::shared_ptr<ArtifactStore> new_artifact_store(const std::filesystem::path& artifacts_dir) {
  return std::make_shared<ArtifactStore>(artifacts_dir,
                                         artifacts_dir / std::string(kArtifactIndexFileName));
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
  // it is, so there is no window between a check and the creation.
  auto fd = ops.open(store.index_path.string(), O_RDONLY | O_CREAT, 0666);
  if (!fd) return fail(std::move(fd.error()));
  if (auto ok = ops.close(*fd); !ok) return ok;

  std::lock_guard lock(store.index_mu);
  if (auto ok = session::repair_jsonl_tail(ops, store.index_path); !ok) return ok;
  if (store.next_id.load(std::memory_order_acquire) != 0) return {};

  auto index_text = ops.read_file(store.index_path.string());
  if (!index_text) return fail(std::move(index_text.error()));
  uint64_t highest = 0;
  session::for_each_jsonl_line(*index_text, [&](size_t, std::string_view line) {
    if (text::trim(line).empty()) return;
    auto record = parse_artifact_record(line);
    if (!record) return;
    if (auto n = artifact_id_number(record->id); n && *n > highest) highest = *n;
  });
  if (highest == std::numeric_limits<uint64_t>::max()) {
    return fail("artifact id counter exhausted");
  }
  uint64_t expected = 0;
  // Another caller that initialised the counter first wins; both read the same index.
  store.next_id.compare_exchange_strong(expected, highest + 1, std::memory_order_acq_rel);
  return {};
}

}  // namespace vesk::tools
