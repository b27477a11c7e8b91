/*
 * Turns tool result enums into their text names and works out, from a failed call's output, which
 * kind of failure it was. Classification asks the process status first, then a timeout phrase,
 * then the exit code, and last the other phrases. The phrase search runs on a lowercased copy with
 * backtick-quoted parts blanked, and the earliest phrase in the text decides. The resulting status
 * can then be turned into the session event's state and reason strings.
 */
#include "core/tools/result.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include "core/base/text.h"
#include "core/session/events.h"

namespace vesk::tools {

std::string_view tool_signal_kind_name(ToolSignalKind kind) {
  // The enumerator's value is the index, here and in the tables below, so names must stand in the
  // enum's declaration order. An enumerator added without a name would read past the array.
  static constexpr std::array<std::string_view, 7> kNames = {
      "ToolError",     "ToolFailed",  "EditLoop",    "SafetyBlocked",
      "ArgumentError", "TestFailure", "CompileError"};
  return kNames[static_cast<size_t>(kind)];
}

std::string_view failure_kind_json_name(ToolFailureKind kind) {
  static constexpr std::array<std::string_view, 9> kNames = {
      "timeout",           "stale_tag",      "ambiguous_match",
      "path_out_of_scope", "safety_blocked", "argument_invalid",
      "process_failed",    "aborted",        "unknown"};
  return kNames[static_cast<size_t>(kind)];
}

std::string_view failure_kind_name(ToolFailureKind kind) {
  static constexpr std::array<std::string_view, 9> kNames = {
      "Timeout",         "StaleTag",      "AmbiguousMatch", "PathOutOfScope", "SafetyBlocked",
      "ArgumentInvalid", "ProcessFailed", "Aborted",        "Unknown"};
  return kNames[static_cast<size_t>(kind)];
}

std::string_view block_reason_json_name(ToolBlockReason reason) {
  static constexpr std::array<std::string_view, 3> kNames = {"recovery_guard", "tool_surface",
                                                             "storm_breaker"};
  return kNames[static_cast<size_t>(reason)];
}

std::string_view result_kind_name(ResultKind kind) {
  static constexpr std::array<std::string_view, 8> kNames = {
      "text", "file_read", "file_write", "edit", "command", "search", "control", "sub_agent"};
  return kNames[static_cast<size_t>(kind)];
}

std::string_view tool_state_name(ToolStatus::State state) {
  static constexpr std::array<std::string_view, 4> kNames = {"succeeded", "failed", "blocked",
                                                             "interrupted"};
  return kNames[static_cast<size_t>(state)];
}

session::EventToolStatus tool_status_event(const ToolStatus& status) {
  // Only failed and blocked states carry a reason; for the others the field keeps its default.
  session::EventToolStatus out{.state = std::string(tool_state_name(status.state))};
  if (status.state == ToolStatus::State::Failed) {
    out.reason = std::string(failure_kind_json_name(status.failure));
  } else if (status.state == ToolStatus::State::Blocked) {
    out.reason = std::string(block_reason_json_name(status.block));
  }
  return out;
}

// Removes the prefix however often it is repeated. The result is a view into the caller's text and
// must not outlive it.
std::string_view strip_tool_error_prefix(std::string_view message) {
  while (message.starts_with(kToolErrorPrefix)) message.remove_prefix(kToolErrorPrefix.size());
  return message;
}

// Stripping before prepending leaves exactly one prefix, so a message may pass through here
// several times without growing.
std::string tool_error_text(std::string_view message) {
  const std::string_view bare = strip_tool_error_prefix(message);
  std::string text;
  text.reserve(kToolErrorPrefix.size() + bare.size());
  text.append(kToolErrorPrefix);
  text.append(bare);
  return text;
}

namespace {

// The phrases that name a failure kind, rule by rule in the order of precedence.
struct PhraseRule {
  ToolFailureKind kind;
  std::array<std::string_view, 4> phrases;  // unused places empty
};
// Phrases must be lowercase, since they are searched for in lowercased text, and must fill the
// array from the front, since the search stops at the first empty place.
const PhraseRule kPhraseRules[] = {
    {ToolFailureKind::Timeout, {"timed out", "timeout"}},
    {ToolFailureKind::SafetyBlocked, {"safety policy", "blocked by bash"}},
    {ToolFailureKind::StaleTag, {"stale", "invalid tag"}},
    {ToolFailureKind::AmbiguousMatch, {"not unique", "ambiguous", "multiple matches", "disambiguate"}},
    {ToolFailureKind::PathOutOfScope, {"outside", "beyond allowed", "permission denied"}},
    {ToolFailureKind::ArgumentInvalid,
     {"no command provided", "no path provided", "invalid todo status", "invalid argument"}},
    {ToolFailureKind::Aborted, {"interrupted", "aborted"}},
};

// Blanks what a message quotes in backticks (a field name, a value), which is not the
// tool's own wording.
void blank_quoted(std::string& text) {
  for (size_t open = text.find('`'); open != std::string::npos; open = text.find('`', open)) {
    const size_t close = text.find('`', open + 1);
    // A backtick without a partner quotes nothing, so the rest of the text stays searchable.
    if (close == std::string::npos) break;
    // Both backticks are overwritten too, and the length stays the same. In "field `timeout` is
    // not unique" the timeout phrase disappears, and "not unique" at offset 19 makes it an
    // ambiguous match.
    std::fill(text.begin() + static_cast<std::ptrdiff_t>(open),
              text.begin() + static_cast<std::ptrdiff_t>(close) + 1, ' ');
    open = close + 1;
  }
}

// The rule whose phrase comes first in the text (the earlier rule on a tie): a tool
// words its own failure first and quotes what it was given after that, so a phrase
// inside the quoted part (a search text holding "timeout") does not decide.
const PhraseRule* first_phrase_rule(std::string_view lower) {
  const PhraseRule* best = nullptr;
  size_t best_at = std::string_view::npos;
  for (const PhraseRule& rule : kPhraseRules) {
    for (std::string_view p : rule.phrases) {
      // Searching for an empty phrase would succeed at offset 0 and beat every real one.
      if (p.empty()) break;
      const size_t at = lower.find(p);
      // The strict comparison keeps the earlier rule on a tie, and a phrase that is absent (npos)
      // can never win.
      if (at < best_at) {
        best_at = at;
        best = &rule;
      }
    }
  }
  return best;
}

}  // namespace

ToolFailureKind classify_tool_failure(std::string_view text, std::optional<int32_t> exit_code) {
  std::string lower = text::unicode_lower(text);
  blank_quoted(lower);
  const PhraseRule* rule = first_phrase_rule(lower);
  // A timeout phrase outranks the exit code, because a command stopped for time may also report a
  // nonzero code.
  if (rule && rule->kind == ToolFailureKind::Timeout) return ToolFailureKind::Timeout;
  // 130 is the shell's code for a command ended by SIGINT (128 + 2), so it must be tested before
  // the general nonzero case.
  if (exit_code && *exit_code == 130) return ToolFailureKind::Aborted;
  if (exit_code && *exit_code != 0) return ToolFailureKind::ProcessFailed;
  // Other phrases count only without an exit code or with code 0: "permission denied" gives
  // PathOutOfScope then, but ProcessFailed with code 1.
  return rule ? rule->kind : ToolFailureKind::Unknown;
}

// For calls that did not succeed: no path returns success, and text without a known phrase ends as
// a failure of kind Unknown, even when the process exited with 0.
ToolStatus classify_tool_outcome(std::string_view text, std::optional<int32_t> exit_code,
                                 std::optional<ProcessStatus> process) {
  if (process) {
    switch (process->kind) {
      case ProcessStatus::Kind::TimedOut:
        return ToolStatus::failed(ToolFailureKind::Timeout);
      case ProcessStatus::Kind::Signaled:
        return ToolStatus::failed(ToolFailureKind::ProcessFailed);
      case ProcessStatus::Kind::Interrupted:
        return ToolStatus::interrupted();
      case ProcessStatus::Kind::Exited:
        if (process->code != 0) return ToolStatus::failed(ToolFailureKind::ProcessFailed);
        // A clean exit says nothing about why the call failed, so the text and exit code decide
        // below.
        break;
    }
  }
  const ToolFailureKind kind = classify_tool_failure(text, exit_code);
  // An abort becomes the interrupted state only if the text says so; exit code 130 with no such
  // word stays a failure of kind Aborted.
  if (kind == ToolFailureKind::Aborted &&
      text::unicode_lower(text).find("interrupt") != std::string::npos) {
    return ToolStatus::interrupted();
  }
  return ToolStatus::failed(kind);
}

}  // namespace vesk::tools
