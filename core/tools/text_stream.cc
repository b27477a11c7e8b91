#include "core/tools/text_stream.h"

#include <fmt/format.h>
#include <simdjson.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "core/base/text.h"

namespace vesk::tools {

namespace {

// Bytes asked for per read; the first read of a file takes all of a file up to
// kFirstReadMax at once, so that most files are one block.
constexpr size_t kChunk = size_t{256} << 10;
constexpr size_t kFirstReadMax = size_t{1} << 20;

// The length of the UTF-8 sequence a byte starts (1 for a byte that starts none; the
// validation rejects it).
size_t sequence_length(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) return 2;
  if ((c & 0xF0) == 0xE0) return 3;
  if ((c & 0xF8) == 0xF0) return 4;
  return 1;
}

bool valid_utf8(std::string_view s) { return simdjson::validate_utf8(s.data(), s.size()); }

}  // namespace

TextStream::TextStream(int fd, TextMode mode, std::string& buffer, StopCheck stop)
    : fd_(fd), mode_(mode), stop_(stop), buf_(buffer) {
  reset();
}

TextStream::TextStream(std::string_view text, TextMode mode)
    : memory_(text), mode_(mode), buf_(own_) {
  reset();
}

void TextStream::reset() {
  memory_pos_ = 0;
  fd_pos_ = 0;
  buf_.clear();
  start_ = 0;
  first_read_ = true;
  encoding_ = Encoding::Utf8;
  raw_.clear();
  utf8_carry_.clear();
  at_eof_ = false;
  skipping_ = false;
  cut_line_ = 0;
  cut_window_.clear();
  cut_matched_ = false;
  cut_lines_.clear();
  block_cut_lines_.clear();
  after_cr_ = false;
  decoded_ = 0;
  nul_.reset();
  unusable_ = false;
  incomplete_ = false;
}

void TextStream::rewind() { reset(); }

bool TextStream::next(std::string_view& block) {
  block_cut_lines_.clear();
  for (;;) {
    if (unusable_) return false;
    const size_t size = buf_.size();
    if (start_ < size) {
      size_t end = size;
      if (!at_eof_) {
        const void* nl = ::memrchr(buf_.data() + start_, '\n', size - start_);
        end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - buf_.data()) + 1 : 0;
      }
      if (end > start_) {
        block = std::string_view(buf_.data() + start_, end - start_);
        size_t taken = 0;
        for (; taken < cut_lines_.size() && cut_lines_[taken].start < end; ++taken)
          block_cut_lines_.push_back({cut_lines_[taken].start - start_, cut_lines_[taken].matched});
        cut_lines_.erase(cut_lines_.begin(), cut_lines_.begin() + static_cast<ptrdiff_t>(taken));
        start_ = end;
        return true;
      }
    } else if (at_eof_) {
      return false;
    }
    fill();
  }
}

size_t TextStream::read_source(char* dst, size_t want) {
  if (fd_ < 0) {
    const size_t n = std::min(want, memory_.size() - memory_pos_);
    std::memcpy(dst, memory_.data() + memory_pos_, n);
    memory_pos_ += n;
    return n;
  }
  // A read may give less than asked before the end (network and FUSE file systems,
  // /proc files): only a read of nothing is the end.
  size_t got = 0;
  while (got < want) {
    const ssize_t n = ::pread(fd_, dst + got, want - got, static_cast<off_t>(fd_pos_));
    if (n > 0) {
      fd_pos_ += static_cast<uint64_t>(n);
      got += static_cast<size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      incomplete_ = true;
      break;
    }
  }
  return got;
}

// Appends up to `want` bytes of the source to `into`; less than asked only at its end.
size_t TextStream::read_into(std::string& into, size_t want) {
  const size_t have = into.size();
  size_t n = 0;
  into.resize_and_overwrite(have + want, [&](char* p, size_t) {
    n = read_source(p + have, want);
    return have + n;
  });
  if (n < want) at_eof_ = true;
  return n;
}

void TextStream::fill() {
  if (stop_()) {
    incomplete_ = true;
    at_eof_ = true;
    return;
  }
  // What was handed out goes; the open line moves to the front.
  if (start_ > 0) {
    buf_.erase(0, start_);
    for (CutLine& line : cut_lines_) line.start -= start_;
    cut_line_ -= std::min(cut_line_, start_);
    start_ = 0;
  }
  size_t want = kChunk;
  if (first_read_) {
    want = kFirstReadMax;
    struct stat st {};
    if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && st.st_size >= 0)
      want = std::clamp<size_t>(static_cast<size_t>(st.st_size) + 1, 4096, kFirstReadMax);
  }
  if (encoding_ != Encoding::Utf8) {
    read_into(raw_, want);
    const size_t from = buf_.size();
    append_utf16(at_eof_);
    take_new_text(from);
    return;
  }
  const size_t from = buf_.size();
  const size_t n = read_into(buf_, want);
  if (first_read_) {
    first_read_ = false;
    const std::string_view head(buf_.data() + from, n);
    if (head.starts_with("\xEF\xBB\xBF")) {
      buf_.erase(from, 3);
    } else if (mode_ == TextMode::Grep &&
               (head.starts_with("\xFF\xFE") || head.starts_with("\xFE\xFF"))) {
      encoding_ = head[0] == '\xFF' ? Encoding::Utf16Le : Encoding::Utf16Be;
      raw_.assign(head.substr(2));
      buf_.resize(from);
      append_utf16(at_eof_);
    }
  }
  take_new_text(from);
}

// Converts the complete UTF-16 units of raw_ to UTF-8 at the end of buf_; a lone
// surrogate or an odd last byte becomes U+FFFD. An odd byte or a high surrogate at the
// end waits for the next read unless the text ends there.
void TextStream::append_utf16(bool at_end) {
  const bool little = encoding_ == Encoding::Utf16Le;
  const std::string_view b = raw_;
  auto unit = [&](size_t i) -> char32_t {
    const auto x = static_cast<unsigned char>(b[i]);
    const auto y = static_cast<unsigned char>(b[i + 1]);
    return little ? (char32_t{y} << 8 | x) : (char32_t{x} << 8 | y);
  };
  size_t i = 0;
  for (; i + 1 < b.size(); i += 2) {
    const char32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 3 < b.size()) {
        const char32_t low = unit(i + 2);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          text::append_code_point(buf_, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
          i += 2;
          continue;
        }
      } else if (!at_end) {
        break;  // its low half may come with the next read
      }
    }
    text::append_code_point(buf_, (u >= 0xD800 && u <= 0xDFFF) ? 0xFFFD : u);
  }
  if (at_end && i < b.size()) {
    text::append_code_point(buf_, 0xFFFD);
    i = b.size();
  }
  raw_.erase(0, i);
}

// Hashline: validates `bytes` as the continuation of the text read so far.
void TextStream::check_utf8(std::string_view bytes, bool at_end) {
  if (!utf8_carry_.empty()) {
    const size_t full = sequence_length(static_cast<unsigned char>(utf8_carry_[0]));
    const size_t take = std::min(full - utf8_carry_.size(), bytes.size());
    utf8_carry_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (utf8_carry_.size() < full) {
      if (at_end) unusable_ = true;
      return;
    }
    if (!valid_utf8(utf8_carry_)) unusable_ = true;
    utf8_carry_.clear();
  }
  // A sequence cut off by the end of the read waits for the rest.
  size_t cut = bytes.size();
  for (size_t k = 1; k <= 3 && k <= bytes.size(); ++k) {
    const auto c = static_cast<unsigned char>(bytes[bytes.size() - k]);
    if ((c & 0xC0) == 0x80) continue;
    if (c >= 0xC0 && sequence_length(c) > k) cut = bytes.size() - k;
    break;
  }
  if (!valid_utf8(bytes.substr(0, cut))) unusable_ = true;
  utf8_carry_.assign(bytes.substr(cut));
  if (at_end && !utf8_carry_.empty()) unusable_ = true;
}

// Applies the mode's rules to the bytes that the last read added at buf_[from..], then
// bounds the line still open at the end.
void TextStream::take_new_text(size_t from) {
  if (mode_ == TextMode::Grep) {
    const size_t added = buf_.size() - from;
    if (const void* nul = std::memchr(buf_.data() + from, 0, added)) {
      const auto at = static_cast<size_t>(static_cast<const char*>(nul) - buf_.data());
      nul_ = decoded_ + (at - from);
      buf_.resize(at);
      at_eof_ = true;
    }
    decoded_ += added;
  } else {
    const std::string_view added(buf_.data() + from, buf_.size() - from);
    if (std::memchr(added.data(), 0, added.size()) != nullptr) unusable_ = true;
    if (!unusable_) check_utf8(added, at_eof_);
    if (unusable_) {
      at_eof_ = true;
      buf_.resize(from);
      return;
    }
    // CR LF and a lone CR become LF; a CR at the end of one read and an LF at the start
    // of the next are one line break.
    if (after_cr_ || std::memchr(added.data(), '\r', added.size()) != nullptr) {
      size_t w = from;
      for (size_t r = from; r < buf_.size(); ++r) {
        const char c = buf_[r];
        if (after_cr_ && c == '\n') {
          after_cr_ = false;
          continue;
        }
        after_cr_ = c == '\r';
        buf_[w++] = after_cr_ ? '\n' : c;
      }
      buf_.resize(w);
    }
  }
  if (skipping_) {
    const void* nl = std::memchr(buf_.data() + from, '\n', buf_.size() - from);
    const size_t line_end =
        nl ? static_cast<size_t>(static_cast<const char*>(nl) - buf_.data()) : buf_.size();
    search_cut(std::string_view(buf_).substr(from, line_end - from), nl != nullptr || at_eof_);
    if (nl == nullptr) {
      buf_.resize(from);
      return;
    }
    buf_.erase(from, line_end - from);
    skipping_ = false;
  }
  // The line still open at the end (the part before `from` holds no line break).
  const void* last = ::memrchr(buf_.data() + from, '\n', buf_.size() - from);
  const size_t open =
      last ? static_cast<size_t>(static_cast<const char*>(last) - buf_.data()) + 1 : start_;
  if (buf_.size() - open > kLineKeepLimit) {
    cut_open_line(open);
    buf_.resize(open + kLineKeepLimit);
    skipping_ = !at_eof_;
  }
}

// The line starting at buf_[open] has grown past the kept length: the kept part is
// searched with the byte after it (the engine, given the kept part alone, would take its
// end for the line's), and the search window starts with the end of the kept part and
// takes what was read beyond it.
void TextStream::cut_open_line(size_t open) {
  cut_line_ = open;
  cut_window_.clear();
  if (cut_regex_ == nullptr) return;
  const size_t kept_end = open + kLineKeepLimit;
  cut_matched_ = cut_regex_->matches_within(
      std::string_view(buf_).substr(open, kLineKeepLimit + 1), 0, kLineKeepLimit);
  cut_window_.assign(buf_, kept_end - kCutOverlap - 1, kCutOverlap + 1);
  search_cut(std::string_view(buf_).substr(kept_end), at_eof_);
}

// Takes `more` of the over-long line being dropped into its search window, searching
// each full window. A window's first byte is the one before the bytes searched, and
// while the line goes on its last byte waits for the next window, so that the anchors
// and word boundaries see the line's own bytes around what is searched.
void TextStream::search_cut(std::string_view more, bool line_ends) {
  if (cut_regex_ == nullptr) return;
  while (!cut_matched_) {
    const size_t room = kCutWindow + 1 - std::min(kCutWindow + 1, cut_window_.size());
    const size_t take = std::min(room, more.size());
    cut_window_.append(more.substr(0, take));
    more.remove_prefix(take);
    const bool last = line_ends && more.empty();
    if (!last && cut_window_.size() <= kCutWindow) break;
    const size_t end = last ? cut_window_.size() : cut_window_.size() - 1;
    cut_matched_ = cut_regex_->matches_within(cut_window_, 1, end);
    if (last) break;
    cut_window_.erase(0, cut_window_.size() - kCutOverlap - 1);
  }
  if (!line_ends) return;
  cut_lines_.push_back({cut_line_, cut_matched_});
  cut_matched_ = false;
  cut_window_.clear();
}

void matching_lines(const LineRegex& regex, const TextStream& text, std::string_view block,
                    const std::function<bool(size_t start, size_t end)>& on_line) {
  const std::vector<TextStream::CutLine>& cut = text.cut_lines();
  if (cut.empty()) {
    regex.matching_lines(block, on_line);
    return;
  }
  size_t next = 0;
  bool go = true;
  // The cut lines before `limit`, reported by their own verdict.
  auto cut_lines_before = [&](size_t limit) {
    for (; go && next < cut.size() && cut[next].start < limit; ++next) {
      if (!cut[next].matched) continue;
      const size_t start = cut[next].start;
      const void* nl = std::memchr(block.data() + start, '\n', block.size() - start);
      go = on_line(start, nl ? static_cast<size_t>(static_cast<const char*>(nl) - block.data())
                             : block.size());
    }
  };
  regex.matching_lines(block, [&](size_t start, size_t end) {
    cut_lines_before(start);
    if (!go) return false;
    // The engine's verdict on a cut line is on its kept part alone.
    if (next < cut.size() && cut[next].start == start) {
      cut_lines_before(start + 1);
      return go;
    }
    go = on_line(start, end);
    return go;
  });
  cut_lines_before(SIZE_MAX);
}

std::string_view uncut_prefix(const base::SecretMask* secrets, std::string_view text,
                              size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  const std::string_view prefix = text.substr(0, max_bytes);
  return secrets != nullptr ? prefix.substr(0, secrets->settled_prefix(prefix)) : prefix;
}

bool append_cut_line(std::string& out, std::string_view line, size_t max_bytes,
                     const base::SecretMask* secrets) {
  if (line.size() <= max_bytes) {
    out += line;
    return false;
  }
  const std::string_view shown =
      uncut_prefix(secrets, line, text::prefix_bytes(line, max_bytes).size());
  out += shown;
  fmt::format_to(std::back_inserter(out), fmt::runtime(kLineCutMarker), shown.size());
  return true;
}

bool StreamLineCursor::next(uint64_t& number, std::string_view& line) {
  while (pos_ >= block_.size()) {
    if (!text_.next(block_)) return false;
    pos_ = 0;
  }
  const void* nl = std::memchr(block_.data() + pos_, '\n', block_.size() - pos_);
  const size_t end =
      nl ? static_cast<size_t>(static_cast<const char*>(nl) - block_.data()) : block_.size();
  line = block_.substr(pos_, end - pos_);
  pos_ = end + 1;
  number = ++number_;
  return true;
}

}  // namespace vesk::tools
