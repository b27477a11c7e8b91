#include "core/tools/text_lines.h"

#include <cstring>

namespace vesk::tools {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// The first `c` in piece[from, to), or `to`.
size_t find_byte(std::string_view piece, size_t from, size_t to, char c) {
  const void* hit = std::memchr(piece.data() + from, c, to - from);
  return hit ? static_cast<size_t>(static_cast<const char*>(hit) - piece.data()) : to;
}

}  // namespace

LineCursor::LineCursor(std::string_view text, LineBreaks breaks, bool at_text_start)
    : text_(text), breaks_(breaks) {
  if (at_text_start && breaks_ == LineBreaks::Any && text_.starts_with(kBom)) pos_ = kBom.size();
}

std::optional<std::string_view> LineCursor::next() {
  const size_t n = text_.size();
  if (pos_ >= n) return std::nullopt;
  line_start_ = pos_;
  if (next_lf_ == SIZE_MAX || next_lf_ < pos_) next_lf_ = find_byte(text_, pos_, n, '\n');
  const size_t lf = next_lf_;
  if (breaks_ == LineBreaks::Any) {
    // A CR before the next LF ends the line there, alone or as the start of CR LF.
    if (const size_t cr = find_byte(text_, pos_, lf, '\r'); cr < lf) {
      pos_ = cr + 1 < n && text_[cr + 1] == '\n' ? cr + 2 : cr + 1;
      return text_.substr(line_start_, cr - line_start_);
    }
  }
  pos_ = lf < n ? lf + 1 : n;
  return text_.substr(line_start_, lf - line_start_);
}

uint64_t count_lines(std::string_view text, LineBreaks breaks) {
  LineCursor cursor(text, breaks);
  uint64_t lines = 0;
  while (cursor.next()) ++lines;
  return lines;
}

bool LineStartScanner::skip_line(std::string_view piece, size_t& i) {
  const size_t n = piece.size();
  if (next_lf_ == SIZE_MAX || next_lf_ < i) next_lf_ = find_byte(piece, i, n, '\n');
  const size_t lf = next_lf_;
  if (const size_t cr = find_byte(piece, i, lf, '\r'); cr < lf) {
    if (cr + 1 == n) {
      after_cr_ = true;  // whether an LF follows is for the next piece to tell
      i = n;
    } else {
      i = piece[cr + 1] == '\n' ? cr + 2 : cr + 1;
    }
    return true;
  }
  i = lf < n ? lf + 1 : n;
  return lf < n;
}

}  // namespace vesk::tools
