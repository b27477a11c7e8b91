// The text syntaxes of settings: command-line flag values, environment values and
// the configuration keys that hold words or sizes. Each parser returns its message
// as an error and changes nothing; the caller decides whether it is fatal.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/config/env.h"
#include "core/base/error.h"
#include "core/config/enums.h"
#include "core/config/image_limits.h"

namespace vesk::cli {

// The argument after the flag at `index`. Fails with "missing value for {flag}" when
// there is none or it looks like a flag ("-" followed by more; a lone "-" is a value).
Result<std::string> take_flag_value(std::span<const std::string> args, size_t index);

// "1"/"true"/"yes"/"on" and "0"/"false"/"no"/"off", trimmed and case-folded.
// Fails with "{name} requires true or false".
Result<bool> parse_bool_setting(std::string_view name, std::string_view text);

// A decimal count with an optional "k"/"m"/"g" (x1000, x1000000, x1000000000)
// suffix; no blanks, no fraction, no sign but "+". Fails with "empty size" or an
// integer-parse message; callers replace those with their own.
Result<uint64_t> parse_size(std::string_view text);

// "hashline" or "replace", trimmed and case-folded. Fails with
// "invalid edit_mode {text}; expected 'hashline' or 'replace'" (text as given).
Result<config::EditMode> parse_edit_mode(std::string_view text);

// "1"/"on"/"true" (on, with the default image limits) or "0"/"off"/"false", trimmed
// and case-folded. Fails with "invalid image_input {folded}: expected "on" or "off"".
Result<config::ImageInputOverride> parse_image_input(std::string_view text);

// "none" (any case) is the empty list; otherwise comma-separated names, each
// trimmed, duplicates kept. Fails when a piece is empty.
Result<std::vector<std::string>> parse_enabled_tools_list(std::string_view text);

// An unsigned decimal ("+" allowed, not trimmed) from the environment; nothing when
// the variable is unset, not UTF-8 or not such a number (silently).
std::optional<uint64_t> read_env_usize(const EnvLookup& env, std::string_view name);

// A decimal float literal (sign, fraction, exponent, inf, NaN; not trimmed), range
// unchecked. Fails with "{name} requires a number in 0.0..=1.0".
Result<double> parse_float_setting(std::string_view name, std::string_view text);

// VESK_SIGNAL_POLICY: the policy words, trimmed and case-folded, "state-ops" also.
// Fails with "invalid signal policy {text}; expected off, evidence, state_ops,
// restart, or full" (text as found).
Result<config::SignalPolicy> parse_signal_policy(std::string_view text);

// LOG_EVENTS: exactly "false", "no" or "0" turns event logging off; anything else on.
bool parse_log_events(std::string_view text);

// VESK_VISION_MODELS: comma-separated, pieces trimmed, empty pieces dropped.
std::vector<std::string> parse_vision_models(std::string_view text);

// Stores `value` in `field` when it is greater than 0; otherwise keeps the field and
// adds "ignoring {key}={value}; must be greater than 0".
void set_positive_setting(int32_t& field, int32_t value, std::string_view key, Warnings& warnings);

}  // namespace vesk::cli
