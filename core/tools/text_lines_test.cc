#include "core/tools/text_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/tools/snapshot_text.h"

namespace vesk::tools {
namespace {

using Lines = std::vector<std::string>;

Lines cursor_lines(std::string_view text, LineBreaks breaks) {
  Lines out;
  LineCursor cursor(text, breaks);
  while (const auto line = cursor.next()) out.emplace_back(*line);
  return out;
}

// The line start offsets the scanner reports when the text arrives cut at `cut`.
std::vector<uint64_t> scanned_starts(std::string_view text, size_t cut) {
  std::vector<uint64_t> starts;
  LineStartScanner scanner;
  for (std::string_view piece : {text.substr(0, cut), text.substr(cut)}) {
    scanner.feed(piece, [&](uint64_t index, uint64_t offset) {
      EXPECT_EQ(index, starts.size());
      starts.push_back(offset);
      return true;
    });
  }
  return starts;
}

// The cursor, the scanner (the text cut anywhere) and the snapshot's splitter agree on
// the lines of texts with every kind of line break; only LF ends a line for resources.
TEST(TextLinesTest, LineBreaksAgreeWithTheSnapshotLines) {
  const std::string_view texts[] = {
      "",         "a",           "a\n",      "a\nb",     "\n\n",        "a\r\nb\r\n",
      "a\rb\rc",  "a\r\r\nb\n",  "\r",       "\r\n\r",   "a\rb\nc\rd",  "\xEF\xBB\xBFx\r\ny",
      "x\r\n\n",  "\rx\r\ny\rz", "a\n\rb\r", "\xEF\xBB\xBF",
  };
  for (std::string_view text : texts) {
    const Lines expected_lines = [&] {
      const auto split = split_normalized_lines(text);
      return Lines(split.begin(), split.end());
    }();
    EXPECT_EQ(cursor_lines(text, LineBreaks::Any), expected_lines) << text;
    EXPECT_EQ(count_lines(text), expected_lines.size()) << text;

    std::vector<uint64_t> starts;
    LineCursor cursor(text);
    while (cursor.next()) starts.push_back(cursor.line_start());
    for (size_t cut = 0; cut <= text.size(); ++cut) {
      // The scanner knows a byte-order mark only when its first piece holds it whole.
      if (text.starts_with("\xEF\xBB\xBF") && (cut == 1 || cut == 2)) continue;
      EXPECT_EQ(scanned_starts(text, cut), starts) << text << " cut at " << cut;
    }
  }
  EXPECT_EQ(cursor_lines("a\rb\r\nc\n", LineBreaks::LfOnly), (Lines{"a\rb\r", "c"}));
}

// A text whose lines end with lone CRs only (no LF anywhere) is split in one pass: four
// MiB of them, the most Read takes whole, is done at once rather than in minutes.
TEST(TextLinesTest, LoneCarriageReturnsAreScannedOnce) {
  std::string text;
  for (int i = 0; i < 2 << 20; ++i) text += "x\r";
  EXPECT_EQ(count_lines(text), uint64_t{2} << 20);
  LineStartScanner scanner;
  scanner.feed(text, [](uint64_t, uint64_t) { return true; });
  EXPECT_EQ(scanner.lines(), uint64_t{2} << 20);
}

}  // namespace
}  // namespace vesk::tools
