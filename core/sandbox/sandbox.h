// The design in one place.
//
// The threat: the model runs whatever it likes, in a tree that may be a stranger's.
// Inside, its commands can write the working directory, the write directories and the
// run's session directory, and nothing else. What they leave there must not run on
// the host later without the user's word: the host's git runs a repository's hooks and
// what its configuration names at the user's next `git status` or `git commit`; and
// the launcher itself, which runs outside, must not be led by a name a command (of this
// run or of another one in the same tree) swaps for a link.
//
// The top repository (the one a writable directory lies in): no window. Its git files
// that lead git to a program or elsewhere (hooks, configuration, "commondir",
// "config.worktree", a ".git" file) are bound read-only before anything runs, the
// directories down to them bound over themselves so that none can be moved aside, and
// a file git would read where none is yet gets an empty placeholder bound read-only
// (core/sandbox/sandbox_git.h, core/sandbox/sandbox_placeholder.h).
//
// Every other repository (one a command makes, or finds past the read-only binds): a
// window. Its files are bound read-only where the record before the run found them,
// and compared with that record after each command and at the end of the run; what
// now names a program is set aside (core/sandbox/git_audit.h). Between a write and the
// next check, the host's git may run it.
//
// The descriptors each guarantee hangs on: one set. The launcher opens each writable
// directory once, with no link on the way, first, before it makes or looks at anything
// in them (`SandboxHost::held`, hold_writable_directories in
// core/sandbox/sandbox_hold.h), and every later part works below those, never from a
// writable directory's name again: the placeholders are made there and removed there
// (each through its directory, opened below the held one and held from its making to
// its removal), the backend binds through them and through what is opened below them
// (hold_below: the mounts, and the git files kept read-only, `SandboxMount::source_fd`),
// and the git check takes its roots from them (hold_and_record) and renames and writes
// below them only. A name swapped for a link after that first open leads none of them
// elsewhere. Only a placeholder outside every writable directory (a settings file in the
// read-only home directory) is made through its directory opened by its path, with no
// link on the way. The sandboxed program compares its mounts with the plan made from
// the backend's arguments (core/sandbox/sandbox_mount_check.h) before it runs anything.
//
// The sandbox launcher: choosing `nsjail` or `bwrap`, preparing the host, building the
// backend's complete argument vector from the `[sandbox]` settings and the host's
// environment, and running the backend as a child while this process stays its parent
// until the sandboxed run ends (to pass signals on and to remove what it made on the
// host). The front end's `reexec_in_sandbox` (cli/sandbox_reexec.h) decides whether to
// re-execute at all and which arguments and secrets the re-executed program gets.
// Its parts: core/sandbox/sandbox_backend.h finds and checks the backend program,
// core/sandbox/sandbox_mounts.h plans the mounts and builds the argument vectors,
// core/sandbox/sandbox_prepare.h makes the host ready for them, with
// core/sandbox/sandbox_git.h (the repositories' read-only binds, reading git's files
// with core/tools/git_config.h, finding the submodules and worktrees with
// core/sandbox/git_modules.h as the check does), core/sandbox/sandbox_placeholder.h (the files made on
// the host to bind) and core/sandbox/sandbox_exclude.h (those files kept out of git's
// sight inside), core/sandbox/sandbox_hold.h holds by descriptor what is bound below a
// writable directory, core/sandbox/sandbox_mount_check.h hands the sandboxed program the
// plan of its mounts, which it compares with its own before it reads or runs anything,
// core/sandbox/sandbox_launch.h runs the backend and waits for it,
// core/sandbox/sandbox_signals.h passes signals on meanwhile, and
// core/sandbox/git_audit.h checks after the run what it left for git on the host.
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
// removes the placeholder files on the host that no other run still uses.
#pragma once

#include <functional>
#include <span>
#include <string>

#include "core/base/error.h"
#include "core/base/redact.h"
#include "core/config/sandbox.h"
#include "core/sandbox/git_audit.h"
#include "core/sandbox/sandbox_mounts.h"

namespace vesk::sandbox {

// Set to "1" in the environment of the backend and the program it starts again, so
// that the re-executed copy does not sandbox itself once more.
inline constexpr const char* kSandboxedVar = "VESK_SANDBOXED";

// Sets VESK_SANDBOXED to "1"; a failure ends the program.
void mark_sandboxed();

// The launcher's first steps on a host prepare_sandbox_host prepared (which held the
// writable directories): holds what is bound below them and elsewhere
// (hold_mount_sources, core/sandbox/sandbox_hold.h), records the git control files
// below the writable directories so held (GitAudit::record takes its roots from
// `host.held`, never by their names again), keeps those it can read-only
// (keep_recorded_git_files) and holds the git mounts (hold_git_mounts). `between` runs
// after the hold and before the record: where a test stands in for another process
// that swaps a name meanwhile (the launcher waits there for VESK_TEST_PAUSE_BEFORE_RECORD
// alone). Fails as those do, or with "the git check cannot record
// the git files of the run: {why}".
Result<GitAudit> hold_and_record(const config::SandboxConfig& config, SandboxHost& host,
                                 const std::function<void()>& between = {});

// Chooses the backend ("nsjail"; "auto": nsjail, else bwrap, and when bwrap cannot be
// used either a "[vesk] nsjail not available: ..." line on standard error before the
// error; "bwrap") from `host.backend_dirs`, prepares the host, refuses a backend program
// check_backend refuses (before anything starts it, its "--version" probe included),
// records the git control files below the writable directories (core/tools/
// git_audit.h) and keeps those it can read-only (keep_recorded_git_files), builds the
// backend's vector, hands bwrap's sandboxed program the plan of its mounts in a
// descriptor VESK_MOUNT_PLAN_FD names (core/sandbox/sandbox_mount_check.h; nsjail's
// program gets none), and runs it (run_backend), setting aside what a command left for
// git each time the sandboxed program asks after a command (core/tools/
// sandbox_check.h) and once more when the run has ended. Every line it prints on
// standard error (the warnings, the check's lines, the backend's own messages) passes
// `mask`: a command can put the key it read into a path or a configuration key these
// lines quote. Returns its exit status, or the error: "nsjail binary not found in
// {dirs}", "bwrap: bwrap binary not found in {dirs}", "no Linux sandbox backend
// available (tried nsjail, bwrap)", a preparation failure, a refused backend program,
// "nsjail cannot take the path in {flag} {value}: it would read a ':' in it as the end
// of the source" for a path holding a ':' (nsjail's mounts are "source:destination"),
// the channel's failure (CheckChannel::open), a plan that cannot be made (the host's
// mount table unreadable, a bwrap option the plan does not know), or the start failure.
Result<int> run_in_sandbox(const config::SandboxConfig& config, SandboxHost host,
                           std::span<const std::string> args,
                           const base::SecretMask& mask = base::SecretMask());

}  // namespace vesk::sandbox
