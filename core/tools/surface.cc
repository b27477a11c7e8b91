#include "core/tools/surface.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "core/base/hash.h"
#include "core/base/json.h"

namespace vesk::tools {
namespace {

constexpr std::array<std::string_view, 15> kBuiltinTools = {
    "Read",        "Glob",      "Grep",          "Write",     "Edit",
    "Bash",        "Python",    "PythonSandbox", "TodoRead",  "TodoWrite",
    "TodoAdvance", "PlanDraft", "PlanConfirm",   "PlanClear", "SubAgent"};

// Built-in tools that need a build feature this build lacks.
constexpr std::string_view kFeatureGated = "PythonSandbox";

bool names_contain(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A placeholder definition until the catalogue supplies the real descriptions and
// input schemas.
nlohmann::json placeholder_definition(std::string_view name) {
  return nlohmann::json{
      {"name", name}, {"description", ""}, {"input_schema", nlohmann::json{{"type", "object"}}}};
}

// SHA-256 of the version tag and a zero byte, then name, zero byte, compact definition,
// zero byte per tool.
std::string surface_fingerprint(const std::vector<SurfaceTool>& tools) {
  std::string text("vesk-tool-surface-v1");
  text.push_back('\0');
  for (const auto& tool : tools) {
    text += tool.name;
    text.push_back('\0');
    json::dump_to(text, tool.definition.get());
    text.push_back('\0');
  }
  return hash::sha256_hex(text);
}

std::string capability_fingerprint(const std::vector<CapabilityBinding>& bindings) {
  std::string text("vesk-tool-capabilities-v1");
  text.push_back('\0');
  auto offer = [&](const CapabilityOffer& o) {
    text += fmt::format("{}:{}:{}:{}", o.tool, o.kind, o.priority, o.condition);
    text.push_back('\0');
  };
  for (const auto& b : bindings) {
    text += b.capability;
    text.push_back('\0');
    offer(b.primary);
    for (const auto& alt : b.alternatives) offer(alt);
  }
  return hash::sha256_hex(text);
}

}  // namespace

std::string_view agent_role_name(AgentRole role) {
  return role == AgentRole::SubAgent ? "SubAgent" : "Primary";
}

std::string_view filesystem_backend_name(FilesystemBackend backend) {
  return backend == FilesystemBackend::ReadOnlyVfs ? "ReadOnlyVfs" : "Local";
}

std::string_view unavailability_reason_name(UnavailabilityReason reason) {
  switch (reason) {
    case UnavailabilityReason::NotWhitelisted:
      return "NotWhitelisted";
    case UnavailabilityReason::ExplicitOptInRequired:
      return "ExplicitOptInRequired";
    case UnavailabilityReason::DeniedByApproval:
      return "DeniedByApproval";
    case UnavailabilityReason::ApprovalPromptUnavailable:
      return "ApprovalPromptUnavailable";
    case UnavailabilityReason::UnavailableForRole:
      return "UnavailableForRole";
    case UnavailabilityReason::UnavailableForBackend:
      return "UnavailableForBackend";
    case UnavailabilityReason::FeatureUnavailable:
      return "FeatureUnavailable";
  }
  return "";
}

std::span<const std::string_view> builtin_tool_names() { return kBuiltinTools; }

Result<SurfaceResolution> resolve_tool_surface(const config::ToolSettings& settings,
                                               bool is_sub_agent, bool has_vfs,
                                               std::span<const CustomToolDefinition> custom_tools) {
  SurfaceResolution out;
  out.role = is_sub_agent ? AgentRole::SubAgent : AgentRole::Primary;
  out.backend = has_vfs ? FilesystemBackend::ReadOnlyVfs : FilesystemBackend::Local;
  out.edit_mode = settings.edit_mode;

  auto surface = std::make_shared<ResolvedToolSurface>();
  const auto& whitelist = settings.enabled_tools;
  for (std::string_view name : kBuiltinTools) {
    std::optional<UnavailabilityReason> hidden;
    if (name == kFeatureGated) {
      hidden = UnavailabilityReason::FeatureUnavailable;
    } else if (whitelist && !names_contain(*whitelist, name)) {
      hidden = UnavailabilityReason::NotWhitelisted;
    } else if (out.role == AgentRole::SubAgent && name == "SubAgent") {
      hidden = UnavailabilityReason::UnavailableForRole;
    } else if (out.backend == FilesystemBackend::ReadOnlyVfs && name == "Edit") {
      if (whitelist) {
        return fail(
            "tool 'Edit' is unavailable with the read-only VFS backend because it requires a "
            "local editable snapshot provider");
      }
      hidden = UnavailabilityReason::UnavailableForBackend;
    }
    if (hidden) {
      surface->hidden.emplace(std::string(name), *hidden);
      continue;
    }
    surface->index.emplace(std::string(name), surface->tools.size());
    surface->tools.push_back({std::string(name), placeholder_definition(name)});
  }
  for (const auto& custom : custom_tools) {
    const bool considered =
        whitelist ? names_contain(*whitelist, custom.name) : !custom.explicit_only;
    if (!considered) continue;
    nlohmann::json def{{"name", custom.name},
                       {"description", custom.description},
                       {"input_schema", custom.input_schema.get()}};
    surface->index.emplace(custom.name, surface->tools.size());
    surface->tools.push_back({custom.name, std::move(def)});
  }
  surface->fingerprint = surface_fingerprint(surface->tools);

  auto capabilities = std::make_shared<CapabilityResolution>();
  capabilities->fingerprint = capability_fingerprint(capabilities->bindings);

  out.surface = std::move(surface);
  out.capabilities = std::move(capabilities);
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
    nlohmann::json alternatives = nlohmann::json::array();
    for (const auto& alt : b.alternatives) alternatives.push_back(alt.tool);
    out.emplace_back(nlohmann::json{{"capability", b.capability},
                                    {"primary", b.primary.tool},
                                    {"tier", b.primary.kind},
                                    {"alternatives", std::move(alternatives)},
                                    {"use_scope", b.primary.condition}});
  }
  return out;
}

}  // namespace vesk::tools
