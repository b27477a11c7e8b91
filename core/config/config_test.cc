/*
 * Pins the words that spell the setting enumerations, the default image limits, and the helpers
 * that turn setting text into a session selection or optional text. The tests call these functions
 * directly and compare the results with literals written out here, so changing a word or a limit
 * means changing it in both places. The tests share no state.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "core/config/enums.h"
#include "core/config/image_limits.h"
#include "core/config/selection.h"

namespace vesk::config {
namespace {

// The type E selects the word() overload at compile time. emplace_back is needed rather than
// push_back, because a std::string is built from a string_view only explicitly.
template <class E>
std::vector<std::string> words_of(std::initializer_list<E> values) {
  std::vector<std::string> out;
  for (E v : values) out.emplace_back(word(v));
  return out;
}

// Each value of each enumeration is named by its word byte for byte, as files, flags,
// requests and messages spell it.
TEST(EnumWords, EveryValueHasItsWord) {
  // Both columns are written by hand, so a value added to an enumeration goes untested until its
  // row here names it.
  const struct {
    const char* enumeration;
    std::vector<std::string> words, expected;
  } enums[] = {
      {"TokenParam",
       words_of({TokenParam::MaxTokens, TokenParam::MaxCompletionTokens}),
       {"max_tokens", "max_completion_tokens"}},
      {"OutputFormat",
       words_of({OutputFormat::Human, OutputFormat::StreamJson}),
       {"human", "stream-json"}},
      {"EditMode", words_of({EditMode::Hashline, EditMode::Replace}), {"hashline", "replace"}},
      {"ApprovalMode",
       words_of({ApprovalMode::AlwaysAsk, ApprovalMode::Write, ApprovalMode::Yolo}),
       {"always-ask", "write", "yolo"}},
      {"ApprovalDecision",
       words_of({ApprovalDecision::Allow, ApprovalDecision::Deny, ApprovalDecision::Prompt}),
       {"allow", "deny", "prompt"}},
      {"SignalPolicy",
       words_of({SignalPolicy::Off, SignalPolicy::Evidence, SignalPolicy::StateOps,
                 SignalPolicy::Restart, SignalPolicy::Full}),
       {"off", "evidence", "state_ops", "restart", "full"}},
      {"ImageMime",
       words_of({ImageMime::Png, ImageMime::Jpeg, ImageMime::Gif, ImageMime::Webp}),
       {"png", "jpeg", "gif", "webp"}},
      {"ImageDetail", words_of({ImageDetail::Low, ImageDetail::High}), {"low", "high"}},
  };
  for (const auto& e : enums) {
    // Names the row in a failure message, since the two vectors alone do not say which enumeration
    // they belong to.
    SCOPED_TRACE(e.enumeration);
    EXPECT_EQ(e.words, e.expected);
  }
}

TEST(ImageLimits, DefaultsOfImageInputOn) {
  const OpenAiChatImageUrlLimits l = default_image_url_limits();
  EXPECT_EQ(l.detail, ImageDetail::High);
  EXPECT_EQ(l.allowed_mime, (std::vector<ImageMime>{ImageMime::Png, ImageMime::Jpeg, ImageMime::Gif,
                                                    ImageMime::Webp}));
  EXPECT_EQ(l.max_images_per_request, 600u);
  // One image of the largest size uses up the byte allowance of a whole request, as both limits
  // are 16 * 1024 * 1024.
  EXPECT_EQ(l.max_image_bytes_per_request, 16777216u);
  EXPECT_EQ(l.max_image_bytes, 16777216u);
  EXPECT_EQ(l.max_dimension, 16384u);
  EXPECT_EQ(l.max_pixels, 16000000u);
}

TEST(SessionSelection, FromTrimmedNameAndContinueFlag) {
  // A name left after trimming wins whatever the flag says; the flag counts only when nothing is
  // left.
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
