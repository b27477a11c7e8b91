/*
 * Keeps a turn's tool calls in a bounded ring, with failure tallies and counters beside it, and
 * renders them as a short text within a character budget. update_trajectory does the recording;
 * build_trajectory_evidence only reads, and returns the text with a hash that trajectory_unchanged
 * looks up and record_injected_evidence stores. The ring forgets old calls, while tallies,
 * counters and the record's edited paths last until clear, so the text can name a failure whose
 * call has left the ring. The tool name and the masked argument summary decide whether two calls
 * count as the same.
 */
#include "core/agent/trajectory.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/base/json_writer.h"
#include "core/base/text.h"
#include "core/tools/read_ledger.h"

namespace vesk::agent {
namespace {

void add_unique(std::vector<std::string>& list, const std::string& path) {
  if (std::find(list.begin(), list.end(), path) == list.end()) list.push_back(path);
}

}  // namespace

TrajectoryRecord TrajectoryRecord::from_config(const config::AgentConfig& config) {
  TrajectoryRecord record;
  record.history_limit = std::max<uint64_t>(config.trajectory_window, 24);
  record.evidence_memory = std::max<uint64_t>(config.history_ring_size, 1);
  return record;
}

// Forgetting the injected hashes makes evidence shown in an earlier turn count as new again.
void TrajectoryRecord::clear() {
  recent.clear();
  edited_paths.clear();
  injected_evidence.clear();
  failures.clear();
  hard_failures = 0;
  soft_failures = 0;
}

std::string argument_summary(const std::map<std::string, std::string>& arguments) {
  std::string out = "{";
  bool first = true;
  // The map hands over its keys in order, so equal arguments give equal text, which the run and
  // tally comparisons need.
  for (const auto& [name, value] : arguments) {
    if (!first) out += ',';
    first = false;
    out += json::quote(name);
    out += ':';
    out += json::quote(value);
  }
  out += '}';
  return out;
}

std::string shorten_chars(std::string_view text, size_t n) {
  const std::string_view head = text::prefix_chars(text, n);
  if (head.size() == text.size()) return std::string(text);
  return std::string(head) + "...";
}

std::string trajectory_outcome_label(const tools::ToolResult& result) {
  using State = tools::ToolStatus::State;
  switch (result.status.state) {
    case State::Failed:
      return std::string(tools::failure_kind_name(result.status.failure));
    case State::Interrupted:
      return "Aborted";
    default:
      break;
  }
  // A succeeded call with a signal gets a label here too, and update_trajectory makes a failure
  // tally for any label that is not empty.
  if (!result.signals.empty()) return result.signals.front().message;
  if (result.status.state == State::Blocked) {
    return result.content.substr(0, result.content.find('\n'));
  }
  return {};
}

void update_trajectory(TrajectoryRecord& record, std::string_view tool_name,
                       const std::map<std::string, std::string>& arguments,
                       std::string_view outcome_label, bool hard_failure, bool problem,
                       std::span<const std::string> edited_paths,
                       const base::SecretMask& secrets) {
  // Makes room before the new entry is added at the end. The check for an empty ring stops the
  // loop at a limit of 0, where the size is never below the limit.
  while (!record.recent.empty() && record.recent.size() >= record.history_limit) {
    record.recent.pop_front();
  }
  TrajectoryEntry entry{.tool_name = std::string(tool_name),
                        .argument_summary = secrets.mask(argument_summary(arguments)),
                        .edited_paths = {edited_paths.begin(), edited_paths.end()}};
  for (const std::string& path : entry.edited_paths) add_unique(record.edited_paths, path);
  if (!outcome_label.empty()) {
    FailureTally& tally = record.failures[{entry.tool_name, entry.argument_summary}];
    ++tally.count;
    tally.last_outcome = secrets.mask(outcome_label);
  }
  // A hard failure is counted once, as hard, even when `problem` is set too. The label plays no
  // part, so a failure may be counted without a tally.
  if (hard_failure) {
    ++record.hard_failures;
  } else if (problem) {
    ++record.soft_failures;
  }
  record.recent.push_back(std::move(entry));
}

TrajectoryEvidence build_trajectory_evidence(const TrajectoryRecord& record, uint64_t budget,
                                             double belief) {
  std::vector<std::string> lines{"[trajectory]"};

  // Runs of consecutive identical calls.
  for (size_t i = 0; i < record.recent.size();) {
    // `j` ends one past the run that starts at `i`. For calls A, A, A, B the first round gives j =
    // 3 and a line; the next starts at B and adds none.
    size_t j = i + 1;
    while (j < record.recent.size() && record.recent[j].tool_name == record.recent[i].tool_name &&
           record.recent[j].argument_summary == record.recent[i].argument_summary) {
      ++j;
    }
    if (j - i >= 2) {
      lines.push_back(fmt::format("- {}({}) repeated {} consecutive times",
                                  record.recent[i].tool_name,
                                  shorten_chars(record.recent[i].argument_summary, 80), j - i));
    }
    i = j;
  }

  // The most frequent failures; ties keep the map's (tool, summary) order.
  std::vector<const std::pair<const std::pair<std::string, std::string>, FailureTally>*> tallies;
  for (const auto& item : record.failures) tallies.push_back(&item);
  std::stable_sort(tallies.begin(), tallies.end(),
                   [](const auto* a, const auto* b) { return a->second.count > b->second.count; });
  for (size_t k = 0; k < tallies.size() && k < 4; ++k) {
    const auto& [key, tally] = *tallies[k];
    lines.push_back(fmt::format("- {}({}) failed {} time(s): {}", key.first,
                                shorten_chars(key.second, 60), tally.count,
                                shorten_chars(tally.last_outcome, 120)));
  }

  // A lone header line means no run and no tally was written. The counters are tested as well,
  // since a failure without a label raises one but leaves no line.
  if (record.hard_failures + record.soft_failures == 0 && lines.size() == 1) {
    lines.emplace_back("- no failures recorded");
  }

  const std::string footer =
      fmt::format("[detector] hard failures {}, soft {}; belief {:.2f} (reference only)",
                  record.hard_failures, record.soft_failures, belief);
  const uint64_t footer_cost = text::char_count(footer) + 1;
  // For a budget below the footer's cost the unsigned difference would wrap to a huge number.
  const uint64_t room = budget > footer_cost ? budget - footer_cost : 0;

  std::string body;
  uint64_t used = 0;
  bool first = true;
  for (const std::string& line : lines) {
    used += text::char_count(line) + 1;
    // Stops at the first line that does not fit, even if a later, shorter one would.
    if (used > room) break;
    if (!first) body += '\n';
    first = false;
    body += line;
  }
  // Taken after the cut, so lines dropped for the budget do not count, nor do the failure counters
  // in the footer.
  const uint64_t hash = tools::hash_text(body);
  return TrajectoryEvidence{.text = body + "\n" + footer, .hash = hash};
}

bool trajectory_unchanged(const TrajectoryRecord& record, uint64_t hash) {
  return std::find(record.injected_evidence.begin(), record.injected_evidence.end(), hash) !=
         record.injected_evidence.end();
}

void record_injected_evidence(TrajectoryRecord& record, uint64_t hash) {
  while (!record.injected_evidence.empty() &&
         record.injected_evidence.size() >= record.evidence_memory) {
    record.injected_evidence.pop_front();
  }
  // A hash recorded twice takes two places and pushes older ones out sooner.
  record.injected_evidence.push_back(hash);
}

std::vector<std::string> recent_edited_paths(const TrajectoryRecord& record, size_t n) {
  // Counts entries, not paths, so calls that edited nothing use up places. With 24 entries and n =
  // 6 it starts at 18; an `n` larger than the ring starts at 0 instead of wrapping.
  const size_t start = record.recent.size() > n ? record.recent.size() - n : 0;
  std::vector<std::string> out;
  for (size_t i = start; i < record.recent.size(); ++i) {
    for (const std::string& path : record.recent[i].edited_paths) add_unique(out, path);
  }
  return out;
}

}  // namespace vesk::agent
