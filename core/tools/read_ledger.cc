/*
 * Keeps the per-session memory of which lines of which file were shown, and decides whether an
 * earlier showing answers a new read. Recording gathers the file's state, digest, counters and key
 * first and takes the ledger's mutex only for the bookkeeping, so hashing a large file does not
 * hold up other users of the ledger. Under that lock the entry map, the recency list and the total
 * change together. The coverage test takes no lock and works on the entry and query handed to it.
 */
#include "core/tools/read_ledger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "core/base/fileops.h"
#include "core/base/hash.h"
#include "core/tools/snapshot.h"
#include "core/tools/tool.h"

namespace vesk::tools {
namespace {

// How much of a file is held in memory at a time while it is hashed.
constexpr size_t kHashChunk = 1 << 16;

// Takes the lowest byte first by shifting, so the digest does not depend on the host's byte order:
// 258 is fed as 02 01 followed by six zero bytes.
void feed_length(hash::SipHash13& h, uint64_t n) {
  char prefix[8];
  for (char& c : prefix) {
    c = static_cast<char>(n & 0xff);
    n >>= 8;
  }
  h.update(std::string_view(prefix, sizeof prefix));
}

// A missing counter reads as 0, so entries recorded without one still compare equal to a query
// that carries 0.
uint64_t load(const std::shared_ptr<std::atomic<uint64_t>>& counter) {
  return counter ? counter->load(std::memory_order_acquire) : 0;
}

}  // namespace

std::string read_ledger_key(const std::filesystem::path& path) {
  return resolve_path_lenient(path).native();
}

uint64_t hash_text(std::string_view bytes) {
  hash::SipHash13 h;
  feed_length(h, bytes.size());
  h.update(bytes);
  return h.finish();
}

std::optional<uint64_t> hash_file(const std::filesystem::path& path) {
  // Non-blocking so that a named pipe cannot hold the caller; it is refused below.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const uint64_t size = static_cast<uint64_t>(st.st_size);

  hash::SipHash13 h;
  // The same length prefix as in `hash_text`, so both give one digest for the same bytes.
  feed_length(h, size);
  std::array<char, kHashChunk> buf;
  uint64_t seen = 0;
  while (true) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    seen += static_cast<uint64_t>(n);
    // Stops as soon as the file outgrows its stated size; a file that is appended to constantly
    // could otherwise keep the loop running.
    if (seen > size) return std::nullopt;
    h.update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  // The length went into the digest first; a file that shrank or grew meanwhile
  // would give a digest of no content at all.
  if (seen != size) return std::nullopt;
  return h.finish();
}

void record_read_observation(const ReadObservation& observation, const ToolContext& ctx) {
  if (!ctx.read_ledger) return;
  // An absolute observation path replaces the working directory here, as `operator/` defines.
  const std::filesystem::path path = ctx.cwd / observation.path;

  // The file is inspected before the lock is taken, unless the tool said what it read.
  ObservedFile file;
  if (observation.file) {
    file = *observation.file;
  } else {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return;
    file.size = static_cast<uint64_t>(st.st_size);
    file.modified_secs = static_cast<int64_t>(st.st_mtim.tv_sec);
    file.modified_nanos = static_cast<uint32_t>(st.st_mtim.tv_nsec);
    file.content_hash = hash_file(path);
  }
  const ObservationEntry entry{
      .first_line = observation.first_line,
      .last_line = observation.last_line,
      .content_hash = file.content_hash,
      .modified_secs = file.modified_secs,
      .modified_nanos = file.modified_nanos,
      .size = file.size,
      .context_counter = load(ctx.compaction_counter),
      .mutation_counter = load(ctx.file_change_counter),
      .mode = observation.mode,
  };
  const std::string key = read_ledger_key(path);

  ReadObservationLedger& ledger = *ctx.read_ledger;
  std::lock_guard lock(ledger.mu);
  std::vector<ObservationEntry>& list = ledger.entries[key];
  const auto same_view = [&](const ObservationEntry& e) {
    return e.first_line == entry.first_line && e.last_line == entry.last_line &&
           e.mode == entry.mode;
  };
  const size_t before = list.size();
  std::erase_if(list, same_view);
  const uint64_t removed = before - list.size();
  // The total is unsigned; the cap keeps it from wrapping below zero.
  ledger.total -= std::min(ledger.total, removed);
  list.push_back(entry);
  ++ledger.total;

  ledger.recency.remove(key);
  ledger.recency.push_back(key);

  // With 257 entries and three under the oldest path, one pass leaves 254. A path that alone
  // exceeds the limit is dropped too, including the entry just added.
  while (ledger.total > kReadLedgerMaxEntries && !ledger.recency.empty()) {
    const std::string oldest = std::move(ledger.recency.front());
    ledger.recency.pop_front();
    auto it = ledger.entries.find(oldest);
    if (it == ledger.entries.end()) continue;
    ledger.total -= std::min<uint64_t>(ledger.total, it->second.size());
    ledger.entries.erase(it);
  }
}

bool observation_covers(const ObservationEntry& entry, const ObservationQuery& query) {
  if (entry.size != query.size || entry.modified_secs != query.modified_secs ||
      entry.modified_nanos != query.modified_nanos || entry.mode != query.mode ||
      entry.context_counter != query.context_counter ||
      entry.mutation_counter != query.mutation_counter) {
    return false;
  }
  if (!query.first_line) return !entry.first_line && !entry.last_line;
  if (entry.first_line && *entry.first_line > *query.first_line) return false;
  if (!entry.last_line) return true;
  return query.last_line && *entry.last_line >= *query.last_line;
}

}  // namespace vesk::tools
