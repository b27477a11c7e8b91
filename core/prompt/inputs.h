// The prompt inputs of a session: the skill sources, and the skill catalogue,
// instruction files and rules built from them, with one fingerprint over the lot.
//
// Minimal stand-in until context assembly lands: the only skills are the host's inline
// skills (and whatever extra sources load); there are no default sources, no
// instruction files and no rules, and a selected skill name is not checked against the
// catalogue. The types and function signatures are the ones context assembly keeps.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace vesk::prompt {

// Which skill sources a session searches.
enum class SkillDiscoveryPolicy : uint8_t { Defaults, RuntimeOnly, ExplicitOnly };

// A skill an SDK host gives inline in its request.
struct SdkInlineSkill {
  std::string name{};
  std::string description{};
  std::string content{};
  std::string exposure{};
  std::string revision{};
};

// A skill as a source loads it.
struct LoadedSkill {
  std::string name{};
  std::string description{};
  std::string content{};
};

// Where skills come from.
class SkillSource {
 public:
  virtual ~SkillSource() = default;
  virtual std::string id() const = 0;
  virtual std::string label() const = 0;
  virtual int32_t priority() const = 0;
  virtual Result<std::vector<LoadedSkill>> load_skills() const = 0;
};

using SkillSourceRef = std::shared_ptr<const SkillSource>;

// The runtime sources of the inline skills (one each, first), then `extra`, then,
// under Defaults only, the default sources. Never fails.
std::vector<SkillSourceRef> build_skill_sources(SkillDiscoveryPolicy policy,
                                                std::span<const SdkInlineSkill> inline_skills,
                                                std::span<const SkillSourceRef> extra);

struct InstructionFile {
  std::filesystem::path path{};
  std::string text{};
};

// What the request prefix and the resource views read; shared read-only (sub-agent
// sessions reuse their parent's).
struct PromptContext {
  std::vector<LoadedSkill> skills{};  // the catalogue, first source of a name wins
  std::vector<InstructionFile> instruction_files{};
  std::vector<std::string> rules{};
  std::vector<std::string> selected_skills{};
  std::string fingerprint{};  // 64 lowercase hex digits over everything above
};

// Loads the sources in order into the catalogue and fingerprints the inputs. Errors:
// a source's load error.
Result<std::shared_ptr<const PromptContext>> build_prompt_context(
    std::span<const SkillSourceRef> sources, const std::filesystem::path& cwd,
    const std::filesystem::path& home, std::span<const std::string> selected_skills);

}  // namespace vesk::prompt
