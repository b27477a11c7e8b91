/*
 * Turns custom tool definitions into specs and validates a whole set of them against the built-in
 * catalogue. Validation runs in three passes: each definition on its own, then the existence of
 * every dependency, then a search for cycles. Each pass relies on the ones before it, and the
 * first failure ends the validation.
 */
#include "core/tools/custom_tools.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "core/base/text.h"
#include "core/tools/catalog.h"

namespace vesk::tools {

ToolSpec custom_tool_spec(const CustomToolDefinition& d) {
  // Initialized by position, so the values must stay in the order of `ToolSpec`'s members.
  return ToolSpec{d.name, d.mutating, d.storm_exempt, false, d.explicit_only, d.effect,
                  d.result_kind};
}

namespace {

// `earlier` holds the names already accepted, so of two equal names the second is reported.
Status check_definition(const ToolCatalog& catalog, const CustomToolDefinition& d,
                        const std::set<std::string>& earlier) {
  if (text::trim(d.name).empty()) return fail("custom tool name must not be empty");
  if (catalog_entry(catalog, d.name) != nullptr) {
    return failf("custom tool '{}' cannot override a built-in", d.name);
  }
  if (earlier.contains(d.name)) return failf("duplicate custom tool '{}'", d.name);
  const nlohmann::json& schema = d.input_schema.get();
  // `contains` guards the lookup: `operator[]` on a const JSON object requires the key to exist.
  if (!schema.is_object() || !schema.contains("type") || schema["type"] != "object") {
    return failf("custom tool '{}' schema must be an object", d.name);
  }
  if (!schema.contains("additionalProperties") || schema["additionalProperties"] != false) {
    return failf("custom tool '{}' schema must set additionalProperties:false", d.name);
  }
  if (d.mutating && d.execution != CustomExecutionMode::Sequential) {
    return failf("mutating custom tool '{}' must be Sequential", d.name);
  }
  for (const CustomCapabilityOffer& offer : d.offers) {
    if (offer.priority == 0) {
      return failf("custom tool '{}' capability priority must be nonzero", d.name);
    }
  }
  return {};
}

// Depth-first walk marking names in progress; reaching one again is a cycle.
Status walk_dependencies(const std::string& name,
                         const std::map<std::string, const std::vector<std::string>*>& deps,
                         std::set<std::string>& in_progress, std::set<std::string>& finished) {
  // A dependency shared by two tools is walked once and is no cycle: if a needs b and c, and both
  // need d, the second visit to d stops here.
  if (finished.contains(name)) return {};
  if (in_progress.contains(name)) return failf("custom tool dependency cycle includes '{}'", name);
  const auto it = deps.find(name);
  if (it == deps.end()) return {};  // a built-in tool: no dependencies of its own
  in_progress.insert(name);
  for (const std::string& dep : *it->second) {
    if (auto ok = walk_dependencies(dep, deps, in_progress, finished); !ok) return ok;
  }
  // Only names on the current path may stay marked; leaving this one in would make a shared
  // dependency look like a cycle.
  in_progress.erase(name);
  finished.insert(name);
  return {};
}

}  // namespace

Status validate_custom_tools(std::span<const CustomToolDefinition> definitions) {
  auto catalog = builtin_tool_catalog();
  if (!catalog) return fail(std::move(catalog.error()));
  std::set<std::string> names;
  for (const CustomToolDefinition& d : definitions) {
    if (auto ok = check_definition(**catalog, d, names); !ok) return ok;
    // Added after its own check, or each definition would be its own duplicate.
    names.insert(d.name);
  }
  // A separate pass, once all names are known, lets a tool depend on one defined later in the
  // list.
  for (const CustomToolDefinition& d : definitions) {
    for (const std::string& dep : d.dependencies) {
      if (catalog_entry(**catalog, dep) == nullptr && !names.contains(dep)) {
        return failf("custom tool '{}' requires missing tool '{}'", d.name, dep);
      }
    }
  }
  // Holds pointers into `definitions`, which the caller keeps alive during the call.
  std::map<std::string, const std::vector<std::string>*> deps;
  for (const CustomToolDefinition& d : definitions) deps.emplace(d.name, &d.dependencies);
  std::set<std::string> in_progress;
  std::set<std::string> finished;
  // Starts from each name in sorted order, because a cycle may be unreachable from the first tool.
  // `finished` is shared between the starts, so no tool's dependencies are walked twice.
  for (const auto& [name, unused] : deps) {
    if (auto ok = walk_dependencies(name, deps, in_progress, finished); !ok) return ok;
  }
  return {};
}

}  // namespace vesk::tools
