#include "cli/run.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <memory>
#include <optional>

#include "cli/config/build.h"
#include "cli/config/check.h"
#include "cli/config/env.h"
#include "cli/config/layering.h"
#include "cli/config/sdk_options.h"
#include "cli/final_record.h"
#include "cli/interactive.h"
#include "cli/listings.h"
#include "cli/masking_sink.h"
#include "cli/sandbox_reexec.h"
#include "cli/ui/terminal.h"
#include "core/base/fileops.h"
#include "core/base/redact.h"
#include "core/base/signal_origin.h"
#include "core/base/text.h"
#include "core/base/time.h"
#include "core/prompt/document.h"
#include "core/runtime/builder.h"
#include "core/runtime/handle.h"
#include "core/session/metadata.h"
#include "core/session/new_session.h"
#include "core/session/paths.h"
#include "core/session/storage_failure.h"
#include "core/tools/process.h"
#include "core/sandbox/sandbox.h"

namespace vesk::cli {
namespace {

void print_warnings(session::Console& console, const Warnings& warnings) {
  // Warnings quote what the configuration files say (a key may hold a line feed): each
  // stays one line of its own.
  for (const std::string& w : warnings) {
    console.write_stderr(fmt::format("[vesk] Warning: {}\n",
                                     text::strip_control_sequences(w, text::LineBreaks::Flatten)));
  }
}

// The optional text when present; else the fallback when it is not blank; else none.
std::optional<std::string> keep_or_fallback_string(const std::optional<std::string>& text,
                                                   std::string_view fallback) {
  if (text) return text;
  if (!text::trim(fallback).empty()) return std::string(fallback);
  return std::nullopt;
}

}  // namespace

Result<std::variant<RunPlan, int>> prepare_run(ParsedArgs parsed, std::span<const std::string> args,
                                               RunEnvironment& world) {
  RunPlan plan;
  std::error_code ec;
  plan.cwd = std::filesystem::current_path(ec);
  if (ec) return fail(Error::from_errno("failed to determine the working directory", ec.value()));
  plan.home = session::home_base_dir();
  plan.settings = std::move(parsed.settings);
  CliSettings& s = plan.settings;

  Warnings warnings;
  const ConfigSources sources{world.env, plan.home.string(), plan.cwd.string()};
  auto loaded = load_configuration(s, sources, warnings);
  // Inside the sandbox the settings are loaded again, and the launcher has said these
  // warnings. A load that fails only here (a file the launcher read and the sandboxed
  // copy cannot, as root without its capabilities inside) is said with them: they name
  // the file.
  if (!loaded || !env_text(world.env, sandbox::kSandboxedVar)) {
    print_warnings(*world.console, warnings);
  }
  warnings.clear();
  if (!loaded) return fail(std::move(loaded.error()));

  // Inside the sandbox the program starts again from here; in SDK mode the sandboxed
  // copy is the one that reads the request.
  if (auto ok = check_sandbox_backend(s.sandbox); !ok) return fail(std::move(ok.error()));
  reexec_in_sandbox(s, args);
  if (!s.agent_jsonl) {
    if (auto ok = check_cli_settings(s); !ok) return fail(std::move(ok.error()));
  } else {
    // A refusal may quote the request, which may hold a key.
    const auto refuse = [&](std::string_view text) -> std::variant<RunPlan, int> {
      write_final_line(*world.console, settings_secret_mask(s).mask_json(sdk_failure_line(text)));
      return 1;
    };
    auto input = world.read_stdin(kMaxSdkRequestBytes);
    if (!input) return fail(std::move(input.error()));
    if (!*input) return refuse(oversized_sdk_request_error());
    auto request = parse_sdk_request(**input);
    input->reset();  // the request is read; its text is not needed any more
    if (auto* rejection = std::get_if<std::string>(&request)) return refuse(*rejection);
    SdkRequest& sdk = std::get<SdkRequest>(request);
    if (auto rejection = check_sdk_request(sdk)) return refuse(*rejection);
    apply_sdk_options(sdk.options, s);
    auto defaults = apply_provider_env_defaults(s, world.env);
    if (!defaults) return fail(std::move(defaults.error()));
    if (auto ok = check_cli_settings(s); !ok) {
      return refuse(fmt::format("invalid SDK request: {}", ok.error().message()));
    }
    plan.sdk = std::move(sdk);
  }

  // A mission file that cannot be read would fail only the first turn, after the
  // session with the user's message was made: it is read here, before that.
  if (s.mission && !s.mission_text) {
    if (auto mission = prompt::read_mission_file(*s.mission); !mission) {
      if (!plan.sdk) return fail(std::move(mission.error()));
      write_final_line(*world.console, sdk_failure_line(mission.error().message()));
      return 1;
    }
  }

  std::optional<std::string> command_prompt;
  if (!s.prompt.empty()) command_prompt = s.prompt;
  plan.prompt = plan.sdk ? keep_or_fallback_string(plan.sdk->prompt, s.prompt) : command_prompt;
  plan.json_output = s.agent_jsonl || s.generation.output_format == config::OutputFormat::StreamJson;
  plan.interactive = !s.agent_jsonl && decide_interactive(s, world.stdin_is_terminal);
  if (s.tui != TuiMode::None) {
    return fail("this vesk binary was built without the `tui` feature");
  }
  plan.build = build_agent_config(s, plan.home.string(), plan.cwd.string());
  if (s.prefab) return fail("--prefab requires building vesk with the `prefab` feature");
  if (s.router) return fail("--router requires building vesk with the `router` feature");
  if (plan.prompt) {
    plan.build.prompt = plan.prompt;
    plan.build.prompt_given = true;
  }
  // One prompt and none given: all of standard input is the prompt, read before the
  // session is opened, so that input that is no text opens no session.
  if (!plan.sdk && !plan.interactive && !plan.prompt) {
    auto input = world.read_stdin(kMaxStdinPromptBytes);
    if (!input) return fail(std::move(input.error()));
    if (!*input) return failf("standard input exceeds the {} byte limit", kMaxStdinPromptBytes);
    if (!text::is_valid_utf8(**input)) return fail("stream did not contain valid UTF-8");
    plan.prompt = std::move(**input);
  }
  // Said by the process that keeps the session (inside the sandbox, the sandboxed copy),
  // once: the data then lies in the working directory, where a repository may read it.
  if (!session::home_base_named()) {
    const session::SessionLayout layout =
        plan.sdk ? plan.sdk->session_layout : session::SessionLayout::Project;
    const std::filesystem::path root = plan.cwd / session::session_root_dir(plan.home, plan.cwd, layout);
    print_warnings(*world.console,
                   Warnings{fmt::format("neither VESK_HOME nor HOME is set: no user settings "
                                        "file is read, and sessions are stored in {}",
                                        session::path_text(root.lexically_normal()))});
  }
  return plan;
}

namespace {

int exit_status(runtime::TurnStatus status) {
  switch (status) {
    case runtime::TurnStatus::Ok:
      return 0;
    case runtime::TurnStatus::Interrupted:
      return 130;
    case runtime::TurnStatus::MaxTurnsExceeded:
      return 2;
    case runtime::TurnStatus::Failed:
      break;
  }
  return 1;
}

// "Resume with: --session {}  or  --continue" (--session={} for a name starting with
// "-") in grey on standard error, naming the
// session's alias when it has one, in the form a shell takes back as that one word.
void print_resume_hint(session::Console& console, const runtime::SessionLocator& locator,
                       const session::SessionPaths& paths) {
  if (locator.session_id.empty()) return;
  std::string name = locator.session_ref;
  if (auto meta = session::read_session_metadata(*base::real_file_ops(), paths.metadata_path);
      meta && *meta && (*meta)->alias) {
    // The alias is what the record says, which may be anything: one that the terminal
    // would show otherwise than it is could not be typed back, and the reference this
    // run found the session by is named instead.
    const std::string& alias = *(*meta)->alias;
    if (text::strip_control_sequences(alias, text::LineBreaks::Flatten) == alias) name = alias;
  }
  // A name that starts with "-" would be read as an option after a separate
  // "--session": it is joined to the option with "=".
  const std::string option =
      name.starts_with('-') ? "--session=" + shell_quoted(name) : "--session " + shell_quoted(name);
  console.write_stderr(
      fmt::format("\x1b[90mResume with: {}  or  --continue\x1b[0m\n", option));
}

// Ctrl+C during a one-prompt run: the first interrupts the running turn, which then
// ends as interrupted and goes through the ordinary shutdown (status 130); a second
// press of the terminal's key ends the process at once, and the commands still running
// with it. Only the terminal's presses count toward that: a SIGINT a process sends
// (`timeout -s INT`, which sends one to the program and one to its group; a sandbox's
// first process passing the launcher's on) interrupts, however many copies of it
// arrive, and never ends the run at once. The flag is the runtime's interrupt flag.
std::atomic<std::atomic<bool>*> g_interrupt_flag{nullptr};
std::atomic<int> g_presses{0};

extern "C" void on_interrupt_signal(int, siginfo_t* info, void*) {
  if (base::sent_by_terminal(info->si_code) && g_presses.fetch_add(1) > 0) {
    tools::terminate_live_child_groups();
    ::_exit(130);
  }
  if (std::atomic<bool>* flag = g_interrupt_flag.load()) flag->store(true);
}

// Routes SIGINT to the runtime's interrupt flag while it lives.
class InterruptRouting {
 public:
  explicit InterruptRouting(const InterruptFlag& flag) : flag_(flag) {
    // An ignored SIGINT is the user's choice (a job a shell without job control
    // started with `&`): it stays ignored.
    if (::sigaction(SIGINT, nullptr, &previous_) == 0 && previous_.sa_handler == SIG_IGN) return;
    g_interrupt_flag.store(flag_.get());
    struct sigaction sa {};
    sa.sa_sigaction = on_interrupt_signal;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, &previous_);
  }
  ~InterruptRouting() {
    ::sigaction(SIGINT, &previous_, nullptr);
    g_interrupt_flag.store(nullptr);
  }
  InterruptRouting(const InterruptRouting&) = delete;
  InterruptRouting& operator=(const InterruptRouting&) = delete;

 private:
  InterruptFlag flag_;
  struct sigaction previous_ {};
};

}  // namespace

std::string shell_quoted(std::string_view word) {
  const auto kept = [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x80 || std::isalnum(u) != 0 ||
           std::string_view("@%+=:,./_-").find(c) != std::string_view::npos;
  };
  const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), kept);
  if (plain) return std::string(word);
  return "'" + text::replace_all(word, "'", "'\\''") + "'";
}

runtime::TurnOutput run_turn_and_drain(runtime::RuntimeHandle& handle, std::string prompt,
                                       ui::UiSink& ui) {
  auto turn = handle.submit_turn(std::move(prompt));
  if (!turn) return std::unexpected(turn.error());
  return turn->finish([&ui](runtime::RuntimeEvent event) { runtime::replay_ui_event(ui, event.event); });
}

std::optional<Error> join_shutdown_error(std::optional<Error> run_error,
                                         const std::expected<void, runtime::RuntimeError>& shutdown) {
  if (run_error && !shutdown) {
    return Error(fmt::format("{}; cleanup also failed: {}", run_error->full(),
                             runtime::display_runtime_error(shutdown.error())));
  }
  if (run_error) return run_error;
  if (!shutdown) return Error(runtime::display_runtime_error(shutdown.error()));
  return std::nullopt;
}

Result<int> run_plan(RunPlan plan, RunEnvironment& world) {
  // The SDK request's prompt, the command line's or standard input's; in the
  // interactive mode the first input, when there is one.
  std::optional<std::string> prompt = std::move(plan.prompt);
  // Everything the run prints passes the key mask on its way out.
  const std::shared_ptr<session::Console> console =
      masking_console(world.console, plan.build.agent_config.secrets);

  // The terminal gets the model's deltas and tool calls as they come: they pass the key
  // mask on the way, as everything the session files and the JSON lines get does. The
  // mask holds back an end that may begin a key until the stream goes on; in the
  // interactive loop, where a stalled turn would hide its last words, it gives that end
  // out after a short pause.
  const std::shared_ptr<ui::UiSink> terminal = MaskingUiSink::for_terminal(
      std::make_shared<TerminalUi>(plan.interactive && world.stdout_is_terminal,
                                   plan.json_output, console),
      plan.build.agent_config.secrets, plan.interactive);
  runtime::RuntimeOptions options;
  options.config = plan.build.agent_config;
  options.session = runtime::SessionReference::of(plan.build.session_selection);
  // Inside the sandbox, the session the launcher settled (and made, when new).
  if (plan.settings.settled_session) {
    options.session = runtime::SessionReference::settled(*plan.settings.settled_session,
                                                         plan.build.session_selection.reference);
  }
  options.home_dir = plan.home;
  options.working_dir = plan.cwd;
  options.first_prompt = prompt;
  options.console = console;
  options.launcher_check = plan.settings.launcher_check;
  options.settled_lock = plan.settings.settled_lock;
  if (plan.sdk) {
    options.runtime_skills = plan.sdk->inline_skills;
    options.skill_discovery_policy = plan.sdk->skill_discovery_policy;
    options.layout = plan.sdk->session_layout;
  }
  const session::SessionLayout layout = options.layout;
  auto built = runtime::build_runtime(std::move(options));
  if (!built) {
    // A disk that refused the start-up's files is said as every refusal of the session's
    // data is, with what to do.
    if (session::is_disk_full(built.error())) {
      session::StorageFailure storage;
      storage.note(built.error().full(), true);
      return fail(Error(built.error().kind(), *storage.report()));
    }
    return fail(runtime::display_runtime_error(runtime::RuntimeError::configuration(built.error().full())));
  }
  // Shared: work the interactive loop did not wait for may still hold it.
  std::shared_ptr<runtime::RuntimeHandle> handle = std::move(*built);
  const runtime::SessionLocator locator = handle->session();

  int status = 0;
  std::optional<Error> run_error;
  // The JSON modes' final record, written once the shutdown has said what it failed to save.
  std::optional<runtime::TurnReport> final_report;
  std::optional<InterruptRouting> routing;
  // Lives until the process has shut down: a Ctrl+C after the loop ended is ignored.
  std::shared_ptr<InterruptSource> interrupts;
  if (!plan.interactive) {
    if (world.route_interrupts) routing.emplace(handle->active_turn()->interrupt);
    auto report = run_turn_and_drain(*handle, std::move(*prompt), *terminal);
    if (report) {
      status = exit_status(report->result.status);
      if (plan.json_output) final_report = std::move(*report);
    } else {
      run_error = Error(runtime::display_runtime_error(report.error()));
    }
  } else {
    InteractiveIo io;
    io.input = stdin_line_source();
    io.first_prompt = std::move(prompt);
    if (world.route_interrupts) {
      if (auto listening = listen_for_sigint()) interrupts = std::move(*listening);
    }
    io.interrupts = interrupts;
    io.output.console = console;
    io.output.skills_listing = [home = plan.home, cwd = plan.cwd] { return skills_listing(home, cwd); };
    if (auto ended = start_interactive_loop(handle, terminal, std::move(io)); !ended) {
      run_error = std::move(ended.error());
    }
  }
  const session::SessionPaths paths =
      session::session_paths_from_dir(locator.session_id, locator.events_path.parent_path());
  if (!run_error) {
    (void)session::update_session_metadata_on_exit(*base::real_file_ops(), paths,
                                                   timeutil::now_rfc3339(),
                                                   plan.build.agent_config.secrets);
  }

  auto shut = handle->shutdown();
  // A disk that refused the session's data is said once, with what followed from it,
  // in place of the errors it caused (status 1, as those errors end a run).
  const std::shared_ptr<session::StorageFailure> storage = handle->context()->events.storage;
  std::optional<std::string> storage_report = storage ? storage->report() : std::nullopt;
  // The run ends with it as its error where the turn or the shutdown failed with it, as
  // they end a run; else (an event-log line lost in a turn that went on) as a warning.
  if (storage_report && (run_error || !shut || status == 1 || storage->failed_at_end())) {
    run_error = !run_error || storage->covers(*run_error)
                    ? Error(*storage_report)
                    : Error(fmt::format("{}; {}", run_error->full(), *storage_report));
    if (final_report) final_report->result.error = *storage_report;
  } else if (storage_report) {
    console->write_stderr(fmt::format("[vesk] Warning: {}\n", *storage_report));
  }
  // The record quotes the turn's error, which may quote what a server or a tool said:
  // the console masks it.
  if (final_report) write_final_line(*console, final_record_line(*final_report));
  // A session in which no message was stored (its prompt refused, or not stored) holds
  // nothing to go on with: it is cleared once this run has let go of it, and no hint
  // names it. Inside the sandbox the launcher clears it, which may move it.
  handle.reset();
  const bool stored = session::session_has_messages(paths.dir);
  if (!stored && layout != session::SessionLayout::Isolated && !plan.settings.settled_session) {
    (void)session::clear_session_leftover(paths.dir, session::Leftover::NoMessage);
  }
  if (auto error = join_shutdown_error(std::move(run_error), shut)) {
    // Printed on standard error, and may quote what a server, a tool or the model said.
    const base::SecretMask& secrets = plan.build.agent_config.secrets;
    if (secrets.occurs_in(error->message())) {
      return fail(Error(error->kind(), secrets.mask(error->message())));
    }
    return fail(std::move(*error));
  }
  if (stored) print_resume_hint(*console, locator, paths);
  return status;
}

}  // namespace vesk::cli
