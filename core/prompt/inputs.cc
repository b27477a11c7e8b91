#include "core/prompt/inputs.h"

#include <fmt/format.h>

#include <set>

#include "core/base/hash.h"

namespace vesk::prompt {
namespace {

// The source of one skill that the host gave inline.
class RuntimeSkillSource final : public SkillSource {
 public:
  explicit RuntimeSkillSource(SdkInlineSkill skill) : skill_(std::move(skill)) {}
  std::string id() const override { return "runtime:" + skill_.name; }
  std::string label() const override { return "runtime skill " + skill_.name; }
  int32_t priority() const override { return 0; }
  Result<std::vector<LoadedSkill>> load_skills() const override {
    return std::vector<LoadedSkill>{{skill_.name, skill_.description, skill_.content}};
  }

 private:
  SdkInlineSkill skill_;
};

void append_field(std::string& out, std::string_view field) {
  out += field;
  out.push_back('\0');
}

}  // namespace

std::vector<SkillSourceRef> build_skill_sources(SkillDiscoveryPolicy /*policy*/,
                                                std::span<const SdkInlineSkill> inline_skills,
                                                std::span<const SkillSourceRef> extra) {
  std::vector<SkillSourceRef> sources;
  sources.reserve(inline_skills.size() + extra.size());
  for (const auto& skill : inline_skills) {
    sources.push_back(std::make_shared<RuntimeSkillSource>(skill));
  }
  sources.insert(sources.end(), extra.begin(), extra.end());
  return sources;
}

Result<std::shared_ptr<const PromptContext>> build_prompt_context(
    std::span<const SkillSourceRef> sources, const std::filesystem::path& /*cwd*/,
    const std::filesystem::path& /*home*/, std::span<const std::string> selected_skills) {
  auto ctx = std::make_shared<PromptContext>();
  std::set<std::string, std::less<>> seen;
  for (const auto& source : sources) {
    auto loaded = source->load_skills();
    if (!loaded) return fail(std::move(loaded.error()));
    for (auto& skill : *loaded) {
      if (seen.insert(skill.name).second) ctx->skills.push_back(std::move(skill));
    }
  }
  ctx->selected_skills.assign(selected_skills.begin(), selected_skills.end());
  std::string text("vesk-prompt-inputs-v1");
  text.push_back('\0');
  for (const auto& skill : ctx->skills) {
    append_field(text, skill.name);
    append_field(text, skill.description);
    append_field(text, skill.content);
  }
  for (const auto& name : ctx->selected_skills) append_field(text, name);
  ctx->fingerprint = hash::sha256_hex(text);
  return std::shared_ptr<const PromptContext>(std::move(ctx));
}

}  // namespace vesk::prompt
