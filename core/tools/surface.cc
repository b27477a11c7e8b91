/*
 * Turns the tool settings, the role and the file system backend into the set of tools a session
 * offers and the tool bound to each capability. Built-in entries are classified first, then custom
 * tools are appended, and only then are capabilities bound, because binding reads the finished
 * name index. A failed check at a step ends the resolution with an error, so a caller gets a
 * complete result or none. Two SHA-256 fingerprints summarise the offered definitions and the
 * bindings. The remaining functions read a finished resolution to look up tools, check guidance,
 * list satisfied requirements and produce JSON.
 */
#include "core/tools/surface.h"

#include <algorithm>
#include <array>
#include <functional>
#include <nlohmann/json.hpp>

#include "core/base/hash.h"
#include "core/base/json_writer.h"
#include "core/tools/approval.h"
#include "core/tools/builtin.h"
#include "core/tools/catalog.h"
#include "core/tools/definitions.h"

namespace vesk::tools {
namespace {

bool names_contain(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// SHA-256 of the version tag and a zero byte, then name, zero byte, compact definition,
// zero byte per tool.
std::string surface_fingerprint(const std::vector<SurfaceTool>& tools) {
  std::string text("vesk-tool-surface-v1");
  // The zero byte keeps neighbouring fields apart: without it "ab" followed by "c" would hash like
  // "a" followed by "bc". With no tools the digest covers just the tag and this byte.
  text.push_back('\0');
  // Tools are hashed in surface order, so the same tools in another order give another digest. The
  // spec is left out: a change of effect that alters neither name nor definition keeps the
  // fingerprint.
  for (const auto& tool : tools) {
    text += tool.name;
    text.push_back('\0');
    json::dump_to(text, tool.definition.get());
    text.push_back('\0');
  }
  return hash::sha256_hex(text);
}

// Digests each binding as the capability name followed by one line per offer, the primary first.
// Since the offers are written in their sorted order, swapping the primary with an alternative
// changes the digest even though the same tools take part. An offer line looks like
// "SubAgent:Specialized:100:Unconditional".
std::string capability_fingerprint(const std::vector<CapabilityBinding>& bindings) {
  std::string text("vesk-tool-capabilities-v1");
  text.push_back('\0');
  auto offer = [&](const BoundOffer& o) {
    text += fmt::format("{}:{}:{}:{}", o.tool, offer_kind_name(o.kind), o.priority,
                        condition_name(o.condition));
    text.push_back('\0');
  };
  for (const auto& b : bindings) {
    text += capability_name(b.capability);
    text.push_back('\0');
    offer(b.primary);
    for (const auto& alt : b.alternatives) offer(alt);
  }
  return hash::sha256_hex(text);
}

// Depth-first walk over a constant dependency table; reaching a node already on the
// current path is a cycle.
template <class Node>
bool has_cycle_from(const Node& start, const std::multimap<Node, Node>& edges,
                    std::vector<Node>& path, Node& at) {
  // The path holds just the nodes between the first start and this one, not every node visited.
  // Two routes to a shared dependency (A to B to D, A to C to D) are therefore no cycle, while A
  // to B to A is. On a hit the path is left as it stands, so each search needs a fresh one.
  if (std::find(path.begin(), path.end(), start) != path.end()) {
    at = start;
    return true;
  }
  path.push_back(start);
  const auto [lo, hi] = edges.equal_range(start);
  for (auto it = lo; it != hi; ++it) {
    if (has_cycle_from(it->second, edges, path, at)) return true;
  }
  // Leaving the node on the path would make a sibling branch that reaches it again look like a
  // cycle.
  path.pop_back();
  return false;
}

// Checks the constant table of tool dependencies against the catalogue: both names of a pair must
// be known, no tool may require itself, and no chain may lead back to its start. The
// self-dependency test comes before the walk so that this case gets its own message.
Status check_tool_dependency_table(const ToolCatalog& catalog) {
  std::multimap<std::string, std::string> edges;
  for (const auto& [tool, required] : tool_hard_dependencies()) {
    if (catalog_entry(catalog, tool) == nullptr) {
      return failf("hard dependency references unknown tool '{}'", tool);
    }
    if (tool == required) return failf("tool '{}' depends on itself", tool);
    if (catalog_entry(catalog, required) == nullptr) {
      return failf("hard dependency for '{}' references unknown tool '{}'", tool, required);
    }
    edges.emplace(std::string(tool), std::string(required));
  }
  // The graph may consist of separate pieces, so the walk starts from every tool that has a
  // dependency. A tool with two dependencies appears twice as a key and is simply walked twice.
  for (const auto& [tool, unused] : edges) {
    std::vector<std::string> path;
    std::string at;
    if (has_cycle_from(tool, edges, path, at)) {
      return failf("cycle in tool hard dependencies at '{}'", at);
    }
  }
  return {};
}

// Checks the built-in offers first and the capability dependencies second, because the second part
// needs the full set of offered capabilities. Both ends of a dependency must have at least one
// built-in offer in the table, whether or not the tool behind it is active in this session.
Status check_offer_tables(const ToolCatalog& catalog) {
  std::set<std::pair<std::string_view, SemanticCapability>> seen;
  std::set<SemanticCapability> offered;
  for (const CapabilityOffer& o : builtin_capability_offers()) {
    if (catalog_entry(catalog, o.tool) == nullptr) {
      return failf("capability provider '{}' is not a known tool", o.tool);
    }
    if (o.priority == 0) return fail("capability offer priority must be nonzero");
    // The key is the pair, so one tool may offer several capabilities and one capability may have
    // several tools. Only a repeated pair is refused.
    if (!seen.emplace(o.tool, o.capability).second) {
      return failf("duplicate capability offer for '{}' and '{}'", o.tool,
                   capability_name(o.capability));
    }
    offered.insert(o.capability);
  }
  std::multimap<SemanticCapability, SemanticCapability> edges;
  for (const auto& [capability, required] : capability_dependencies()) {
    if (!offered.contains(capability)) return fail("Condition failed: `capabilities.contains(capability)`");
    if (!offered.contains(required)) return fail("Condition failed: `capabilities.contains(required)`");
    if (capability == required) return fail("capability cannot depend on itself");
    edges.emplace(capability, required);
  }
  for (const auto& [capability, unused] : edges) {
    std::vector<SemanticCapability> path;
    SemanticCapability at{};
    if (has_cycle_from(capability, edges, path, at)) {
      return failf("cycle in capability hard dependencies at '{}'", capability_name(at));
    }
  }
  return {};
}

// The classification of one catalogue entry: hidden with a reason, or active.
Result<std::optional<UnavailabilityReason>> classify_entry(
    const CatalogEntry& entry, const std::optional<std::vector<std::string>>& whitelist,
    const config::ToolSettings& settings, AgentRole role, FilesystemBackend backend) {
  using U = UnavailabilityReason;
  // The first matching rule decides the reason, so the order is visible to callers. A
  // feature-gated entry reports FeatureUnavailable even when an empty whitelist would hide it too.
  if (entry.feature_gated()) return U::FeatureUnavailable;
  // A missing whitelist and an empty one differ: the missing one hides just the explicit-only
  // entries, the empty one hides every entry. Naming an explicit-only tool in the whitelist is
  // what opts in to it.
  if (whitelist && !names_contain(*whitelist, entry.name)) return U::NotWhitelisted;
  if (!whitelist && entry.explicit_only) return U::ExplicitOptInRequired;
  // Ask hides the tool as Deny does, but under its own reason. Only Allow goes on to the role and
  // backend rules, so a sub-agent whose SubAgent tool is denied sees DeniedByApproval, not
  // UnavailableForRole.
  switch (decide_tool_approval(*entry.spec, settings)) {
    case ApprovalDecision::Deny:
      return U::DeniedByApproval;
    case ApprovalDecision::Ask:
      return U::ApprovalPromptUnavailable;
    case ApprovalDecision::Allow:
      break;
  }
  if (role == AgentRole::SubAgent && entry.name == "SubAgent") return U::UnavailableForRole;
  if (backend == FilesystemBackend::ReadOnlyVfs && entry.name == "Edit") {
    // Asking for Edit by name on the read-only backend is an error, while the default surface just
    // drops it. A whitelisted Edit that approval has already hidden does not get this far and
    // raises no error.
    if (whitelist) {
      return fail(
          "tool 'Edit' is unavailable with the read-only VFS backend because it requires a "
          "local editable snapshot provider");
    }
    return U::UnavailableForBackend;
  }
  // A successful result holding an empty optional means active. Callers must test the result for
  // failure first and the optional second.
  return std::optional<UnavailabilityReason>();
}

// An offer that passed the filters, together with what is needed to group and sort it. Only the
// inner BoundOffer survives into the binding.
struct EligibleOffer {
  BoundOffer offer;
  SemanticCapability capability;
  size_t catalog_position;  // SIZE_MAX for custom tools
};

// Collects the offers of active tools that fit the backend and edit mode, then builds one sorted
// binding per capability. The surface index must already hold the custom tools, since an offer
// whose tool is missing from it is skipped.
Result<std::vector<CapabilityBinding>> bind_capabilities(
    const ToolCatalog& catalog, const ResolvedToolSurface& surface,
    std::span<const CustomToolDefinition> custom_tools, const SurfaceResolution& r) {
  std::vector<EligibleOffer> eligible;
  const bool vfs = r.backend == FilesystemBackend::ReadOnlyVfs;
  const bool hashline = r.edit_mode == config::EditMode::Hashline;
  for (const CapabilityOffer& o : builtin_capability_offers()) {
    if (!surface.index.contains(std::string(o.tool))) continue;
    if (vfs && o.local_only) continue;
    if (!hashline && o.capability == SemanticCapability::EditableSnapshotRead) continue;
    // Edit offers one of two capabilities, depending on the edit mode. In Hashline mode its
    // HashlineEdit offer stays and ContentReplaceEdit is dropped; in any other mode it is the
    // reverse.
    if (o.tool == "Edit" && ((o.capability == SemanticCapability::HashlineEdit && !hashline) ||
                             (o.capability == SemanticCapability::ContentReplaceEdit && hashline))) {
      continue;
    }
    eligible.push_back({BoundOffer{std::string(o.tool), o.priority, o.kind, o.condition},
                        o.capability, catalog.index.at(std::string(o.tool))});
  }
  for (const CustomToolDefinition& d : custom_tools) {
    if (!surface.index.contains(d.name)) continue;
    for (const CustomCapabilityOffer& o : d.offers) {
      // The table check covers built-in offers only, so custom priorities are checked here. The
      // test precedes the backend filter, so a zero priority fails even for a local-only offer
      // that would be dropped.
      if (o.priority == 0) return fail("custom capability priority must be nonzero");
      if (vfs && o.local_only) continue;
      // The largest position puts custom tools after built-in ones when kind and priority are
      // equal. Between two such custom tools the name decides.
      eligible.push_back({BoundOffer{d.name, o.priority, o.kind, o.condition}, o.capability,
                          SIZE_MAX});
    }
  }
  std::vector<CapabilityBinding> bindings;
  // Walking the enum by value gives the bindings their capability order. This relies on the
  // enumerators running from 0 to the count without gaps.
  for (size_t c = 0; c < kSemanticCapabilityCount; ++c) {
    const auto capability = static_cast<SemanticCapability>(c);
    std::vector<EligibleOffer> offers;
    for (const EligibleOffer& e : eligible) {
      if (e.capability == capability) offers.push_back(e);
    }
    if (offers.empty()) continue;
    std::stable_sort(offers.begin(), offers.end(), [](const EligibleOffer& a, const EligibleOffer& b) {
      // Tuples compare from left to right, and the negated priority puts larger values first. A
      // fallback of priority 200 from a custom tool gets (1, -200, SIZE_MAX, name), so it follows
      // any Specialized offer but precedes a fallback of priority 100, whatever the catalogue
      // positions. The priority is 16 bits wide, so negating it as an int cannot overflow.
      const auto key = [](const EligibleOffer& e) {
        // Specialized first, higher priority first, catalogue order, then name.
        return std::make_tuple(e.offer.kind == OfferKind::Specialized ? 0 : 1,
                               -static_cast<int>(e.offer.priority), e.catalog_position,
                               std::string_view(e.offer.tool));
      };
      return key(a) < key(b);
    });
    CapabilityBinding binding{capability, offers.front().offer, {}};
    for (size_t i = 1; i < offers.size(); ++i) binding.alternatives.push_back(offers[i].offer);
    bindings.push_back(std::move(binding));
  }
  const auto bound = [&](SemanticCapability c) {
    return std::any_of(bindings.begin(), bindings.end(),
                       [&](const CapabilityBinding& b) { return b.capability == c; });
  };
  // Only bound capabilities make demands, so this has to wait until all bindings exist. A
  // dependency may have lost its last offer to the filters above although the constant table is
  // sound.
  for (const auto& [capability, required] : capability_dependencies()) {
    if (bound(capability) && !bound(required)) {
      return failf("capability '{}' requires '{}'", capability_name(capability),
                   capability_name(required));
    }
  }
  return bindings;
}

}  // namespace

std::string_view agent_role_name(AgentRole role) {
  return role == AgentRole::SubAgent ? "SubAgent" : "Primary";
}

std::string_view filesystem_backend_name(FilesystemBackend backend) {
  return backend == FilesystemBackend::ReadOnlyVfs ? "ReadOnlyVfs" : "Local";
}

std::string_view unavailability_reason_name(UnavailabilityReason reason) {
  // Indexed by the enumerator's value, so the names must keep the enum's order and a new reason
  // needs its name at the matching place.
  static constexpr std::array<std::string_view, 7> kNames = {
      "NotWhitelisted",        "ExplicitOptInRequired", "DeniedByApproval",
      "ApprovalPromptUnavailable", "UnavailableForRole", "UnavailableForBackend",
      "FeatureUnavailable"};
  return kNames[static_cast<size_t>(reason)];
}

// The pointer refers into this object's vector, so it is valid only while the resolution lives and
// its bindings stay unchanged.
const CapabilityBinding* CapabilityResolution::find(SemanticCapability c) const {
  for (const CapabilityBinding& b : bindings) {
    if (b.capability == c) return &b;
  }
  return nullptr;
}

config::ToolSettings without_custom_tool_names(config::ToolSettings settings,
                                               std::span<const CustomToolDefinition> custom_tools) {
  std::vector<std::string> custom_names;
  for (const CustomToolDefinition& d : custom_tools) custom_names.push_back(d.name);
  // A list holding nothing but custom names becomes an empty list, not a missing one. The built-in
  // tools thus stay hidden as NotWhitelisted instead of all coming back.
  if (settings.enabled_tools) {
    std::erase_if(*settings.enabled_tools,
                  [&](const std::string& n) { return names_contain(custom_names, n); });
  }
  std::erase_if(settings.approval,
                [&](const auto& kv) { return names_contain(custom_names, kv.first); });
  return settings;
}

Result<SurfaceResolution> resolve_tool_surface(const config::ToolSettings& settings,
                                               bool is_sub_agent, bool has_vfs,
                                               std::span<const CustomToolDefinition> custom_tools) {
  SurfaceResolution out;
  out.role = is_sub_agent ? AgentRole::SubAgent : AgentRole::Primary;
  out.backend = has_vfs ? FilesystemBackend::ReadOnlyVfs : FilesystemBackend::Local;
  out.edit_mode = settings.edit_mode;

  auto catalog_result = builtin_tool_catalog();
  if (!catalog_result) return fail(std::move(catalog_result.error()));
  const ToolCatalog& catalog = **catalog_result;

  // The catalogue check runs without the custom tools' names.
  const config::ToolSettings working = without_custom_tool_names(settings, custom_tools);
  // Validation comes before classification, which only asks whether an entry's name is listed and
  // so would pass over an unknown or repeated name.
  if (auto ok = validate_enabled_tools(catalog, working); !ok) return fail(std::move(ok.error()));
  if (auto ok = check_tool_dependency_table(catalog); !ok) return fail(std::move(ok.error()));

  auto surface = std::make_shared<ResolvedToolSurface>();
  std::set<std::string> active;
  for (const CatalogEntry& entry : catalog.entries) {
    auto hidden = classify_entry(entry, working.enabled_tools, settings, out.role, out.backend);
    if (!hidden) return fail(std::move(hidden.error()));
    // One star reaches the optional, two the reason inside it.
    if (*hidden) {
      surface->hidden.emplace(entry.name, **hidden);
    } else {
      active.insert(entry.name);
    }
  }
  // Runs after the whole catalogue is classified, since a required tool may be listed after the
  // tool that needs it. Denying Read alone leaves Edit active and fails here; hiding both passes,
  // because a hidden tool makes no demands.
  for (const auto& [tool, required] : tool_hard_dependencies()) {
    if (active.contains(std::string(tool)) && !active.contains(std::string(required))) {
      return failf("tool '{}' requires active tool '{}'", tool, required);
    }
  }
  surface->tools = build_surface_definitions(catalog, active, settings);
  for (size_t i = 0; i < surface->tools.size(); ++i) surface->index.emplace(surface->tools[i].name, i);

  for (const CustomToolDefinition& d : custom_tools) {
    // Uses the caller's own list, as the working copy has lost the custom names. A custom tool not
    // considered here is left out entirely and does not appear among the hidden ones either.
    const bool considered = settings.enabled_tools ? names_contain(*settings.enabled_tools, d.name)
                                                   : !d.explicit_only;
    if (!considered) continue;
    const ToolSpec spec = custom_tool_spec(d);
    switch (decide_tool_approval(spec, settings)) {
      case ApprovalDecision::Deny:
        surface->hidden.emplace(d.name, UnavailabilityReason::DeniedByApproval);
        // Inside the switch, continue moves on to the next custom tool, whereas break below only
        // leaves the switch and lets the tool be added.
        continue;
      case ApprovalDecision::Ask:
        surface->hidden.emplace(d.name, UnavailabilityReason::ApprovalPromptUnavailable);
        continue;
      case ApprovalDecision::Allow:
        break;
    }
    nlohmann::json def{{"name", d.name},
                       {"description", d.description},
                       {"input_schema", d.input_schema.get()}};
    // The size before the append is the position the tool is about to take, so the index entry
    // must be made first.
    surface->index.emplace(d.name, surface->tools.size());
    surface->tools.push_back({d.name, session::JsonValue(std::move(def)), spec});
  }
  // A second pass lets a custom tool depend on one defined later in the list. Dependencies may
  // name built-in tools as well, since both kinds share the index.
  for (const CustomToolDefinition& d : custom_tools) {
    if (!surface->index.contains(d.name)) continue;
    for (const std::string& dep : d.dependencies) {
      if (!surface->index.contains(dep)) {
        return failf("tool '{}' requires active tool '{}'", d.name, dep);
      }
    }
  }
  surface->fingerprint = surface_fingerprint(surface->tools);

  if (auto ok = check_offer_tables(catalog); !ok) return fail(std::move(ok.error()));
  // Binding reads the backend and edit mode from the result, which is why they are filled in at
  // the start.
  auto bindings = bind_capabilities(catalog, *surface, custom_tools, out);
  if (!bindings) return fail(std::move(bindings.error()));
  auto capabilities = std::make_shared<CapabilityResolution>();
  capabilities->bindings = std::move(*bindings);
  capabilities->fingerprint = capability_fingerprint(capabilities->bindings);

  out.surface = std::move(surface);
  out.capabilities = std::move(capabilities);
  return out;
}

std::optional<ToolSpec> surface_lookup(const ResolvedToolSurface& surface, std::string_view name) {
  if (const ToolSpec* spec = find_builtin_spec(name)) return *spec;
  if (const auto it = surface.index.find(std::string(name)); it != surface.index.end()) {
    return surface.tools[it->second].spec;
  }
  return std::nullopt;
}

Status check_guidance_tools_active(std::span<const std::string> referenced,
                                   const ResolvedToolSurface& surface) {
  // Sorting a copy makes the reported name independent of the order of reference: for Read, Grep
  // and Glob with only Read active, the error names Glob.
  std::vector<std::string> sorted(referenced.begin(), referenced.end());
  std::sort(sorted.begin(), sorted.end());
  for (const std::string& name : sorted) {
    if (!surface.index.contains(name)) {
      return failf("runtime guidance referenced inactive tool '{}'", name);
    }
  }
  return {};
}

bool contains_tool_name(std::string_view name, std::span<const std::string> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::set<RequirementItem> satisfied_requirement_items(const CapabilityResolution& resolution) {
  std::set<RequirementItem> out;
  for (const CapabilityBinding& b : resolution.bindings) {
    out.emplace(RequirementItemKind::ToolCapability, b.capability);
    const bool has_fallback =
        std::any_of(b.alternatives.begin(), b.alternatives.end(),
                    [](const BoundOffer& o) { return o.kind == OfferKind::Fallback; });
    // Specialized offers sort first, so a primary that is a Fallback means no Specialized offer is
    // bound. Read with Bash as its fallback yields both items; a lone Specialized provider yields
    // only the first.
    if (b.primary.kind == OfferKind::Specialized && has_fallback) {
      out.emplace(RequirementItemKind::SpecializedWithFallback, b.capability);
    }
  }
  return out;
}

std::vector<std::string> collect_tool_names(const ResolvedToolSurface& surface) {
  std::vector<std::string> names;
  names.reserve(surface.tools.size());
  for (const auto& tool : surface.tools) names.push_back(tool.name);
  return names;
}

std::vector<session::JsonValue> hidden_tools_json(const ResolvedToolSurface& surface) {
  std::vector<session::JsonValue> out;
  out.reserve(surface.hidden.size());
  for (const auto& [name, reason] : surface.hidden) {
    out.emplace_back(
        nlohmann::json{{"name", name}, {"reason", unavailability_reason_name(reason)}});
  }
  return out;
}

std::vector<session::JsonValue> capability_bindings_json(const CapabilityResolution& resolution) {
  std::vector<session::JsonValue> out;
  out.reserve(resolution.bindings.size());
  for (const auto& b : resolution.bindings) {
    // Starting from an explicit array makes a binding without alternatives print [] and not null.
    // The tier and the use scope describe the primary alone.
    nlohmann::json alternatives = nlohmann::json::array();
    for (const auto& alt : b.alternatives) alternatives.push_back(alt.tool);
    out.emplace_back(nlohmann::json{{"capability", capability_name(b.capability)},
                                    {"primary", b.primary.tool},
                                    {"tier", offer_kind_name(b.primary.kind)},
                                    {"alternatives", std::move(alternatives)},
                                    {"use_scope", condition_name(b.primary.condition)}});
  }
  return out;
}

}  // namespace vesk::tools
