// Semantic capabilities: what the session's tools can do for the model (read a path,
// search content, edit, run a shell command, ...), which tools offer each, and the
// requirements prompt workflows state in terms of them.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::tools {

enum class SemanticCapability : uint8_t {
  PathRead,
  EditableSnapshotRead,
  ResourceRead,
  PathDiscovery,
  ContentSearch,
  ResourceSearch,
  FileCreate,
  FileOverwrite,
  FileEdit,
  HashlineEdit,
  ContentReplaceEdit,
  ShellExec,
  FocusedVerificationExec,
  HostPythonExec,
  SandboxedPythonExec,
  DataCompute,
  TodoInspect,
  TodoStructureMutation,
  TodoProgressTransition,
  PlanDraft,
  PlanConfirm,
  PlanClear,
  Delegation,
};
inline constexpr size_t kSemanticCapabilityCount = 23;

// The scope in which an offer applies (shown as `use_scope`).
enum class CapabilityCondition : uint8_t {
  Unconditional,
  FilesystemPath,
  LocalPath,
  LocalNonRawPath,
  RegisteredResource,
  FocusedVerificationCommand,
};

// Shown as `tier`.
enum class OfferKind : uint8_t { Fallback = 0, Specialized = 1 };

std::string_view capability_name(SemanticCapability c);
std::string_view condition_name(CapabilityCondition c);
std::string_view offer_kind_name(OfferKind k);

// A tool's offer to provide a capability.
struct CapabilityOffer {
  std::string_view tool;  // points into a constant table or a custom definition
  uint16_t priority = 0;
  SemanticCapability capability = SemanticCapability::PathRead;
  CapabilityCondition condition = CapabilityCondition::Unconditional;
  OfferKind kind = OfferKind::Specialized;
  bool local_only = false;
};

// The built-in offers, in table order.
std::span<const CapabilityOffer> builtin_capability_offers();
// Capability -> the capability it requires, in table order.
std::span<const std::pair<SemanticCapability, SemanticCapability>> capability_dependencies();
// Tool -> the tool it requires, in table order.
std::span<const std::pair<std::string_view, std::string_view>> tool_hard_dependencies();

// What a prompt workflow needs of the capability resolution.
enum class RequirementItemKind : uint8_t { ToolCapability = 0, SpecializedWithFallback = 1 };
using RequirementItem = std::pair<RequirementItemKind, SemanticCapability>;
struct CapabilityRequirement {
  std::vector<RequirementItem> all{};  // every one must be satisfied
  std::vector<RequirementItem> any{};  // at least one, when `has_any`
  bool has_any = false;
};

// All of `all` (an empty list is met) and, when `has_any`, at least one of `any` (an
// empty list is not met).
bool capability_requirement_met(const CapabilityRequirement& requirement,
                                const std::set<RequirementItem>& satisfied);

}  // namespace vesk::tools
