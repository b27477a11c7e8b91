// The sandbox launcher's backend half: choosing `nsjail` or `bwrap`, building the
// backend's complete argument vector from the `[sandbox]` settings and the host's
// environment, and replacing the process with it. The front end's
// `reexec_in_sandbox` (cli/sandbox_reexec.h) decides whether to re-execute at all and
// which arguments and secrets the re-executed program gets.
//
// What the sandbox keeps: the system directories (not /run, whose sockets lead out of
// it, only the resolver configuration a link in /etc may lead into), the home
// directory, the data home and every settings file the run read are read-only; only
// the working directory, the configured write directories and the session store's
// directories in the data home are writable, and the home directory stays read-only
// even when one of those contains it. A repository's hooks and configuration stay
// read-only inside a writable directory: they run or take effect outside. The sandboxed program keeps no
// capability (also when started by root), is the first process of its sandbox, and
// dies with the launcher.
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

// A top-level entry of the host's root that programs expect (/bin, /lib, ...): a
// symbolic link with its target (merged-/usr systems), or a directory when `link` is
// absent.
struct RootEntry {
  std::string path;
  std::optional<std::string> link;
  bool operator==(const RootEntry&) const = default;
};

// One directory or file made visible inside the sandbox, in mounting order (a later
// mount covers an earlier one).
struct SandboxMount {
  std::string path;
  bool writable = false;
  bool operator==(const SandboxMount&) const = default;
};

// What the argument vectors read besides the settings, gathered in one place so that
// building them is a pure function (prepare_sandbox_host does the work on disk).
struct SandboxHost {
  std::string cwd;                        // the current working directory
  std::optional<std::string> home;        // HOME
  std::optional<std::string> vesk_home;   // VESK_HOME
  std::optional<std::string> tmpdir;      // TMPDIR
  std::string program;                    // the running executable; "" when unknown
  // Those of /bin, /sbin, /lib, /lib32, /lib64 and /libx32 that exist on the host.
  std::vector<RootEntry> root_entries;
  // The file /etc/resolv.conf leads to when that lies outside /etc (under /run, whose
  // other files the sandbox does not show, say).
  std::optional<std::string> resolver_file;
  // The settings files the run read (or would read, when they do not exist), bound
  // read-only after every writable directory. prepare_sandbox_host leaves the ones to
  // bind.
  std::vector<std::string> settings_files;
  // The directories the session store writes (the run's session root, the image
  // cache), bound writable over the read-only data home. prepare_sandbox_host creates
  // them.
  std::vector<std::string> store_dirs;
  // What keeps each repository a writable mount lies in (or holds) from running code
  // outside: its ".git" file, when it has one, read-only; its git directory (and the
  // directories between it and its writable mount) bound over itself, so that none can
  // be moved aside and replaced; the hooks and configuration of the git directory, or
  // of the common directory its "commondir" names, and of its first submodules
  // read-only, and so its "commondir" and "config.worktree" when they exist. Filled by
  // prepare_sandbox_host, parents first.
  std::vector<SandboxMount> git_mounts;
  // Lines for standard error (submodules left writable), from prepare_sandbox_host.
  std::vector<std::string> warnings;
  // Descriptors the program must find open inside (nsjail closes all others).
  std::vector<int> inherited_fds;

  // The values of this process; no settings files and no descriptors.
  static SandboxHost from_process();
};

// The home base directory of the sandboxed program (session::home_base_dir of the host's
// VESK_HOME and HOME), absolute: a relative one is taken from the start directory, where
// the program starts. The session store's directories lie in its ".vesk".
std::string sandbox_home_base(const config::SandboxConfig& config, const SandboxHost& host);
// The data home, bound read-only: the home base directory when VESK_HOME names it and it
// holds neither the working directory nor a write directory; else its ".vesk".
std::string sandbox_data_home(const config::SandboxConfig& config, const SandboxHost& host);
// An absolute directory unchanged, a relative one joined to the working directory.
std::string resolve_sandbox_dir(std::string_view dir, const SandboxHost& host);
// The first write directory, else the first read directory (both resolved), else the
// working directory.
std::string sandbox_start_dir(const config::SandboxConfig& config, const SandboxHost& host);

// The mounts after the system directories: the home directory read-only, the working
// directory (never "/") and the write directories writable, the read directories
// read-only, the data home read-only; then, when a writable one contains the home
// directory, the home directory read-only again with the mounts inside it repeated;
// then the store directories writable, the git mounts, and last the settings files
// read-only.
std::vector<SandboxMount> sandbox_mounts(const config::SandboxConfig& config,
                                         const SandboxHost& host);

// Makes the host ready for the vectors: refuses a read, write or store directory whose
// path leads through a link ("the sandbox directory {dir} leads through a link to
// {target}"; for a store directory a link above the data home is the user's own and
// allowed), creates the data home and the store directories (a failure is left to the
// backend to report), finds the git directory of the repository each writable mount
// lies in (or is) and, when a writable mount holds it, fills `git_mounts` (creating an
// empty hooks directory when there is none; at most 32 submodules, the others named in
// `warnings`), creates each missing settings file that a writable mount would otherwise let the
// sandboxed program create (empty), and keeps in
// `settings_files` those that exist and lie inside some mount, each as the file it is
// once links are followed. Fails with "cannot keep {path} read-only: {system error}"
// when such a file cannot be created or its links not followed, and with "cannot keep
// the git directory {dir} read-only: it lies more than 64 directories below its writable
// directory" when keeping it would take more binds than the backend starts with in time.
Status prepare_sandbox_host(const config::SandboxConfig& config, SandboxHost& host);

// The nsjail command line, ending with "--", the program and `args`.
std::vector<std::string> nsjail_arguments(const config::SandboxConfig& config,
                                          const SandboxHost& host,
                                          std::span<const std::string> args);
// The bwrap command line, likewise.
std::vector<std::string> bwrap_arguments(const config::SandboxConfig& config,
                                         const SandboxHost& host,
                                         std::span<const std::string> args);

// Replaces the process with argv[0] (found through PATH). Returns only on failure:
// "exec({argv[0]}) failed: {system error}".
Error exec_program(std::span<const std::string> argv);

// Sets VESK_SANDBOXED to "1"; a failure ends the program.
void mark_sandboxed();

// Chooses the backend ("nsjail"; "auto": nsjail, else bwrap with a
// "[vesk] nsjail not available: ..." line on standard error; "bwrap"), prepares the
// host, builds the backend's vector and execs it. Returns only with the error:
// "nsjail binary not found in PATH", "bwrap: bwrap binary not found in PATH", "no
// Linux sandbox backend available (tried nsjail, bwrap)", a preparation failure, "nsjail
// cannot take the path in {flag} {value}: it would read a ':' in it as the end of the
// source" for a path holding a ':' (nsjail's mounts are "source:destination"), or the
// exec failure.
Error exec_in_sandbox(const config::SandboxConfig& config, SandboxHost host,
                      std::span<const std::string> args);

}  // namespace vesk::tools
