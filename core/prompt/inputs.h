// The standing prompt inputs of a session: the skills catalogue, the instruction files
// written by the user (one in the user's own directory, one in the project) and the
// rules, with one fingerprint that changes whenever any of them does.
//
// Built once at session start-up and never refreshed: an edited instruction file or
// skill takes effect in the next session.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/capabilities/skills.h"

namespace vesk::prompt {

// The skill types the session start-up hands in.
using capabilities::build_skill_sources;
using capabilities::FileNoteSink;
using capabilities::kMaxPromptFileBytes;
using capabilities::PromptWarning;
using capabilities::RuntimeSkill;
using capabilities::SkillDiscoveryPolicy;
using capabilities::SkillScope;
using capabilities::SkillSource;
using capabilities::SkillSourceRef;

// One instruction file that was found and is not blank.
struct InstructionFile {
  std::string scope_name{};  // "global" or "project"
  std::string content{};
  std::string id{};     // "user-instructions" or "project-instructions"
  std::string label{};  // "user instructions" or "project instructions"
  std::filesystem::path path{};
  std::string location{};  // display_path of the searched directory
  SkillScope scope = SkillScope::Project;
  std::string fingerprint{};
};

struct InstructionFiles {
  std::vector<InstructionFile> files{};  // the user's first, then the project's
  std::vector<PromptWarning> warnings{};
  std::string fingerprint{};
};

struct PromptRule {
  std::string id{};
  std::string title{};
  std::string content{};
  capabilities::SkillExposure exposure = capabilities::SkillExposure::ModelAddressable;
  std::string source_id{};
  std::string source_label{};
  std::optional<std::filesystem::path> path{};
  std::optional<std::string> location{};
  SkillScope scope = SkillScope::BuiltIn;
  std::string fingerprint{};
};

struct RuleSet {
  std::vector<PromptRule> index{};   // offered by id (rule index, rule://list)
  std::vector<PromptRule> always{};  // put whole into the system prompt
  std::vector<PromptWarning> warnings{};
  std::string fingerprint{};
  std::map<std::string, size_t, std::less<>> by_id{};  // id -> index into `index`

  // The rule of that id, or null.
  const PromptRule* find(std::string_view id) const;
};

// What the session keeps; immutable and shared.
struct PromptContext {
  capabilities::SkillCatalog skill_catalog{};
  InstructionFiles instructions{};
  RuleSet rule_set{};
  std::vector<PromptWarning> warnings{};
  std::string fingerprint{};  // the prompt-input fingerprint
};

// In the user's directory ({home}/.vesk) and then the working directory, the first
// regular file of AGENTS.md, AGENT.md, CLAUDE.md, .claude/CLAUDE.md; a blank one
// contributes nothing. The chosen file is read below its directory: one that leads out
// of it (through a link), is no longer a regular file, cannot be read or is not UTF-8
// is skipped, and one longer than kMaxPromptFileBytes is cut; each with a warning that
// names the file (in `warnings`, and given to `note`). Never fails today; the result
// type leaves room for failures that must stop the start-up.
Result<InstructionFiles> load_instruction_files(const std::filesystem::path& cwd,
                                                const std::filesystem::path& home,
                                                const FileNoteSink& note = {});

// The one built-in rule, in both the index and the always-on list.
RuleSet builtin_rule();

// The first list's entries, then the second's, then the third's.
std::vector<PromptWarning> merge_prompt_warnings(std::span<const PromptWarning> skills,
                                                 std::span<const PromptWarning> instructions,
                                                 std::span<const PromptWarning> rules);

// SHA-256 of the three fingerprints, each followed by a zero byte.
std::string prompt_context_fingerprint(std::string_view skills, std::string_view instructions,
                                       std::string_view rules);

// Resolves the skill catalogue over `sources`, loads the instruction files and the rules
// and fingerprints the lot. Files skipped or cut on the way are reported to `note`
// (and kept as warnings). Errors: the first failing step's, unchanged.
Result<std::shared_ptr<const PromptContext>> build_prompt_context(
    std::span<const SkillSourceRef> sources, const std::filesystem::path& cwd,
    const std::filesystem::path& home, std::span<const std::string> selected_skills,
    const FileNoteSink& note = {});

}  // namespace vesk::prompt
