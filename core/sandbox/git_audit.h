// The sandbox's record of the repositories below the writable directories, and its check of those a
// run makes.
//
// Before the run, one walk finds every git directory in the writable directories (ExistingGit) and
// every name there git reaches from them and from the user's global configuration: the launcher
// holds all of it still for the run, so no command can change what the user's git reads or runs
// there. The walk finds them all or the record throws: no existing git directory is left writable
// past a bound.
//
// A repository a command makes during the run (git init, git clone, a written ".git") is writable.
// The check, after each call and at the run's end, walks the tree again (entering no existing git
// directory, listing again only directories whose times moved) and judges the git directories that
// are new: from a configuration it takes out and names each key git would run or act on (a value
// with a control character is never inert); it sets aside (renames, never deletes) each hook that
// is no sample, each remote of old, and a ".git" file, "commondir" or directory link leading
// outside the walked directories. What an existing repository leads git to that was missing at the
// record (an included file, a hooks directory, a hook link's target, a program, a file a configured
// command reads) the launcher holds absent; one a command makes where its placeholder was removed
// meanwhile is set aside. Nothing here runs git: files are read and parsed
// (core/tools/git_config.h, core/tools/git_dir.h), and nothing is renamed or written but through a
// descriptor of a writable directory held from the record on, reached with no link at any step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/tools/git_config.h"
#include "core/sandbox/git_modules.h"
#include "core/sandbox/held_names.h"
#include "core/sandbox/sandbox_mounts.h"

namespace vesk::sandbox {

struct GitAuditLimits {
  // The record walks at most this many directories below the writable ones; more are refused.
  size_t directories = 1000000;
  // At most this many entries of a git directory's "modules" and "worktrees" are looked at, and
  // this many gitlinks of an index held; past them the record refuses.
  size_t module_entries = kModuleEntryMax;
  // A check walks at most this many directories more than the record; the rest is named once a run.
  size_t more_directories = 20000;
  // A directory whose times are this close to its listing is listed again at the next walk even
  // when they do not move (a coarse clock ticks in two seconds).
  int64_t recent_ns = int64_t{3} * 1000000000;
};

// What the last walk (the record's, or a check's) did.
struct GitAuditStats {
  size_t directories_walked = 0;
  size_t directories_listed = 0;  // listed anew: the rest were known unchanged
};

// Called with a file's absolute path once judged and before it is set aside or rewritten, with a
// ".git" file's or link's before the check looks at it again (the walk read it by name), and with a
// made git directory's once held and before the check tells whether the record walled it: a test
// acts there as a command swapping the file or a directory on the way.
using GitAuditSeam = std::function<void(const std::string&)>;

// The user's own git configuration, which git reads in every repository: where it lies below a
// writable directory, it is bound read-only with what it names.
struct GitUserFiles {
  std::optional<std::string> home;          // "~/" in a path
  std::vector<std::string> global_configs;  // ~/.gitconfig, the XDG one, GIT_CONFIG_GLOBAL

  // Those of this process: HOME, XDG_CONFIG_HOME and GIT_CONFIG_GLOBAL.
  static GitUserFiles from_process();
};

// Whether `entry`, in a configuration a run made, is one of the few keys that name no program,
// file, directory or repository (core.repositoryformatversion, user.email, ...) with a value free
// of control characters. A remote's or submodule's URL is none of them: one naming a repository
// only on another machine is kept for what it names.
bool is_inert_git_key(const tools::GitConfigEntry& entry);

// The directories the launcher holds open, by the path each is bound at, as SandboxHost::held keeps
// them: opened once, with no link on the way.
using HeldDirs = std::map<std::string, std::vector<int>, std::less<>>;

// The repositories that exist when the run starts, as the record found them below the writable
// directories: the launcher binds each of these read-only as a whole for the run.
struct ExistingGit {
  // Every git directory: the top repository's, nested ones' and clones', submodules'
  // (.git/modules/...), worktrees' (.git/worktrees/...), and each common directory a ".git" file or
  // "commondir" leads to; absolute, as they lie below a writable directory; each once, a parent
  // before what lies inside it.
  std::vector<std::string> git_dirs;
  // What git reaches by name from those repositories and the user's global configuration that
  // exists below a writable directory, outside those git directories: each configuration file git
  // reads (a global one, what it is a link to, included ones), each file or directory a word of a
  // configuration value names (from "~/", absolute, or from each working tree's own root: a
  // program, a core.hooksPath), what a link in a git or hooks directory leads to, and each other
  // name in the tree (a hard link) of a file held or of a file the launcher binds read-only. A git
  // directory outside the writable directories that a working tree in them uses (the one the
  // working directory lies in or is a linked worktree of) counts too. Each name is as git spells
  // it: a link on the way in a writable directory is kept (the wall refuses the start on it), and
  // what it leads to is listed besides.
  std::vector<std::string> started_paths;
  // Names below a writable directory (the parent not always existing) that git would read or start
  // from those repositories and that do not exist at the record: an include target, a
  // core.hooksPath, a global configuration, what a link in a git directory or a hook link leads to,
  // the whole of a path key's or a program key's value, each word of a command git runs from a
  // value that names a file by how the command takes it (a path, a word with an extension, an
  // interpreter's script, a file option's value, a variable set before the program, what git's own
  // "-c" sets: "ssh -F cfg", "sh fsmon"), not a plain target or revision ("make test", "git log
  // main"), and the ".git" of each gitlink an index registers that has none yet (and the
  // directory, where missing). Each is held absent for the run, so that no command can make it.
  std::vector<std::string> absent_paths;
  size_t repositories = 0;  // repositories those git directories make up
};

// When a check is made: after a call (bounded by more_directories), or at the run's end (no bound:
// every repository the run made is judged).
enum class GitCheckWhen { AfterCall, AtEnd };

namespace git_audit_parts {
struct State;
}

// The launcher's record and check of one run.
class GitAudit {
 public:
  // Walks the writable mounts of `mounts` (less `store_dirs`, where no git runs, and the read-only
  // mounts inside) from the descriptors `held` holds for them (copied for the run), never opening a
  // root again by its name. Throws std::runtime_error when a writable directory is not held; when
  // the tree has more directories, a git directory more submodules or worktrees, or an index more
  // gitlinks than the walk takes (giving the count and how to narrow `write_dirs`); and when an
  // index or configuration git reads cannot be read whole (a linked shared index, one past the read
  // bound, a configuration that does not parse; naming it): the launcher refuses the run then, as
  // it holds no less than git reads.
  // `files`, the files the launcher binds read-only, are held under every name as git's files
  // are: each other name found in the walked directories goes into `started_paths`, one in a store
  // directory refuses the start.
  static GitAudit record(const std::vector<SandboxMount>& mounts,
                         const std::vector<std::string>& store_dirs, const HeldDirs& held,
                         GitAuditLimits limits = {},
                         const GitUserFiles& user = GitUserFiles::from_process(),
                         const std::vector<HeldFile>& files = {});

  GitAudit(GitAudit&&) noexcept;
  GitAudit& operator=(GitAudit&&) noexcept;
  ~GitAudit();

  // The repositories that existed when the record was taken.
  const ExistingGit& existing() const;

  // Has the line naming what a check's walk left past its bound write all of it to
  // "git-check-not-walked.txt" in `dir` (which no command writes), replacing an earlier run's.
  void list_names_in(std::string dir);

  // Walks again and judges the git directories a run made (not existing at the record nor lying in
  // one: a worktree the user adds meanwhile is theirs), as said above; returns the lines for
  // standard error. Callable any number of times: a file is judged again only once it changed, and
  // a line is given once.
  std::vector<std::string> set_aside_changes(GitCheckWhen when = GitCheckWhen::AfterCall);

  // The line naming every repository the checks found the run made and that is still there, for
  // its end; none if none.
  std::optional<std::string> made_repositories_line() const;

  // Has the checks pass over every read-only or held-absent name of `held`, by identity: the
  // launcher's placeholders and read-only binds are its own, and setting one aside on the host
  // would free the name inside the sandbox.
  void pass_over(const std::vector<HeldName>& held);

  void set_seam(GitAuditSeam seam);

  GitAuditStats last_stats() const;

 private:
  using State = git_audit_parts::State;
  explicit GitAudit(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vesk::sandbox
