/*
 * Runs a whole-file write as a chain of steps in which the first failure ends the call. The
 * arguments, the path, the size and the masked-key check must all pass before the disk changes;
 * then the parent directories are made and the content is put in place atomically. Only a finished
 * write is recorded in the file state, and the TAG that comes back decides whether the answer can
 * carry a header.
 */
#include "core/tools/write.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/base/fileops.h"
#include "core/base/json_fields.h"
#include "core/base/text.h"
#include "core/tools/atomic_write.h"
#include "core/tools/file_state.h"
#include "core/tools/masked_write_back.h"
#include "core/tools/path_target.h"
#include "core/tools/snapshot.h"

namespace vesk::tools {
namespace {

struct WriteArgs {
  std::string path;
  std::string content;
};

Result<WriteArgs> read_args(const nlohmann::json& args) {
  constexpr std::string_view kExpected = "struct Args with 2 elements";
  if (args.is_array()) {
    if (args.size() != 2) return fail(json::invalid_length(args.size(), kExpected));
    auto path = json::as_string(args[0]);
    if (!path) return fail(std::move(path.error()));
    auto content = json::as_string(args[1]);
    if (!content) return fail(std::move(content.error()));
    return WriteArgs{std::move(*path), std::move(*content)};
  }
  const json::FieldReader f(args, "Args");
  // Unknown fields are refused before the known ones are read, so an object with `mode` and no
  // `path` fails on `mode`.
  if (auto st = f.deny_unknown({"path", "content"}); !st) return fail(std::move(st.error()));
  auto path = f.string("path");
  if (!path) return fail(std::move(path.error()));
  auto content = f.string("content");
  if (!content) return fail(std::move(content.error()));
  return WriteArgs{std::move(*path), std::move(*content)};
}

// Records what was written under the file-state lock: as the tools' last write of the
// path, so that a rollback may undo it, and, with `snapshot`, as the path's newest
// snapshot with every line seen and the rollback baseline set. Returns the snapshot's
// TAG, or "" without `snapshot`.
std::string record_write(const ToolContext& ctx, const std::string& path, std::string_view content,
                         bool snapshot) {
  // With no file state there is no history to update, but the TAG is computed from the content
  // alone and can still go into the answer.
  if (!ctx.file_state) return snapshot ? snapshot_tag(content) : std::string();
  std::lock_guard lock(ctx.file_state->mu);
  SnapshotHistory& history = snapshot_history(*ctx.file_state);
  std::string tag;
  if (snapshot) {
    // Empty content has no lines, and the range from 1 to 0 is then the empty set; "a\nb" has two,
    // its unterminated last line included.
    const uint64_t lines = split_normalized_lines(content).size();
    tag = history.record_snapshot(path, content, LineSet::range(1, lines), true).tag;
  }
  // Runs for content without a snapshot too, so a rollback still knows what was written.
  history.note_written(path, content);
  return tag;
}

}  // namespace

Result<ToolOutput> run_write(const nlohmann::json& args, const ToolContext& ctx) {
  auto parsed = read_args(args);
  if (!parsed) return fail(std::move(parsed.error()));
  auto resolved_path = resolve_tool_path(ctx.cwd, parsed->path);
  if (!resolved_path) return fail(std::move(resolved_path.error()));
  const std::string& resolved = resolved_path->native();
  const std::string shown = text::lossy_utf8(resolved);
  const std::string& content = parsed->content;
  const uint64_t limit = ctx.settings.file_write_max_bytes;
  if (content.size() > limit) {
    return failf("Error: content too large for write_file ({} bytes > {} bytes)", content.size(),
                 limit);
  }

  base::FileOps& ops = file_ops_of(ctx);
  // A value here means refusal, unlike the results around it, where a value means success.
  if (auto refusal = masked_key_write_refusal(ctx.settings.secrets, ops, resolved, shown, content)) {
    return fail(std::move(*refusal));
  }
  const std::string parent = std::filesystem::path(resolved).parent_path().string();
  if (auto st = ops.create_dirs(parent, 0777); !st) return fail(st.error().full());
  if (auto st = write_file_atomically(ops, resolved, content, kWriteTempTag); !st) {
    return fail(st.error().full());
  }

  // Content may pass the write limit and still exceed the editable one; it then gets no snapshot,
  // and the empty TAG leaves out the header.
  const std::string tag =
      record_write(ctx, resolved, content, content.size() <= editable_size_limit(limit));
  ToolOutput out;
  out.text = fmt::format("OK: wrote {} bytes to {}", content.size(), shown);
  if (!tag.empty() && ctx.settings.edit_mode == config::EditMode::Hashline) {
    out.text += fmt::format("\n[{}#{}]", parsed->path, tag);
  }
  return out;
}

}  // namespace vesk::tools
