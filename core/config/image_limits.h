// Image limits of a model that takes images, the per-limit overrides of the
// `[provider.image]` settings, and the `image_input` override.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::config {

// Image types in their sort order.
enum class ImageMime : uint8_t { Png, Jpeg, Gif, Webp };
enum class ImageDetail : uint8_t { Low, High };
// How images travel to the model: chat-completions `image_url` parts (the only way).
enum class ImageWireProtocol : uint8_t { OpenAiChatImageUrl };
// The request-size estimate used for image parts (the only one).
enum class ImageTokenEstimator : uint8_t { OpenAiTile };

// "png", "jpeg", "gif", "webp" / "low", "high".
std::string_view word(ImageMime v);
std::string_view word(ImageDetail v);

// The image limits of a model, fields in their fixed order.
struct OpenAiChatImageUrlLimits {
  ImageDetail detail = ImageDetail::High;
  ImageWireProtocol wire_protocol = ImageWireProtocol::OpenAiChatImageUrl;
  ImageTokenEstimator token_estimator = ImageTokenEstimator::OpenAiTile;
  std::vector<ImageMime> allowed_mime;
  uint64_t max_images_per_request = 0;
  uint64_t max_image_bytes_per_request = 0;
  uint64_t max_image_bytes = 0;
  uint32_t max_dimension = 0;
  uint64_t max_pixels = 0;

  bool operator==(const OpenAiChatImageUrlLimits&) const = default;
};

// The limits every vision model gets and that `image_input` "on" selects: all four
// types, 600 images and 16 MiB per request, 16 MiB per image, 16384 pixels a side,
// 16000000 pixels, detail high.
OpenAiChatImageUrlLimits default_image_url_limits();

// Single limits that replace those of a model that takes images; each member is
// unset until some configuration layer sets it.
struct ImageLimitOverrides {
  std::optional<ImageDetail> detail;
  std::optional<uint64_t> max_images_per_request;
  std::optional<uint64_t> max_image_bytes_per_request;
  std::optional<uint64_t> max_image_bytes;
  std::optional<uint64_t> max_pixels;
  std::optional<uint32_t> max_dimension;

  bool operator==(const ImageLimitOverrides&) const = default;
};

// The `image_input` setting: unset (the vision-model list decides), off (no images
// whatever the model), or on with the limits it carries.
struct ImageInputOverride {
  enum class Kind : uint8_t { Unset, Off, On };
  Kind kind = Kind::Unset;
  OpenAiChatImageUrlLimits limits;  // meaningful only for On

  static ImageInputOverride off() { return {Kind::Off, {}}; }
  static ImageInputOverride on(OpenAiChatImageUrlLimits l) { return {Kind::On, std::move(l)}; }
  bool operator==(const ImageInputOverride&) const = default;
};

}  // namespace vesk::config
