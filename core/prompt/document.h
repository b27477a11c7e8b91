// The system prompt: a document of tagged sections assembled in a fixed order for one
// session (fixed texts, the environment, the MISSION overrides, the tool inventory and
// workflows, rules, instruction files and skills), checked and rendered into one text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/config/enums.h"
#include "core/prompt/inputs.h"
#include "core/prompt/workflows.h"
#include "core/tools/surface.h"

namespace vesk::prompt {

enum class PromptSectionKind : uint8_t {
  Core = 0,             // fixed texts, environment; no references
  ToolGuidance = 1,     // exactly one tool reference
  Workflow = 2,         // the tool inventory and the workflow sections
  Runtime = 3,          // rules, instructions, skills, MISSION additions
  MissionOverride = 4,  // a Core section whose content MISSION replaced
};

struct PromptSection {
  std::string id{};
  std::string tag{};
  std::string content{};
  std::optional<std::string> name{};
  std::set<std::string> tool_refs{};
  std::set<WorkflowFact> fact_refs{};
  PromptSectionKind kind = PromptSectionKind::Core;
};

struct PromptDocument {
  std::vector<PromptSection> sections{};
  // The section of that id, or null.
  PromptSection* find(std::string_view id);
};

// The one insertion path. Errors: "duplicate prompt section id '{}'", "core prompt section
// '{}' cannot reference tools or workflow facts", "tool prompt section '{}' must reference
// exactly its active tool". A section whose content is blank is dropped silently.
Status push_prompt_section_with_refs(PromptDocument& doc, PromptSection section);
// A Core section with id = tag.
Status push_prompt_section(PromptDocument& doc, std::string id, std::string content);
// A Runtime section.
Status push_runtime_section(PromptDocument& doc, std::string id, std::string tag,
                            std::string content, std::optional<std::string> name = std::nullopt);
// The `rules`, `instruction-files`, `rule-index`, `skill-index` and `selected-skills`
// sections (the indexes and resource bases only when ResourceRead is resolved).
Status push_rule_and_skill_sections(PromptDocument& doc, const PromptContext& context,
                                    const tools::CapabilityResolution& capabilities);
// Moves `output-language` to the end; "missing prompt section 'output-language'" without it.
Status require_prompt_section(PromptDocument& doc);
// Every Core, ToolGuidance and Workflow section references only active tools and resolved
// facts. Errors: "prompt section '{}' referenced inactive tool '{}'", "prompt section '{}'
// consumed unresolved fact '{}'".
Status validate_prompt_references(std::span<const PromptSection> sections,
                                  std::span<const std::string> active_tools,
                                  const std::set<WorkflowFact>& facts);
// One text per section; the caller joins them with "\n".
std::vector<std::string> render_prompt_sections(std::span<const PromptSection> sections);
// "<tag name=\"escaped\">\ncontent\n</tag>".
std::string render_named_element(std::string_view tag, std::string_view name,
                                 std::string_view content);
// "&", '"', "<", ">" as entities, in that order.
std::string escape_attribute(std::string_view text);
// The file's text, or "failed to read mission file {}: {}".
Result<std::string> read_mission_file(const std::filesystem::path& path);

// Everything the system prompt is built from.
struct SystemPromptInputs {
  std::filesystem::path cwd{};
  std::filesystem::path home{};
  config::SignalPolicy signal_policy = config::SignalPolicy::Full;
  WorkflowRenderContext edit{};
  std::optional<std::filesystem::path> mission_path{};
  std::optional<std::string> mission_text{};            // the SDK request's; wins over the file
  const PromptContext* prompt_context = nullptr;        // null: no rules, files, skills
  const tools::ResolvedToolSurface* surface = nullptr;  // null: no tools
  const tools::CapabilityResolution* capabilities = nullptr;  // null: nothing resolved
  // What a sandboxed run holds for all of it (core/sandbox/sandbox_check.h), one fact a
  // line: said in a `sandbox` section of its own, the same text in every request of the
  // run, so that no compaction drops it and every sub-agent reads it. Empty outside the
  // sandbox: no section.
  std::vector<std::string> sandbox_facts{};
  // Reads an environment variable's raw bytes (nullopt when unset); empty: getenv.
  std::function<std::optional<std::string>(const char*)> getenv{};
};

// Builds, checks and renders the document. Errors: the messages above, the MISSION
// errors and the workflow resolution and renderer errors.
Result<std::string> build_system_prompt(const SystemPromptInputs& inputs);

}  // namespace vesk::prompt
