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
// read-only inside a writable directory: they run or take effect outside; so do the
// program itself and the backend program, which run outside at the next start. The
// sandboxed program keeps no capability (also when started by root), is the first
// process of its sandbox, and dies with the launcher, which waits for it and then
// removes the placeholder files it made on the host.
#pragma once

#include <sys/types.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/config/sandbox.h"

namespace vesk::tools {

// The directories the backend program is taken from, first match first. Never PATH: a
// directory on it that commands can write (a virtual environment's bin, node_modules/.bin,
// a relative or empty entry) would hand the launcher, and with it the key, to a
// program a command planted there.
inline constexpr std::string_view kBackendDirs[] = {"/usr/bin", "/bin", "/usr/local/bin"};

// A file the launcher made on the host so that it could be bound read-only (a missing
// settings file, a git directory's missing "commondir"), with what it holds and which
// file it is. Removed when the sandboxed run ends, when it is still that file and
// holds just that. `held` (close-on-exec, closed by the removal) keeps the file open
// until then, so that its number cannot pass to another file in its place.
struct Placeholder {
  std::string path;
  std::string content;
  dev_t device = 0;
  ino_t inode = 0;
  int held = -1;
  bool operator==(const Placeholder&) const = default;
};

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
  // Not -1: an empty read-only file stands at `path`, bwrap reading it from this
  // descriptor (of /dev/null); nsjail binds /dev/null there.
  int empty_fd = -1;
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
  // Where the backend program is looked for (kBackendDirs).
  std::vector<std::string> backend_dirs;
  // The backend program chosen, absolute and resolved; bound read-only after every
  // writable directory, as the program is. Empty until chosen.
  std::string backend;
  // The directories between a writable mount and the program, each bound writable
  // over itself so that none can be moved aside with the program's read-only bind in
  // it; filled by prepare_sandbox_host.
  std::vector<std::string> program_pins;
  // The files prepare_sandbox_host made on the host, removed when the run ends.
  std::vector<Placeholder> placeholders;
  // Settings files that hold a key: inside, an empty file covers each (the program
  // gets their texts otherwise). prepare_sandbox_host leaves them as the files they
  // are once links are followed, each with a descriptor of /dev/null in `empty_fds`.
  std::vector<std::string> emptied_files;
  std::vector<int> empty_fds;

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
// then the store directories writable, the git mounts, the settings files read-only,
// the directories leading to the program writable over themselves, and last the
// program and the backend program read-only, so that no writable mount covers them.
std::vector<SandboxMount> sandbox_mounts(const config::SandboxConfig& config,
                                         const SandboxHost& host);

// Makes the host ready for the vectors: refuses a read, write or store directory whose
// path leads through a link ("the sandbox directory {dir} leads through a link to
// {target}"; for a store directory a link above the data home is the user's own and
// allowed), creates the data home and the store directories (a failure is left to the
// backend to report), finds the git directory of the repository each writable mount
// lies in (or is) and, when a writable mount holds it, fills `git_mounts` (creating an
// empty hooks directory when there is none, and a "commondir" holding "." and an empty
// "config.worktree" where those are missing, both listed in `placeholders`; at most 32
// submodules, the others named in `warnings`), creates each missing settings file that a
// writable mount would otherwise let the sandboxed program create (empty, listed in
// `placeholders`), fills `program_pins`, and keeps in
// `settings_files` those that exist and lie inside some mount, each as the file it is
// once links are followed. Fails with "cannot keep {path} read-only: {system error}"
// when such a file cannot be created or its links not followed, with "cannot keep
// the git directory {dir} read-only: it lies more than 64 directories below its writable
// directory" when keeping it would take more binds than the backend starts with in time,
// and with "cannot keep {path} read-only: it is a link, and a bind covers only where it
// leads" for a ".git" link that a writable mount holds, or a link in its place of a
// kept git directory's hooks, configuration, "commondir" or "config.worktree" (a
// command could point it elsewhere). The git directories of a kept repository's linked worktrees are kept as
// its submodules' are.
Status prepare_sandbox_host(const config::SandboxConfig& config, SandboxHost& host);

// The nsjail command line, ending with "--", the program and `args`.
std::vector<std::string> nsjail_arguments(const config::SandboxConfig& config,
                                          const SandboxHost& host,
                                          std::span<const std::string> args);
// The bwrap command line, likewise.
std::vector<std::string> bwrap_arguments(const config::SandboxConfig& config,
                                         const SandboxHost& host,
                                         std::span<const std::string> args);

// The backend program `name`: the first of `dirs` that holds it, resolved through
// links. Fails with "{name} binary not found in {dirs}" ("/usr/bin, /bin or
// /usr/local/bin").
Result<std::string> find_backend(std::string_view name, std::span<const std::string> dirs);

// Refuses a backend program that the sandboxed run or another user could replace: one
// that lies in a directory `mounts` makes writable ("the sandbox program {program} lies
// in {dir}, which the sandbox makes writable"), or that, or a directory above it, is
// owned by or writable for a user other than root and this one ("the sandbox program
// {program} could be replaced by another user: {path} is writable by others").
Status check_backend(const std::string& program, const std::vector<SandboxMount>& mounts);

// Starts `program` with the argument vector `argv` as a child that dies with this
// process, waits for it (passing the terminating signals this process receives on to
// it) and removes the placeholders that still hold what was put in them. Returns its
// exit status, or 128 + the signal that ended it; fails with "exec({program}) failed:
// {system error}" when it cannot be started.
Result<int> run_backend(const std::string& program, std::span<const std::string> argv,
                        std::span<const Placeholder> placeholders);

// Sets VESK_SANDBOXED to "1"; a failure ends the program.
void mark_sandboxed();

// Chooses the backend ("nsjail"; "auto": nsjail, else bwrap with a
// "[vesk] nsjail not available: ..." line on standard error; "bwrap") from
// `host.backend_dirs`, prepares the host, refuses a backend program check_backend
// refuses (before anything starts it, its "--version" probe included), builds the
// backend's vector and runs it (run_backend). Returns its exit
// status, or the error: "nsjail binary not found in {dirs}", "bwrap: bwrap binary not
// found in {dirs}", "no Linux sandbox backend available (tried nsjail, bwrap)", a
// preparation failure, a refused backend program, "nsjail cannot take the path in
// {flag} {value}: it would read a ':' in it as the end of the source" for a path
// holding a ':' (nsjail's mounts are "source:destination"), or the start failure.
Result<int> run_in_sandbox(const config::SandboxConfig& config, SandboxHost host,
                           std::span<const std::string> args);

}  // namespace vesk::tools
