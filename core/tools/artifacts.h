// The session's artifact store: full tool outputs that did not fit the tool-result
// budget are kept as text files in the session's `artifacts` directory, each listed by
// one line of `artifacts/index.jsonl`. Ids are "{tool slug}-{number}"; the numbers
// keep rising across runs of a session because the counter is rebuilt from the index
// at every session start.
//
// This module holds the store, the index record and the id counter. Spilling outputs
// into it and looking artifacts up belong to the tool output shaping.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/fileops.h"

namespace vesk::tools {

// The index file's name inside the artifacts directory.
inline constexpr std::string_view kArtifactIndexFileName = "index.jsonl";

// One per session, shared by every tool call of the session.
struct ArtifactStore {
  ArtifactStore(std::filesystem::path dir, std::filesystem::path index)
      : artifacts_dir(std::move(dir)), index_path(std::move(index)) {}
  ArtifactStore(const ArtifactStore&) = delete;
  ArtifactStore& operator=(const ArtifactStore&) = delete;

  const std::filesystem::path artifacts_dir;
  const std::filesystem::path index_path;
  // The number of the next artifact; 0 until next_artifact_id has read the index.
  std::atomic<uint64_t> next_id{0};
  // Serialises the index's tail repair and its appends.
  std::mutex index_mu;
};

// The store of a session whose artifacts directory is `artifacts_dir` (index inside
// it), counter 0. Nothing is touched on disk.
std::shared_ptr<ArtifactStore> new_artifact_store(const std::filesystem::path& artifacts_dir);

// One line of the index.
struct ArtifactRecord {
  std::string id{};
  std::string tool{};
  std::string path{};  // "{id}.txt", relative to the artifacts directory
  uint64_t bytes = 0;
  std::string created_at{};
  std::string description{};
  bool operator==(const ArtifactRecord&) const = default;
};

// The index line text (compact, keys in the order of the fields; no newline).
std::string write_artifact_record(const ArtifactRecord& record);

// Reads one index line: an object with all six keys (any order, unknown keys
// ignored, a repeated key refused) or an array of the six values in field order.
// Errors carry the JSON reader's message.
Result<ArtifactRecord> parse_artifact_record(std::string_view line);

// The number at the end of an artifact id: the decimal digits after its last "-"
// (an optional leading "+" accepted); nullopt when there is no "-", nothing follows
// it, or the rest is not a number that fits 64 bits.
std::optional<uint64_t> artifact_id_number(std::string_view id);

// Makes the directory (owner-only, with parents) and an empty index (0666 before the
// umask) when missing, repairs a torn last index line under the index lock and, while
// the counter is still 0, sets it to one more than the highest number of the recorded
// ids (1 when there is none; lines that do not parse are skipped). Errors: the file
// system's, or "artifact id counter exhausted" when the highest number is the largest
// representable one.
Status next_artifact_id(ArtifactStore& store, base::FileOps& ops);

}  // namespace vesk::tools
