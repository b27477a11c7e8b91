// Lines of a text as views into it, without copying or normalising the text. With
// `LineBreaks::Any` the lines are exactly those of split_normalized_lines (snapshot_text.h):
// a leading byte-order mark is no part of the first line, and CR LF, LF and a lone CR
// each end a line; so numbers counted here are the numbers the snapshot and the edit
// engines use. With `LineBreaks::LfOnly` only LF ends a line and a CR stays in it, as
// resource texts count their lines. In both, an empty text has no lines and a final
// line break opens no empty last line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vesk::tools {

enum class LineBreaks : uint8_t { Any, LfOnly };

class LineCursor {
 public:
  // `at_text_start` false: the text is a piece from within a longer one, whose byte-order
  // mark (if any) was not in it.
  explicit LineCursor(std::string_view text, LineBreaks breaks = LineBreaks::Any,
                      bool at_text_start = true);

  // The next line without its line break, or nothing after the last one.
  std::optional<std::string_view> next();
  // Where the line last returned begins in the text.
  size_t line_start() const { return line_start_; }
  // Where the next line begins: just after the line break of the line last returned.
  size_t offset() const { return pos_; }

 private:
  std::string_view text_;
  LineBreaks breaks_;
  size_t pos_ = 0;
  size_t line_start_ = 0;
  // The next LF at or after pos_ (the text's size when none; SIZE_MAX before the
  // first look), found once and kept while lines end at CRs before it, so that a text
  // of lone CRs is scanned once, not once per line.
  size_t next_lf_ = SIZE_MAX;
};

// The number of lines of `text`.
uint64_t count_lines(std::string_view text, LineBreaks breaks = LineBreaks::Any);

// The `LineBreaks::Any` rule over a stream that arrives in pieces, such as a file read
// chunk by chunk: it tells where each line starts, holding nothing of the text. A
// byte-order mark is recognised when the first piece holds it whole.
class LineStartScanner {
 public:
  // Feeds the next piece of the stream. For every line that starts in it, `on_start`
  // is called with the line's index (from 0) and its offset in the stream; when it
  // returns false, scanning stops there and feed returns false.
  template <class OnStart>
  bool feed(std::string_view piece, OnStart&& on_start);

  uint64_t lines() const { return lines_; }    // lines started so far
  uint64_t offset() const { return offset_; }  // bytes fed so far

 private:
  // Moves `i` past the line break that ends the line holding piece[i], or to the end
  // of the piece when none does; true when a line break was passed.
  bool skip_line(std::string_view piece, size_t& i);

  uint64_t offset_ = 0;
  uint64_t lines_ = 0;
  bool at_line_start_ = true;  // the next byte begins a line
  bool after_cr_ = false;      // the last piece ended with a CR that ended a line
  size_t next_lf_ = SIZE_MAX;  // as in LineCursor, within the piece being fed
};

template <class OnStart>
bool LineStartScanner::feed(std::string_view piece, OnStart&& on_start) {
  size_t i = 0;
  next_lf_ = SIZE_MAX;
  if (offset_ == 0 && piece.starts_with("\xEF\xBB\xBF")) i = 3;
  if (after_cr_ && i < piece.size()) {
    after_cr_ = false;
    if (piece[i] == '\n') ++i;  // the LF of a CR LF split between two pieces
  }
  while (i < piece.size()) {
    if (at_line_start_) {
      at_line_start_ = false;
      if (!on_start(lines_++, offset_ + i)) {
        offset_ += i;
        return false;
      }
    }
    at_line_start_ = skip_line(piece, i);
  }
  offset_ += piece.size();
  return true;
}

}  // namespace vesk::tools
