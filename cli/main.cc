// The program entry: installs the fault hook, runs the front end and maps its
// outcome to the exit status.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "core/base/panic.h"

int main(int argc, char** argv) {
  // A standard stream started closed (`vesk -i <&- >&-`) would lend its number to the
  // first file the run opens: the interactive reader would read the session's lock file
  // and the terminal output would land in events.jsonl. /dev/null holds the number.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    // open() takes the lowest free number, which is `fd`: the ones below are open.
    if (::fcntl(fd, F_GETFD) < 0 &&
        ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) < 0) {
      return 1;
    }
  }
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
