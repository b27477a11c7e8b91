#include "core/tools/read.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/base/fileops.h"
#include "core/base/json_fields.h"
#include "core/base/text.h"
#include "core/tools/builtin.h"
#include "core/tools/file_state.h"
#include "core/tools/read_ledger.h"
#include "core/tools/regular_file.h"
#include "core/tools/snapshot.h"
#include "core/tools/vfs.h"

namespace vesk::tools {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

uint64_t saturating_add(uint64_t a, uint64_t b) { return b > kU64Max - a ? kU64Max : a + b; }

std::string path_text(const fs::path& path) { return text::lossy_utf8(path.native()); }

// The system's description of a failed call, alone.
Error os_error(int err) { return Error(std::strerror(err), err); }

struct FileStatus {
  uint64_t size = 0;
  int64_t modified_secs = 0;
  uint32_t modified_nanos = 0;
};

Result<FileStatus> file_status(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(os_error(errno));
  return FileStatus{static_cast<uint64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec),
                    static_cast<uint32_t>(st.st_mtim.tv_nsec)};
}

Result<int> open_for_reading(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error(errno));
  return fd;
}

// read(2) into `buf`, retrying when a signal interrupts it.
Result<size_t> read_some(int fd, char* buf, size_t size) {
  while (true) {
    const ssize_t n = ::read(fd, buf, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail(os_error(errno));
  }
}

// Everything from the descriptor's position to the end.
Result<std::string> read_rest(int fd) {
  std::string out;
  char buf[65536];
  while (true) {
    auto n = read_some(fd, buf, sizeof buf);
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

// The whole regular file as UTF-8 text (a pipe or device is refused, never read); the
// system's description, the refusal or the decoder's description on failure.
Result<std::string> read_utf8_file(const fs::path& path) {
  auto bytes = read_regular_file(path, FollowLinks::Yes);
  if (!bytes) {
    const Error& e = bytes.error();
    return fail(e.os_error() != 0 ? os_error(e.os_error()) : Error(e.kind(), e.message()));
  }
  if (!text::is_valid_utf8(*bytes)) return fail(std::string(kInvalidUtf8));
  return bytes;
}

// The pieces of `text` between "\n"; a final "\n" opens no empty last line. A "\r"
// stays part of its line.
std::vector<std::string_view> lf_pieces(std::string_view text) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

// The lines a selector picks, joined with "\n".
template <class Lines>
Result<std::string> select_lines(const Lines& lines, const std::optional<LineSelector>& selector,
                                 std::string_view path) {
  auto range = select_line_range(lines.size(), selector, path);
  if (!range) return fail(std::move(range.error()));
  std::string out;
  for (uint64_t i = range->from; i < range->to; ++i) {
    if (i > range->from) out += '\n';
    out += lines[i];
  }
  return out;
}

// Lines of a read chunk as a buffered line reader gives them: cut at "\n", a "\r" before
// the "\n" removed, a final "\n" opening no further line.
std::vector<std::string> reader_lines(std::string_view chunk) {
  std::vector<std::string> out;
  for (std::string_view piece : lf_pieces(chunk)) out.emplace_back(piece);
  // Only lines that ended in "\n" lose their "\r": all but an unterminated last one.
  const bool last_open = !chunk.empty() && chunk.back() != '\n';
  for (size_t i = 0; i < out.size(); ++i) {
    if (last_open && i + 1 == out.size()) break;
    if (!out[i].empty() && out[i].back() == '\r') out[i].pop_back();
  }
  return out;
}

// The lines of a selector picked out of the snapshot content, counted the way the
// snapshot and the edit engine count them (a lone "\r" ends a line too), so that the
// numbers shown are the numbers an edit will act on.
Result<std::string> select_normalized_lines(std::string_view content,
                                            const std::optional<LineSelector>& selector,
                                            std::string_view path) {
  if (!selector) return std::string(content);
  return select_lines(split_normalized_lines(content), selector, path);
}

// Line starts of a file found by streaming through it, stopping after the start of the
// line that follows the last wanted one; then only the selected bytes are read.
Result<std::string> read_selected_streaming(const fs::path& path, const LineSelector& selector) {
  auto fd = open_for_reading(path);
  if (!fd) return fail(std::move(fd.error()));
  base::UniqueFd owned(*fd);
  std::vector<uint64_t> starts;
  starts.reserve(4096);
  const std::optional<uint64_t> last_wanted =
      selector.line_count && *selector.line_count != 0
          ? std::optional(saturating_add(selector.start_line, *selector.line_count - 1))
          : std::nullopt;
  uint64_t position = 0;
  bool at_line_start = true;
  bool stopped = false;
  char buf[8192];
  while (!stopped) {
    auto n = read_some(owned.get(), buf, sizeof buf);
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) break;
    for (size_t i = 0; i < *n; ++i, ++position) {
      if (at_line_start) {
        starts.push_back(position);
        at_line_start = false;
        if (last_wanted && starts.size() > *last_wanted) {
          stopped = true;
          break;
        }
      }
      if (buf[i] == '\n') at_line_start = true;
    }
  }
  const uint64_t end_of_file = position;  // exact whenever the scan reached the end
  auto range = select_line_range(starts.size(), selector, path_text(path));
  if (!range) return fail(std::move(range.error()));
  if (range->from >= range->to) return std::string();
  const uint64_t begin = starts[range->from];
  const uint64_t end = range->to < starts.size() ? starts[range->to] : end_of_file;
  if (end <= begin) return std::string();

  // The same descriptor: the offsets belong to the file just scanned, even when the
  // path has been replaced since.
  std::string out(end - begin, '\0');
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n =
        ::pread(owned.get(), out.data() + got, out.size() - got, static_cast<off_t>(begin + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error(errno));
    if (n == 0) return fail("failed to fill whole buffer");
    got += static_cast<size_t>(n);
  }
  if (!text::is_valid_utf8(out)) return fail(std::string(kInvalidUtf8));
  if (out.ends_with('\n')) out.pop_back();
  if (out.ends_with('\r')) out.pop_back();
  return out;
}

// The lines of the virtual file's content for the oversized view.
std::string virtual_oversized_view(const VirtualReadResult& result, uint64_t limit,
                                   std::string_view target_path) {
  const std::vector<std::string> lines = reader_lines(result.content);
  const uint64_t shown = std::min<uint64_t>(lines.size(), kOversizedViewLines);
  const std::string count_text = result.total_lines != 0
                                     ? fmt::format("{} lines", result.total_lines)
                                     : fmt::format("more than {} lines", kOversizedViewLines);
  std::string out = fmt::format("(file too large: {} bytes / {}; showing first {} lines)\n",
                                result.total_bytes, count_text, shown);
  for (uint64_t i = 0; i < shown; ++i)
    fmt::format_to(std::back_inserter(out), "{}:{}\n", i + 1, lines[i]);
  if (lines.size() > kOversizedViewLines) {
    const size_t k = std::min(kTailLines, lines.size());
    out += render_tail_lines({lines.end() - static_cast<ptrdiff_t>(k), lines.end()}, false, 0);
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
    out.text = virtual_oversized_view(*result, limit, target.path);
  } else if (target.raw) {
    out.text = std::move(result->content);
  } else {
    out.text = fmt::format("[read-only virtual file: {}]", target.path);
    uint64_t number = target.selector ? target.selector->start_line : 1;
    for (const std::string& line : split_normalized_lines(result->content)) {
      fmt::format_to(std::back_inserter(out.text), "\n{}:{}", number++, line);
    }
  }
  return out;
}

// Records the content shown as a snapshot with the lines first..first+shown-1 seen.
void record_shown(const ToolContext& ctx, const fs::path& path, std::string_view content,
                  uint64_t first, uint64_t shown) {
  if (!ctx.file_state) return;
  const LineSet lines =
      shown == 0 ? LineSet{} : LineSet::range(first, saturating_add(first, shown - 1));
  std::lock_guard lock(ctx.file_state->mu);
  snapshot_history(*ctx.file_state).record_snapshot(path, content, lines, true);
}

Result<ToolOutput> read_local_target(const PathTarget& target, const ToolContext& ctx) {
  const uint64_t limit = ctx.settings.tool_result_max_bytes;
  const uint64_t editable = editable_size_limit(ctx.settings.file_write_max_bytes);
  const bool hashline = ctx.settings.edit_mode == config::EditMode::Hashline;
  const std::optional<LineSelector>& selector = target.selector;

  auto resolved = resolve_tool_path(ctx.cwd, target.path);
  if (!resolved) return fail(std::move(resolved.error()));
  const fs::path& path = *resolved;

  if (!selector) {
    auto view = read_first_lines_view(path, limit);
    if (!view) return fail(std::move(view.error()));
    if (*view) return ToolOutput{.text = std::move(**view)};
  }

  const std::optional<uint64_t> start =
      selector ? std::optional(selector->start_line) : std::nullopt;
  const std::optional<uint64_t> end =
      selector && selector->line_count
          ? std::optional(saturating_add(selector->start_line, *selector->line_count - 1))
          : std::nullopt;
  if (auto notice = read_unchanged_check(ctx, path, target.raw, start, end)) {
    return ToolOutput{.text = std::move(*notice)};
  }

  const uint64_t first = selector ? selector->start_line : 1;
  std::optional<std::string> snapshot_content;
  if (hashline) {
    auto status = file_status(path);
    if (!status) return fail(std::move(status.error()));
    if (status->size <= editable) {
      auto content = read_utf8_file(path);
      if (!content) return failf("Error: cannot read {}: {}", path_text(path), content.error());
      snapshot_content = std::move(*content);
    }
  }

  Result<std::string> selected =
      snapshot_content && !target.raw
          ? select_normalized_lines(*snapshot_content, selector, path_text(path))
          : read_file_text(snapshot_content, path, selector);
  if (!selected) return fail(std::move(selected.error()));
  const uint64_t shown = split_normalized_lines(*selected).size();

  ToolOutput out;
  out.observation = ReadObservation{
      .path = path.native(),
      .first_line = start,
      .last_line = selector && selector->line_count
                       ? std::optional(
                             saturating_add(selector->start_line, std::max<uint64_t>(shown, 1) - 1))
                       : std::nullopt,
      .mode = target.raw ? kReadModeRaw : kReadModeView};

  if (target.raw) {
    if (selected->size() > limit) {
      return failf(
          "Error: selected Read output is too large ({} bytes > {} bytes); request a narrower "
          "line range",
          selected->size(), limit);
    }
    out.text = std::move(*selected);
    return out;
  }

  if (snapshot_content) {
    const std::string tag = snapshot_tag(*snapshot_content);
    std::string view = render_hashline_view(target.path, tag, first, *selected);
    if (view.size() > limit) {
      return failf(
          "Error: selected Hashline Read output is too large ({} bytes > {} bytes); request a "
          "narrower line range",
          view.size(), limit);
    }
    record_shown(ctx, path, *snapshot_content, first, shown);
    out.text = std::move(view);
    return out;
  }

  // Outside the hashline mode the content is still remembered, so that a later switch
  // of protocol or a rollback finds it; failures here only cost the snapshot.
  if (auto status = file_status(path); status && status->size <= editable) {
    if (auto content = read_utf8_file(path)) record_shown(ctx, path, *content, first, shown);
  }
  out.text = render_numbered_lines(first, *selected);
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
    case ReadTargetKind::Resource: {
      auto resource = read_resource(registry, *target, ctx);
      if (!resource) return fail(std::move(resource.error()));
      auto text = apply_resource_selector(resource->text, target->selector, target->path);
      if (!text) return fail(std::move(text.error()));
      return ToolOutput{.text = std::move(*text)};
    }
    case ReadTargetKind::Virtual:
      return read_virtual_target(*target, ctx);
    case ReadTargetKind::Local:
      break;
  }
  return read_local_target(*target, ctx);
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
    to = std::min(total, saturating_add(start - 1, *selector->line_count));
  }
  return LineIndexRange{start - 1, to};
}

Result<std::string> apply_resource_selector(std::string_view content,
                                            const std::optional<LineSelector>& selector,
                                            std::string_view path) {
  if (!selector) return std::string(content);
  return select_lines(lf_pieces(content), selector, path);
}

Result<std::string> read_file_text(const std::optional<std::string>& snapshot_content,
                                   const fs::path& path,
                                   const std::optional<LineSelector>& selector) {
  if (snapshot_content)
    return apply_resource_selector(*snapshot_content, selector, path_text(path));
  auto status = file_status(path);
  if (!status) return fail(missing_file_message(path));
  if (selector && status->size >= kStreamingReadBytes) {
    return read_selected_streaming(path, *selector);
  }
  auto content = read_utf8_file(path);
  if (!content) return failf("Error: file not found or unreadable: {}", path_text(path));
  return apply_resource_selector(*content, selector, path_text(path));
}

Result<std::optional<std::string>> read_first_lines_view(const fs::path& path, uint64_t limit) {
  auto status = file_status(path);
  if (!status) return fail(missing_file_message(path));
  if (status->size <= limit) return std::optional<std::string>();

  auto cannot_read = [&](const Error& e) {
    return failf("Error: cannot read {}: {}", path_text(path), e.message());
  };
  auto fd = open_for_reading(path);
  if (!fd) return cannot_read(fd.error());
  base::UniqueFd owned(*fd);
  std::vector<std::string> head_lines;
  {
    // At most 201 lines from the start, through a buffered line reader.
    std::string pending;  // the line being read; holds no "\n"
    char buf[8192];
    bool eof = false;
    while (!eof && head_lines.size() <= kOversizedViewLines) {
      auto n = read_some(owned.get(), buf, sizeof buf);
      if (!n) return cannot_read(n.error());
      eof = *n == 0;
      size_t from = pending.size();  // only the new bytes can end the line
      pending.append(buf, *n);
      size_t pos = 0;
      while (head_lines.size() <= kOversizedViewLines) {
        const size_t nl = pending.find('\n', from);
        if (nl == std::string::npos) break;
        std::string line = pending.substr(pos, nl - pos);
        if (line.ends_with('\r')) line.pop_back();
        head_lines.push_back(std::move(line));
        pos = from = nl + 1;
      }
      pending.erase(0, pos);
      if (eof && !pending.empty() && head_lines.size() <= kOversizedViewLines) {
        head_lines.push_back(std::move(pending));
      }
    }
  }
  for (const std::string& line : head_lines) {
    if (!text::is_valid_utf8(line)) return cannot_read(Error(std::string(kInvalidUtf8)));
  }
  const bool more = head_lines.size() > kOversizedViewLines;
  if (more) head_lines.resize(kOversizedViewLines);
  {
    const std::string count_text = more ? fmt::format("more than {} lines", kOversizedViewLines)
                                        : fmt::format("{} lines", head_lines.size());
    std::string view = fmt::format("(file too large: {} bytes / {}; showing first {} lines)\n",
                                   status->size, count_text, kOversizedViewLines);
    std::string body;
    for (size_t i = 0; i < head_lines.size(); ++i) {
      if (i) body += '\n';
      body += head_lines[i];
    }
    view += render_numbered_lines(1, body);

    // The tail: the last lines of at most the final 8 KiB of the same open file.
    struct stat st {};
    if (::fstat(owned.get(), &st) != 0) return fail(os_error(errno));
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    const uint64_t back = std::min(size, kTailChunkBytes);
    if (::lseek(owned.get(), static_cast<off_t>(size - back), SEEK_SET) < 0) {
      return fail(os_error(errno));
    }
    auto chunk = read_rest(owned.get());
    if (!chunk) return fail(std::move(chunk.error()));
    std::string_view tail_text = *chunk;
    if (size > kTailChunkBytes) {
      while (!tail_text.empty() && (static_cast<unsigned char>(tail_text.front()) & 0xC0) == 0x80) {
        tail_text.remove_prefix(1);
      }
    }
    if (!text::is_valid_utf8(tail_text)) return fail(std::string(kInvalidUtf8));
    std::vector<std::string> tail = reader_lines(tail_text);
    if (tail.size() > kTailLines) tail.erase(tail.begin(), tail.end() - kTailLines);
    view += render_tail_lines(tail, !more, head_lines.size());
    view += fmt::format(
        "[Full file exceeds the read limit ({} bytes). Use 'path:start-end' to read a line "
        "range, e.g. '{}:1-{}'.]",
        limit, path_text(path), kOversizedViewLines);
    return std::optional<std::string>(std::move(view));
  }
}

std::optional<std::string> read_unchanged_check(const ToolContext& ctx, const fs::path& path,
                                                bool raw, std::optional<uint64_t> start_line,
                                                std::optional<uint64_t> end_line) {
  if (!ctx.read_ledger) return std::nullopt;
  auto status = file_status(path);
  if (!status) return std::nullopt;
  const ObservationQuery query{
      .first_line = start_line,
      .last_line = end_line,
      .mode = raw ? kReadModeRaw : kReadModeView,
      .size = status->size,
      .modified_secs = status->modified_secs,
      .modified_nanos = status->modified_nanos,
      .context_counter = ctx.compaction_counter ? ctx.compaction_counter->load() : 0,
      .mutation_counter = ctx.file_change_counter ? ctx.file_change_counter->load() : 0,
  };
  {
    ReadObservationLedger& ledger = *ctx.read_ledger;
    std::lock_guard lock(ledger.mu);
    auto it = ledger.entries.find(read_ledger_key(path));
    if (it == ledger.entries.end()) return std::nullopt;
    std::vector<const ObservationEntry*> matching;
    for (const ObservationEntry& entry : it->second) {
      if (observation_covers(entry, query)) matching.push_back(&entry);
    }
    if (matching.empty()) return std::nullopt;
    const bool unhashed = std::any_of(matching.begin(), matching.end(),
                                      [](const ObservationEntry* e) { return !e->content_hash; });
    if (!unhashed) {
      const std::optional<uint64_t> digest = hash_file(path);
      if (!digest) return std::nullopt;
      if (std::none_of(matching.begin(), matching.end(),
                       [&](const ObservationEntry* e) { return e->content_hash == digest; })) {
        return std::nullopt;
      }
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
  std::string out;
  uint64_t number = first;
  for (const std::string& line : split_normalized_lines(text)) {
    if (number != first) out += '\n';
    fmt::format_to(std::back_inserter(out), "{}:{}", number++, line);
  }
  return out;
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
