// The `[generation]`, `[context]` and `[signal]` sections: their records, readers,
// and the merge steps with their range rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cli/config/env.h"
#include "cli/config/toml_value.h"
#include "core/base/error.h"
#include "core/config/enums.h"

namespace vesk::cli {

struct CliSettings;

struct GenerationConfigFile {
  std::optional<int32_t> max_tokens;
  std::optional<int32_t> max_turns;
  std::optional<int32_t> llm_first_event_timeout;
  std::optional<int32_t> llm_idle_timeout;
  std::optional<int32_t> llm_wait_heartbeat;
  std::optional<bool> log_events;
  std::optional<config::OutputFormat> output_format;
};

struct ContextConfigFile {
  std::optional<uint64_t> max_context;  // written as a size text
  std::optional<uint8_t> context_compact_pct;
  std::optional<uint64_t> context_reserve_tokens;
  std::optional<uint64_t> context_compact_tail_tokens;
  std::optional<int32_t> context_compact_max_output_tokens;
  std::optional<bool> context_compact_input_reduction;
};

struct SignalPolicyFile {
  std::optional<config::SignalPolicy> policy;
};

// Read the sections of a configuration text; fail with the reader's first error.
Result<GenerationConfigFile> read_generation_section(const TomlValue& section);
Result<ContextConfigFile> read_context_section(const TomlValue& section);
Result<SignalPolicyFile> read_signal_section(const TomlValue& section);

// The merge steps of one file, each called at its place in the file's key order.
// `max_tokens`, `max_turns`: stored unchecked (the settings checks refuse < 1).
void merge_generation_limits(const GenerationConfigFile& file, CliSettings& settings);
// The size replaces `max_context` (0 included; the reader refuses a value that is not
// a size text or a whole number).
void merge_max_context(const ContextConfigFile& file, CliSettings& settings);
// The two LLM timeouts must be > 0, the heartbeat >= 0; else a warning.
void merge_llm_timeouts(const GenerationConfigFile& file, CliSettings& settings,
                        Warnings& warnings);
// The compaction settings with their range rules and warnings; a budget taken is marked
// chosen (CliSettings::context_chosen).
void merge_compaction(const ContextConfigFile& file, CliSettings& settings, Warnings& warnings);
void merge_log_events(const GenerationConfigFile& file, CliSettings& settings);
// Unless given on the command line (the reader takes exactly "human" or
// "stream-json").
void merge_output_format(const GenerationConfigFile& file, CliSettings& settings);
void merge_signal_policy(const SignalPolicyFile& file, CliSettings& settings);

}  // namespace vesk::cli
