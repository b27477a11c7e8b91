// The settings an SDK request may carry, and how they are applied over everything
// else. The SDK protocol fills `SdkSettingOptions` from a request after checking
// it; applying them never fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/config/enums.h"

namespace vesk::cli {

struct CliSettings;

// Every member optional; an absent one changes nothing.
struct SdkSettingOptions {
  std::optional<std::string> model;  // options.provider.model

  // options.generation.*
  std::optional<int32_t> max_tokens;
  std::optional<int32_t> max_turns;
  std::optional<int32_t> llm_first_event_timeout;
  std::optional<int32_t> llm_idle_timeout;
  std::optional<int32_t> llm_wait_heartbeat;

  // options.context.*
  std::optional<uint64_t> max_context;
  std::optional<uint8_t> context_compact_pct;
  std::optional<uint64_t> context_reserve_tokens;
  std::optional<uint64_t> context_compact_tail_tokens;
  std::optional<int32_t> context_compact_max_output_tokens;
  std::optional<bool> context_compact_input_reduction;

  // options.tools.*
  std::optional<int32_t> tool_timeout;
  std::optional<int32_t> tool_timeout_max;
  std::optional<int32_t> sub_agent_timeout;
  std::optional<std::vector<std::string>> enabled_tools;
  std::optional<config::EditMode> edit_mode;
  std::optional<bool> edit_fuzzy_match;
  std::optional<double> edit_fuzzy_threshold;
  std::optional<bool> edit_enforce_seen_lines;
  std::optional<std::vector<std::string>> skills;

  // options.output.*
  std::optional<bool> verbose;
  std::optional<bool> stream_events;

  std::optional<std::string> option_session_id;       // options.session.session_id
  std::optional<config::SignalPolicy> signal_policy;  // options.signal.policy

  // Of the request itself.
  std::optional<std::string> session_id;
  std::optional<std::string> mission;
};

// Applies the options over the settings, also over values given on the command
// line, except the skills when `--skill` was given. `stream_events` false selects
// human output (true changes nothing); the request's own `session_id`, when present,
// is chosen over the option's, and a chosen empty value changes nothing.
void apply_sdk_options(const SdkSettingOptions& options, CliSettings& settings);

}  // namespace vesk::cli
