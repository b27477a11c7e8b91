// The SDK protocol's request: one JSON document on standard input carrying the prompt
// of exactly one turn, an optional session name and mission text, and options that
// override the settings for the run. Reading it and checking it give either the
// request or the rejection text that the failure record carries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/config/sdk_options.h"
#include "core/capabilities/skills.h"
#include "core/prompt/inputs.h"
#include "core/session/paths.h"

namespace vesk::cli {

// The protocol version this program speaks; also the final record's `version`.
inline constexpr uint32_t kSdkProtocolVersion = 3;

// The longest request read (as long as the longest line of a model's stream). A longer
// one is refused with "invalid SDK request: request exceeds the 67108864 byte limit"
// before it is read whole.
inline constexpr size_t kMaxSdkRequestBytes = size_t{64} << 20;
std::string oversized_sdk_request_error();

struct SdkRequest {
  std::optional<uint32_t> version;  // null or absent: not checked
  std::string prompt;
  SdkSettingOptions options;  // with the request's own session_id and mission
  std::vector<prompt::RuntimeSkill> inline_skills;  // in array order
  prompt::SkillDiscoveryPolicy skill_discovery_policy = prompt::SkillDiscoveryPolicy::Defaults;
  session::SessionLayout session_layout = session::SessionLayout::Project;
};

// The request, or the rejection text of the failure record ("invalid SDK request JSON:
// {}", "invalid SDK request: missing required field prompt", "invalid SDK request:
// prompt must be a string", "invalid SDK request: {reader's message}").
std::variant<SdkRequest, std::string> parse_sdk_request(std::string_view input);

// The first failed check's rejection text, or nothing.
std::optional<std::string> check_sdk_request(const SdkRequest& request);

// "invalid SDK request: invalid {label} name: {name}" when `name` breaks the skill-name
// rule (empty, white space at either end, a leading dot, a slash or backslash, "..").
std::optional<std::string> invalid_sdk_name_error(std::string_view label, std::string_view name);

}  // namespace vesk::cli
