#include "core/tools/read_ledger.h"

#include "core/base/hash.h"

namespace vesk::tools {

uint64_t hash_text(std::string_view bytes) {
  hash::SipHash13 h;
  char prefix[8];
  uint64_t n = bytes.size();
  for (char& c : prefix) {
    c = static_cast<char>(n & 0xff);
    n >>= 8;
  }
  h.update(std::string_view(prefix, sizeof prefix));
  h.update(bytes);
  return h.finish();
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
