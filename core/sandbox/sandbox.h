// The sandbox launcher, and the design in one place.
//
// The threat: the model runs whatever it likes, in a tree that may be a stranger's.
// Inside, its commands can write the working directory, the write directories, the
// run's session directory and the image cache, and nothing else. What they leave there
// must not run on the host later without the user's word: the host's git runs what a
// repository's git directory holds (its hooks, what its configuration names, what its
// index checks out) at the user's next git command; the next start runs the program (by
// the name the user starts it by), the backend program and the settings files and data
// home it reads; and the launcher itself, which runs outside, must not be led by a name
// that a command (of this run or of another one in the same tree) swaps for a link.
//
// One mount plan (sandbox_mounts, core/sandbox/sandbox_mounts.h): the directories the
// settings name, the home directory, the data home and its store directories, the
// settings files, the program and the backend, and what the hold below adds, one mount a
// path, bound parent before child, so that the deepest mount holding a path decides how it
// is seen (covering_mount, the one reading of the list every part uses). Outside every
// mount nothing can be written: bwrap's own root is made read-only after the binds, and /tmp
// is the run's own.
//
// The one hold rule (hold_names, core/sandbox/sandbox_hold.h): every name the sandbox
// keeps from commands is held, as it is spelled, or the start is refused. The names:
// every mount inside a writable one (a read-only one: the read directories, the home
// directory, the data home, the program and the backend program, the settings files and
// their placeholders; a writable one: the working directory or a write directory inside
// another writable directory), the program's name as the user spelled it, each name the
// record (GitAudit::record, core/sandbox/git_audit.h) finds git reaching from an existing
// repository (one in any writable directory, wherever it nests) or the user's global
// configuration, and each other name (a hard link) in the writable directories of a file
// held or bound read-only that a later start reads or runs (core/sandbox/held_files.h).
// Each is walked one name at a time from the descriptor of the nearest writable directory
// above it, following no link: every directory on the way a command could rename is bound
// writable over itself (held still), the name bound read-only (a writable mount is bound
// through its own descriptor), a missing name held absent by an empty read-only
// placeholder, which every live run that holds it shares (core/sandbox/
// sandbox_placeholder.h); a link on the way or at the end refuses the start, naming it.
// The binds this adds are bounded (kWallBindMax) and the start refused past the bound.
// Every name held is kept with its device and inode (core/sandbox/held_names.h), which the
// git check passes over.
//
// What each guarantee hangs on:
// - Mount points, up to the writable mount: a mount point cannot be renamed or removed
//   inside the sandbox (EBUSY), but a directory holding one can. So no held name, and no
//   writable directory inside another, can be moved aside and replaced only because every
//   directory from it up to the writable mount it lies in is a mount point too.
// - Inode identity: the writable directories are opened once, first, with no link on
//   the way (`SandboxHost::held`), and every later part works below those descriptors,
//   never from a writable directory's name again: the walk of the hold rule, the
//   placeholders, the record and the checks. bwrap binds each held name through the
//   descriptor the walk opened (`SandboxMount::source_fd`) and refuses to start when
//   what it bound is not what the descriptor holds. nsjail takes no descriptor: with
//   it, every bind is made by path. What the launcher takes by name lies outside every
//   writable directory (the system directories, the backend program, the program as
//   /proc/self/exe names it, a read or write directory elsewhere, which the start finds
//   with no link on its path); a data home whose name leads from there into a writable
//   directory refuses the start.
// - Every name of a held file: a hard link cannot be made across mounts, so the names a
//   command could write a held file through exist at start, and the record finds them.
// - The first process being non-dumpable: the launcher passes signals on through a pipe
//   only it writes, read by the sandbox's first process, the program itself, which
//   makes itself non-dumpable at start, so that no command of the same user reaches
//   its descriptors or memory through /proc (core/sandbox/sandbox_signals.h).
//
// Inside, git reads the existing repositories and cannot write them; the user and the
// model are told once at start, and a call whose output shows a write refused at a held
// path gets a line naming it (core/sandbox/sandbox_check.h). What stays open: a
// repository a command makes is writable while it runs; the git check judges those
// after each batch of calls and at the end, takes out or sets aside what names a
// program, and names each such repository when the run ends (core/sandbox/git_audit.h),
// but between a write and the next check the host's git may run it. What the walled
// hooks go on to run (a script of the tree they call) is the tree's, like a Makefile, and
// so is what a link or second name the user keeps from outside into the tree reaches.
//
// The parts, in core/sandbox/: sandbox_backend.h (the backend program), sandbox_mounts.h
// (the plan), sandbox_prepare.h (the host made ready; sandbox_placeholder.h,
// sandbox_exclude.h), sandbox_hold.h, held_files.h, git_audit.h (the record and the
// check), sandbox_mount_check.h, sandbox_launch.h, sandbox_signals.h, sandbox_check.h. The
// front end's `reexec_in_sandbox` (cli/sandbox_reexec.h) decides whether to re-execute at
// all.
//
// What the sandbox shows: the system directories (not /run, whose sockets lead out of
// it, only the resolver configuration a link in /etc may lead into), read-only; /tmp
// the run's own (emptied when it ends); the rest as the plan says. The sandboxed
// program keeps no capability (also when started by root), is the first process of its
// sandbox, and dies with the launcher, which waits for it and then removes the
// placeholder files on the host that no other live run still holds.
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

// On a host prepare_sandbox_host prepared: holds the mounts (hold_mount_sources),
// records the repositories below the writable directories held and the other names there
// of the files the launcher binds read-only (launcher_held_files, GitAudit::record), and
// holds every name kept (hold_names). `between` runs before the record (a test's seam).
// Fails as those do, with "the git check cannot record the git files of the run: {why}",
// or when a settings file holding a key has another name held (refuse_keys_shown_elsewhere).
Result<GitAudit> hold_and_record(const config::SandboxConfig& config, SandboxHost& host,
                                 const std::function<void()>& between = {});

// Chooses the backend from `host.backend_dirs` ("nsjail"; "bwrap"; "auto": nsjail, else
// bwrap, with a "[vesk] nsjail not available: ..." line when bwrap cannot be used
// either), prepares the host, refuses a backend program check_backend refuses (before
// anything starts it, its "--version" probe included), holds and records
// (hold_and_record), says so once, hands the sandboxed program what the wall holds
// (kWalledFdVar) and, with bwrap, the plan of its mounts (VESK_MOUNT_PLAN_FD), and runs
// the backend, checking the repositories the run made whenever the program asks after a
// command and once at the end. Every line it prints passes `mask`: a command can put the
// key it read into a path these lines quote. Returns the exit status, or the error:
// "nsjail binary not found in {dirs}", "bwrap: bwrap binary not found in {dirs}", "no
// Linux sandbox backend available (tried nsjail, bwrap)", "nsjail cannot take the path
// in {flag} {value}: ...", or a failure of a step above.
Result<int> run_in_sandbox(const config::SandboxConfig& config, SandboxHost host,
                           std::span<const std::string> args,
                           const base::SecretMask& mask = base::SecretMask());

}  // namespace vesk::sandbox
