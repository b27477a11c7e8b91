#include "cli/sandbox_reexec.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "cli/args.h"
#include "cli/config/build.h"
#include "cli/config/config_file.h"
#include "cli/sandbox_session.h"
#include "core/base/fileops.h"
#include "core/base/redact.h"
#include "core/base/text.h"
#include "core/config/selection.h"
#include "core/runtime/handle.h"
#include "core/session/paths.h"
#include "core/sandbox/sandbox.h"
#include "core/sandbox/sandbox_check.h"
#include "core/sandbox/sandbox_mount_check.h"
#include "core/sandbox/sandbox_mounts.h"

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

// In the sandboxed copy: standard error becomes the launcher's own again, in place of
// the backend's pipe. A descriptor that is not open, or not one a launcher passed,
// changes nothing.
void take_launcher_stderr() {
  const char* named = std::getenv(kStderrFdVar);
  if (!named) return;
  const std::string text(named);
  ::unsetenv(kStderrFdVar);  // commands do not inherit it
  if (!std::getenv(sandbox::kSandboxedVar)) return;
  int fd = -1;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), fd);
  if (error != std::errc() || end != text.data() + text.size() || fd <= STDERR_FILENO) return;
  if (::fcntl(fd, F_GETFD) < 0) return;
  (void)::dup2(fd, STDERR_FILENO);
  ::close(fd);
}

[[noreturn]] void exit_unavailable(std::string_view reason, const base::SecretMask& mask) {
  // The reason may quote paths and settings from the disk (a path a command of an
  // earlier run named after the key it read): filtered, on one line, masked.
  const std::string line = mask.mask(
      fmt::format("[vesk] Fatal: sandbox unavailable ({}), exiting\n",
                  text::strip_control_sequences(reason, text::LineBreaks::Flatten)));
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

std::vector<std::string> sandbox_settings_files(const std::string& home_dir,
                                                const std::string& working_dir) {
  return {user_config_path(home_dir), project_config_path(working_dir)};
}

std::vector<std::string> sandbox_store_dirs(const std::string& home_dir,
                                            const std::string& start_dir,
                                            const std::optional<std::string>& session_dir) {
  namespace fs = std::filesystem;
  // A relative home base (neither VESK_HOME nor HOME set) is taken inside, from the
  // directory the program starts in.
  const fs::path home = fs::path(start_dir) / home_dir;
  const std::string images = (home / ".vesk" / "cache" / "images").string();
  // The run's own session (its sub-agents' directories inside it): no other session,
  // nor a directory of the store above it, is writable.
  if (session_dir) return {*session_dir, images};
  return {images};
}

void reexec_in_sandbox(const CliSettings& settings, std::span<const std::string> args,
                       std::span<const std::string_view> backend_dirs) {
  const config::SandboxConfig& config = settings.sandbox;
  if (!config.enabled || config.backend == "off") return;
  const EnvLookup env = process_env();
  if (env_text(env, sandbox::kSandboxedVar)) return;
  // Every key the settings know: masked in every line the launcher prints.
  const base::SecretMask mask = settings_secret_mask(settings);
  const auto fatal = [&](std::string_view reason) { exit_unavailable(reason, mask); };
  // The program itself runs inside: without a network it could not reach the model,
  // not even on this machine's loopback (the sandbox has a loopback of its own).
  if (!config.allow_network) {
    fatal("allow_network = false would leave the model endpoint unreachable from inside the "
          "sandbox; set allow_network = true");
  }
  ReexecPlan plan = plan_reexec(settings, args, env);
  sandbox::SandboxHost host = sandbox::SandboxHost::from_process();
  host.backend_dirs.assign(backend_dirs.begin(), backend_dirs.end());
  // Named as missing before anything is made for the run (the backend would only say
  // it cannot bind it).
  for (const auto& [dirs, kind] : {std::pair{&config.write_dirs, "write"},
                                   std::pair{&config.read_dirs, "read"}}) {
    for (const std::string& dir : *dirs) {
      const std::string at = sandbox::resolve_sandbox_dir(dir, host);
      struct stat st {};
      if (::stat(at.c_str(), &st) != 0 && errno == ENOENT) {
        fatal(fmt::format("the {} directory {} does not exist", kind, at));
      }
    }
  }
  // The home base directory as the program finds it inside, where it starts.
  const std::string home_dir = sandbox::sandbox_home_base(host);
  // The sandboxed copy starts in the working directory, as an unsandboxed run does.
  const std::string start_dir = host.cwd;
  host.settings_files = sandbox_settings_files(home_dir, host.cwd);
  plan.secrets.files = files_holding_a_key(host.settings_files);
  for (const auto& file : plan.secrets.files) host.emptied_files.push_back(file.first);
  // The session is settled here: inside, only its directory of the store is writable.
  // In the SDK mode the request names it.
  std::optional<SessionTarget> target;
  if (settings.agent_jsonl) {
    auto taken = take_sdk_request_session(settings);
    if (!taken) fatal(taken.error().full());
    target = std::move(*taken);
  } else {
    target = SessionTarget{
        config::text_source_from_setting(settings.session, settings.continue_session),
        session::SessionLayout::Project};
  }
  std::optional<SettledSession> settled;
  if (target) {
    auto found = settle_sandbox_session(target->selection, home_dir, start_dir, target->layout);
    // Said as a run outside the sandbox says it: the session, not the sandbox, failed.
    if (!found) {
      const std::string line = mask.mask(fmt::format(
          "Error: {}\n", text::strip_control_sequences(
                             runtime::display_runtime_error(
                                 runtime::RuntimeError::configuration(found.error().full())),
                             text::LineBreaks::Flatten)));
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::exit(1);
    }
    settled = std::move(*found);
  }
  const auto end = [&](std::string_view reason) {
    if (settled) drop_unstarted_session(*settled);
    fatal(reason);
  };
  std::optional<std::string> session_dir;
  if (settled) {
    session_dir = settled->dir.string();
    if (::setenv(kSandboxSessionVar, session_dir->c_str(), 1) != 0) {
      end(fmt::format("cannot set {}", kSandboxSessionVar));
    }
    // The lock of a session made here goes on to the sandboxed copy with the open file
    // it is held through, so that it is held without a gap until the copy holds it. This
    // process keeps its descriptor until the run ends; commands never get it (the copy
    // makes its own close-on-exec, and the launcher's git check runs no program).
    if (const int fd = settled->lock.fd(); fd >= 0) {
      if (::fcntl(fd, F_SETFD, 0) != 0 ||
          ::setenv(kSandboxSessionLockVar, std::to_string(fd).c_str(), 1) != 0) {
        end(fmt::format("cannot hand on the lock of the session {}", *session_dir));
      }
      host.inherited_fds.push_back(fd);
    }
  }
  host.store_dirs = sandbox_store_dirs(home_dir, start_dir, session_dir);
  int secrets_fd = -1;
  if (!plan.secrets.empty()) {
    auto fd = secrets_descriptor(plan.secrets);
    if (!fd) end(fd.error().full());
    if (::setenv(kSecretsFdVar, std::to_string(*fd).c_str(), 1) != 0) {
      end(fmt::format("cannot set {}", kSecretsFdVar));
    }
    host.inherited_fds.push_back(*fd);
    secrets_fd = *fd;
  }
  // The sandboxed copy writes to this process's standard error itself (a terminal keeps
  // its colours there); the backend's own is a pipe whose text the launcher filters.
  // Without the copy it writes through that pipe.
  if (const int copy = ::fcntl(STDERR_FILENO, F_DUPFD, STDERR_FILENO + 1); copy >= 0) {
    if (::setenv(kStderrFdVar, std::to_string(copy).c_str(), 1) == 0) {
      host.inherited_fds.push_back(copy);
    } else {
      ::close(copy);
    }
  }
  // The backend's environment block, and so the sandboxed copy's, holds no key.
  for (std::string_view name : kSecretVariables) ::unsetenv(std::string(name).c_str());
  sandbox::mark_sandboxed();
  auto status = sandbox::run_in_sandbox(config, std::move(host), plan.args, mask);
  // Wiped for any holder still left, should one have escaped the launcher's clean-up.
  if (secrets_fd >= 0) (void)::ftruncate(secrets_fd, 0);
  if (settled) drop_unstarted_session(*settled);
  if (!status) fatal(fmt::format("{:#}", status.error()));
  std::fflush(stdout);
  std::exit(*status);
}

Status adopt_inherited_settings(CliSettings& settings) {
  take_launcher_stderr();
  // Before anything else is read or run in the sandbox: are its mounts the ones the
  // launcher asked for?
  if (std::getenv(sandbox::kSandboxedVar)) {
    if (auto checked = sandbox::check_mounts_from_environment(); !checked) {
      return fail(std::move(checked.error()));
    }
  }
  auto handed = take_settled_session();
  if (!handed) return fail(std::move(handed.error()));
  if (*handed) {
    settings.settled_session = std::move((*handed)->dir);
    settings.settled_lock = std::move((*handed)->lock);
  }
  if (std::getenv(sandbox::kSandboxedVar)) {
    settings.launcher_check = sandbox::LauncherCheck::take_from_environment();
  }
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
