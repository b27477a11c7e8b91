// The pattern of a content search, matched one line at a time.
//
// Patterns are RE2: linear time on any pattern, no look-around or backreferences;
// `\w`, `\d`, `\s` and `\pL`-style classes are Unicode (as in ripgrep), `\b` is
// ASCII. A match never
// spans lines: "\n" is taken out of every class and a "\n" in the pattern matches
// nothing, so a whole block of lines is searched in one pass of the engine and "^" and
// "$" refer to the ends of each line. A pattern that may anchor at the ends of the
// whole text (`\A`, `\z`, multi-line mode turned off) is matched a line at a time, so
// that those anchors too refer to each line.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "core/base/error.h"

namespace vesk::tools {

// The number of "\n" in `text`, sixteen bytes at a time.
size_t count_line_breaks(std::string_view text);

class LineRegex {
 public:
  // Fails with the engine's description of the fault.
  static Result<LineRegex> compile(std::string_view pattern);
  ~LineRegex();
  LineRegex(LineRegex&&) noexcept;
  LineRegex& operator=(LineRegex&&) noexcept;

  // Calls `on_line(start, end)` for each line of `block` holding a match, in order, until
  // it returns false. Lines end at "\n", which `end` excludes; a final "\n" ends the last
  // line and starts none, so an empty block has no lines.
  void matching_lines(std::string_view block,
                      const std::function<bool(size_t start, size_t end)>& on_line) const;

  // Whether a match lies within `piece[begin, end)`, a stretch of one line holding no
  // "\n": the bytes of `piece` around that range are the line's bytes next to it, so
  // that "^", "$" and "\b" see where the stretch lies in its line.
  bool matches_within(std::string_view piece, size_t begin, size_t end) const;

  struct Impl;

 private:
  explicit LineRegex(std::unique_ptr<Impl> impl);
  void literal_lines(std::string_view block,
                     const std::function<bool(size_t, size_t)>& on_line) const;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesk::tools
