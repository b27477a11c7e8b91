#include "cli/run.h"

#include <unistd.h>

#include <fmt/format.h>

#include "cli/config/check.h"
#include "cli/config/layering.h"
#include "cli/config/sdk_options.h"
#include "cli/final_record.h"
#include "cli/sandbox_reexec.h"
#include "core/base/text.h"
#include "core/session/paths.h"

namespace vesk::cli {
namespace {

void print_warnings(session::Console& console, const Warnings& warnings) {
  for (const std::string& w : warnings) console.write_stderr(fmt::format("[vesk] Warning: {}\n", w));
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
  print_warnings(*world.console, warnings);
  warnings.clear();
  if (!loaded) return fail(loaded.error());

  if (!s.agent_jsonl) {
    reexec_in_sandbox(s, args);
    if (auto ok = check_cli_settings(s); !ok) return fail(ok.error());
  } else {
    reexec_in_sandbox(s, args);
    auto input = world.read_stdin();
    if (!input) return fail(input.error());
    auto request = parse_sdk_request(*input);
    const auto refuse = [&](std::string_view text) -> std::variant<RunPlan, int> {
      write_final_line(*world.console, sdk_failure_line(text));
      return 1;
    };
    if (auto* rejection = std::get_if<std::string>(&request)) return refuse(*rejection);
    SdkRequest& sdk = std::get<SdkRequest>(request);
    if (auto rejection = check_sdk_request(sdk)) return refuse(*rejection);
    apply_sdk_options(sdk.options, s);
    auto defaults = apply_provider_env_defaults(s, world.env, warnings);
    print_warnings(*world.console, warnings);
    if (!defaults) return fail(defaults.error());
    if (auto ok = check_cli_settings(s); !ok) {
      return refuse(fmt::format("invalid SDK request: {}", ok.error().message()));
    }
    plan.sdk = std::move(sdk);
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
  return plan;
}

}  // namespace vesk::cli
