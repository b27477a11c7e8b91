#include "core/prompt/inputs.h"

#include <gtest/gtest.h>

namespace vesk::prompt {
namespace {

class FixedSource final : public SkillSource {
 public:
  FixedSource(std::string id, std::vector<LoadedSkill> skills, bool fails = false)
      : id_(std::move(id)), skills_(std::move(skills)), fails_(fails) {}
  std::string id() const override { return id_; }
  std::string label() const override { return id_; }
  int32_t priority() const override { return 1; }
  Result<std::vector<LoadedSkill>> load_skills() const override {
    if (fails_) return fail("cannot load " + id_);
    return skills_;
  }

 private:
  std::string id_;
  std::vector<LoadedSkill> skills_;
  bool fails_;
};

TEST(PromptInputsTest, InlineSkillsComeFirstAndTheFirstNameWins) {
  const std::vector<SdkInlineSkill> inline_skills = {{.name = "review", .content = "inline"}};
  const std::vector<SkillSourceRef> extra = {std::make_shared<FixedSource>(
      "extra", std::vector<LoadedSkill>{{"review", "", "extra"}, {"deploy", "", "d"}})};
  auto sources = build_skill_sources(SkillDiscoveryPolicy::Defaults, inline_skills, extra);
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0]->id(), "runtime:review");
  EXPECT_EQ(sources[1], extra[0]);

  auto ctx = build_prompt_context(sources, "/cwd", "/home", {});
  ASSERT_TRUE(ctx) << ctx.error().full();
  ASSERT_EQ((*ctx)->skills.size(), 2u);
  EXPECT_EQ((*ctx)->skills[0].content, "inline");
  EXPECT_EQ((*ctx)->skills[1].name, "deploy");
  EXPECT_EQ((*ctx)->fingerprint.size(), 64u);

  auto without = build_prompt_context({}, "/cwd", "/home", {});
  EXPECT_NE((*without)->fingerprint, (*ctx)->fingerprint);
}

TEST(PromptInputsTest, SourceErrorsEndTheBuild) {
  const std::vector<SkillSourceRef> sources = {
      std::make_shared<FixedSource>("broken", std::vector<LoadedSkill>{}, true)};
  auto ctx = build_prompt_context(sources, "/cwd", "/home", {});
  ASSERT_FALSE(ctx);
  EXPECT_EQ(ctx.error().message(), "cannot load broken");
}

}  // namespace
}  // namespace vesk::prompt
