/*
 * Decides from a response's first tool call whether all its calls run or are refused while the
 * guard is armed, and writes the prompt for a re-planning sub-agent. `apply_recovery_guard` picks
 * providers by tool name and asks `is_approved_inspection` about the call, which sorts paths into
 * resources and local files and checks shell commands against a fixed list. The only state carried
 * between responses is the caller's `RecoveryGuardState`; it is armed elsewhere and disarmed here,
 * on approval or once the refusals reach their limit.
 */
#include "core/agent/recovery.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "core/agent/engine_sink.h"
#include "core/base/text.h"
#include "core/tools/resource_registry.h"

namespace vesk::agent {
namespace {

constexpr std::string_view kNoProviderMessage =
    "SIGNAL_RECOVERY guard: no tool call is allowed because no active inspection provider is "
    "available. Report the limitation and stop the turn.";

// The scheme of a text of the form "scheme://...", or none.
std::optional<std::string_view> resource_url_scheme(std::string_view text) {
  const size_t sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = text.substr(0, sep);
  if (!tools::is_valid_resource_scheme(scheme)) return std::nullopt;
  return scheme;
}

// Looks up the scheme only; whether the rest of the URL names anything is not checked. Without a
// registry the answer is false.
bool is_registered_resource_url(const InspectionEnvironment& env, std::string_view text) {
  const auto scheme = resource_url_scheme(text);
  return scheme && env.resources && env.resources->find(*scheme) != nullptr;
}

// The call's argument `key` when it is a JSON string.
std::optional<std::string> string_argument(const llm::ToolCall& call, std::string_view key) {
  // Missing input, input that is not an object and a value of another type all give none, so
  // callers treat them like an absent argument.
  if (!call.input || !call.input->is_object()) return std::nullopt;
  const auto it = call.input->find(key);
  if (it == call.input->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Result<SelectedPath> select_path(const InspectionEnvironment& env, std::string_view text) {
  if (env.parse_path_selector) return env.parse_path_selector(text);
  // Without a parser, "a.txt:raw" becomes "a.txt" with `raw` set, while any other suffix, as in
  // "a.txt:10-20", stays part of the path.
  if (text.ends_with(":raw")) {
    return SelectedPath{.path = std::string(text.substr(0, text.size() - 4)), .raw = true};
  }
  return SelectedPath{.path = std::string(text), .raw = false};
}

// Where a `path` argument points.
struct ReadTarget {
  bool resource = false;  // a registered resource; otherwise a local path
  bool raw = false;
};

std::optional<ReadTarget> read_target(const llm::ToolCall& call, const InspectionEnvironment& env) {
  const auto path = string_argument(call, "path");
  if (!path) return std::nullopt;  // "tool input is missing a string path"
  // A selector that does not parse leaves no target, so the conditions that depend on one are not
  // met.
  const auto selected = select_path(env, *path);
  if (!selected) return std::nullopt;
  // Must come before the plain scheme test below, which would also match registered resources and
  // turn them away.
  if (is_registered_resource_url(env, selected->path)) return ReadTarget{.resource = true};
  if (resource_url_scheme(selected->path)) return std::nullopt;  // unknown resource scheme
  return ReadTarget{.resource = false, .raw = selected->raw};
}

bool is_local_target(const std::optional<ReadTarget>& target, const InspectionEnvironment& env) {
  // A path without a scheme is not enough: on another backend it does not point at the local disk.
  return target && !target->resource && env.backend == tools::FilesystemBackend::Local;
}

tools::ToolResult refused_result(const llm::ToolCall& call, const std::string& message) {
  tools::ToolResult result;
  // Carries the call's id so that the refusal can be matched to the call it answers.
  result.tool_use_id = call.id;
  result.name = call.name;
  result.input = call.args;
  result.content = message;
  result.status = tools::ToolStatus::blocked(tools::ToolBlockReason::RecoveryGuard);
  result.result_kind = tools::ResultKind::Control;
  return result;
}

}  // namespace

std::string recovery_guard_message(std::span<const InspectionProvider> providers) {
  if (providers.empty()) return std::string(kNoProviderMessage);
  // The set both sorts and removes repeats: providers for Read, Grep and Read again give "Grep,
  // Read".
  std::set<std::string> names;
  for (const InspectionProvider& p : providers) names.insert(p.tool);
  return fmt::format(
      "SIGNAL_RECOVERY guard: this call was not executed because it does not satisfy an "
      "approved first-step inspection. Use one of: {}.",
      fmt::join(names, ", "));
}

// Tests the condition only. That the call names the provider's tool is for the caller to check
// first, as `apply_recovery_guard` does.
bool is_approved_inspection(const InspectionProvider& provider, const llm::ToolCall& call,
                            const InspectionEnvironment& env) {
  switch (provider.condition) {
    case InspectionCondition::Unconditional:
      return true;
    case InspectionCondition::FilesystemPath: {
      if (call.name == "Glob" || call.name == "Grep") {
        // The path is optional for these two tools; a missing one becomes ".", which has no scheme
        // and is approved.
        const std::string path = string_argument(call, "path").value_or(".");
        return !is_registered_resource_url(env, path) && !resource_url_scheme(path);
      }
      // Other tools must give a usable path. Unlike LocalPath, this holds for any backend.
      const auto target = read_target(call, env);
      return target && !target->resource;
    }
    case InspectionCondition::LocalPath:
      return is_local_target(read_target(call, env), env);
    case InspectionCondition::LocalNonRawPath: {
      const auto target = read_target(call, env);
      // `is_local_target` is false for an empty target, so `raw` is read only when there is one.
      return is_local_target(target, env) && !target->raw;
    }
    case InspectionCondition::RegisteredResource: {
      const auto path = string_argument(call, "path");
      if (!path) return false;
      const auto selected = select_path(env, *path);
      return selected && is_registered_resource_url(env, selected->path);
    }
    case InspectionCondition::FocusedVerificationCommand: {
      // The capability must agree with the condition; a provider offering something else is turned
      // down whatever the command.
      if (provider.capability != InspectionCapability::FocusedVerificationExec) return false;
      const auto command = string_argument(call, "command");
      return command && is_focused_verification_command(*command, env.command_admitted);
    }
  }
  // Every enumerator returns above, so only a value outside the enum gets here, and it is refused.
  return false;
}

bool is_focused_verification_command(std::string_view command,
                                     const std::function<bool(std::string_view)>& admitted) {
  command = text::trim(command);
  // With no policy set, no command qualifies.
  if (!admitted || !admitted(command)) return false;
  // A pipe too: the guard approves one command, not whatever it feeds.
  for (std::string_view banned : {";", "&&", "|", "\n", ">", "<", "`", "$(", "&"}) {
    if (command.find(banned) != std::string_view::npos) return false;
  }
  std::vector<std::string_view> words;
  size_t i = 0;
  const auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
  };
  // Splits at whitespace without regard to quotes: "go  test ./..." gives "go", "test" and
  // "./...".
  while (i < command.size()) {
    while (i < command.size() && is_space(command[i])) ++i;
    const size_t start = i;
    while (i < command.size() && !is_space(command[i])) ++i;
    if (i > start) words.push_back(command.substr(start, i - start));
  }
  if (words.empty()) return false;
  const std::string_view w0 = words[0];
  // Absent words become empty views, which equal none of the options below, so short commands
  // simply fail to match.
  const std::string_view w1 = words.size() > 1 ? words[1] : std::string_view();
  const std::string_view w2 = words.size() > 2 ? words[2] : std::string_view();
  const auto one_of = [](std::string_view w, std::initializer_list<std::string_view> options) {
    return std::find(options.begin(), options.end(), w) != options.end();
  };
  // Programs are compared as whole words: "pytest -q" passes, "python -m pytest" does not.
  if (one_of(w0, {"pytest", "ruff"})) return true;
  if (w0 == "go" && w1 == "test") return true;
  // The sub-command has to come straight after the program; `git -C dir status` is refused because
  // its second word is "-C".
  if (w0 == "git" && one_of(w1, {"log", "diff", "show", "status"})) return true;
  if (w0 == "cargo" && one_of(w1, {"fmt", "test", "build", "check", "clippy"})) return true;
  if (w0 == "make" && words.size() > 1) {
    // Make targets are matched by part and without case, so "Unit-Tests" passes through "test".
    // Only the first argument is looked at: `make -j4 test` is refused.
    const std::string lowered = text::ascii_lower(w1);
    for (std::string_view part : {"test", "check", "build", "lint"}) {
      if (lowered.find(part) != std::string::npos) return true;
    }
  }
  if (one_of(w0, {"npm", "pnpm", "yarn"})) {
    if (w1 == "test") return true;
    // Script names must match in full: "npm run test" passes, "npm run test:unit" does not.
    if (w1 == "run" && words.size() > 2 && one_of(w2, {"test", "lint", "check", "build"})) {
      return true;
    }
  }
  return false;
}

RecoveryGuardOutcome apply_recovery_guard(RecoveryGuardState& state, uint64_t max_blocks,
                                          std::span<const InspectionProvider> providers,
                                          const InspectionEnvironment& env,
                                          std::span<const llm::ToolCall> calls, EngineSink& sink) {
  RecoveryGuardOutcome outcome;
  // A response without calls leaves an armed guard armed, so the next response that has calls is
  // still filtered.
  if (!state.armed || calls.empty()) {
    outcome.admitted.assign(calls.begin(), calls.end());
    return outcome;
  }
  const llm::ToolCall& first = calls.front();
  // A tool may appear in several providers with different conditions; meeting one of them is
  // enough.
  const bool approved = std::any_of(providers.begin(), providers.end(), [&](const auto& p) {
    return p.tool == first.name && is_approved_inspection(p, first, env);
  });
  if (approved) {
    // The later calls are not examined: a read followed by an edit is admitted whole. `blocks` is
    // kept, so refusals add up over repeated arming within a turn.
    state.armed = false;
    outcome.admitted.assign(calls.begin(), calls.end());
    return outcome;
  }

  const std::string message = recovery_guard_message(providers);
  // Counts responses, not calls. With `max_blocks` 2, two unapproved responses are refused and the
  // third gets through; with 0, the first already does.
  if (state.blocks < max_blocks) {
    // Raised before logging, so the event's count includes this refusal.
    ++state.blocks;
    sink.log_event(session::SignalRecoveryGuardEvent{.action = "blocked_non_inspection",
                                                     .tool = first.name,
                                                     .tool_use_id = first.id,
                                                     .reason = message,
                                                     .guard_blocks = state.blocks});
    // Every call gets its own result, including later ones that would have been approved as a
    // first call.
    for (const llm::ToolCall& call : calls)
      outcome.refused.push_back(refused_result(call, message));
    return outcome;
  }
  state.armed = false;
  // Leaves word for the decision engine that the guard gave way rather than being satisfied.
  // `blocks` is not raised here, as nothing was refused.
  state.forced = true;
  sink.log_event(session::SignalRecoveryGuardEvent{.action = "bypassed_max_blocks",
                                                   .tool = first.name,
                                                   .tool_use_id = first.id,
                                                   .reason = message,
                                                   .guard_blocks = state.blocks});
  outcome.admitted.assign(calls.begin(), calls.end());
  return outcome;
}

std::string build_replan_prompt(const TrajectoryRecord& trajectory, uint64_t evidence_chars,
                                double belief, std::string_view user_prompt) {
  // The explicit `uint64_t` gives both arguments of `min` one type; 5000 is cut to 2000, while 800
  // stays 800.
  const TrajectoryEvidence evidence =
      build_trajectory_evidence(trajectory, std::min<uint64_t>(evidence_chars, 2000), belief);
  std::string files = fmt::format("{}", fmt::join(trajectory.edited_paths, ", "));
  // With no edited paths the join is empty, and the prompt would show a label with nothing after
  // it.
  if (files.empty()) files = "(none)";
  // The goal and evidence go in as arguments, so braces inside them are not read as format fields.
  return fmt::format(
      "You are re-planning for a parent coding agent that is stuck in a failure loop.\n"
      "Original user goal: {}\nFiles edited this turn: {}\nFailure evidence:\n{}\n"
      "Produce a short revised plan: diagnose the most likely root cause, then list the next 3 "
      "concrete verification-first steps. Output the plan only; do not continue the parent's "
      "work.",
      user_prompt, files, evidence.text);
}

}  // namespace vesk::agent
