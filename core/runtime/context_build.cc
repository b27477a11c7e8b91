/*
 * Assembles a session's context in dependency order. Values settled earlier are moved in first,
 * because the later steps read the configuration, its secrets and the paths back from the context.
 * The stores and services are then opened or taken over from the caller, and a step that fails
 * returns its error and destroys the half-built context together with the session lock it holds.
 * The error returns come before the first logged event, so a start that fails in this function
 * logs no tool surface. Logging and the image notice come last, when the log, surface and model
 * capabilities they read are in place.
 */
#include "core/runtime/context_build.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/async/blocking_pool.h"
#include "core/base/text.h"
#include "core/llm/capabilities_file.h"
#include "core/llm/provider.h"
#include "core/resources/builtin_handlers.h"
#include "core/session/compaction.h"
#include "core/session/event_log.h"
#include "core/session/plan.h"
#include "core/session/server_window.h"
#include "core/session/todo.h"
#include "core/session/usage_ledger.h"

namespace vesk::runtime {

Result<SessionContextRef> build_session_context(SessionInitOptions& options,
                                                SettledSession settled) {
  auto ctx = std::make_shared<SessionContext>();
  // The file operations are dereferenced at once, so the caller must have set them. Both this
  // reference and the raw pool pointer below borrow from objects that the context also takes a
  // share of further down.
  base::FileOps& ops = *options.file_ops;
  async::BlockingPool* pool = options.blocking_pool.get();

  // From here on the configuration must be read through `ctx->config`, since `settled.config` has
  // been moved from.
  ctx->config = std::move(settled.config);
  ctx->tool_settings = std::move(settled.tool_settings);
  ctx->session_id = options.session_id;
  ctx->origin_session_id = options.origin_session_id;
  ctx->endpoint = options.endpoint;
  ctx->cwd = options.cwd;
  ctx->home = options.home;
  ctx->role = settled.surface.role;
  ctx->filesystem_backend = settled.surface.backend;
  ctx->surface_edit_mode = settled.surface.edit_mode;
  ctx->is_sub_agent = options.is_sub_agent;
  ctx->session_layout = options.session_layout;
  ctx->paths = std::move(settled.paths);
  // An alias of the moved-in paths, not of `settled.paths`, which is spent. It stays valid for the
  // whole function because the context sits on the heap and is not relocated.
  const session::SessionPaths& paths = ctx->paths;

  // The lock belongs to the context from here on, so it is held as long as any reference to the
  // context remains.
  ctx->lock = std::move(settled.lock);
  ctx->blocking_pool = options.blocking_pool;
  ctx->file_ops = options.file_ops;

  ctx->provider = options.provider;
  // A caller without a sink gets the null sink, which lets the notice at the end of this function
  // call through `ui` with no test.
  ctx->ui = options.ui ? options.ui : ui::null_ui_sink();
  ctx->cancel = options.cancel;
  ctx->interrupt = options.interrupt;
  ctx->vfs = options.vfs;
  ctx->launcher_check = options.launcher_check;
  ctx->host_session_object = options.host_session_object;
  ctx->host_prefix_object = options.host_prefix_object;
  ctx->sub_agent_progress = options.sub_agent_progress;

  ctx->conversation = std::move(settled.conversation);
  ctx->stats = std::move(settled.stats);
  ctx->artifacts = std::move(settled.artifacts);

  // Usage: a sub-agent records into its parent's journal.
  ctx->usage = options.usage ? options.usage
                             : session::read_usage_journal(paths.usage_path, ctx->config.secrets,
                                                          options.file_ops, options.console);

  // One latch for every writer of the session's state files.
  ctx->persistence_fault = session::new_persistence_fault_latch();
  ctx->plans = session::new_plan_journal_store(paths.plan_path, paths.plan_draft_path,
                                               ctx->config.secrets);
  ctx->plans->fault = ctx->persistence_fault;
  auto todos = session::read_todo_state(paths.todos_path, ops, ctx->config.secrets);
  if (!todos) return fail(std::move(todos.error()));
  ctx->todos = std::move(*todos);
  ctx->todos->fault = ctx->persistence_fault;

  // Prompt inputs and resources: a sub-agent reuses its parent's.
  if (options.prompt_inputs) {
    ctx->prompt_inputs = options.prompt_inputs;
  } else {
    // These sources are built only for a session without inherited inputs, so a sub-agent that is
    // handed its parent's inputs does not search for skills again.
    auto sources = prompt::build_skill_sources(options.skill_discovery_policy,
                                               options.inline_skills, options.skill_sources);
    // Instruction and skill files skipped or cut are the user's to know about. A note
    // names a file of the repository, whose name may hold anything but a slash.
    const auto console = options.console ? options.console : session::process_console();
    // The callback captures `console` by reference, which is sound only while this call runs. Each
    // note is flattened so that a line break in a file name cannot split one warning over several
    // lines.
    auto inputs = prompt::build_prompt_context(
        sources, options.cwd, options.home, ctx->config.skills, [&console](std::string_view note) {
          console->write_stderr(
              fmt::format("[vesk] Warning: {}\n",
                          text::strip_control_sequences(note, text::LineBreaks::Flatten)));
        });
    if (!inputs) return fail(std::move(inputs.error()));
    ctx->prompt_inputs = std::move(*inputs);
  }
  if (options.resources) {
    ctx->resources = options.resources;
  } else {
    // The built-in handlers go in first, so a caller's handler is registered against a registry
    // that already holds them. The first one refused ends the start-up. The finished registry is
    // then shared as const, so sub-agents can reuse it without being able to change it.
    auto registry = resources::register_builtin_resource_handlers();
    for (auto& handler : options.resource_handlers) {
      if (auto ok = tools::register_resource_handler(registry, handler, false); !ok) {
        return fail(std::move(ok.error()));
      }
    }
    ctx->resources = std::make_shared<const tools::ResourceRegistry>(std::move(registry));
  }

  // The event log.
  session::EventLogContext& events = ctx->events;
  events.log_events = ctx->config.log_events;
  // This flag does not depend on `log_events`: with the log off and the output format set to
  // StreamJson, events still go to the console.
  events.stream_json = ctx->config.output_format == config::OutputFormat::StreamJson;
  events.cancel = ctx->cancel;
  events.interrupt = ctx->interrupt;
  events.console = options.console ? options.console : session::process_console();
  events.secrets = ctx->config.secrets;
  if (ctx->config.log_events) {
    // The options are copied so that the caller's set stays as it was. The storage is replaced
    // with the event context's own, whatever the caller put there. With logging off, `event_log`
    // stays empty.
    session::EventLogWriterOptions writer_options = options.event_log_options;
    writer_options.storage = events.storage;
    events.event_log = session::start_event_log_writer(paths.events_path.string(),
                                                       ctx->config.secrets, writer_options);
  }

  auto compaction = session::open_session_context(
      paths.summary_path, ctx->config.secrets, options.file_ops, pool, ctx->persistence_fault);
  if (!compaction) return fail(std::move(compaction.error()));
  ctx->compaction = std::move(*compaction);
  ctx->server_window = session::open_learned_window(
      paths.dir / session::kServerWindowFileName, options.file_ops,
      session::learned_window_server(ctx->endpoint, ctx->config.model), options.server_window);

  // Which models take images is the provider's to say, unless the caller answers for it.
  llm::DefaultImageCapability image_default = options.default_image_capability;
  // The caller's answer wins over the provider's. With neither, the function stays empty and is
  // passed on that way. The lambda holds a bare pointer to the provider, which is good only while
  // the context keeps its share.
  if (!image_default && ctx->provider) {
    image_default = [provider = ctx->provider.get()](std::string_view model_id) {
      return provider->provider_image_capability(model_id);
    };
  }
  auto capabilities = llm::load_model_capabilities(ops, ctx->config, image_default, paths);
  if (!capabilities) return fail(std::move(capabilities.error()));
  ctx->model_capabilities = std::move(*capabilities);

  ctx->images = std::make_shared<session::ImageStore>(options.home.string(), options.file_ops);

  ctx->surface = settled.surface.surface;
  ctx->capability_bindings = settled.surface.capabilities;
  // A missing list becomes an empty one, so readers can iterate over it without a null test.
  ctx->custom_tools = options.custom_tools
                          ? options.custom_tools
                          : std::make_shared<const std::vector<tools::CustomToolDefinition>>();

  // These per-session records start out fresh for a sub-agent too, unlike the usage journal,
  // prompt inputs and resources, which it can take from its parent. The compaction counter is the
  // exception in this group: it is obtained from the compaction record, which must already be
  // open.
  ctx->file_state = std::make_shared<tools::FileState>();
  ctx->turn_images = std::make_shared<llm::ThisTurnImages>();
  ctx->image_notices = std::make_shared<llm::ImageNoticeSet>();
  ctx->request_baseline = std::make_shared<llm::RequestBaseline>();
  ctx->read_ledger = std::make_shared<tools::ReadObservationLedger>();
  ctx->file_change_counter = std::make_shared<std::atomic<uint64_t>>(0);
  ctx->compaction_counter = ctx->compaction->shared_generation();

  // The surface event goes before the capability event, and consumers of the stream see them in
  // that order. Both pointers are dereferenced here, so the settled surface must have supplied
  // them.
  session::log_event(events, session::ToolSurfaceEvent{
                                 .role = std::string(tools::agent_role_name(ctx->role)),
                                 .filesystem_backend = std::string(
                                     tools::filesystem_backend_name(ctx->filesystem_backend)),
                                 .active = tools::collect_tool_names(*ctx->surface),
                                 .hidden = tools::hidden_tools_json(*ctx->surface),
                                 .surface_fingerprint = ctx->surface->fingerprint,
                             });
  session::log_event(events,
                     session::ToolCapabilityResolutionEvent{
                         .bindings = tools::capability_bindings_json(*ctx->capability_bindings),
                         .capability_fingerprint = ctx->capability_bindings->fingerprint,
                     });

  // Only a primary session shows the notice, so starting sub-agents on the same model does not
  // repeat it.
  if (!ctx->is_sub_agent && !ctx->model_capabilities->image_input.supported()) {
    ctx->ui->on_notice(kImageInputNotice);
  }
  return ctx;
}

}  // namespace vesk::runtime
