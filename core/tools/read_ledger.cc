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

}  // namespace vesk::tools
