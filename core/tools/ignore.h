// Ignore files in gitignore syntax (`.ignore`, `.gitignore`, `.git/info/exclude`, the
// global git excludes file) and the override glob of a search.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace vesk::tools {

// What an ignore source says about a path.
enum class IgnoreMatch : uint8_t { None, Ignore, Whitelist };

// The rules of one ignore file. Immutable once parsed; safe to share between threads.
class IgnoreRules {
 public:
  // Parses the text of an ignore file: a leading UTF-8 byte-order mark is dropped, blank
  // lines and lines starting with "#" are skipped, a trailing "\r" and unescaped
  // trailing spaces are dropped, "\#" and "\!" stand for literal characters. Braces
  // are literal, as in git. A line that does not compile is skipped. Never fails.
  static std::shared_ptr<const IgnoreRules> parse(std::string_view text);
  ~IgnoreRules();

  bool empty() const;
  // The verdict of the last rule matching `rel` (relative to the directory the rules
  // belong to, "/"-separated); rules ending in "/" match only when `is_dir`.
  IgnoreMatch match(std::string_view rel, bool is_dir) const;

  struct Impl;
  explicit IgnoreRules(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// The most bytes read of an ignore or git configuration file: a larger one counts by
// its complete lines within the bound.
inline constexpr size_t kIgnoreFileMaxBytes = size_t{1} << 20;

// Reads and parses an ignore file (a regular file, or a link to one, at most
// kIgnoreFileMaxBytes of it); nullptr when it is missing, unreadable or has no rules.
std::shared_ptr<const IgnoreRules> read_ignore_file(const std::string& path);

// The one override glob of a search, matched relative to the search root in gitignore
// syntax. A plain glob keeps only the files it matches (directories are still entered);
// a glob starting with "!" excludes what it matches, directories included.
class OverrideGlob {
 public:
  // Fails with the glob engine's description of the fault.
  static Result<OverrideGlob> compile(std::string_view glob);
  ~OverrideGlob();
  OverrideGlob(OverrideGlob&&) noexcept;
  OverrideGlob& operator=(OverrideGlob&&) noexcept;

  // True when the entry stays in the walk.
  bool keeps(std::string_view rel, bool is_dir) const;

 private:
  struct Impl;
  explicit OverrideGlob(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The global git excludes file: `core.excludesFile` from the user's git configuration
// ($XDG_CONFIG_HOME/git/config, else ~/.config/git/config, then ~/.gitconfig, the later
// winning; a leading "~/" expanded), else $XDG_CONFIG_HOME/git/ignore or
// ~/.config/git/ignore. Empty `home` and `xdg_config_home` count as unset. nullopt
// when no location can be formed.
std::optional<std::string> global_git_excludes_path(std::string_view home,
                                                    std::string_view xdg_config_home);

// The global git excludes file of the user running vesk: global_git_excludes_path with
// HOME and XDG_CONFIG_HOME from the environment. The one lookup for every tool that
// walks a tree.
std::optional<std::string> user_global_git_excludes();

}  // namespace vesk::tools
