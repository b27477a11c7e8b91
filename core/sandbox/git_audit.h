// What a sandboxed run leaves for git on the host to run. The read-only binds of
// core/sandbox/sandbox_git.h keep the repository a writable directory lies in; this is
// the check for all the others a command can reach or make: the launcher records,
// before the run, the git control files below the writable directories, and compares
// while and after it runs. A git command runs what a git directory's configuration
// names (an fsmonitor, a hook path, a filter, a diff or merge driver, an editor, a
// pager, an ssh or credential program, a remote whose own hooks run at a push, and the
// files it includes say the same) and the programs in its hooks directory, with the
// files a hook that is a link and a configured command's paths lead to; a ".git"
// directory, file or link, a "commondir", a directory that is a git directory (a
// valid "HEAD" with "objects" and "refs", or with a "commondir") and a link git follows
// into a directory the walk does not enter lead git to one, a remote of old (a file in
// a git directory's "remotes" or "branches") sends its pushes to one, and the user's
// own global configuration is read in every repository. Where such a file
// was made or changed while the run went on so that it now names a program or leads
// git out of the directories looked at, it is renamed aside (never deleted), the
// content it had before put back where one was kept, and the change named. Nothing
// here runs git: the files are read and parsed (core/tools/git_config.h,
// core/tools/git_dir.h), following git's pointers wherever they lead; and nothing is
// renamed, made or changed but through a descriptor of a writable directory held from
// the record on, reached with no link at any step, so a name swapped for a link
// meanwhile never leads the check outside.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/tools/git_config.h"
#include "core/sandbox/sandbox_mounts.h"

namespace vesk::sandbox {

// How far the walk goes: at most this many directories below the writable directories
// before the run (after it, as many more), and this many git directories.
struct GitAuditLimits {
  size_t directories = 20000;
  size_t git_dirs = 2048;
  // At most this many bytes of configuration are parsed in one walk (each file once);
  // what is left past it is named, and a configuration of it that changed is set aside.
  size_t config_bytes = size_t{16} << 20;
  // A directory whose times are this close to the moment it is listed (or a file to the
  // moment it is read) is listed (read) again at the next walk even when its times do
  // not move: a change within one tick of the file system's clock (a coarse one ticks
  // in up to two seconds) leaves them as they were.
  int64_t recent_ns = int64_t{3} * 1000000000;
};

// What the last walk (the record's, or a check's) did.
struct GitAuditStats {
  size_t directories_walked = 0;
  size_t directories_listed = 0;  // listed anew: the rest were known unchanged
  size_t control_files_read = 0;  // read anew: the rest were known unchanged
  size_t configs_parsed = 0;
  size_t config_bytes_parsed = 0;
};

// Steps of setting a file aside that a test acts between, to meet every time the races
// the check is built to lose nothing to. Each is called with the file's absolute path.
struct GitAuditSeams {
  // The file was judged (it names a program); its directory is reached and the file
  // looked at again, then renamed.
  std::function<void(const std::string&)> judged;
  // The file was renamed aside; what it held before is put back next.
  std::function<void(const std::string&)> set_aside;
};

// The user's own git configuration, which git reads in every repository: where it
// lies is followed through links, and what of it (or of the files it includes or the
// hooks directory it names) lies below a writable directory is checked as well.
struct GitUserFiles {
  std::optional<std::string> home;           // "~/" in an include or hooks path
  std::vector<std::string> global_configs;   // ~/.gitconfig, the XDG one, GIT_CONFIG_GLOBAL

  // Those of this process: HOME, XDG_CONFIG_HOME and GIT_CONFIG_GLOBAL.
  static GitUserFiles from_process();
};

// Whether `entry`, added by a command to a configuration, is one of the few keys that
// name no program, file, directory or repository (core.repositoryformatversion,
// user.email, ...). A remote's or submodule's URL is none of them: one naming a
// repository only on another machine is kept for what it names, not for its key.
bool is_inert_git_key(const tools::GitConfigEntry& entry);

// The directories the launcher holds open, by the path each is bound at, as
// SandboxHost::held keeps them: opened once, with no link on the way.
using HeldDirs = std::map<std::string, std::vector<int>, std::less<>>;

// The repositories that exist when the run starts, as the record found them below the writable
// directories: the launcher binds each of these read-only as a whole for the run.
struct ExistingGit {
  // Every git directory: the top repository's, nested repositories' and clones', submodules'
  // (.git/modules/...), worktrees' (.git/worktrees/...), and each common directory a ".git" file
  // or "commondir" leads to; absolute paths as they lie below a writable directory; each once;
  // a parent before what lies inside it.
  std::vector<std::string> git_dirs;
  // What git starts by itself from those repositories that lies below a writable directory and
  // outside those git directories: a hooks directory core.hooksPath names (.husky, .husky/_),
  // the file a hook link leads to, a program a configuration names by path.
  std::vector<std::string> started_paths;
  size_t repositories = 0;  // repositories those git directories make up
};

// The launcher's check of one run.
class GitAudit {
 public:
  // Records the git control files below the writable mounts of `mounts` (less
  // `store_dirs`, where no git runs and whose files are looked at only where a pointer
  // leads), the read-only mounts inside them left out, and the user's global
  // configuration where it lies below them. Each writable directory it starts from is
  // the one `held` holds for its path (a copy of that descriptor is kept for the run),
  // never opened again by its name: a name swapped for a link since the hold leads the
  // check nowhere else. Throws std::runtime_error naming a writable directory `held`
  // holds no descriptor for (the launcher refuses the run then).
  static GitAudit record(const std::vector<SandboxMount>& mounts,
                         const std::vector<std::string>& store_dirs, const HeldDirs& held,
                         GitAuditLimits limits = {},
                         const GitUserFiles& user = GitUserFiles::from_process());

  GitAudit(GitAudit&&) noexcept;
  GitAudit& operator=(GitAudit&&) noexcept;
  ~GitAudit();

  // The repositories that existed when the record was taken.
  const ExistingGit& existing() const;

  // A line naming what the walk did not look at, when its bound was reached.
  std::optional<std::string> coverage_warning() const;

  // Has each line naming what the walk did not look at (this one and those after the
  // run) write, when it names more directories than it shows, all of them to a new
  // file in `dir` (a directory no command writes), which the line names.
  void list_names_in(std::string dir);

  // The absolute paths of the control files and directories recorded that exist (each
  // configuration and file it includes, hooks directory and hook but the samples, a
  // ".git" file or link, "commondir", "gitdir" and "HEAD"; not a ".git" directory, nor
  // the tree's files a hook link or a command leads to, which are compared), as they
  // lie: what a run may bind read-only.
  std::vector<std::string> control_paths() const;

  // Walks again and compares with what was recorded: lists again only the directories
  // whose identity or times moved since the last walk (or whose times were too recent to
  // tell), reads again each control file it knows whose identity or times moved (every one
  // of them is looked at: a file written in place moves no directory's time), parses each
  // configuration once, and sets aside each file made or
  // changed since that now names a program or leads git out of the directories looked
  // at (putting back what it held before, when that was kept), names each control file
  // that is no longer where it was, and returns the lines for standard error. May be
  // called any number of times in a run; each compares with the record, and a line
  // about the same thing is given once.
  std::vector<std::string> set_aside_changes();

  // Has the next checks call `seams` between their steps.
  void set_seams(GitAuditSeams seams);

  GitAuditStats last_stats() const;

 private:
  struct State;
  explicit GitAudit(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vesk::sandbox
