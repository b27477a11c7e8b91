// The trajectory record: the agent's short memory of what its tool calls did within
// the current turn (which calls with which arguments, which files they edited, which
// failed and how often), and the evidence text built from it that the decision engine
// injects into the conversation so the model can see its own loop. The record also
// remembers which evidence it already injected, so the same evidence is not repeated.
//
// One record per agent; only the agent's turn task touches it, so it has no lock.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/redact.h"
#include "core/config/agent_config.h"
#include "core/tools/result.h"

namespace vesk::agent {

struct TrajectoryEntry {
  std::string tool_name{};
  std::string argument_summary{};
  std::vector<std::string> edited_paths{};
};

struct FailureTally {
  uint32_t count = 0;
  std::string last_outcome{};
};

struct TrajectoryRecord {
  std::deque<TrajectoryEntry> recent{};      // oldest first, at most history_limit
  std::vector<std::string> edited_paths{};   // first appearance order, each once
  std::deque<uint64_t> injected_evidence{};  // oldest first, at most evidence_memory
  std::map<std::pair<std::string, std::string>, FailureTally> failures{};  // (tool, summary)
  uint32_t hard_failures = 0;
  uint32_t soft_failures = 0;
  uint64_t history_limit = 24;
  uint64_t evidence_memory = 6;

  // An empty record: a ring of the larger of the edit-loop window and 24 entries, and
  // an evidence memory of `history_ring_size` hashes (at least 1).
  static TrajectoryRecord from_config(const config::AgentConfig& config);
  // Empties everything but the two limits (at the start of every turn).
  void clear();
};

// An argument map as compact JSON: keys in ascending order, name and text as JSON
// strings; "{}" without arguments.
std::string argument_summary(const std::map<std::string, std::string>& arguments);

// The first `n` characters of `text`, followed by "..." when it had more.
std::string shorten_chars(std::string_view text, size_t n);

// The label the trajectory keeps for a result: the failure kind's name for a failed
// call, "Aborted" for an interrupted one, else the first signal's message, else the
// text before the first line feed of a blocked call's content, else empty.
std::string trajectory_outcome_label(const tools::ToolResult& result);

// Records one result: its call in the ring, its edited paths, a failure tally when
// `outcome_label` is not empty, and one hard or soft failure. The arguments and the
// label are kept with `secrets` masked, so the evidence's cuts never part a key.
void update_trajectory(TrajectoryRecord& record, std::string_view tool_name,
                       const std::map<std::string, std::string>& arguments,
                       std::string_view outcome_label, bool hard_failure, bool problem,
                       std::span<const std::string> edited_paths,
                       const base::SecretMask& secrets);

struct TrajectoryEvidence {
  std::string text{};
  uint64_t hash = 0;  // of the body only, so the belief in the footer does not count
};

// The evidence text for `belief`, at most `budget` characters of body lines plus the
// footer.
TrajectoryEvidence build_trajectory_evidence(const TrajectoryRecord& record, uint64_t budget,
                                             double belief);

// Whether evidence with this hash was already injected (within the evidence memory).
bool trajectory_unchanged(const TrajectoryRecord& record, uint64_t hash);
// Remembers the hash of injected evidence, forgetting the oldest beyond the memory.
void record_injected_evidence(TrajectoryRecord& record, uint64_t hash);

// The edited paths of the last `n` entries, oldest entry first, each path once.
std::vector<std::string> recent_edited_paths(const TrajectoryRecord& record, size_t n);

}  // namespace vesk::agent
