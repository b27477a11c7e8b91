// The plan tools: `PlanDraft` writes or cancels the draft (`plan.draft`), `PlanConfirm`
// turns the draft into the confirmed plan (`plan.md`), `PlanClear` removes the confirmed
// plan. Confirm and clear are journaled (core/session/plan.h) before any file changes
// and leave their started entry for the executor to bind (bind_plan_result); drafting
// is not journaled. Each call holds the session's plan lock from its first check to its
// answer, refuses while the persistence fault is latched or the journal is not empty,
// and reaches the store through the context's `plans`.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "core/base/error.h"
#include "core/tools/builtin.h"
#include "core/tools/result.h"
#include "core/tools/tool.h"

namespace vesk::tools {

// {"content": text}. Answers "Plan draft saved." (plan change draft, presentation
// "draft_saved" with the text) or, for an empty text, removes the draft and answers
// "Plan draft cancelled." ("draft_cancelled", content null). Fails with "plan draft is
// too large: {} bytes exceeds limit of {} bytes", "cannot create a plan draft while a
// confirmed plan exists", "cannot inspect current plan before saving draft: {}", a
// removal or publish error, or the common refusals above.
Result<ToolOutput> run_plan_draft(const nlohmann::json& args, const ToolContext& ctx);

// {} (or []). Journals a started confirm, then renames the draft over `plan.md`.
// Answers "Plan confirmed and locked in." (plan change confirm, presentation "confirmed"
// with the plan). Fails with "no plan draft found to confirm", "cannot read plan draft:
// {}", "plan draft is not valid UTF-8: {}", "a confirmed plan already exists", "cannot
// inspect current plan before confirmation: {}", "plan path has no parent: {}", the
// journal's or directory creation's error, or "cannot commit plan draft atomically: {}"
// (with "; transaction rollback failed: {}" when undoing failed too).
Result<ToolOutput> run_plan_confirm(const nlohmann::json& args, const ToolContext& ctx);

// {} (or []). Journals a started clear with the plan and any draft, then removes both.
// Answers "Plan cleared." (plan change clear, presentation "cleared", content null).
// Fails with "no confirmed plan found to clear", "cannot read current plan: {}", "cannot
// read stale plan draft before clearing confirmed plan: {}", the journal's error,
// "cannot remove stale plan draft before clearing confirmed plan: {}" or "cannot clear
// confirmed plan: {}" (each with the rollback suffix when undoing failed too).
Result<ToolOutput> run_plan_clear(const nlohmann::json& args, const ToolContext& ctx);

// The executor's binding of a confirm or clear result to its started journal entry
// (session::bind_plan_transaction): on success `result.metadata` carries the entry's
// `plan_transaction_id`. Results of other plan changes are left alone.
Status bind_plan_result(ToolResult& result, const ToolContext& ctx);

class PlanDraftTool final : public Tool {
 public:
  ToolSpec spec() const override { return *find_builtin_spec("PlanDraft"); }
  Result<ToolOutput> run(const nlohmann::json& args, const ToolContext& ctx) const override {
    return run_plan_draft(args, ctx);
  }
};

class PlanConfirmTool final : public Tool {
 public:
  ToolSpec spec() const override { return *find_builtin_spec("PlanConfirm"); }
  Result<ToolOutput> run(const nlohmann::json& args, const ToolContext& ctx) const override {
    return run_plan_confirm(args, ctx);
  }
};

class PlanClearTool final : public Tool {
 public:
  ToolSpec spec() const override { return *find_builtin_spec("PlanClear"); }
  Result<ToolOutput> run(const nlohmann::json& args, const ToolContext& ctx) const override {
    return run_plan_clear(args, ctx);
  }
};

}  // namespace vesk::tools
