/*
 * Pins the JSON text and fingerprint of an image capability to fixed literals, then checks how a
 * model name and the settings resolve to a capability. The resolution tests share a fixture whose
 * `resolve` reads the fixture's settings at call time, so a test changes a setting and resolves
 * again to see its effect. Those changes add up within one test, which makes the order of the
 * steps matter there, while a new test starts from fresh settings.
 */
#include "core/llm/image_capability.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/config/agent_config.h"

namespace vesk::llm {
namespace {

using config::ImageInputOverride;

// The values are spelled out here, not taken from default_image_url_limits(), so a changed default
// fails as surely as a changed member order. The adjacent literals join with no whitespace between
// them, as the text must be compact.
constexpr char kDefaultJson[] =
    R"({"kind":"open_ai_chat_image_url","detail":"high","wire_protocol":"open_ai_chat_image_url",)"
    R"("token_estimator":"open_ai_tile","allowed_mime":["png","jpeg","gif","webp"],)"
    R"("max_images_per_request":600,"max_image_bytes_per_request":16777216,)"
    R"("max_image_bytes":16777216,"max_dimension":16384,"max_pixels":16000000})";
// A literal digest catches a change in the hashing that comparing two computed fingerprints would
// miss.
constexpr char kDefaultFingerprint[] =
    "43b8a699554e178fb314e01589f29c9a4979c16552147e7fe1b8702ede095474";
constexpr char kUnsupportedFingerprint[] =
    "211ac15d8a97d85c7155485536b519a71fb50a4c88ee589ecc11cb7f1a16e9a3";

const ImageInputCapability kDefault =
    ImageInputCapability::open_ai_chat_image_url(config::default_image_url_limits());

TEST(ImageCapabilityFingerprint, FixedTextAndDigest) {
  EXPECT_EQ(image_capability_json(kDefault), kDefaultJson);
  EXPECT_EQ(image_capability_fingerprint(kDefault), kDefaultFingerprint);
  EXPECT_EQ(image_capability_json(ImageInputCapability::unsupported()),
            R"({"kind":"unsupported"})");
  EXPECT_EQ(image_capability_fingerprint(ImageInputCapability::unsupported()),
            kUnsupportedFingerprint);

  // An empty MIME list is still written as [] with the other members around it. Turning an empty
  // list into "unsupported" belongs to resolution, not to the JSON text.
  ImageInputCapability other = kDefault;
  other.limits.detail = ImageDetail::Low;
  other.limits.allowed_mime = {};
  EXPECT_NE(image_capability_json(other).find(R"("detail":"low")"), std::string::npos);
  EXPECT_NE(image_capability_json(other).find(R"("allowed_mime":[],)"), std::string::npos);
}

// Every field of the limits is written in its own member: settings that differ in one
// field alone (each row changes one, to a value no other field holds) have texts that
// show that value under the field's name, and fingerprints that differ from the
// defaults' and from each other's.
TEST(ImageCapabilityFingerprint, EachFieldChangesTheFingerprintInItsOwnMember) {
  using Limits = OpenAiChatImageUrlLimits;
  // The comma or brace that ends a numeric `shown` marks the end of the number, so 101 cannot
  // match inside 1010; the brace after 105 also pins max_pixels as the last member. The lambdas
  // capture nothing, which lets them convert to plain function pointers.
  const struct {
    const char* member;
    void (*change)(Limits&);
    const char* shown;
  } fields[] = {
      {"detail", [](Limits& l) { l.detail = ImageDetail::Low; }, R"("detail":"low")"},
      {"allowed_mime", [](Limits& l) { l.allowed_mime = {ImageMime::Gif}; },
       R"("allowed_mime":["gif"])"},
      {"max_images_per_request", [](Limits& l) { l.max_images_per_request = 101; },
       R"("max_images_per_request":101,)"},
      {"max_image_bytes_per_request", [](Limits& l) { l.max_image_bytes_per_request = 102; },
       R"("max_image_bytes_per_request":102,)"},
      {"max_image_bytes", [](Limits& l) { l.max_image_bytes = 103; },
       R"("max_image_bytes":103,)"},
      {"max_dimension", [](Limits& l) { l.max_dimension = 104; }, R"("max_dimension":104,)"},
      {"max_pixels", [](Limits& l) { l.max_pixels = 105; }, R"("max_pixels":105})"},
  };
  // Seeding the set with both known fingerprints makes one insert compare a row with the defaults,
  // with "unsupported" and with the rows before it.
  std::set<std::string> seen = {image_capability_fingerprint(kDefault),
                                image_capability_fingerprint(ImageInputCapability::unsupported())};
  for (const auto& f : fields) {
    SCOPED_TRACE(f.member);
    ImageInputCapability changed = kDefault;
    f.change(changed.limits);
    // Had a row's value equalled the default, its fingerprint would rightly be unchanged, so such
    // a row stops the test here.
    ASSERT_NE(changed, kDefault);
    const std::string json = image_capability_json(changed);
    EXPECT_NE(json.find(f.shown), std::string::npos) << json;
    EXPECT_TRUE(seen.insert(image_capability_fingerprint(changed)).second) << json;
  }
}

// Googletest builds a new fixture for each test, so settings changed in one test don't reach
// another.
class ResolveImageCapability : public ::testing::Test {
 protected:
  // Checks on each call what must hold for any result: version 1, and a fingerprint that matches
  // the returned capability.
  SessionModelCapabilities resolve(std::string_view model) {
    const DefaultImageCapability provider = [this](std::string_view id) {
      return vision_model_image_capability(settings.vision_models, id);
    };
    SessionModelCapabilities out = resolve_image_capability(model, settings, provider);
    EXPECT_EQ(out.version, 1u);
    EXPECT_EQ(out.capability_fingerprint, image_capability_fingerprint(out.image_input));
    return out;
  }

  config::AgentConfig settings;
};

TEST_F(ResolveImageCapability, VisionListDecidesWhenUnset) {
  // The padded name must still reach the alias, so the spaces are dropped before the lookup.
  const auto flash = resolve(" flash ");
  EXPECT_EQ(flash.initial_model, "deepseek-v4-flash");
  EXPECT_EQ(flash.image_input, ImageInputCapability::unsupported());
  EXPECT_EQ(flash.capability_fingerprint, kUnsupportedFingerprint);

  const auto vision = resolve("deepseek-v4-flash-vision-exp");
  EXPECT_EQ(vision.image_input, kDefault);
  EXPECT_EQ(vision.capability_fingerprint, kDefaultFingerprint);

  // Exact, case-sensitive, and by the resolved id, never the alias.
  EXPECT_FALSE(resolve("DeepSeek-v4-flash-vision-exp").image_input.supported());
  // Two opposite cases: "eye" is absent from the vision list but its target is there, so it takes
  // images; "pro" is put in the list under that very name and must still be refused.
  settings.model_aliases = {{"eye", "deepseek-v4-flash-vision-exp"}};
  settings.vision_models.push_back("pro");
  const auto eye = resolve("eye");
  EXPECT_EQ(eye.initial_model, "deepseek-v4-flash-vision-exp");
  EXPECT_TRUE(eye.image_input.supported());
  EXPECT_FALSE(resolve("pro").image_input.supported());

  // No provider operation at all: nothing takes images unless the setting says so.
  EXPECT_FALSE(resolve_image_capability("deepseek-v4-flash-vision-exp", settings, nullptr)
                   .image_input.supported());
}

TEST_F(ResolveImageCapability, SettingAndOverrides) {
  config::ImageLimitOverrides overrides;
  overrides.detail = ImageDetail::Low;
  overrides.max_images_per_request = 2;
  overrides.max_pixels = 10;
  settings.image_limits = overrides;

  // Off has to win over both a model from the vision list and the overrides set above, which must
  // leave no trace in the fingerprint.
  settings.image_input = ImageInputOverride::off();
  const auto off = resolve("deepseek-v4-flash-vision-exp");
  EXPECT_EQ(off.image_input, ImageInputCapability::unsupported());
  EXPECT_EQ(off.capability_fingerprint, kUnsupportedFingerprint);

  // "flash" takes no images by the vision list, so support here can come from the setting alone.
  // Of the default limits, 600 images become 2 and 16000000 pixels become 10, while the fields
  // without an override keep their defaults.
  settings.image_input = ImageInputOverride::on(config::default_image_url_limits());
  const auto on = resolve("flash");
  ASSERT_TRUE(on.image_input.supported());
  OpenAiChatImageUrlLimits want = config::default_image_url_limits();
  want.detail = ImageDetail::Low;
  want.max_images_per_request = 2;
  want.max_pixels = 10;
  EXPECT_EQ(on.image_input.limits, want);

  // One override changes one field, and the fingerprint with it.
  settings.image_limits = config::ImageLimitOverrides{};
  // The fresh override set drops the three earlier overrides, so the expected limits start again
  // from the defaults; `image_input` is still on from the step before.
  settings.image_limits->max_dimension = 1000;
  const auto dimension = resolve("flash");
  want = config::default_image_url_limits();
  want.max_dimension = 1000;
  EXPECT_EQ(dimension.image_input.limits, want);
  EXPECT_NE(dimension.capability_fingerprint, kDefaultFingerprint);
}

TEST_F(ResolveImageCapability, MimeListNormalised) {
  OpenAiChatImageUrlLimits limits = config::default_image_url_limits();
  // Six entries with Webp and Png twice reduce to png, jpeg, gif, webp, the order in kDefaultJson,
  // hence the default fingerprint.
  limits.allowed_mime = {ImageMime::Webp, ImageMime::Png,  ImageMime::Gif,
                         ImageMime::Webp, ImageMime::Jpeg, ImageMime::Png};
  settings.image_input = ImageInputOverride::on(limits);
  EXPECT_EQ(resolve("flash").capability_fingerprint, kDefaultFingerprint);

  // An empty list wins even over a setting that is on. Equality covers the limits too, so the
  // result must carry the default-constructed limits and not the ones configured here.
  limits.allowed_mime.clear();
  settings.image_input = ImageInputOverride::on(limits);
  EXPECT_EQ(resolve("flash").image_input, ImageInputCapability::unsupported());
}

}  // namespace
}  // namespace vesk::llm
