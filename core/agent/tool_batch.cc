#include "core/agent/tool_batch.h"

#include <fmt/format.h>

#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/agent/admission.h"
#include "core/agent/belief.h"
#include "core/agent/engine_sink.h"
#include "core/agent/input_budget.h"
#include "core/agent/sub_coordinator.h"
#include "core/agent/tool_runner.h"
#include "core/agent/summary.h"
#include "core/base/saturate.h"
#include "core/safety/policy.h"
#include "core/sandbox/sandbox_check.h"
#include "core/session/messages.h"
#include "core/session/pairing.h"
#include "core/session/state_file.h"
#include "core/session/todo.h"
#include "core/tools/artifacts.h"
#include "core/tools/custom_tools.h"
#include "core/tools/hashline.h"
#include "core/tools/path_target.h"
#include "core/tools/process.h"
#include "core/tools/shaping.h"
#include "core/tools/surface.h"

namespace vesk::agent {
namespace {

using tools::ToolResult;

constexpr uint32_t kTodoReminderOperations = 8;
constexpr size_t kPreviewBytes = 200;

// The persistence fault of the session as a batch error, or nothing.
Status persistence_status(const runtime::SessionContext& session) {
  if (!session.persistence_fault) return {};
  return session::check_persistence_fault(*session.persistence_fault);
}

InspectionEnvironment inspection_environment(const runtime::SessionContext& session) {
  InspectionEnvironment env;
  env.backend = session.filesystem_backend;
  env.resources = session.resources.get();
  env.command_admitted = [](std::string_view command) {
    return !safety::check_bash_command(command).has_value();
  };
  env.parse_path_selector = [](std::string_view path) -> Result<SelectedPath> {
    auto target = tools::parse_path_selector(path);
    if (!target) return fail(std::move(target.error()));
    return SelectedPath{std::move(target->path), target->raw};
  };
  return env;
}

RunnerImages runner_images(const AgentContext& ctx, std::shared_ptr<tools::ImageReader> reader) {
  RunnerImages images;
  images.reader = std::move(reader);
  images.this_turn = ctx.session->turn_images;
  if (const auto& caps = ctx.session->model_capabilities; caps && caps->image_input.supported()) {
    images.limits = std::pair{caps->image_input.limits.max_images_per_request,
                              caps->image_input.limits.max_image_bytes_per_request};
  }
  return images;
}

bool session_interrupted(const runtime::SessionContext& session) {
  return tools::cancel_check(session.cancel, session.interrupt)();
}

// The "[tool]" lines of a batch's calls, each shown once: as the call starts, or with the
// result of one that never started (refused, not executed). A call that ends with
// neither, its batch failing first, has no line.
class CallLines {
 public:
  CallLines(const runtime::SessionContext& session, std::span<const llm::ToolCall> calls)
      : session_(session), calls_(calls), shown_(calls.size(), false) {}

  void show(size_t index) {
    if (index >= calls_.size() || shown_[index]) return;
    shown_[index] = true;
    ++shown_count_;
    if (!session_.ui) return;
    const llm::ToolCall& call = calls_[index];
    // A call whose arguments name a key twice is refused, never run: shown by its name
    // alone, not under whichever value the parse kept.
    static const std::map<std::string, std::string> kNoArgs;
    const auto& args = call.duplicate_field ? kNoArgs : call.args;
    session_.ui->on_tool_call(call.id, call.name,
                              tool_call_summary_text(call.name, args, session_.config.secrets),
                              call.input_object());
  }
  // How many calls have no line yet.
  size_t unshown() const { return calls_.size() - shown_count_; }

 private:
  const runtime::SessionContext& session_;
  std::span<const llm::ToolCall> calls_;
  std::vector<bool> shown_;
  size_t shown_count_ = 0;
};

// The results of the admitted calls, run in order: groups through the runner, every
// other call alone, each call's line shown as it starts. Stops at a persistence fault
// (the rest are "not executed"), at an interrupt (no further call starts; the rest are
// interrupted) or at a group or lone call that could not finish (returned as the batch
// error).
std::optional<Error> execute_calls(AgentContext& ctx, const std::vector<llm::ToolCall>& admitted,
                                   std::vector<ToolResult>& executed, RunnerImages& images,
                                   CallLines& lines) {
  const runtime::SessionContext& session = *ctx.session;
  ImageUsage usage;
  std::vector<llm::ToolCall> pending;
  std::optional<Error> error;

  // The group waiting holds the calls just before `next`.
  auto flush = [&](size_t next) -> bool {
    if (pending.empty()) return true;
    for (size_t j = next - pending.size(); j < next; ++j) lines.show(j);
    auto ran = run_tool_calls(*ctx.executor, std::move(pending), usage, images);
    pending.clear();
    if (!ran) {
      for (ToolResult& r : ran.error().results) executed.push_back(std::move(r));
      error = std::move(ran.error().error);
      return false;
    }
    for (ToolResult& r : *ran) executed.push_back(std::move(r));
    return true;
  };
  // Every waiting call of the group, then the calls from `from` on, get `settle`'s result.
  auto settle_rest = [&](size_t from, auto settle) {
    for (const llm::ToolCall& waiting : pending) executed.push_back(settle(waiting));
    pending.clear();
    for (size_t j = from; j < admitted.size(); ++j) executed.push_back(settle(admitted[j]));
  };

  for (size_t i = 0; i < admitted.size(); ++i) {
    const llm::ToolCall& call = admitted[i];
    if (auto fault = persistence_status(session); !fault) {
      const std::string message =
          fmt::format("not executed: session state persistence fault: {:#}", fault.error());
      settle_rest(i, [&](const llm::ToolCall& c) { return tool_error_result_for_call(c, message); });
      return std::nullopt;
    }

    std::optional<tools::ToolSpec> spec;
    if (session.surface) spec = tools::surface_lookup(*session.surface, call.name);
    const tools::CustomToolDefinition* custom =
        session.custom_tools ? lookup_tool_entry(*session.custom_tools, call.name) : nullptr;
    const bool sequential_custom =
        custom && custom->execution == tools::CustomExecutionMode::Sequential;
    if (!sequential_custom && !must_run_alone(spec ? &*spec : nullptr)) {
      pending.push_back(call);
      continue;
    }

    if (!flush(i)) return error;
    if (session_interrupted(session)) {
      settle_rest(i, interrupted_tool_result);
      return std::nullopt;
    }
    lines.show(i);
    Admission admission = admit_tool_call(*ctx.executor, call);
    if (auto* refusal = std::get_if<ToolResult>(&admission)) {
      executed.push_back(std::move(*refusal));
      continue;
    }
    auto ran =
        run_tool_call(*ctx.executor, std::move(std::get<llm::ToolCall>(admission)), custom);
    if (!ran) return std::move(ran.error());
    executed.push_back(std::move(*ran));
  }
  flush(admitted.size());
  return error;
}

// The event form of a result's todo or plan payload ({"kind", "data"}), when it has one
// of these shapes.
std::optional<session::EventPresentation> event_presentation(const nlohmann::json* value) {
  if (!value || !value->is_object()) return std::nullopt;
  const std::string kind = value->value("kind", std::string());
  const nlohmann::json data = value->value("data", nlohmann::json::object());
  if (!data.is_object()) return std::nullopt;
  try {
    if (kind == "plan") {
      session::PlanPresentationData plan;
      plan.transition = data.value("transition", std::string());
      if (auto it = data.find("content"); it != data.end() && it->is_string()) {
        plan.content = it->get<std::string>();
      }
      return plan;
    }
    if (kind == "todo") {
      auto item_of = [](const nlohmann::json& j) {
        return session::EventTodoItem{j.value("id", std::string()),
                                      j.value("content", std::string()),
                                      j.value("status", std::string())};
      };
      session::TodoPresentationData todo;
      todo.revision = data.value("revision", uint64_t{0});
      if (auto c = data.find("counts"); c != data.end() && c->is_object()) {
        todo.counts = {c->value("pending", uint64_t{0}), c->value("in_progress", uint64_t{0}),
                       c->value("completed", uint64_t{0})};
      }
      for (const auto& item : data.value("items", nlohmann::json::array())) {
        todo.items.push_back(item_of(item));
      }
      for (const auto& change : data.value("changes", nlohmann::json::array())) {
        session::EventTodoChange c;
        c.change = change.value("change", std::string());
        if (auto it = change.find("item"); it != change.end()) c.item = item_of(*it);
        if (auto it = change.find("id"); it != change.end()) c.id = it->get<std::string>();
        if (auto it = change.find("content"); it != change.end())
          c.content = it->get<std::string>();
        todo.changes.push_back(std::move(c));
      }
      return todo;
    }
  } catch (const nlohmann::json::exception&) {
    // A payload of another shape is shown to the user but not written to the event.
  }
  return std::nullopt;
}

session::ToolResultEvent tool_result_event(const ToolResult& r) {
  session::ToolResultEvent event;
  event.tool_use_id = r.tool_use_id;
  event.name = r.name;
  event.content = r.content;
  event.status = tools::tool_status_event(r.status);
  event.exit_code = r.exit_code;
  event.result_kind = std::string(tools::result_kind_name(r.result_kind));
  event.presentation = event_presentation(r.presentation.get());
  for (const tools::ArtifactRef& a : r.artifacts) {
    event.artifacts.push_back({a.id, a.tool, a.bytes, a.description});
  }
  return event;
}

void report_result(const runtime::SessionContext& session, const ToolResult& r) {
  if (!session.ui) return;
  std::vector<ui::ArtifactView> artifacts;
  for (const tools::ArtifactRef& a : r.artifacts) {
    artifacts.push_back({a.id, a.tool, a.bytes, a.description});
  }
  const session::EventToolStatus status = tools::tool_status_event(r.status);
  const std::string preview = result_preview(r, session.config.secrets);
  ui::ToolResultView view;
  view.tool_use_id = r.tool_use_id;
  view.name = r.name;
  view.preview = preview;
  view.content = r.content;
  view.status = status.state;
  view.reason = status.reason ? std::string_view(*status.reason) : std::string_view();
  view.result_kind = tools::result_kind_name(r.result_kind);
  view.exit_code = r.exit_code;
  view.presentation = r.presentation.get();
  view.artifacts = artifacts;
  session.ui->on_tool_result(view);
}

session::ToolResult conversation_result(const ToolResult& r) {
  session::ToolResult out;
  out.tool_use_id = r.tool_use_id;
  out.content = r.content;
  out.metadata = r.metadata;
  if (r.image) {
    out.image = session::ImageAttachment{
        r.image->object_id, r.image->source, r.image->bytes,
        r.image->width,     r.image->height, static_cast<session::ImageFormat>(r.image->format)};
  }
  return out;
}

// Appends the todo-progress reminder once per turn when enough state-changing work
// went by without progress while an item is in progress.
Status maybe_remind_todo_progress(AgentContext& ctx, EngineSink& sink) {
  TurnState& turn = ctx.turn;
  if (turn.todo_progress_reminder_sent || turn.ops_since_todo_progress < kTodoReminderOperations) {
    return {};
  }
  const runtime::SessionContext& session = *ctx.session;
  if (!session.todos || !session.capability_bindings) return {};
  const session::TodoSnapshot todos = session::snapshot_todo_state(*session.todos);
  const bool active = std::any_of(todos.items.begin(), todos.items.end(), [](const auto& item) {
    return item.status == session::TodoStatus::InProgress;
  });
  const tools::CapabilityBinding* binding =
      session.capability_bindings->find(tools::SemanticCapability::TodoProgressTransition);
  if (!active || !binding) return {};
  const std::string text = fmt::format(
      "<todo-progress-reminder>Active todo work has continued across several successful "
      "operations without a progress transition. Reassess the active batch and call {} if any "
      "item should be completed, paused, or otherwise advanced.</todo-progress-reminder>",
      binding->primary.tool);
  if (auto ok = sink.append_user_message(text); !ok) return ok;
  turn.todo_progress_reminder_sent = true;
  return {};
}

}  // namespace

bool must_run_alone(const tools::ToolSpec* spec) {
  if (!spec) return false;
  return !spec->may_share_group();
}

ToolResult tool_error_result_for_call(const llm::ToolCall& call, std::string_view message) {
  return tool_error_result(call.id, call.name, call.args, message);
}

Error calls_not_run(const Error& why, size_t not_run, size_t total) {
  if (not_run == 0) return why;
  std::string said;
  if (total == 1) {
    said = "its tool call was not run";
  } else if (not_run == total) {
    said = fmt::format("the answer's {} tool calls were not run", total);
  } else {
    said = fmt::format("{} of the answer's {} tool calls were not run", not_run, total);
  }
  std::string message = fmt::format("{:#}; {}", why, said);
  return why.os_error() != 0 ? Error(std::move(message), why.os_error())
                             : Error(why.kind(), std::move(message));
}

void spill_deferred_results(const ToolExecutor& executor, std::span<ToolResult> results) {
  const tools::ToolContext& ctx = executor.ctx;
  for (ToolResult& r : results) {
    if (!r.budget_deferred) continue;
    tools::SpilledText spilled = tools::apply_output_budget(r.name, r.content, r.content, ctx);
    r.budget_deferred = false;
    if (spilled.storage_failure) {
      // Kept whole; the failure ends the turn once the batch is stored.
      r.storage_failure = std::move(spilled.storage_failure);
      continue;
    }
    r.content = std::move(spilled.text);
    for (tools::ArtifactRef& a : spilled.artifacts) r.artifacts.push_back(std::move(a));
  }
}

void count_tool_operations(AgentContext& ctx, std::span<const ToolResult> results) {
  uint32_t& ops = ctx.turn.ops_since_todo_progress;
  for (const ToolResult& r : results) {
    if (!r.status.is_succeeded()) continue;
    const std::string& n = r.name;
    if (n == "TodoAdvance") {
      ops = 0;
    } else if (n == "Bash" || n == "Edit" || n == "Write" || n == "Python" || n == "SubAgent" ||
               n == "TodoWrite" || n == "PythonSandbox") {
      ops = base::sat_add<uint32_t>(ops, 1);
    }
  }
}

std::string result_preview(const ToolResult& r, const base::SecretMask& secrets) {
  // Edit shows its whole content; a refusal or failure there has no final line feed of
  // its own, and the next preview must not run on.
  if (r.name == "Edit") return r.content.ends_with('\n') ? r.content : r.content + "\n";
  if (r.name == "Read" || r.name == "Write") {
    return r.content.substr(0, r.content.find('\n')) + "\n";
  }
  return truncate_with_ellipsis(r.content, kPreviewBytes, secrets) + "\n";
}

Status run_tool_batch(AgentContext& ctx, std::vector<llm::ToolCall> calls,
                      std::vector<std::string>& notices, ReliabilityBelief* belief,
                      ToolBatchServices& services) {
  runtime::SessionContext& session = *ctx.session;
  EngineSink& sink = services.sink;
  ctx.turn.tool_call_count += static_cast<uint32_t>(calls.size());

  RecoveryGuardOutcome guarded =
      apply_recovery_guard(ctx.decision.guard, ctx.decision_settings.recovery_guard_max_blocks,
                           ctx.inspection_providers, inspection_environment(session), calls, sink);

  // The guard refuses every call or none: each result below stands where its call does.
  CallLines lines(session, calls);
  std::vector<ToolResult> executed;
  RunnerImages images = runner_images(ctx, services.images);
  std::optional<Error> batch_error = execute_calls(ctx, guarded.admitted, executed, images, lines);
  if (batch_error) {
    const std::string message = fmt::format("not executed: {:#}", *batch_error);
    for (size_t i = executed.size(); i < guarded.admitted.size(); ++i) {
      executed.push_back(tool_error_result_for_call(guarded.admitted[i], message));
    }
  }

  std::vector<ToolResult> results = std::move(guarded.refused);
  for (ToolResult& r : executed) results.push_back(std::move(r));

  std::vector<std::pair<std::string, tools::PlanOperation>> bindings;
  for (ToolResult& r : results) {
    const tools::PlanOperation op = r.plan_operation;
    r.plan_operation = tools::PlanOperation::None;
    if (op == tools::PlanOperation::Confirm) {
      notices.emplace_back("Plan confirmed.");
      bindings.emplace_back(r.tool_use_id, op);
    } else if (op == tools::PlanOperation::Clear) {
      notices.emplace_back("Plan cleared.");
      bindings.emplace_back(r.tool_use_id, op);
    }
  }

  run_sub_agent_jobs(ctx, results, services.sub_agents, sink);
  check_batch(ctx.executor->ctx, results);
  spill_deferred_results(*ctx.executor, results);

  if (ctx.decision_settings.policy != config::SignalPolicy::Off) {
    for (ToolResult& r : results) {
      // A call cut off at the output limit did nothing: it tells nothing about the agent.
      if (is_cut_off_result(r)) continue;
      const std::vector<std::string> edited = tools::edited_paths_of_tool_call(
          r.name, tools::ToolCallTextArgs(r.input.begin(), r.input.end()));
      const bool problem =
          record_tool_result(ctx.decision_settings, ctx.detector, ctx.decision, belief, r, edited);
      if (belief && services.publish_stats) services.publish_stats(belief->value());
      if (problem) ++ctx.turn.problem_result_count;
      report_tool_signals(sink, r.signals);
    }
  }

  // Results that together would fill the request go in shortened, kept whole as artifacts.
  // Where the listing of many small ones cannot be stored, they are stored whole and the
  // turn ends with why, once the batch is done.
  if (Status shared = share_result_budget(session, ctx.config, results);
      !shared && !batch_error) {
    batch_error = std::move(shared.error());
  }
  std::vector<session::ToolResult> blocks;
  blocks.reserve(results.size());
  for (const ToolResult& r : results) blocks.push_back(conversation_result(r));
  // An error that ends the batch before its results are shown, naming the calls that
  // did not start.
  const auto ended = [&](const Error& why) {
    return fail(calls_not_run(why, lines.unshown(), calls.size()));
  };
  if (auto ok = session.conversation.append_conversation_line(
          session::build_tool_results_message(blocks), false);
      !ok) {
    // The calls ran, as their answer's record says: a short line saying that their
    // results were lost may still fit, and tells why.
    std::vector<std::string> ids;
    ids.reserve(blocks.size());
    for (const session::ToolResult& b : blocks) ids.push_back(b.tool_use_id);
    (void)session::append_lost_tool_results(session.conversation, ids, ok.error());
    return ended(ok.error());
  }

  for (const auto& [tool_use_id, op] : bindings) {
    Status bound = services.apply_plan_binding
                       ? services.apply_plan_binding(tool_use_id, op)
                       : Status(fail(fmt::format("missing bound plan transaction for tool use {}",
                                                 tool_use_id)));
    if (!bound) return ended(bound.error());
  }

  if (auto ok = persistence_status(session); !ok) return ended(ok.error());
  count_tool_operations(ctx, results);
  if (auto ok = maybe_remind_todo_progress(ctx, sink); !ok) return ended(ok.error());

  // Every result reaches the event log, however many: these wait while its queue is full.
  for (size_t i = 0; i < results.size(); ++i) {
    const ToolResult& r = results[i];
    sink.log_event_waiting(tool_result_event(r));
    lines.show(i);
    report_result(session, r);
  }
  if (batch_error) return fail(std::move(*batch_error));
  return {};
}

}  // namespace vesk::agent
