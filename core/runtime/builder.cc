#include "core/runtime/builder.h"

#include <fmt/format.h>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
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
#include "core/base/redact.h"
#include "core/base/text.h"
#include "core/base/time.h"
#include "core/config/validate.h"
#include "core/prompt/workflows.h"
#include "core/runtime/session_init.h"
#include "core/session/metadata.h"
#include "core/session/name_lock.h"
#include "core/session/paths.h"
#include "core/session/session_lock.h"
#include "core/sse/openai_provider.h"
#include "core/tools/catalog.h"
#include "core/tools/surface.h"

namespace vesk::runtime {

namespace {

// The directories a start-up creates for a session: the session's own and those of its
// parents that did not exist. They are made here, from the top down, and a directory is
// this start-up's only when its own mkdir made it: one another process made meanwhile
// is not. Unless kept, they are removed again when the start-up ends: one that fails (a
// full file system, a refusing host) leaves no empty session behind. The session's
// directory goes with all it holds, and only under its lock: a session another process
// has opened in it meanwhile (a second start naming the same session) is left alone. A
// parent goes only while it is empty, since another session may have been made in it.
class CreatedDirs {
 public:
  explicit CreatedDirs(const session::SessionPaths& paths)
      : dir_(paths.dir), metadata_(paths.metadata_path) {
    std::error_code ec;
    std::vector<std::filesystem::path> missing;
    for (std::filesystem::path p = dir_; !p.empty() && p != p.parent_path();
         p = p.parent_path()) {
      const auto type = std::filesystem::symlink_status(p, ec).type();
      if (type != std::filesystem::file_type::not_found) {
        if (p == dir_) taken_ = type != std::filesystem::file_type::none;
        break;
      }
      missing.push_back(p);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (::mkdir(it->c_str(), session::kPrivateDirMode) == 0) {
        made_.insert(made_.begin(), *it);
      } else if (errno == EEXIST) {
        if (*it == dir_) taken_ = true;  // made by another start-up meanwhile
      } else {
        break;  // the start-up's own creation reports it
      }
    }
  }
  ~CreatedDirs() {
    if (kept_ || made_.empty()) return;
    std::error_code ec;
    size_t i = 0;
    if (made_.front() == dir_) {
      session::SessionLockWait no_wait;
      no_wait.limit = std::chrono::milliseconds(0);
      auto lock = session::lock_session_dir(dir_, "", no_wait);
      // Opened elsewhere, or made a session there: not this start-up's to remove.
      if (!lock || std::filesystem::symlink_status(metadata_, ec).type() !=
                       std::filesystem::file_type::not_found) {
        return;
      }
      std::filesystem::remove_all(dir_, ec);
      i = 1;
    }
    for (; i < made_.size(); ++i) {
      if (!std::filesystem::remove(made_[i], ec)) break;  // not empty, or not there
    }
  }
  CreatedDirs(const CreatedDirs&) = delete;
  CreatedDirs& operator=(const CreatedDirs&) = delete;

  void keep() { kept_ = true; }
  // Whether the session's directory was there before this start-up could make it.
  bool taken() const { return taken_; }

 private:
  const std::filesystem::path dir_, metadata_;
  std::vector<std::filesystem::path> made_;  // deepest first
  bool taken_ = false;
  bool kept_ = false;
};

// How long a start-up waits for another one that is creating a session of the same
// name: that one holds the lock only through its own start-up.
constexpr std::chrono::seconds kNameLockWait{60};

// How many fresh ids a new session tries before giving up: each is the clock's
// nanoseconds, and another run can have taken only one of them at the same moment.
constexpr int kNewIdAttempts = 16;

void warn(session::Console& console, std::string_view text) {
  // Names and paths come from the command line and the disk: one line, no controls.
  console.write_stderr(fmt::format("[vesk] Warning: {}\n", text::strip_control_sequences(
                                                               text, text::LineBreaks::Flatten)));
}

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

  auto resolved = resolve_runtime_session(options.session, options.home_dir, options.working_dir,
                                          options.layout);
  if (!resolved) return fail(std::move(resolved.error()));
  // A name that no session has yet is created under its creation lock, held until
  // `session.json` is published, so that a second run naming it at the same time waits
  // and then finds this session instead of making another. Once the lock is held the
  // name is looked for again: another run may have made it meanwhile.
  std::optional<session::SessionNameLock> name_lock;
  if (resolved->alias && options.layout != session::SessionLayout::Isolated) {
    auto lock = session::lock_session_name(
        session::session_root_dir(options.home_dir, options.working_dir, options.layout),
        *resolved->alias,
        session::SessionLockWait{
            .limit = kNameLockWait, .cancel = opened.root, .interrupt = opened.interrupt});
    if (!lock) return fail(std::move(lock.error()));
    name_lock = std::move(*lock);
    resolved = resolve_runtime_session(options.session, options.home_dir, options.working_dir,
                                       options.layout);
    if (!resolved) return fail(std::move(resolved.error()));
  }
  session::Console& console = *options.console;
  for (const std::string& w : resolved->warnings) warn(console, w);
  if (resolved->alias) {
    warn(console,
         fmt::format("no session '{}' in this directory; starting a new one", *resolved->alias));
  }

  // The directories a start-up creates, declared before what the start-up opens in them,
  // so that those are closed first. A new session with a generated id gets a directory
  // this start-up made itself: one another run made under the same id meanwhile is left
  // to it, and a fresh id is taken. (The isolated layout's directory is the home base
  // itself, whatever the id.)
  std::optional<CreatedDirs> created;
  for (int attempt = 1;; ++attempt) {
    if (!resolved->is_new || !resolved->generated_id ||
        options.layout == session::SessionLayout::Isolated) {
      if (auto ok = session::check_session_metadata_present(resolved->paths, options.layout);
          !ok) {
        return fail(std::move(ok.error()));
      }
      created.emplace(resolved->paths);
      break;
    }
    created.emplace(resolved->paths);
    if (!created->taken()) break;
    created.reset();
    if (attempt == kNewIdAttempts) {
      return failf("cannot make a new session directory in {}: every new id was already taken",
                   session::path_text(resolved->paths.root));
    }
    renew_session_id(*resolved, options.home_dir, options.working_dir, options.layout);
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
  init.origin_session_id = options.label.value_or(resolved->id);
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
  init.host_session_object = std::move(options.host_session_object);
  init.host_prefix_object = std::move(options.host_prefix_object);
  init.sub_agent_progress = std::move(options.sub_agent_progress);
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

  // A key in the prompt is masked before the title and the record's first characters of
  // the prompt are cut from it, so that no cut leaves a part of it.
  const base::SecretMask& secrets = started->context->config.secrets;
  std::optional<std::string> masked_prompt;
  if (options.first_prompt && secrets.occurs_in(*options.first_prompt)) {
    masked_prompt = secrets.mask(*options.first_prompt);
  }
  const std::optional<std::string>& prompt = masked_prompt ? masked_prompt : options.first_prompt;
  std::optional<std::string> title;
  if (prompt) title = session::first_line_title(*prompt);
  std::optional<std::string_view> alias;
  if (resolved->alias) alias = *resolved->alias;
  std::optional<std::string_view> first_prompt;
  if (prompt) first_prompt = *prompt;
  std::optional<std::string_view> title_view;
  if (title) title_view = *title;
  auto meta = session::prepare_session_metadata(*started->context->file_ops, resolved->paths,
                                                resolved->id, options.working_dir, alias,
                                                title_view, first_prompt, timeutil::now_rfc3339(),
                                                secrets);
  if (!meta) return fail(std::move(meta.error()));

  opened.context = std::move(started->context);
  opened.resolved = std::move(*resolved);
  opened.is_new = started->is_new;
  created->keep();
  return opened;
}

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
