#include "cli/sandbox_reexec.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <optional>

#include "cli/args.h"
#include "cli/config/config_file.h"
#include "core/base/fileops.h"
#include "core/base/text.h"
#include "core/session/listing.h"
#include "core/session/paths.h"
#include "core/tools/sandbox.h"

namespace vesk::cli {
namespace {

bool config_holds_key(const CliSettings& settings) {
  return settings.config && settings.config->provider && settings.config->provider->api_key;
}

// At most this much of a settings file is read (as the settings reader reads).
constexpr size_t kSettingsFileMax = size_t{4} << 20;

// The settings files among `files` that hold a key, with their texts. Inside, the
// sandboxed copy gets these texts through the descriptor, and an empty file covers
// each, so that no command can read the key there. A file that does not read or parse
// here holds no key the run uses.
std::vector<std::pair<std::string, std::string>> files_holding_a_key(
    const std::vector<std::string>& files) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& path : files) {
    auto text = base::real_file_ops()->read_linked_file(path, kSettingsFileMax);
    if (!text || !text::is_valid_utf8(path) || !text::is_valid_utf8(*text)) continue;
    auto parsed = read_config_toml(*text);
    if (!parsed || !parsed->provider || !parsed->provider->api_key) continue;
    if (std::none_of(out.begin(), out.end(), [&](const auto& f) { return f.first == path; })) {
      out.emplace_back(path, std::move(*text));
    }
  }
  return out;
}

[[noreturn]] void fatal(std::string_view reason) {
  // The reason may quote paths and settings from the disk: filtered, on one line.
  const std::string line =
      fmt::format("[vesk] Fatal: sandbox unavailable ({}), exiting\n",
                  text::strip_control_sequences(reason, text::LineBreaks::Flatten));
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::exit(1);
}

}  // namespace

ReexecPlan plan_reexec(const CliSettings& settings, std::span<const std::string> args,
                       const EnvLookup& env) {
  ReexecArgs stripped = reexec_arguments(args);
  ReexecPlan plan;
  plan.secrets.api_key = std::move(stripped.api_key);
  for (std::string_view name : kSecretVariables) {
    if (auto value = env_text(env, name)) plan.secrets.env.emplace_back(name, std::move(*value));
  }
  if (!config_holds_key(settings)) {
    plan.args = std::move(stripped.args);
    return plan;
  }
  // Only the last --config text counts; every one leaves the argument list.
  for (size_t i = 0; i < stripped.args.size(); ++i) {
    if (stripped.args[i] == "--config" && i + 1 < stripped.args.size()) {
      plan.secrets.config_text = stripped.args[++i];
      continue;
    }
    plan.args.push_back(stripped.args[i]);
  }
  return plan;
}

std::vector<std::string> sandbox_settings_files(const CliSettings& settings,
                                                const std::string& home_dir,
                                                const std::string& working_dir) {
  tools::SandboxHost at;
  at.cwd = working_dir;
  std::vector<std::string> files = {user_config_path(home_dir), project_config_path(working_dir)};
  const std::string start = project_config_path(tools::sandbox_start_dir(settings.sandbox, at));
  if (start != files.back()) files.push_back(start);
  return files;
}

std::vector<std::string> sandbox_store_dirs(const std::string& home_dir,
                                            const std::string& start_dir) {
  namespace fs = std::filesystem;
  // A relative home base (neither VESK_HOME nor HOME set) is taken inside, from the
  // start directory.
  const fs::path home = fs::path(start_dir) / home_dir;
  using session::SessionLayout;
  const fs::path project = session::session_root_dir(home, start_dir, SessionLayout::Project);
  std::vector<std::string> dirs = {
      project.string(), session::session_root_dir(home, start_dir, SessionLayout::Home).string(),
      (home / ".vesk" / "cache" / "images").string()};
  const fs::path older = project.parent_path() / session::session_slug(start_dir);
  std::error_code ec;
  if (older != project && fs::is_directory(fs::symlink_status(older, ec))) {
    dirs.push_back(older.string());
  }
  return dirs;
}

void reexec_in_sandbox(const CliSettings& settings, std::span<const std::string> args,
                       std::span<const std::string_view> backend_dirs) {
  const config::SandboxConfig& config = settings.sandbox;
  if (!config.enabled || config.backend == "off") return;
  const EnvLookup env = process_env();
  if (env_text(env, tools::kSandboxedVar)) return;
  // The program itself runs inside: without a network it could not reach the model,
  // not even on this machine's loopback (the sandbox has a loopback of its own).
  if (!config.allow_network) {
    fatal("allow_network = false would leave the model endpoint unreachable from inside the "
          "sandbox; set allow_network = true");
  }
  ReexecPlan plan = plan_reexec(settings, args, env);
  tools::SandboxHost host = tools::SandboxHost::from_process();
  host.backend_dirs.assign(backend_dirs.begin(), backend_dirs.end());
  // The home base directory as the program finds it inside, where it starts.
  const std::string home_dir = tools::sandbox_home_base(config, host);
  host.settings_files = sandbox_settings_files(settings, home_dir, host.cwd);
  plan.secrets.files = files_holding_a_key(host.settings_files);
  for (const auto& file : plan.secrets.files) host.emptied_files.push_back(file.first);
  host.store_dirs = sandbox_store_dirs(home_dir, tools::sandbox_start_dir(config, host));
  if (!plan.secrets.empty()) {
    auto fd = secrets_descriptor(plan.secrets);
    if (!fd) fatal(fd.error().full());
    if (::setenv(kSecretsFdVar, std::to_string(*fd).c_str(), 1) != 0) {
      fatal(fmt::format("cannot set {}", kSecretsFdVar));
    }
    host.inherited_fds.push_back(*fd);
  }
  // The backend's environment block, and so the sandboxed copy's, holds no key.
  for (std::string_view name : kSecretVariables) ::unsetenv(std::string(name).c_str());
  tools::mark_sandboxed();
  auto status = tools::run_in_sandbox(config, std::move(host), plan.args);
  if (!status) fatal(fmt::format("{:#}", status.error()));
  std::fflush(stdout);
  std::exit(*status);
}

Status adopt_inherited_settings(CliSettings& settings) {
  auto secrets = take_inherited_secrets();
  if (!secrets) return fail(std::move(secrets.error()));
  if (!*secrets) return {};
  InheritedSecrets& s = **secrets;
  if (s.api_key) {
    settings.provider.api_key = std::move(*s.api_key);
    settings.given.api_key = true;
  }
  for (const auto& [name, value] : s.env) (void)::setenv(name.c_str(), value.c_str(), 1);
  settings.settings_texts = std::move(s.files);
  if (!s.config_text) return {};
  auto parsed = read_config_toml(*s.config_text);
  if (!parsed) return fail(parsed.error().context("invalid inherited --config text"));
  settings.config = std::move(*parsed);
  return {};
}

}  // namespace vesk::cli
