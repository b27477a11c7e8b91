#include "core/tools/git_index.h"

#include <cstddef>
#include <cstdint>

namespace vesk::tools {
namespace {

constexpr uint16_t kAssumeValid = 0x8000;
constexpr uint16_t kExtended = 0x4000;
constexpr uint16_t kNameMask = 0x0fff;
constexpr uint16_t kSkipWorktree = 0x4000;  // of the extended flags
// The fixed fields before the object name: times, device, inode, mode, ids and size.
constexpr size_t kStatSize = 40;

uint32_t be32(std::string_view s, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(s[at])) << 24 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 3]));
}
uint16_t be16(std::string_view s, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(s[at]) << 8 |
                               static_cast<unsigned char>(s[at + 1]));
}

// The entries of `content` read with object names of `hash` bytes.
std::optional<std::vector<std::string>> flagged(std::string_view content, size_t hash,
                                                size_t max_bytes) {
  if (content.size() < 12 + hash || content.substr(0, 4) != "DIRC") return std::nullopt;
  const uint32_t version = be32(content, 4);
  if (version < 2 || version > 4) return std::nullopt;
  const uint32_t count = be32(content, 8);
  // What the entries may take: all but the trailing checksum.
  const size_t end = content.size() - hash;
  std::vector<std::string> out;
  size_t out_bytes = 0;
  std::string name;  // the previous entry's, which version 4 names are cut from
  size_t at = 12;
  for (uint32_t i = 0; i < count; ++i) {
    const size_t start = at;
    if (end - at < kStatSize + hash + 2) return std::nullopt;
    at += kStatSize + hash;
    const uint16_t flags = be16(content, at);
    at += 2;
    uint16_t extended = 0;
    if (flags & kExtended) {
      // git reads them in any version.
      if (end - at < 2) return std::nullopt;
      extended = be16(content, at);
      at += 2;
    }
    if (version == 4) {
      // How many bytes of the previous name to drop, in git's offset varint.
      if (at >= end) return std::nullopt;
      auto c = static_cast<unsigned char>(content[at++]);
      uint64_t drop = c & 127;
      while (c & 128) {
        if (at >= end || drop > (uint64_t{1} << 40)) return std::nullopt;
        c = static_cast<unsigned char>(content[at++]);
        drop = ((drop + 1) << 7) + (c & 127);
      }
      if (drop > name.size()) return std::nullopt;
      const size_t nul = content.find('\0', at);
      if (nul == std::string_view::npos || nul >= end) return std::nullopt;
      name.resize(name.size() - drop);
      name.append(content.substr(at, nul - at));
      at = nul + 1;
    } else {
      // The name, then one to eight NULs up to a multiple of eight bytes.
      size_t length = flags & kNameMask;
      if (length == kNameMask) {
        const size_t nul = content.find('\0', at);
        if (nul == std::string_view::npos || nul >= end) return std::nullopt;
        length = nul - at;
      }
      const size_t size = (at - start + length + 8) & ~size_t{7};
      if (end - start < size) return std::nullopt;
      name.assign(content.substr(at, length));
      if (name.find('\0') != std::string::npos) return std::nullopt;
      for (size_t p = at + length; p < start + size; ++p) {
        if (content[p] != '\0') return std::nullopt;
      }
      at = start + size;
    }
    if ((flags & kAssumeValid) || (extended & kSkipWorktree)) {
      out_bytes += name.size() + 1;
      if (out_bytes > max_bytes) return std::nullopt;
      out.push_back(name);
    }
  }
  // Then the extensions, each a signature and a size, up to the checksum exactly: an
  // object name of the wrong length leaves no such tail.
  while (at < end) {
    if (end - at < 8 || end - at - 8 < be32(content, at + 4)) return std::nullopt;
    at += 8 + be32(content, at + 4);
  }
  return out;
}

}  // namespace

std::optional<std::vector<std::string>> git_index_flagged_paths(std::string_view content,
                                                                size_t max_bytes) {
  if (auto sha1 = flagged(content, 20, max_bytes)) return sha1;
  return flagged(content, 32, max_bytes);
}

}  // namespace vesk::tools
