/*
 * Drives the trajectory record through two helpers, one that makes a record from default settings
 * and one that records a call with no secrets to mask, and compares the evidence text whole.
 * Labels and failure flags are passed by hand, so the tests fix how the record counts and tallies,
 * apart from how a result is judged. The expected texts depend on line order, counts and the two
 * decimals of the belief.
 */
#include "core/agent/trajectory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesk::agent {
namespace {

using Args = std::map<std::string, std::string>;

TrajectoryRecord fresh() { return TrajectoryRecord::from_config(config::AgentConfig{}); }

// The defaults describe an uneventful call: the empty label makes no tally and neither counter
// moves.
void call(TrajectoryRecord& r, std::string_view tool, const Args& args, std::string_view label = "",
          bool hard = false, bool problem = false, std::vector<std::string> paths = {}) {
  update_trajectory(r, tool, args, label, hard, problem, paths, base::SecretMask());
}

TEST(Trajectory, ArgumentSummaryAndShortening) {
  EXPECT_EQ(argument_summary({}), "{}");
  EXPECT_EQ(argument_summary({{"path", "a\"b"}, {"command", "ls"}}),
            R"({"command":"ls","path":"a\"b"})");
  // Characters are counted, not bytes: the accented letter takes two bytes in UTF-8 but one of the
  // three places.
  EXPECT_EQ(shorten_chars("héllo", 3), "hél...");
  EXPECT_EQ(shorten_chars("abc", 3), "abc");
}

TEST(Trajectory, CleanTurnEvidence) {
  const auto r = fresh();
  EXPECT_EQ(build_trajectory_evidence(r, 4000, 0.75).text,
            "[trajectory]\n- no failures recorded\n"
            "[detector] hard failures 0, soft 0; belief 0.75 (reference only)");
}

TEST(Trajectory, RepeatedRunsAndFailureLines) {
  auto r = fresh();
  for (int i = 0; i < 3; ++i) call(r, "Bash", {{"command", "make test"}});
  call(r, "Read", {{"path", "a"}});
  call(r, "Grep", {{"pattern", "x"}});
  call(r, "Read", {{"path", "a"}});  // the same call, but not consecutive
  // Five failing calls with counts 3, 1, 2, 2, 5.
  const std::pair<std::string, int> failing[] = {
      {"t3", 3}, {"t1", 1}, {"t2b", 2}, {"t2a", 2}, {"t5", 5}};
  // Adds 13 entries to the 6 above, 19 in all, so none leaves the ring of 24.
  for (const auto& [tool, n] : failing) {
    for (int i = 0; i < n; ++i) call(r, tool, {}, "Unknown", false, true);
  }
  // The run lines follow the order of the calls. The failure lines go by count, with t2a before
  // t2b by name, and stop at four, so t1 with its single failure appears in neither group.
  const auto evidence = build_trajectory_evidence(r, 4000, 0.5);
  EXPECT_EQ(evidence.text,
            "[trajectory]\n"
            "- Bash({\"command\":\"make test\"}) repeated 3 consecutive times\n"
            "- t3({}) repeated 3 consecutive times\n"
            "- t2b({}) repeated 2 consecutive times\n"
            "- t2a({}) repeated 2 consecutive times\n"
            "- t5({}) repeated 5 consecutive times\n"
            "- t5({}) failed 5 time(s): Unknown\n"
            "- t3({}) failed 3 time(s): Unknown\n"
            "- t2a({}) failed 2 time(s): Unknown\n"
            "- t2b({}) failed 2 time(s): Unknown\n"
            "[detector] hard failures 0, soft 13; belief 0.50 (reference only)");
}

TEST(Trajectory, CountsAndTallies) {
  auto r = fresh();
  // Empty label, problem set: soft failure, no tally.
  call(r, "Edit", {{"path", "x"}}, "", false, true);
  EXPECT_EQ(r.soft_failures, 1u);
  EXPECT_TRUE(r.failures.empty());
  call(r, "Bash", {{"command", "cargo test"}}, "Test failure", true, true);
  EXPECT_EQ(r.hard_failures, 1u);
  EXPECT_EQ(r.soft_failures, 1u);
  EXPECT_EQ(build_trajectory_evidence(r, 4000, 0.2).text,
            "[trajectory]\n"
            "- Bash({\"command\":\"cargo test\"}) failed 1 time(s): Test failure\n"
            "[detector] hard failures 1, soft 1; belief 0.20 (reference only)");
}

TEST(Trajectory, BudgetKeepsLeadingLinesOnly) {
  auto r = fresh();
  call(r, "Bash", {{"command", "x"}}, "Timeout", true, true);
  // All ASCII, so size() equals the character count in which the budget is measured.
  const std::string footer = "[detector] hard failures 1, soft 0; belief 0.75 (reference only)";
  // Smaller than the footer: no line at all.
  EXPECT_EQ(build_trajectory_evidence(r, 10, 0.75).text, "\n" + footer);
  // Room for the header line exactly ("[trajectory]" is 12 characters, plus 1).
  EXPECT_EQ(build_trajectory_evidence(r, footer.size() + 1 + 13, 0.75).text,
            "[trajectory]\n" + footer);
  // One less than the header line's cost of 13, so the body stays empty and the text starts with
  // the line feed before the footer.
  EXPECT_EQ(build_trajectory_evidence(r, footer.size() + 1 + 12, 0.75).text, "\n" + footer);
}

TEST(Trajectory, InjectedEvidenceMemory) {
  auto r = fresh();
  call(r, "Bash", {}, "Timeout", true, true);
  const auto a = build_trajectory_evidence(r, 4000, 0.4);
  const auto b = build_trajectory_evidence(r, 4000, 0.1);
  EXPECT_NE(a.text, b.text);
  EXPECT_EQ(a.hash, b.hash);  // the belief is not part of the hash
  record_injected_evidence(r, a.hash);
  EXPECT_TRUE(trajectory_unchanged(r, b.hash));

  auto m = fresh();
  // Six hashes fill the default memory, so the seventh drops the oldest, 1, while 2 is still
  // known.
  for (uint64_t h = 1; h <= 6; ++h) record_injected_evidence(m, h);
  EXPECT_TRUE(trajectory_unchanged(m, 1));
  record_injected_evidence(m, 7);
  EXPECT_FALSE(trajectory_unchanged(m, 1));
  EXPECT_TRUE(trajectory_unchanged(m, 2));
}

TEST(Trajectory, RecentEditedPathsAndRing) {
  auto r = fresh();
  call(r, "Edit", {}, "", false, false, {"a"});
  call(r, "Edit", {}, "", false, false, {"b", "a"});
  call(r, "Write", {}, "", false, false, {"c"});
  // Fewer entries than asked for, so all three are read; "a" comes back once although two calls
  // edited it.
  EXPECT_EQ(recent_edited_paths(r, 6), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(recent_edited_paths(r, 1), (std::vector<std::string>{"c"}));
  // Of 33 calls the ring keeps the last 24, which are reads, so the edits are gone from it while
  // the record's own path list still has them.
  for (int i = 0; i < 30; ++i) call(r, "Read", {});
  EXPECT_EQ(r.recent.size(), 24u);
  EXPECT_TRUE(recent_edited_paths(r, 6).empty());
  EXPECT_EQ(r.edited_paths, (std::vector<std::string>{"a", "b", "c"}));
  r.clear();
  EXPECT_TRUE(r.recent.empty());
  EXPECT_TRUE(r.edited_paths.empty());
  EXPECT_EQ(r.history_limit, 24u);
}

TEST(Trajectory, OutcomeLabelOfAResult) {
  tools::ToolResult r;
  r.content = "refused\nmore";
  // A result that is not failed, interrupted or blocked and has no signals gives no label,
  // whatever its content.
  EXPECT_EQ(trajectory_outcome_label(r), "");
  r.status = tools::ToolStatus::blocked(tools::ToolBlockReason::StormBreaker);
  EXPECT_EQ(trajectory_outcome_label(r), "refused");
  r.signals.push_back({.message = "blocked by StormBreaker"});
  EXPECT_EQ(trajectory_outcome_label(r), "blocked by StormBreaker");
  // The signal is still in the list, but the failed state is looked at first.
  r.status = tools::ToolStatus::failed(tools::ToolFailureKind::StaleTag);
  EXPECT_EQ(trajectory_outcome_label(r), "StaleTag");
  r.status = tools::ToolStatus::interrupted();
  EXPECT_EQ(trajectory_outcome_label(r), "Aborted");
}

}  // namespace
}  // namespace vesk::agent
