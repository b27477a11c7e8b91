/*
 * Spells image types and detail levels as words and fills in the default limits. Wire protocol and
 * token estimator are not assigned here and keep the struct's initializers.
 */
#include "core/config/image_limits.h"

namespace vesk::config {

std::string_view word(ImageMime v) {
  switch (v) {
    case ImageMime::Png:
      return "png";
    case ImageMime::Jpeg:
      return "jpeg";
    case ImageMime::Gif:
      return "gif";
    case ImageMime::Webp:
      break;
  }
  return "webp";
}

std::string_view word(ImageDetail v) { return v == ImageDetail::Low ? "low" : "high"; }

OpenAiChatImageUrlLimits default_image_url_limits() {
  OpenAiChatImageUrlLimits l;
  l.detail = ImageDetail::High;
  // Order matters: limits compare member by member, and vectors with the same types in another
  // order are unequal.
  l.allowed_mime = {ImageMime::Png, ImageMime::Jpeg, ImageMime::Gif, ImageMime::Webp};
  l.max_images_per_request = 600;
  l.max_image_bytes_per_request = 16777216;
  l.max_image_bytes = 16777216;
  l.max_dimension = 16384;
  // Sixteen million, not 16 Mi: the providers count decoded pixels in decimal.
  l.max_pixels = 16000000;
  return l;
}

}  // namespace vesk::config
