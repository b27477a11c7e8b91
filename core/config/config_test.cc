#include <gtest/gtest.h>

#include "core/config/image_limits.h"
#include "core/config/selection.h"

namespace vesk::config {
namespace {

TEST(ImageLimits, DefaultsOfImageInputOn) {
  const OpenAiChatImageUrlLimits l = default_image_url_limits();
  EXPECT_EQ(l.detail, ImageDetail::High);
  EXPECT_EQ(l.allowed_mime, (std::vector<ImageMime>{ImageMime::Png, ImageMime::Jpeg, ImageMime::Gif,
                                                    ImageMime::Webp}));
  EXPECT_EQ(l.max_images_per_request, 600u);
  EXPECT_EQ(l.max_image_bytes_per_request, 16777216u);
  EXPECT_EQ(l.max_image_bytes, 16777216u);
  EXPECT_EQ(l.max_dimension, 16384u);
  EXPECT_EQ(l.max_pixels, 16000000u);
}

TEST(SessionSelection, FromTrimmedNameAndContinueFlag) {
  EXPECT_EQ(text_source_from_setting(" name ", false), SessionSelection::named("name"));
  EXPECT_EQ(text_source_from_setting(" name ", true), SessionSelection::named("name"));
  EXPECT_EQ(text_source_from_setting("  ", true), SessionSelection::most_recent());
  EXPECT_EQ(text_source_from_setting("", false), SessionSelection::new_session());
}

TEST(NonEmptyText, KeepsTheTextUntrimmed) {
  EXPECT_EQ(non_empty_text(" do it "), " do it ");
  EXPECT_EQ(non_empty_text("   "), std::nullopt);
  EXPECT_EQ(non_empty_text(""), std::nullopt);
}

}  // namespace
}  // namespace vesk::config
