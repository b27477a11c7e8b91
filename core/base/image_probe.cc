#include "core/base/image_probe.h"

#include <cstddef>
#include <optional>

namespace vesk::base {

namespace {

uint32_t byte_at(std::string_view b, size_t i) { return static_cast<uint8_t>(b[i]); }
uint32_t be16(std::string_view b, size_t i) { return (byte_at(b, i) << 8) | byte_at(b, i + 1); }
uint32_t be32(std::string_view b, size_t i) { return (be16(b, i) << 16) | be16(b, i + 2); }
uint32_t le16(std::string_view b, size_t i) { return byte_at(b, i) | (byte_at(b, i + 1) << 8); }
uint32_t le24(std::string_view b, size_t i) { return le16(b, i) | (byte_at(b, i + 2) << 16); }

constexpr std::string_view kPngSignature{"\x89PNG\r\n\x1a\n", 8};

ImageProbe probed(uint8_t format, uint32_t width, uint32_t height) {
  if (width == 0 || height == 0) return {};
  return ImageProbe{width, height, format};
}

// PNG: the first chunk must be IHDR, whose first fields are width and height.
ImageProbe probe_png(std::string_view b) {
  if (b.size() < 24 || b.substr(12, 4) != "IHDR") return {};
  return probed(kImagePng, be32(b, 16), be32(b, 20));
}

ImageProbe probe_gif(std::string_view b) {
  if (b.size() < 10 || !(b.starts_with("GIF87a") || b.starts_with("GIF89a"))) return {};
  return probed(kImageGif, le16(b, 6), le16(b, 8));
}

// JPEG: walks the marker segments after SOI up to the first start-of-frame marker,
// whose header holds height then width.
ImageProbe probe_jpeg(std::string_view b) {
  size_t i = 2;
  while (i + 1 < b.size()) {
    if (byte_at(b, i) != 0xFF) return {};
    while (i < b.size() && byte_at(b, i) == 0xFF) ++i;  // fill bytes
    if (i >= b.size()) return {};
    const uint32_t marker = byte_at(b, i);
    ++i;
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
    if (marker == 0xD9 || marker == 0xDA) return {};  // end or scan before any frame
    if (i + 2 > b.size()) return {};
    const uint32_t length = be16(b, i);
    if (length < 2) return {};
    const bool frame =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      if (length < 7 || i + 7 > b.size()) return {};
      return probed(kImageJpeg, be16(b, i + 5), be16(b, i + 3));
    }
    i += length;
  }
  return {};
}

// WebP: lossy (VP8), lossless (VP8L) or extended (VP8X) first chunk.
ImageProbe probe_webp(std::string_view b) {
  if (b.size() < 30) return {};
  const std::string_view chunk = b.substr(12, 4);
  if (chunk == "VP8 ") {
    if (byte_at(b, 23) != 0x9D || byte_at(b, 24) != 0x01 || byte_at(b, 25) != 0x2A) return {};
    return probed(kImageWebp, le16(b, 26) & 0x3FFF, le16(b, 28) & 0x3FFF);
  }
  if (chunk == "VP8L") {
    if (byte_at(b, 20) != 0x2F) return {};
    const uint32_t bits = le16(b, 21) | (le16(b, 23) << 16);
    return probed(kImageWebp, (bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1);
  }
  if (chunk == "VP8X") return probed(kImageWebp, le24(b, 24) + 1, le24(b, 27) + 1);
  return {};
}

}  // namespace

bool sniff_image_magic(std::string_view b) {
  if (b.size() < 12) return false;
  return b.starts_with(kPngSignature) || b.starts_with("\xFF\xD8\xFF") || b.starts_with("GIF") ||
         (b.starts_with("RIFF") && b.substr(8, 4) == "WEBP");
}

ImageProbe probe_image(std::string_view b) {
  if (!sniff_image_magic(b)) return {};
  if (b.starts_with(kPngSignature)) return probe_png(b);
  if (b.starts_with("\xFF\xD8\xFF")) return probe_jpeg(b);
  if (b.starts_with("GIF")) return probe_gif(b);
  return probe_webp(b);
}

std::string_view image_format_mime(uint8_t format) {
  switch (format) {
    case kImagePng: return "image/png";
    case kImageJpeg: return "image/jpeg";
    case kImageGif: return "image/gif";
    case kImageWebp: return "image/webp";
    default: return {};
  }
}

}  // namespace vesk::base
