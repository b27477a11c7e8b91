/*
 * Turns short texts from flags, the environment and configuration into typed values. Word settings
 * other than the log switch are trimmed and lower-cased before they are compared; counts go
 * through parse_u64_decimal and floats through parse_float_literal, which both take the text
 * untrimmed. The two list parsers split at commas but differ on empty pieces: one fails, the other
 * drops them. No state is shared, and apart from set_positive_setting, which writes its field or a
 * warning, the functions only return results.
 */
#include "cli/config/values.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "core/base/json_parser.h"
#include "core/base/text.h"

namespace vesk::cli {
namespace {

// Unsigned decimal with an optional leading "+", fitting 64 bits. The messages are
// the usual integer-parse wordings; no caller shows them to the user.
Result<uint64_t> parse_u64_decimal(std::string_view s) {
  if (s.empty()) return fail("cannot parse integer from empty string");
  // Only one plus is removed, so "++5" still fails at the digit check.
  if (s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty()) return fail("invalid digit found in string");
  }
  uint64_t value = 0;
  // The digits are checked in a pass of their own, so that a stray character is reported even when
  // the number before it is already too large.
  for (char c : s) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
  }
  for (char c : s) {
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests value * 10 + digit without computing it, since unsigned arithmetic would wrap
    // silently. With value 1844674407370955161, a digit of 5 gives the limit 1844674407370955161
    // and passes, reaching the maximum; a digit of 6 lowers the limit to 1844674407370955160 and
    // fails.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
      return fail("number too large to fit in target type");
    }
    value = value * 10 + digit;
  }
  return value;
}

std::string folded(std::string_view s) { return text::ascii_lower(text::trim(s)); }

// A float literal: optional sign, digits with optional fraction and exponent, or
// inf/infinity/nan in any case. No blanks, no hex, no "nan(...)" payloads.
std::optional<double> parse_float_literal(std::string_view s) {
  // The sign is taken off by hand because from_chars accepts no leading plus; it is put back at
  // the return.
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  const std::string lower = text::ascii_lower(s);
  if (lower == "inf" || lower == "infinity") {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();
  // From here on only digits, one ".", and an exponent are allowed; from_chars
  // would also take "inf"/"nan" spellings and hex forms we do not want.
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) {
      return std::nullopt;
    }
  }
  // from_chars would accept a minus here, so without this test "+-1" would be read as -1.
  if (s.front() == '+' || s.front() == '-') return std::nullopt;
  double value = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The literal must be used up entirely: for "1e" parsing stops after the 1, so it is refused.
  // This comes before the range check, so trailing text also refuses a number that overflows.
  if (ptr != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Overflow rounds to infinity and underflow to zero, as a float literal does;
    // which one it is depends on the whole value ("1" and 400 zeros "e-10" is huge).
    value = json::number_text_overflows(s) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

}  // namespace

Result<std::string> take_flag_value(std::span<const std::string> args, size_t index) {
  const std::string_view flag = index < args.size() ? std::string_view(args[index]) : "";
  if (index + 1 >= args.size()) return failf("missing value for {}", flag);
  const std::string& next = args[index + 1];
  // A negative number such as "-0.5" counts as a flag here and is refused.
  if (next.size() > 1 && next.front() == '-') return failf("missing value for {}", flag);
  return next;
}

Result<bool> parse_bool_setting(std::string_view name, std::string_view text) {
  const std::string w = folded(text);
  if (w == "1" || w == "true" || w == "yes" || w == "on") return true;
  if (w == "0" || w == "false" || w == "no" || w == "off") return false;
  return failf("{} requires true or false", name);
}

Result<uint64_t> parse_size(std::string_view text) {
  if (text.empty()) return fail("empty size");
  // Unicode lower-casing: "K" and the Kelvin sign both become "k".
  std::string s = text::unicode_lower(text);
  uint64_t multiplier = 1;
  if (!s.empty()) {
    // Only the last character is looked at, and one suffix is removed: "10kb" ends in b, keeps all
    // its text and fails as digits, while "k" alone leaves an empty string, which fails too.
    switch (s.back()) {
      case 'k':
        multiplier = 1000;
        break;
      case 'm':
        multiplier = 1000000;
        break;
      case 'g':
        multiplier = 1000000000;
        break;
      default:
        break;
    }
    if (multiplier != 1) s.pop_back();
  }
  auto n = parse_u64_decimal(s);
  if (!n) return fail(std::move(n.error()));
  // Dividing first keeps the product from wrapping. For g the limit is 18446744073, so
  // "18446744073g" fits and "18446744074g" fails.
  if (*n > std::numeric_limits<uint64_t>::max() / multiplier) {
    return fail("number too large to fit in target type");
  }
  return *n * multiplier;
}

Result<config::EditMode> parse_edit_mode(std::string_view text) {
  const std::string w = folded(text);
  if (w == "hashline") return config::EditMode::Hashline;
  if (w == "replace") return config::EditMode::Replace;
  return failf("invalid edit_mode {}; expected 'hashline' or 'replace'", text);
}

Result<config::ImageInputOverride> parse_image_input(std::string_view text) {
  const std::string w = folded(text);
  // "yes" and "no" are not accepted here, unlike in parse_bool_setting.
  if (w == "1" || w == "on" || w == "true") {
    return config::ImageInputOverride::on(config::default_image_url_limits());
  }
  if (w == "0" || w == "off" || w == "false") return config::ImageInputOverride::off();
  return failf("invalid image_input {}: expected \"on\" or \"off\"", w);
}

Result<std::vector<std::string>> parse_enabled_tools_list(std::string_view text) {
  // The word stands for the empty list only when it is the whole text; in "Read,none" it is an
  // ordinary tool name.
  if (text::ascii_lower(text::trim(text)) == "none") return std::vector<std::string>{};
  std::vector<std::string> tools;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    const std::string_view piece =
        text::trim(text.substr(start, comma == std::string_view::npos ? text.npos : comma - start));
    if (piece.empty()) return fail("--enabled-tools requires comma-separated tool names or 'none'");
    tools.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return tools;
}

std::optional<uint64_t> read_env_usize(const EnvLookup& env, std::string_view name) {
  const auto v = env_text(env, name);
  if (!v) return std::nullopt;
  auto n = parse_u64_decimal(*v);
  if (!n) return std::nullopt;
  return *n;
}

Result<double> parse_float_setting(std::string_view name, std::string_view text) {
  const auto v = parse_float_literal(text);
  if (!v) return failf("{} requires a number in 0.0..=1.0", name);
  return *v;
}

Result<config::SignalPolicy> parse_signal_policy(std::string_view text) {
  const std::string w = folded(text);
  if (w == "off") return config::SignalPolicy::Off;
  if (w == "evidence") return config::SignalPolicy::Evidence;
  if (w == "state_ops" || w == "state-ops") return config::SignalPolicy::StateOps;
  if (w == "restart") return config::SignalPolicy::Restart;
  if (w == "full") return config::SignalPolicy::Full;
  return failf("invalid signal policy {}; expected off, evidence, state_ops, restart, or full",
               text);
}

bool parse_log_events(std::string_view text) {
  return !(text == "false" || text == "no" || text == "0");
}

std::vector<std::string> parse_vision_models(std::string_view text) {
  std::vector<std::string> models;
  size_t start = 0;
  // The bound includes the size so that the piece after a trailing comma is visited too; substr
  // allows a start at the very end. After the last piece start becomes size + 1, which ends the
  // loop.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view piece = text::trim(text.substr(start, comma - start));
    if (!piece.empty()) models.emplace_back(piece);
    start = comma + 1;
  }
  return models;
}

void set_positive_setting(int32_t& field, int32_t value, std::string_view key, Warnings& warnings) {
  if (value > 0) {
    field = value;
    return;
  }
  warnings.push_back(fmt::format("ignoring {}={}; must be greater than 0", key, value));
}

}  // namespace vesk::cli
