// The design in one place.
//
// The threat: the model runs whatever it likes, in a tree that may be a stranger's.
// Inside, its commands can write the working directory, the write directories and the
// run's session directory, and nothing else. What they leave there must not run on the
// host later without the user's word: the host's git runs what a repository's git
// directory holds (its hooks, what its configuration names, what its index checks out,
// a rebase's todo list) at the user's next git command; and the launcher itself, which
// runs outside, must not be led by a name a command (of this run or of another one in
// the same tree) swaps for a link.
//
// The wall: every repository that exists when the run starts (below the writable
// directories: the top one, nested ones and clones, submodules' and worktrees' git
// directories, the common directories they lead to) has its git directory bound
// read-only as a whole, and so has what git reads or starts by itself from it that lies
// there (a configuration file it includes, a hooks directory core.hooksPath names, the
// file a hook link leads to, a program its configuration names by path)
// (core/sandbox/sandbox_git.h). Inside, git reads them and
// cannot write them: commits, branches and stashes are the user's to make. Every one is
// found, or the start is refused (GitAudit::record, core/sandbox/git_audit.h), and so is
// a start that would take more binds than the backend starts with in time. The user and
// the model are told once at start (the model with its first result), and a call whose
// output shows a write refused at one of these paths gets a line naming it in its
// result; a git command that fails in a read-only repository, which git at times does
// without a word, gets one too (core/sandbox/sandbox_check.h).
//
// What stays open: a repository a command makes (git init, git clone, a ".git" it
// writes) is writable while it runs; the git check judges those once after each batch
// of calls, while a process a command left lives, and at the end, takes out or sets aside what names a
// program, and names each such repository when the run ends (core/sandbox/git_audit.h),
// but between a write and the next check the host's git may run it. And what the walled hooks go on to run (a script of the tree they call,
// husky's stubs running ".husky/<hook>") is the tree's, like a Makefile.
//
// The descriptors each guarantee hangs on: one set. The launcher opens each writable
// directory once, with no link on the way, first, before it makes or looks at anything
// in them (`SandboxHost::held`, hold_writable_directories in
// core/sandbox/sandbox_hold.h), and every later part works below those, never from a
// writable directory's name again: the settings-file placeholders are made and removed
// there (each through its directory, opened below the held one and held from its
// making to its removal), the backend binds through them and through what is opened
// below them (hold_below: the mounts and the wall, `SandboxMount::source_fd`), and the
// git check takes its roots from them (hold_and_record). A name swapped for a link after
// that first open leads none of them elsewhere. What the launcher still takes by name
// lies outside every writable directory, where no command writes: the backend program
// (in fixed system directories), the program itself (/proc/self/exe), the system
// directories, the home directory and the data home (bound where their links lead), and
// a placeholder outside every writable directory (a settings file in the read-only home
// directory), made through its directory opened by its path with no link on the way.
// nsjail takes no descriptor: with it, every bind is made by path. The sandboxed program
// compares its mounts with the plan made from the backend's arguments
// (core/sandbox/sandbox_mount_check.h) before it runs anything.
//
// The sandbox launcher: choosing `nsjail` or `bwrap`, preparing the host, building the
// backend's complete argument vector from the `[sandbox]` settings and the host's
// environment, and running the backend as a child while this process stays its parent
// until the sandboxed run ends (to pass signals on, to answer the git check, and to
// remove what it made on the host). The front end's `reexec_in_sandbox`
// (cli/sandbox_reexec.h) decides whether to re-execute at all and which arguments and
// secrets the re-executed program gets. Its parts: core/sandbox/sandbox_backend.h finds
// and checks the backend program, core/sandbox/sandbox_mounts.h plans the mounts and
// builds the argument vectors, core/sandbox/sandbox_prepare.h makes the host ready for
// them, with core/sandbox/sandbox_placeholder.h (the settings files made on the host to
// bind) and core/sandbox/sandbox_exclude.h (those files kept out of git's sight
// inside), core/sandbox/sandbox_hold.h holds by descriptor what is bound below a
// writable directory, core/sandbox/git_audit.h records the repositories and checks
// those a run makes, core/sandbox/sandbox_git.h walls the existing ones,
// core/sandbox/sandbox_mount_check.h hands the sandboxed program the plan of its
// mounts, core/sandbox/sandbox_launch.h runs the backend and waits for it,
// core/sandbox/sandbox_signals.h passes signals on meanwhile, and
// core/sandbox/sandbox_check.h carries the check's requests and lines.
//
// What the sandbox keeps: the system directories (not /run, whose sockets lead out of
// it, only the resolver configuration a link in /etc may lead into), the home
// directory, the data home and every settings file the run read are read-only; only
// the working directory, the configured write directories, the run's own session
// directory and the image cache in the data home (commands can write there too) are
// writable, /tmp is the run's own (emptied when it ends), and the home directory stays read-only
// even when one of those contains it; the existing repositories' git directories
// inside them are read-only (the wall); so are the program itself and the backend
// program, which run outside at the next start, with the directories down to the
// program bound over themselves so that none can be moved aside. The sandboxed program
// keeps no capability (also when started by root), is the first process of its
// sandbox, and dies with the launcher, which waits for it and then removes the
// placeholder files on the host that no other run still uses.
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
// (hold_mount_sources, core/sandbox/sandbox_hold.h), records the repositories below
// the writable directories so held (GitAudit::record takes its roots from `host.held`,
// never by their names again), walls the existing ones (wall_existing_git) and holds
// the directories kept in place for the program (hold_git_mounts). `between` runs after
// the hold and before the record: where a test stands in for another process that swaps
// a name meanwhile (the launcher waits there for VESK_TEST_PAUSE_BEFORE_RECORD alone).
// Fails as those do, or with "the git check cannot record the git files of the run:
// {why}" (a walk that cannot find them all).
Result<GitAudit> hold_and_record(const config::SandboxConfig& config, SandboxHost& host,
                                 const std::function<void()>& between = {});

// Chooses the backend ("nsjail"; "auto": nsjail, else bwrap, and when bwrap cannot be
// used either a "[vesk] nsjail not available: ..." line on standard error before the
// error; "bwrap") from `host.backend_dirs`, prepares the host, refuses a backend program
// check_backend refuses (before anything starts it, its "--version" probe included),
// records the repositories and walls the existing ones (hold_and_record), says so once
// ("[vesk] sandbox: " and read_only_git_line, core/sandbox/sandbox_check.h), hands the
// sandboxed program what the wall holds (Walled, in a descriptor kWalledFdVar names) to
// tell the model at start and when a write there is refused, builds the
// backend's vector, hands bwrap's sandboxed program the plan of its mounts in a
// descriptor VESK_MOUNT_PLAN_FD names (core/sandbox/sandbox_mount_check.h; nsjail's
// program gets none), and runs it (run_backend), checking the repositories the run made
// each time the sandboxed program asks after a command (core/sandbox/sandbox_check.h)
// and once more when the run has ended. Every line it prints on standard error (the
// warnings, the check's lines, the backend's own messages) passes `mask`: a command can
// put the key it read into a path or a configuration key these lines quote. Returns its
// exit status, or the error: "nsjail binary not found in {dirs}", "bwrap: bwrap binary
// not found in {dirs}", "no Linux sandbox backend available (tried nsjail, bwrap)", a
// preparation failure, a refused backend program, a refused wall, "nsjail cannot take
// the path in {flag} {value}: it would read a ':' in it as the end of the source" for a
// path holding a ':' (nsjail's mounts are "source:destination"), the channel's failure
// (CheckChannel::open), a plan that cannot be made (the host's mount table unreadable,
// a bwrap option the plan does not know), or the start failure.
Result<int> run_in_sandbox(const config::SandboxConfig& config, SandboxHost host,
                           std::span<const std::string> args,
                           const base::SecretMask& mask = base::SecretMask());

}  // namespace vesk::sandbox
