/*
 * Stateless two-step lookup: the per-tool entry is tried first, and the mode is consulted only
 * when that yields nothing.
 */
#include "core/tools/approval.h"

namespace vesk::tools {

ApprovalDecision decide_tool_approval(const ToolSpec& spec, const config::ToolSettings& settings) {
  if (const auto it = settings.approval.find(spec.name); it != settings.approval.end()) {
    // Translated case by case because config has its own enum; a Deny entry therefore holds even
    // under Yolo.
    switch (it->second) {
      case config::ApprovalDecision::Allow:
        return ApprovalDecision::Allow;
      case config::ApprovalDecision::Deny:
        return ApprovalDecision::Deny;
      case config::ApprovalDecision::Prompt:
        return ApprovalDecision::Ask;
    }
  }
  switch (settings.approval_mode) {
    case config::ApprovalMode::AlwaysAsk:
      return spec.effect == ToolEffect::ReadOnly ? ApprovalDecision::Allow : ApprovalDecision::Ask;
    case config::ApprovalMode::Write:
      // Tests for Execute alone, so an effect added later would pass here yet ask under AlwaysAsk.
      return spec.effect == ToolEffect::Execute ? ApprovalDecision::Ask : ApprovalDecision::Allow;
    case config::ApprovalMode::Yolo:
      break;
  }
  return ApprovalDecision::Allow;
}

}  // namespace vesk::tools
