/*
 * Turns the generation, context and signal tables of a configuration text into records of optional
 * values, and lays those records over the settings. The two steps are separate: a reader fails the
 * whole section on an error, while a merge function drops a single out-of-range value with a
 * warning and keeps the setting as it was. An absent key stays empty in the record and changes
 * nothing, so when files are merged in turn, the later one wins key by key.
 */
#include "cli/config/generation.h"

#include <fmt/format.h>

#include <array>

#include "cli/config/settings.h"
#include "cli/config/toml_sections.h"
#include "cli/config/values.h"

namespace vesk::cli {
namespace {

// These words are what users write in the file, so renaming one breaks existing files. The array
// length is spelled out: an entry more than 5 does not compile, but one fewer would leave an empty
// word at the end.
constexpr std::array<std::pair<std::string_view, config::SignalPolicy>, 5> kPolicyWords = {{
    {"off", config::SignalPolicy::Off},
    {"evidence", config::SignalPolicy::Evidence},
    {"state_ops", config::SignalPolicy::StateOps},
    {"restart", config::SignalPolicy::Restart},
    {"full", config::SignalPolicy::Full},
}};

// Binds the word table, giving the one-argument reader that field() is passed.
Result<config::SignalPolicy> read_policy(const toml::node& node) {
  return read_variant<config::SignalPolicy>(node, kPolicyWords);
}

constexpr std::array<std::pair<std::string_view, config::OutputFormat>, 2> kOutputFormats = {{
    {"human", config::OutputFormat::Human},
    {"stream-json", config::OutputFormat::StreamJson},
}};

Result<config::OutputFormat> read_output_format(const toml::node& node) {
  return read_variant<config::OutputFormat>(node, kOutputFormats);
}

}  // namespace

Result<GenerationConfigFile> read_generation_section(const TomlValue& section) {
  GenerationConfigFile out;
  // The fields refer to members of `out`, which read_section fills through them, so `out` has to
  // be declared first and returned only afterwards.
  const std::array fields = {
      field("max_tokens", out.max_tokens, read_i32),
      field("max_turns", out.max_turns, read_i32),
      field("llm_first_event_timeout", out.llm_first_event_timeout, read_i32),
      field("llm_idle_timeout", out.llm_idle_timeout, read_i32),
      field("llm_wait_heartbeat", out.llm_wait_heartbeat, read_i32),
      field("log_events", out.log_events, read_bool),
      field("output_format", out.output_format, read_output_format),
  };
  // A partly filled record is dropped here, so callers get a complete section or an error.
  if (auto st = read_section(section.node, "GenerationConfigFile", fields); !st) {
    return fail(std::move(st.error()));
  }
  return out;
}

Result<ContextConfigFile> read_context_section(const TomlValue& section) {
  ContextConfigFile out;
  const std::array fields = {
      field("max_context", out.max_context, read_size),
      field("context_compact_pct", out.context_compact_pct, read_u8),
      field("context_reserve_tokens", out.context_reserve_tokens, read_usize),
      field("context_compact_tail_tokens", out.context_compact_tail_tokens, read_usize),
      field("context_compact_max_output_tokens", out.context_compact_max_output_tokens, read_i32),
      field("context_compact_input_reduction", out.context_compact_input_reduction, read_bool),
  };
  if (auto st = read_section(section.node, "ContextConfigFile", fields); !st) {
    return fail(std::move(st.error()));
  }
  return out;
}

Result<SignalPolicyFile> read_signal_section(const TomlValue& section) {
  SignalPolicyFile out;
  const std::array fields = {field("policy", out.policy, read_policy)};
  if (auto st = read_section(section.node, "SignalPolicyFile", fields); !st) {
    return fail(std::move(st.error()));
  }
  return out;
}

void merge_generation_limits(const GenerationConfigFile& file, CliSettings& settings) {
  if (file.max_tokens) settings.generation.max_tokens = *file.max_tokens;
  if (file.max_turns) settings.generation.max_turns = *file.max_turns;
}

void merge_max_context(const ContextConfigFile& file, CliSettings& settings) {
  if (file.max_context) settings.context.max_context = *file.max_context;
}

void merge_llm_timeouts(const GenerationConfigFile& file, CliSettings& settings,
                        Warnings& warnings) {
  GenerationSettings& g = settings.generation;
  if (file.llm_first_event_timeout) {
    set_positive_setting(g.llm_first_event_timeout, *file.llm_first_event_timeout,
                         "llm_first_event_timeout", warnings);
  }
  if (file.llm_idle_timeout) {
    set_positive_setting(g.llm_idle_timeout, *file.llm_idle_timeout, "llm_idle_timeout", warnings);
  }
  if (file.llm_wait_heartbeat) {
    // Zero is accepted here: 0 is stored, while -1 warns and leaves the earlier value.
    if (*file.llm_wait_heartbeat >= 0) {
      g.llm_wait_heartbeat = *file.llm_wait_heartbeat;
    } else {
      warnings.push_back(fmt::format("ignoring llm_wait_heartbeat={}; must be zero or greater",
                                     *file.llm_wait_heartbeat));
    }
  }
}

void merge_compaction(const ContextConfigFile& file, CliSettings& settings, Warnings& warnings) {
  ContextSettings& c = settings.context;
  if (file.context_compact_pct) {
    const uint8_t pct = *file.context_compact_pct;
    // A uint8_t can still bring 0 or 101 to 255 this far. 100 is stored; 101 warns and the earlier
    // percentage stays.
    if (pct >= 1 && pct <= 100) {
      c.context_compact_pct = pct;
    } else {
      warnings.push_back(fmt::format("ignoring context_compact_pct={}; expected 1-100", pct));
    }
  }
  if (file.context_reserve_tokens) {
    if (*file.context_reserve_tokens != 0) {
      c.context_reserve_tokens = *file.context_reserve_tokens;
      // Marked only together with an accepted value, so a configured number can be told from a
      // default even when the two are equal. A refused 0 leaves the mark as it was.
      settings.context_chosen.context_reserve_tokens = true;
    } else {
      warnings.push_back("ignoring context_reserve_tokens=0");
    }
  }
  if (file.context_compact_tail_tokens) {
    if (*file.context_compact_tail_tokens != 0) {
      c.context_compact_tail_tokens = *file.context_compact_tail_tokens;
      settings.context_chosen.context_compact_tail_tokens = true;
    } else {
      warnings.push_back("ignoring context_compact_tail_tokens=0");
    }
  }
  if (file.context_compact_max_output_tokens) {
    set_positive_setting(c.context_compact_max_output_tokens,
                         *file.context_compact_max_output_tokens,
                         "context_compact_max_output_tokens", warnings);
    // The setter does not report here whether it took the value, so the sign is tested again.
    // Using |= keeps a mark from an earlier merge: after 4096 and then 0, it is still true.
    settings.context_chosen.context_compact_max_output_tokens |=
        *file.context_compact_max_output_tokens > 0;
  }
  if (file.context_compact_input_reduction) {
    c.context_compact_input_reduction = *file.context_compact_input_reduction;
  }
}

void merge_log_events(const GenerationConfigFile& file, CliSettings& settings) {
  if (file.log_events) settings.generation.log_events = *file.log_events;
}

void merge_output_format(const GenerationConfigFile& file, CliSettings& settings) {
  // An output format already marked as given outranks the file, whose value is then passed over
  // without a warning.
  if (file.output_format && !settings.given.output_format) {
    settings.generation.output_format = *file.output_format;
  }
}

// No range check is needed, since read_policy maps the text through the fixed word table.
void merge_signal_policy(const SignalPolicyFile& file, CliSettings& settings) {
  if (file.policy) settings.signal.policy = *file.policy;
}

}  // namespace vesk::cli
