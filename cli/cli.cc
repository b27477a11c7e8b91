#include "cli/cli.h"

#include <cstdio>

#include "cli/args.h"
#include "cli/help.h"
#include "cli/sandbox_reexec.h"
#include "cli/version.h"

namespace vesk::cli {

Result<int> run_cli(std::span<const std::string> args, std::string_view invocation) {
  auto parsed = parse_args(args);
  if (!parsed) return fail(parsed.error());
  if (parsed->early_exit == EarlyExit::Version) {
    std::string line = version_line() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    return 0;
  }
  if (parsed->early_exit == EarlyExit::Help) {
    std::string help = help_text(invocation);
    std::fwrite(help.data(), 1, help.size(), stdout);
    return 0;
  }
  // Secrets a sandboxing parent passed through the environment, taken (and removed
  // from it) before anything else reads the settings or starts a process.
  if (auto adopted = adopt_inherited_settings(parsed->settings); !adopted) {
    return fail(adopted.error());
  }
  return fail("running a session is not built yet in this build of vesk");
}

}  // namespace vesk::cli
