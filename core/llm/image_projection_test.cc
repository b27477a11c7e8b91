/*
 * Checks how "tool_attachment" parts are rewritten: demotion turns those of earlier turns into
 * text, while projection turns each part into a data URL, leaves it as it is, or replaces it with
 * an "[image unavailable: ...]" text. The projection tests share a fixture that stores real image
 * bytes first and then declares them in a part, so a test chooses whether declaration and stored
 * object agree. Expected texts are compared in full, which makes the exact wording part of what is
 * tested. A failure counts differently for images of the current turn: there the whole pass
 * returns an error.
 */
#include "core/llm/image_projection.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/base/hash.h"
#include "core/session/image_cache.h"
#include "tests/support/image_bytes.h"
#include "tests/support/recording_sink.h"
#include "tests/support/temp_dir.h"

namespace vesk::llm {
namespace {

namespace fs = std::filesystem;
using config::ImageMime;
using test_support::RecordingSink;

std::string png(uint32_t w, uint32_t h) { return test_support::png_bytes(w, h); }
std::string jpeg(uint16_t w, uint16_t h) { return test_support::jpeg_bytes(w, h); }

// The sizes are signed so that a test can declare a negative width. Every field is filled in, so
// tests of missing fields build their part by hand.
Json attachment(std::string url, std::string format, int64_t w, int64_t h, int64_t bytes) {
  return Json{{"type", "tool_attachment"},
              {"url", std::move(url)},
              {"format", std::move(format)},
              {"width", w},
              {"height", h},
              {"bytes", bytes},
              {"tool_use_id", "t1"}};
}

Json message_with(std::vector<Json> parts, std::string role = "user") {
  return Json{{"role", std::move(role)}, {"content", Json(std::move(parts))}};
}

TEST(DemoteEarlierImagesTest, OnlyAttachmentsBeforeTheLastAssistantMessageBecomeText) {
  Json old = attachment("image://sha256:abc", "png", 4, 3, 100);
  // With neither url nor format and a negative width, this part shows the fallbacks: "?" for the
  // reference, "image" for the format and 0 for both sides.
  Json bare = Json{{"type", "tool_attachment"}, {"width", -1}};
  Json fresh = attachment("image://sha256:def", "jpeg", 8, 6, 200);
  const std::vector<Json> history = {message_with({old, bare}),
                                     Json{{"role", "assistant"}, {"content", "ok"}},
                                     message_with({fresh})};
  // The last assistant message is at index 1, so only history[0] counts as earlier; the attachment
  // in history[2] must stay a part.
  std::vector<Json> out = demote_earlier_images(history);
  EXPECT_EQ(out[0]["content"][0],
            (Json{{"type", "text"},
                  {"text",
                   "[Previously attached image: image://sha256:abc (4x3 png). Use Read with this "
                   "image reference if visual inspection is needed again.]"}}));
  EXPECT_EQ(out[0]["content"][1]["text"],
            "[Previously attached image: image://? (0x0 image). Use Read with this image "
            "reference if visual inspection is needed again.]");
  EXPECT_EQ(out[2], history[2]);
  EXPECT_EQ(history[0]["content"][0], old);  // the input is left alone

  // Shared messages give the same values; a message that keeps its parts is not copied.
  const Json plain = Json{{"role", "user"}, {"content", "plain"}};
  // The extra message in front shifts the indexes by one, so demoted[1] corresponds to out[0].
  const session::MessageList shared =
      session::make_message_list({plain, history[0], history[1], history[2]});
  const session::MessageList demoted = demote_earlier_images(shared);
  EXPECT_EQ(demoted[0], shared[0]);
  EXPECT_EQ(demoted[1]->value(), out[0]);
  EXPECT_EQ(demoted[2], shared[2]);
  EXPECT_EQ(demoted[3], shared[3]);

  // Without an assistant message nothing counts as earlier, so both attachments stay.
  const std::vector<Json> no_assistant = {message_with({old}), message_with({fresh})};
  EXPECT_EQ(demote_earlier_images(no_assistant), no_assistant);

  // Messages without a content array pass unchanged (no key is added to them).
  const std::vector<Json> odd = {Json{{"role", "user"}}, Json("text"),
                                 Json{{"role", "assistant"}, {"content", "ok"}}};
  // The assistant message comes last, so the two before it do fall in the demoted range: one has
  // no content, the other is not even an object.
  EXPECT_EQ(demote_earlier_images(odd), odd);
}

// GoogleTest builds a new fixture for each test, but passes within one test share limits_,
// this_turn_, notices_ and sink_. What an earlier pass left there therefore affects the next one.
class MaterializeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    store_ = std::make_unique<session::ImageStore>(dir_.string());
    limits_ = config::default_image_url_limits();
  }

  std::string store(const std::string& bytes) {
    auto id = session::store_image_object(*store_, bytes);
    EXPECT_TRUE(id);
    return id ? *id : "";
  }

  // Reads limits_ at the time of the call, so a test must change it beforehand. `supported` picks
  // the capability only; a null store_ is passed on as it is.
  Result<std::vector<Json>> pass(std::vector<Json> parts, bool supported = true) {
    const auto capability = supported ? ImageInputCapability::open_ai_chat_image_url(limits_)
                                      : ImageInputCapability::unsupported();
    return project_attachments_task(std::vector<Json>{message_with(std::move(parts))}, capability,
                                    store_.get(), this_turn_, notices_, sink_);
  }
  // The one part a pass over `part` leaves.
  Json one(Json part) {
    // A failed pass is reported here and yields a null value, so the caller's comparison fails too
    // instead of reading a missing result.
    auto out = pass({std::move(part)});
    EXPECT_TRUE(out) << out.error().message();
    return out ? (*out)[0]["content"][0] : Json();
  }
  static Json unavailable(const std::string& reason) {
    return Json{{"type", "text"}, {"text", "[image unavailable: image://" + reason + "]"}};
  }

  // Members are destroyed in reverse order, so store_ goes before the directory it was opened on;
  // keep tmp_ declared first.
  test_support::TempDir tmp_{"vesk-images"};
  fs::path dir_;
  std::unique_ptr<session::ImageStore> store_;
  config::OpenAiChatImageUrlLimits limits_;
  std::set<std::string> this_turn_;
  ImageNoticeSet notices_;
  RecordingSink sink_;
};

TEST_F(MaterializeTest, ValidImagesBecomeDataUrls) {
  const std::string p = png(4, 3), j = jpeg(5, 2);
  const std::string pid = store(p), jid = store(j);
  limits_.detail = config::ImageDetail::Low;
  EXPECT_EQ(
      one(attachment("image://" + pid, "png", 4, 3, p.size())),
      (Json{{"type", "image_url"},
            {"image_url",
             {{"url", "data:image/png;base64," + hash::base64_encode(p)}, {"detail", "low"}}}}));
  // "jpg" is accepted as a declared format for stored JPEG bytes, and the URL still says
  // image/jpeg.
  Json as_jpg = one(attachment("image://" + jid, "jpg", 5, 2, j.size()));
  EXPECT_EQ(as_jpg["image_url"]["url"], "data:image/jpeg;base64," + hash::base64_encode(j));
  EXPECT_TRUE(sink_.notices.empty());
}

TEST_F(MaterializeTest, EachCheckGivesItsReason) {
  const std::string p = png(4, 3);
  const std::string id = store(p);
  // These bytes are 20 long, the size the case below declares, so the reason given can't be a byte
  // mismatch.
  const std::string not_image = store("plain text, no image");
  const std::string url = "image://" + id;
  const int64_t n = static_cast<int64_t>(p.size());
  struct Case {
    Json part;
    std::string why;
    std::function<void(config::OpenAiChatImageUrlLimits&)> limits;
  };
  // Each case departs from the valid 4x3 PNG declaration or tightens one limit. Format names are
  // case-sensitive: "JPEG" is unknown, while "gif" is known and merely differs from the stored
  // type. The part with only a url lacks several fields, but the format is the one reported. For
  // the limits, side 4 exceeds 3, and 4 * 3 = 12 pixels exceed 11.
  const std::vector<Case> cases = {
      {attachment(url, "JPEG", 4, 3, n), "unknown declared format JPEG", {}},
      {attachment(url, "gif", 4, 3, n), "format mismatch: declared gif, stored Png", {}},
      {attachment(url, "png", 5, 3, n), "width mismatch: declared 5, stored 4", {}},
      {attachment(url, "png", 4, 2, n), "height mismatch: declared 2, stored 3", {}},
      {attachment(url, "png", 4, 3, n + 1),
       fmt::format("byte mismatch: declared {}, stored {}", n + 1, n),
       {}},
      {attachment(url, "png", -4, 3, n), "missing or invalid width field", {}},
      {Json{{"type", "tool_attachment"}, {"url", url}}, "missing or invalid format field", {}},
      {attachment("image://" + not_image, "png", 4, 3, 20),
       "stored bytes are not a readable image",
       {}},
      {attachment(url, "png", 4, 3, n), "mime image/png not allowed by the current model",
       [](auto& l) { l.allowed_mime = {ImageMime::Jpeg}; }},
      {attachment(url, "png", 4, 3, n),
       fmt::format("exceeds max_image_bytes_per_request ({} bytes)", n - 1),
       [n](auto& l) { l.max_image_bytes_per_request = n - 1; }},
      {attachment(url, "png", 4, 3, n), "image side 4x3 exceeds the 3px per-side limit",
       [](auto& l) { l.max_dimension = 3; }},
      {attachment(url, "png", 4, 3, n), "image exceeds the 11px decoded-size limit",
       [](auto& l) { l.max_pixels = 11; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Cases change limits_ in place, so each must start from the defaults again. An empty function
    // means that the defaults are kept.
    limits_ = config::default_image_url_limits();
    if (c.limits) c.limits(limits_);
    notices_.shown.clear();
    // The const operator[] requires the key to be present, so a new case must have a string "url".
    const std::string* u = c.part["url"].get_ptr<const std::string*>();
    const std::string part_id = u->substr(8);
    EXPECT_EQ(one(c.part), unavailable(part_id + ": " + c.why));
  }
  // Exactly at the side and pixel limits passes.
  limits_ = config::default_image_url_limits();
  // The limits are inclusive: the longer side is 4 and the area is 12.
  limits_.max_dimension = 4;
  limits_.max_pixels = 12;
  EXPECT_EQ(one(attachment(url, "png", 4, 3, n))["type"], "image_url");
}

TEST_F(MaterializeTest, ReferencesThatAreNoImageObjects) {
  Json web = attachment("https://example.com/a.png", "png", 1, 1, 1);
  EXPECT_EQ(one(web), web);
  EXPECT_EQ(one(attachment("image://", "png", 1, 1, 1)), unavailable("invalid reference image://"));
  EXPECT_EQ(one(attachment("image://sha256:ABC", "png", 1, 1, 1)),
            unavailable("invalid reference image://sha256:ABC"));
  EXPECT_TRUE(sink_.notices.empty());
}

TEST_F(MaterializeTest, MissingObjectNoticeOncePerSessionAndThisTurnFailure) {
  // The id is well formed, 64 hex digits after the prefix, so it passes the reference check and
  // fails only at the lookup.
  const std::string missing = "sha256:" + std::string(64, 'b');
  const Json part = attachment("image://" + missing, "png", 4, 3, 10);
  // Both passes leave the text, but notices_ remembers the first, so the sink receives a single
  // notice.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(one(part), unavailable(missing + ": object missing"));
  }
  EXPECT_EQ(sink_.notices, std::vector<std::string>{"Image attachment unavailable: image://" +
                                                    missing + " (object missing)"});
  // The same missing object now turns the result into an error.
  this_turn_.insert(missing);
  auto failed = pass({part});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "failed to materialize this-turn image image://" + missing + ": object missing");
}

TEST_F(MaterializeTest, CountLimitSkipsLaterImagesOrFailsForThisTurn) {
  const std::string a = png(4, 3), b = png(2, 2);
  const std::string aid = store(a), bid = store(b);
  // The first image uses up the single slot, so the second is skipped although it is valid.
  limits_.max_images_per_request = 1;
  const std::vector<Json> parts = {attachment("image://" + aid, "png", 4, 3, a.size()),
                                   attachment("image://" + bid, "png", 2, 2, b.size())};
  auto out = pass(parts);
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)[0]["content"][0]["type"], "image_url");
  EXPECT_EQ((*out)[0]["content"][1],
            unavailable(bid + ": exceeds max_images_per_request (1); the first 1 attachments "
                              "already materialized"));
  // Only the skipped image is marked as this turn's, which is enough to fail the whole pass.
  this_turn_.insert(bid);
  EXPECT_FALSE(pass(parts));
}

TEST_F(MaterializeTest, SessionWithoutImagesNamesEveryAttachmentDisabled) {
  const std::string p = png(4, 3);
  const std::string id = store(p);
  // Being a this-turn image doesn't make the pass fail when the capability is off. The web URL,
  // kept in a supported pass, is replaced here as well.
  this_turn_.insert(id);
  auto out = pass(
      {attachment("image://" + id, "png", 4, 3, p.size()), attachment("https://x", "png", 1, 1, 1)},
      /*supported=*/false);
  ASSERT_TRUE(out);
  for (const Json& part : (*out)[0]["content"]) {
    EXPECT_EQ(part, unavailable("capability disabled"));
  }
  // Without a store the session takes no images either, whatever the capability.
  store_.reset();
  out = pass({attachment("image://" + id, "png", 4, 3, p.size())});
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)[0]["content"][0], unavailable("capability disabled"));
}

TEST(ImageTextsTest, PlaceholderAndDescription) {
  Json part = attachment("image://sha256:x", "webp", 7, 9, 1);
  // Rewrites the part in place; the full comparison shows that the old url, size and format keys
  // are gone.
  image_part_placeholder(part);
  EXPECT_EQ(part, (Json{{"type", "text"}, {"text", "[image webp 7x9: image://sha256:x]"}}));
  Json bare = Json{{"type", "tool_attachment"}};
  image_part_placeholder(bare);
  EXPECT_EQ(bare["text"], "[image ? 0x0: ?]");

  // The unit is chosen before rounding: 1048575 is still under 1024 * 1024, so it stays in KB, and
  // 1023.999 prints as 1024.0.
  const std::pair<uint64_t, std::string> sizes[] = {
      {1023, "1023 bytes"}, {1024, "1.0 KB"}, {1048575, "1024.0 KB"}, {1048576, "1.0 MB"}};
  for (const auto& [size, text] : sizes) {
    EXPECT_EQ(describe_image_attachment(640, 480, ImageMime::Png, size, "screenshot.png"),
              "Image: 640x480 image/png (" + text +
                  ") — screenshot.png\n[The image will be attached to the next model request.]");
  }
}

}  // namespace
}  // namespace vesk::llm
