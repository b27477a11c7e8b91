// The enumerations of the settings, each with the words that name its values in
// configuration files and messages.
#pragma once

#include <cstdint>
#include <string_view>

namespace vesk::config {

// Which request-body member carries the output-token limit.
enum class TokenParam : uint8_t { MaxTokens, MaxCompletionTokens };
// How a run is shown: on the terminal, or as JSON lines on standard output.
enum class OutputFormat : uint8_t { Human, StreamJson };
// The Edit protocol.
enum class EditMode : uint8_t { Hashline, Replace };
// What a tool without an approval-table entry gets.
enum class ApprovalMode : uint8_t { AlwaysAsk, Write, Yolo };
// One entry of the approval table.
enum class ApprovalDecision : uint8_t { Allow, Deny, Prompt };
// How far the decision engine may act on its reliability belief; ordered, so
// `policy >= SignalPolicy::StateOps` reads as "state operations or more".
enum class SignalPolicy : uint8_t { Off, Evidence, StateOps, Restart, Full };

// The words as written in files and messages: "max_tokens", "stream-json",
// "hashline", "always-ask", "allow", "state_ops", ...
std::string_view word(TokenParam v);
std::string_view word(OutputFormat v);
std::string_view word(EditMode v);
std::string_view word(ApprovalMode v);
std::string_view word(ApprovalDecision v);
std::string_view word(SignalPolicy v);

}  // namespace vesk::config
