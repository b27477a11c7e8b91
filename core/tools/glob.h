// Glob patterns over "/"-separated relative paths, and the gitignore line syntax built
// on them. Patterns are translated to regular expressions so that matching is linear in
// the path length whatever the pattern (the model writes some of them).
//
// Glob syntax: `*` (any run of characters within one path component), `?` (one byte that
// is not "/"), `[...]` classes (`!` or `^` negates, ranges, POSIX `[:alpha:]`), `**` as a
// whole component (any number of directories), `{a,b}` alternatives (when enabled), and a
// backslash escaping the next character. Matching works on bytes and is case-sensitive.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace vesk::tools {

struct GlobSyntax {
  // `{a,b}` alternatives; gitignore files have none (their braces are literal).
  bool alternates = true;
};

// The regular expression (RE2 syntax, to be matched against the whole path in Latin-1
// mode) equivalent to `glob`. Fails with a description of the fault: a dangling
// backslash, an unclosed class, a range whose end is below its start, an unclosed or
// unopened alternate group.
Result<std::string> glob_to_regex(std::string_view glob, GlobSyntax syntax = {});

// One line of an ignore file, or an override glob, in gitignore syntax: an optional
// leading "!" (negation), a trailing "/" restricting it to directories, and anchoring
// to the base directory when a "/" stands at the start or in the middle; a pattern
// without such a "/" matches at any depth.
struct GitignorePattern {
  std::string regex{};  // matched against the path relative to the base directory
  bool negated = false;
  bool dir_only = false;
};

// Parses one pattern (no comment or blank-line handling; trailing spaces are the
// caller's affair). Fails like glob_to_regex, or when nothing is left to match.
Result<GitignorePattern> parse_gitignore_pattern(std::string_view pattern, GlobSyntax syntax);

// A compiled gitignore-style pattern.
class GlobMatcher {
 public:
  // Compiles `pattern` in gitignore syntax (alternates per `syntax`).
  static Result<GlobMatcher> compile(std::string_view pattern, GlobSyntax syntax = {});
  ~GlobMatcher();
  GlobMatcher(GlobMatcher&&) noexcept;
  GlobMatcher& operator=(GlobMatcher&&) noexcept;

  bool negated() const;
  bool dir_only() const;
  // True when the pattern's glob matches `rel` (a path relative to the base directory,
  // "/"-separated, no leading "/"); negation and the directory restriction are not
  // applied here.
  bool matches_path(std::string_view rel) const;

 private:
  struct Impl;
  explicit GlobMatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesk::tools
