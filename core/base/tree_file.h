// Opening and reading files that the program picks up on its own from a directory
// tree (instruction files, skill files and the files beside them) so that a link can
// never carry the read out of that tree, a named pipe can never block it, and a huge
// file can never be read whole.
//
// These files come from a repository or a home directory that the program does not
// control: a link to /proc/self/environ or to a file of the user's must not end up in
// the system prompt.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace vesk::base {

// Opens `relative` (a relative path) below the directory open as `dir_fd` for reading,
// in one step that follows no link on the way (the last component included) and never
// climbs above the directory, so nothing swapped in meanwhile can lead it elsewhere.
// Opens without blocking (a named pipe opens at once) and without taking a terminal.
// Uses openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS where the kernel has it, else
// open_in_tree_by_walk. Returns a descriptor the caller owns; it may name a directory
// or a device: check it with fstat. Errors carry errno: ELOOP for a link, EXDEV for a
// path that climbs out (or is absolute), and those of open(2) (ENOENT, ENOTDIR, ...).
Result<int> open_in_tree(int dir_fd, std::string_view relative);

// The same done one component at a time, each opened with O_NOFOLLOW: what open_in_tree
// falls back on where openat2 is unavailable. Exposed so tests can run it anywhere.
Result<int> open_in_tree_by_walk(int dir_fd, std::string_view relative);

// Opens `relative` below the directory open as `dir_fd` as open_in_tree does, but as an
// O_PATH descriptor (a directory that may not be listed, a file that may not be read):
// what a caller acts through (renameat, openat, a mode changed through /proc/self/fd)
// knowing no link on the way led it anywhere else. An empty `relative` opens the
// directory itself.
Result<int> open_path_in_tree(int dir_fd, std::string_view relative);

// open_path_in_tree done by the walk it falls back on where openat2 is unavailable.
// Exposed so tests can run it anywhere.
Result<int> open_path_in_tree_by_walk(int dir_fd, std::string_view relative);

// Opens the directory at the absolute `path` as an O_PATH descriptor, following no link
// anywhere on the path (its last component included): what a caller that makes or
// removes files in a directory another process may swap for a link acts through
// (openat, mkdirat, renameat, unlinkat), so that all it does stays in that directory
// whatever happens to the path meanwhile. Errors carry errno: ELOOP for a link on the
// way, ENOTDIR for something that is no directory, EINVAL for a relative path, and those
// of open(2).
Result<int> open_directory_without_links(std::string_view path);

// The start of a text file read by read_tree_text.
struct TreeText {
  std::string text;  // valid UTF-8, at most the cap
  bool cut = false;  // the file held more than the cap: `text` is its start, cut
                     // at a character boundary
};

// Reads the regular file at `relative` below the directory `dir` as UTF-8 text of at
// most `cap` bytes (no more than `cap` + 1 bytes are read). Links are followed while
// the file's real path stays inside `dir` (itself taken with its links resolved); the
// file is then opened below `dir` by that real path with open_in_tree, so a link put on
// the way after the check is refused. A file of /proc or /sys is refused even inside.
// Errors (messages give the reason only, the caller names the file): the refusals "it
// leads outside {dir}", "it leads into /proc or /sys" and "not a regular file" (kind
// InvalidInput); "stream did not contain valid UTF-8" (kind Corruption); the system's
// text for other failures (NotFound or IO).
Result<TreeText> read_tree_text(const std::filesystem::path& dir, std::string_view relative,
                                size_t cap);

}  // namespace vesk::base
