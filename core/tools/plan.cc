/*
 * Moves a session's plan text between a draft file and a confirmed plan file, and removes it
 * again. Arguments are read before the lock is taken; under_plan_lock then makes the shared checks
 * and passes the store and file operations to the body that does the work. Confirm and clear save
 * the prior contents in a started journal entry before touching either file, and use that entry to
 * undo a failed rename or unlink. After success the entry remains for bind_plan_result to tie to
 * the tool result, and an entry left in the journal makes the next plan call refuse.
 */
#include "core/tools/plan.h"

#include <fmt/format.h>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/base/fileops.h"
#include "core/base/json_fields.h"
#include "core/base/redact.h"
#include "core/base/text.h"
#include "core/session/messages.h"
#include "core/session/paths.h"
#include "core/session/plan_recovery.h"
#include "core/session/state_file.h"
#include "core/tools/tool.h"

namespace vesk::tools {
namespace {

using session::PlanStore;
using session::PlanTransaction;

// ---- Arguments ------------------------------------------------------------------------

Status read_no_args(const nlohmann::json& args) {
  // Arguments may also come as an array, read by position: [] equals {}, while ["x"] fails with
  // its length, 1.
  if (args.is_array()) {
    if (!args.empty()) return fail(json::invalid_length(args.size(), "struct Args with 0 elements"));
    return {};
  }
  const json::FieldReader f(args, "Args");
  if (auto ok = f.check_object(); !ok) return ok;
  return f.deny_unknown({});
}

Result<std::string> read_draft_content(const nlohmann::json& args) {
  if (args.is_array()) {
    // The array form holds the content as its single element, so ["text"] equals {"content":
    // "text"}.
    if (args.size() != 1) return fail(json::invalid_length(args.size(), "struct Args with 1 element"));
    return json::as_string(args[0]);
  }
  const json::FieldReader f(args, "Args");
  if (auto ok = f.deny_unknown({"content"}); !ok) return fail(std::move(ok.error()));
  return f.string("content");
}

// ---- Shared opening -----------------------------------------------------------------

Result<PlanStore*> plan_store(const ToolContext& ctx) {
  // The returned pointer is borrowed from the context, which must keep the store alive while it is
  // used.
  if (!ctx.plans) return fail("plan state is not available in this session");
  return ctx.plans.get();
}

// Runs `body` (store, ops) holding the plan lock, after the checks every plan call makes
// under it: the latched fault and a non-empty journal refuse the call.
template <class Body>
Result<ToolOutput> under_plan_lock(const ToolContext& ctx, Body&& body) {
  auto store = plan_store(ctx);
  if (!store) return fail(std::move(store.error()));
  base::FileOps& ops = file_ops_of(ctx);
  // The guard lasts until the body has returned, so what the checks below find still holds against
  // other holders of this lock while the body changes files.
  std::lock_guard lock((*store)->lock);
  if (auto ok = session::check_persistence_fault(*(*store)->fault); !ok) {
    return fail(std::move(ok.error()));
  }
  if (auto ok = session::require_no_pending_plan_transition(**store, ops); !ok) {
    return fail(std::move(ok.error()));
  }
  return body(**store, ops);
}

// Whether `path` exists; a failed question is the error.
Result<bool> file_exists(const std::filesystem::path& path) {
  // symlink_status does not follow links, so a dangling link at the path counts as existing.
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  // A missing file is an answer, not a failure. Another error, such as denied access, must not
  // pass for "absent", or confirming could rename the draft over a plan it failed to see.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return fail(Error(fmt::format("{}: {}", session::path_text(path), ec.message()), ec.value()));
  }
  return std::filesystem::exists(status);
}

// The decoder's message for the first invalid sequence of `bytes`.
std::string utf8_error(std::string_view bytes) {
  size_t index = 0;
  // The index moves past valid characters only, so it ends at the first bad sequence: "ab"
  // followed by the byte 0xFF gives 2.
  while (auto c = text::decode_char(bytes, index)) {
    if (!c->valid) break;
    index += c->length;
  }
  return fmt::format("invalid utf-8 sequence from index {}", index);
}

bool is_ascii_blank(std::string_view bytes) {
  // An empty text has no other character either and counts as blank. Confirm and clear treat a
  // blank file as a missing one, so a draft of spaces can be saved but not confirmed.
  return bytes.find_first_not_of(" \t\n\f\r") == std::string_view::npos;
}

ToolOutput plan_output(std::string text, PlanOperation change, std::string_view transition,
                       const std::optional<std::string>& content) {
  nlohmann::json data = {{"transition", transition}};
  // The key is present in either case, with null when there is no content. Both branches are
  // wrapped as JSON to give the conditional a single type.
  data["content"] = content ? nlohmann::json(*content) : nlohmann::json(nullptr);
  ToolOutput out;
  out.text = std::move(text);
  out.success = true;
  out.plan_operation = change;
  out.payload = std::make_shared<const nlohmann::json>(
      nlohmann::json{{"kind", "plan"}, {"data", std::move(data)}});
  return out;
}

// `message`, or "{message}; transaction rollback failed: {chain}" when undoing the
// started transaction failed too.
Error with_rollback(PlanStore& store, base::FileOps& ops, const PlanTransaction& tx,
                    std::string message) {
  // The caller's operation has failed even when the undo succeeds, so an Error is returned either
  // way, with the original cause first.
  auto undone = session::rollback_plan_transaction(store, ops, tx);
  if (!undone) {
    message = fmt::format("{}; transaction rollback failed: {}", message, undone.error().full());
  }
  return Error(std::move(message));
}

// Makes the removal of `path` durable by syncing its directory. A failed sync leaves
// the removal unproven, which latches the session's persistence fault as an unproven
// publish of a plan file does.
Status sync_removal(PlanStore& store, base::FileOps& ops, const std::filesystem::path& path) {
  auto ok = session::sync_parent_dir(ops, path);
  if (ok) return {};
  // Once latched, the fault makes under_plan_lock refuse later plan calls on this store.
  return fail(session::latch_persistence_fault(
      *store.fault, path, fmt::format("removal not made durable: {}", ok.error().full())));
}

// One file per directory of the two plan files: syncing it covers both removals there.
std::vector<std::filesystem::path> one_file_per_dir(const PlanStore& store) {
  std::vector<std::filesystem::path> out{store.plan_path};
  // With both files in one directory the list holds just the plan path, and one sync covers both.
  // The parents are compared as written, so two spellings of one directory would merely cost a
  // second sync.
  if (store.draft_path.parent_path() != store.plan_path.parent_path()) {
    out.push_back(store.draft_path);
  }
  return out;
}

// Fills in what confirm and clear share. The caller must add the prior contents before journaling,
// since a rollback works from this entry.
PlanTransaction started(session::PlanOperation op) {
  PlanTransaction tx;
  tx.id = session::new_plan_transaction_id();
  tx.operation = op;
  tx.phase = session::PlanPhase::Started;
  return tx;
}

Result<ToolOutput> save_draft(PlanStore& store, base::FileOps& ops, const std::string& content,
                              uint64_t limit) {
  // Counts bytes, not characters, and a text of exactly `limit` bytes passes.
  if (content.size() > limit) {
    return failf("plan draft is too large: {} bytes exceeds limit of {} bytes", content.size(),
                 limit);
  }
  // Cancelling comes before the check for a confirmed plan, so a leftover draft can be removed
  // while one exists. A missing draft is no error, so cancelling twice succeeds, and the directory
  // is synced even when nothing was unlinked.
  if (content.empty()) {
    if (auto ok = ops.unlink(store.draft_path.string()); !ok && !ok.error().is_not_found()) {
      return fail(std::move(ok.error()));
    }
    if (auto ok = sync_removal(store, ops, store.draft_path); !ok) {
      return fail(std::move(ok.error()));
    }
    return plan_output("Plan draft cancelled.", PlanOperation::Draft, "draft_cancelled",
                       std::nullopt);
  }
  auto plan_exists = file_exists(store.plan_path);
  if (!plan_exists) {
    return failf("cannot inspect current plan before saving draft: {}",
                 plan_exists.error().message());
  }
  if (*plan_exists) return fail("cannot create a plan draft while a confirmed plan exists");
  if (auto ok = session::publish_state_file_verified(ops, store.draft_path, content, *store.fault,
                                                     store.secrets);
      !ok) {
    return fail(std::move(ok.error()));
  }
  return plan_output("Plan draft saved.", PlanOperation::Draft, "draft_saved", content);
}

Result<ToolOutput> confirm_draft(PlanStore& store, base::FileOps& ops) {
  auto draft = ops.read_file(store.draft_path.string(), session::kMaxStateFileBytes);
  if (!draft) {
    if (draft.error().is_not_found()) return fail("no plan draft found to confirm");
    return failf("cannot read plan draft: {}", draft.error().message());
  }
  if (is_ascii_blank(*draft)) return fail("no plan draft found to confirm");
  // Checked before anything is journaled, because the text goes into JSON values, and nlohmann's
  // dump throws on invalid UTF-8 by default.
  if (!text::is_valid_utf8(*draft)) {
    return failf("plan draft is not valid UTF-8: {}", utf8_error(*draft));
  }
  auto plan_exists = file_exists(store.plan_path);
  if (!plan_exists) {
    return failf("cannot inspect current plan before confirmation: {}",
                 plan_exists.error().message());
  }
  // A POSIX rename replaces its target silently, so an existing plan has to be refused here,
  // before the rename below.
  if (*plan_exists) return fail("a confirmed plan already exists");

  PlanTransaction tx = started(session::PlanOperation::Confirm);
  // Both fields hold the same text because confirming moves the file unchanged: one is the draft
  // to bring back, the other the plan to expect.
  tx.prior_draft = *draft;
  tx.plan_content = *draft;
  // If journaling fails, the draft and plan files have not been touched, so there is nothing to
  // roll back.
  if (auto ok = session::journal_plan_transaction(store, ops, tx); !ok) {
    return fail(std::move(ok.error()));
  }
  // From here on the started entry lets recovery undo whatever happens next.
  const std::filesystem::path dir = store.plan_path.parent_path();
  if (dir.empty()) return failf("plan path has no parent: {}", session::path_text(store.plan_path));
  if (auto ok = ops.create_dirs(dir.string(), session::kUserDirMode); !ok) {
    return fail(std::move(ok.error()));
  }
  // One rename makes the plan appear and the draft vanish together, with no moment at which both
  // or neither exist.
  if (auto ok = ops.rename(store.draft_path.string(), store.plan_path.string()); !ok) {
    return fail(with_rollback(
        store, ops, tx,
        fmt::format("cannot commit plan draft atomically: {}", ok.error().message())));
  }
  return plan_output("Plan confirmed and locked in.", PlanOperation::Confirm, "confirmed", *draft);
}

Result<ToolOutput> clear_plan(PlanStore& store, base::FileOps& ops) {
  auto plan = ops.read_file(store.plan_path.string(), session::kMaxStateFileBytes);
  if (!plan) {
    if (plan.error().is_not_found()) return fail("no confirmed plan found to clear");
    return failf("cannot read current plan: {}", plan.error().message());
  }
  if (is_ascii_blank(*plan)) return fail("no confirmed plan found to clear");
  std::optional<std::string> prior_draft;
  // A missing draft leaves prior_draft empty. Another read error stops the call while both files
  // are intact, since a draft that could not be read could not be restored by a rollback either.
  if (auto draft = ops.read_file(store.draft_path.string(), session::kMaxStateFileBytes)) {
    prior_draft = std::move(*draft);
  } else if (!draft.error().is_not_found()) {
    return failf("cannot read stale plan draft before clearing confirmed plan: {}",
                 draft.error().message());
  }

  PlanTransaction tx = started(session::PlanOperation::Clear);
  tx.prior_plan = *plan;
  tx.prior_draft = prior_draft;
  if (auto ok = session::journal_plan_transaction(store, ops, tx); !ok) {
    return fail(std::move(ok.error()));
  }
  // The draft may be absent, so "not found" is accepted here. The plan was read under this same
  // lock, so for its unlink below a missing file is a failure like the rest.
  if (auto ok = ops.unlink(store.draft_path.string()); !ok && !ok.error().is_not_found()) {
    return fail(with_rollback(
        store, ops, tx,
        fmt::format("cannot remove stale plan draft before clearing confirmed plan: {}",
                    ok.error().message())));
  }
  if (auto ok = ops.unlink(store.plan_path.string()); !ok) {
    return fail(with_rollback(store, ops, tx,
                              fmt::format("cannot clear confirmed plan: {}", ok.error().message())));
  }
  // Syncing waits until both unlinks are done, so one sync can cover both. A failure here latches
  // the fault and returns without a rollback.
  for (const std::filesystem::path& removed : one_file_per_dir(store)) {
    if (auto ok = sync_removal(store, ops, removed); !ok) return fail(std::move(ok.error()));
  }
  return plan_output("Plan cleared.", PlanOperation::Clear, "cleared", std::nullopt);
}

}  // namespace

Result<ToolOutput> run_plan_draft(const nlohmann::json& args, const ToolContext& ctx) {
  auto content = read_draft_content(args);
  if (!content) return fail(std::move(content.error()));
  // The lambda captures by reference, which holds because under_plan_lock calls it before
  // returning and never stores it.
  return under_plan_lock(ctx, [&](PlanStore& store, base::FileOps& ops) {
    // The draft, and the plan confirmed from it, are session files: the store masks a
    // key in the model's text where it writes them.
    return save_draft(store, ops, *content, ctx.settings.file_write_max_bytes);
  });
}

Result<ToolOutput> run_plan_confirm(const nlohmann::json& args, const ToolContext& ctx) {
  if (auto ok = read_no_args(args); !ok) return fail(std::move(ok.error()));
  return under_plan_lock(ctx, confirm_draft);
}

Result<ToolOutput> run_plan_clear(const nlohmann::json& args, const ToolContext& ctx) {
  if (auto ok = read_no_args(args); !ok) return fail(std::move(ok.error()));
  return under_plan_lock(ctx, clear_plan);
}

Status bind_plan_result(ToolResult& result, const ToolContext& ctx) {
  // Tool results and the session journal use separate enums of the same name, so the value is
  // translated. Drafts and results without a plan change return early, before `op` is read.
  session::PlanOperation op;
  if (result.plan_operation == PlanOperation::Confirm) {
    op = session::PlanOperation::Confirm;
  } else if (result.plan_operation == PlanOperation::Clear) {
    op = session::PlanOperation::Clear;
  } else {
    return {};
  }
  auto store = plan_store(ctx);
  if (!store) return fail(std::move(store.error()));
  // Plan results carry no image, so the conversation form needs only these fields.
  session::ToolResult conversation_result{.tool_use_id = result.tool_use_id,
                                          .content = result.content,
                                          .conversation_text = {},
                                          .metadata = result.metadata,
                                          .image = std::nullopt};
  // The call receives a separate object built from the result's fields and may change its
  // metadata.
  if (auto ok = session::bind_plan_transaction(**store, file_ops_of(ctx), op, conversation_result);
      !ok) {
    return ok;
  }
  // Metadata alone is taken back, and only after success, so a failed binding leaves `result` as
  // it was.
  result.metadata = std::move(conversation_result.metadata);
  return {};
}

}  // namespace vesk::tools
