// What a call's result is told when the sandbox refused it something: read from what the
// call's output says and from the tree as the call left it, never from the command's text
// alone (a program may change directory, or move what it names, itself). A line for a
// write refused at a walled path (core/sandbox/sandbox_check.h: Walled), for a move mv half
// did across the held directories, for a git command that failed a write in a read-only git
// directory, and for a write in a read-only working directory; none for a refusal anywhere
// else, nor for a failure of another kind.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sandbox/sandbox_check.h"

namespace vesk::sandbox {

// A write refused at a walled path. `path`: that walled path, absolute; or, `as_named`, the
// path as the output named it, relative to whichever directory the command was in. For a
// relative one, `held` holds the walled paths it lies in: the one it reaches from the call's
// directory (`definite`, when the command's text changes no directory), else each it may reach
// from some directory (its leading names being their last ones). `half_moved`: mv copied a
// repository's working tree and deleted its files, all but its git directory `path`, which is
// held read-only; `copy` is the top of the repository the run made that holds the copy, when
// found. `settings`: `path` is a settings file of vesk's.
struct RefusedAt {
  std::string path;
  bool in_place = false;
  bool as_named = false;
  bool half_moved = false;
  bool settings = false;
  bool definite = false;
  std::vector<std::string> held{};
  std::string copy{};
  bool operator==(const RefusedAt&) const = default;
};

// The walled path `path` (taken from `cwd` when relative) lies in: the settings file it is,
// the read-only path that holds it, or the one held in place that it is; nothing for any
// other path.
std::optional<RefusedAt> walled_at(std::string_view path, std::string_view cwd,
                                   const Walled& walled);

// The walled paths a call's output shows a write refused at. A refusal line reports "Read-only
// file system" or "Device or resource busy", or is git's own ("fatal: cannot lock ref ...",
// "... unable to create directory for ..."); each is searched for the paths it names (quoted, a
// shell's quoting of a name a C locale cannot show read, or a word of it), a ref git could not
// lock never taken for one. An absolute one lying in a walled path gives that path. A relative
// one that reads as a path (quoted, holding a "/", or starting with ".") is given as named: with
// the walled path it reaches from `cwd` (git's own, from the top of the repository `cwd` lies
// in), when `command` changes no directory ("cd", "pushd", "-C", ...); else with those it may
// reach. A temporary file that a rename over a held file left ("sed: cannot rename
// hooks/sedX1b: Device or resource busy", an editor's atomic save) gives the held files of its
// directory, those `command` names first, the sandbox's own placeholders left out. mv's
// "cannot remove" lines in a held git directory are read from the tree: each repository whose
// working files went, all but its held git directory, gives one line (`half_moved`), with the
// copy the run made of it when a walk of the writable tree finds it; a line that no such
// repository explains gives one line for the first path it names. Each once, in the order
// first named. Time linear in the output's and the command's sizes (a bounded number of lines
// and words looked at), the tree walked only for a half-done move, and bounded.
std::vector<RefusedAt> refused_walled_paths(std::string_view output, std::string_view command,
                                            std::string_view cwd, const Walled& walled);

// The line added to a call's result for a write refused at a walled path: the path and what
// the user can do; a settings file in vesk's words; a relative one with the walled paths it
// lies or may lie in (a few, then how many more); a half-done move says first that it was half
// done and how to put the files back, every path quoted for the shell, then what to do with
// the copy.
std::string refused_write_line(const RefusedAt& refused, std::string_view cwd);

// Whether a line of `output` that git wrote ("error: ...", "fatal: ...") reports a write
// refused without naming where (git's "unable to create temporary file: Read-only file
// system" as it adds an object).
bool git_refused_unnamed(std::string_view output);

// The line added to the result of a failed command whose git, run in `cwd`, failed a write it
// needed (git_refused_unnamed, or no output at all: git stash exits 1 and says nothing) when
// the git directory of the repository `cwd` lies in (tools::repository_above) is read-only.
// Nothing elsewhere.
std::optional<std::string> read_only_repository_line(std::string_view cwd);

// The line added to a result whose output shows a write refused ("Read-only file system") in
// a run whose working directory is read-only (the home directory), when `cwd` lies in it:
// the start's words for it. Nothing otherwise.
std::optional<std::string> read_only_cwd_refusal_line(std::string_view output,
                                                      std::string_view cwd,
                                                      const Walled& walled);

}  // namespace vesk::sandbox
