/*
 * Maps enumeration values to their fixed words. The views point to string literals, so they stay
 * valid for the whole run and callers need not copy them. In each switch the last value breaks out
 * to the final return, which gives every path a result.
 */
#include "core/config/enums.h"

namespace vesk::config {

std::string_view word(TokenParam v) {
  return v == TokenParam::MaxTokens ? "max_tokens" : "max_completion_tokens";
}

std::string_view word(OutputFormat v) { return v == OutputFormat::Human ? "human" : "stream-json"; }

std::string_view word(EditMode v) { return v == EditMode::Hashline ? "hashline" : "replace"; }

std::string_view word(ApprovalMode v) {
  // There is no default label, so compilers that warn about unhandled enumerators can point here
  // when one is added.
  switch (v) {
    case ApprovalMode::AlwaysAsk:
      return "always-ask";
    case ApprovalMode::Write:
      return "write";
    case ApprovalMode::Yolo:
      break;
  }
  return "yolo";
}

std::string_view word(ApprovalDecision v) {
  switch (v) {
    case ApprovalDecision::Allow:
      return "allow";
    case ApprovalDecision::Deny:
      return "deny";
    case ApprovalDecision::Prompt:
      break;
  }
  return "prompt";
}

std::string_view word(SignalPolicy v) {
  switch (v) {
    case SignalPolicy::Off:
      return "off";
    case SignalPolicy::Evidence:
      return "evidence";
    case SignalPolicy::StateOps:
      return "state_ops";
    case SignalPolicy::Restart:
      return "restart";
    case SignalPolicy::Full:
      break;
  }
  return "full";
}

}  // namespace vesk::config
