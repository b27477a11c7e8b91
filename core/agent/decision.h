// The DecisionEngine: between model requests it acts on the reliability belief, the
// trajectory's failure counts and the signal policy. It may do nothing, inject the
// trajectory evidence into the conversation, roll edited files back to their last
// read snapshot and arm the recovery guard, re-plan through a fresh sub-agent, hand
// control back to the user, or abort the turn.
//
// The tool batch feeds it result by result (`record_tool_result`); the turn loop calls
// `decide_after_tool_batch` each time the model stopped to use tools. Only callers
// that lend a belief get any decision: sub-agents never inject, roll back, re-plan or
// hand over.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/agent/belief.h"
#include "core/agent/recovery.h"
#include "core/agent/rollback.h"
#include "core/agent/tool_signals.h"
#include "core/agent/trajectory.h"
#include "core/base/error.h"
#include "core/base/redact.h"
#include "core/config/agent_config.h"
#include "core/tools/result.h"

namespace vesk::agent {

class EngineSink;

// The settings the engine reads, copied from the `AgentConfig` when a turn's context
// is made.
struct DecisionSettings {
  config::SignalPolicy policy = config::SignalPolicy::Full;
  bool interactive = false;  // never re-plan below the abort threshold
  double inject_threshold = 0.7;
  double rollback_threshold = 0.5;
  double abort_threshold = 0.3;
  uint64_t injection_cooldown = 3;  // decisions skipped after an injection
  uint64_t evidence_chars = 4000;
  uint64_t trajectory_window = 6;  // entries whose edited paths are rollback candidates
  uint64_t recovery_guard_max_blocks = 3;
  base::SecretMask secrets{};  // masked in what the trajectory keeps

  static DecisionSettings from_config(const config::AgentConfig& config);
};

// The engine's state within one turn of one agent (the trajectory record included).
struct DecisionState {
  uint64_t decision_cooldown = 0;
  uint64_t rollbacks_this_turn = 0;
  // Set by the replanner when it runs a re-plan in this turn (at most one per turn);
  // the engine only reads it.
  bool replan_attempted = false;
  RecoveryGuardState guard{};
  TrajectoryRecord trajectory{};

  static DecisionState from_config(const config::AgentConfig& config);
  // Everything back to empty at the start of a turn (the trajectory's limits stay);
  // part of the turn loop's reset_turn_state.
  void reset_turn();
};

// What a re-plan reported: a plan only when it produced one (the revised plan, already
// in the conversation); without one the engine goes on with its own fallback.
// `attempted` tells whether a re-plan sub-agent ran or was being prepared; the engine
// does not act on it.
struct ReplanOutcome {
  bool attempted = false;
  std::optional<std::string> plan{};
};

// Runs a re-plan sub-agent on a prompt. The implementation logs `signal_replan` or
// `signal_replan_error`, shows its notice and appends the revised plan to the
// conversation itself; it returns an error only when one of those writes failed.
class Replanner {
 public:
  virtual ~Replanner() = default;
  virtual Result<ReplanOutcome> replan(std::string_view prompt, double belief) = 0;
};

// Reports every re-plan as not attempted: stands in until sub-agents can run.
class UnavailableReplanner final : public Replanner {
 public:
  Result<ReplanOutcome> replan(std::string_view, double) override { return ReplanOutcome{}; }
};

// Where the engine's actions go.
struct DecisionServices {
  EngineSink& sink;
  Replanner& replanner;
  const RollbackTarget& rollback;
};

// The engine's verdict: go on with the turn, or stop it with a reason.
struct DecisionOutcome {
  bool stopped = false;
  std::string reason{};  // when stopped

  static DecisionOutcome go_on() { return {}; }
  static DecisionOutcome stop(std::string reason) { return {true, std::move(reason)}; }
  bool operator==(const DecisionOutcome&) const = default;
};

inline constexpr std::string_view kAbortedByDecisionEngine = "aborted by DecisionEngine";
inline constexpr std::string_view kSignalHandoverReason =
    "signal handover: reliability belief fell below the abort threshold";

// Records one tool result, in result order: derives its signals into `result.signals`,
// updates the trajectory and, when a belief is lent, the belief. `edited_paths` are the
// files the call edits. Returns whether the result counts as a problem result (a hard
// failure, or a ToolError, TestFailure or CompileError signal). With the policy off
// nothing happens and the result is no problem.
bool record_tool_result(const DecisionSettings& settings, SignalDetectorState& detector,
                        DecisionState& state, ReliabilityBelief* belief, tools::ToolResult& result,
                        std::span<const std::string> edited_paths);

// The decision step after a tool batch. `belief` is null for agents that keep none;
// `user_prompt` is the turn's prompt (for the re-plan). Returns go_on, a stop with
// kAbortedByDecisionEngine or kSignalHandoverReason, or the error of a critical event,
// an injected message or a re-plan, which fails the turn.
Result<DecisionOutcome> decide_after_tool_batch(const DecisionSettings& settings,
                                                DecisionState& state, ReliabilityBelief* belief,
                                                std::string_view user_prompt,
                                                DecisionServices& services);

}  // namespace vesk::agent
