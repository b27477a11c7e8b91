/*
 * Runs one Edit call in two phases, so that a problem found in one section is reported before a
 * file is written. run_hashline_edit parses the input into sections, takes the file-state lock and
 * has HashlineCall::plan turn each section into a PlannedChange: it finds the file, matches the
 * section's tag to a snapshot, moves stale line numbers where that can be proved, and applies the
 * operations in memory. The diffs are then computed with the lock released, and
 * HashlineCall::commit writes the changes in section order, stopping at the first failure. The
 * call's registers pass from section to section while planning; the session's copy follows after
 * each committed change.
 */
#include "core/tools/hashline_engine.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/fileops.h"
#include "core/base/json_fields.h"
#include "core/base/text.h"
#include "core/tools/atomic_write.h"
#include "core/tools/masked_write_back.h"
#include "core/tools/diff.h"
#include "core/tools/edit_source.h"
#include "core/tools/file_state.h"
#include "core/tools/hashline.h"
#include "core/tools/hashline_apply.h"
#include "core/tools/hashline_locate.h"
#include "core/tools/path_target.h"
#include "core/tools/replace_match.h"
#include "core/tools/snapshot.h"
#include "core/tools/text_stream.h"

namespace vesk::tools {
namespace {

namespace fs = std::filesystem;

// Bounds of the refusal diagnostics.
constexpr size_t kMaxContextRows = 40;
// Serves two purposes: it cuts the rows of the anchor context, and in check_seen_lines a longer
// line keeps the refusal from marking its lines as seen.
constexpr size_t kMaxDiagnosticLineBytes = 500;
// With more unseen lines than this the refusal still lists each number, but prints just the first
// 200 rows and marks nothing as seen.
constexpr size_t kMaxUnseenRows = 200;
// A row of the unseen-anchor refusal is cut past this many bytes (such a line is never
// marked seen anyway): one long line must not push the other rows out of the result.
constexpr size_t kMaxUnseenRowBytes = 2000;
// Lines of context a result shows around the change, and of a pure move.
constexpr uint64_t kResultContextLines = 12;
constexpr uint64_t kMovedViewLines = 25;

// Gives a shorter view of the same bytes, so the result lives no longer than the text behind `s`.
std::string_view trim_trailing_blanks(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// Equal byte for byte, or piece by piece after "\n" splitting with trailing spaces,
// tabs and CRs removed (how the TAG sees a text).
bool same_observed_content(std::string_view a, std::string_view b) {
  // Cheap way out for the usual case of identical texts, before the piecewise comparison.
  if (a == b) return true;
  while (true) {
    const size_t ia = a.find('\n');
    const size_t ib = b.find('\n');
    // Both texts must run out of line breaks at the same piece, so a final line break matters:
    // "a\n" has the pieces "a" and "", while "a" has one, and the two differ.
    if ((ia == std::string_view::npos) != (ib == std::string_view::npos)) return false;
    // On the last piece both positions are npos, and substr(0, npos) takes the whole rest, so that
    // piece needs no case of its own.
    if (trim_trailing_blanks(a.substr(0, ia)) != trim_trailing_blanks(b.substr(0, ib))) {
      return false;
    }
    if (ia == std::string_view::npos) return true;
    // A break on the last byte leaves an empty view, which the next round compares as the last
    // piece.
    a.remove_prefix(ia + 1);
    b.remove_prefix(ib + 1);
  }
}

// The lines of a normalised text as views into it: split_normalized_lines without
// copying every line.
std::vector<std::string_view> line_views(std::string_view text) {
  // The views point into `text`, which must outlive them. The call to back() relies on
  // split_pieces giving at least one piece, for an empty text too.
  std::vector<std::string_view> lines = split_pieces(text);
  // Drops one empty piece at most: "a\n" gives one line, "a\n\n" gives "a" and an empty line.
  if (lines.back().empty()) lines.pop_back();  // a final line break opens no line
  return lines;
}

// A text cut at the last character boundary at or below `limit` bytes.
std::string_view cut_at_boundary(std::string_view s, size_t limit) {
  // Besides returning short texts whole, this makes s[limit] below a valid index.
  if (s.size() <= limit) return s;
  // `end` is the first byte left out, and it moves back while that byte is a UTF-8 continuation
  // byte. With "aéb" and a limit of 2, byte 2 is the second half of "é", so the cut moves to 1 and
  // gives "a".
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

// Accepts two shapes: an array of exactly one string, or an object whose one permitted field is
// "input". The caller wraps the error in the tool's own argument message.
Result<std::string> read_args(const nlohmann::json& args) {
  if (args.is_array()) {
    if (args.size() != 1)
      return fail(json::invalid_length(args.size(), "struct Args with 1 element"));
    return json::as_string(args[0]);
  }
  const json::FieldReader f(args, "Args");
  if (auto st = f.check_object(); !st) return fail(std::move(st.error()));
  if (auto st = f.deny_unknown({"input"}); !st) return fail(std::move(st.error()));
  return f.string("input");
}

// The line numbers a section names by number.
std::set<uint64_t> numbered_anchors(const std::vector<HashlineOperation>& operations) {
  // The set is ordered and free of duplicates; recover_stale relies on the order to find runs of
  // neighbouring lines.
  std::set<uint64_t> anchors;
  const auto add_range = [&](const LineRange& range) {
    const auto* start = std::get_if<uint64_t>(&range.start);
    const auto* end = std::get_if<uint64_t>(&range.end);
    // A range with a bound that is not a plain number adds nothing, not even its numbered end.
    if (!start || !end) return;
    // Both ends belong to the range: 4 to 6 adds 4, 5 and 6. A start above the end adds nothing.
    for (uint64_t line = *start; line <= *end; ++line) anchors.insert(line);
  };
  const auto add_gap = [&](const GapPosition& gap) {
    // Head and tail gaps name no line, so they add no anchor.
    if (gap.kind == GapPosition::Kind::kBefore || gap.kind == GapPosition::Kind::kAfter) {
      anchors.insert(gap.line);
    }
  };
  for (const HashlineOperation& operation : operations) {
    std::visit(
        [&](const auto& op) {
          using T = std::decay_t<decltype(op)>;
          // The branch is picked at compile time for each operation type; Move and Remove match
          // none and add nothing.
          if constexpr (std::is_same_v<T, HashlineOperation::Replace> ||
                        std::is_same_v<T, HashlineOperation::Cut>) {
            add_range(op.range);
          } else if constexpr (std::is_same_v<T, HashlineOperation::Insert>) {
            add_gap(op.gap);
          } else if constexpr (std::is_same_v<T, HashlineOperation::Paste>) {
            // The target holds one alternative at a time, so at most one of these two lookups
            // succeeds.
            if (const auto* gap = std::get_if<GapPosition>(&op.target)) add_gap(*gap);
            if (const auto* range = std::get_if<LineRange>(&op.target)) add_range(*range);
          }
        },
        operation.op);
  }
  return anchors;
}

// True when each operation inserts or pastes at the head or tail, places that need no line number
// and so still exist in a drifted file. A Cut, Replace, Move or Remove makes it false; an empty
// list gives true, as all_of does.
bool head_tail_only(const std::vector<HashlineOperation>& operations) {
  const auto edge = [](const GapPosition& gap) {
    return gap.kind == GapPosition::Kind::kHead || gap.kind == GapPosition::Kind::kTail;
  };
  return std::all_of(operations.begin(), operations.end(), [&](const HashlineOperation& o) {
    if (const auto* ins = std::get_if<HashlineOperation::Insert>(&o.op)) return edge(ins->gap);
    if (const auto* paste = std::get_if<HashlineOperation::Paste>(&o.op)) {
      const auto* gap = std::get_if<GapPosition>(&paste->target);
      return gap && edge(*gap);
    }
    return false;
  });
}

// `line` moved by `offset`; nothing when the result is below 1 or overflows.
std::optional<uint64_t> shift_line(uint64_t line, int64_t offset) {
  if (offset < 0) {
    // Negating the smallest int64_t would overflow, so 1 is added before the negation and put back
    // after it in unsigned arithmetic. For -3 this is -(-2) + 1 = 3.
    const uint64_t down = static_cast<uint64_t>(-(offset + 1)) + 1;
    if (line <= down) return std::nullopt;
    return line - down;
  }
  const auto up = static_cast<uint64_t>(offset);
  // Tested before the addition because an unsigned sum would wrap round to a small, plausible line
  // number.
  if (line > std::numeric_limits<uint64_t>::max() - up) return std::nullopt;
  return line + up;
}

// Works on its own copy and is all or nothing: if one line cannot be moved, the partly shifted
// copy is dropped and the caller gets nothing, with its own list untouched.
std::optional<std::vector<HashlineOperation>> shift_operations(
    std::vector<HashlineOperation> operations, int64_t offset) {
  // The lambdas below cannot leave the loop, so a failure is noted here and looked at once, after
  // all operations.
  bool ok = true;
  const auto shift_bound = [&](LineBound& bound) {
    // Bounds that are not numbers stay as they are, since an offset has no meaning for them.
    if (auto* line = std::get_if<uint64_t>(&bound)) {
      const auto moved = shift_line(*line, offset);
      if (!moved)
        ok = false;
      else
        *line = *moved;
    }
  };
  const auto shift_range = [&](LineRange& range) {
    shift_bound(range.start);
    shift_bound(range.end);
  };
  const auto shift_gap = [&](GapPosition& gap) {
    if (gap.kind != GapPosition::Kind::kBefore && gap.kind != GapPosition::Kind::kAfter) return;
    const auto moved = shift_line(gap.line, offset);
    if (!moved)
      ok = false;
    else
      gap.line = *moved;
  };
  // Must cover the same operation types as numbered_anchors. A line collected there but not
  // shifted here would be confirmed at its new place and then edited at its old number.
  for (HashlineOperation& operation : operations) {
    std::visit(
        [&](auto& op) {
          using T = std::decay_t<decltype(op)>;
          if constexpr (std::is_same_v<T, HashlineOperation::Replace> ||
                        std::is_same_v<T, HashlineOperation::Cut>) {
            shift_range(op.range);
          } else if constexpr (std::is_same_v<T, HashlineOperation::Insert>) {
            shift_gap(op.gap);
          } else if constexpr (std::is_same_v<T, HashlineOperation::Paste>) {
            if (auto* gap = std::get_if<GapPosition>(&op.target)) shift_gap(*gap);
            if (auto* range = std::get_if<LineRange>(&op.target)) shift_range(*range);
          }
        },
        operation.op);
  }
  if (!ok) return std::nullopt;
  return operations;
}

// A proved shift: `offset` is the current line minus the snapshot line, so +2 means the lines now
// stand two further down, and `operations` already carry the current numbers.
struct Recovery {
  int64_t offset = 0;
  std::vector<HashlineOperation> operations;
};

// Whether the numbered anchors of a stale section all moved by one offset between
// `candidate` and the current lines, each confirmed by its unchanged neighbours.
std::optional<Recovery> recover_stale(std::string_view candidate,
                                      const std::vector<std::string_view>& new_views,
                                      const std::set<uint64_t>& anchors,
                                      const std::vector<HashlineOperation>& operations) {
  // Without a numbered line there is nothing to measure an offset from, so a stale section holding
  // just a Move, for example, is not recovered.
  if (anchors.empty()) return std::nullopt;
  const std::vector<std::string_view> old_views = line_views(candidate);
  const uint64_t n = old_views.size();
  // mapped[L] is the current line of snapshot line L (both counted from 1), 0 if none.
  std::vector<uint64_t> mapped(n + 2, 0);
  // Diff runs count from 0 and exclude their end, hence the + 1. An equal run of old 4 to 7
  // against new 6 sets mapped[5] = 7, mapped[6] = 8 and mapped[7] = 9.
  for (const DiffRun& run : diff_lines(old_views, new_views)) {
    if (run.kind != DiffRun::Kind::kEqual) continue;
    for (size_t i = 0; i < run.old_end - run.old_start; ++i) {
      mapped[run.old_start + i + 1] = run.new_start + i + 1;
    }
  }
  // The diff may pair a repeated line, such as a lone "}", with the wrong twin. These counts show
  // which texts occur once on both sides and which need stronger proof below.
  std::unordered_map<std::string_view, uint64_t> old_count;
  std::unordered_map<std::string_view, uint64_t> new_count;
  for (std::string_view line : old_views) ++old_count[line];
  for (std::string_view line : new_views) ++new_count[line];

  // Collects the offset of each anchor; the recovery holds only if a single value is left at the
  // end.
  std::set<int64_t> offsets;
  auto it = anchors.begin();
  while (it != anchors.end()) {
    const uint64_t run_start = *it;
    uint64_t run_end = run_start;
    auto next = std::next(it);
    // Groups consecutive anchors, so that 4, 5 and 6 form one run with the outside neighbours 3
    // and 7. Lines inside a run do not vouch for one another.
    while (next != anchors.end() && *next == run_end + 1) {
      run_end = *next;
      ++next;
    }
    for (auto a = it; a != next; ++a) {
      const uint64_t line = *a;
      if (line > n || mapped[line] == 0) return std::nullopt;
      const int64_t offset = static_cast<int64_t>(mapped[line]) - static_cast<int64_t>(line);
      offsets.insert(offset);
      // A neighbour confirms when it still exists and moved by the same offset as the anchor. With
      // two lines added on top, anchor 2 maps to 4, and its neighbours 1 to 3 and 3 to 5 agree on
      // +2.
      const auto confirms = [&](uint64_t neighbour) {
        return mapped[neighbour] != 0 &&
               static_cast<int64_t>(mapped[neighbour]) - static_cast<int64_t>(neighbour) == offset;
      };
      // At the edge of the snapshot there is no neighbour on that side. These flags keep a missing
      // neighbour apart from one that disagrees.
      const bool has_below = run_end < n;
      const bool has_above = run_start > 1;
      const bool below = has_below && confirms(run_end + 1);
      const bool above = has_above && confirms(run_start - 1);
      const std::string_view text = old_views[line - 1];
      const bool unique = old_count[text] == 1 && new_count[text] == 1;
      // For a text that occurs once in both versions, one confirming neighbour is enough, so an
      // edit directly beside the anchor on one side does not block the recovery.
      if (unique) {
        if (!below && !above) return std::nullopt;
      } else {
        // A repeated text needs each neighbour it has to confirm, and at least one to exist;
        // otherwise the match could be a different copy of the line.
        if (!has_below && !has_above) return std::nullopt;
        if ((has_below && !below) || (has_above && !above)) return std::nullopt;
      }
    }
    it = next;
  }
  // Two runs that moved by different amounts, say +0 and +3, are refused, because the operations
  // are shifted by one common offset.
  if (offsets.size() != 1) return std::nullopt;
  const int64_t offset = *offsets.begin();
  auto shifted = shift_operations(operations, offset);
  if (!shifted) return std::nullopt;
  return Recovery{offset, std::move(*shifted)};
}

// Taken from the last operation of a section: Remove, Move, or an update for anything else.
enum class ChangeKind { kUpdate, kRemove, kMove };

// One section's change, checked and ready to commit.
struct PlannedChange {
  std::string path;    // as written in the header
  fs::path source;     // the resolved path (a symbolic link stays itself)
  fs::path canonical;  // the snapshot key
  ChangeKind kind = ChangeKind::kUpdate;
  fs::path destination;  // canonical MV destination
  // Both texts are in normalised form, which is what the tags, line numbers and diffs work on;
  // restore_line_endings turns the new one back into file bytes.
  std::string old_text;
  std::string new_text;
  // This flag and the next are read from the file's raw bytes and carried along, so that the
  // commit can give the file its original form again.
  bool had_bom = false;
  bool used_crlf = false;
  std::vector<std::string> notes;
  // The named registers as they stood after this section's operations, and not after the whole
  // call. commit() can therefore store exactly what belongs to the sections that landed.
  std::unordered_map<std::string, std::vector<std::string>> registers;
};

// What one Hashline call works with while it holds the file-state lock.
class HashlineCall {
 public:
  // Keeps references to the context and the state, which must outlive the call object. File access
  // goes through the context's own operations when it has them, otherwise through the real file
  // system.
  HashlineCall(const ToolContext& ctx, FileState& state, std::string input, size_t sections)
      : ctx_(ctx),
        state_(state),
        history_(snapshot_history(state)),
        ops_(ctx.file_ops ? *ctx.file_ops : *base::real_file_ops()),
        input_(std::move(input)),
        section_count_(sections) {
    // A working copy: planning changes this one, so a call refused while planning leaves the
    // session's registers as they were.
    registers_.named = state.hashline_registers;
  }

  // A planned change, or the call's answer when the section changes nothing.
  Result<std::variant<PlannedChange, ToolOutput>> plan(const HashlineSection& section);
  // Commits the planned changes in order; `diffs[i]` is the diff of `changes[i]`.
  Result<ToolOutput> commit(const std::vector<PlannedChange>& changes,
                            const std::vector<DiffSummary>& diffs);

 private:
  Result<fs::path> locate(const HashlineSection& section, std::vector<std::string>& notes);
  std::string stale_hint(const HashlineSection& section, const fs::path& canonical,
                         std::string_view current_tag) const;
  Status check_seen_lines(const HashlineSection& section, const fs::path& canonical,
                          const FileSnapshot& matched, const std::set<uint64_t>& anchors);
  Result<ToolOutput> no_change(const HashlineSection& section, const fs::path& canonical,
                               std::string_view content);
  Result<std::string> commit_one(const PlannedChange& change, const DiffSummary& diff);
  Result<std::string> commit_move(const PlannedChange& change, const DiffSummary& diff);

  const ToolContext& ctx_;
  FileState& state_;
  SnapshotHistory& history_;
  base::FileOps& ops_;
  const std::string input_;
  // Decides in no_change whether a section without effect is a plain answer or a refusal.
  const size_t section_count_;
  HashlineRegisters registers_;
  // Canonical source paths of the sections planned so far, the current one included. Together with
  // destinations_ it catches sections of one call that would collide, which the disk cannot show
  // before the commit.
  std::set<fs::path> section_paths_;
  std::set<fs::path> destinations_;
};

// The resolved header path, or the one other retained path with the same file name and
// TAG when the header path does not exist.
Result<fs::path> HashlineCall::locate(const HashlineSection& section,
                                      std::vector<std::string>& notes) {
  auto resolved = resolve_tool_path(ctx_.cwd, section.path);
  if (!resolved) return fail(std::move(resolved.error()));
  // Neither check may throw: a path the system refuses (too long, say) is one that does
  // not exist.
  std::error_code ec;
  // The link test looks at the entry itself, so a symbolic link whose target is gone still counts
  // as the named path and is not searched for by tag.
  if (ops_.stat(resolved->string()).has_value() || fs::is_symlink(*resolved, ec)) return *resolved;
  // A path that ends in a separator has no file name, and the search below needs one.
  if (resolved->filename().empty()) return fail(no_recoverable_filename_error(section.path));
  std::vector<fs::path> found =
      history_.candidates_by_filename_and_tag(resolve_path_lenient(*resolved), section.tag);
  // Sorted first because unique drops only neighbouring duplicates. The count that remains decides
  // between missing, found and ambiguous, and the order also keeps the listing in the message
  // stable.
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  if (found.empty()) {
    return fail(missing_file_error(
        section.path, fmt::format("no retained snapshot has both filename {} and tag #{}",
                                  text::lossy_utf8(resolved->filename().string()), section.tag)));
  }
  // Picking one of several files could change the wrong one, so the refusal lists them all and
  // leaves the choice to the caller.
  if (found.size() > 1) {
    std::vector<std::string> shown;
    for (const fs::path& p : found) shown.push_back(text::lossy_utf8(p.string()));
    return fail(missing_file_error(
        section.path, fmt::format("snapshot tag #{} is ambiguous across {} session paths: {}",
                                  section.tag, found.size(), fmt::join(shown, ", "))));
  }
  // An update's result shows the header path as written, so this note is what tells the caller
  // which file was really edited.
  notes.push_back(
      fmt::format("path {} does not exist; matched its filename and snapshot tag #{} to {}",
                  section.path, section.tag, relative_display_path(ctx_.cwd, found.front())));
  return found.front();
}

// Advice for the refusal of a stale tag. If the current content came from an earlier Edit, its
// header may be used directly; otherwise the caller is told to read again, with an extra warning
// when the latest snapshot is outdated as well.
std::string HashlineCall::stale_hint(const HashlineSection& section, const fs::path& canonical,
                                     std::string_view current_tag) const {
  if (history_.tag_issued_by_edit(canonical, current_tag)) {
    return fmt::format(
        "The current content matches [{}#{}], a header returned by an earlier successful Edit in "
        "this session; that exact response header may be reused directly.",
        section.path, current_tag);
  }
  std::string predates;
  // When the latest snapshot carries the current tag it does not predate the content, so the
  // warning is left out.
  if (const auto latest = history_.latest_tag(canonical);
      latest && !text::ascii_iequals(*latest, current_tag)) {
    predates = fmt::format(
        "\nThe last known snapshot [{}#{}] predates the current content (the file drifted after "
        "that snapshot) and cannot be reused; editing against it would fail again. Re-Read the "
        "file and use the newly returned header.",
        section.path, *latest);
  }
  return fmt::format(
      "The file has drifted outside a successful Edit response. Re-run Read or Grep and use the "
      "newly returned header; do not retry with the diagnostic hash below.{}",
      predates);
}

// Refuses anchors that were not shown to the caller. The anchors are in the snapshot's numbering,
// before any recovered offset, and are checked against that same snapshot. The refusal prints the
// missing lines and, when it shows them all properly, marks them as seen, so that a repeated call
// can get past this check.
Status HashlineCall::check_seen_lines(const HashlineSection& section, const fs::path& canonical,
                                      const FileSnapshot& matched,
                                      const std::set<uint64_t>& anchors) {
  std::vector<uint64_t> unseen;
  for (uint64_t line : anchors) {
    if (!matched.seen_lines.contains(line)) unseen.push_back(line);
  }
  if (unseen.empty()) return {};
  const std::vector<std::string_view> lines = line_views(matched.content);
  std::vector<std::string> numbers;
  std::vector<std::string> rows;
  // Starts false when there are more lines than the refusal prints, since marking must not cover a
  // line that was left out.
  bool markable = unseen.size() <= kMaxUnseenRows;
  for (size_t i = 0; i < unseen.size(); ++i) {
    const uint64_t line = unseen[i];
    numbers.push_back(std::to_string(line));
    // The number is still listed, but there is no text to show, and nothing at all is marked.
    if (line > lines.size()) {
      markable = false;
      continue;
    }
    // One such line blocks the marking of the whole group: a line of 600 bytes is still printed,
    // since rows are cut only past 2000, but no line is marked.
    if (lines[line - 1].size() > kMaxDiagnosticLineBytes) markable = false;
    if (i < kMaxUnseenRows) {
      rows.push_back(fmt::format("{}:", line));
      append_cut_line(rows.back(), lines[line - 1], kMaxUnseenRowBytes, &ctx_.settings.secrets);
    }
  }
  const std::string message = fmt::format(
      "Error: hashline anchors were not shown by Read/Grep for {}: {}{}{}", section.path,
      fmt::join(numbers, ", "), rows.empty() ? "" : "\n", fmt::join(rows, "\n"));
  // A message over the result limit might not reach the caller whole, so its lines cannot count as
  // shown.
  if (markable && message.size() <= ctx_.settings.tool_result_max_bytes) {
    LineSet mark;
    for (uint64_t line : unseen) mark.insert(line);
    history_.mark_lines_seen(canonical, matched.tag, matched.content, mark);
  }
  return fail(message);
}

// Answers for a section whose operations leave the text as it is. A call with one section gets a
// normal result flagged no_change; in a batch it is an error, given before a file is written.
Result<ToolOutput> HashlineCall::no_change(const HashlineSection& section,
                                           const fs::path& canonical, std::string_view content) {
  if (section_count_ > 1) {
    return failf(
        "Error: Hashline batch preflight found a no-op section for {}; no files were committed. "
        "Remove or change the no-op section before retrying.",
        section.path);
  }
  ToolOutput out;
  out.no_change = true;
  // Content that already holds the requested rows is reported as applied, and returning here keeps
  // it out of the repeat count.
  if (hashline_operations_present(content, section.operations)) {
    out.text = fmt::format(
        "Edit({}): already applied (idempotent)\nThe requested final content is already present; "
        "no change was made.",
        section.path);
    return out;
  }
  // Counts of 1 and 2 give the soft answer, shown as 1/2 and 2/2; from 3 on the same payload gets
  // an error, to break a loop of retries.
  const uint8_t count = history_.count_noop_repeat(canonical, input_);
  if (count >= 3) {
    return failf(
        "Error: identical Hashline payload produced no changes three consecutive times for {}. "
        "The same payload will continue to fail; change the operation or re-check the file and "
        "its anchors before retrying.",
        section.path);
  }
  out.text = fmt::format(
      "Edit({}): no changes (soft no-op {}/2)\nNo file or clipboard state was changed. Do not "
      "expand the edit range. Confirm whether the intended change is already present and "
      "re-check the target anchors before retrying.",
      section.path, count);
  return out;
}

// Reads the disk but writes nothing to it. It does change registers_, section_paths_ and
// destinations_, also when it fails later on; that is harmless because the caller ends the call at
// the first failed section.
Result<std::variant<PlannedChange, ToolOutput>> HashlineCall::plan(const HashlineSection& section) {
  PlannedChange change;
  change.path = section.path;
  std::vector<std::string> notes;

  auto located = locate(section, notes);
  if (!located) return fail(std::move(located.error()));
  change.source = *located;
  // Both forms are kept: the canonical path is read, updated and used as the snapshot key, while
  // Remove and Move act on change.source, so that a link itself is removed or moved.
  const fs::path canonical = resolve_path_lenient(change.source);
  change.canonical = canonical;
  // Each section is planned from the file on disk, so a second section for the same file would be
  // built without the first one's changes and overwrite them on commit.
  if (!section_paths_.insert(canonical).second) {
    return failf("Error: multiple hashline sections resolve to the same canonical path {}",
                 text::lossy_utf8(canonical.string()));
  }
  history_.clear_noop_repeat(canonical, input_);

  // One limit used in three places: the size of the source file, the register rows pasted into it,
  // and the bytes to be written.
  const uint64_t limit = ctx_.settings.file_write_max_bytes;
  auto bytes = read_edit_source(ops_, canonical.string(), limit);
  if (!bytes) {
    if (bytes.error().kind == EditSourceError::Kind::kTooLarge) {
      return failf("Error: file too large for Edit ({} bytes > {} bytes): {}", bytes.error().size,
                   limit, text::lossy_utf8(canonical.string()));
    }
    return failf("Error: cannot read {}: {}", text::lossy_utf8(canonical.string()),
                 bytes.error().description);
  }
  // Converting invalid bytes to text would write replacement characters back on commit.
  if (!text::is_valid_utf8(*bytes)) {
    return failf(
        "Error: {} is not valid UTF-8 text; Hashline Edit cannot change it without corrupting it",
        section.path);
  }
  std::string content = normalize_newlines(*bytes);
  const BomCrlf endings = detect_bom_crlf(*bytes);
  const std::string current_tag = snapshot_tag(content);

  // Stays in the numbering of the section's snapshot, even when the operations are shifted later.
  const std::set<uint64_t> anchors = numbered_anchors(section.operations);
  const std::vector<FileSnapshot> candidates = history_.snapshots_with_tag(canonical, section.tag);
  // Tested before the tag is compared with the current one: a tag that happens to fit the content
  // is still refused if this session holds no snapshot for it.
  if (candidates.empty()) {
    return failf(
        "Error: snapshot tag #{} for {} is unknown and does not belong to this session. Do not "
        "invent tags or reuse a tag from another session.\nCurrent content hash (diagnostic "
        "only): #{}. This hash is not an authorized snapshot tag and must not be used to "
        "retry.\nUse Read or Grep to obtain a verifiable new [PATH#TAG] header before editing "
        "again.{}",
        section.tag, section.path, current_tag, anchor_context_diagnostics(content, anchors));
  }

  // Will point into `candidates`, which must stay unchanged until check_seen_lines has used it.
  const FileSnapshot* matched = nullptr;
  std::vector<HashlineOperation> operations = section.operations;
  if (text::ascii_iequals(section.tag, current_tag)) {
    // Equal tags do not prove equal texts, and several snapshots may share a tag, so the content
    // itself is compared; if none agrees, the tag has collided.
    for (const FileSnapshot& candidate : candidates) {
      if (same_observed_content(candidate.content, content)) {
        matched = &candidate;
        break;
      }
    }
    if (!matched) return fail(tag_collision_error(section.tag, section.path));
  } else if (head_tail_only(section.operations)) {
    // Any candidate will do here: these operations have no anchors, so the seen-lines check has
    // nothing to look up in it.
    matched = &candidates.front();
    notes.push_back(fmt::format(
        "stale snapshot #{}: HEAD/TAIL-only operations were applied to the current file",
        section.tag));
  } else {
    std::optional<Recovery> recovered;
    size_t recoveries = 0;
    const std::vector<std::string_view> current_lines = line_views(content);
    for (const FileSnapshot& candidate : candidates) {
      auto r = recover_stale(candidate.content, current_lines, anchors, section.operations);
      if (!r) continue;
      // The first success is kept but the search goes on, because a second one means the tag
      // cannot say which text the caller saw. Two successes are refused even if their offsets
      // agree.
      if (++recoveries == 1) {
        matched = &candidate;
        recovered = std::move(r);
      }
    }
    if (recoveries != 1) {
      return failf(
          "Error: stale snapshot #{} for {} could not be recovered unambiguously. An anchor "
          "changed, was deleted/split, repeated, or mapped with an inconsistent offset.\nCurrent "
          "content hash (diagnostic): #{}. {}{}",
          section.tag, section.path, current_tag, stale_hint(section, canonical, current_tag),
          anchor_context_diagnostics(content, anchors));
    }
    // From here `operations` holds current line numbers, while section.operations and `anchors`
    // keep the snapshot's. The note prints the sign, and +0 is possible when the file changed only
    // below the anchors.
    operations = std::move(recovered->operations);
    notes.push_back(fmt::format("recovered stale snapshot #{} with a uniform {:+} line offset",
                                section.tag, recovered->offset));
  }

  if (ctx_.settings.edit_enforce_seen_lines) {
    if (auto st = check_seen_lines(section, canonical, *matched, anchors); !st) {
      return fail(std::move(st.error()));
    }
  }

  notes.insert(notes.end(), section.warnings.begin(), section.warnings.end());
  // Updates registers_, which is how a later section can paste what this one cut; the order of the
  // sections therefore matters.
  auto applied = apply_hashline_operations(section.path, content, operations, registers_, limit);
  if (!applied) return fail(std::move(applied.error()));
  notes.insert(notes.end(), applied->notes.begin(), applied->notes.end());

  change.old_text = std::move(content);
  change.new_text = std::move(applied->text);
  change.had_bom = endings.had_bom;
  change.used_crlf = endings.used_crlf;
  change.notes = std::move(notes);
  // Copied right after this section's operations, before the next section can change the registers
  // again.
  change.registers = registers_.named;
  // Checked before any section is committed, so a refusal leaves every file as it was.
  if (auto refusal = masked_key_refusal(ctx_.settings.secrets, section.path, change.old_text,
                                        change.new_text)) {
    return fail(std::move(*refusal));
  }

  // Only the last operation is examined, so a Move or Remove takes effect at the end of a section.
  // Edits in front of a Move go into the text written at the destination.
  const HashlineOperation::Move* move = nullptr;
  bool remove = false;
  if (!section.operations.empty()) {
    const auto& last = section.operations.back().op;
    move = std::get_if<HashlineOperation::Move>(&last);
    remove = std::holds_alternative<HashlineOperation::Remove>(last);
  }
  if (remove) {
    // A recovered offset is proof enough for editing near the anchors but not for deleting the
    // file, whose other lines may have changed since the snapshot.
    if (!text::ascii_iequals(section.tag, current_tag)) {
      return failf("Error: REM refuses a stale file tag; re-read {}", section.path);
    }
    change.kind = ChangeKind::kRemove;
    return change;
  }
  if (move) {
    auto dest = resolve_tool_path(ctx_.cwd, move->destination);
    if (!dest) return fail(std::move(dest.error()));
    const fs::path q = resolve_path_lenient(*dest);
    const std::string shown = text::lossy_utf8(q.string());
    std::error_code ec;
    // symlink_status does not follow links, so an existing link counts as a taken destination
    // whatever it points to.
    if (fs::exists(fs::symlink_status(q, ec))) {
      return failf("Error: MV destination already exists: {}", shown);
    }
    // The first Move has not happened yet, so the disk still shows the destination as free and
    // only this set reveals the clash.
    if (destinations_.contains(q)) {
      return failf("Error: multiple Hashline sections move to the same destination {}", shown);
    }
    if (section_paths_.contains(q)) {
      return failf("Error: MV destination is also a source path in this Hashline batch: {}", shown);
    }
    // `oversized` is tested first because new_text is then empty and would pass the size check.
    if (applied->oversized ||
        restore_line_endings(change.had_bom, change.used_crlf, change.new_text).size() > limit) {
      return fail("Error: moved file would exceed file_write_max_bytes");
    }
    destinations_.insert(q);
    change.kind = ChangeKind::kMove;
    change.destination = q;
    return change;
  }
  // Remove and Move have returned by now, so a move without edits is not taken for a no-op. The
  // oversized test keeps an empty, unbuilt text from being equal to an empty file.
  if (!applied->oversized && change.new_text == change.old_text) {
    return no_change(section, canonical, change.old_text);
  }
  // Measured with the line endings restored, as the file will be written: ten lines with CRLF take
  // ten bytes more than their normalised text.
  if (applied->oversized ||
      restore_line_endings(change.had_bom, change.used_crlf, change.new_text).size() > limit) {
    return fail("Error: edited file would exceed file_write_max_bytes");
  }
  return change;
}

// Records the committed text with the shown range seen; returns the view for the result.
std::string record_and_view(SnapshotHistory& history, const fs::path& key,
                            std::string_view shown_path, const std::string& text,
                            const std::vector<std::string_view>& lines, uint64_t first,
                            uint64_t last) {
  // An empty text or a range that ends before it starts gives just the header, and the index
  // arithmetic below is skipped. Otherwise `first` must be at least 1 and `last` at most the
  // number of lines.
  const bool has_range = !lines.empty() && first <= last;
  const LineSet seen = has_range ? LineSet::range(first, last) : LineSet{};
  // Makes the new text a snapshot whose tag goes into the returned header, so the next edit can
  // start from it without a new read; lines outside the view are not marked here.
  const FileSnapshot snapshot = history.record_edit_snapshot(key, text, seen);
  history.clear_noop_repeat(key);
  if (!has_range) return fmt::format("[{}#{}]", shown_path, snapshot.tag);
  // Lines first..last of the text joined with "\n": the stretch of the text they span.
  const std::string_view from = lines[first - 1];
  const std::string_view to = lines[last - 1];
  // Works because the views all point into one contiguous text. Lines copied one by one would make
  // this pointer difference meaningless.
  const std::string_view shown(from.data(), static_cast<size_t>(to.data() + to.size() - from.data()));
  return render_hashline_view(shown_path, snapshot.tag, first, shown);
}

Result<std::string> HashlineCall::commit_one(const PlannedChange& change, const DiffSummary& diff) {
  switch (change.kind) {
    case ChangeKind::kUpdate: {
      const std::string bytes =
          restore_line_endings(change.had_bom, change.used_crlf, change.new_text);
      // Written through the canonical path, so a file reached by a symbolic link is updated and
      // the link stays a link.
      if (auto st = write_file_atomically(ops_, change.canonical.string(), bytes, kEditTempTag);
          !st) {
        return fail(st.error().full());
      }
      // Takes the bytes as they are on disk, with the restored line endings, and not the
      // normalised text.
      history_.note_written(change.canonical, bytes);
      const ChangedLines& changed = diff.changed;
      const std::vector<std::string_view> lines = line_views(change.new_text);
      const uint64_t n = lines.size();
      const uint64_t first =
          changed.first > kResultContextLines ? changed.first - kResultContextLines : 1;
      // For 100 lines changed at 30 to 32 the view is 18 to 44. The second term keeps at least
      // line `first` when it exists; if the new text ends before it, `last` falls below `first`
      // and the view is just the header.
      const uint64_t last =
          std::max(std::min(n, changed.last + kResultContextLines), std::min(n, first));
      const std::string view = record_and_view(history_, change.canonical, change.path,
                                               change.new_text, lines, first, last);
      return fmt::format(
          "Edit({}): updated\n{}\nfirstChangedLine: {}\nlinesAdded: {}\nlinesRemoved: "
          "{}{}\nDiff:\n{}",
          change.path, view, changed.first, diff.lines_added, diff.lines_removed,
          render_warnings_block(change.notes), diff.text);
    }
    case ChangeKind::kRemove: {
      // The section's own path: removing a symbolic link removes the link only.
      if (auto st = ops_.unlink(change.source.string()); !st) return fail(st.error().full());
      // No snapshot is recorded for a removed file, so this result carries no header to edit from.
      history_.clear_noop_repeat(change.canonical);
      return fmt::format(
          "Edit({}): removed\nfirstChangedLine: 1\nlinesAdded: {}\nlinesRemoved: {}{}\nDiff:\n{}",
          change.path, diff.lines_added, diff.lines_removed, render_warnings_block(change.notes),
          diff.text);
    }
    case ChangeKind::kMove:
      return commit_move(change, diff);
  }
  return fail("Error: unknown change kind");
}

// Links the file to its new name and then unlinks the old one. Unlike a rename, a link fails if
// the destination exists, so a file that appears late is not replaced. The source goes last, so
// failures before that leave it in place.
Result<std::string> HashlineCall::commit_move(const PlannedChange& change,
                                              const DiffSummary& diff) {
  const fs::path& q = change.destination;
  const std::string dest = q.string();
  const std::string source = change.source.string();
  const std::string bytes = restore_line_endings(change.had_bom, change.used_crlf, change.new_text);
  const bool changed = change.new_text != change.old_text;
  const fs::path parent = q.has_parent_path() ? q.parent_path() : fs::path(".");
  if (auto st = ops_.create_dirs(parent.string(), 0777); !st) return fail(st.error().full());
  std::error_code ec;
  // Repeated from plan() because time has passed since then: the diffs were computed and earlier
  // changes of the call were committed.
  if (fs::exists(fs::symlink_status(q, ec))) {
    return failf("MV destination already exists: {}", text::lossy_utf8(dest));
  }
  if (changed) {
    // A failed stat does not stop the move; the new file is then made without the source's owner
    // and mode.
    const auto meta = ops_.stat(source);
    auto temp = create_temp_beside(ops_, dest, kMoveTempTag, meta.has_value());
    if (!temp) return fail(temp.error().full());
    // Closes the descriptor on each way out of the block; the temporary name is removed separately
    // below.
    base::ScopedFd guard(ops_, temp->fd);
    // No early return from here until the temporary name is unlinked, or it would be left behind.
    // Each step runs only if the one before succeeded, and `st` keeps the first failure.
    Status st = ops_.write_all(temp->fd, bytes);
    // The moved file keeps its owner and group where this process may, and never
    // hands a set-id bit to another owner.
    if (st && meta) {
      st = keep_owner_and_mode(ops_, temp->fd,
                               ExistingTarget{.mode = meta->st_mode & 07777,
                                              .type = meta->st_mode & S_IFMT,
                                              .uid = meta->st_uid,
                                              .gid = meta->st_gid});
    }
    // Flushed before the link, so the destination name does not appear before its content has been
    // handed to the disk.
    if (st) st = ops_.fsync(temp->fd);
    if (st) st = ops_.link(temp->path, dest);
    (void)ops_.unlink(temp->path);
    if (!st) return fail(st.error().full());
  } else if (auto st = ops_.link(source, dest); !st) {
    return fail(st.error().full());
  }
  // If the old name cannot be removed, the new one is taken away again, so the file does not stay
  // under both names. The first error is the one reported.
  if (auto st = ops_.unlink(source); !st) {
    (void)ops_.unlink(dest);
    return fail(st.error().full());
  }
  // Snapshot keys are canonical: a moved symbolic link still resolves to the file it
  // points to, whose snapshots then stay where they are.
  history_.move_path_state(change.canonical, q);
  if (changed) history_.note_written(q, bytes);
  const std::vector<std::string_view> lines = line_views(change.new_text);
  const uint64_t n = lines.size();
  uint64_t first = 1;
  uint64_t last = std::min(n, kMovedViewLines);
  std::string first_changed = "none";
  if (changed) {
    // Centred on the first changed line alone: for 100 lines and a change at 30 the view is 18 to
    // 42, however far the change reaches.
    const uint64_t f = diff.changed.first;
    first = f > kResultContextLines ? f - kResultContextLines : 1;
    last = std::min(n, f + kResultContextLines);
    first_changed = std::to_string(f);
  }
  // The new header names the destination, so the caller can use it for the next edit of the moved
  // file.
  const std::string shown = relative_display_path(ctx_.cwd, q);
  const std::string view =
      record_and_view(history_, q, shown, change.new_text, lines, first, last);
  return fmt::format(
      "Edit({}): moved -> {}\n{}\nfirstChangedLine: {}\nlinesAdded: {}\nlinesRemoved: "
      "{}{}\nDiff:\n{}",
      change.path, shown, view, first_changed, diff.lines_added, diff.lines_removed,
      render_warnings_block(change.notes),
      diff.text.empty() ? std::string("(no content changes; path moved)") : diff.text);
}

// `diffs` must match `changes` index by index. A failure does not undo the files already written;
// the error therefore names what was committed, what failed and what was not tried.
Result<ToolOutput> HashlineCall::commit(const std::vector<PlannedChange>& changes,
                                        const std::vector<DiffSummary>& diffs) {
  std::vector<std::string> committed;
  std::vector<std::string> results;
  for (size_t i = 0; i < changes.size(); ++i) {
    auto result = commit_one(changes[i], diffs[i]);
    if (!result) {
      std::vector<std::string> rest;
      for (size_t j = i + 1; j < changes.size(); ++j) rest.push_back(changes[j].path);
      return failf(
          "Error: multi-file Hashline commit stopped; committed [{}]; failed {}: {}; not "
          "committed [{}]",
          fmt::join(committed, ", "), changes[i].path, result.error().message(),
          fmt::join(rest, ", "));
    }
    committed.push_back(changes[i].path);
    results.push_back(std::move(*result));
    if (ctx_.file_change_counter) ctx_.file_change_counter->fetch_add(1);
    // Stored after each success: if the third change fails, the session keeps the registers as of
    // the second, without text cut by a section that did not land.
    state_.hashline_registers = changes[i].registers;
  }
  ToolOutput out;
  out.text = fmt::to_string(fmt::join(results, "\n\n"));
  return out;
}

}  // namespace

// Shows the current text around the given line numbers for a refusal, two lines to each side. It
// expects normalised content and marks nothing as seen. The numbers come from the section, so a
// row shows what stands at that number now, which may differ from what the caller saw.
std::string anchor_context_diagnostics(std::string_view content,
                                       const std::set<uint64_t>& anchors) {
  if (anchors.empty()) {
    return "\nAnchor context: unavailable (the section has no numbered anchors).";
  }
  const std::vector<std::string> lines = split_normalized_lines(content);
  const uint64_t n = lines.size();
  if (n == 0) return "\nAnchor context from current content: (file is empty).";
  std::set<uint64_t> context;
  bool truncated = false;
  for (uint64_t anchor : anchors) {
    if (anchor < 1 || anchor > n) {
      // An anchor outside the file has no rows; the flag makes the closing note say that the
      // context is incomplete.
      truncated = true;
      continue;
    }
    // For 10 lines and the anchors 1 and 9 this collects 1 to 3 and 7 to 10. The test avoids going
    // below zero, and the set merges windows that overlap.
    for (uint64_t line = anchor > 2 ? anchor - 2 : 1; line <= std::min(n, anchor + 2); ++line) {
      context.insert(line);
    }
  }
  if (context.empty()) {
    return fmt::format(
        "\nAnchor context from current content: unavailable (requested anchors are outside "
        "1..={}).",
        n);
  }
  std::string out =
      "\nAnchor context from current content (diagnostic only; this does not mark lines as seen "
      "or authorize a tag):";
  if (context.size() > kMaxContextRows) truncated = true;
  size_t rows = 0;
  uint64_t previous = 0;
  for (uint64_t line : context) {
    // Compares before counting, so 40 rows are printed and the loop stops on reaching the next.
    if (rows++ == kMaxContextRows) break;
    // An ellipsis row marks a jump in the numbers; `previous` is 0 until the first row, which
    // needs no mark.
    if (previous != 0 && line != previous + 1) out += "\n  \u2026";
    previous = line;
    std::string_view text = lines[line - 1];
    const std::string_view cut = cut_at_boundary(text, kMaxDiagnosticLineBytes);
    out += fmt::format("\n{}{}:{}", anchors.contains(line) ? "* " : "  ", line, cut);
    if (cut.size() < text.size()) {
      out += " \u2026 [line truncated]";
      truncated = true;
    }
  }
  if (truncated) {
    out +=
        "\n[Anchor context truncated to safety limits; use Read/Grep for complete current "
        "context.]";
  }
  return out;
}

// Arguments and sections are parsed before the lock is taken, so malformed input is refused
// without touching the session's state.
Result<ToolOutput> run_hashline_edit(const nlohmann::json& args, const ToolContext& ctx) {
  auto input = read_args(args);
  if (!input) return fail(hashline_arguments_error(input.error().message()));
  auto sections = parse_hashline(*input);
  if (!sections) return fail(std::move(sections.error()));

  // Without a session's file state the call still runs, against an empty history.
  const std::shared_ptr<FileState> state =
      ctx.file_state ? ctx.file_state : std::make_shared<FileState>();
  std::unique_lock lock(state->mu);
  HashlineCall call(ctx, *state, std::move(*input), sections->size());
  std::vector<PlannedChange> changes;
  for (const HashlineSection& section : *sections) {
    auto planned = call.plan(section);
    if (!planned) return fail(std::move(planned.error()));
    // Drops no planned change: no_change answers this way only when the call has a single section.
    if (auto* answer = std::get_if<ToolOutput>(&*planned)) return std::move(*answer);
    changes.push_back(std::get<PlannedChange>(std::move(*planned)));
  }
  // The diffs need nothing of the session's state, and a diff of two large, different
  // texts takes long: they are computed without the lock. No other tool call of the
  // session runs beside an Edit call, so the state the plan was made from is still the
  // state the commit finds.
  lock.unlock();
  std::vector<DiffSummary> diffs;
  diffs.reserve(changes.size());
  for (const PlannedChange& change : changes) {
    // A removal is compared with an empty text, so the whole old content shows as removed whatever
    // new_text holds.
    const bool removed = change.kind == ChangeKind::kRemove;
    diffs.push_back(unified_diff(change.path, change.old_text, removed ? "" : change.new_text));
  }
  // Taken again because the commit changes the snapshot history and the session's registers.
  lock.lock();
  return call.commit(changes, diffs);
}

}  // namespace vesk::tools
