// What a sandboxed run leaves for git on the host to run. The read-only binds of
// core/tools/sandbox_git.h keep the repository a writable directory lies in; this is
// the check for all the others a command can reach or make: the launcher records,
// before the run, the git control files below the writable directories, and compares
// after it. A git command runs what a git directory's configuration names (an
// fsmonitor, a hook path, a filter, a diff or merge driver, an editor, a pager, an ssh
// or credential program, and the files it includes say the same) and the programs in
// its hooks directory; a ".git" file or link, a "commondir" and a directory that looks
// like a git directory (a "HEAD" with "objects" and "refs", or with a "commondir")
// lead git to one. Where a run made or changed such a file so that it now names a
// program, the file is renamed aside (never deleted), the content it had before the
// run put back where one was kept, and the change named on standard error. Nothing
// here runs git: the files are read and parsed (core/tools/git_config.h), and no link
// is followed but a ".git" link or a path git reads from a git file, and only to a
// place inside a writable directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/tools/git_config.h"
#include "core/tools/sandbox_mounts.h"

namespace vesk::tools {

// How far the walk goes: at most this many directories below the writable directories
// before the run (after it, as many more), and this many git directories.
struct GitAuditLimits {
  size_t directories = 20000;
  size_t git_dirs = 2048;
};

// What a git control file is to git.
enum class GitControlKind {
  Config,   // a configuration: "config", "config.worktree", an included file
  Hook,     // a hooks directory or an entry of one (core.hooksPath's too)
  Head,     // a git directory's "HEAD"
  Pointer,  // a ".git" file or link, "commondir", "gitdir"
};

// A file as seen by lstat, with its content when it is a small regular file.
struct GitControlState {
  bool exists = false;
  uint32_t mode = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  std::optional<std::string> content;
  // Equal when lstat says nothing changed: the change time cannot be set back.
  bool same_as(const GitControlState& other) const;
};

struct GitControlFile {
  GitControlKind kind = GitControlKind::Pointer;
  GitControlState state;
};

// The git control files below a set of writable directories at one moment.
struct GitControlSnapshot {
  std::map<std::string, GitControlFile> files;
  // The directories the walk did not enter (its bound reached), and how many it did.
  std::vector<std::string> not_walked;
  size_t walked = 0;
  // Whether the git directory bound was reached.
  bool git_dirs_cut = false;
};

// Whether `entry`, added by a command to a configuration, is one of the few keys that
// name no program and lead git nowhere (core.repositoryformatversion, remote.<name>.url,
// user.email, ...).
bool is_inert_git_key(const GitConfigEntry& entry);

// The launcher's check of one run.
class GitAudit {
 public:
  // Records the git control files below the writable mounts of `mounts` (less
  // `store_dirs`, where no git runs), the read-only mounts inside them left out.
  static GitAudit record(const std::vector<SandboxMount>& mounts,
                         const std::vector<std::string>& store_dirs, GitAuditLimits limits = {});

  // A line naming what the walk did not look at, when its bound was reached.
  std::optional<std::string> coverage_warning() const;

  // After a command and after the run: walks again, sets aside each file a command made
  // or changed that now names a program (putting back what it held before, when that
  // was kept), and returns the lines for standard error.
  std::vector<std::string> set_aside_changes();

  // The absolute paths of the control files and directories recorded before the run.
  std::vector<std::string> control_paths() const;

  const GitControlSnapshot& before() const { return before_; }

 private:
  std::vector<SandboxMount> mounts_;
  std::vector<std::string> store_dirs_;
  GitAuditLimits limits_;
  GitControlSnapshot before_;
};

}  // namespace vesk::tools
