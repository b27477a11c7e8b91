#include "cli/sandbox_reexec.h"

#include <cstdio>
#include <cstdlib>

#include "cli/args.h"
#include "cli/config/env.h"
#include "core/tools/sandbox.h"

namespace vesk::cli {
namespace {

bool config_holds_key(const CliSettings& settings) {
  return settings.config && settings.config->provider && settings.config->provider->api_key;
}

}  // namespace

ReexecPlan plan_reexec(const CliSettings& settings, std::span<const std::string> args) {
  ReexecArgs stripped = reexec_arguments(args);
  ReexecPlan plan;
  if (stripped.api_key) plan.env.emplace_back(kInheritedApiKeyVar, *stripped.api_key);
  if (!config_holds_key(settings)) {
    plan.args = std::move(stripped.args);
    return plan;
  }
  // Only the last --config text counts; every one leaves the argument list.
  std::optional<std::string> text;
  for (size_t i = 0; i < stripped.args.size(); ++i) {
    if (stripped.args[i] == "--config" && i + 1 < stripped.args.size()) {
      text = stripped.args[++i];
      continue;
    }
    plan.args.push_back(stripped.args[i]);
  }
  if (text) plan.env.emplace_back(kInheritedConfigVar, *text);
  return plan;
}

void reexec_in_sandbox(const CliSettings& settings, std::span<const std::string> args) {
  const config::SandboxConfig& config = settings.sandbox;
  if (!config.enabled || config.backend == "off") return;
  if (env_text(process_env(), tools::kSandboxedVar)) return;
  ReexecPlan plan = plan_reexec(settings, args);
  for (const auto& [name, value] : plan.env) {
    if (::setenv(name.c_str(), value.c_str(), 1) != 0) {
      std::fprintf(stderr, "[vesk] Fatal: sandbox unavailable (cannot set %s), exiting\n",
                   name.c_str());
      std::exit(1);
    }
  }
  tools::mark_sandboxed();
  Error error = tools::exec_in_sandbox(config, tools::SandboxHost::from_process(), plan.args);
  std::string line = fmt::format("[vesk] Fatal: sandbox unavailable ({:#}), exiting\n", error);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::exit(1);
}

Status adopt_inherited_settings(CliSettings& settings) {
  const EnvLookup env = process_env();
  apply_inherited_api_key(settings, env);
  std::optional<std::string> text = env_text(env, kInheritedConfigVar);
  ::unsetenv(kInheritedApiKeyVar);
  ::unsetenv(kInheritedConfigVar);
  if (!text) return {};
  auto parsed = read_config_toml(*text);
  if (!parsed) return fail(parsed.error().context("invalid inherited --config text"));
  settings.config = std::move(*parsed);
  return {};
}

}  // namespace vesk::cli
