/*
 * Turns tool results into a belief about how the turn is going and acts on it. record_tool_result
 * runs per result and feeds the detector, the trajectory and the belief; decide_after_tool_batch
 * then reads them and lets the turn go on, injects evidence, rolls back edits, asks for a new plan
 * or stops. Both share one DecisionState, whose cooldown, rollback count and guard carry over from
 * batch to batch until reset_turn clears them. Under policy Off both return at once.
 */
#include "core/agent/decision.h"

#include <fmt/format.h>

#include "core/agent/engine_sink.h"

namespace vesk::agent {
namespace {

using config::SignalPolicy;

// One decision step: the belief it acts on and where its actions go.
class Step {
 public:
  Step(const DecisionSettings& settings, DecisionState& state, ReliabilityBelief& belief,
       std::string_view user_prompt, DecisionServices& services)
      : settings_(settings),
        state_(state),
        belief_(belief),
        b_(belief.value()),
        user_prompt_(user_prompt),
        services_(services) {}

  // The order of checks sets the priority: a forced guard, then abort, then the cooldown, then
  // injection. Take thresholds of 0.2 for abort, 0.4 for rollback and 0.6 for inject: belief 0.3
  // injects with rollback whatever the failure counts, 0.5 injects without rollback given two soft
  // failures or one hard one, and 0.5 with a single soft failure goes on.
  Result<DecisionOutcome> run() {
    if (state_.guard.forced) {
      // Cleared before acting, so one forced request leads to one injection. This path neither
      // checks nor starts the cooldown.
      state_.guard.forced = false;
      return inject(/*with_rollback=*/true);
    }
    // Tested ahead of the cooldown, so a recent injection cannot delay the response to a belief
    // this low.
    if (b_ < settings_.abort_threshold) {
      state_.decision_cooldown = 0;
      return below_abort_threshold();
    }
    // With an injection cooldown of 2, the two steps after an injection go on unjudged and the
    // third is judged again.
    if (state_.decision_cooldown > 0) {
      --state_.decision_cooldown;
      return DecisionOutcome::go_on();
    }
    const TrajectoryRecord& t = state_.trajectory;
    if (t.soft_failures > 1 || t.hard_failures > 0 || b_ < settings_.rollback_threshold) {
      if (b_ < settings_.rollback_threshold) {
        state_.decision_cooldown = settings_.injection_cooldown;
        return inject(true);
      }
      if (b_ < settings_.inject_threshold) {
        state_.decision_cooldown = settings_.injection_cooldown;
        return inject(false);
      }
    }
    return DecisionOutcome::go_on();
  }

 private:
  // Relies on the enumerators being declared from the weakest policy to the strongest.
  bool policy_at_least(SignalPolicy p) const { return settings_.policy >= p; }

  // Policies under Restart abort directly. From Restart up, a run that is not interactive first
  // tries a new plan; when there is none, or the run is interactive, Full hands over and the rest
  // abort.
  Result<DecisionOutcome> below_abort_threshold() {
    if (!policy_at_least(SignalPolicy::Restart)) return abort();
    if (!settings_.interactive) {
      auto plan = replan();
      if (!plan) return fail(std::move(plan.error()));
      if (*plan) {
        // The next step would otherwise judge the new plan by the belief that led here.
        reset_belief(belief_);
        state_.guard.armed = false;
        state_.guard.forced = false;
        services_.sink.on_notice(fmt::format(
            "DecisionEngine: belief {:.2f} — retrying with a fresh replan instead of handing over",
            b_));
        return DecisionOutcome::go_on();
      }
    }
    if (settings_.policy == SignalPolicy::Full) return hand_over();
    return abort();
  }

  // The plan of a re-plan sub-agent, or none when it may not or did not produce one.
  // The replanner marks the turn when it runs one (`replan_attempted`); a marked turn
  // asks for none.
  Result<std::optional<std::string>> replan() {
    if (!policy_at_least(SignalPolicy::Restart) || state_.replan_attempted) return std::nullopt;
    const std::string prompt =
        build_replan_prompt(state_.trajectory, settings_.evidence_chars, b_, user_prompt_);
    auto outcome = services_.replanner.replan(prompt, b_);
    if (!outcome) return fail(std::move(outcome.error()));
    // Two levels of outcome: an error ends the caller's step, while an empty plan lets the caller
    // fall through to its next option.
    return std::move(outcome->plan);
  }

  Result<DecisionOutcome> inject(bool with_rollback) {
    const TrajectoryEvidence evidence =
        build_trajectory_evidence(state_.trajectory, settings_.evidence_chars, b_);
    std::string text;
    // Evidence whose hash was already recorded is replaced by a short note, so the conversation
    // does not fill with copies of the same text. The note still carries the current belief.
    if (trajectory_unchanged(state_.trajectory, evidence.hash)) {
      text = fmt::format(
          "[trajectory]\n- no new evidence since the last injection\n[detector] belief {:.2f} "
          "(reference only)",
          b_);
    } else {
      text = evidence.text;
      record_injected_evidence(state_.trajectory, evidence.hash);
    }
    services_.sink.on_notice(fmt::format("Injecting trajectory evidence (belief {:.2f})", b_));
    if (auto st = services_.sink.append_user_message(text); !st) {
      return fail(std::move(st.error()));
    }
    // A plain injection ends here: it disarms the guard and leaves the rollback count alone.
    if (!with_rollback) {
      state_.guard.armed = false;
      return DecisionOutcome::go_on();
    }

    if (policy_at_least(SignalPolicy::StateOps)) {
      const auto candidates = recent_edited_paths(state_.trajectory, settings_.trajectory_window);
      if (auto restored = rollback_edited_files(services_.rollback, candidates, services_.sink);
          !restored) {
        return fail(std::move(restored.error()));
      }
    }
    // Counts injections of the rollback kind, including those where the policy kept the files as
    // they are.
    ++state_.rollbacks_this_turn;

    // The first rollback of a turn makes the count 1 and skips this; the second makes it 2 and
    // asks for a new plan. A plan returns early with the guard disarmed; without one the guard is
    // armed below.
    if (state_.rollbacks_this_turn >= 2 && policy_at_least(SignalPolicy::Restart)) {
      auto plan = replan();
      if (!plan) return fail(std::move(plan.error()));
      if (*plan) {
        reset_belief(belief_);
        state_.guard.armed = false;
        return DecisionOutcome::go_on();
      }
    }
    state_.guard.armed = policy_at_least(SignalPolicy::StateOps);
    return DecisionOutcome::go_on();
  }

  DecisionOutcome abort() {
    services_.sink.on_error(fmt::format("DecisionEngine: aborting (belief {:.2f}).", b_));
    return DecisionOutcome::stop(std::string(kAbortedByDecisionEngine));
  }

  Result<DecisionOutcome> hand_over() {
    const TrajectoryEvidence evidence =
        build_trajectory_evidence(state_.trajectory, settings_.evidence_chars, b_);
    // Logged before the error is shown, so a failed write surfaces as an error and not as a
    // handover that left no record.
    if (auto st = services_.sink.log_critical_event(session::SignalHandoverEvent{
            .belief = b_,
            .edited_paths = state_.trajectory.edited_paths,
            .evidence = evidence.text,
            .options = {"retry", "rollback_and_retry", "replan", "abandon"}});
        !st) {
      return fail(std::move(st.error()));
    }
    services_.sink.on_error(
        fmt::format("DecisionEngine: handing over (belief {:.2f}).\n{}", b_, evidence.text));
    return DecisionOutcome::stop(std::string(kSignalHandoverReason));
  }

  const DecisionSettings& settings_;
  DecisionState& state_;
  ReliabilityBelief& belief_;
  // Read once at construction, so notices sent after reset_belief still show the value the
  // decision was based on.
  const double b_;
  std::string_view user_prompt_;
  DecisionServices& services_;
};

}  // namespace

DecisionSettings DecisionSettings::from_config(const config::AgentConfig& config) {
  // Designated initializers must follow the order in which the struct declares its fields.
  return DecisionSettings{.policy = config.signal_policy,
                          .interactive = config.interactive,
                          .inject_threshold = config.belief_inject_threshold,
                          .rollback_threshold = config.belief_rollback_threshold,
                          .abort_threshold = config.belief_abort_threshold,
                          .injection_cooldown = config.injection_cooldown_turns,
                          .evidence_chars = config.trajectory_evidence_chars,
                          .trajectory_window = config.trajectory_window,
                          .recovery_guard_max_blocks = config.recovery_guard_max_blocks,
                          .secrets = config.secrets};
}

DecisionState DecisionState::from_config(const config::AgentConfig& config) {
  DecisionState state;
  state.trajectory = TrajectoryRecord::from_config(config);
  return state;
}

// Assigning a fresh guard state also drops a pending forced injection, which would otherwise fire
// in the next turn.
void DecisionState::reset_turn() {
  decision_cooldown = 0;
  rollbacks_this_turn = 0;
  replan_attempted = false;
  guard = RecoveryGuardState{};
  trajectory.clear();
}

// Returns true for a hard failure or a tool, test or compile error. `problem` is wider: a result
// that succeeded but carries a signal of another kind is marked as a problem in the trajectory,
// yet returns false unless it is hard.
bool record_tool_result(const DecisionSettings& settings, SignalDetectorState& detector,
                        DecisionState& state, ReliabilityBelief* belief, tools::ToolResult& result,
                        std::span<const std::string> edited_paths) {
  if (settings.policy == SignalPolicy::Off) return false;
  // Must come first: the hard and problem flags are worked out from the signals stored here.
  result.signals = detect_tool_signals(detector, result);
  const bool hard = is_hard_failure(result.signals, result.status);
  const bool problem = !result.status.is_succeeded() || !result.signals.empty();
  update_trajectory(state.trajectory, result.name, result.input, trajectory_outcome_label(result),
                    hard, problem, edited_paths, settings.secrets);
  // Without a belief the trajectory is still recorded; only the scoring is skipped.
  if (belief) update_belief(*belief, result.signals);
  if (hard) return true;
  for (const tools::ToolSignal& s : result.signals) {
    if (s.kind == tools::ToolSignalKind::ToolError ||
        s.kind == tools::ToolSignalKind::TestFailure ||
        s.kind == tools::ToolSignalKind::CompileError) {
      return true;
    }
  }
  return false;
}

Result<DecisionOutcome> decide_after_tool_batch(const DecisionSettings& settings,
                                                DecisionState& state, ReliabilityBelief* belief,
                                                std::string_view user_prompt,
                                                DecisionServices& services) {
  if (belief == nullptr || settings.policy == SignalPolicy::Off) return DecisionOutcome::go_on();
  return Step(settings, state, *belief, user_prompt, services).run();
}

}  // namespace vesk::agent
