#include "core/runtime/builder.h"

#include <nlohmann/json.hpp>

#include "core/agent/belief.h"
#include "core/agent/orchestrator.h"
#include "core/agent/turn_services.h"
#include "core/runtime/events.h"
#include "core/runtime/handle.h"
#include "core/runtime/turn_report.h"
#include "core/session/event_log.h"
#include "core/base/time.h"
#include "core/config/validate.h"
#include "core/runtime/session_init.h"
#include "core/session/metadata.h"
#include "core/sse/openai_provider.h"
#include "core/tools/catalog.h"

namespace vesk::runtime {

Result<OpenedSession> open_runtime_session(RuntimeOptions options, ui::UiSinkRef ui) {
  config::AgentConfig config = std::move(options.config);
  if (auto ok = config::validate_agent_config(config); !ok) return fail(std::move(ok.error()));
  const config::ToolSettings tool_settings = config::build_tool_settings(config);
  auto catalog = tools::builtin_tool_catalog();
  if (!catalog) return fail(std::move(catalog.error()));
  if (auto ok = tools::validate_enabled_tools(**catalog, tool_settings); !ok)
    return fail(std::move(ok.error()));
  if (auto ok = tools::validate_custom_tools(options.custom_tools); !ok)
    return fail(std::move(ok.error()));

  OpenedSession opened;
  opened.root = CancelToken::root();
  opened.interrupt = make_interrupt_flag();

  auto resolved = resolve_runtime_session(options.session, options.home_dir, options.working_dir,
                                          options.layout);
  if (!resolved) return fail(std::move(resolved.error()));
  if (auto ok = session::check_session_metadata_present(resolved->paths, options.layout); !ok) {
    return fail(std::move(ok.error()));
  }
  config.session = resolved->id;

  auto provider = options.provider;
  if (!provider) {
    provider = std::make_shared<sse::OpenAiCompatibleProvider>(llm::provider_settings_from_config(config));
  }

  SessionInitOptions init;
  init.config = config;
  init.home = options.home_dir;
  init.cwd = options.working_dir;
  init.session_id = resolved->id;
  init.origin_session_id = resolved->id;
  init.endpoint = llm::chat_completions_url(config.base_url);
  init.paths = resolved->paths;
  init.resource_handlers = std::move(options.resource_handlers);
  init.skill_sources = std::move(options.skill_sources);
  init.inline_skills = std::move(options.runtime_skills);
  init.custom_tools =
      std::make_shared<const std::vector<tools::CustomToolDefinition>>(std::move(options.custom_tools));
  init.ui = std::move(ui);
  init.cancel = opened.root;
  init.interrupt = opened.interrupt;
  init.provider = provider;
  init.skill_discovery_policy = options.skill_discovery_policy;
  init.session_layout = options.layout;
  auto started = init_session(std::move(init));
  if (!started) return fail(std::move(started.error()));

  // The active conversation must load (repaired when it begins at an unsafe boundary)
  // before the session is announced.
  if (Status loaded = agent::load_startup_projection(*started->context); !loaded) {
    return fail(std::move(loaded.error()));
  }

  std::optional<std::string> title;
  if (options.first_prompt) title = session::first_line_title(*options.first_prompt);
  std::optional<std::string_view> alias;
  if (resolved->alias) alias = *resolved->alias;
  std::optional<std::string_view> first_prompt;
  if (options.first_prompt) first_prompt = *options.first_prompt;
  std::optional<std::string_view> title_view;
  if (title) title_view = *title;
  auto meta = session::prepare_session_metadata(*started->context->file_ops, resolved->paths,
                                                resolved->id, options.working_dir, alias,
                                                title_view, first_prompt, timeutil::now_rfc3339());
  if (!meta) return fail(std::move(meta.error()));

  opened.context = std::move(started->context);
  opened.resolved = std::move(*resolved);
  opened.is_new = started->is_new;
  return opened;
}

Result<std::unique_ptr<RuntimeHandle>> build_runtime(RuntimeOptions options) {
  const std::filesystem::path home = options.home_dir;
  const std::filesystem::path cwd = options.working_dir;
  auto forwarding = std::make_shared<ForwardingUi>();
  auto opened = open_runtime_session(std::move(options), forwarding);
  if (!opened) return fail(std::move(opened.error()));
  SessionContextRef context = opened->context;

  auto [commands, receiver] = async::make_channel<RuntimeCommand>();
  agent::OrchestratorState state{
      .context = context,
      .commands = std::move(receiver),
      .services = std::make_shared<agent::SessionTurnServices>(),
      .belief = agent::ReliabilityBelief::from_config(context->config)};
  auto orchestrator = agent::spawn_orchestrator(std::move(state));

  if (opened->is_new) {
    session::log_event(context->events, session::SessionStartEvent{opened->resolved.id});
  }
  if (auto flushed = session::flush_event_log(context->events); !flushed) {
    context->ui->on_error(fmt::format("Event log flush failed: {}", flushed.error().message()));
  }
  SessionLocator locator = session_locator(opened->resolved.paths, home, cwd,
                                           opened->resolved.session_ref, opened->is_new);
  return std::make_unique<RuntimeHandle>(std::move(locator), std::move(context), std::move(forwarding),
                                         std::move(commands), std::move(orchestrator));
}

}  // namespace vesk::runtime
