/*
 * Holds constant tables that say which tool offers which capability and what each depends on, and
 * gives read access to them. The accessors return spans over static storage, so callers own
 * nothing and the views stay valid for the whole run. Name lookups turn enum values into text by
 * position, which ties their arrays to the order of the enums in the header. The requirement check
 * uses none of the tables: it tests a workflow's needs against a set that the caller has already
 * resolved.
 */
#include "core/tools/semantic_capabilities.h"

#include <algorithm>
#include <array>

namespace vesk::tools {
namespace {

using C = SemanticCapability;
using W = CapabilityCondition;
constexpr OfferKind S = OfferKind::Specialized;
constexpr OfferKind F = OfferKind::Fallback;

// Columns are tool, priority, capability, condition, kind and `local_only`. A capability may have
// several offers: PathRead comes from Read at 100 as specialized and from Bash at 10 as fallback.
// `local_only` does not follow from the condition, as Write and Edit share LocalPath but differ in
// it. Keep the array size equal to the rows: a larger one compiles and adds offers with an empty
// tool name.
constexpr std::array<CapabilityOffer, 27> kOffers = {{
    {"Read", 100, C::PathRead, W::FilesystemPath, S, false},
    {"Read", 100, C::ResourceRead, W::RegisteredResource, S, false},
    {"Read", 100, C::EditableSnapshotRead, W::LocalNonRawPath, S, true},
    {"Glob", 100, C::PathDiscovery, W::FilesystemPath, S, false},
    {"Grep", 100, C::ContentSearch, W::FilesystemPath, S, false},
    {"Grep", 100, C::ResourceSearch, W::RegisteredResource, S, false},
    {"Write", 100, C::FileCreate, W::LocalPath, S, false},
    {"Write", 100, C::FileOverwrite, W::LocalPath, S, false},
    {"Edit", 100, C::FileEdit, W::LocalPath, S, true},
    {"Edit", 100, C::HashlineEdit, W::LocalPath, S, true},
    {"Edit", 100, C::ContentReplaceEdit, W::LocalPath, S, true},
    {"Bash", 100, C::ShellExec, W::Unconditional, S, false},
    {"Bash", 100, C::FocusedVerificationExec, W::FocusedVerificationCommand, S, false},
    {"Bash", 10, C::PathRead, W::LocalPath, F, true},
    {"Bash", 10, C::ContentSearch, W::LocalPath, F, true},
    {"Bash", 10, C::PathDiscovery, W::LocalPath, F, true},
    {"Python", 100, C::HostPythonExec, W::Unconditional, S, false},
    {"Python", 80, C::DataCompute, W::Unconditional, S, false},
    {"PythonSandbox", 100, C::SandboxedPythonExec, W::Unconditional, S, false},
    {"PythonSandbox", 100, C::DataCompute, W::Unconditional, S, false},
    {"TodoRead", 100, C::TodoInspect, W::Unconditional, S, false},
    {"TodoWrite", 100, C::TodoStructureMutation, W::Unconditional, S, false},
    {"TodoAdvance", 100, C::TodoProgressTransition, W::Unconditional, S, false},
    {"PlanDraft", 100, C::PlanDraft, W::Unconditional, S, false},
    {"PlanConfirm", 100, C::PlanConfirm, W::Unconditional, S, false},
    {"PlanClear", 100, C::PlanClear, W::Unconditional, S, false},
    {"SubAgent", 100, C::Delegation, W::Unconditional, S, false},
}};

// The dependent capability comes first, the one it needs second. No required capability has a
// dependency of its own here, so one lookup is enough; a chained entry would change that.
constexpr std::array<std::pair<C, C>, 4> kCapabilityDependencies = {{
    {C::HashlineEdit, C::EditableSnapshotRead},
    {C::ContentReplaceEdit, C::PathRead},
    {C::TodoStructureMutation, C::TodoInspect},
    {C::TodoProgressTransition, C::TodoInspect},
}};

// Names must be spelled as in the offers table, since nothing compares the two when compiling.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kToolDependencies = {{
    {"Edit", "Read"},
    {"TodoWrite", "TodoRead"},
    {"TodoAdvance", "TodoRead"},
}};

}  // namespace

std::string_view capability_name(SemanticCapability c) {
  // Indexed by the enumerator's value, so a new capability needs its name at the same position and
  // a higher count. Too few names would compile and leave empty ones at the end.
  static constexpr std::array<std::string_view, kSemanticCapabilityCount> kNames = {
      "PathRead",       "EditableSnapshotRead",    "ResourceRead",        "PathDiscovery",
      "ContentSearch",  "ResourceSearch",          "FileCreate",          "FileOverwrite",
      "FileEdit",       "HashlineEdit",            "ContentReplaceEdit",  "ShellExec",
      "FocusedVerificationExec", "HostPythonExec", "SandboxedPythonExec", "DataCompute",
      "TodoInspect",    "TodoStructureMutation",   "TodoProgressTransition", "PlanDraft",
      "PlanConfirm",    "PlanClear",               "Delegation"};
  return kNames[static_cast<size_t>(c)];
}

std::string_view condition_name(CapabilityCondition c) {
  // The size is written by hand here and must grow with the enum.
  static constexpr std::array<std::string_view, 6> kNames = {
      "Unconditional",   "FilesystemPath",     "LocalPath",
      "LocalNonRawPath", "RegisteredResource", "FocusedVerificationCommand"};
  return kNames[static_cast<size_t>(c)];
}

std::string_view offer_kind_name(OfferKind k) {
  return k == OfferKind::Specialized ? "Specialized" : "Fallback";
}

std::span<const CapabilityOffer> builtin_capability_offers() { return kOffers; }

std::span<const std::pair<SemanticCapability, SemanticCapability>> capability_dependencies() {
  return kCapabilityDependencies;
}

std::span<const std::pair<std::string_view, std::string_view>> tool_hard_dependencies() {
  return kToolDependencies;
}

bool capability_requirement_met(const CapabilityRequirement& requirement,
                                const std::set<RequirementItem>& satisfied) {
  // An item matches on kind and capability together: PathRead as ToolCapability does not satisfy
  // PathRead as SpecializedWithFallback.
  const auto met = [&](const RequirementItem& item) { return satisfied.contains(item); };
  if (!std::all_of(requirement.all.begin(), requirement.all.end(), met)) return false;
  // Without `has_any` the contents of `any` are ignored, even when none of them is satisfied.
  return !requirement.has_any || std::any_of(requirement.any.begin(), requirement.any.end(), met);
}

}  // namespace vesk::tools
