/*
 * Drives one run of the program from its arguments to an exit status. `run` parses the arguments
 * and takes the first branch that applies: version or help, a session or skills listing, or a full
 * run through `prepare_run` and `run_plan`. Settings handed over by a parent process are merged in
 * between the early exits and everything that reads `parsed->settings`. Failures travel back as an
 * `Error` inside the `Result`, and `run_cli` wraps the whole so that the message is stripped in
 * one place.
 */
#include "cli/cli.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>
#include <unistd.h>

#include <fmt/format.h>

#include "cli/args.h"
#include "cli/help.h"
#include "cli/listings.h"
#include "cli/run.h"
#include "cli/sandbox_reexec.h"
#include "cli/ui/terminal.h"
#include "cli/version.h"
#include "core/base/fileops.h"
#include "core/base/text.h"
#include "core/session/event_log.h"
#include "core/session/paths.h"

namespace vesk::cli {
namespace {

// Help and version are the whole output of their run: when they cannot be written
// (a full disk, a closed pipe) the run has failed.
Result<int> print_whole(const std::string& text) {
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  // Saved at once, because a later call may overwrite errno. A short write reports this saved
  // value, a failed flush the errno it has just set.
  const int err = errno;
  // Buffered text can pass fwrite and fail only here, so success needs both steps.
  if (!written || std::fflush(stdout) != 0) {
    return fail(Error::from_errno("failed to write to standard output", written ? errno : err));
  }
  return 0;
}

Result<int> run(std::span<const std::string> args, std::string_view invocation);

}  // namespace

Result<int> run_cli(std::span<const std::string> args, std::string_view invocation) {
  auto status = run(args, invocation);
  // The message is printed on the terminal, and may quote what a configuration file,
  // a session file or the model said.
  if (!status) {
    return fail(Error(status.error().kind(), text::strip_control_sequences(status.error().message())));
  }
  return status;
}

namespace {

Result<int> run(std::span<const std::string> args, std::string_view invocation) {
  auto parsed = parse_args(args);
  if (!parsed) return fail(std::move(parsed.error()));
  if (parsed->early_exit == EarlyExit::Version) {
    return print_whole(version_line() + "\n");
  }
  if (parsed->early_exit == EarlyExit::Help) {
    return print_whole(help_text(invocation));
  }
  // Secrets a sandboxing parent passed through an inherited descriptor, taken before
  // anything else reads the settings or starts a process.
  if (auto adopted = adopt_inherited_settings(parsed->settings); !adopted) {
    return fail(std::move(adopted.error()));
  }
  if (parsed->settings.list_sessions) {
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    if (ec) return fail(Error::from_errno("failed to determine the working directory", ec.value()));
    std::vector<std::string> warnings;
    auto table = session_table(session::home_base_dir(), cwd, *base::real_file_ops(), &warnings);
    for (const std::string& w : warnings) {
      // Printed before the table is checked, so the warnings appear even when the listing itself
      // failed.
      session::process_console()->write_stderr(fmt::format(
          "[vesk] Warning: {}\n", text::strip_control_sequences(w, text::LineBreaks::Flatten)));
    }
    if (!table) return fail(std::move(table.error()));
    return print_whole(*table);
  }
  if (parsed->settings.list_skills) {
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    // Unlike the session listing, this one goes on without a working directory and passes an empty
    // path instead.
    return print_whole(skills_listing(session::home_base_dir(), ec ? std::filesystem::path() : cwd));
  }

  RunEnvironment world;
  world.stdin_is_terminal = ::isatty(STDIN_FILENO) == 1;
  world.stdout_is_terminal = ::isatty(STDOUT_FILENO) == 1;
  world.console = escapes_only_to_terminals(session::process_console(), world.stdout_is_terminal,
                                            ::isatty(STDERR_FILENO) == 1);
  world.route_interrupts = true;
  // Reads to the end of input. An empty optional means that the input is longer than `limit`;
  // input without a single byte gives an empty string instead.
  world.read_stdin = [](size_t limit) -> Result<std::optional<std::string>> {
    std::string all;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n == 0) return std::optional<std::string>(std::move(all));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(Error::from_errno("failed to read standard input", errno));
      }
      const size_t got = static_cast<size_t>(n);
      // Subtracting cannot wrap, since `all` never grows past `limit`, while a sum could overflow.
      // With a limit of 10 and 8 bytes held, 2 more fit and 3 end the read.
      if (got > limit - all.size()) return std::optional<std::string>();
      // Grown by doubling, but never past the limit.
      if (all.size() + got > all.capacity()) {
        // The check above keeps the needed size within `limit`, so the cap never cuts it short.
        // With a limit of 100000, a capacity of 65536 and 95536 bytes needed, doubling gives
        // 131072 and the cap 100000.
        all.reserve(std::min(limit, std::max(all.capacity() * 2, all.size() + got)));
      }
      all.append(buf, got);
    }
  };
  // `*parsed` is moved from here and must not be read afterwards.
  auto prepared = prepare_run(std::move(*parsed), args, world);
  if (!prepared) return fail(std::move(prepared.error()));
  // An int means that preparation already settled the run and this is its exit status; otherwise
  // the variant holds the plan to execute.
  if (auto* status = std::get_if<int>(&*prepared)) return *status;
  return run_plan(std::move(std::get<RunPlan>(*prepared)), world);
}

}  // namespace

}  // namespace vesk::cli
