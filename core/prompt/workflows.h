// Prompt workflows: blocks of guidance that apply only when the session's tools can carry
// them out (search before reading, edit through Hashline, route file mutations away from
// the shell, keep the todo list, ...). A fixed table of eleven rows is matched against
// the session's capability resolution; each active row renders its text naming the tools
// that actually serve each capability.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/config/enums.h"
#include "core/tools/semantic_capabilities.h"
#include "core/tools/surface.h"

namespace vesk::prompt {

// One fact about the capabilities: (ToolCapability | SpecializedWithFallback, capability),
// ordered by variant, then capability.
using WorkflowFact = tools::RequirementItem;
// "ToolCapability(ContentSearch)", "SpecializedWithFallback(PathRead)".
std::string workflow_fact_text(const WorkflowFact& fact);

enum class WorkflowRequirementKind : uint8_t { All = 0, Any = 1, AllPlusAny = 2 };

// What a renderer gets besides the capability resolution: the session's edit settings.
struct WorkflowRenderContext {
  double fuzzy_threshold = 0.95;
  config::EditMode edit_mode = config::EditMode::Hashline;
  bool fuzzy_match = true;
  bool enforce_seen_lines = false;
};

struct RenderedWorkflow {
  std::string content{};              // trimmed
  std::set<std::string> tool_refs{};  // sorted tool names
  std::set<WorkflowFact> fact_refs{};
};

struct PromptWorkflow;
using WorkflowRenderer = std::function<Result<RenderedWorkflow>(
    const WorkflowRenderContext&, const tools::CapabilityResolution&, const PromptWorkflow&)>;

// One row of the table.
struct PromptWorkflow {
  WorkflowRequirementKind kind = WorkflowRequirementKind::All;
  std::vector<WorkflowFact> first{};
  std::vector<WorkflowFact> second{};  // kind AllPlusAny only
  std::string id{};
  WorkflowRenderer renderer{};
  std::optional<std::string> exclusive_group{};
  uint16_t priority = 100;
};

struct ResolvedWorkflows {
  std::vector<const PromptWorkflow*> active{};  // table order
  std::string fingerprint{};
  std::set<WorkflowFact> facts{};
};

// The row's requirement in the capability framework's terms.
tools::CapabilityRequirement workflow_requirement(const PromptWorkflow& workflow);

// The eleven workflows, built once per process.
std::span<const PromptWorkflow> workflow_registry();

// The facts a capability resolution establishes.
std::set<WorkflowFact> resolved_workflow_facts(const tools::CapabilityResolution& resolution);

// Matches `table` against `resolution`, one winner per exclusive group. Errors (table
// checks): "duplicate workflow id '{}'", "workflow requirement cannot be empty",
// "Condition failed: `!all.is_empty() && !any.is_empty()`".
Result<ResolvedWorkflows> resolve_workflows(std::span<const PromptWorkflow> table,
                                            const tools::CapabilityResolution& resolution);

// The active workflow ids, in order.
std::vector<std::string> workflow_ids(const ResolvedWorkflows& resolved);

}  // namespace vesk::prompt
