#include "core/agent/turn_services.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "core/agent/compactor.h"
#include "core/agent/engine_sink.h"
#include "core/agent/orchestrator.h"
#include "core/agent/prefix.h"
#include "core/agent/rollback.h"
#include "core/agent/sub_executor.h"
#include "core/agent/tool_batch.h"
#include "core/llm/client.h"
#include "core/llm/estimate.h"
#include "core/llm/image_projection.h"
#include "core/llm/projection.h"
#include "core/session/compaction.h"
#include "core/session/compaction_cut.h"
#include "core/session/plan_recovery.h"
#include "core/session/todo.h"
#include "core/tools/image_read.h"
#include "core/tools/surface.h"

namespace vesk::agent {

OpenRequest chat_request_opener(const AgentContext& ctx, const PendingRequest& request,
                                const RequestPrefix& prefix) {
  const runtime::SessionContext& s = *ctx.session;
  auto stream_ctx = std::make_shared<llm::ChatStreamContext>();
  stream_ctx->settings = std::make_shared<const config::AgentConfig>(ctx.config);
  stream_ctx->provider = s.provider;
  stream_ctx->url = s.endpoint;
  stream_ctx->api_key = ctx.config.api_key;
  stream_ctx->ledger = s.usage;
  stream_ctx->usage_kind = s.usage_kind();
  // The session that makes the request: a sub-agent's requests name the sub-agent.
  stream_ctx->session_id = s.session_id;
  stream_ctx->images = s.images;
  stream_ctx->capabilities = s.model_capabilities;
  stream_ctx->this_turn_images = s.turn_images;
  stream_ctx->image_notices = s.image_notices;
  stream_ctx->pool = s.blocking_pool.get();
  stream_ctx->ui = s.ui;
  stream_ctx->baseline = s.is_sub_agent ? nullptr : s.request_baseline;
  stream_ctx->compaction_counter = s.compaction_counter;
  stream_ctx->estimate = request.estimate;
  stream_ctx->server_window = learned_server_window(s);
  // The planned messages carry the list and the system prompt the request sends.
  std::shared_ptr<const llm::WireMessages> wire = request.wire;
  if (!wire || !wire->plans(request.messages, prefix.system_prompt)) {
    wire = std::make_shared<const llm::WireMessages>(request.messages, prefix.system_prompt);
  }
  stream_ctx->wire = wire;
  stream_ctx->prefix_digest = prefix.digest;
  auto tools = std::make_shared<const llm::ToolDefinitions>(prefix.tools);
  return [stream_ctx, model = ctx.model, wire,
          tools](const CancelToken& cancel,
                 const AnswerSignal& answered) -> Result<std::unique_ptr<ResponseStream>> {
    llm::ChatStreamContext request_ctx = *stream_ctx;
    request_ctx.cancel = cancel;
    request_ctx.on_answer = answered;
    auto opened = llm::open_chat_stream(request_ctx, model, wire->messages(),
                                        wire->system_prompt(), *tools);
    if (!opened) return fail(std::move(opened.error()));
    return guarded_response_stream(std::move(*opened));
  };
}

Result<session::MessageList> SessionTurnServices::load_active_conversation(AgentContext& ctx) {
  return agent::load_active_conversation(*ctx.session);
}

std::expected<RequestPrefix, RequestError> SessionTurnServices::build_request_prefix(
    AgentContext& ctx) {
  return agent::build_request_prefix(*ctx.session);
}

std::expected<bool, RequestError> SessionTurnServices::compact_in_turn(AgentContext& ctx,
                                                                       std::string_view trigger,
                                                                       session::MessageList& messages,
                                                                       RequestPrefix& prefix,
                                                                       const PendingRequest& pending) {
  // One compaction a turn, but for a request over the input budget or one the server
  // refused as too long: it may compact again, as the turn cannot go on otherwise (the
  // cut may fall inside this turn).
  if (ctx.turn.compacted_this_turn && trigger == "auto") return false;
  runtime::SessionContext& s = *ctx.session;
  // Switched off for the automatic triggers: nothing to measure (and no event).
  if (session::automatic_compaction_disabled(s.config, trigger)) return false;
  auto failed = [](Error e) {
    // An interrupted compaction interrupts the turn; anything else fails it.
    const RequestErrorKind kind =
        e.kind() == ErrorKind::Cancelled ? RequestErrorKind::Interrupted : RequestErrorKind::Other;
    return std::unexpected(RequestError{kind, std::move(e)});
  };

  // The request the turn is about to send, as the pressure measurement sees it.
  if (prefix.digest.empty()) prefix.digest = prefix_digest(prefix.system_prompt, prefix.tools);
  CompactionInput input{.trigger = std::string(trigger),
                        .model_id = ctx.model,
                        .local_tokens = pending.estimate,
                        .prefix_digest = prefix.digest};
  // The snapshot (two copies of the message list and a digest comparison per message)
  // only matters when it can decide the outcome, or for the check's event, which names
  // the pressure's real source.
  if (s.provider && (s.events.log_events ||
                     pressure_may_reach_threshold(s, trigger, input.local_tokens, input.model_id,
                                                  input.prefix_digest))) {
    llm::ChatRequest chat{.model = ctx.model,
                          .url = s.endpoint,
                          .api_key = ctx.config.api_key,
                          .system_prompt = prefix.system_prompt,
                          .messages = {},
                          .tools = prefix.tools,
                          .cancel = s.cancel,
                          .max_tokens = llm::request_max_tokens(ctx.config,
                                                                learned_server_window(s))};
    // The stable part without messages, then the request's own list, as the model
    // client records a request: one copy of the list instead of two.
    input.snapshot = s.provider->provider_request_snapshot(chat, 0);
    if (input.snapshot) input.snapshot->messages = pending.messages;
  }

  auto outcome = run_compaction(s, input);
  if (!outcome) return failed(std::move(outcome.error()));
  if (outcome->kind == CompactionOutcome::Kind::Skipped) return false;

  ctx.turn.compacted_this_turn = true;
  auto rebuilt = build_request_prefix(ctx);
  if (!rebuilt) return std::unexpected(std::move(rebuilt.error()));
  prefix = std::move(*rebuilt);
  auto reloaded = load_active_conversation(ctx);
  if (!reloaded) return failed(std::move(reloaded.error()));
  messages = std::move(*reloaded);
  if (auto synced = append_turn_message(ctx, messages); !synced) return failed(std::move(synced.error()));
  return true;
}

void SessionTurnServices::reached(AgentContext& ctx, Read point) {
  if (at_read) at_read(ctx, point);
}

void SessionTurnServices::record_provider_usage_baseline(AgentContext& ctx,
                                                         const session::TokenUsage& usage) {
  agent::record_provider_usage_baseline(*ctx.session, usage);
}

Status SessionTurnServices::replay_plan_journal(AgentContext& ctx) {
  runtime::SessionContext& s = *ctx.session;
  if (!s.plans) return {};
  base::FileOps& ops = s.file_ops ? *s.file_ops : *base::real_file_ops();
  return session::replay_plan_journal(*s.plans, s.conversation, ops);
}

Result<bool> SessionTurnServices::append_turn_message(AgentContext& ctx,
                                                      session::MessageList& messages) {
  // Without a TodoInspect provider the todo tools are not offered: the conversation
  // holds no todo state to compare, and nothing can be refused.
  const runtime::SessionContext& s = *ctx.session;
  if (!s.capability_bindings || !s.todos) return false;
  const tools::CapabilityBinding* inspect =
      s.capability_bindings->find(tools::SemanticCapability::TodoInspect);
  if (inspect == nullptr) return false;
  // The projection compares with the highest revision the conversation records, which
  // one message holds: only that message is handed over (an empty list records none).
  std::vector<Json> newest;
  uint64_t highest = 0;
  for (const session::MessageRef& m : messages) {
    auto revision = session::max_conversation_todo_revision(std::span(&m->value(), 1));
    if (!revision) return fail(std::move(revision.error()));
    if (*revision > highest) {
      highest = *revision;
      newest.assign(1, m->value());
    }
  }
  auto appended = session::sync_todo_projection(ctx.session->conversation, *s.todos,
                                                inspect->primary.tool, newest);
  if (!appended) return fail(std::move(appended.error()));
  if (*appended) messages.push_back(session::make_message(std::move(newest.back())));
  return *appended;
}

void SessionTurnServices::publish_stats_snapshot(AgentContext& ctx, double belief) {
  agent::publish_stats_snapshot(*ctx.session, ctx.display_model(), belief);
}

OpenRequest SessionTurnServices::request_opener(AgentContext& ctx, const PendingRequest& request,
                                                const RequestPrefix& prefix) {
  return chat_request_opener(ctx, request, prefix);
}

Status SessionTurnServices::run_tool_batch(AgentContext& ctx, std::vector<llm::ToolCall> calls,
                                           std::vector<std::string>& notices,
                                           ReliabilityBelief* belief) {
  std::unique_ptr<EngineSink> sink = session_engine_sink(*ctx.session);
  // The session's own image reading, within its model's frozen image limits. Shared:
  // the batch's sub-agents may still read through it after a given-up job's batch ended.
  std::shared_ptr<tools::ImageReader> reader = images;
  if (!reader) {
    std::optional<tools::ImageReadSettings> image_settings;
    if (const auto& caps = ctx.session->model_capabilities; caps && caps->image_input.supported()) {
      image_settings = caps->image_input.limits;
    }
    reader = std::make_shared<tools::FileImageReader>(std::move(image_settings));
  }
  // Each batch's sub-agents get a copy of the settings the batch runs with.
  ToolBatchServices services{.sink = *sink,
                             .sub_agents = sub_agents ? sub_agents
                                                      : share_agent_config(ctx.config, reader),
                             .images = reader,
                             .publish_stats = [this, &ctx](double b) { publish_stats_snapshot(ctx, b); },
                             .apply_plan_binding = [&ctx](std::string_view id,
                                                          tools::PlanOperation op) -> Status {
                               runtime::SessionContext& s = *ctx.session;
                               const session::PlanBinding binding{
                                   std::string(id), op == tools::PlanOperation::Clear
                                                        ? session::PlanOperation::Clear
                                                        : session::PlanOperation::Confirm};
                               return session::complete_plan_bindings(
                                   *s.plans, s.conversation, *s.file_ops,
                                   std::span<const session::PlanBinding>(&binding, 1));
                             }};
  return agent::run_tool_batch(ctx, std::move(calls), notices, belief, services);
}

Result<std::optional<TurnOutcome>> SessionTurnServices::decide_after_batch(
    AgentContext& ctx, ReliabilityBelief* belief) {
  std::unique_ptr<EngineSink> sink = session_engine_sink(*ctx.session);
  SessionReplanner fresh_sub_agent(ctx, images);
  Replanner& replanner = this->replanner ? *this->replanner : fresh_sub_agent;
  const FileStateRollbackBaselines baselines(ctx.session->file_state);
  const RollbackTarget rollback = session_rollback_target(*ctx.session, baselines);
  DecisionServices services{*sink, replanner, rollback};
  auto decided = decide_after_tool_batch(ctx.decision_settings, ctx.decision, belief,
                                         ctx.turn.prompt, services);
  if (!decided) return fail(std::move(decided.error()));
  if (!decided->stopped) return std::optional<TurnOutcome>();
  return std::optional<TurnOutcome>(TurnOutcome{TurnOutcome::Kind::Stopped, decided->reason});
}

double SessionTurnServices::belief_value(const ReliabilityBelief* belief) const {
  return belief ? belief->value() : 0.0;
}

}  // namespace vesk::agent
