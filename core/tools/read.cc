#include "core/tools/read.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/base/fileops.h"
#include "core/base/json_fields.h"
#include "core/base/redact.h"
#include "core/base/saturate.h"
#include "core/base/text.h"
#include "core/tools/builtin.h"
#include "core/tools/file_state.h"
#include "core/tools/snapshot.h"
#include "core/tools/text_lines.h"
#include "core/tools/text_stream.h"
#include "core/tools/vfs.h"

namespace vesk::tools {
namespace fs = std::filesystem;

namespace {

using base::sat_add;

constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";
// Room kept for the one-line header result shaping puts in front of Read's text,
// besides the call's path argument that the header repeats.
constexpr uint64_t kShapingHeaderBytes = 64;
// Room kept after numbered rows for the note that they stopped, besides the path.
constexpr uint64_t kStopNoteBytes = 128;
constexpr size_t kChunkBytes = 64 * 1024;
constexpr std::string_view kCutMarker = kLineCutMarker;

std::string path_text(const fs::path& path) { return text::lossy_utf8(path.native()); }

// A file whose view would hold a NUL byte is shown as what it is, a binary file, as the
// content search treats it; `offset` is where the byte lies when that is known.
Error binary_file_error(const fs::path& path, std::optional<uint64_t> offset) {
  return Error(fmt::format("Error: cannot read {}: binary file (found \"\\0\" byte{})",
                           path_text(path),
                           offset ? fmt::format(" around offset {}", *offset) : std::string()));
}

// The system's description of a failed call, alone.
Error os_error(int err) { return Error(std::strerror(err), err); }

// The bytes a bounded output may take: the read limit less room for the header that
// result shaping puts in front (at most half of the limit).
uint64_t output_budget(uint64_t limit, std::string_view path_arg) {
  return limit - std::min<uint64_t>(limit / 2, sat_add<uint64_t>(path_arg.size(), kShapingHeaderBytes));
}

// The last line a selector asks for; nothing when it runs to the end.
std::optional<uint64_t> selector_end(const std::optional<LineSelector>& selector) {
  if (!selector || !selector->line_count || *selector->line_count == 0) return std::nullopt;
  return sat_add(selector->start_line, *selector->line_count - 1);
}

// `s` without an incomplete UTF-8 sequence at its end (a cut through a character).
std::string_view whole_chars(std::string_view s) {
  size_t lead = s.size();
  for (size_t back = 0; back < 4 && lead > 0; ++back) {
    const auto b = static_cast<unsigned char>(s[--lead]);
    if ((b & 0xC0) == 0x80) continue;
    const size_t need = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xC2 && b <= 0xDF ? 2 : 1;
    return s.size() - lead < need ? s.substr(0, lead) : s;
  }
  return s;
}

// The first at most `max_bytes` bytes of a line, cut at a character boundary and in no
// part of one of `secrets` (uncut_prefix): the view is masked only after it is cut.
std::string_view cut_text(std::string_view line, uint64_t max_bytes,
                          const base::SecretMask* secrets) {
  if (line.size() <= max_bytes) return line;
  return uncut_prefix(secrets, line, whole_chars(text::prefix_bytes(line, max_bytes)).size());
}

// `line`, which goes on past the bytes at hand, without an end that may begin one of
// `secrets` (none when null): the rest of that secret is not at hand to be masked.
std::string_view unfinished_line(std::string_view line, const base::SecretMask* secrets) {
  return secrets != nullptr ? line.substr(0, secrets->settled_prefix(line)) : line;
}

// Appends "{number}:" (the start of a numbered row).
void append_number(std::string& out, uint64_t number) {
  std::array<char, 24> digits;
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), number).ptr;
  out.append(digits.data(), end);
  out += ':';
}

// Appends `line`, cut after at most `max_bytes` bytes (at a character boundary) and
// marked when it is longer. Returns whether it was cut.
bool append_cut(std::string& out, std::string_view line, uint64_t max_bytes,
                const base::SecretMask* secrets) {
  const std::string_view shown = cut_text(line, max_bytes, secrets);
  out += shown;
  if (shown.size() == line.size()) return false;
  fmt::format_to(std::back_inserter(out), fmt::runtime(kCutMarker), shown.size());
  return true;
}

// ---- Reading an open file ----

// A descriptor opened without blocking on a named pipe and never as the controlling
// terminal; -1 with errno set on failure.
int open_for_reading(const fs::path& path) {
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
}

// The status of what `fd` (just opened) names, when it is a regular file. Errors are
// descriptions without the path, which the caller's message names already: the
// system's, or "not a regular file".
Result<struct stat> regular_status(int fd) {
  if (fd < 0) return fail(os_error(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(os_error(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  return st;
}

ObservedFile observed(const struct stat& st) {
  return ObservedFile{.size = static_cast<uint64_t>(st.st_size),
                      .modified_secs = static_cast<int64_t>(st.st_mtim.tv_sec),
                      .modified_nanos = static_cast<uint32_t>(st.st_mtim.tv_nsec)};
}

// Appends up to `size` bytes read at `offset`; fewer only at the end of the file.
Result<size_t> pread_append(int fd, std::string& out, uint64_t offset, size_t size) {
  const size_t start = out.size();
  size_t got = 0;
  int err = 0;
  out.resize_and_overwrite(start + size, [&](char* p, size_t) {
    while (got < size) {
      const ssize_t n = ::pread(fd, p + start + got, size - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) err = errno;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    return start + got;
  });
  if (err != 0) return fail(os_error(err));
  return got;
}

// The whole content of the open regular file, `size` long by its status; more than
// `bound` bytes (a file that grows while it is read) is an error.
Result<std::string> read_all(int fd, uint64_t size, uint64_t bound) {
  std::string out;
  while (true) {
    // One spare byte tells whether the file ends where its status said.
    const uint64_t want = out.size() < size ? size - out.size() + 1 : kChunkBytes;
    if (out.size() > bound) return fail(std::string("file changed while being read"));
    auto n = pread_append(fd, out, out.size(), static_cast<size_t>(std::min(want, bound + 1)));
    if (!n) return fail(std::move(n.error()));
    if (*n < std::min(want, bound + 1)) return out;
  }
}

// ---- Views of long texts ----

// What the view of a text longer than the read limit is made from.
struct ViewSource {
  std::string_view head;  // the text's first bytes
  bool head_is_all = false;
  // Its last at most kTailChunkBytes bytes, after `tail_context` bytes that come before
  // them: a key that the tail's start would cut is seen there and left out whole.
  std::string_view tail;
  size_t tail_context = 0;
  uint64_t total_bytes = 0;
  LineBreaks breaks = LineBreaks::Any;
  const base::SecretMask* secrets = nullptr;  // no line is cut through one of them
};

// How many bytes before a text's last bytes show whether a key ends among them (none
// when `secrets` is null or empty).
uint64_t tail_context_bytes(const base::SecretMask* secrets) {
  return secrets != nullptr && !secrets->empty() ? secrets->longest() - 1 : 0;
}

// A line as a view shows it: with only LF ending lines, a CR before that LF is no part
// of what is shown.
std::string_view shown_line(std::string_view line, const LineCursor& cursor) {
  const bool terminated = cursor.offset() > cursor.line_start() + line.size();
  if (terminated && line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// The view of a long text: its first (at most 200) lines and its last (at most 5),
// each cut after view_line_bytes(limit) bytes, and a footer naming `footer_target` in a
// range example. The first lines are dropped from the end while the view would exceed
// `budget`. Shown first lines that are not UTF-8 fail with "Error: cannot read {}: {}"
// naming `error_target`; invalid bytes of the last lines are shown as U+FFFD.
Result<std::string> long_text_view(const ViewSource& src, uint64_t limit, uint64_t budget,
                                   std::string_view footer_target, std::string_view error_target) {
  const uint64_t cut = view_line_bytes(limit);

  std::vector<std::string_view> head;
  LineCursor cursor(src.head, src.breaks);
  bool last_terminated = true;
  while (head.size() <= kOversizedViewLines) {
    const std::optional<std::string_view> line = cursor.next();
    if (!line) break;
    head.push_back(shown_line(*line, cursor));
    last_terminated = cursor.offset() > cursor.line_start() + line->size();
  }
  // A last line that goes on past the bytes at hand may end inside a character.
  if (!last_terminated && !src.head_is_all) {
    head.back() = unfinished_line(whole_chars(head.back()), src.secrets);
  }
  const bool exact = head.size() <= kOversizedViewLines && src.head_is_all;
  std::string count_text;
  if (head.size() > kOversizedViewLines) {
    head.resize(kOversizedViewLines);
    count_text = fmt::format("more than {} lines", kOversizedViewLines);
  } else if (exact) {
    count_text = fmt::format("{} lines", head.size());
  } else if (last_terminated) {
    // The look for line breaks stopped after a line break: more text follows.
    count_text = fmt::format("more than {} lines", head.size());
  } else {
    // It stopped inside a line, which is shown cut: the text has at least the lines
    // shown.
    count_text = fmt::format("at least {} lines", head.size());
  }
  for (std::string_view line : head) {
    if (!text::is_valid_utf8(cut_text(line, cut, src.secrets))) {
      return failf("Error: cannot read {}: {}", error_target, kInvalidUtf8);
    }
  }

  // The tail: the last lines of the final bytes, whose first bytes may belong to a key
  // or a character cut by the chunk's start (a file that shrank meanwhile gave fewer).
  const size_t context = std::min(src.tail_context, src.tail.size());
  std::string_view tail_bytes = src.tail.substr(
      src.secrets != nullptr ? src.secrets->settled_start(src.tail, context) : context);
  if (src.total_bytes > tail_bytes.size()) {
    while (!tail_bytes.empty() && (static_cast<unsigned char>(tail_bytes.front()) & 0xC0) == 0x80) {
      tail_bytes.remove_prefix(1);
    }
  }
  const std::string tail_text = text::lossy_utf8(tail_bytes);
  std::vector<std::string_view> tail_views;
  LineCursor tail_cursor(tail_text, src.breaks);
  while (const std::optional<std::string_view> line = tail_cursor.next()) {
    tail_views.push_back(shown_line(*line, tail_cursor));
  }
  if (tail_views.size() > kTailLines) tail_views.erase(tail_views.begin(), tail_views.end() - kTailLines);
  std::vector<std::string> tail_lines;
  for (std::string_view line : tail_views) {
    append_cut(tail_lines.emplace_back(), line, cut, src.secrets);
  }
  const std::string tail = render_tail_lines(tail_lines, exact, head.size());
  const std::string footer = fmt::format(
      "[Full file exceeds the read limit ({} bytes). Use 'path:start-end' to read a line "
      "range, e.g. '{}:1-{}'.]",
      limit, footer_target, kOversizedViewLines);

  // The first lines, while the whole stays within the budget (one at least).
  constexpr uint64_t kHeadLineBytes = 128;
  const uint64_t fixed = tail.size() + footer.size() + kHeadLineBytes;
  const uint64_t room = budget > fixed ? budget - fixed : 0;
  std::string body;
  size_t shown = 0;
  for (std::string_view line : head) {
    const size_t mark = body.size();
    if (shown > 0) body += '\n';
    append_number(body, shown + 1);
    append_cut(body, line, cut, src.secrets);
    if (shown > 0 && body.size() > room) {
      body.resize(mark);
      break;
    }
    ++shown;
  }
  // The head names the lines shown, also for a file of fewer than 200 lines.
  std::string view = fmt::format("(file too large: {} bytes / {}; showing first {} lines)\n",
                                 src.total_bytes, count_text, shown);
  view.reserve(view.size() + body.size() + tail.size() + footer.size());
  view += body;
  view += tail;
  view += footer;
  return view;
}


// The view of a local file longer than the read limit (`size` by its status). Its first
// lines come from at most max(kHeadScanBytes, limit) bytes, read in growing pieces until
// they hold more than 200 lines; its last lines from the final 8 KiB.
Result<std::string> oversized_file_view(const fs::path& path, uint64_t limit, uint64_t budget,
                                        const base::SecretMask* secrets) {
  const auto cannot_read = [&](const Error& e) {
    return failf("Error: cannot read {}: {}", path_text(path), e.message());
  };
  base::UniqueFd fd(open_for_reading(path));
  auto st = regular_status(fd.get());
  if (!st) return cannot_read(st.error());
  const uint64_t size = static_cast<uint64_t>(st->st_size);

  const uint64_t scan_cap = std::max(kHeadScanBytes, limit);
  std::string head;
  LineStartScanner lines;
  bool eof = false;
  for (size_t piece = kChunkBytes; !eof && head.size() < scan_cap && lines.lines() <= kOversizedViewLines;
       piece = std::min<size_t>(piece * 2, 1 << 20)) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(piece, scan_cap - head.size()));
    const size_t before = head.size();
    auto n = pread_append(fd.get(), head, before, want);
    if (!n) return cannot_read(n.error());
    eof = *n < want;
    lines.feed(std::string_view(head).substr(before), [](uint64_t, uint64_t) { return true; });
  }
  // A CR that ends the bytes read may begin a CR LF: take the LF along.
  if (!eof && head.ends_with('\r')) {
    std::string next;
    auto n = pread_append(fd.get(), next, head.size(), 1);
    if (!n) return cannot_read(n.error());
    if (next == "\n") head += next;
  }

  const uint64_t back = std::min(size, kTailChunkBytes);
  const uint64_t context = std::min(size - back, tail_context_bytes(secrets));
  std::string tail;
  if (auto n = pread_append(fd.get(), tail, size - back - context,
                            static_cast<size_t>(back + context));
      !n) {
    return fail(std::move(n.error()));
  }
  return long_text_view(ViewSource{.head = head,
                                   .head_is_all = eof || head.size() >= size,
                                   .tail = tail,
                                   .tail_context = static_cast<size_t>(context),
                                   .total_bytes = size,
                                   .breaks = LineBreaks::Any,
                                   .secrets = secrets},
                        limit, budget, path_text(path), path_text(path));
}

// Numbered rows "{n}:{line}" joined with "\n". Bounded rows stop before the first row
// that would take the text past the budget; a first row that alone is too long, or
// whose line is known to go on past what was read, is shown cut instead.
class RowWriter {
 public:
  // A cut row keeps each of `secrets` (none when null) whole or drops it.
  RowWriter(uint64_t first, std::optional<uint64_t> budget,
            const base::SecretMask* secrets = nullptr)
      : number_(first), budget_(budget), secrets_(secrets) {}

  // Adds the next line; false once the rows have stopped. `complete` is false for a
  // line known to go on past the bytes at hand.
  bool add(std::string_view line, bool complete = true) {
    if (stopped_) return false;
    const size_t mark = text_.size();
    if (shown_ > 0) text_ += '\n';
    append_number(text_, number_);
    if (!budget_ || (complete && text_.size() + line.size() <= *budget_)) {
      text_ += line;
      ++number_;
      ++shown_;
      return true;
    }
    stopped_ = true;
    if (shown_ > 0) {
      text_.resize(mark);
      return false;
    }
    // The first row alone is too long, or its line goes on past the bytes at hand: it
    // is shown cut.
    const uint64_t used = text_.size() + fmt::formatted_size(fmt::runtime(kCutMarker), line.size());
    std::string_view part = cut_text(line, *budget_ > used ? *budget_ - used : 0, secrets_);
    if (!complete && part.size() == line.size()) part = unfinished_line(part, secrets_);
    text_ += part;
    fmt::format_to(std::back_inserter(text_), fmt::runtime(kCutMarker), part.size());
    cut_ = true;
    ++shown_;
    return false;
  }

  void reserve(uint64_t bytes) {
    text_.reserve(static_cast<size_t>(budget_ ? std::min(bytes, *budget_) : bytes));
  }
  std::string& text() { return text_; }
  uint64_t shown() const { return shown_; }
  bool stopped() const { return stopped_; }
  bool last_cut() const { return cut_; }

 private:
  std::string text_;
  uint64_t number_;
  std::optional<uint64_t> budget_;
  const base::SecretMask* secrets_;
  uint64_t shown_ = 0;
  bool stopped_ = false;
  bool cut_ = false;
};

// What a local read needs besides the file's bytes.
struct LocalRead {
  const PathTarget& target;
  const ToolContext& ctx;
  fs::path path;
  uint64_t limit = 0;
  // What bounded output may take: with the header that result shaping puts in front,
  // more would be cut before the model sees it.
  uint64_t budget = 0;
  bool hashline = false;
  bool snapshot_size = false;  // within the editable size limit
};

// The observation of a local read that showed `shown` lines from the selector's start.
ReadObservation observation_of(const LocalRead& r, const ObservedFile& file, uint64_t shown,
                               bool stopped_early) {
  const std::optional<LineSelector>& selector = r.target.selector;
  std::optional<uint64_t> last;
  if (selector && (selector->line_count || stopped_early)) {
    last = sat_add(selector->start_line, std::max<uint64_t>(shown, 1) - 1);
  }
  return ReadObservation{.path = r.path.native(),
                         .first_line = selector ? std::optional(selector->start_line) : std::nullopt,
                         .last_line = last,
                         .mode = r.target.raw ? kReadModeRaw : kReadModeView,
                         .file = file};
}

// Records the content shown as a snapshot with `seen` lines; returns its TAG.
std::string record_shown(const ToolContext& ctx, const fs::path& path, std::string_view content,
                         const LineSet& seen) {
  if (!ctx.file_state) return snapshot_tag(content);
  std::lock_guard lock(ctx.file_state->mu);
  return snapshot_history(*ctx.file_state).record_snapshot(path, content, seen, true).tag;
}

// The lines first..first+shown-1, less a last one that was shown cut.
LineSet seen_lines(uint64_t first, uint64_t shown, bool last_cut) {
  const uint64_t whole = shown - (last_cut ? 1 : 0);
  return whole == 0 ? LineSet{} : LineSet::range(first, sat_add(first, whole - 1));
}

// The note after numbered rows that stopped at the limit.
std::string stop_note(const LocalRead& r, uint64_t last_shown) {
  const uint64_t next = sat_add<uint64_t>(last_shown, 1);
  const std::optional<uint64_t> end = selector_end(r.target.selector);
  const std::string resume =
      end && *end >= next ? fmt::format("{}-{}", next, *end) : fmt::format("{}", next);
  return fmt::format(
      "\n[Read stopped at the read limit ({} bytes) after line {}. Continue with '{}:{}'.]",
      r.limit, last_shown, r.target.path, resume);
}

std::unexpected<Error> refuse_raw(uint64_t size, uint64_t limit, std::string_view more = "") {
  return failf(
      "Error: selected Read output is too large ({}{} bytes > {} bytes); request a narrower "
      "line range",
      more, size, limit);
}

// Shows a file read whole (valid UTF-8): raw text, a Hashline view, or numbered rows.
Result<ToolOutput> show_whole(const LocalRead& r, const std::string& content, uint64_t total,
                              const ObservedFile& file) {
  const std::optional<LineSelector>& selector = r.target.selector;
  auto range = select_line_range(total, selector, path_text(r.path));
  if (!range) return fail(std::move(range.error()));
  const uint64_t first = selector ? selector->start_line : 1;
  const uint64_t count = range->to - range->from;
  ToolOutput out;

  // The lines of the range, each once.
  LineCursor cursor(content);
  for (uint64_t i = 0; i < range->from; ++i) cursor.next();
  if (r.target.raw) {
    std::string_view selected = content;
    if (selector) {
      // From the first selected line (the very start, mark and all, for line 1) to the
      // end of the last one's text, line breaks between kept as they are.
      const size_t begin = range->from == 0 ? 0 : cursor.offset();
      size_t end = begin;
      for (uint64_t i = 0; i < count; ++i) {
        const std::string_view line = *cursor.next();
        end = cursor.line_start() + line.size();
      }
      selected = std::string_view(content).substr(begin, end - begin);
    }
    if (selected.size() > r.limit) return refuse_raw(selected.size(), r.limit);
    out.text = std::string(selected);
    out.observation = observation_of(r, file, count, false);
    return out;
  }

  if (r.hashline && r.snapshot_size) {
    // The TAG is known once the snapshot is recorded, which happens only for a view that
    // fits: its four digits are written over a placeholder.
    std::string view = fmt::format("[{}#0000]", r.target.path);
    const size_t tag_at = view.size() - 5;
    view.reserve(view.size() + content.size() + 8 * count);
    for (uint64_t i = 0; i < count; ++i) {
      view += '\n';
      append_number(view, first + i);
      view += *cursor.next();
    }
    // A view that shaping would cut must not record its lines as seen: it is refused
    // once it leaves no room for the header.
    if (view.size() > r.budget) {
      return failf(
          "Error: selected Hashline Read output is too large ({} bytes > {} bytes); request a "
          "narrower line range",
          view.size(), r.budget);
    }
    const std::string tag = record_shown(r.ctx, r.path, content, seen_lines(first, count, false));
    view.replace(tag_at, 4, tag);
    out.text = std::move(view);
    out.observation = observation_of(r, file, count, false);
    return out;
  }

  const uint64_t note_room = sat_add<uint64_t>(kStopNoteBytes, r.target.path.size());
  RowWriter rows(
      first,
      selector ? std::optional(r.budget > note_room ? r.budget - note_room : 0) : std::nullopt,
      &r.ctx.settings.secrets);
  rows.reserve(content.size() + 8 * count);
  for (uint64_t i = 0; i < count; ++i) {
    if (!rows.add(*cursor.next())) break;
  }
  if (r.snapshot_size) {
    // Outside the Hashline mode the content is still remembered, so that a later switch
    // of protocol or a rollback finds it.
    record_shown(r.ctx, r.path, content, seen_lines(first, rows.shown(), rows.last_cut()));
  }
  out.text = std::move(rows.text());
  if (rows.stopped()) out.text += stop_note(r, first + rows.shown() - 1);
  out.observation = observation_of(r, file, rows.shown(), rows.stopped());
  return out;
}

// Where the scan of a file too large to read whole found the lines of a range.
struct RangeScan {
  std::optional<uint64_t> begin;  // where the first selected line starts
  std::optional<uint64_t> end;    // where the line after the last selected one starts
  uint64_t lines = 0;             // lines started in the bytes scanned
  uint64_t scanned = 0;           // bytes scanned
  bool eof = false;
};

// Scans the file from its start for the line starts of a range, at most
// kRangeScanBytes far: the start of line `first` and, when `after` is given, of line
// `after` (both counted from 1).
Result<RangeScan> scan_for_range(int fd, uint64_t first, std::optional<uint64_t> after) {
  RangeScan scan;
  LineStartScanner scanner;
  std::string buf;
  bool done = false;
  while (!done && !scan.eof && scan.scanned < kRangeScanBytes) {
    buf.clear();
    auto n = pread_append(fd, buf, scan.scanned, kChunkBytes);
    if (!n) return fail(std::move(n.error()));
    scan.eof = *n < kChunkBytes;
    done = !scanner.feed(buf, [&](uint64_t index, uint64_t offset) {
      if (index + 1 == first) scan.begin = offset;
      if (after && index + 1 == *after) scan.end = offset;
      return !(scan.begin && (!after || scan.end));
    });
    scan.scanned += *n;
  }
  scan.lines = scanner.lines();
  return scan;
}

// Shows a range of a file too large to read whole: the scan finds where it starts (and
// for raw text where it ends), and only the bytes to be shown are read.
Result<ToolOutput> show_streamed(const LocalRead& r, int fd, const ObservedFile& file) {
  const LineSelector& selector = *r.target.selector;
  const std::optional<uint64_t> last = selector_end(r.target.selector);
  const std::optional<uint64_t> after =
      r.target.raw && last ? std::optional(sat_add<uint64_t>(*last, 1)) : std::nullopt;
  auto scan = scan_for_range(fd, selector.start_line, after);
  if (!scan) return fail(std::move(scan.error()));
  ToolOutput out;
  if (!scan->begin) {
    if (!scan->eof) {
      return failf(
          "Error: line {} is not within the first {} bytes of {} ({} lines there); Read looks no "
          "further for the start of a range",
          selector.start_line, kRangeScanBytes, path_text(r.path), scan->lines);
    }
    auto range = select_line_range(scan->lines, r.target.selector, path_text(r.path));
    if (!range) return fail(std::move(range.error()));
    out.observation = observation_of(r, file, 0, false);
    return out;  // a start of 1 on a file without lines
  }
  const uint64_t begin = *scan->begin;

  if (r.target.raw) {
    uint64_t end = scan->end ? *scan->end : scan->eof ? scan->scanned : file.size;
    if (after && !scan->end && !scan->eof) {
      // The range goes on past the bytes scanned.
      return refuse_raw(scan->scanned - begin, r.limit, "more than ");
    }
    // Without the line break of the last line.
    std::string last_bytes;
    const uint64_t look = std::min<uint64_t>(2, end - begin);
    if (auto n = pread_append(fd, last_bytes, end - look, static_cast<size_t>(look)); !n) {
      return fail(std::move(n.error()));
    }
    std::string_view trailing = last_bytes;
    if (trailing.ends_with('\n')) {
      trailing.remove_suffix(1);
      --end;
    }
    if (trailing.ends_with('\r')) --end;
    if (end - begin > r.limit) return refuse_raw(end - begin, r.limit);
    std::string text;
    auto n = pread_append(fd, text, begin, static_cast<size_t>(end - begin));
    if (!n) return fail(std::move(n.error()));
    if (*n != end - begin) return fail(std::string("failed to fill whole buffer"));
    if (!text::is_valid_utf8(text)) return fail(std::string(kInvalidUtf8));
    const uint64_t lines = scan->end ? *after - selector.start_line
                                     : scan->lines - (selector.start_line - 1);
    out.text = std::move(text);
    out.observation = observation_of(r, file, lines, false);
    return out;
  }

  // Numbered rows need at most the budget's worth of the range's bytes.
  const uint64_t note_room = sat_add<uint64_t>(kStopNoteBytes, r.target.path.size());
  const uint64_t room = r.budget > note_room ? r.budget - note_room : 0;
  std::string bytes;
  auto n = pread_append(fd, bytes, begin, static_cast<size_t>(room + 2));
  if (!n) return fail(std::move(n.error()));
  const bool to_eof = *n < room + 2;
  RowWriter rows(selector.start_line, room, &r.ctx.settings.secrets);
  LineCursor cursor(bytes, LineBreaks::Any, false);
  for (uint64_t i = 0; !last || i <= *last - selector.start_line; ++i) {
    const std::optional<std::string_view> line = cursor.next();
    if (!line) break;
    const bool complete = to_eof || cursor.offset() > cursor.line_start() + line->size();
    if (!rows.add(complete ? *line : whole_chars(*line), complete)) break;
  }
  if (!text::is_valid_utf8(rows.text())) return fail(std::string(kInvalidUtf8));
  out.text = std::move(rows.text());
  if (rows.stopped()) out.text += stop_note(r, selector.start_line + rows.shown() - 1);
  out.observation = observation_of(r, file, rows.shown(), rows.stopped());
  return out;
}

Result<ToolOutput> read_local_target(const PathTarget& target, std::string_view path_arg,
                                     const ToolContext& ctx) {
  const uint64_t limit = ctx.settings.tool_result_max_bytes;
  const std::optional<LineSelector>& selector = target.selector;
  const bool hashline = ctx.settings.edit_mode == config::EditMode::Hashline;

  auto resolved = resolve_tool_path(ctx.cwd, target.path);
  if (!resolved) return fail(std::move(resolved.error()));
  LocalRead r{.target = target,
              .ctx = ctx,
              .path = std::move(*resolved),
              .limit = limit,
              .budget = output_budget(limit, path_arg),
              .hashline = hashline};
  const fs::path& path = r.path;

  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENAMETOOLONG) return fail(overlong_path_message(path.native()));
    if (selector && hashline) return fail(os_error(errno));
    return fail(missing_file_message(path));
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (!selector && size > limit) {
    auto view = oversized_file_view(path, limit, r.budget, &r.ctx.settings.secrets);
    if (!view) return fail(std::move(view.error()));
    return ToolOutput{.text = std::move(*view)};
  }

  const uint64_t editable = editable_size_limit(ctx.settings.file_write_max_bytes);
  r.snapshot_size = size <= editable;
  const std::optional<uint64_t> start = selector ? std::optional(selector->start_line) : std::nullopt;
  const std::optional<uint64_t> end = selector_end(selector);

  base::UniqueFd fd(open_for_reading(path));
  auto status = regular_status(fd.get());
  if (selector && !r.snapshot_size && size >= kStreamingReadBytes) {
    if (!status) return fail(std::move(status.error()));
    const ObservedFile file = observed(*status);
    if (auto notice = read_unchanged_check(ctx, path, target.raw, start, end, file)) {
      return ToolOutput{.text = std::move(*notice)};
    }
    return show_streamed(r, fd.get(), file);
  }

  const auto unreadable = [&](std::string_view why) {
    if (hashline && r.snapshot_size) return failf("Error: cannot read {}: {}", path_text(path), why);
    return failf("Error: file not found or unreadable: {}", path_text(path));
  };
  if (!status) return unreadable(status.error().message());
  ObservedFile file = observed(*status);
  auto content = read_all(fd.get(), file.size, std::max({limit, editable, kStreamingReadBytes}));
  if (!content) return unreadable(content.error().message());
  if (!text::is_valid_utf8(*content)) return unreadable(kInvalidUtf8);
  if (const size_t nul = content->find('\0'); nul != std::string::npos) {
    return fail(binary_file_error(path, nul));
  }
  const uint64_t total = count_lines(*content);
  // What the ledger and the result's header need, from the bytes in hand. The digest is
  // of what was shown even when the status told another size (a file of /proc or /sys,
  // or one that changed meanwhile): without one, a later read would count as unchanged.
  if (ctx.read_ledger) file.content_hash = hash_text(*content);
  if (content->size() == file.size) file.lines = total;
  if (auto notice = read_unchanged_check(ctx, path, target.raw, start, end, file)) {
    return ToolOutput{.text = std::move(*notice)};
  }
  return show_whole(r, *content, total, file);
}

Result<ToolOutput> read_resource_target(const PathTarget& target, std::string_view path_arg,
                                        const ResourceRegistry& registry, const ToolContext& ctx) {
  auto resource = read_resource(registry, target, ctx);
  if (!resource) return fail(std::move(resource.error()));
  const uint64_t limit = ctx.settings.tool_result_max_bytes;
  const uint64_t budget = output_budget(limit, path_arg);
  const std::string& text = resource->text;
  if (!target.selector) {
    if (text.size() <= budget) return ToolOutput{.text = std::move(resource->text)};
    // A long resource (an artifact of a long output among them) is shown like a long
    // file, never handed on whole to be stored again.
    const size_t head = static_cast<size_t>(std::min<uint64_t>(text.size(), std::max(kHeadScanBytes, limit)));
    const size_t tail = static_cast<size_t>(std::min<uint64_t>(text.size(), kTailChunkBytes));
    const size_t context = static_cast<size_t>(
        std::min<uint64_t>(text.size() - tail, tail_context_bytes(&ctx.settings.secrets)));
    auto view = long_text_view(ViewSource{.head = std::string_view(text).substr(0, head),
                                          .head_is_all = head == text.size(),
                                          .tail = std::string_view(text).substr(
                                              text.size() - tail - context),
                                          .tail_context = context,
                                          .total_bytes = text.size(),
                                          .breaks = LineBreaks::LfOnly,
                                          .secrets = &ctx.settings.secrets},
                               limit, budget, target.path, target.path);
    if (!view) return fail(std::move(view.error()));
    return ToolOutput{.text = std::move(*view)};
  }
  auto selected = apply_resource_selector(text, target.selector, target.path);
  if (!selected) return fail(std::move(selected.error()));
  if (selected->size() > budget) return refuse_raw(selected->size(), budget);
  return ToolOutput{.text = std::move(*selected)};
}

// The lines of the virtual file's content for the oversized view.
std::string virtual_oversized_view(const VirtualReadResult& result, uint64_t limit,
                                   std::string_view target_path, const base::SecretMask& secrets) {
  std::vector<std::string_view> lines;
  LineCursor cursor(result.content, LineBreaks::LfOnly);
  while (const std::optional<std::string_view> line = cursor.next()) {
    lines.push_back(shown_line(*line, cursor));
  }
  const uint64_t shown = std::min<uint64_t>(lines.size(), kOversizedViewLines);
  const std::string count_text = result.total_lines != 0
                                     ? fmt::format("{} lines", result.total_lines)
                                     : fmt::format("more than {} lines", kOversizedViewLines);
  std::string out = fmt::format("(file too large: {} bytes / {}; showing first {} lines)\n",
                                result.total_bytes, count_text, shown);
  // Lines are cut as in the view of a local file: one long line must not push the rest
  // of the view out of the result.
  const uint64_t cut = view_line_bytes(limit);
  for (uint64_t i = 0; i < shown; ++i) {
    fmt::format_to(std::back_inserter(out), "{}:", i + 1);
    append_cut(out, lines[i], cut, &secrets);
    out += '\n';
  }
  if (lines.size() > kOversizedViewLines) {
    const size_t k = std::min(kTailLines, lines.size());
    std::vector<std::string> tail;
    for (size_t i = lines.size() - k; i < lines.size(); ++i) {
      append_cut(tail.emplace_back(), lines[i], cut, &secrets);
    }
    out += render_tail_lines(tail, false, 0);
  }
  out += fmt::format(
      "[Full file exceeds the read limit ({} bytes). Use 'path:start-end' to read a line range, "
      "e.g. '{}:1-{}'.]",
      limit, target_path, kOversizedViewLines);
  return out;
}

Result<ToolOutput> read_virtual_target(const PathTarget& target, const ToolContext& ctx) {
  const uint64_t limit = ctx.settings.tool_result_max_bytes;
  auto result = ctx.vfs->read_virtual(VirtualReadRequest{
      .start_line = target.selector ? std::optional(target.selector->start_line) : std::nullopt,
      .line_count = target.selector ? target.selector->line_count : std::nullopt,
      .path = target.path,
      .max_bytes = limit});
  if (!result) return fail(std::move(result.error()));
  ToolOutput out;
  if (!target.selector && result->total_bytes > limit) {
    out.text = virtual_oversized_view(*result, limit, target.path, ctx.settings.secrets);
  } else if (target.raw) {
    out.text = std::move(result->content);
  } else {
    out.text = fmt::format("[read-only virtual file: {}]", target.path);
    uint64_t number = target.selector ? target.selector->start_line : 1;
    LineCursor cursor(result->content);
    while (const std::optional<std::string_view> line = cursor.next()) {
      fmt::format_to(std::back_inserter(out.text), "\n{}:{}", number++, *line);
    }
  }
  return out;
}

// The `path` argument: {"path": text} or ["text"].
Result<std::string> decode_args(const nlohmann::json& args) {
  if (args.is_array()) {
    constexpr std::string_view expected = "struct Args with 1 element";
    if (args.empty()) return fail(json::invalid_length(0, expected));
    auto path = json::as_string(args[0]);
    if (!path) return path;
    if (args.size() > 1) return fail(json::invalid_length(args.size(), expected));
    return path;
  }
  json::FieldReader reader(args, "Args");
  if (auto ok = reader.check_object(); !ok) return fail(std::move(ok.error()));
  if (auto ok = reader.deny_unknown({"path"}); !ok) return fail(std::move(ok.error()));
  return reader.string("path");
}

}  // namespace

ToolSpec ReadTool::spec() const { return *find_builtin_spec("Read"); }

Result<ToolOutput> ReadTool::run(const nlohmann::json& args, const ToolContext& ctx) const {
  auto path_arg = decode_args(args);
  if (!path_arg) return fail(std::move(path_arg.error()));
  auto target = parse_path_selector(*path_arg);
  if (!target) return fail(std::move(target.error()));

  static const ResourceRegistry kNoResources;
  const ResourceRegistry& registry = ctx.resources ? *ctx.resources : kNoResources;
  auto kind = classify_read_target(*target, registry, ctx.vfs != nullptr);
  if (!kind) return fail(std::move(kind.error()));
  switch (*kind) {
    case ReadTargetKind::Resource:
      return read_resource_target(*target, *path_arg, registry, ctx);
    case ReadTargetKind::Virtual:
      return read_virtual_target(*target, ctx);
    case ReadTargetKind::Local:
      break;
  }
  auto out = read_local_target(*target, *path_arg, ctx);
  // The views of part of a file (its first and last lines, or a range of a large one)
  // are checked here, on what they would show.
  if (out && out->text.find('\0') != std::string::npos) {
    auto path = resolve_tool_path(ctx.cwd, target->path);
    return fail(binary_file_error(path ? *path : fs::path(target->path), std::nullopt));
  }
  return out;
}

Result<LineIndexRange> select_line_range(uint64_t total,
                                         const std::optional<LineSelector>& selector,
                                         std::string_view path) {
  uint64_t start = selector ? selector->start_line : 1;
  if (start == 0) start = 1;
  if (start > total) {
    if (start == 1) return LineIndexRange{0, 0};
    return failf("Error: offset {} exceeds total lines {} in {}", start, total, path);
  }
  uint64_t to = total;
  if (selector && selector->line_count && *selector->line_count != 0) {
    to = std::min(total, sat_add(start - 1, *selector->line_count));
  }
  return LineIndexRange{start - 1, to};
}

Result<std::string> apply_resource_selector(std::string_view content,
                                            const std::optional<LineSelector>& selector,
                                            std::string_view path) {
  if (!selector) return std::string(content);
  auto range = select_line_range(count_lines(content, LineBreaks::LfOnly), selector, path);
  if (!range) return fail(std::move(range.error()));
  if (range->from == range->to) return std::string();
  // Lines joined with "\n" are the text between the first line's start and the last
  // line's end.
  LineCursor cursor(content, LineBreaks::LfOnly);
  size_t begin = 0;
  size_t end = 0;
  for (uint64_t i = 0; i < range->to; ++i) {
    const std::optional<std::string_view> line = cursor.next();
    if (i == range->from) begin = cursor.line_start();
    end = cursor.line_start() + line->size();
  }
  return std::string(content.substr(begin, end - begin));
}

uint64_t view_line_bytes(uint64_t limit) { return std::max<uint64_t>(64, limit / 256); }

Result<std::optional<std::string>> read_first_lines_view(const fs::path& path, uint64_t limit,
                                                         uint64_t budget) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(missing_file_message(path));
  if (static_cast<uint64_t>(st.st_size) <= limit) return std::optional<std::string>();
  auto view = oversized_file_view(path, limit, budget, nullptr);
  if (!view) return fail(std::move(view.error()));
  return std::optional<std::string>(std::move(*view));
}

std::optional<std::string> read_unchanged_check(const ToolContext& ctx, const fs::path& path,
                                                bool raw, std::optional<uint64_t> start_line,
                                                std::optional<uint64_t> end_line,
                                                const ObservedFile& now) {
  if (!ctx.read_ledger) return std::nullopt;
  const ObservationQuery query{
      .first_line = start_line,
      .last_line = end_line,
      .mode = raw ? kReadModeRaw : kReadModeView,
      .size = now.size,
      .modified_secs = now.modified_secs,
      .modified_nanos = now.modified_nanos,
      .context_counter = ctx.compaction_counter ? ctx.compaction_counter->load() : 0,
      .mutation_counter = ctx.file_change_counter ? ctx.file_change_counter->load() : 0,
  };
  const std::string key = read_ledger_key(path);
  // The digests of the entries that cover the request, taken under the lock; the file
  // is hashed, when it has to be, after the lock is released.
  std::vector<uint64_t> digests;
  bool unhashed = false;
  {
    ReadObservationLedger& ledger = *ctx.read_ledger;
    std::lock_guard lock(ledger.mu);
    auto it = ledger.entries.find(key);
    if (it == ledger.entries.end()) return std::nullopt;
    for (const ObservationEntry& entry : it->second) {
      if (!observation_covers(entry, query)) continue;
      if (entry.content_hash) {
        digests.push_back(*entry.content_hash);
      } else {
        unhashed = true;
      }
    }
  }
  if (!unhashed) {
    if (digests.empty()) return std::nullopt;
    const std::optional<uint64_t> digest = now.content_hash ? now.content_hash : hash_file(path);
    if (!digest || std::find(digests.begin(), digests.end(), *digest) == digests.end()) {
      return std::nullopt;
    }
  }
  const std::optional<fs::path> below = path_below(path, ctx.cwd);
  const std::string shown = text::lossy_utf8(below ? below->native() : path.native());
  std::string notice = fmt::format(
      "Read({}): unchanged, no edits since. Reuse that content. If the file changed or you "
      "need a different range, read again with a selector.",
      shown);
  if (ctx.file_state) {
    std::lock_guard lock(ctx.file_state->mu);
    if (ctx.file_state->snapshots) {
      if (auto tag = ctx.file_state->snapshots->latest_tag(path)) {
        fmt::format_to(std::back_inserter(notice),
                       " Current snapshot: [{}#{}]. Use that header for edits.", shown, *tag);
      }
    }
  }
  return notice;
}

std::string render_numbered_lines(uint64_t first, std::string_view text) {
  RowWriter rows(first, std::nullopt);
  LineCursor cursor(text);
  while (const std::optional<std::string_view> line = cursor.next()) rows.add(*line);
  return std::move(rows.text());
}

std::string render_tail_lines(const std::vector<std::string>& lines, bool exact, uint64_t total) {
  if (lines.empty()) return "";
  std::string out = "\n...\n";
  const uint64_t k = lines.size();
  uint64_t number = total < k ? 1 : total - k + 1;
  for (const std::string& line : lines) {
    if (exact) {
      fmt::format_to(std::back_inserter(out), "{}:{}\n", number++, line);
    } else {
      fmt::format_to(std::back_inserter(out), "\u2026:{}\n", line);
    }
  }
  return out;
}

std::string missing_file_message(const fs::path& path) {
  const bool has_parent = path.has_relative_path() && path.has_parent_path();
  const std::string pattern =
      has_parent ? text::lossy_utf8(path.parent_path().native()) + "/*" : std::string("*");
  return fmt::format(
      "Error: file not found or unreadable: {}. Use Glob(pattern='{}') to discover existing "
      "files.",
      path_text(path), pattern);
}

}  // namespace vesk::tools
