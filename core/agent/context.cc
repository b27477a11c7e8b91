#include "core/agent/context.h"

namespace vesk::agent {

tools::ToolContext session_tool_context(const runtime::SessionContext& s) {
  tools::ToolContext ctx;
  ctx.cwd = s.cwd;
  ctx.settings = s.tool_settings;
  ctx.cancel = s.cancel;
  ctx.interrupt = s.interrupt;
  ctx.session_dir = s.paths.dir;
  ctx.surface = s.surface;
  ctx.capabilities = s.capability_bindings;
  ctx.custom_tools = s.custom_tools;
  ctx.file_ops = s.file_ops;
  ctx.file_state = s.file_state;
  ctx.read_ledger = s.read_ledger;
  ctx.file_change_counter = s.file_change_counter;
  ctx.compaction_counter = s.compaction_counter;
  ctx.artifacts = s.artifacts;
  ctx.resources = s.resources;
  ctx.todos = s.todos;
  ctx.plans = s.plans;
  ctx.images = s.images;
  ctx.vfs = s.vfs;
  return ctx;
}

std::unique_ptr<AgentContext> derive_child_context(runtime::SessionContextRef session,
                                                   const llm::ResolvedModel& model) {
  auto ctx = std::make_unique<AgentContext>();
  ctx->config = session->config;
  if (model.alias) {
    ctx->config.model = *model.alias;
    ctx->config.model_aliases[*model.alias] = model.model;
  } else {
    ctx->config.model = model.model;
  }
  ctx->model = model.model;
  ctx->alias = model.alias;
  ctx->executor = std::make_unique<ToolExecutor>(session_tool_context(*session));
  ctx->session = std::move(session);
  return ctx;
}

}  // namespace vesk::agent
