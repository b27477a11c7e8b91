/*
 * Remembers recent contents of files under short TAGs, and turns file bytes into the numbered
 * views that carry those TAGs. A path is resolved and then flattened to a text key, and that key
 * indexes the snapshots, rollback baselines, no-op records and edit TAGs alike. Recording
 * normalises the content, puts it at the front of the path's list, moves the key to the back of
 * the recency order and then evicts from the front of that order. Eviction trusts the running byte
 * total, so code that adds or drops a snapshot has to adjust or recount it.
 */
#include "core/tools/snapshot.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>

#include "core/base/hash.h"
#include "core/base/saturate.h"
#include "core/base/text.h"
#include "core/tools/file_state.h"

namespace vesk::tools {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// The path's components the way paths compare: "." dropped except at the start of a
// relative path, empty components (repeated or trailing "/") dropped.
struct Components {
  // Tells "/" from an empty path, as neither has parts.
  bool rooted = false;
  std::vector<std::string> parts;
};

Components components_of(const fs::path& path) {
  Components out;
  const std::string& text = path.native();
  out.rooted = !text.empty() && text.front() == '/';
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('/', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view part(text.data() + pos, end - pos);
    // Only a "." that opens a relative path is kept: "./a//b/" gives ".", "a", "b", while "/./a"
    // gives just "a" with `rooted` set.
    const bool leading_dot = part == "." && !out.rooted && out.parts.empty() && pos == 0;
    if (!part.empty() && (part != "." || leading_dot)) out.parts.emplace_back(part);
    pos = end + 1;
  }
  return out;
}

fs::path join_components(bool rooted, const std::vector<std::string>& parts, size_t count) {
  std::string text = rooted ? "/" : "";
  for (size_t i = 0; i < count; ++i) {
    // The root already ends in "/", so no second one follows it. A count of 0 gives "/" for a
    // rooted path and "" for a relative one.
    if (!text.empty() && text.back() != '/') text += '/';
    text += parts[i];
  }
  return fs::path(std::move(text));
}

std::optional<fs::path> canonicalize(const fs::path& path) {
  // Given a null buffer, realpath allocates the result with malloc, hence the `free` deleter. It
  // fails when a component does not exist, which the lenient resolution uses as its test.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return std::nullopt;
  return fs::path(resolved.get());
}

void saturating_add(uint64_t& total, uint64_t n) { total = base::sat_add(total, n); }
// Clamped at 0: a total that wrapped round to a huge number would make `evict` drop every path.
void saturating_sub(uint64_t& total, uint64_t n) { total = n > total ? 0 : total - n; }

void erase_value(std::vector<std::string>& list, const std::string& value) {
  std::erase(list, value);
}

bool tag_matches(std::string_view a, std::string_view b) { return text::ascii_iequals(a, b); }

}  // namespace

uint64_t editable_size_limit(uint64_t file_write_max_bytes) {
  return std::min(file_write_max_bytes, kMaxEditableBytes);
}

fs::path resolve_path_lenient(const fs::path& path) {
  if (auto canonical = canonicalize(path)) return *canonical;
  const Components c = components_of(path);
  if (c.parts.empty()) return path;
  // The longest proper prefix of the components that can be canonicalised (a relative
  // path's empty prefix cannot). Resolving a prefix resolves every shorter one on the
  // way, so the prefixes that can be form a run from the shortest: a binary search
  // finds its end in a few resolutions, however deep the path.
  size_t lo = c.rooted ? 0 : 1;  // the shortest prefix tried
  // The whole path has failed above already, so it is not tried again.
  size_t hi = c.parts.size();     // one past the longest
  std::optional<fs::path> best;
  size_t best_len = 0;
  while (lo < hi) {
    // With "/a/b/new/x.txt" where only "/a/b" exists, the bounds start at 0 and 4. Length 2
    // resolves and raises `lo` to 3, length 3 fails and lowers `hi` to 3, and the search ends with
    // `best_len` 2, leaving "new/x.txt" to append.
    const size_t mid = lo + (hi - lo) / 2;
    if (auto canonical = canonicalize(join_components(c.rooted, c.parts, mid))) {
      best = std::move(canonical);
      best_len = mid;
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // A relative path of one component arrives here untried, as `lo` and `hi` both start at 1: a
  // missing "new.txt" comes back as given.
  if (!best) return path;
  // The components set aside must be names: "." or ".." among them has no meaning
  // without the directories they would follow.
  for (size_t i = best_len; i < c.parts.size(); ++i) {
    if (c.parts[i] == "." || c.parts[i] == "..") return path;
  }
  fs::path out = std::move(*best);
  for (size_t i = best_len; i < c.parts.size(); ++i) out /= c.parts[i];
  return out;
}

// Works on the text alone: links are not followed and ".." stays. Two spellings of one file
// therefore share a key only after `resolve_path_lenient`, or when the caller already has the
// canonical path.
std::string snapshot_path_key(const fs::path& path) {
  const Components c = components_of(path);
  if (!c.rooted && c.parts.empty()) return path.empty() ? std::string() : std::string(".");
  return join_components(c.rooted, c.parts, c.parts.size()).native();
}

BomCrlf detect_bom_crlf(std::string_view bytes) {
  BomCrlf out;
  out.had_bom = bytes.size() >= 3 && bytes.starts_with(kBom);
  if (out.had_bom) bytes.remove_prefix(3);
  bool any = false;
  bool all_after_cr = true;
  for (size_t i = bytes.find('\n'); i != std::string_view::npos; i = bytes.find('\n', i + 1)) {
    any = true;
    // One bare "\n" settles the answer: in "a\r\nb\n" the break at index 2 follows a "\r" but the
    // one at index 4 does not, so `used_crlf` is false for such mixed text.
    if (i == 0 || bytes[i - 1] != '\r') {
      all_after_cr = false;
      break;
    }
  }
  out.used_crlf = any && all_after_cr;
  return out;
}

std::string restore_line_endings(bool had_bom, bool used_crlf, std::string_view text) {
  std::string out;
  out.reserve(text.size() + (had_bom ? 3 : 0));
  if (had_bom) out += kBom;
  for (char c : text) {
    // Expects normalised text: a "\r\n" already in it would come out as "\r\r\n".
    if (c == '\n' && used_crlf) out += '\r';
    out += c;
  }
  return out;
}

std::string render_hashline_view(std::string_view path, std::string_view tag, uint64_t first_line,
                                 std::string_view text) {
  std::string out = fmt::format("[{}#{}]", path, tag);
  uint64_t number = first_line;
  // Recorded contents are normalised by the same function, so the numbers printed here and the
  // lines in a snapshot's `seen_lines` count the same lines.
  const std::string normalized = normalize_newlines(text);
  for (std::string_view line : split_lf_lines(normalized)) {
    fmt::format_to(std::back_inserter(out), "\n{}:{}", number++, line);
  }
  return out;
}

std::string render_warnings_block(const std::vector<std::string>& warnings) {
  if (warnings.empty()) return "";
  std::string out = "\nWarnings:\n";
  for (size_t i = 0; i < warnings.size(); ++i) {
    if (i) out += '\n';
    out += warnings[i];
  }
  return out;
}

// ---- LineSet ----

LineSet LineSet::range(uint64_t first, uint64_t last) {
  LineSet set;
  set.insert_range(first, last);
  return set;
}

void LineSet::insert_range(uint64_t first, uint64_t last) {
  // Also keeps `first - 1` below from wrapping. For 0..0 the range becomes 1..0 and the next check
  // drops it.
  if (first == 0) first = 1;
  if (last < first) return;
  // Stored ranges are disjoint and not adjacent, so of those starting at or before `first` only
  // the nearest can reach it. With 1-3 and 8-9 stored, inserting 4..7 absorbs 1-3 because 3
  // touches 4, then 8-9 in the loop because 8 touches 7, and leaves the single range 1-9.
  auto it = ranges_.upper_bound(first);
  if (it != ranges_.begin()) {
    auto prev = std::prev(it);
    if (prev->second >= first - 1) {  // overlaps or touches the range before
      first = prev->first;
      last = std::max(last, prev->second);
      it = ranges_.erase(prev);
    }
  }
  // At the largest value `last + 1` would wrap to 0 and match nothing, so that case is tested
  // first; each later range is then covered.
  while (it != ranges_.end() &&
         (last == std::numeric_limits<uint64_t>::max() || it->first <= last + 1)) {
    last = std::max(last, it->second);
    it = ranges_.erase(it);
  }
  ranges_.emplace(first, last);
}

void LineSet::merge(const LineSet& other) {
  for (const auto& [first, last] : other.ranges_) insert_range(first, last);
}

bool LineSet::contains(uint64_t line) const {
  // The last range starting at or before `line` is the only one that can hold it, so its end
  // decides.
  auto it = ranges_.upper_bound(line);
  if (it == ranges_.begin()) return false;
  return std::prev(it)->second >= line;
}

// ---- SnapshotHistory ----

FileSnapshot SnapshotHistory::record_snapshot(const fs::path& path, std::string_view content,
                                              const LineSet& shown, bool update_baseline) {
  return record_under_key(snapshot_path_key(resolve_path_lenient(path)), content, shown,
                          update_baseline);
}

FileSnapshot SnapshotHistory::record_under_key(const std::string& key, std::string_view content,
                                               const LineSet& shown, bool update_baseline) {
  const BomCrlf flags = detect_bom_crlf(content);
  std::string normalized = normalize_newlines(content);
  std::vector<FileSnapshot>& list = history_[key];

  // Compared by content, not by TAG: four hexadecimal digits allow 65,536 TAGs, so different
  // contents can share one.
  auto same = std::find_if(list.begin(), list.end(),
                           [&](const FileSnapshot& s) { return s.content == normalized; });
  const bool found = same != list.end();
  if (found) {
    // Taken out before the erase and put back in front, which keeps the list newest first. Its
    // bytes are already in `retained_bytes_`, so the total stays as it is. The flags are replaced
    // because the same normalised text may now come from bytes with other line endings.
    FileSnapshot snapshot = std::move(*same);
    list.erase(same);
    snapshot.seen_lines.merge(shown);
    snapshot.had_bom = flags.had_bom;
    snapshot.used_crlf = flags.used_crlf;
    list.insert(list.begin(), std::move(snapshot));
  } else {
    // The members are initialised in the order written, so the TAG is computed before `normalized`
    // is moved away.
    FileSnapshot snapshot{.tag = snapshot_tag_of_normalized(normalized),
                          .path = fs::path(key),
                          .content = std::move(normalized),
                          .seen_lines = shown,
                          .had_bom = flags.had_bom,
                          .used_crlf = flags.used_crlf};
    saturating_add(retained_bytes_, snapshot.content.size());
    list.insert(list.begin(), std::move(snapshot));
    while (list.size() > kSnapshotsPerPath) {
      saturating_sub(retained_bytes_, list.back().content.size());
      list.pop_back();
    }
  }
  // Copied before `evict`, which may erase the list `list` refers to: a content larger than the
  // whole byte cap evicts even its own path.
  FileSnapshot result = list.front();
  if (update_baseline) set_baseline(key, result.tag, content);
  touch_history_order(key);
  // Content that was already held adds neither a path nor bytes, so no limit can be newly
  // exceeded. The key must have been moved to the back of the order by now, or a new path would be
  // missing from it.
  if (!found) evict();
  return result;
}

void SnapshotHistory::set_baseline(const std::string& key, std::string tag,
                                   std::string_view bytes) {
  // Erasing first leaves one entry per key, with the latest at the back, so the trimming below
  // starts with the baseline set longest ago.
  erase_value(baseline_order_, key);
  baseline_order_.push_back(key);
  // The bytes as recorded, not the normalised content: a rollback must give back mixed
  // line breaks and lone CRs as they were. What the tools wrote last stays noted.
  RollbackBaseline& baseline = rollback_baselines_[key];
  baseline.tag = std::move(tag);
  baseline.path = fs::path(key);
  baseline.bytes.assign(bytes);
  while (baseline_order_.size() > kMaxRollbackBaselines) {
    rollback_baselines_.erase(baseline_order_.front());
    baseline_order_.erase(baseline_order_.begin());
  }
}

void SnapshotHistory::touch_history_order(const std::string& key) {
  erase_value(history_order_, key);
  history_order_.push_back(key);
}

// Leaves `history_order_` to the caller, and `key` may be a reference into that very list.
void SnapshotHistory::drop_path(const std::string& key) {
  if (auto it = history_.find(key); it != history_.end()) {
    for (const FileSnapshot& s : it->second) saturating_sub(retained_bytes_, s.content.size());
    history_.erase(it);
  }
  noop_repeats_.erase(key);
  edit_tags_.erase(key);
}

void SnapshotHistory::evict() {
  // The path just recorded stands last in the order, so it goes last. Rollback
  // baselines are kept: they are what a rollback restores, whatever was evicted.
  while (history_.size() > kMaxSnapshotPaths && !history_order_.empty()) {
    // The entry is erased only after the call, since `drop_path` reads the key through a reference
    // to it.
    drop_path(history_order_.front());
    history_order_.erase(history_order_.begin());
  }
  // Goes by whole paths, not single snapshots: with 63 MiB held and 2 MiB more recorded, the least
  // recently recorded paths lose all their snapshots until the total is back within 64 MiB.
  while (retained_bytes_ > kMaxRetainedSnapshotBytes && !history_order_.empty()) {
    drop_path(history_order_.front());
    history_order_.erase(history_order_.begin());
  }
}

FileSnapshot SnapshotHistory::record_edit_snapshot(const fs::path& path, std::string_view content,
                                                   const LineSet& shown) {
  const std::string key = snapshot_path_key(resolve_path_lenient(path));
  FileSnapshot snapshot = record_under_key(key, content, shown, false);
  std::set<std::string> retained;
  // Looked up again because the eviction during recording may have removed the path; `retained` is
  // then empty and only the new TAG survives.
  if (auto it = history_.find(key); it != history_.end()) {
    for (const FileSnapshot& s : it->second) retained.insert(s.tag);
  }
  std::set<std::string>& tags = edit_tags_[key];
  std::erase_if(tags, [&](const std::string& tag) { return !retained.contains(tag); });
  tags.insert(snapshot.tag);
  return snapshot;
}

std::vector<FileSnapshot> SnapshotHistory::snapshots_with_tag(const fs::path& path,
                                                              std::string_view tag) const {
  std::vector<FileSnapshot> out;
  // The path is not resolved here, so a relative path or one through a link misses the entry.
  auto it = history_.find(snapshot_path_key(path));
  if (it == history_.end()) return out;
  for (const FileSnapshot& s : it->second) {
    if (tag_matches(s.tag, tag)) out.push_back(s);
  }
  return out;
}

std::vector<FileSnapshot> SnapshotHistory::snapshots_for(const fs::path& path) const {
  auto it = history_.find(snapshot_path_key(path));
  return it == history_.end() ? std::vector<FileSnapshot>{} : it->second;
}

std::vector<fs::path> SnapshotHistory::candidates_by_filename_and_tag(const fs::path& path,
                                                                      std::string_view tag) const {
  const std::string key = snapshot_path_key(path);
  const Components own = components_of(fs::path(key));
  // For "/" the name is empty and matches no other path, since components are never empty.
  const std::string name = own.parts.empty() ? "" : own.parts.back();
  std::vector<fs::path> out;
  for (const auto& [other, list] : history_) {
    if (other == key) continue;
    const Components c = components_of(fs::path(other));
    if (c.parts.empty() || c.parts.back() != name) continue;
    if (std::any_of(list.begin(), list.end(),
                    [&](const FileSnapshot& s) { return tag_matches(s.tag, tag); })) {
      out.emplace_back(other);
    }
  }
  return out;
}

std::optional<std::string> SnapshotHistory::latest_tag(const fs::path& path) const {
  auto it = history_.find(snapshot_path_key(resolve_path_lenient(path)));
  if (it == history_.end() || it->second.empty()) return std::nullopt;
  return it->second.front().tag;
}

bool SnapshotHistory::tag_issued_by_edit(const fs::path& path, std::string_view tag) const {
  auto it = edit_tags_.find(snapshot_path_key(resolve_path_lenient(path)));
  if (it == edit_tags_.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](const std::string& t) { return tag_matches(t, tag); });
}

void SnapshotHistory::mark_lines_seen(const fs::path& path, std::string_view tag,
                                      std::string_view content, const LineSet& lines) {
  auto it = history_.find(snapshot_path_key(resolve_path_lenient(path)));
  if (it == history_.end()) return;
  for (FileSnapshot& s : it->second) {
    // The content comparison picks out the right snapshot when TAGs collide. `content` has to be
    // normalised like the stored text, or nothing is marked.
    if (tag_matches(s.tag, tag) && s.content == content) s.seen_lines.merge(lines);
  }
}

uint8_t SnapshotHistory::count_noop_repeat(const fs::path& path, std::string_view payload) {
  NoopRepeat& record = noop_repeats_[snapshot_path_key(resolve_path_lenient(path))];
  // Only the latest payload is remembered, so "p", "p", "q", "p" in turn count 1, 2, 1, 1.
  if (record.payload != payload || record.count == 0) {
    record.payload = std::string(payload);
    record.count = 1;
  } else if (record.count < UINT8_MAX) {
    // Held at 255 because one more would wrap the 8-bit count to 0.
    ++record.count;
  }
  return record.count;
}

void SnapshotHistory::clear_noop_repeat(const fs::path& path,
                                        std::optional<std::string_view> payload) {
  auto it = noop_repeats_.find(snapshot_path_key(resolve_path_lenient(path)));
  if (it == noop_repeats_.end()) return;
  if (payload && it->second.payload == *payload) return;
  noop_repeats_.erase(it);
}

void SnapshotHistory::move_path_state(const fs::path& from, const fs::path& to) {
  // Once the file has moved, the old path no longer exists. The lenient resolution rebuilds its
  // key from the directory that is still there plus the file name.
  const std::string old_key = snapshot_path_key(resolve_path_lenient(from));
  const std::string new_key = snapshot_path_key(resolve_path_lenient(to));
  if (old_key == new_key) return;
  auto old_it = history_.find(old_key);
  if (old_it == history_.end()) return;
  std::vector<FileSnapshot> moved = std::move(old_it->second);
  history_.erase(old_it);

  if (auto b = rollback_baselines_.find(old_key); b != rollback_baselines_.end()) {
    RollbackBaseline baseline = std::move(b->second);
    rollback_baselines_.erase(b);
    baseline.path = fs::path(new_key);
    rollback_baselines_[new_key] = std::move(baseline);
    // The moved baseline keeps the old path's place in the order. When the new path
    // had a baseline of its own, its entry goes: one entry per path.
    if (std::find(baseline_order_.begin(), baseline_order_.end(), old_key) !=
        baseline_order_.end()) {
      // Must come before the renaming, or it would erase the renamed entry too. Moving a to c in
      // the order a, b, c first gives a, b and then c, b.
      erase_value(baseline_order_, new_key);
      *std::find(baseline_order_.begin(), baseline_order_.end(), old_key) = new_key;
    }
  }

  std::vector<FileSnapshot> merged;
  for (FileSnapshot& s : moved) s.path = fs::path(new_key);
  auto place = [&](FileSnapshot&& s) {
    const bool dup = std::any_of(merged.begin(), merged.end(),
                                 [&](const FileSnapshot& m) { return m.content == s.content; });
    // The copy placed first wins and keeps its own seen lines and flags; the later one is dropped.
    if (!dup) merged.push_back(std::move(s));
  };
  // Moved snapshots go first, so they count as newer than those `to` had. With three of each and
  // one content in common, five remain, and the trimming below drops the oldest that came from
  // `to`.
  for (FileSnapshot& s : moved) place(std::move(s));
  if (auto existing = history_.find(new_key); existing != history_.end()) {
    for (FileSnapshot& s : existing->second) place(std::move(s));
  }
  if (merged.size() > kSnapshotsPerPath) merged.resize(kSnapshotsPerPath);
  history_[new_key] = std::move(merged);

  // Both keys go before the new one is appended, so the merged path stands once, as the most
  // recent.
  erase_value(history_order_, old_key);
  erase_value(history_order_, new_key);
  history_order_.push_back(new_key);

  noop_repeats_.erase(old_key);
  if (auto tags = edit_tags_.find(old_key); tags != edit_tags_.end()) {
    std::set<std::string> carried = std::move(tags->second);
    edit_tags_.erase(tags);
    // A set union: TAGs that edits issued for `to` earlier stay valid beside the carried ones.
    edit_tags_[new_key].merge(carried);
  }

  // Recounted from scratch, because duplicates and trimmed snapshots have left the lists above
  // without being subtracted.
  retained_bytes_ = 0;
  for (const auto& [key, list] : history_) {
    for (const FileSnapshot& s : list) saturating_add(retained_bytes_, s.content.size());
  }
}

std::optional<RollbackBaseline> SnapshotHistory::snapshot_for_path(const fs::path& path) const {
  auto it = rollback_baselines_.find(snapshot_path_key(resolve_path_lenient(path)));
  if (it == rollback_baselines_.end()) return std::nullopt;
  return it->second;
}

void SnapshotHistory::note_written(const fs::path& path, std::string_view bytes) {
  // Uses `find` rather than `[]`, which would create a baseline with empty bytes for a rollback to
  // restore.
  auto it = rollback_baselines_.find(snapshot_path_key(resolve_path_lenient(path)));
  if (it == rollback_baselines_.end()) return;
  // Digest and length are set together, so they describe the same write.
  it->second.written_sha256 = hash::sha256_hex(bytes);
  it->second.written_size = bytes.size();
}

SnapshotHistory& snapshot_history(FileState& state) { return *state.snapshots; }

void note_file_written(const std::shared_ptr<FileState>& state, const fs::path& path,
                       std::string_view bytes) {
  // Tested before locking, as the mutex lives inside the state.
  if (!state) return;
  std::lock_guard lock(state->mu);
  state->snapshots->note_written(path, bytes);
}

}  // namespace vesk::tools
