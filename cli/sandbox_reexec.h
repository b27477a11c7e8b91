// Re-executing the whole program inside the sandbox at start-up, and what the
// re-executed copy does first: take the secrets that reached it through an inherited
// descriptor rather than its environment or argument list (which its commands could
// read through /proc).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/config/env.h"
#include "cli/config/settings.h"
#include "cli/secrets.h"
#include "core/base/error.h"
#include "core/sandbox/sandbox_backend.h"

namespace vesk::cli {

// Names the descriptor of the launcher's own standard error that the sandboxed copy
// writes to (the backend's standard error is a pipe the launcher filters).
inline constexpr const char* kStderrFdVar = "VESK_STDERR_FD";

// The arguments and the secrets of the re-executed program.
struct ReexecPlan {
  std::vector<std::string> args;  // no --api-key, and no --config holding a key
  InheritedSecrets secrets;
};

// `args` are this program's arguments after its name; `settings` what they parsed
// to; `env` the environment the secret variables are read from.
ReexecPlan plan_reexec(const CliSettings& settings, std::span<const std::string> args,
                       const EnvLookup& env);

// The settings files a run in `working_dir` reads, or would read once they exist, from
// the home base directory `home_dir`: the user `.veskrc` and the project `.veskrc` of the
// working directory, where the sandboxed copy starts.
std::vector<std::string> sandbox_settings_files(const std::string& home_dir,
                                                const std::string& working_dir);

// The directories of the session store a run started in `start_dir` writes under the
// home base directory `home_dir`: the session directory settled for it and the image
// cache; the image cache alone when none was settled (a selection the sandboxed copy
// will refuse, an SDK request it will refuse or one for the isolated layout).
std::vector<std::string> sandbox_store_dirs(const std::string& home_dir,
                                            const std::string& start_dir,
                                            const std::optional<std::string>& session_dir);

// Returns at once when the sandbox is off (not `enabled`, or backend "off") or this
// process already runs inside it (VESK_SANDBOXED set). Otherwise refuses a sandbox
// without network (the model endpoint would be unreachable) and a write directory
// that does not exist ("the write directory {} does not exist"), settles the session
// (cli/sandbox_session.h; in the SDK mode after reading the request, which the
// sandboxed copy then reads from an anonymous file) and names it in VESK_SANDBOX_SESSION
// (a session it made with the descriptor holding its lock in VESK_SANDBOX_SESSION_LOCK),
// hands the plan's secrets to a descriptor named by VESK_SECRETS_FD (emptied again when
// the run ends), names a pipe only it writes in VESK_LAUNCHER_FD, hands its standard
// error to one named by VESK_STDERR_FD, removes the secret variables from the
// environment, sets VESK_SANDBOXED, runs the sandbox backend (taken from
// `backend_dirs`) running this program again, and exits with its status once it ends,
// having removed a session it made that the run never started; when it cannot be run
// it writes "[vesk] Fatal: sandbox unavailable ({}), exiting" on standard error and
// exits with status 1.
void reexec_in_sandbox(const CliSettings& settings, std::span<const std::string> args,
                       std::span<const std::string_view> backend_dirs = sandbox::kBackendDirs);

// In every run, right after the arguments are parsed: in a sandboxed copy, takes the
// launcher's standard error as its own (VESK_STDERR_FD, unset then); applies secrets a
// sandboxing parent passed (take_inherited_secrets): a key as if given with --api-key, a
// configuration text as the --config text, secret variables set again in this
// process (not in the environment block /proc shows), and the texts of the settings
// files that hold a key (settings_texts), which an empty file covers inside; and the
// session it settled (take_settled_session). Fails when they cannot be read or the
// configuration text does not parse.
Status adopt_inherited_settings(CliSettings& settings);

}  // namespace vesk::cli
