/*
 * Checks the guard that, while armed, lets a model response through only if its first tool call is
 * an approved inspection, together with the check for focused verification commands and the text
 * of the replanning prompt. The fixture holds the guard's inputs as members, and a test adjusts
 * state, providers or env before it calls guard() or is_approved_inspection(). Each guard() call
 * updates the shared state and may add to the shared sink, so a result depends on the calls made
 * earlier in the same test. The last two suites call free functions and need no fixture.
 */
#include "core/agent/recovery.h"

#include <gtest/gtest.h>

#include "core/llm/tool_calls.h"
#include "core/resources/builtin_handlers.h"
#include "tests/support/agent_fakes.h"
#include "tests/support/results.h"

namespace vesk::agent {
namespace {

using test_support::RecordingEngineSink;

// The providers of the default surface, in capability order.
std::vector<InspectionProvider> default_providers() {
  return {
      {"Read", InspectionCondition::FilesystemPath, InspectionCapability::PathRead},
      {"Grep", InspectionCondition::FilesystemPath, InspectionCapability::ContentSearch},
      {"Glob", InspectionCondition::FilesystemPath, InspectionCapability::PathDiscovery},
      {"Read", InspectionCondition::RegisteredResource, InspectionCapability::ResourceRead},
      {"Grep", InspectionCondition::RegisteredResource, InspectionCapability::ResourceSearch},
      {"Bash", InspectionCondition::FocusedVerificationCommand,
       InspectionCapability::FocusedVerificationExec},
  };
}

llm::ToolCall call(std::string_view name, std::string_view id, std::string_view args) {
  auto c = llm::build_tool_call(name, id, args);
  // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void. Only the
  // building of the call is checked here: {"path":7} passes and is left for the guard to refuse.
  EXPECT_TRUE(c) << args;
  return test_support::value_of(std::move(c));
}

// Tool names appear once each and in alphabetical order, not in provider order: Read, Grep, Glob,
// Read, Grep, Bash becomes Bash, Glob, Grep, Read.
constexpr std::string_view kDefaultRefusal =
    "SIGNAL_RECOVERY guard: this call was not executed because it does not satisfy an approved "
    "first-step inspection. Use one of: Bash, Glob, Grep, Read.";

class RecoveryGuardTest : public ::testing::Test {
 protected:
  // The limit is fixed at 3 refused responses. A second call within a test continues from the
  // armed flag and block count that the first one left in state.
  RecoveryGuardOutcome guard(const std::vector<llm::ToolCall>& calls) {
    return apply_recovery_guard(state, 3, providers, env, calls, sink);
  }

  tools::ResourceRegistry registry = resources::register_builtin_resource_handlers();
  // env points at registry, which is declared before it and therefore destroyed after it. The
  // admission check turns down a command with "sudo" anywhere in it.
  InspectionEnvironment env{
      .backend = tools::FilesystemBackend::Local,
      .resources = &registry,
      .command_admitted =
          [](std::string_view c) { return c.find("sudo") == std::string_view::npos; },
      .parse_path_selector = {}};
  std::vector<InspectionProvider> providers = default_providers();
  RecoveryGuardState state{.armed = true};
  RecordingEngineSink sink;
};

TEST_F(RecoveryGuardTest, DisarmedAdmitsEverything) {
  state.armed = false;
  // An armed guard would refuse this Edit, so its admission shows that the flag decides before the
  // calls are looked at.
  const auto out = guard({call("Edit", "e1", "{}")});
  EXPECT_EQ(out.admitted.size(), 1u);
  EXPECT_TRUE(out.refused.empty());
  EXPECT_TRUE(sink.events.empty());
}

TEST_F(RecoveryGuardTest, ApprovedFirstCallDisarmsAndAdmitsTheResponse) {
  // Only the first call has to be an inspection: the Edit behind the Read is admitted with it.
  const auto out = guard({call("Read", "r1", R"({"path":"src/lib.rs"})"),
                          call("Edit", "e1", R"({"path":"src/lib.rs"})")});
  EXPECT_EQ(out.admitted.size(), 2u);
  EXPECT_TRUE(out.refused.empty());
  EXPECT_FALSE(state.armed);
  EXPECT_TRUE(sink.events.empty());
}

TEST_F(RecoveryGuardTest, RefusesUntilTheLimitThenGivesWay) {
  // The Read would be approved on its own, but it comes second, so the Edit in front of it gets
  // both calls refused.
  const std::vector<llm::ToolCall> response{call("Edit", "e1", R"({"path":"a"})"),
                                            call("Read", "r1", R"({"path":"a"})")};
  for (uint64_t n = 1; n <= 3; ++n) {
    const auto out = guard(response);
    EXPECT_TRUE(out.admitted.empty());
    ASSERT_EQ(out.refused.size(), 2u);
    EXPECT_EQ(out.refused[1].tool_use_id, "r1");
    EXPECT_EQ(out.refused[1].name, "Read");
    for (const tools::ToolResult& r : out.refused) {
      EXPECT_EQ(r.content, kDefaultRefusal);
      EXPECT_EQ(r.status, tools::ToolStatus::blocked(tools::ToolBlockReason::RecoveryGuard));
      EXPECT_EQ(r.result_kind, tools::ResultKind::Control);
      // The refused call's own arguments: the trajectory tells different calls apart.
      EXPECT_EQ(r.input, (std::map<std::string, std::string>{{"path", "a"}}));
    }
    EXPECT_TRUE(state.armed);
    EXPECT_EQ(state.blocks, n);
  }
  // Three blocks have used up the limit, so the same response passes on the fourth try, and forced
  // records that no inspection earned it.
  const auto bypass = guard(response);
  EXPECT_EQ(bypass.admitted.size(), 2u);
  EXPECT_TRUE(bypass.refused.empty());
  EXPECT_FALSE(state.armed);
  EXPECT_TRUE(state.forced);

  // Events are counted per response, not per refused call: three blocks of two calls each and one
  // bypass give 4 events.
  const auto events = sink.of<session::SignalRecoveryGuardEvent>(sink.events);
  ASSERT_EQ(events.size(), 4u);
  // The event names the first call, the one that failed the check, and repeats the text given to
  // the model.
  EXPECT_EQ(events[0], (session::SignalRecoveryGuardEvent{.action = "blocked_non_inspection",
                                                          .tool = "Edit",
                                                          .tool_use_id = "e1",
                                                          .reason = std::string(kDefaultRefusal),
                                                          .guard_blocks = 1}));
  EXPECT_EQ(events[3].action, "bypassed_max_blocks");
  // The bypass is not itself a block, so the count stays at 3.
  EXPECT_EQ(events[3].guard_blocks, 3u);
  EXPECT_TRUE(sink.critical_events.empty());
}

TEST_F(RecoveryGuardTest, NoProviderMessage) {
  providers.clear();
  const auto out = guard({call("Read", "r1", R"({"path":"a"})")});
  ASSERT_EQ(out.refused.size(), 1u);
  EXPECT_EQ(out.refused[0].content,
            "SIGNAL_RECOVERY guard: no tool call is allowed because no active inspection provider "
            "is available. Report the limitation and stop the turn.");
}

TEST_F(RecoveryGuardTest, ApprovalByCondition) {
  struct Case {
    std::string_view tool, args;
    bool approved;
  };
  const Case cases[] = {
      {"Read", R"({"path":"src/lib.rs"})", true},
      {"Read", R"({"path":"skill://x"})", true},  // ResourceRead
      {"Read", R"({"path":"foo://x"})", false},   // unknown scheme
      {"Read", R"({"path":7})", false},           // not a text
      {"Read", "{}", false},
      {"Grep", R"({"pattern":"x","path":"skill://x"})", true},  // ResourceSearch
      {"Grep", R"({"pattern":"x","path":"foo://x"})", false},
      {"Grep", R"({"pattern":"x"})", true},  // the path counts as "."
      {"Glob", R"({"pattern":"*.rs","path":"src"})", true},
      {"Bash", R"({"command":"cargo test --workspace"})", true},
      {"Bash", R"({"command":"sudo cargo test"})", false},  // refused by the safety policy
      {"Bash", R"({"command":"ls"})", false},
      {"Edit", R"({"path":"a"})", false},
  };
  for (const Case& c : cases) {
    // Needed for each case: an approved call disarms the guard and would let every later case
    // through, while refusals would add up to the limit.
    state = RecoveryGuardState{.armed = true};
    const auto out = guard({call(c.tool, "id", c.args)});
    EXPECT_EQ(out.refused.empty(), c.approved) << c.tool << " " << c.args;
  }
}

TEST_F(RecoveryGuardTest, LocalConditionsFollowBackendAndRawSelector) {
  const InspectionProvider local{"Read", InspectionCondition::LocalPath,
                                 InspectionCapability::PathRead};
  const InspectionProvider non_raw{"Read", InspectionCondition::LocalNonRawPath,
                                   InspectionCapability::PathRead};
  const auto plain = call("Read", "r", R"({"path":"a.txt"})");
  const auto raw = call("Read", "r", R"({"path":"a.txt:raw"})");
  // The ":raw" suffix is recognised although no selector parser is set yet. It only matters to the
  // LocalNonRawPath condition.
  EXPECT_TRUE(is_approved_inspection(local, raw, env));
  EXPECT_FALSE(is_approved_inspection(non_raw, raw, env));
  EXPECT_TRUE(is_approved_inspection(non_raw, plain, env));
  env.backend = tools::FilesystemBackend::ReadOnlyVfs;
  EXPECT_FALSE(is_approved_inspection(local, plain, env));
  // A malformed selector fails the condition.
  env.parse_path_selector = [](std::string_view) -> Result<SelectedPath> {
    // The parser fails for whatever it is given, so even the plain a.txt, approved above, is now
    // refused.
    return std::unexpected(Error("Error: line selectors are 1-indexed; got 0"));
  };
  const InspectionProvider any_fs{"Read", InspectionCondition::FilesystemPath,
                                  InspectionCapability::PathRead};
  EXPECT_FALSE(is_approved_inspection(any_fs, plain, env));
}

TEST(FocusedVerificationCommand, Forms) {
  const auto admit = [](std::string_view) { return true; };
  // Surrounding blanks are accepted, and so is a bare "ruff", while "make" needs a target.
  for (std::string_view ok :
       {"cargo test --workspace", "npm run lint", "go test ./...", "make Check",
        "  pytest -q tests  ", "git status", "yarn test", "ruff"}) {
    EXPECT_TRUE(is_focused_verification_command(ok, admit)) << ok;
  }
  // Shell operators disqualify a command that would otherwise pass, also without blanks around
  // them, as in "pytest|tee log". The rest lack a script or target, or name a subcommand that does
  // not verify anything.
  for (std::string_view no :
       {"cargo test && rm x", "npm run dev", "make", "echo ok", "git push", "pytest > out.txt",
        "cargo test; ls", "cargo test $(x)", "cargo test `x`", "npm run", "", "go build",
        "git diff | sh", "pytest|tee log"}) {
    EXPECT_FALSE(is_focused_verification_command(no, admit)) << no;
  }
  EXPECT_FALSE(is_focused_verification_command("pytest", [](std::string_view) { return false; }));
  // A missing admission function counts as a refusal, not as consent.
  EXPECT_FALSE(is_focused_verification_command("pytest", {}));
}

TEST(ReplanPrompt, WithoutEditedFiles) {
  // A fresh record has no edits and no failures, so the prompt must fill both places with "(none)"
  // and "no failures recorded" and not leave them blank.
  const auto record = TrajectoryRecord::from_config(config::AgentConfig{});
  EXPECT_EQ(build_replan_prompt(record, 4000, 0.25, "goal"),
            "You are re-planning for a parent coding agent that is stuck in a failure loop.\n"
            "Original user goal: goal\nFiles edited this turn: (none)\nFailure evidence:\n"
            "[trajectory]\n- no failures recorded\n"
            "[detector] hard failures 0, soft 0; belief 0.25 (reference only)\n"
            "Produce a short revised plan: diagnose the most likely root cause, then list the "
            "next 3 concrete verification-first steps. Output the plan only; do not continue the "
            "parent's work.");
}

}  // namespace
}  // namespace vesk::agent
