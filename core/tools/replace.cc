/*
 * Carries out a list of text replacements, given as JSON, on one file. The arguments are parsed in
 * full and the target is settled once; then the entries run in order, each reading the file anew,
 * searching it and writing it back before the next begins. A later entry therefore sees the
 * earlier results, and a failure stops the run without undoing what is already written. Searching
 * and diffing use newline-normalised text; the byte-order mark and CRLF come back only for the
 * write. A search ends in edited text, in nothing when the requested text is already there, or in
 * a failure.
 */
#include "core/tools/replace.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/base/fileops.h"
#include "core/base/json_fields.h"
#include "core/base/text.h"
#include "core/tools/atomic_write.h"
#include "core/tools/masked_write_back.h"
#include "core/tools/diff.h"
#include "core/tools/edit_source.h"
#include "core/tools/ignore.h"
#include "core/tools/path_target.h"
#include "core/tools/replace_match.h"
#include "core/tools/snapshot.h"
#include "core/tools/walk.h"

namespace vesk::tools {
namespace {

// The walk for a path suffix stops at this many matches, so an ambiguity message names at most six
// files.
constexpr size_t kSuffixCandidatesMax = 6;

struct Entry {
  std::string old_text;
  std::string new_text;
  bool all = false;
};

struct Args {
  std::string path;
  std::vector<Entry> edits;
};

// Takes an entry as an object or as a positional array: ["a", "b"] leaves `all` false, ["a", "b",
// true] sets it, and one or four elements are refused. The first bad field ends the parse with its
// own error.
Result<Entry> read_entry(const nlohmann::json& v) {
  if (v.is_array()) {
    if (v.size() < 2 || v.size() > 3) {
      return fail(json::invalid_length(v.size(), "struct ReplaceEntry with 3 elements"));
    }
    Entry e;
    auto o = json::as_string(v[0]);
    if (!o) return fail(std::move(o.error()));
    auto n = json::as_string(v[1]);
    if (!n) return fail(std::move(n.error()));
    e.old_text = std::move(*o);
    e.new_text = std::move(*n);
    if (v.size() == 3) {
      auto all = json::as_bool(v[2]);
      if (!all) return fail(std::move(all.error()));
      e.all = *all;
    }
    return e;
  }
  if (!v.is_object()) return fail(json::invalid_type(v, "struct ReplaceEntry"));
  const json::FieldReader f(v, "ReplaceEntry");
  if (auto st = f.deny_unknown({"old_text", "new_text", "all"}); !st) {
    return fail(std::move(st.error()));
  }
  auto o = f.string("old_text");
  if (!o) return fail(std::move(o.error()));
  auto n = f.string("new_text");
  if (!n) return fail(std::move(n.error()));
  auto all = f.opt_boolean("all");
  if (!all) return fail(std::move(all.error()));
  return Entry{std::move(*o), std::move(*n), all->value_or(false)};
}

Result<std::vector<Entry>> read_edits(const nlohmann::json& v) {
  if (!v.is_array()) return fail(json::invalid_type(v, "a sequence"));
  std::vector<Entry> out;
  for (const auto& item : v) {
    auto e = read_entry(item);
    if (!e) return fail(std::move(e.error()));
    out.push_back(std::move(*e));
  }
  return out;
}

// Accepts the same two shapes as an entry, but the array form needs exactly path and edits. The
// file is not touched until this has succeeded for every entry, so a malformed last entry leaves
// the earlier ones unapplied.
Result<Args> read_args(const nlohmann::json& args) {
  if (args.is_array()) {
    if (args.size() != 2) return fail(json::invalid_length(args.size(), "struct Args with 2 elements"));
    auto path = json::as_string(args[0]);
    if (!path) return fail(std::move(path.error()));
    auto edits = read_edits(args[1]);
    if (!edits) return fail(std::move(edits.error()));
    return Args{std::move(*path), std::move(*edits)};
  }
  if (!args.is_object()) return fail(json::invalid_type(args, "struct Args"));
  const json::FieldReader f(args, "Args");
  if (auto st = f.deny_unknown({"path", "edits"}); !st) return fail(std::move(st.error()));
  auto path = f.string("path");
  if (!path) return fail(std::move(path.error()));
  const nlohmann::json* edits_value = f.find("edits");
  if (!edits_value) return fail(json::missing_field("edits"));
  auto edits = read_edits(*edits_value);
  if (!edits) return fail(std::move(edits.error()));
  return Args{std::move(*path), std::move(*edits)};
}

// Keeps just the names: "../src/./a.cc" gives "src" and "a.cc". A ".." is dropped, not resolved
// against the name before it, so "x/../a.cc" gives "x" and "a.cc".
std::vector<std::string> path_components(std::string_view path) {
  std::vector<std::string> out;
  for (const auto& c : std::filesystem::path(path)) {
    const std::string s = c.string();
    if (s.empty() || s == "/" || s == "." || s == "..") continue;
    out.push_back(s);
  }
  return out;
}

// Compares whole components from the end: {"tools", "a.cc"} fits "core/tools/a.cc", while {"a.cc"}
// does not fit "ba.cc".
bool ends_with_components(std::string_view rel, const std::vector<std::string>& suffix) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t slash = rel.find('/', start);
    parts.push_back(rel.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // std::equal reads as many parts as the suffix has, so a shorter `rel` must be turned away
  // first.
  if (parts.size() < suffix.size()) return false;
  return std::equal(suffix.rbegin(), suffix.rend(), parts.rbegin());
}

// Settles which file a path means. A regular file at the resolved path wins at once; otherwise
// files under the working directory whose last components equal the names in the path are
// collected, and the search succeeds only with a single one.
Result<std::filesystem::path> find_edit_target(const ToolContext& ctx, const std::string& path) {
  auto resolved = resolve_tool_path(ctx.cwd, path);
  if (!resolved) return fail(std::move(resolved.error()));
  std::error_code ec;
  if (std::filesystem::is_regular_file(*resolved, ec)) return resolve_path_lenient(*resolved);

  const std::vector<std::string> suffix = path_components(path);
  // A path such as ".." has no names left, and an empty suffix would match every file of the walk.
  if (suffix.empty()) return failf("Error: file not found: {}", path);
  WalkOptions options;
  options.global_excludes = user_global_git_excludes();
  options.cancel = &ctx.cancel;
  std::vector<std::string> found;
  walk(ctx.cwd.string(), options, [&](const WalkItem& item) {
    if (item.error || item.type != EntryType::File) return true;
    if (ends_with_components(item.rel, suffix)) found.emplace_back(item.path);
    return found.size() < kSuffixCandidatesMax;
  });
  if (found.empty()) return failf("Error: file not found: {}", path);
  if (found.size() == 1) return resolve_path_lenient(found.front());
  std::vector<std::filesystem::path> sorted(found.begin(), found.end());
  // Sorted so that the order of the names does not follow the walk. Comparing by component puts
  // "a/x" before "a-b/x"; comparing whole strings would not, as '-' sorts below '/'.
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](const auto& x, const auto& y) {
                                          return x.native() < y.native();
                                        });
  });
  std::string names;
  for (const auto& p : sorted) {
    if (!names.empty()) names += ", ";
    names += relative_display_path(ctx.cwd, p);
  }
  return failf("Error: path suffix {} is ambiguous: {}", path, names);
}

// A failed entry: its text and whether the committed note may follow it.
struct EntryFailure {
  std::string text;
  // Set when the matching fails, the old text is empty or the mask check refuses the edit; left
  // false for failures of reading, size and writing.
  bool note = false;
};

constexpr std::string_view kEditedTooLarge = "Error: edited file would exceed file_write_max_bytes";

struct EntryResult {
  std::string text;
  bool wrote = false;
};

std::string idempotent_text(std::string_view display, size_t n) {
  return fmt::format(
      "Edit({}).{}: already applied (idempotent)\nThe requested final content is already "
      "present; no change was made.",
      display, n);
}

// The file's text as the entries see it: newline-normalised, with how to write it back.
struct EntryText {
  BomCrlf endings;
  std::string content;
};

std::expected<EntryText, EntryFailure> read_entry_text(base::FileOps& ops,
                                                       const std::string& target,
                                                       size_t max_bytes) {
  auto bytes = read_edit_source(ops, target, max_bytes);
  if (!bytes) {
    if (bytes.error().kind == EditSourceError::Kind::kTooLarge) {
      return std::unexpected(EntryFailure{"Error: file too large for Edit"});
    }
    return std::unexpected(EntryFailure{
        fmt::format("Error: cannot read {}: {}", target, bytes.error().description)});
  }
  if (!text::is_valid_utf8(*bytes)) {
    return std::unexpected(EntryFailure{
        fmt::format("Error: cannot read {}: stream did not contain valid UTF-8", target)});
  }
  // The endings are taken from the raw bytes, since the normalised text no longer shows whether it
  // had CRLF.
  return EntryText{detect_bom_crlf(*bytes), normalize_newlines(*bytes)};
}

// The text an entry made, how its places were found and how many it changed.
struct Edited {
  std::string text;
  std::string_view strategy = "exact";
  size_t count = 1;
};
// The edited text, nothing when the requested text is already there (idempotent), or
// the entry's failure.
using EditOutcome = std::expected<std::optional<Edited>, EntryFailure>;

// One entry's search over the file's text.
struct EntryMatch {
  // A view into the text read for the entry being run, as `display` is into the caller's string;
  // both must outlive the search.
  std::string_view content;
  std::string old_text;
  std::string new_text;
  bool fuzzy = false;
  double threshold = 0;
  size_t max_bytes = 0;
  std::string_view display;
  const base::SecretMask& secrets;

  // Both texts are normalised by then, so two that differ only in CRLF against LF count as the
  // same.
  bool same() const { return old_text == new_text; }
  std::unexpected<EntryFailure> not_found(const MatchOutcome& outcome) const {
    return std::unexpected(EntryFailure{
        not_found_report(old_text, content, outcome, fuzzy, threshold, display, secrets), true});
  }
  std::unexpected<EntryFailure> no_changes() const {
    return std::unexpected(
        EntryFailure{fmt::format("Error: edit to {} resulted in no changes", display), true});
  }
  // The replacement of the matched region, adapted to its indentation.
  std::string replacement_of(const ReplaceMatch& m) const {
    return adapt_indentation(old_text, content.substr(m.start, m.end - m.start), new_text);
  }
};

// Replaces the one place where the old text stands; several exact ones are ambiguous.
EditOutcome replace_once(const EntryMatch& e) {
  const MatchOutcome outcome = find_match(e.content, e.old_text, e.fuzzy, e.threshold, {});
  // Must come before `chosen` is used: with several exact places, picking one would edit a place
  // the caller did not single out.
  if (outcome.exact_count >= 2) {
    return std::unexpected(
        EntryFailure{ambiguity_report(e.content, outcome, e.display, e.secrets), true});
  }
  if (!outcome.chosen) return e.not_found(outcome);
  // Tested only after a match, so equal old and new texts count as already applied when the text
  // is there, and as not found when it is not.
  if (e.same()) return std::nullopt;
  const ReplaceMatch& m = *outcome.chosen;
  Edited edited;
  edited.text = std::string(e.content.substr(0, m.start));
  edited.text += e.replacement_of(m);
  edited.text += e.content.substr(m.end);
  // The adapted replacement can read just like the region it replaces even though the two texts
  // differ; that is reported as an error, not as already applied.
  if (edited.text == e.content) return e.no_changes();
  edited.strategy = m.kind == MatchKind::Exact ? "exact" : "fuzzy";
  return edited;
}

// Replaces every exact occurrence, in one pass that numbers none of them. The text stops
// growing once it is past the write limit, which fails the entry anyway: a short
// `old_text` and a long `new_text` could otherwise make it any size. Nothing when there
// is none; `oversized` tells the limit was passed.
std::optional<Edited> replace_every_exact(const EntryMatch& e, bool& oversized) {
  Edited edited;
  size_t pos = 0;
  size_t occurrences = 0;
  oversized = false;
  // With content "xaxa", old "a" and new "bb", the hit at 1 appends "x" and "bb" and moves `pos`
  // to 2; the hit at 3 does the same, giving "xbbxbb" and a count of 2. This relies on hits coming
  // in ascending order without overlap.
  for_each_exact(e.content, e.old_text, {}, [&](size_t s, size_t end) {
    ++occurrences;
    if (e.same() || oversized) return;
    edited.text.append(e.content, pos, s - pos);
    edited.text += e.new_text;
    pos = end;
    oversized = edited.text.size() > e.max_bytes;
  });
  if (occurrences == 0) return std::nullopt;
  // The tail is added without a test against the limit; commit_entry measures the whole result.
  if (!e.same() && !oversized) edited.text.append(e.content, pos);
  edited.count = occurrences;
  return edited;
}

// Replaces every window the fuzzy search accepts, each found with the ones before it
// excluded, until none is left or one already reads as its replacement.
EditOutcome replace_every_window(const EntryMatch& e) {
  struct Kept {
    ReplaceMatch match;
    std::string replacement;
  };
  std::vector<Kept> kept;
  std::vector<ByteRange> excluded;
  MatchOutcome last;
  for (;;) {
    // Each search runs over the unchanged content, so offsets found earlier stay valid and
    // inserted text is not matched again. The growing `excluded` list is what moves the search on.
    last = find_match(e.content, e.old_text, e.fuzzy, e.threshold, excluded);
    if (!last.chosen) break;
    const ReplaceMatch& m = *last.chosen;
    std::string replacement = e.replacement_of(m);
    // Ends the whole search, but the windows kept so far are still replaced.
    if (replacement == e.content.substr(m.start, m.end - m.start)) break;
    excluded.push_back(ByteRange{m.start, m.end});
    kept.push_back(Kept{m, std::move(replacement)});
  }
  // The accepted window already reads as the adapted replacement.
  if (kept.empty() && last.chosen) return e.no_changes();
  if (kept.empty()) return e.not_found(last);
  // The splice below copies the text between windows; without ascending starts, `start - pos`
  // would wrap around.
  std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
    return a.match.start < b.match.start;
  });
  Edited edited;
  size_t pos = 0;
  for (const Kept& k : kept) {
    edited.text.append(e.content, pos, k.match.start - pos);
    edited.text += k.replacement;
    pos = k.match.end;
  }
  edited.text.append(e.content, pos);
  edited.strategy = "fuzzy";
  edited.count = kept.size();
  return edited;
}

// Replaces every occurrence: the exact ones when there are any, else every accepted
// window.
EditOutcome replace_all(const EntryMatch& e) {
  bool oversized = false;
  if (auto exact = replace_every_exact(e, oversized)) {
    if (oversized) return std::unexpected(EntryFailure{std::string(kEditedTooLarge)});
    if (e.same()) return std::nullopt;
    return std::move(*exact);
  }
  // Reached with no exact occurrence. If the two texts are equal and the search still accepts a
  // window, the request counts as already met; without this test that window could be rewritten.
  if (e.same() && find_match(e.content, e.old_text, e.fuzzy, e.threshold, {}).chosen) {
    return std::nullopt;
  }
  return replace_every_window(e);
}

// Writes the edited text back as the file had it (byte-order mark, CRLF) and reports
// the change with its diff.
std::expected<EntryResult, EntryFailure> commit_entry(const ToolContext& ctx, base::FileOps& ops,
                                                      const std::string& target,
                                                      std::string_view display, size_t n,
                                                      const EntryText& file,
                                                      const Edited& edited) {
  if (auto refusal = masked_key_refusal(ctx.settings.secrets, display, file.content, edited.text)) {
    return std::unexpected(EntryFailure{std::move(*refusal), true});
  }
  const std::string out_bytes =
      restore_line_endings(file.endings.had_bom, file.endings.used_crlf, edited.text);
  // Measured after restoring, as the limit is on the bytes written: 1000 bytes with 50 line feeds
  // become 1050 with CRLF.
  if (out_bytes.size() > ctx.settings.file_write_max_bytes) {
    return std::unexpected(EntryFailure{std::string(kEditedTooLarge)});
  }
  if (auto st = write_file_atomically(ops, target, out_bytes, kEditTempTag); !st) {
    return std::unexpected(EntryFailure{st.error().full()});
  }
  // Done only after a successful write, and with the bytes as written rather than the normalised
  // text.
  note_file_written(ctx.file_state, target, out_bytes);
  // Both sides are normalised, so the file's CRLF endings do not show up as changes.
  const DiffSummary diff = unified_diff(display, file.content, edited.text);
  return EntryResult{
      fmt::format("Edit({}).{}: updated\nfirstChangedLine: {}\nmatchStrategy: {}\nmatchCount: "
                  "{}\nlinesAdded: {}\nlinesRemoved: {}\nDiff:\n{}",
                  display, n, diff.changed.first, edited.strategy, edited.count,
                  diff.lines_added, diff.lines_removed, diff.text),
      true};
}

// One entry: read the file, find and replace its text, write it back.
std::expected<EntryResult, EntryFailure> run_entry(const ToolContext& ctx, base::FileOps& ops,
                                                   const std::string& target,
                                                   std::string_view display, const Entry& entry,
                                                   size_t n) {
  const config::ToolSettings& settings = ctx.settings;
  auto file = read_entry_text(ops, target, settings.file_write_max_bytes);
  if (!file) return std::unexpected(std::move(file.error()));
  const EntryMatch match{file->content,
                         normalize_newlines(entry.old_text),
                         normalize_newlines(entry.new_text),
                         settings.edit_fuzzy_match,
                         settings.edit_fuzzy_threshold,
                         settings.file_write_max_bytes,
                         display,
                         settings.secrets};
  if (match.old_text.empty()) {
    return std::unexpected(EntryFailure{"Error: old_text must not be empty", true});
  }
  auto edited = entry.all ? replace_all(match) : replace_once(match);
  // The result has two layers: the outer one holds a failure, the inner one is empty when the text
  // is already there, which skips the write.
  if (!edited) return std::unexpected(std::move(edited.error()));
  if (!*edited) return EntryResult{idempotent_text(display, n), false};
  return commit_entry(ctx, ops, target, display, n, *file, **edited);
}

}  // namespace

std::string replace_arguments_error(std::string_view reader_error) {
  return fmt::format(
      "Error: Replace Edit requires path and edits with old_text/new_text/all; legacy patch "
      "inputs are unsupported: {}",
      reader_error);
}

Result<ToolOutput> run_replace_protocol(const nlohmann::json& args, const ToolContext& ctx) {
  auto parsed = read_args(args);
  if (!parsed) return fail(replace_arguments_error(parsed.error().message()));
  if (parsed->edits.empty()) return fail("Error: edits must contain at least one entry");
  auto target_path = find_edit_target(ctx, parsed->path);
  if (!target_path) return fail(std::move(target_path.error()));
  const std::string target = target_path->string();
  const std::string display = relative_display_path(ctx.cwd, *target_path);
  base::FileOps& ops = ctx.file_ops ? *ctx.file_ops : *base::real_file_ops();

  std::vector<std::string> texts;
  bool wrote = false;
  for (size_t i = 0; i < parsed->edits.size(); ++i) {
    auto r = run_entry(ctx, ops, target, display, parsed->edits[i], i + 1);
    if (!r) {
      std::string text = std::move(r.error().text);
      // `i` is the number of entries that ran before this one: a failing third entry has i = 2,
      // while the first gets no note.
      if (r.error().note && i >= 1) {
        text += fmt::format("\n{} earlier edit(s) in this call were already committed", i);
      }
      return fail(std::move(text));
    }
    wrote = wrote || r->wrote;
    texts.push_back(std::move(r->text));
  }
  ToolOutput out;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) out.text += "\n\n";
    out.text += texts[i];
  }
  // True only if every entry was already applied; a single write is enough to clear it.
  out.no_change = !wrote;
  return out;
}

}  // namespace vesk::tools
