// The session's tool surface: which tools the model is offered (with the definitions
// it is shown), which catalogue tools are hidden and why, and which active tool provides
// each semantic capability. Resolved once per session at start-up and shared read-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/config/agent_config.h"
#include "core/session/events.h"
#include "core/tools/custom_tools.h"
#include "core/tools/semantic_capabilities.h"
#include "core/tools/tool.h"

namespace vesk::tools {

// Who runs the session's tools: the user's own agent or a sub-agent it started.
enum class AgentRole : uint8_t { Primary, SubAgent };
// Which file system the tools work on.
enum class FilesystemBackend : uint8_t { Local, ReadOnlyVfs };

// "Primary", "SubAgent".
std::string_view agent_role_name(AgentRole role);
// "Local", "ReadOnlyVfs".
std::string_view filesystem_backend_name(FilesystemBackend backend);

// Why a catalogue tool is not offered.
enum class UnavailabilityReason : uint8_t {
  NotWhitelisted,
  ExplicitOptInRequired,
  DeniedByApproval,
  ApprovalPromptUnavailable,
  UnavailableForRole,
  UnavailableForBackend,
  FeatureUnavailable,
};
// The reason's display name, e.g. "FeatureUnavailable".
std::string_view unavailability_reason_name(UnavailabilityReason reason);

// One offered tool and the definition sent to the model ({name, description,
// input_schema}).
struct SurfaceTool {
  std::string name{};
  session::JsonValue definition{};
  ToolSpec spec{};
};

struct ResolvedToolSurface {
  std::vector<SurfaceTool> tools{};                    // surface order
  std::map<std::string, size_t> index;                 // name -> position in tools
  std::map<std::string, UnavailabilityReason> hidden;  // ascending name order
  std::string fingerprint{};                           // 64 lowercase hex digits
};

// One provider of a bound capability.
struct BoundOffer {
  std::string tool{};
  uint16_t priority = 0;
  OfferKind kind = OfferKind::Specialized;
  CapabilityCondition condition = CapabilityCondition::Unconditional;
  bool operator==(const BoundOffer&) const = default;
};

struct CapabilityBinding {
  SemanticCapability capability = SemanticCapability::PathRead;
  BoundOffer primary{};
  std::vector<BoundOffer> alternatives{};
};

struct CapabilityResolution {
  std::vector<CapabilityBinding> bindings{};  // capability order; unbound ones absent
  std::string fingerprint{};                  // 64 lowercase hex digits

  // The binding of `c`, or null.
  const CapabilityBinding* find(SemanticCapability c) const;
};

// Everything the resolution decides for a session.
struct SurfaceResolution {
  std::shared_ptr<const ResolvedToolSurface> surface;
  std::shared_ptr<const CapabilityResolution> capabilities;
  AgentRole role = AgentRole::Primary;
  FilesystemBackend backend = FilesystemBackend::Local;
  config::EditMode edit_mode = config::EditMode::Hashline;
};

// `settings` without the custom tools' names in `enabled_tools` and `approval`: the
// form the built-in catalogue is checked against (the custom names are checked with
// their definitions).
config::ToolSettings without_custom_tool_names(config::ToolSettings settings,
                                               std::span<const CustomToolDefinition> custom_tools);

// Resolves the surface for a session. The role is SubAgent exactly when
// `is_sub_agent`, the backend ReadOnlyVfs exactly when `has_vfs`. Touches no file.
// Errors: the catalogue's and `validate_enabled_tools`' (custom tool names left out),
// "tool 'Edit' is unavailable with the read-only VFS backend because it requires a local
// editable snapshot provider", "tool '{}' requires active tool '{}'", "capability '{}'
// requires '{}'", and the checks of the constant tables.
Result<SurfaceResolution> resolve_tool_surface(const config::ToolSettings& settings,
                                               bool is_sub_agent, bool has_vfs,
                                               std::span<const CustomToolDefinition> custom_tools);

// The descriptor a call of `name` would run under: a built-in tool's (even when the surface
// hides it), else a surface tool's (custom tools), else none.
std::optional<ToolSpec> surface_lookup(const ResolvedToolSurface& surface, std::string_view name);

// Fails with "runtime guidance referenced inactive tool '{}'" for the first referenced
// name (in ascending byte order) that is not active.
Status check_guidance_tools_active(std::span<const std::string> referenced,
                                   const ResolvedToolSurface& surface);

// Whether `names` holds `name` exactly.
bool contains_tool_name(std::string_view name, std::span<const std::string> names);

// The requirement items the resolution satisfies: (ToolCapability, c) for every bound
// capability, (SpecializedWithFallback, c) when its primary is Specialized and some
// alternative a Fallback.
std::set<RequirementItem> satisfied_requirement_items(const CapabilityResolution& resolution);

// The names of the surface's tools, in surface order.
std::vector<std::string> collect_tool_names(const ResolvedToolSurface& surface);

// One {"name", "reason"} object per hidden tool, in name order.
std::vector<session::JsonValue> hidden_tools_json(const ResolvedToolSurface& surface);

// One {"capability", "primary", "tier", "alternatives", "use_scope"} object per
// binding, in capability order.
std::vector<session::JsonValue> capability_bindings_json(const CapabilityResolution& resolution);

}  // namespace vesk::tools
