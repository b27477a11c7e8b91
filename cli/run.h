// The run driver: from the parsed arguments to a finished run. It layers the settings,
// re-executes inside the sandbox when configured, reads and checks an SDK request,
// decides the mode, builds the terminal sink, the runtime settings and the runtime,
// runs the mode and shuts down.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "cli/args.h"
#include "cli/config/build.h"
#include "cli/sdk_request.h"
#include "core/base/error.h"
#include "core/runtime/handle.h"
#include "core/session/event_log.h"
#include "core/ui/sink.h"

namespace vesk::cli {

// Everything decided before the runtime is built.
struct RunPlan {
  CliSettings settings;
  config::RuntimeBuildOptions build;
  std::optional<SdkRequest> sdk;
  std::optional<std::string> prompt;  // the resolved prompt, when there is one
  bool interactive = false;
  bool json_output = false;
  std::filesystem::path cwd;
  std::filesystem::path home;
};

// The process's view of the world, replaceable in tests.
struct RunEnvironment {
  EnvLookup env = process_env();
  std::shared_ptr<session::Console> console = session::process_console();
  bool stdin_is_terminal = false;
  // The interactive mode ends its output lines with a carriage return only on a terminal.
  bool stdout_is_terminal = false;
  // Reads standard input to its end: its text, or nullopt as soon as more than `limit`
  // bytes arrived (never holding more than that).
  std::function<Result<std::optional<std::string>>(size_t limit)> read_stdin;
  // Whether Ctrl+C is routed to the runtime (the real process; not in-process tests):
  // in a one-prompt run the first interrupts the turn and the second ends the process;
  // the interactive loop listens for it itself.
  bool route_interrupts = false;
};

// The longest prompt read from standard input, as long as the longest SDK request: more
// than any model takes, and what is read must fit in memory.
inline constexpr size_t kMaxStdinPromptBytes = kMaxSdkRequestBytes;

// The steps before the runtime: settings layering, provider defaults, sandbox,
// validation, the SDK request (refused when longer than kMaxSdkRequestBytes), the mode
// inputs, the runtime settings and, for a one-prompt run without a prompt, the prompt
// from standard input ("stream did not contain valid UTF-8" when it is not text,
// "standard input exceeds the {} byte limit" when longer than kMaxStdinPromptBytes).
// Returns the plan, or an exit status when the run already ended (an SDK request
// refused: the failure record written, status 1). Errors end the run with "Error: {}".
Result<std::variant<RunPlan, int>> prepare_run(ParsedArgs parsed, std::span<const std::string> args,
                                               RunEnvironment& world);

// Submits one prompt as one turn and shows the turn's events on `ui`; returns once all
// of the turn's output was shown, with its report, or the refusal of the submission or
// the lost turn task.
runtime::TurnOutput run_turn_and_drain(runtime::RuntimeHandle& handle, std::string prompt,
                                       ui::UiSink& ui);

// `word` as a shell reads it back as one word without expanding anything: as it is
// when it holds only letters, digits, characters beyond ASCII and "@%+=:,./_-";
// otherwise in single quotes, a quote in it written '\''.
std::string shell_quoted(std::string_view word);

// What a run ends with after its shutdown: the run's error (with its causes) and the
// shutdown's joined as "{}; cleanup also failed: {}", either one alone, or none.
std::optional<Error> join_shutdown_error(std::optional<Error> run_error,
                                         const std::expected<void, runtime::RuntimeError>& shutdown);

// Builds the runtime, runs the mode of `plan` (an interactive run starts with the
// plan's prompt, when it has one, as its first input), refreshes `session.json` and
// shuts down.
// Returns the exit status of the run (0 ok, 1 failed, 130 interrupted, 2 max turns),
// or the run's error (with the shutdown's joined after "; cleanup also failed: ").
Result<int> run_plan(RunPlan plan, RunEnvironment& world);

}  // namespace vesk::cli
