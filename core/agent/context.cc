/*
 * Builds what an agent's turn runs on from its session: the tool context for the executor, the
 * list of tools that count as inspection, and the agent context that holds both.
 * derive_child_context drives the path: it settles the model in its own config copy first, then
 * derives the decision and detector state from that copy. The session itself is only read, and the
 * finished context keeps a reference to it.
 */
#include "core/agent/context.h"

#include <algorithm>
#include <utility>

#include "core/tools/catalog.h"

namespace vesk::agent {

tools::ToolContext session_tool_context(const runtime::SessionContext& s) {
  tools::ToolContext ctx;
  ctx.cwd = s.cwd;
  ctx.settings = s.tool_settings;
  ctx.cancel = s.cancel;
  ctx.interrupt = s.interrupt;
  ctx.session_dir = s.paths.dir;
  ctx.home = s.home;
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
  ctx.prompt_inputs = s.prompt_inputs;
  ctx.todos = s.todos;
  ctx.plans = s.plans;
  ctx.images = s.images;
  ctx.vfs = s.vfs;
  ctx.launcher_check = s.launcher_check;
  return ctx;
}

std::vector<InspectionProvider> inspection_providers(const tools::CapabilityResolution& bindings) {
  using tools::SemanticCapability;
  static constexpr std::pair<SemanticCapability, InspectionCapability> kOrder[] = {
      {SemanticCapability::PathRead, InspectionCapability::PathRead},
      {SemanticCapability::ContentSearch, InspectionCapability::ContentSearch},
      {SemanticCapability::PathDiscovery, InspectionCapability::PathDiscovery},
      {SemanticCapability::ResourceRead, InspectionCapability::ResourceRead},
      {SemanticCapability::ResourceSearch, InspectionCapability::ResourceSearch},
      {SemanticCapability::FocusedVerificationExec, InspectionCapability::FocusedVerificationExec},
  };
  std::vector<InspectionProvider> out;
  auto catalog = tools::builtin_tool_catalog();
  // Without a catalogue no tool can be checked for being built in, so the list stays empty.
  if (!catalog) return out;
  for (const auto& [semantic, capability] : kOrder) {
    const tools::CapabilityBinding* binding = bindings.find(semantic);
    if (!binding) continue;
    const tools::CatalogEntry* entry = tools::catalog_entry(**catalog, binding->primary.tool);
    if (!entry || !entry->spec) continue;
    if (capability != InspectionCapability::FocusedVerificationExec && entry->spec->mutating) continue;
    // The pair is compared, not the tool alone: Read bound to both PathRead and ResourceRead gives
    // two entries.
    const bool taken = std::any_of(out.begin(), out.end(), [&](const InspectionProvider& p) {
      return p.tool == binding->primary.tool && p.capability == capability;
    });
    if (taken) continue;
    // The cast carries the condition over by number, so the two enums must keep matching values.
    out.push_back(InspectionProvider{binding->primary.tool,
                                     static_cast<InspectionCondition>(binding->primary.condition),
                                     capability});
  }
  return out;
}

std::unique_ptr<AgentContext> derive_child_context(runtime::SessionContextRef session,
                                                   const llm::ResolvedModel& model) {
  auto ctx = std::make_unique<AgentContext>();
  ctx->config = session->config;
  // With alias "pro" for "pro-id", config.model becomes "pro" and the alias table maps it to
  // "pro-id", replacing an older entry. Just this context's copy changes, not the session's
  // config.
  if (model.alias) {
    ctx->config.model = *model.alias;
    ctx->config.model_aliases[*model.alias] = model.model;
  } else {
    ctx->config.model = model.model;
  }
  ctx->model = model.model;
  ctx->alias = model.alias;
  ctx->executor = std::make_unique<ToolExecutor>(session_tool_context(*session));
  ctx->decision_settings = DecisionSettings::from_config(ctx->config);
  ctx->decision = DecisionState::from_config(ctx->config);
  ctx->detector = SignalDetectorState::from_config(ctx->config);
  if (session->capability_bindings) {
    ctx->inspection_providers = inspection_providers(*session->capability_bindings);
  }
  // Moved last, because the steps above still read through session.
  ctx->session = std::move(session);
  return ctx;
}

}  // namespace vesk::agent
