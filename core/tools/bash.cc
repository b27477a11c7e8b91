/*
 * Runs a shell command given as tool arguments and returns its output as text with an exit status.
 * A command passes several gates before anything starts: argument parsing, the NUL check, guidance
 * towards a specialised tool, the empty check, the safety policy and the timeout limits. Only then
 * is it turned into an argument vector and run in the context's working directory. A gate that
 * refuses returns an error, whereas a command that ran yields a ToolOutput even when it failed,
 * timed out or was interrupted.
 */
#include "core/tools/bash.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <nlohmann/json.hpp>

#include "core/base/json_fields.h"
#include "core/base/text.h"
#include "core/safety/policy.h"
#include "core/tools/builtin.h"
#include "core/tools/process.h"
#include "core/tools/surface.h"

namespace vesk::tools {
namespace {

// This is the least value accepted for the configured maximum, and a smaller positive default is
// raised to it. An explicit timeout is not raised: a request for 2 seconds stays at 2.
constexpr int32_t kMinTimeoutLimit = 5;

struct BashArgs {
  std::string command;
  std::optional<uint64_t> timeout;
};

// Arguments come either as an array of exactly two elements, command then timeout, or as an object
// with no keys besides those two. In the array the timeout must be present but may be null.
Result<BashArgs> read_bash_args(const nlohmann::json& v) {
  BashArgs out;
  if (v.is_array()) {
    if (v.size() != 2) return fail(json::invalid_length(v.size(), "struct Args with 2 elements"));
    auto command = json::as_string(v[0]);
    if (!command) return fail(std::move(command.error()));
    auto timeout = read_timeout_argument(v[1]);
    if (!timeout) return fail(std::move(timeout.error()));
    return BashArgs{std::move(*command), *timeout};
  }
  const json::FieldReader r(v, "Args");
  if (auto ok = r.check_object(); !ok) return fail(std::move(ok.error()));
  if (auto ok = r.deny_unknown({"command", "timeout"}); !ok) return fail(std::move(ok.error()));
  auto command = r.string("command");
  if (!command) return fail(std::move(command.error()));
  auto timeout = r.opt_u64("timeout");
  if (!timeout) return fail(std::move(timeout.error()));
  return BashArgs{std::move(*command), *timeout};
}

// A kind of command that a specialised tool may serve better than a shell.
struct CommandKind {
  const char* pattern;
  SemanticCapability capability;
  const char* label;
};
// The first matching row wins, so "rg --files" has to stand before plain rg: "rg --files src" is
// file discovery, while "rg foo" falls through to content search. The patterns are anchored at the
// start, so "cd src && ls" matches none of them.
constexpr std::array<CommandKind, 4> kCommandKinds = {{
    {R"((?i)^\s*(cat|head|tail|less|more)\b)", SemanticCapability::PathRead, "file reading"},
    {R"((?i)^\s*rg\s+--files\b)", SemanticCapability::PathDiscovery, "file discovery"},
    {R"((?i)^\s*(find|fd|ls|tree)\b)", SemanticCapability::PathDiscovery, "file discovery"},
    {R"((?i)^\s*(rg|grep|ag|ack)\b)", SemanticCapability::ContentSearch, "content search"},
}};

// Compiled once, on first use, and shared read-only.
const std::array<RE2*, 4>& command_kind_patterns() {
  // Initialisation of a function-local static is thread-safe, and RE2 allows concurrent matching
  // on a const object. The patterns are never deleted, so they stay valid while the process shuts
  // down.
  static const std::array<RE2*, 4> patterns = [] {
    std::array<RE2*, 4> out{};
    for (size_t i = 0; i < kCommandKinds.size(); ++i) out[i] = new RE2(kCommandKinds[i].pattern);
    return out;
  }();
  return patterns;
}

// The guidance that turns the command away, when its kind's capability is bound to
// another active tool that lists Bash as an alternative; nothing otherwise.
std::optional<std::string> redirect_guidance(std::string_view trimmed, const ToolContext& ctx) {
  const auto& patterns = command_kind_patterns();
  const CommandKind* kind = nullptr;
  for (size_t i = 0; i < patterns.size() && !kind; ++i) {
    if (RE2::PartialMatch(trimmed, *patterns[i])) kind = &kCommandKinds[i];
  }
  if (!kind || !ctx.capabilities) return std::nullopt;
  const CapabilityBinding* b = ctx.capabilities->find(kind->capability);
  // When Bash is itself the primary provider there is nothing better to point to, so the command
  // runs.
  if (!b || b->primary.tool == "Bash") return std::nullopt;
  const bool bash_alternative = std::any_of(b->alternatives.begin(), b->alternatives.end(),
                                            [](const BoundOffer& o) { return o.tool == "Bash"; });
  if (!bash_alternative) return std::nullopt;
  // Guidance may name only tools the model can call; otherwise the command runs.
  const std::string required[] = {b->primary.tool};
  if (!ctx.surface || !check_guidance_tools_active(required, *ctx.surface)) return std::nullopt;
  return fmt::format("Bash command looks like {}. Use {}, the active specialized provider, instead.",
                     kind->label, b->primary.tool);
}

}  // namespace

Result<std::optional<uint64_t>> read_timeout_argument(const nlohmann::json& value) {
  if (value.is_null()) return std::optional<uint64_t>();
  auto n = json::as_u64(value);
  if (!n) return fail(std::move(n.error()));
  return std::optional<uint64_t>(*n);
}

// With a maximum of 600 and a default of 120, no timeout or 0 gives 120, 30 gives 30 and 601 is an
// error. A default of 3 becomes 5, one of 900 becomes 600, and a default of 0 or less means the
// maximum.
Result<uint64_t> resolve_tool_timeout(std::optional<uint64_t> explicit_secs, int32_t default_secs,
                                      int32_t max_secs) {
  // This check comes first because the rest relies on it: the cast to unsigned needs a positive
  // value, and raising a default to 5 must not exceed the maximum.
  if (max_secs < kMinTimeoutLimit) {
    return failf("Error: tool timeout limit must be at least {} seconds; got {}", kMinTimeoutLimit,
                 max_secs);
  }
  const auto max = static_cast<uint64_t>(max_secs);
  if (explicit_secs && *explicit_secs != 0) {
    if (*explicit_secs > max) {
      return failf("Error: timeout must not exceed {} seconds; got {}", max_secs, *explicit_secs);
    }
    return *explicit_secs;
  }
  if (default_secs > 0) {
    return default_secs < kMinTimeoutLimit ? static_cast<uint64_t>(kMinTimeoutLimit)
                                           : std::min(static_cast<uint64_t>(default_secs), max);
  }
  return max;
}

ToolSpec bash_tool_spec() { return *find_builtin_spec("Bash"); }

Result<ToolOutput> bash_tool_run(const nlohmann::json& args, const ToolContext& ctx) {
  auto parsed = read_bash_args(args);
  if (!parsed) return fail(std::move(parsed.error()));
  const std::string& command = parsed->command;
  // What the policy checks must be all that runs: bash would stop reading at a NUL.
  if (auto st = text::refuse_nul_byte(command, "command"); !st) {
    return failf("Error: invalid argument: {}", st.error().message());
  }
  // The view points into the parsed command and serves only the guidance and the empty check. The
  // policy and the shell both get the untrimmed text, so what is checked is what runs.
  const std::string_view trimmed = text::trim(command);
  if (auto guidance = redirect_guidance(trimmed, ctx)) return failf("Error: {}", *guidance);
  if (trimmed.empty()) return fail("Error: no command provided");
  if (auto reason = safety::check_bash_command(command)) {
    return failf("Error: command blocked by bash safety policy ({})", *reason);
  }
  auto timeout = resolve_tool_timeout(parsed->timeout, ctx.settings.tool_timeout,
                                      ctx.settings.tool_timeout_max);
  if (!timeout) return fail(std::move(timeout.error()));

  // "--" ends bash's options, so a command beginning with "-" is still the command.
  auto script = script_command({"bash", "-lc", "--"}, {"bash", "-l", "--"}, command, "command.sh");
  if (!script) return fail(std::move(script.error()));
  auto run = run_command(script->argv, ctx.cwd, std::chrono::seconds(*timeout),
                         cancel_check(ctx.cancel, ctx.interrupt), "failed to wait on child process",
                         "");
  if (!run) return fail(std::move(run.error()));

  // Standard output comes first and standard error after it, so their order in time is not kept.
  // The separator is added even after a final newline: "a\n" and "b" give "a\n\nb".
  std::string text = std::move(run->stdout_text);
  if (!run->stderr_text.empty()) {
    if (!text.empty()) text += '\n';
    text += run->stderr_text;
  }
  const WaitOutcome& outcome = run->outcome;
  // A timeout takes precedence over a cancellation, so at most one of these two notes appears.
  if (outcome.timed_out) {
    text += fmt::format("\n[... truncated, command timed out after {} seconds ...]", *timeout);
  } else if (outcome.cancelled) {
    text += "\n[... command interrupted ...]";
  }
  // This is tested separately because it can follow either note, or stand alone after a normal
  // end.
  if (outcome.termination == GroupTermination::Unconfirmed) {
    text += "\n[... process group cleanup unconfirmed; descendants may still be running ...]";
  }

  ToolOutput out;
  out.text = std::move(text);
  out.exit_code = outcome.exit_code;
  out.process = process_status_of(outcome);
  // A failing command is reported here and not through fail(), so the caller still gets its output
  // and exit code.
  out.success = outcome.exit_code == 0;
  out.shell_output = true;
  return out;
}

}  // namespace vesk::tools
