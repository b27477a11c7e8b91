#include "cli/cli.h"

#include <cerrno>
#include <cstdio>

#include "cli/args.h"
#include "cli/help.h"
#include "cli/sandbox_reexec.h"
#include "cli/version.h"

namespace vesk::cli {
namespace {

// Help and version are the whole output of their run: when they cannot be written
// (a full disk, a closed pipe) the run has failed.
Result<int> print_whole(const std::string& text) {
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  const int err = errno;
  if (!written || std::fflush(stdout) != 0) {
    return fail(Error::from_errno("failed to write to standard output", written ? errno : err));
  }
  return 0;
}

}  // namespace

Result<int> run_cli(std::span<const std::string> args, std::string_view invocation) {
  auto parsed = parse_args(args);
  if (!parsed) return fail(parsed.error());
  if (parsed->early_exit == EarlyExit::Version) {
    return print_whole(version_line() + "\n");
  }
  if (parsed->early_exit == EarlyExit::Help) {
    return print_whole(help_text(invocation));
  }
  // Secrets a sandboxing parent passed through the environment, taken (and removed
  // from it) before anything else reads the settings or starts a process.
  if (auto adopted = adopt_inherited_settings(parsed->settings); !adopted) {
    return fail(adopted.error());
  }
  return fail("running a session is not built yet in this build of vesk");
}

}  // namespace vesk::cli
