#include "core/base/image_probe.h"

#include <cstddef>
#include <optional>

#include "core/base/hash.h"

namespace vesk::base {

namespace {

uint32_t byte_at(std::string_view b, size_t i) { return static_cast<uint8_t>(b[i]); }
uint32_t be16(std::string_view b, size_t i) { return (byte_at(b, i) << 8) | byte_at(b, i + 1); }
uint32_t be32(std::string_view b, size_t i) { return (be16(b, i) << 16) | be16(b, i + 2); }
uint32_t le16(std::string_view b, size_t i) { return byte_at(b, i) | (byte_at(b, i + 1) << 8); }
uint32_t le24(std::string_view b, size_t i) { return le16(b, i) | (byte_at(b, i + 2) << 16); }
uint32_t le32(std::string_view b, size_t i) { return le16(b, i) | (le16(b, i + 2) << 16); }

constexpr std::string_view kPngSignature{"\x89PNG\r\n\x1a\n", 8};

ImageProbe probed(uint8_t format, uint32_t width, uint32_t height) {
  if (width == 0 || height == 0) return {};
  return ImageProbe{width, height, format};
}

// Whether a PNG colour type allows the bit depth.
bool png_depth_allowed(uint32_t colour, uint32_t depth) {
  switch (colour) {
    case 0: return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case 3: return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case 2:
    case 4:
    case 6: return depth == 8 || depth == 16;
    default: return false;
  }
}

// PNG: the first chunk must be an intact IHDR (length 13, its CRC right, sizes within
// 2^31 - 1, a valid bit depth for its colour type, known methods); the chunks after it
// must lie within the bytes, with image data (IDAT; a palette first for a palette
// image) before the IEND that ends them.
ImageProbe probe_png(std::string_view b) {
  if (b.size() < 33 || be32(b, 8) != 13 || b.substr(12, 4) != "IHDR") return {};
  if (hash::crc32(b.substr(12, 17)) != be32(b, 29)) return {};
  const uint32_t width = be32(b, 16);
  const uint32_t height = be32(b, 20);
  const uint32_t depth = byte_at(b, 24);
  const uint32_t colour = byte_at(b, 25);
  if (width > 0x7FFFFFFFu || height > 0x7FFFFFFFu || !png_depth_allowed(colour, depth) ||
      byte_at(b, 26) != 0 || byte_at(b, 27) != 0 || byte_at(b, 28) > 1) {
    return {};
  }
  bool palette = false;
  bool data = false;
  for (size_t at = 33; at + 12 <= b.size();) {
    const uint64_t length = be32(b, at);
    const std::string_view type = b.substr(at + 4, 4);
    if (length > 0x7FFFFFFFu || at + 12 + length > b.size()) return {};
    if (type == "IEND") return data ? probed(kImagePng, width, height) : ImageProbe{};
    if (type == "PLTE") palette = true;
    if (type == "IDAT") {
      if (colour == 3 && !palette) return {};
      data = true;
    }
    at += 12 + static_cast<size_t>(length);
  }
  return {};
}

// GIF: the logical screen and its colour table, then blocks up to the first image,
// which must be whole: its descriptor, colour table, code size and data sub-blocks.
ImageProbe probe_gif(std::string_view b) {
  if (b.size() < 13 || !(b.starts_with("GIF87a") || b.starts_with("GIF89a"))) return {};
  const uint32_t packed = byte_at(b, 10);
  size_t at = 13 + ((packed & 0x80) ? 3u << ((packed & 7) + 1) : 0);
  // Skips data sub-blocks up to and including their zero-length terminator.
  const auto skip_sub_blocks = [&](size_t& pos) {
    while (pos < b.size()) {
      const size_t length = byte_at(b, pos);
      ++pos;
      if (length == 0) return true;
      pos += length;
    }
    return false;
  };
  while (at < b.size()) {
    const uint32_t block = byte_at(b, at);
    if (block == 0x21) {  // extension: label, then sub-blocks
      at += 2;
      if (!skip_sub_blocks(at)) return {};
    } else if (block == 0x2C) {  // image descriptor
      if (at + 10 > b.size()) return {};
      const uint32_t local = byte_at(b, at + 9);
      at += 10 + ((local & 0x80) ? 3u << ((local & 7) + 1) : 0);
      if (at >= b.size()) return {};
      const uint32_t code_size = byte_at(b, at);
      if (code_size < 1 || code_size > 12) return {};
      ++at;
      if (!skip_sub_blocks(at)) return {};
      return probed(kImageGif, le16(b, 6), le16(b, 8));
    } else {
      return {};  // the trailer or anything else before an image
    }
  }
  return {};
}

// JPEG: walks the marker segments after SOI: a start-of-frame header (whose fields hold
// the precision, height, width and one three-byte entry per component) must come
// first, then a start-of-scan header that lies within the bytes.
ImageProbe probe_jpeg(std::string_view b) {
  std::optional<ImageProbe> frame;
  size_t i = 2;
  while (i + 1 < b.size()) {
    if (byte_at(b, i) != 0xFF) return {};
    while (i < b.size() && byte_at(b, i) == 0xFF) ++i;  // fill bytes
    if (i >= b.size()) return {};
    const uint32_t marker = byte_at(b, i);
    ++i;
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
    if (marker == 0xD9) return {};  // the end before any scan
    if (i + 2 > b.size()) return {};
    const uint32_t length = be16(b, i);
    if (length < 2 || i + length > b.size()) return {};
    if (marker == 0xDA) {
      if (!frame || length < 6) return {};
      const uint32_t components = byte_at(b, i + 2);
      // The scan's entropy-coded data follows its header.
      if (components == 0 || length != 6 + 2 * components || i + length >= b.size()) return {};
      return *frame;
    }
    const bool is_frame =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (is_frame) {
      if (frame || length < 8) return {};
      const uint32_t components = byte_at(b, i + 7);
      if (components == 0 || length != 8 + 3 * components) return {};
      frame = probed(kImageJpeg, be16(b, i + 5), be16(b, i + 3));
      if (frame->format == kNotAnImage) return {};
    }
    i += length;
  }
  return {};
}

// WebP: lossy (VP8), lossless (VP8L) or extended (VP8X) first chunk; the image data
// chunk (the first one, or for VP8X a later VP8 or VP8L one) must lie within the bytes.
ImageProbe probe_webp(std::string_view b) {
  if (b.size() < 30) return {};
  const std::string_view chunk = b.substr(12, 4);
  const uint64_t size = le32(b, 16);
  if (20 + size > b.size()) return {};
  if (chunk == "VP8 ") {
    if (size < 10 || byte_at(b, 23) != 0x9D || byte_at(b, 24) != 0x01 || byte_at(b, 25) != 0x2A) {
      return {};
    }
    return probed(kImageWebp, le16(b, 26) & 0x3FFF, le16(b, 28) & 0x3FFF);
  }
  if (chunk == "VP8L") {
    if (size < 5 || byte_at(b, 20) != 0x2F) return {};
    const uint32_t bits = le16(b, 21) | (le16(b, 23) << 16);
    return probed(kImageWebp, (bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1);
  }
  if (chunk == "VP8X") {
    if (size < 10) return {};
    for (size_t at = 20 + size + (size & 1); at + 8 <= b.size();) {
      const std::string_view type = b.substr(at, 4);
      const uint64_t length = le32(b, at + 4);
      if (at + 8 + length > b.size()) return {};
      if (type == "VP8 " || type == "VP8L") {
        return length == 0 ? ImageProbe{} : probed(kImageWebp, le24(b, 24) + 1, le24(b, 27) + 1);
      }
      at += 8 + static_cast<size_t>(length + (length & 1));
    }
  }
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
