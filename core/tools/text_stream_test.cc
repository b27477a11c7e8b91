#include "core/tools/text_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/base/redact.h"
#include "core/tools/text_lines.h"

namespace vesk::tools {
namespace {

using Lines = std::vector<std::string>;

// Every line the stream hands out, and whether every block ended at a line end.
Lines lines_of(TextStream& s) {
  Lines out;
  StreamLineCursor cursor(s);
  uint64_t n = 0;
  std::string_view line;
  while (cursor.next(n, line)) {
    EXPECT_EQ(n, out.size() + 1);
    out.emplace_back(line);
  }
  return out;
}

Lines lines_of(std::string_view text, TextMode mode) {
  TextStream s(text, mode);
  return lines_of(s);
}

// The stream's cursor and the in-memory one (both headers in one program, as grep
// and read use them) agree on the lines of a text with line feeds only.
TEST(TextStreamTest, StreamCursorSplitsAsTheTextCursor) {
  for (std::string_view text : {"", "a", "a\n", "a\n\nb", "\n\n", "one\ntwo\nthree\n"}) {
    Lines expected;
    LineCursor cursor(text, LineBreaks::LfOnly);
    while (auto line = cursor.next()) expected.emplace_back(*line);
    EXPECT_EQ(lines_of(text, TextMode::Grep), expected) << text;
  }
}

// The first read of a text takes this many bytes; later ones take less.
constexpr size_t kFirstRead = size_t{1} << 20;

TEST(TextStreamTest, GrepModeDecodesAndEndsAtTheFirstNul) {
  EXPECT_EQ(lines_of("\xEF\xBB\xBFhi\nthere", TextMode::Grep), (Lines{"hi", "there"}));
  EXPECT_EQ(lines_of(std::string("\xFF\xFEh\0i\0\n\0", 8), TextMode::Grep), Lines{"hi"});
  EXPECT_EQ(lines_of(std::string("\xFE\xFF\0h\xD8\x3D\xDE\x00", 8), TextMode::Grep),
            Lines{"h\xF0\x9F\x98\x80"});
  // A lone surrogate and an odd last byte become U+FFFD.
  EXPECT_EQ(lines_of(std::string("\xFF\xFE\x00\xD8x", 5), TextMode::Grep),
            Lines{"\xEF\xBF\xBD\xEF\xBF\xBD"});
  EXPECT_EQ(lines_of("a\r\nb\rc\n", TextMode::Grep), (Lines{"a\r", "b\rc"}));

  TextStream bin(std::string_view("ab\ncd\0ef\ngh", 11), TextMode::Grep);
  EXPECT_EQ(lines_of(bin), (Lines{"ab", "cd"}));
  EXPECT_EQ(bin.nul_offset(), 5u);
  TextStream plain("plain", TextMode::Grep);
  EXPECT_EQ(lines_of(plain), Lines{"plain"});
  EXPECT_FALSE(plain.nul_offset());
  EXPECT_EQ(lines_of("", TextMode::Grep), Lines{});
  EXPECT_EQ(lines_of("\n", TextMode::Grep), Lines{""});
}

TEST(TextStreamTest, HashlineModeNormalisesAndRefusesBinaryOrInvalidText) {
  EXPECT_EQ(lines_of("\xEF\xBB\xBF"
                     "a\r\nb\rc\n\n",
                     TextMode::Hashline),
            (Lines{"a", "b", "c", ""}));
  const struct {
    std::string text;
    bool unusable;
  } cases[] = {
      {"caf\xC3\xA9\n", false},
      {"caf\xE9\n", true},                  // Latin-1
      {"ok\n\xC3", true},                   // cut sequence at the end
      {std::string("a\nb\0c\n", 6), true},  // NUL
      {"\xFF\xFEh\0", true},                // UTF-16 is not read as such here
  };
  for (const auto& c : cases) {
    TextStream s(c.text, TextMode::Hashline);
    lines_of(s);
    EXPECT_EQ(s.unusable(), c.unusable) << c.text;
  }
}

// What falls on a read boundary: a UTF-16 surrogate pair, a CR LF, a UTF-8 sequence.
TEST(TextStreamTest, ReadBoundariesSplitNothing) {
  {
    std::string text = "\xFF\xFE";
    text.append(kFirstRead - 4, 'a');  // 'a' then 0: the units run up to the boundary
    for (size_t i = 2; i < text.size(); i += 2) text[i + 1] = '\0';
    text += std::string("\x3D\xD8\x00\xDE\n\x00", 6);  // the pair straddles it
    TextStream s(text, TextMode::Grep);
    const Lines got = lines_of(s);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].ends_with("a\xF0\x9F\x98\x80")) << got[0].substr(got[0].size() - 8);
  }
  {
    std::string text(kFirstRead - 1, 'x');
    text += "\r\ny\n";
    EXPECT_EQ(lines_of(text, TextMode::Hashline), (Lines{std::string(kFirstRead - 1, 'x'), "y"}));
  }
  {
    std::string text(kFirstRead - 1, 'x');
    text += "\xC3\xA9\n";
    TextStream s(text, TextMode::Hashline);
    EXPECT_EQ(lines_of(s).size(), 1u);
    EXPECT_FALSE(s.unusable());
  }
}

// A line longer than the bound is kept by its first bytes; the lines after it are whole
// and numbered on.
TEST(TextStreamTest, AnOverLongLineIsKeptByItsFirstBytes) {
  std::string text = "first\n";
  text.append(kLineKeepLimit + 3 * kFirstRead, 'z');
  text += "\nlast\n";
  for (TextMode mode : {TextMode::Grep, TextMode::Hashline}) {
    TextStream s(text, mode);
    size_t largest = 0;
    Lines got;
    StreamLineCursor cursor(s);
    uint64_t n = 0;
    std::string_view line;
    while (cursor.next(n, line)) {
      largest = std::max(largest, line.size());
      got.emplace_back(line.substr(0, 5));
    }
    EXPECT_EQ(got, (Lines{"first", "zzzzz", "last"}));
    EXPECT_EQ(largest, kLineKeepLimit);
  }
}

// A text cut anywhere before it is masked keeps each secret whole or drops it: the mask
// of what the cut keeps never shows a part of one, and the cut line says how much it kept.
TEST(TextStreamTest, ACutLeavesNoPartOfASecret) {
  const std::string key = "sk-0123456789";
  const base::SecretMask mask({key});
  const std::string text = "a " + key + " b " + key + key + " c";
  for (size_t cut = 0; cut <= text.size() + 1; ++cut) {
    const std::string_view kept = uncut_prefix(&mask, text, cut);
    ASSERT_TRUE(text.starts_with(kept)) << cut;
    const std::string shown = mask.mask(kept);
    for (size_t n = 4; n <= key.size(); ++n) {
      ASSERT_EQ(shown.find(key.substr(0, n)), std::string::npos) << cut << " " << n;
    }
    // Only what may begin the secret is dropped.
    ASSERT_LT(std::min(cut, text.size()) - kept.size(), key.size()) << cut;
  }
  EXPECT_EQ(uncut_prefix(&mask, "x sk-0123456789 y", 9), "x ");
  EXPECT_EQ(uncut_prefix(&mask, "x sk-0123456789 y", 15), "x sk-0123456789");
  EXPECT_EQ(uncut_prefix(nullptr, "x sk-0123456789 y", 9), "x sk-0123");

  std::string row;
  EXPECT_TRUE(append_cut_line(row, "x sk-0123456789 y", 9, &mask));
  EXPECT_EQ(row, "x \u2026 [line cut after 2 bytes]");
  row.clear();
  EXPECT_TRUE(append_cut_line(row, "x sk-0123456789 y", 9, nullptr));
  EXPECT_EQ(row, "x sk-0123\u2026 [line cut after 9 bytes]");
}

// A file whose reads come back short before its end (here a /proc file, which gives a
// page or so per read) is read to its end, not taken as ending after the first read.
TEST(TextStreamTest, ShortReadsAreNotTheEnd) {
  const int fd = ::open("/proc/self/smaps", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string buffer;
  TextStream s(fd, TextMode::Grep, buffer);
  const Lines lines = lines_of(s);
  ::close(fd);
  // Every mapping has a VmFlags line, the last of its block: the last line read is one.
  ASSERT_GT(lines.size(), 100u);
  EXPECT_TRUE(lines.back().starts_with("VmFlags:")) << lines.back();
  EXPECT_GT(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("VmFlags:"); }),
            5);
}

TEST(TextStreamTest, RewindStartsAgain) {
  TextStream s(std::string_view("a\nb\0c", 5), TextMode::Grep);
  EXPECT_EQ(lines_of(s), (Lines{"a", "b"}));
  s.rewind();
  EXPECT_EQ(lines_of(s), (Lines{"a", "b"}));
  EXPECT_EQ(s.nul_offset(), 3u);
}

}  // namespace
}  // namespace vesk::tools
