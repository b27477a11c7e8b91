// The program entry: installs the fault hook, runs the front end and maps its
// outcome to the exit status.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "core/base/panic.h"

int main(int argc, char** argv) {
  // A reader that goes away (`vesk --print ... | head`) must not kill the agent in the
  // middle of a turn: writes to standard output then fail with EPIPE, which the
  // writers report and survive.
  std::signal(SIGPIPE, SIG_IGN);
  vesk::install_panic_hook();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto status = vesk::cli::run_cli(args, argc > 0 ? argv[0] : "");
  std::fflush(stdout);
  if (!status) {
    std::fprintf(stderr, "Error: %s\n", status.error().message().c_str());
    return 1;
  }
  return *status;
}
