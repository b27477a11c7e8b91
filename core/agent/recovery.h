// The recovery guard and the re-plan prompt.
//
// After the decision engine has rolled files back it arms the guard (its messages say
// `SIGNAL_RECOVERY`): the next response may only begin with a harmless first-step
// inspection (reading a file, searching the tree, a focused test or build command)
// before the agent may change anything again. Armed and faced with any other first
// call, the guard refuses the whole response, each call getting a blocked result that
// explains why; an approved first call disarms it; after the most refusals allowed per
// turn it gives way and tells the decision engine to roll back and inject at its next
// step.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent/trajectory.h"
#include "core/base/error.h"
#include "core/llm/stream_event.h"
#include "core/tools/result.h"
#include "core/tools/surface.h"

namespace vesk::tools {
struct ResourceRegistry;
}

namespace vesk::agent {

class EngineSink;

// The guard's part of a turn's state; reset with the rest at the start of every turn.
struct RecoveryGuardState {
  bool armed = false;   // set by the decision engine; the next response is filtered
  bool forced = false;  // set when the guard gave way; read and cleared by the engine
  uint64_t blocks = 0;  // refusals in this turn
};

// The condition under which a capability offer applies.
enum class InspectionCondition : uint8_t {
  Unconditional,
  FilesystemPath,
  LocalPath,
  LocalNonRawPath,
  RegisteredResource,
  FocusedVerificationCommand,
};

// An inspection capability the guard accepts as a first step.
enum class InspectionCapability : uint8_t {
  PathRead,
  ContentSearch,
  PathDiscovery,
  ResourceRead,
  ResourceSearch,
  FocusedVerificationExec,
};

// One tool that may open a response while the guard is armed: the primary provider of
// an inspection capability with the condition of its offer.
struct InspectionProvider {
  std::string tool{};
  InspectionCondition condition = InspectionCondition::Unconditional;
  InspectionCapability capability = InspectionCapability::PathRead;
};

// A file tool's `path` argument without its line selector.
struct SelectedPath {
  std::string path{};
  bool raw = false;  // the ":raw" selector was given
};

// What the approval tests need of the session.
struct InspectionEnvironment {
  tools::FilesystemBackend backend = tools::FilesystemBackend::Local;
  const tools::ResourceRegistry* resources = nullptr;  // null: no scheme is registered
  // The command safety policy: whether a shell command may run at all.
  std::function<bool(std::string_view command)> command_admitted{};
  // Splits the line selector off a `path` argument; an error for a malformed selector.
  // Empty: only a trailing ":raw" is split off.
  std::function<Result<SelectedPath>(std::string_view path)> parse_path_selector{};
};

// What the guard made of a response.
struct RecoveryGuardOutcome {
  std::vector<llm::ToolCall> admitted{};     // in call order
  std::vector<tools::ToolResult> refused{};  // in call order
};

// Filters one response's calls. Disarmed or without calls: every call is admitted.
// Otherwise the first call decides: approved by a provider of its tool, it disarms the
// guard and every call is admitted; not approved, every call is refused while the
// turn's refusals are below `max_blocks` (logging `signal_recovery_guard`
// "blocked_non_inspection"), else the guard gives way: disarmed, `forced` set,
// `signal_recovery_guard` "bypassed_max_blocks" logged, every call admitted.
RecoveryGuardOutcome apply_recovery_guard(RecoveryGuardState& state, uint64_t max_blocks,
                                          std::span<const InspectionProvider> providers,
                                          const InspectionEnvironment& env,
                                          std::span<const llm::ToolCall> calls, EngineSink& sink);

// The refusal text for these providers: their tool names, each once, in ascending
// byte order; or the text for a context without any provider.
std::string recovery_guard_message(std::span<const InspectionProvider> providers);

// Whether `call` satisfies the condition of `provider`'s offer.
bool is_approved_inspection(const InspectionProvider& provider, const llm::ToolCall& call,
                            const InspectionEnvironment& env);

// Whether a shell command is a focused test, build, lint or status command: admitted
// by the safety policy, no command separator, pipe, redirection or substitution, and one of
// a fixed set of program and sub-command forms.
bool is_focused_verification_command(std::string_view command,
                                     const std::function<bool(std::string_view)>& admitted);

// The prompt of the re-plan sub-agent: the user's goal, the files edited this turn and
// the trajectory evidence (at most the smaller of `evidence_chars` and 2000 characters).
std::string build_replan_prompt(const TrajectoryRecord& trajectory, uint64_t evidence_chars,
                                double belief, std::string_view user_prompt);

}  // namespace vesk::agent
