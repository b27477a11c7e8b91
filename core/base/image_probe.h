// Image header probing: the format and pixel size of a PNG, JPEG, GIF or WebP image,
// read from its header alone (the pixels are never decoded). Shared by the file tools,
// which read images for the model, and the model client, which checks stored images
// again before sending them.
#pragma once

#include <cstdint>
#include <string_view>

namespace vesk::base {

// Image format indexes: 0 PNG, 1 JPEG, 2 GIF, 3 WebP; kNotAnImage for anything else.
inline constexpr uint8_t kImagePng = 0;
inline constexpr uint8_t kImageJpeg = 1;
inline constexpr uint8_t kImageGif = 2;
inline constexpr uint8_t kImageWebp = 3;
inline constexpr uint8_t kNotAnImage = 255;

struct ImageProbe {
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t format = kNotAnImage;  // kNotAnImage when the bytes are no usable image
  bool operator==(const ImageProbe&) const = default;
};

// Whether `bytes` (at least 12 of them) begin with the signature of one of the four
// formats: PNG, JPEG (FF D8 FF), GIF ("GIF"), or "RIFF" with "WEBP" at offset 8.
bool sniff_image_magic(std::string_view bytes);

// The format and size from the header. Format kNotAnImage when the signature test
// fails, the header is cut short or malformed, or either side is 0.
ImageProbe probe_image(std::string_view bytes);

// "image/png", "image/jpeg", "image/gif", "image/webp"; empty for any other index.
std::string_view image_format_mime(uint8_t format);

}  // namespace vesk::base
