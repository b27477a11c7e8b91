// How git finds a repository from what lies on disk: whether a directory is a git
// directory, and where git's pointer files lead (a ".git" file, a "commondir"). The one
// home of both for the sandbox's binds, the placeholders' exclude lines, the check
// after a run and the file walker, so that each reads a repository as git reads it.
// Reading here follows links as git does: these are reads, never blocking on a FIFO
// and bounded; what acts on a file reaches it otherwise.
//
// The rules by which the program takes a directory for a git directory, each for a
// reason of its own:
// - git's own (is_git_directory): a valid "HEAD" with "objects" and "refs", or a
//   "commondir"; what git acts on, and so what the check after a run and the
//   placeholders' index look take for one.
// - the walk's look from a listing (core/sandbox/git_audit.cc): entries named "HEAD"
//   and "objects" and "refs" (or "commondir"), whatever they are: one git may take
//   once a command fixes its "HEAD", read in full to be compared later.
// - a submodule's git directory: a directory below "modules" holding a "HEAD"; a
//   worktree's: a directory in "worktrees" (core/sandbox/git_modules.h, the one walk of
//   them for the sandbox's binds and the check after a run).
// - the repository found upward from a directory (repository_above): the
//   nearest ".git" directory, file or link, an empty ".git" directory passed over as
//   git passes over it; with no ".git", a directory git takes for one (bare).
// - the placeholders' exclude lines (core/sandbox/sandbox_exclude.cc): what a ".git"
//   is or names, when it holds a "HEAD" that is no directory.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::tools {

// The pointer files git follows.
enum class GitPointer {
  GitFile,    // a ".git" file: "gitdir: <path>"
  CommonDir,  // a git directory's "commondir": "<path>"
};

// Where the pointer file `file` leads git: the path it holds (up to its line end, see
// git_pointer_text), taken from the directory `file` lies in when relative, lexically
// normal (links in it are not resolved). Read through a link at its name, as git reads
// it. Nothing when it cannot be read, holds no path, or (a ".git" file) does not start
// with "gitdir: ".
std::optional<std::filesystem::path> git_pointer_target(const std::filesystem::path& file,
                                                        GitPointer kind);

// Where the ".git" at `dot_git` leads git: itself when it is a directory or a link to
// one, where the gitfile it is (or links to) points; nothing for anything else.
std::optional<std::filesystem::path> git_dir_of(const std::filesystem::path& dot_git);

// Whether git takes `dir` for a git directory: a "HEAD" that names a branch ("ref:
// refs/...", or a link into "refs/") or holds an object name, and "objects" and "refs"
// (those of the directory its "commondir" names, when it has one), links followed.
bool is_git_directory(const std::filesystem::path& dir);

// At most this much of an index is read; a longer one is taken as unread.
inline constexpr size_t kGitIndexMax = size_t{256} << 20;

// Whether the index of the git directory `git_dir` (its "index", the object names as
// long as its configuration's, or its common directory's, extensions.objectformat
// makes them) holds an entry for `path`, relative to the working tree with '/' between
// its names. Nothing when the index cannot be read (missing, longer than kGitIndexMax),
// does not read as one of versions 2 to 4, or is split (its "link" extension names a
// shared index, which may hold the entry).
std::optional<bool> git_index_tracks(const std::filesystem::path& git_dir, std::string_view path);

// The gitlinks (submodules) the index of a git directory registers, as read.
struct GitIndexGitlinks {
  // Relative to the working tree, in the index's order, each once, up to the bound asked
  // and one more where it registers more.
  std::vector<std::string> paths;
  // The file git would read that could not be read whole (a link, no regular file,
  // longer than kGitIndexMax, a read that failed, a split index's link that does not
  // parse), its name in the git directory and why; empty when none. Its gitlinks are
  // then not known.
  std::string unread;
  size_t bytes_read = 0;  // of the index files, all told
};

// The gitlinks the index of the git directory held as `git_dir_fd` (at `git_dir`, whose
// configuration gives the object names' length) registers, up to `max`. A split index's
// are those of both its files: the "index" and the shared index its "link" extension
// names ("sharedindex.<name>"), each entry the index replaces taken as it is now, the
// entries it deletes kept (a superset). Both read through `git_dir_fd` with no link at
// their names, each of at most kGitIndexMax bytes. No index, or a file git cannot parse
// as one either (reading stops at a wrong signature), registers none.
GitIndexGitlinks git_index_gitlinks(int git_dir_fd, const std::filesystem::path& git_dir,
                                    size_t max);

// The repository git finds from the directory `dir` upward, by git's own rule: the
// nearest ".git" (a directory, a file, a link) that leads to a directory git takes for
// a git directory, a ".git" it does not take (an empty directory, a file naming
// nothing) passed over; where no ".git" stands, a directory that is a git directory
// itself (a bare repository).
struct RepositoryAbove {
  std::filesystem::path top;      // the directory the ".git" lies in, or the bare one
  std::filesystem::path git_dir;  // where git reads the repository, lexically normal
};
std::optional<RepositoryAbove> repository_above(const std::filesystem::path& dir);

// Whether the content of a "HEAD" file is one git takes.
bool is_git_head_text(std::string_view content);

}  // namespace vesk::tools
