// A file's text read in bounded pieces and handed out as blocks of whole lines, for the
// content searches: memory stays bounded whatever the size of the file or its lines.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/redact.h"
#include "core/cancel.h"
#include "core/tools/line_regex.h"

namespace vesk::tools {

// How the bytes become the searched text.
enum class TextMode : uint8_t {
  // grep-style: a leading byte-order mark selects the encoding (UTF-8 dropped, UTF-16
  // converted to UTF-8); the text ends at its first NUL byte.
  Grep,
  // Hashline: a leading UTF-8 byte-order mark dropped, CR LF and a lone CR read as LF; a
  // NUL byte or invalid UTF-8 anywhere makes the text unusable.
  Hashline,
};

// A line longer than this is kept (and shown) by its first this many bytes; the rest of
// it is read and dropped, searched on the way when the stream is given a pattern.
inline constexpr size_t kLineKeepLimit = size_t{4} << 20;
// The rest of an over-long line is searched in windows of this many bytes, each
// starting with the last kCutOverlap bytes of the one before, so that a match of up to
// that length is found wherever it lies.
inline constexpr size_t kCutWindow = size_t{4} << 20;
inline constexpr size_t kCutOverlap = size_t{1} << 20;

// A line too long to show is shown by its first bytes (whole characters) followed by
// this marker with their number, by the search tools and by Read alike.
inline constexpr std::string_view kLineCutMarker = "\u2026 [line cut after {} bytes]";

// The longest prefix of `text` of at most `max_bytes` bytes that ends in no part of one
// of `secrets` (none when null), for a text cut before it is masked (a line cut for a
// view): the cut keeps each secret whole, for the mask to find, or drops it. An end that
// may begin a secret is dropped, as SecretMask::settled_prefix holds it back.
std::string_view uncut_prefix(const base::SecretMask* secrets, std::string_view text,
                              size_t max_bytes);

// Appends `line`, or, when it is longer than `max_bytes`, its longest prefix of at most
// `max_bytes` bytes ending on a character boundary and in no part of one of `secrets`
// (uncut_prefix) followed by kLineCutMarker. Returns whether it was cut.
bool append_cut_line(std::string& out, std::string_view line, size_t max_bytes,
                     const base::SecretMask* secrets);

// When to give up reading: the call's token is cancelled, or the search was stopped.
struct StopCheck {
  const CancelToken* cancel = nullptr;
  const std::atomic<bool>* stopped = nullptr;
  bool operator()() const {
    return (cancel && cancel->is_cancelled()) ||
           (stopped && stopped->load(std::memory_order_relaxed));
  }
};

class TextStream {
 public:
  // Reads the open descriptor `fd` (kept by the caller) from offset 0, into `buffer`
  // (whose capacity is reused from file to file).
  TextStream(int fd, TextMode mode, std::string& buffer, StopCheck stop = {});
  // Reads `text`, which must outlive the stream.
  TextStream(std::string_view text, TextMode mode);
  TextStream(const TextStream&) = delete;
  TextStream& operator=(const TextStream&) = delete;

  // The next block of whole lines, each ending with "\n" except possibly the last line
  // of the text. A final "\n" ends the last line and starts none. False at the end of
  // the text, after a read error, a stop, or (Hashline) once the text proved unusable.
  // The block stays valid until the next call.
  bool next(std::string_view& block);

  // Starts again from the beginning of the source.
  void rewind();

  // Searches each over-long line whole for `regex` (which must outlive the stream): the
  // kept part with the byte after it, and the dropped rest as it streams.
  void search_cut_lines(const LineRegex& regex) { cut_regex_ = &regex; }
  // An over-long line of the last block handed out: its start within the block, and
  // whether the whole line held a match.
  struct CutLine {
    size_t start = 0;
    bool matched = false;
  };
  // The over-long lines of the last block handed out, in order (when a pattern is set).
  const std::vector<CutLine>& cut_lines() const { return block_cut_lines_; }

  // Grep: the offset in the decoded text of the NUL byte that ended it.
  std::optional<uint64_t> nul_offset() const { return nul_; }
  // Hashline: the text held a NUL byte or invalid UTF-8.
  bool unusable() const { return unusable_; }
  // A read failed or the stop check fired before the end.
  bool incomplete() const { return incomplete_; }
  // The last block handed out was the last of the text (known without another read).
  bool exhausted() const { return at_eof_ && start_ >= buf_.size(); }

 private:
  enum class Encoding : uint8_t { Utf8, Utf16Le, Utf16Be };
  void reset();
  void fill();
  size_t read_source(char* dst, size_t want);
  size_t read_into(std::string& into, size_t want);
  void take_new_text(size_t from);
  void append_utf16(bool at_end);
  void check_utf8(std::string_view bytes, bool at_end);
  void cut_open_line(size_t open);
  void search_cut(std::string_view more, bool line_ends);

  int fd_ = -1;
  std::string_view memory_;
  size_t memory_pos_ = 0;
  uint64_t fd_pos_ = 0;
  TextMode mode_;
  StopCheck stop_;
  std::string own_;
  std::string& buf_;  // the decoded text; [start_, size) not yet handed out
  size_t start_ = 0;
  bool first_read_ = true;
  Encoding encoding_ = Encoding::Utf8;
  std::string raw_;         // UTF-16 bytes not yet converted
  std::string utf8_carry_;  // an incomplete UTF-8 sequence at the end of the last read
  bool at_eof_ = false;
  bool skipping_ = false;  // dropping the rest of an over-long line
  // The over-long line being dropped: where it starts in buf_, the bytes of it not yet
  // searched (after one byte before them and the overlap), and whether it matched.
  const LineRegex* cut_regex_ = nullptr;
  size_t cut_line_ = 0;
  std::string cut_window_;
  bool cut_matched_ = false;
  std::vector<CutLine> cut_lines_;        // cut lines by their starts in buf_
  std::vector<CutLine> block_cut_lines_;  // those of the last block, within it
  bool after_cr_ = false;  // Hashline: the last byte read was a CR
  uint64_t decoded_ = 0;   // decoded bytes so far
  std::optional<uint64_t> nul_;
  bool unusable_ = false;
  bool incomplete_ = false;
};

// LineRegex::matching_lines over a block of `text`, where an over-long line (when the
// stream searches them) matches as its whole line does, not as the part kept of it.
void matching_lines(const LineRegex& regex, const TextStream& text, std::string_view block,
                    const std::function<bool(size_t start, size_t end)>& on_line);

// The lines of a stream one at a time, numbered from 1.
class StreamLineCursor {
 public:
  explicit StreamLineCursor(TextStream& text) : text_(text) {}
  // The next line without its "\n"; false at the end. The view stays valid until the
  // next call.
  bool next(uint64_t& number, std::string_view& line);

 private:
  TextStream& text_;
  std::string_view block_;
  size_t pos_ = 0;
  uint64_t number_ = 0;
};

}  // namespace vesk::tools
