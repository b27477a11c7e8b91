#include "core/runtime/builder.h"

#include <fmt/format.h>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>
#include <nlohmann/json.hpp>

#include "core/agent/belief.h"
#include "core/agent/orchestrator.h"
#include "core/agent/prefix.h"
#include "core/agent/turn_services.h"
#include "core/runtime/events.h"
#include "core/runtime/handle.h"
#include "core/runtime/turn_report.h"
#include "core/session/event_log.h"
#include "core/base/time.h"
#include "core/config/validate.h"
#include "core/prompt/workflows.h"
#include "core/runtime/session_init.h"
#include "core/session/metadata.h"
#include "core/session/new_session.h"
#include "core/session/paths.h"
#include "core/session/session_lock.h"
#include "core/sse/openai_provider.h"
#include "core/tools/catalog.h"
#include "core/tools/surface.h"

namespace vesk::runtime {

namespace {

// What a start-up made for a new session: its directory, and the directories of the
// store above it that did not exist before. Unless kept, they are removed again when the
// start-up ends: one that fails (a full file system, a refusing host) leaves no empty
// session behind. The session's directory goes with all it holds, and only under its
// lock while no message is stored in it: a session another process has opened in it
// meanwhile is left alone. A parent goes only while it is empty, since another session
// may have been made in it.
class MadeDirs {
 public:
  explicit MadeDirs(const std::filesystem::path& root) {
    std::error_code ec;
    for (std::filesystem::path p = root; !p.empty() && p != p.parent_path(); p = p.parent_path()) {
      if (std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::not_found) {
        break;
      }
      missing_.push_back(p);
    }
  }
  ~MadeDirs() {
    if (kept_) return;
    std::error_code ec;
    if (!session_.empty()) {
      session::SessionLockWait no_wait;
      no_wait.limit = std::chrono::milliseconds(0);
      auto lock = session::lock_session_dir(session_, "", no_wait);
      if (!lock || session::session_has_messages(session_)) return;
      std::filesystem::remove_all(session_, ec);
    }
    for (const std::filesystem::path& p : missing_) {
      if (!std::filesystem::remove(p, ec)) break;  // not empty, or not there
    }
  }
  MadeDirs(const MadeDirs&) = delete;
  MadeDirs& operator=(const MadeDirs&) = delete;

  void made_session(std::filesystem::path dir) { session_ = std::move(dir); }
  void keep() { kept_ = true; }

 private:
  std::vector<std::filesystem::path> missing_;  // deepest first
  std::filesystem::path session_;
  bool kept_ = false;
};

// The hook's answer; an exception escaping the host's code is its error.
Status on_session_guarded(HostHook& hook, const HostSessionView& view) {
  try {
    return hook.on_session(view);
  } catch (const std::exception& e) {
    return fail(fmt::format("host hook failed: {}", e.what()));
  } catch (...) {
    return fail(std::string("host hook failed: unknown exception"));
  }
}

// Shows the host its hook's view of the new session; the hook's error fails the build.
Status call_host_hook(HostHook& hook, SessionLocator locator, const SessionContextRef& context,
                      const std::filesystem::path& working_dir) {
  auto system_prompt = agent::build_session_system_prompt(*context);
  if (!system_prompt) return fail(std::move(system_prompt.error()));
  const tools::CapabilityResolution none;
  const tools::CapabilityResolution& bindings =
      context->capability_bindings ? *context->capability_bindings : none;
  auto workflows = prompt::resolve_workflows(prompt::workflow_registry(), bindings);
  if (!workflows) return fail(std::move(workflows.error()));

  HostSessionView view{.session = std::move(locator),
                       .context = context,
                       .working_dir = working_dir,
                       .system_prompt = std::move(*system_prompt),
                       .tools = {},
                       .prompt_inputs = context->prompt_inputs,
                       .workflow_ids = prompt::workflow_ids(*workflows),
                       .workflow_fingerprint = workflows->fingerprint,
                       .surface_fingerprint = context->surface ? context->surface->fingerprint : "",
                       .capability_fingerprint = bindings.fingerprint,
                       .prompt_inputs_fingerprint =
                           context->prompt_inputs ? context->prompt_inputs->fingerprint : ""};
  if (context->surface) {
    for (const tools::SurfaceTool& t : context->surface->tools) view.tools.push_back(t.definition);
  }
  if (auto ok = on_session_guarded(hook, view); !ok) return ok;
  return session::flush_event_log(context->events);
}

}  // namespace

Result<OpenedSession> open_runtime_session(RuntimeOptions options, ui::UiSinkRef ui) {
  config::AgentConfig config = std::move(options.config);
  if (auto ok = config::validate_agent_config(config); !ok) return fail(std::move(ok.error()));
  const config::ToolSettings tool_settings = config::build_tool_settings(config);
  auto catalog = tools::builtin_tool_catalog();
  if (!catalog) return fail(std::move(catalog.error()));
  // Custom tool names may stand in the tool lists: they are checked with their tools.
  if (auto ok = tools::validate_enabled_tools(
          **catalog, tools::without_custom_tool_names(tool_settings, options.custom_tools));
      !ok) {
    return fail(std::move(ok.error()));
  }
  if (auto ok = tools::validate_custom_tools(options.custom_tools); !ok)
    return fail(std::move(ok.error()));

  OpenedSession opened;
  opened.root = CancelToken::root();
  opened.interrupt = make_interrupt_flag();

  // The directories a start-up makes, declared before what the start-up opens in them,
  // so that those are closed first.
  MadeDirs made(session::session_root_dir(options.home_dir, options.working_dir, options.layout));
  auto chosen = choose_session(
      options.session, options.home_dir, options.working_dir, options.layout,
      session::SessionLockWait{
          .limit = kNameLockWait, .cancel = opened.root, .interrupt = opened.interrupt},
      *options.console, timeutil::now_rfc3339());
  if (!chosen) return fail(std::move(chosen.error()));
  if (chosen->made) made.made_session(chosen->resolved.paths.dir);
  ResolvedSession* resolved = &chosen->resolved;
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
  init.origin_session_id = options.label.value_or(resolved->id);
  init.endpoint = llm::chat_completions_url(config.base_url);
  init.paths = resolved->paths;
  init.lock = std::move(chosen->lock);
  if (!init.lock.held() && options.settled_lock &&
      options.session.kind == SessionReference::Kind::Settled) {
    init.lock = std::move(*options.settled_lock);
  }
  init.resource_handlers = std::move(options.resource_handlers);
  init.skill_sources = std::move(options.skill_sources);
  init.inline_skills = std::move(options.runtime_skills);
  init.custom_tools =
      std::make_shared<const std::vector<tools::CustomToolDefinition>>(std::move(options.custom_tools));
  init.ui = std::move(ui);
  init.cancel = opened.root;
  init.interrupt = opened.interrupt;
  init.provider = provider;
  init.host_session_object = std::move(options.host_session_object);
  init.host_prefix_object = std::move(options.host_prefix_object);
  init.sub_agent_progress = std::move(options.sub_agent_progress);
  init.launcher_check = std::move(options.launcher_check);
  init.skill_discovery_policy = options.skill_discovery_policy;
  init.session_layout = options.layout;
  auto started = init_session(std::move(init));
  if (!started) return fail(std::move(started.error()));

  if (options.host_hook) {
    if (auto ok = call_host_hook(*options.host_hook,
                                 session_locator(resolved->paths, options.home_dir,
                                                 options.working_dir, resolved->session_ref,
                                                 started->is_new),
                                 started->context, options.working_dir);
        !ok) {
      return fail(std::move(ok.error()));
    }
  }

  // The active conversation must load (repaired when it begins at an unsafe boundary)
  // before the session is announced.
  if (Status loaded = agent::load_startup_projection(*started->context); !loaded) {
    return fail(std::move(loaded.error()));
  }

  // The title and the first prompt come only from a message stored (the refresh at the
  // run's end, the listing): a prompt given here may yet be refused, or fail to be
  // stored. A session started without one is titled by its name, when it has one.
  std::optional<std::string_view> alias;
  if (resolved->alias) alias = *resolved->alias;
  const std::optional<std::string_view> title = options.first_prompt ? std::nullopt : alias;
  auto meta = session::prepare_session_metadata(*started->context->file_ops, resolved->paths,
                                                resolved->id, options.working_dir, alias, title,
                                                std::nullopt, timeutil::now_rfc3339(),
                                                started->context->config.secrets);
  if (!meta) return fail(std::move(meta.error()));

  opened.context = std::move(started->context);
  opened.resolved = std::move(*resolved);
  opened.is_new = started->is_new;
  made.keep();
  return opened;
}

namespace {

// VESK_TEST_PAUSE_AT_READ ("refusal" or "answer"; a seam for tests, which meet there the
// race of an interrupt with what the server sent): where the main agent's turn has read
// one (TurnServices::reached), a line saying that it waits, then a wait until the
// session's interrupt is raised, two minutes at most. Set by anyone else it can only
// delay a turn, by that bound, at a point an interrupt may come at anyway.
std::function<void(agent::AgentContext&, agent::TurnServices::Read)> pause_at_read() {
  using Read = agent::TurnServices::Read;
  const char* named = std::getenv("VESK_TEST_PAUSE_AT_READ");
  if (named == nullptr) return {};
  const std::string_view point(named);
  if (point != "refusal" && point != "answer") return {};
  const Read at = point == "refusal" ? Read::refusal : Read::answer;
  return [at, name = std::string(point)](agent::AgentContext& ctx, Read reached) {
    if (reached != at || !ctx.session->interrupt) return;
    ctx.session->events.console->write_stderr(
        fmt::format("[vesk] test pause: the {} was read; waiting for an interrupt\n", name));
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!ctx.session->interrupt->load() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
}

}  // namespace

Result<std::unique_ptr<RuntimeHandle>> build_runtime(RuntimeOptions options) {
  const std::filesystem::path home = options.home_dir;
  const std::filesystem::path cwd = options.working_dir;
  // The observer and the forwarding sink exist before the session: its services get the
  // sink. A failed build releases the observer's queue, whose dispatcher then ends.
  std::shared_ptr<EventObserverHandle> observer;
  if (options.observer) observer = spawn_event_observer(std::move(options.observer));
  auto forwarding = std::make_shared<ForwardingUi>(std::move(observer));
  auto opened = open_runtime_session(std::move(options), forwarding);
  if (!opened) return fail(std::move(opened.error()));
  SessionContextRef context = opened->context;

  auto [commands, receiver] = async::make_channel<RuntimeCommand>();
  auto services = std::make_shared<agent::SessionTurnServices>();
  services->at_read = pause_at_read();
  agent::OrchestratorState state{
      .context = context,
      .commands = std::move(receiver),
      .services = std::move(services),
      .belief = agent::ReliabilityBelief::from_config(context->config)};
  auto orchestrator = agent::spawn_orchestrator(std::move(state));

  if (opened->is_new) {
    session::log_event(context->events, session::SessionStartEvent{opened->resolved.id});
  }
  if (auto flushed = session::flush_event_log(context->events);
      !flushed && !context->events.storage->covers(flushed.error())) {
    context->ui->on_notice(session::event_log_flush_warning(flushed.error()));
  }
  SessionLocator locator = session_locator(opened->resolved.paths, home, cwd,
                                           opened->resolved.session_ref, opened->is_new);
  return std::make_unique<RuntimeHandle>(std::move(locator), std::move(context), std::move(forwarding),
                                         std::move(commands), std::move(orchestrator));
}

}  // namespace vesk::runtime
