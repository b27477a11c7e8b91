// The read observation ledger: what reading tools showed the model of each file and
// in which state the file was, so that a later read of the same lines can be answered
// briefly when nothing has changed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vesk::tools {

struct ToolContext;

// The state of a file as a reading tool found it on the descriptor it read.
struct ObservedFile {
  uint64_t size = 0;
  int64_t modified_secs = 0;
  uint32_t modified_nanos = 0;
  std::optional<uint64_t> content_hash{};  // hash_text of the bytes, when read whole
  std::optional<uint64_t> lines{};         // the number of lines, when read whole
  bool operator==(const ObservedFile&) const = default;
};

// What one reading tool call showed of a file.
struct ReadObservation {
  std::string path{};                    // as the tool names it
  std::optional<uint64_t> first_line{};  // absent: from the start
  std::optional<uint64_t> last_line{};   // absent: to the end
  uint8_t mode = 0;                      // the kind of view, compared for equality only
  // The file as the tool read it; absent when the tool did not look, and then the file
  // is inspected when the observation is recorded.
  std::optional<ObservedFile> file{};
  bool operator==(const ReadObservation&) const = default;
};

// One remembered read of a file.
struct ObservationEntry {
  std::optional<uint64_t> first_line;
  std::optional<uint64_t> last_line;
  std::optional<uint64_t> content_hash;
  int64_t modified_secs = 0;
  uint32_t modified_nanos = 0;
  uint64_t size = 0;
  uint64_t context_counter = 0;
  uint64_t mutation_counter = 0;
  uint8_t mode = 0;
};

// At most this many entries are kept over all paths; beyond it the least recently
// recorded path is dropped with all its entries.
inline constexpr uint64_t kReadLedgerMaxEntries = 256;

struct ReadObservationLedger {
  std::mutex mu;  // guards every member below
  std::unordered_map<std::string, std::vector<ObservationEntry>> entries;  // oldest first
  std::list<std::string> recency;  // least recently recorded first, each path once
  uint64_t total = 0;              // entries over all paths
};

// The key of a file in the ledger: its lenient canonical path (resolve_path_lenient),
// so that two spellings of one file share a key.
std::string read_ledger_key(const std::filesystem::path& path);

// The 64-bit digest of a file's bytes that observations keep: SipHash-1-3 with zero
// keys over the bytes preceded by their length as an 8-byte little-endian integer.
uint64_t hash_text(std::string_view bytes);

// hash_text of the whole content of the regular file at `path`, read as a stream in
// fixed-size pieces (a file of any size costs one buffer of memory). Nullopt when the
// file cannot be opened or read, is not a regular file, or changed its length while
// being read.
std::optional<uint64_t> hash_file(const std::filesystem::path& path);

// Remembers what a reading tool showed. The file's state is the one the observation
// carries; without one, the file (the observation's path, taken relative to the
// context's working directory) is inspected first: nothing is recorded when its
// metadata cannot be read; the entry has no content hash when its content cannot be
// read. Under the ledger's lock the entries of the file (keyed by
// its leniently resolved path) that cover the same lines in the same mode are
// replaced, the file becomes the most recently recorded, and least recently recorded
// files are dropped whole while more than kReadLedgerMaxEntries entries are kept.
// Does nothing when the context has no ledger. Never fails.
void record_read_observation(const ReadObservation& observation, const ToolContext& ctx);

// A read about to be made and the present state of its file and the session counters.
struct ObservationQuery {
  std::optional<uint64_t> first_line{};  // absent: the whole file
  std::optional<uint64_t> last_line{};   // absent: to the end
  uint8_t mode = 0;
  uint64_t size = 0;
  int64_t modified_secs = 0;
  uint32_t modified_nanos = 0;
  uint64_t context_counter = 0;
  uint64_t mutation_counter = 0;
};

// Whether `entry` was recorded for the file in the same state (size, modification time),
// under the same counter values and view mode, and showed every line the query asks
// for: a query from line S is covered by an entry from the start or from at most S,
// that runs to the end or, when the query has an end E, to at least E; a whole-file
// query only by a whole-file entry. The content hash is not compared here.
bool observation_covers(const ObservationEntry& entry, const ObservationQuery& query);

}  // namespace vesk::tools
