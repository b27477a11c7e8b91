// The session's tool surface: which tools the model is offered, which catalogue tools
// are hidden and why, and the semantic capability bindings, resolved once per session
// at start-up and shared read-only afterwards.
//
// Minimal stand-in until the tool framework lands: the catalogue is the list of
// built-in tool names with placeholder definitions; it hides only the feature-gated
// `PythonSandbox`, tools outside `enabled_tools`, `SubAgent` for a sub-agent and `Edit`
// on a read-only file system, takes no approval decisions, binds no capabilities, and
// adds the host's custom tools unless `enabled_tools` leaves them out. The types and the
// function signatures are the ones the framework keeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/config/agent_config.h"
#include "core/session/events.h"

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

// A tool the host defines and executes itself (the parts the surface reads).
struct CustomToolDefinition {
  std::string name{};
  std::string description{};
  session::JsonValue input_schema{};
  bool explicit_only = false;
};

// One offered tool and the definition sent to the model ({name, description,
// input_schema}).
struct SurfaceTool {
  std::string name{};
  session::JsonValue definition{};
};

struct ResolvedToolSurface {
  std::vector<SurfaceTool> tools{};                    // surface order
  std::map<std::string, size_t> index;                 // name -> position in tools
  std::map<std::string, UnavailabilityReason> hidden;  // ascending name order
  std::string fingerprint{};                           // 64 lowercase hex digits
};

// One provider of a capability.
struct CapabilityOffer {
  std::string tool{};
  uint16_t priority = 0;
  std::string kind{};       // "Specialized" or "Fallback"
  std::string condition{};  // the use scope's display name
};

struct CapabilityBinding {
  std::string capability{};  // the capability's display name
  CapabilityOffer primary{};
  std::vector<CapabilityOffer> alternatives{};
};

struct CapabilityResolution {
  std::vector<CapabilityBinding> bindings{};  // capability order
  std::string fingerprint{};                  // 64 lowercase hex digits
};

// Everything the resolution decides for a session.
struct SurfaceResolution {
  std::shared_ptr<const ResolvedToolSurface> surface;
  std::shared_ptr<const CapabilityResolution> capabilities;
  AgentRole role = AgentRole::Primary;
  FilesystemBackend backend = FilesystemBackend::Local;
  config::EditMode edit_mode = config::EditMode::Hashline;
};

// The built-in tool names in catalogue order.
std::span<const std::string_view> builtin_tool_names();

// Resolves the surface for a session. The role is SubAgent exactly when
// `is_sub_agent`, the backend ReadOnlyVfs exactly when `has_vfs`. Touches no file.
// Error: "tool 'Edit' is unavailable with the read-only VFS backend because it
// requires a local editable snapshot provider" when `enabled_tools` names `Edit` on a
// read-only file system.
Result<SurfaceResolution> resolve_tool_surface(const config::ToolSettings& settings,
                                               bool is_sub_agent, bool has_vfs,
                                               std::span<const CustomToolDefinition> custom_tools);

// The names of the surface's tools, in surface order.
std::vector<std::string> collect_tool_names(const ResolvedToolSurface& surface);

// One {"name", "reason"} object per hidden tool, in name order.
std::vector<session::JsonValue> hidden_tools_json(const ResolvedToolSurface& surface);

// One {"capability", "primary", "tier", "alternatives", "use_scope"} object per
// binding, in capability order.
std::vector<session::JsonValue> capability_bindings_json(const CapabilityResolution& resolution);

}  // namespace vesk::tools
