// Reading git's configuration files as git reads them, as far as the sandbox needs:
// where a submodule's working tree lies (`core.worktree` in its git directory's
// configuration), where a repository's submodules lie (`submodule.<name>.path` in
// `.gitmodules`), and which keys a run added to a configuration and which files it names
// (core/sandbox/git_audit.h). The syntax is git's: sections "[name]" and "[name
// "subsection"]" (and the older "[name.subsection]"), keys of letters, digits and "-"
// compared without case, values with double quotes, the escapes \\ \" \n \t \b, a
// backslash at the end of a line continuing it, comments from "#" or ";", and white
// space inside a value kept as one space for each character while that at its ends goes,
// and a value or subsection taken up to its first NUL, where git stops reading it.
// Includes are not followed here. A text git would refuse yields nothing at all, as git
// then reads nothing from it either.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::tools {

// One setting: the section and key in lower case, the subsection as written ("" for
// none), and the value (nothing for a key given without "=", which git reads as true).
// A key before the first section has an empty section.
struct GitConfigEntry {
  std::string section;
  std::string subsection;
  std::string key;
  std::optional<std::string> value;
  bool operator==(const GitConfigEntry&) const = default;
};

// Where a setting lies in the text: from its key's first byte to past the end of its
// last line (the lines a value is continued on included).
struct GitConfigSpan {
  size_t begin = 0;
  size_t end = 0;
};

// The settings of `text` in order; nothing when git would refuse the text. `spans`,
// when given, gets where each lies, in the same order.
std::optional<std::vector<GitConfigEntry>> parse_git_config(
    std::string_view text, std::vector<GitConfigSpan>* spans = nullptr);

// At most this much of a configuration file is read; a longer one is taken as unread.
inline constexpr size_t kGitConfigMax = size_t{1} << 20;

// The settings of the regular file `path` (a link at its name is not followed, a FIFO
// never opened blocking); nothing when it cannot be read, is longer than
// kGitConfigMax, or would be refused.
std::optional<std::vector<GitConfigEntry>> read_git_config(const std::filesystem::path& path);

// The content of a regular file of at most `max` bytes, read as git's small files are
// read here: a link at its name is followed only when `follow_link`, and a FIFO is
// never opened blocking. Nothing for anything else, for a longer file, or when it
// cannot be read.
std::optional<std::string> read_git_file(const std::filesystem::path& path, size_t max,
                                         bool follow_link = false);

// At most this much of a pointer file (a ".git" file, "commondir", "gitdir") is read:
// each holds one path (git itself refuses a ".git" file of more than four times the
// longest path).
inline constexpr size_t kGitPointerMax = 64 * 1024;

// The path a small git file (a ".git" file, "commondir", "gitdir", "HEAD") holds, as
// git reads it from `content`: the whole of it less the line ends at its end, then up
// to its first NUL (a line end inside, or a trailing space, is part of the path).
// Nothing for an empty content.
std::optional<std::string> git_pointer_text(std::string_view content);

}  // namespace vesk::tools
