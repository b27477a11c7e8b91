// The sandbox launcher's backend half: choosing `nsjail` or `bwrap`, building the
// backend's complete argument vector from the `[sandbox]` settings and the host's
// environment, and replacing the process with it. The front end's
// `reexec_in_sandbox` (cli/sandbox_reexec.h) decides whether to re-execute at all and
// which arguments and secrets the re-executed program gets.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/config/sandbox.h"

namespace vesk::tools {

// Set to "1" in the environment of the backend and the program it starts again, so
// that the re-executed copy does not sandbox itself once more.
inline constexpr const char* kSandboxedVar = "VESK_SANDBOXED";

// What the argument vectors read of the host, gathered in one place so that building
// them is a pure function.
struct SandboxHost {
  std::string cwd;                        // the current working directory
  std::optional<std::string> home;        // HOME
  std::optional<std::string> vesk_home;   // VESK_HOME
  std::optional<std::string> tmpdir;      // TMPDIR
  std::string program;                    // the running executable; "" when unknown

  // The values of this process.
  static SandboxHost from_process();
};

// How bwrap keeps a sandboxed program from pushing keystrokes into the terminal
// (TIOCSTI): a new session when standard input is no terminal, otherwise a seccomp
// filter (an open descriptor holding the BPF program) that denies the ioctl.
struct TerminalGuard {
  bool new_session = false;
  std::optional<int> seccomp_fd{};
};

// VESK_HOME; else HOME + "/.vesk"; else "/tmp/.vesk".
std::string sandbox_data_home(const SandboxHost& host);
// An absolute directory unchanged, a relative one joined to the working directory.
std::string resolve_sandbox_dir(std::string_view dir, const SandboxHost& host);
// The first write directory, else the first read directory (both resolved), else the
// working directory.
std::string sandbox_start_dir(const config::SandboxConfig& config, const SandboxHost& host);

// The nsjail command line, ending with "--", the program and `args`. Creates the data
// home (a failure is left to the backend to report).
std::vector<std::string> nsjail_arguments(const config::SandboxConfig& config,
                                          const SandboxHost& host,
                                          std::span<const std::string> args);
// The bwrap command line, likewise.
std::vector<std::string> bwrap_arguments(const config::SandboxConfig& config,
                                         const SandboxHost& host, const TerminalGuard& guard,
                                         std::span<const std::string> args);

// An anonymous file (not closed on exec) holding a seccomp BPF program that lets
// every system call through but fails ioctl(TIOCSTI) with EPERM, read from the start.
Result<int> tiocsti_seccomp_fd();

// Replaces the process with argv[0] (found through PATH). Returns only on failure:
// "exec({argv[0]}) failed: {system error}".
Error exec_program(std::span<const std::string> argv);

// Sets VESK_SANDBOXED to "1"; a failure ends the program.
void mark_sandboxed();

// Chooses the backend ("nsjail"; "auto": nsjail, else bwrap with a
// "[vesk] nsjail not available: ..." line on standard error; "bwrap"), builds its
// vector and execs it. Returns only with the error: "nsjail binary not found in
// PATH", "bwrap: bwrap binary not found in PATH", "no Linux sandbox backend
// available (tried nsjail, bwrap)", or the exec failure.
Error exec_in_sandbox(const config::SandboxConfig& config, const SandboxHost& host,
                      std::span<const std::string> args);

}  // namespace vesk::tools
