// Tools the host defines and executes itself: their definitions, the descriptor derived from
// a definition, and the check the runtime builder runs on them before any session.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/session/events.h"
#include "core/tools/semantic_capabilities.h"
#include "core/tools/tool.h"

namespace vesk::tools {

class CustomToolHandler;  // executes the tool's calls (the host's object)

enum class CustomExecutionMode : uint8_t { Sequential, Concurrent };

// A capability offer of a custom tool (the tool is the definition's own).
struct CustomCapabilityOffer {
  uint16_t priority = 0;
  SemanticCapability capability = SemanticCapability::PathRead;
  CapabilityCondition condition = CapabilityCondition::Unconditional;
  OfferKind kind = OfferKind::Specialized;
  bool local_only = false;
};

struct CustomToolDefinition {
  std::string name{};
  std::string description{};
  std::vector<std::string> dependencies{};  // tools that must be active with this one
  std::vector<CustomCapabilityOffer> offers{};
  session::JsonValue input_schema{};
  CustomExecutionMode execution = CustomExecutionMode::Sequential;
  bool mutating = false;
  bool storm_exempt = false;
  bool explicit_only = false;
  ToolEffect effect = ToolEffect::ReadOnly;
  ResultKind result_kind = ResultKind::Text;
  std::shared_ptr<CustomToolHandler> handler{};
};

// The descriptor a custom tool's calls run under (never delegating).
ToolSpec custom_tool_spec(const CustomToolDefinition& definition);

// Checks names (not empty, not a catalogue name, unique), schemas (an object of type
// "object" with additionalProperties false), that mutating tools are Sequential, offer
// priorities, dependencies and dependency cycles. The first problem is the error.
Status validate_custom_tools(std::span<const CustomToolDefinition> definitions);

}  // namespace vesk::tools
