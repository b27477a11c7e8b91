// The session's artifact store: full tool outputs that did not fit the tool-result
// budget are kept as text files in the session's `artifacts` directory, each listed by
// one line of `artifacts/index.jsonl`. Ids are "{tool slug}-{number}"; the numbers
// keep rising across runs of a session because the counter is rebuilt from the index
// at every session start.
//
// This module holds the store, the index record, the id counter, the spill of a long
// output into a new artifact and the lookup of an artifact by id.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/base/fileops.h"
#include "core/base/redact.h"
#include "core/tools/result.h"

namespace vesk::tools {

// The index file's name inside the artifacts directory.
inline constexpr std::string_view kArtifactIndexFileName = "index.jsonl";

// One per session, shared by every tool call of the session.
struct ArtifactStore {
  ArtifactStore(std::filesystem::path dir, std::filesystem::path index, base::SecretMask secrets)
      : artifacts_dir(std::move(dir)), index_path(std::move(index)), secrets(std::move(secrets)) {}
  ArtifactStore(const ArtifactStore&) = delete;
  ArtifactStore& operator=(const ArtifactStore&) = delete;

  const std::filesystem::path artifacts_dir;
  const std::filesystem::path index_path;
  // Masked in every text the store keeps or cuts, before it is cut.
  const base::SecretMask secrets;
  // The number of the next artifact; 0 until next_artifact_id has read the index.
  std::atomic<uint64_t> next_id{0};
  // Serialises the index's tail repair and its appends.
  std::mutex index_mu;
};

// The store of a session whose artifacts directory is `artifacts_dir` (index inside
// it), counter 0, masking `secrets`. Nothing is touched on disk.
std::shared_ptr<ArtifactStore> new_artifact_store(const std::filesystem::path& artifacts_dir,
                                                  base::SecretMask secrets);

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

// The largest artifact number the counter counts on from; an index line with a larger
// one is skipped (far beyond what any session stores, and far from running the 64-bit
// counter out).
inline constexpr uint64_t kMaxArtifactNumber = uint64_t{1} << 62;

// The longest index and the longest stored output read back. A spilled output is at
// most a few megabytes and an index line a few hundred bytes; anything larger is
// damaged or planted, and is refused rather than held whole.
inline constexpr size_t kMaxArtifactIndexBytes = size_t{64} << 20;
inline constexpr size_t kMaxArtifactBytes = size_t{64} << 20;

// Makes the directory (owner-only, with parents) and an empty index (0666 before the
// umask) when missing, repairs a torn last index line under the index lock and, while
// the counter is still 0, sets it to one more than the highest number of the recorded
// ids (1 when there is none; lines that do not parse, and numbers above
// kMaxArtifactNumber, are skipped). Errors: the file system's.
Status next_artifact_id(ArtifactStore& store, base::FileOps& ops);

// The id of artifact number `number` of a tool: the tool name's ASCII letters
// (lowercased), digits, "-" and "_" ("artifact" when none is left), "-", and the
// number with at least four digits ("bash-0001", "bash-10000").
std::string make_artifact_id(std::string_view tool, uint64_t number);

// What the model gets of a long output.
struct SpilledText {
  std::string text{};
  std::vector<ArtifactRef> artifacts{};  // empty or one
  std::optional<Error> storage_failure{};  // why the whole text could not be stored
};

// The note that ends a text cut to artifact `id`: "\n\n[Full output: artifact://{id}]".
std::string artifact_note(std::string_view id);

// The id of the artifact that the last such note in `text` names; nullopt when there is
// none.
std::optional<std::string> noted_artifact(std::string_view text);

// The size at or below which cutting a text saves nothing: the marker of a head and tail
// cut and an artifact note alone take about as much. Such a text is kept whole.
inline constexpr uint64_t kSmallestCutBytes = 256;

// Keeps `text` within `budget` bytes, the store's secrets masked first (the cut cannot
// part a key, and no artifact holds one). When it fits it is returned whole and nothing
// is stored. Otherwise the whole text is stored as a new artifact ("{id}.txt", created
// exclusively, 0666 before the umask, synced) with one index line, and the model gets
// the text cut by truncate_head_tail followed by "\n\n[Full output: artifact://{id}]"
// (the note is left out when it does not fit the budget). Never fails: when storing
// fails, the cut text ends with "\n\n[Output truncated; artifact storage failed:
// {message}]", no artifact is returned (the failure is), and a file whose index line was
// not written is removed again.
SpilledText spill_to_artifact(std::string_view tool, std::string_view text, uint64_t budget,
                              ArtifactStore& store, base::FileOps& ops);

// The same for an output whose text for the model (`shown`, such as cleaned shell
// output) differs from what is stored (`stored`): `stored` becomes the artifact when
// either is longer than the budget, and `shown` is what is cut to the budget.
SpilledText spill_to_artifact(std::string_view tool, std::string_view stored,
                              std::string_view shown, uint64_t budget, ArtifactStore& store,
                              base::FileOps& ops);

// Cuts `text` to about `budget` bytes at character boundaries, keeping its start and
// its end (whole lines, unless that keeps less than half of an end) around a marker that reports the estimated
// token count and the length. A text within the budget is returned unchanged.
std::string truncate_head_tail(std::string_view text, uint64_t budget);

// The record of the artifact `id`. The id must be made of ASCII letters, digits, "-"
// and "_" ("Error: invalid artifact id: {id}" otherwise). The index is read in file
// order (a missing index is empty; other read errors are returned); a line that does
// not parse before the match fails with "Error: invalid artifact index at line {n}:
// {reason}"; no match fails with "Error: artifact not found: {id}".
Result<ArtifactRecord> find_artifact(const ArtifactStore& store, base::FileOps& ops,
                                     std::string_view id);

// The stored output of `record`. Its `path` must be a plain file name in the artifacts
// directory naming a regular file, not a symbolic link; anything else (an absolute
// path, a slash, "." or "..") fails with "Error: invalid artifact path for {id}: {path}".
// A file longer than kMaxArtifactBytes fails with "Error: artifact {id} is larger than {}
// bytes". Read errors carry the file system's message.
Result<std::string> read_artifact(const ArtifactStore& store, const ArtifactRecord& record);

}  // namespace vesk::tools
