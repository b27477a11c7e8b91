/*
 * Drives the decision step with chosen beliefs, failure records and policies, and checks which
 * actions come out. Most cases go through one fixture: it holds a temp file with a rollback
 * baseline, the turn state, a belief, a recording sink and a scripted replanner, and its helpers
 * set the stage before `decide` runs one step. Two cases feed tool results in through
 * `record_tool_result`, so belief and trajectory move together; others write the trajectory
 * directly and set the belief by hand. State and cooldown carry over between steps within a case,
 * so the order of calls matters, and loops over policies reset the turn first.
 */
#include "core/agent/decision.h"

#include <gtest/gtest.h>

#include "core/base/hash.h"
#include "tests/support/agent_fakes.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace vesk::agent {
namespace {

using config::SignalPolicy;
using test_support::RecordingEngineSink;

// Answers every re-plan with a scripted outcome and counts the calls; like the session's
// replanner it marks the turn of `state` when it runs.
struct ScriptedReplanner final : Replanner {
  Result<ReplanOutcome> replan(std::string_view prompt, double) override {
    // The prompt is copied because the view need not outlive the call. The turn is marked before
    // the failure check, so a re-plan that ends in an error has still used up the one allowed per
    // turn.
    prompts.emplace_back(prompt);
    if (state != nullptr) state->replan_attempted = true;
    if (fail) return std::unexpected(Error("replan append failed"));
    return outcome;
  }
  ReplanOutcome outcome{};
  bool fail = false;
  std::vector<std::string> prompts;
  // Null leaves the turn unmarked. Assigning a fresh ScriptedReplanner clears this pointer, so
  // tests that do so set it again.
  DecisionState* state = nullptr;
};

class DecisionTest : public ::testing::Test {
 protected:
  void use_policy(SignalPolicy policy, bool interactive = false) {
    config::AgentConfig config;
    config.signal_policy = policy;
    config.interactive = interactive;
    settings = DecisionSettings::from_config(config);
  }
  // Makes the two weights sum to 1, so their share is the wanted value: 0.43 gives 0.43 / (0.43 +
  // 0.57). A later result would move such light weights far more than it moves the priors.
  void set_belief(double value) {
    belief.pairs.clear();
    belief.alpha = value;
    belief.beta = 1.0 - value;
  }
  // A trajectory with an edit of `edited` followed by a hard failure.
  void edited_then_failed() {
    const std::vector<std::string> paths{file};
    // The first flag marks a hard failure; the second one alone, as in the cooldown test below,
    // counts as a soft one. With both false the edit just supplies a path that a rollback can pick
    // up.
    update_trajectory(state.trajectory, "Edit", {{"path", file}}, "", false, false, paths, base::SecretMask());
    update_trajectory(state.trajectory, "Bash", {{"command", "make"}}, "ProcessFailed", true, true,
                      {}, base::SecretMask());
  }
  // The services are rebuilt on each call from references to the members, so a test may assign a
  // new sink or replanner between two steps.
  Result<DecisionOutcome> decide(bool with_belief = true) {
    DecisionServices services{sink, replanner, rollback};
    return decide_after_tool_batch(settings, state, with_belief ? &belief : nullptr,
                                   "fix the build", services);
  }
  // The file starts as "edited\n", so finding the baseline text means that a rollback wrote it.
  bool restored() const { return test_support::read_file(file) == "original\n"; }

  test_support::TempDir dir{"vesk-decision"};
  const std::string file = (dir.path() / "a.txt").string();
  std::shared_ptr<base::FileOps> ops = base::real_file_ops();
  test_support::MapRollbackBaselines baselines;
  session::PersistenceFaultLatch latch = session::new_persistence_fault_latch();
  std::atomic<uint64_t> restores{0}, changes{0};
  // Points into the members above, which must stay declared before it: members are initialized in
  // declaration order.
  RollbackTarget rollback{.file_ops = ops.get(),
                          .cwd = dir.path(),
                          .baselines = &baselines,
                          .persistence_fault = latch.get(),
                          .rollback_restores = &restores,
                          .file_change_counter = &changes};

  DecisionSettings settings = DecisionSettings::from_config(config::AgentConfig{});
  DecisionState state = DecisionState::from_config(config::AgentConfig{});
  ReliabilityBelief belief = ReliabilityBelief::from_config(config::AgentConfig{});
  RecordingEngineSink sink;
  ScriptedReplanner replanner;

  void SetUp() override {
    replanner.state = &state;
    test_support::write_file(file, "edited\n");
    // The agent wrote "edited\n" last, so a rollback may undo it.
    baselines.map[file] = {
        .tag = "1A2B", .bytes = "original\n", .written_sha256 = hash::sha256_hex("edited\n")};
  }
};

// A Bash result whose call is the same each time, so repeated failures differ in nothing but their
// number.
tools::ToolResult bash_result(bool failed) {
  tools::ToolResult r;
  r.name = "Bash";
  r.input = {{"command", "make"}};
  r.result_kind = tools::ResultKind::Command;
  r.exit_code = failed ? 1 : 0;
  if (failed) {
    r.status = tools::ToolStatus::failed(tools::ToolFailureKind::ProcessFailed);
    r.content = "make: *** [all] Error 1";
  }
  return r;
}

TEST_F(DecisionTest, ScriptedResultsDriveBeliefCooldownAndRollback) {
  SignalDetectorState detector = SignalDetectorState::from_config(config::AgentConfig{});
  tools::ToolResult edit;
  edit.name = "Edit";
  edit.input = {{"path", file}};
  const std::vector<std::string> edited{file};
  EXPECT_FALSE(record_tool_result(settings, detector, state, &belief, edit, edited));
  // The expected values fit priors of 3 to 1: 3/4 at the start, 4/5 after this success, then 4/6
  // after the first failure. Each further failure adds one to the denominator.
  EXPECT_DOUBLE_EQ(belief.value(), 0.8);
  ASSERT_EQ(decide(), DecisionOutcome::go_on());
  EXPECT_TRUE(sink.messages.empty());

  auto fail = bash_result(true);
  EXPECT_TRUE(record_tool_result(settings, detector, state, &belief, fail, {}));
  ASSERT_EQ(fail.signals.size(), 1u);
  EXPECT_EQ(fail.signals[0].kind, tools::ToolSignalKind::ToolFailed);
  EXPECT_DOUBLE_EQ(belief.value(), 4.0 / 6.0);
  // A hard failure and a belief below the inject threshold: evidence only.
  ASSERT_EQ(decide(), DecisionOutcome::go_on());
  ASSERT_EQ(sink.messages.size(), 1u);
  EXPECT_EQ(sink.messages[0],
            "[trajectory]\n"
            "- Bash({\"command\":\"make\"}) failed 1 time(s): ProcessFailed\n"
            "[detector] hard failures 1, soft 0; belief 0.67 (reference only)");
  EXPECT_EQ(sink.notices, std::vector<std::string>{"Injecting trajectory evidence (belief 0.67)"});
  // The injection starts the cooldown at 3, and each of the next three decisions takes one off.
  EXPECT_EQ(state.decision_cooldown, 3u);
  EXPECT_FALSE(state.guard.armed);

  // Three more failures fall during the cooldown: 4/7, 4/8, 4/9.
  for (double expected : {4.0 / 7, 4.0 / 8, 4.0 / 9}) {
    auto again = bash_result(true);
    record_tool_result(settings, detector, state, &belief, again, {});
    EXPECT_DOUBLE_EQ(belief.value(), expected);
    ASSERT_EQ(decide(), DecisionOutcome::go_on());
  }
  EXPECT_EQ(sink.messages.size(), 1u);
  EXPECT_EQ(state.decision_cooldown, 0u);
  // The belief is 4/9, about 0.44, and so already below the rollback threshold of 0.5, but the
  // cooldown held the step back.
  EXPECT_FALSE(restored());

  auto last = bash_result(true);
  record_tool_result(settings, detector, state, &belief, last, {});
  // 4/10: the cooldown has run out, so this step injects the evidence and rolls back as well.
  EXPECT_DOUBLE_EQ(belief.value(), 0.4);
  ASSERT_EQ(decide(), DecisionOutcome::go_on());
  EXPECT_EQ(sink.messages.size(), 2u);
  EXPECT_TRUE(restored());
  EXPECT_EQ(sink.of<session::SignalRollbackEvent>(sink.critical_events).size(), 1u);
  EXPECT_EQ(state.rollbacks_this_turn, 1u);
  EXPECT_TRUE(state.guard.armed);
  EXPECT_EQ(state.decision_cooldown, 3u);
}

// The thresholds are strict: a belief of exactly 0.5 with a failure injects evidence
// without rolling back, and an inject-only step disarms a guard left armed.
TEST_F(DecisionTest, BeliefAtTheRollbackThresholdInjectsOnly) {
  edited_then_failed();
  set_belief(0.5);
  state.guard.armed = true;
  ASSERT_EQ(decide(), DecisionOutcome::go_on());
  EXPECT_EQ(sink.messages.size(), 1u);
  EXPECT_FALSE(restored());
  EXPECT_EQ(state.rollbacks_this_turn, 0u);
  EXPECT_FALSE(state.guard.armed);
  EXPECT_EQ(state.decision_cooldown, 3u);
}

// Only hard failures and the tool-error, test-failure and compile-error signals make a
// problem result; a soft signal alone (an argument error) does not.
TEST_F(DecisionTest, SoftSignalAloneIsNoProblemResult) {
  SignalDetectorState detector = SignalDetectorState::from_config(config::AgentConfig{});
  tools::ToolResult stale;
  stale.name = "Edit";
  stale.input = {{"path", file}};
  stale.status = tools::ToolStatus::failed(tools::ToolFailureKind::StaleTag);
  // The call did fail, yet a stale tag yields an argument error, which raises the soft count and
  // not the hard one.
  EXPECT_FALSE(record_tool_result(settings, detector, state, &belief, stale, {}));
  ASSERT_EQ(stale.signals.size(), 1u);
  EXPECT_EQ(stale.signals[0].kind, tools::ToolSignalKind::ArgumentError);
  EXPECT_EQ(state.trajectory.soft_failures, 1u);
  EXPECT_EQ(state.trajectory.hard_failures, 0u);
}

TEST_F(DecisionTest, PolicyOffDoesNothing) {
  use_policy(SignalPolicy::Off);
  SignalDetectorState detector = SignalDetectorState::from_config(config::AgentConfig{});
  auto fail = bash_result(true);
  EXPECT_FALSE(record_tool_result(settings, detector, state, &belief, fail, {}));
  EXPECT_TRUE(fail.signals.empty());
  EXPECT_TRUE(state.trajectory.recent.empty());
  // Still the prior: with the policy off the failure never reached the belief.
  EXPECT_DOUBLE_EQ(belief.value(), 0.75);
  // Sets up what would otherwise call for action: a failure after an edit, a belief below the
  // abort threshold and a forced guard. The policy outranks them.
  edited_then_failed();
  set_belief(0.1);
  state.guard.forced = true;
  ASSERT_EQ(decide(), DecisionOutcome::go_on());
  EXPECT_TRUE(sink.messages.empty());
  EXPECT_TRUE(sink.errors.empty());
  EXPECT_FALSE(restored());
}

// At 0.43 the belief lies between the abort threshold 0.3 and the rollback threshold 0.5. Evidence
// injects its message but leaves the file and the guard alone, while the other three policies
// restore and arm.
TEST_F(DecisionTest, BelowRollbackThresholdPerPolicy) {
  struct Case {
    SignalPolicy policy;
    bool rolls_back;
    bool arms_guard;
  };
  const Case cases[] = {{SignalPolicy::Evidence, false, false},
                        {SignalPolicy::StateOps, true, true},
                        {SignalPolicy::Restart, true, true},
                        {SignalPolicy::Full, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(config::word(c.policy)));
    // The previous case may have restored the file. Its content must again match the hash in the
    // baseline, or this case would not start from an edit that can be undone.
    test_support::write_file(file, "edited\n");
    // Also clears the cooldown left by the previous injection, which would make this step skip.
    state.reset_turn();
    sink = RecordingEngineSink{};
    use_policy(c.policy);
    edited_then_failed();
    set_belief(0.43);
    ASSERT_EQ(decide(), DecisionOutcome::go_on());
    EXPECT_EQ(sink.messages.size(), 1u);
    EXPECT_EQ(restored(), c.rolls_back);
    EXPECT_EQ(state.guard.armed, c.arms_guard);
    // The counter goes up under Evidence too, where nothing is restored: it counts steps below the
    // threshold, not restored files.
    EXPECT_EQ(state.rollbacks_this_turn, 1u);
    EXPECT_TRUE(replanner.prompts.empty());  // the first rollback step never re-plans
  }
}

// At 0.2 the belief is below the abort threshold. Restart and Full first ask for a re-plan unless
// the session is interactive; a plan lets the turn go on. Without one, Full hands over and the
// other policies abort.
TEST_F(DecisionTest, BelowAbortThresholdPerPolicy) {
  struct Case {
    SignalPolicy policy;
    bool interactive;
    // What the replanner would answer. The interactive rows carry a plan to show that it is not
    // even asked for.
    std::optional<std::string> plan;
    std::string_view stop;  // empty: the turn goes on
    size_t replans;
  };
  const Case cases[] = {
      {SignalPolicy::Evidence, false, std::nullopt, kAbortedByDecisionEngine, 0},
      {SignalPolicy::StateOps, false, std::nullopt, kAbortedByDecisionEngine, 0},
      {SignalPolicy::Restart, false, std::nullopt, kAbortedByDecisionEngine, 1},
      {SignalPolicy::Full, false, std::nullopt, kSignalHandoverReason, 1},
      {SignalPolicy::Full, true, "plan", kSignalHandoverReason, 0},
      {SignalPolicy::Restart, true, "plan", kAbortedByDecisionEngine, 0},
      {SignalPolicy::Restart, false, "plan", "", 1},
      {SignalPolicy::Full, false, "plan", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(config::word(c.policy)) + (c.interactive ? " interactive" : "") +
                 (c.plan ? " with plan" : ""));
    state.reset_turn();
    sink = RecordingEngineSink{};
    replanner = ScriptedReplanner{};
    replanner.state = &state;
    replanner.outcome = ReplanOutcome{.attempted = true, .plan = c.plan};
    use_policy(c.policy, c.interactive);
    edited_then_failed();
    // A running cooldown must not delay this branch: the step acts at once and leaves the counter
    // at 0.
    state.decision_cooldown = 2;
    set_belief(0.2);
    auto outcome = decide();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->stopped, !c.stop.empty());
    EXPECT_EQ(outcome->reason, c.stop);
    EXPECT_EQ(replanner.prompts.size(), c.replans);
    EXPECT_EQ(state.decision_cooldown, 0u);
    // Evidence is not injected on this path. It goes into the re-plan prompt or the handover, and
    // a revised plan is appended by the replanner itself.
    EXPECT_TRUE(sink.messages.empty());
    if (c.stop == kAbortedByDecisionEngine) {
      EXPECT_EQ(sink.errors, std::vector<std::string>{"DecisionEngine: aborting (belief 0.20)."});
      EXPECT_TRUE(sink.critical_events.empty());
    } else if (c.stop == kSignalHandoverReason) {
      const auto handover = sink.of<session::SignalHandoverEvent>(sink.critical_events);
      ASSERT_EQ(handover.size(), 1u);
      EXPECT_DOUBLE_EQ(handover[0].belief, 0.2);
      EXPECT_EQ(handover[0].edited_paths, std::vector<std::string>{file});
      EXPECT_EQ(handover[0].options,
                (std::vector<std::string>{"retry", "rollback_and_retry", "replan", "abandon"}));
      EXPECT_EQ(sink.errors, std::vector<std::string>{"DecisionEngine: handing over (belief "
                                                      "0.20).\n" +
                                                      handover[0].evidence});
    } else {
      // A plan resets the belief. Left at 0.2, it would send the next decision straight back below
      // the abort threshold.
      EXPECT_DOUBLE_EQ(belief.value(), 0.75);  // back to the priors
      EXPECT_EQ(sink.notices,
                std::vector<std::string>{"DecisionEngine: belief 0.20 — retrying with a fresh "
                                         "replan instead of handing over"});
      EXPECT_TRUE(state.replan_attempted);
    }
  }
}

TEST_F(DecisionTest, ReplanPromptCarriesGoalFilesAndEvidence) {
  use_policy(SignalPolicy::Restart);
  replanner.outcome = ReplanOutcome{.attempted = true, .plan = std::nullopt};  // it failed
  edited_then_failed();
  set_belief(0.2);
  // No plan came back, so the belief is not reset and the second call below meets the same low
  // value.
  ASSERT_TRUE(decide());
  ASSERT_EQ(replanner.prompts.size(), 1u);
  EXPECT_EQ(replanner.prompts[0],
            "You are re-planning for a parent coding agent that is stuck in a failure loop.\n"
            "Original user goal: fix the build\nFiles edited this turn: " +
                file +
                "\nFailure evidence:\n[trajectory]\n"
                "- Bash({\"command\":\"make\"}) failed 1 time(s): ProcessFailed\n"
                "[detector] hard failures 1, soft 0; belief 0.20 (reference only)\n"
                "Produce a short revised plan: diagnose the most likely root cause, then list "
                "the next 3 concrete verification-first steps. Output the plan only; do not "
                "continue the parent's work.");
  // One re-plan per turn: the next fall below the threshold aborts at once.
  ASSERT_TRUE(decide());
  EXPECT_EQ(replanner.prompts.size(), 1u);
}

// The first step rolls back and arms the guard. The second asks for a re-plan under Restart, and
// the plan clears the guard. By the third the turn's re-plan is spent, so the step arms the guard
// again.
TEST_F(DecisionTest, SecondRollbackStepReplansUnderRestartOnly) {
  for (SignalPolicy policy : {SignalPolicy::StateOps, SignalPolicy::Restart}) {
    SCOPED_TRACE(std::string(config::word(policy)));
    state.reset_turn();
    replanner = ScriptedReplanner{};
    replanner.state = &state;
    replanner.outcome = ReplanOutcome{.attempted = true, .plan = "plan"};
    use_policy(policy);
    edited_then_failed();
    for (int step = 0; step < 3; ++step) {
      // Set anew for each step, since a plan puts the belief back to 0.75, where no rollback step
      // would follow.
      set_belief(0.4);
      state.decision_cooldown = 0;
      ASSERT_TRUE(decide());
    }
    // The step that re-planned is counted as well.
    EXPECT_EQ(state.rollbacks_this_turn, 3u);
    if (policy == SignalPolicy::StateOps) {
      EXPECT_TRUE(replanner.prompts.empty());
      EXPECT_TRUE(state.guard.armed);
    } else {
      // Re-planned once at the second step; the third arms the guard again.
      EXPECT_EQ(replanner.prompts.size(), 1u);
      EXPECT_TRUE(state.guard.armed);
    }
  }
  // A plan at the second step leaves the guard clear and the belief at its priors.
  state.reset_turn();
  // The policy is still Restart here, from the last round of the loop.
  replanner = ScriptedReplanner{};
  replanner.state = &state;
  replanner.outcome = ReplanOutcome{.attempted = true, .plan = "plan"};
  edited_then_failed();
  set_belief(0.4);
  ASSERT_TRUE(decide());
  set_belief(0.4);
  state.decision_cooldown = 0;
  ASSERT_TRUE(decide());
  EXPECT_FALSE(state.guard.armed);
  EXPECT_DOUBLE_EQ(belief.value(), 0.75);
}

TEST_F(DecisionTest, InjectionCooldownAndUnchangedEvidence) {
  update_trajectory(state.trajectory, "Read", {{"path", "x"}}, "", false, true, {}, base::SecretMask());
  set_belief(0.6);
  ASSERT_TRUE(decide());
  // 0.6 is below the inject threshold of 0.7, but a low belief alone is not enough. The second
  // soft failure tips it at the same belief.
  EXPECT_TRUE(sink.messages.empty());  // one soft failure at 0.6: nothing
  update_trajectory(state.trajectory, "Read", {{"path", "x"}}, "", false, true, {}, base::SecretMask());
  ASSERT_TRUE(decide());
  ASSERT_EQ(sink.messages.size(), 1u);
  // Uses up the cooldown of 3. The fourth decision injects again, and with nothing recorded in
  // between the message says so instead of repeating the evidence.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(decide());
  EXPECT_EQ(sink.messages.size(), 1u);
  ASSERT_TRUE(decide());
  ASSERT_EQ(sink.messages.size(), 2u);
  EXPECT_EQ(sink.messages[1],
            "[trajectory]\n- no new evidence since the last injection\n"
            "[detector] belief 0.60 (reference only)");
}

// The belief stays at its prior of 0.75, above the thresholds, so the forced flag alone causes the
// rollback.
TEST_F(DecisionTest, ForcedByGuardRollsBackWhateverTheBelief) {
  edited_then_failed();
  state.guard.forced = true;
  state.decision_cooldown = 2;
  ASSERT_EQ(decide(/*with_belief=*/false), DecisionOutcome::go_on());  // no belief lent
  // Without a belief the step does nothing and leaves the flag set, which is why the next call can
  // still act on it.
  EXPECT_FALSE(restored());
  ASSERT_EQ(decide(), DecisionOutcome::go_on());
  EXPECT_TRUE(restored());
  EXPECT_FALSE(state.guard.forced);
  EXPECT_TRUE(state.guard.armed);
  // A forced rollback neither waits for the cooldown nor counts it down or restarts it.
  EXPECT_EQ(state.decision_cooldown, 2u);
  EXPECT_EQ(sink.messages.size(), 1u);
}

TEST_F(DecisionTest, WriteFailuresFailTheTurn) {
  edited_then_failed();
  set_belief(0.4);
  sink.fail_append = "disk full";
  auto appended = decide();
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().message(), "disk full");

  sink = RecordingEngineSink{};
  sink.fail_critical = "event log closed";
  set_belief(0.1);
  use_policy(SignalPolicy::Full, /*interactive=*/true);
  auto handed = decide();
  ASSERT_FALSE(handed);
  EXPECT_EQ(handed.error().message(), "event log closed");
  // The handover event is written before the user sees anything, so a failed write leaves no
  // handover message on screen.
  EXPECT_TRUE(sink.errors.empty());

  state.reset_turn();
  use_policy(SignalPolicy::Full);
  replanner.fail = true;
  // The sink still refuses critical events, yet the replanner's error is the one returned: the
  // step ends there and does not fall back to a handover.
  auto replanned = decide();
  ASSERT_FALSE(replanned);
  EXPECT_EQ(replanned.error().message(), "replan append failed");
}

TEST_F(DecisionTest, UnavailableReplannerFallsBackToHandover) {
  UnavailableReplanner unavailable;
  DecisionServices services{sink, unavailable, rollback};
  edited_then_failed();
  set_belief(0.2);
  auto outcome = decide_after_tool_batch(settings, state, &belief, "goal", services);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->reason, kSignalHandoverReason);
  // This replanner never marks the turn, and the engine does not do so on its behalf.
  EXPECT_FALSE(state.replan_attempted);
}

}  // namespace
}  // namespace vesk::agent
