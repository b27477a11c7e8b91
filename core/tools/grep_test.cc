#include "core/tools/grep.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "tests/support/files.h"
#include "tests/support/results.h"
#include "tests/support/temp_dir.h"

namespace vesk::tools {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_file;

LineRegex regex(std::string_view pattern) {
  auto r = LineRegex::compile(pattern);
  EXPECT_TRUE(r) << pattern;
  return test_support::value_of(std::move(r));
}

// A tree of files for the tree searches.
void make_tree(const fs::path& r, const std::map<std::string, std::string>& files) {
  for (const auto& [name, content] : files) write_file(r / name, content);
}

// A sparse file of `size` bytes holding `head` at its start (the rest reads as NUL).
void sparse_file(const fs::path& path, std::string_view head, off_t size) {
  write_file(path, head);
  ASSERT_EQ(::truncate(path.c_str(), size), 0) << path;
}

constexpr off_t kEightTebibytes = off_t{8} << 40;

LocalSearch local(const fs::path& root, const LineRegex& re) {
  LocalSearch s;
  s.root = root.string();
  s.regex = &re;
  s.threads = 4;
  return s;
}

std::string grep_text(const LocalSearch& s) {
  auto out = grep_local(s);
  return out ? *out : "failed: " + out.error().message();
}

TEST(GrepLocalTest, PrintsInWalkOrderWithNotices) {
  TempDir t;
  const fs::path r = t.path();
  std::map<std::string, std::string> files;
  for (int i = 0; i < 40; ++i)
    files[fmt::format("d{:02}/f.txt", i)] = fmt::format("x\nhit {}\n", i);
  files["a.bin"] = std::string("hit\0", 4);
  files[".hidden"] = "hit";
  make_tree(r, files);
  const LineRegex re = regex("hit");
  LocalSearch s = local(r, re);
  const std::string p = r.string();

  std::string want = fmt::format(
      "{}/a.bin:1:hit\n{}/a.bin: WARNING: stopped searching binary file after match (found "
      "\"\\0\" byte around offset 3)\n",
      p, p);
  for (int i = 0; i < 40; ++i) want += fmt::format("{}/d{:02}/f.txt:2:hit {}\n", p, i, i);
  EXPECT_EQ(grep_text(s), want);
  s.threads = 1;
  EXPECT_EQ(grep_text(s), want);
  s.threads = 4;

  s.max_results = 3;
  EXPECT_EQ(grep_text(s), fmt::format("{0}/a.bin:1:hit\n{0}/a.bin: WARNING: stopped searching "
                                      "binary file after match (found \"\\0\" byte around "
                                      "offset 3)\n{0}/d00/f.txt:2:hit 0\n{0}/d01/f.txt:2:hit "
                                      "1\n... truncated at 3 results",
                                      p));
  s.max_results = 1000;
  s.max_files = 2;
  s.context = 1;
  EXPECT_EQ(grep_text(s),
            fmt::format("{0}/a.bin:1:hit\n{0}/a.bin: WARNING: stopped searching binary file "
                        "after match (found \"\\0\" byte around offset 3)\n--\n{0}/d00/f.txt-1-x\n"
                        "{0}/d00/f.txt:2:hit 0\n... search truncated: scanned first 2 files; "
                        "results may be incomplete",
                        p));

  auto glob = OverrideGlob::compile("d1*/*.txt");
  ASSERT_TRUE(glob);
  s = local(r, re);
  s.glob = &*glob;
  EXPECT_EQ(grep_text(s).substr(0, p.size() + 17), p + "/d10/f.txt:2:hit ");

  s = local(r / "missing", re);
  EXPECT_EQ(grep_text(s), "... skipped 1 paths due to traversal errors");
  s = local(r / "d07/f.txt", re);
  EXPECT_EQ(grep_text(s), p + "/d07/f.txt:2:hit 7\n");

  // A cancelled call stops walking at once.
  CancelToken token;
  token.cancel();
  s = local(r, re);
  s.cancel = &token;
  EXPECT_EQ(grep_text(s), "");
}

TEST(GrepLocalTest, ReadsRegularFilesOnly) {
  // A path that became a pipe after the walk listed it is passed over, not waited on.
  TempDir t;
  const fs::path fifo = t.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const LineRegex re = regex("x");
  const GrepLines lines = grep_file(local(t.path(), re), fifo.string(), 10);
  EXPECT_EQ(lines.text, "");
  EXPECT_EQ(lines.matches, 0u);
  // A link is followed only when asked (a root given as a link).
  write_file(t.path() / "target", "x\n");
  fs::create_symlink(t.path() / "target", t.path() / "link");
  const std::string link = (t.path() / "link").string();
  EXPECT_EQ(grep_file(local(t.path(), re), link, 10).text, "");
  EXPECT_EQ(grep_file(local(t.path(), re), link, 10, true).text, link + ":1:x\n");
}

TEST(GrepLocalTest, OutputCapCutsAtExactlyTheCap) {
  TempDir t;
  // The cut falls inside "\xc3\xa9", whose first byte turns into U+FFFD.
  const std::string path = (t.path() / "big.txt").string();
  write_file(path,
             std::string(99999 - path.size() - 3, 'a') + "\xc3\xa9" + std::string(50, 'b') + "\n");
  const LineRegex re = regex("a");
  LocalSearch s = local(t.path(), re);
  s.line_limit = SIZE_MAX;  // the one line is shown whole up to the cap
  std::string out = grep_text(s);
  const std::string tail = "\n... truncated: output > 100000 bytes";
  ASSERT_TRUE(out.ends_with(tail));
  const std::string body = out.substr(0, out.size() - tail.size());
  EXPECT_EQ(body.size(), 99999u + 3);
  EXPECT_TRUE(body.starts_with(path + ":1:aaa"));
  EXPECT_TRUE(body.ends_with("aaa\xef\xbf\xbd"));
}

// Files of any size are searched in bounded memory: an 8 TiB hole reads as NUL bytes and
// ends its file at once, a text before a hole is searched up to it.
TEST(GrepLocalTest, HugeSparseFilesEndAtTheirFirstNul) {
  TempDir t;
  const fs::path r = t.path();
  sparse_file(r / "a_hole.bin", "", kEightTebibytes);
  sparse_file(r / "b_text_then_hole.txt", "needle one\n", kEightTebibytes);
  write_file(r / "c.txt", "a needle\n");
  const LineRegex re = regex("needle");
  const std::string p = r.string();
  EXPECT_EQ(grep_text(local(r, re)),
            fmt::format("{0}/b_text_then_hole.txt:1:needle one\n{0}/b_text_then_hole.txt: "
                        "WARNING: stopped searching binary file after match (found \"\\0\" byte "
                        "around offset 11)\n{0}/c.txt:1:a needle\n",
                        p));

  HashlineSearch h;
  h.cwd = p;
  h.record = [](const std::string&, std::string_view, const std::vector<uint64_t>&) {
    return std::string("AB12");
  };
  auto hashline = grep_local_hashline(local(r, re), h);
  ASSERT_TRUE(hashline) << hashline.error().message();
  EXPECT_EQ(*hashline, "[c.txt#AB12]\n1:a needle");
}

TEST(GrepHashlineTest, GroupsRecordShownLinesAndTruncate) {
  TempDir t;
  const fs::path r = t.path();
  make_tree(r, {{"a.txt", "l1\nhit2\nl3\nl4\nhit5\nl6\nl7\n"},
                {"b.txt", "hit\r\nx\r\n"},
                {"bin.dat", std::string("hit\0", 4)},
                {"latin.txt", "hit \xe9\n"},
                {"c.txt", "hit c1\nhit c2\n"}});
  const LineRegex re = regex("hit");
  std::vector<std::pair<std::string, std::vector<uint64_t>>> recorded;
  HashlineSearch h;
  h.cwd = r.string();
  h.record = [&](const std::string& path, std::string_view, const std::vector<uint64_t>& shown) {
    recorded.emplace_back(fs::path(path).filename().string(), shown);
    return std::string("AB12");
  };
  auto run = [&](const LocalSearch& s) {
    auto out = grep_local_hashline(s, h);
    return out ? *out : "failed: " + out.error().message();
  };
  LocalSearch s = local(r, re);
  s.context = 1;
  EXPECT_EQ(run(s),
            "[a.txt#AB12]\n1:l1\n2:hit2\n3:l3\n4:l4\n5:hit5\n6:l6\n--\n[b.txt#AB12]\n1:hit\n2:x\n"
            "--\n[c.txt#AB12]\n1:hit c1\n2:hit c2");
  using Rec = std::vector<std::pair<std::string, std::vector<uint64_t>>>;
  EXPECT_EQ(recorded, (Rec{{"a.txt", {1, 2, 3, 4, 5, 6}}, {"b.txt", {1, 2}}, {"c.txt", {1, 2}}}));

  recorded.clear();
  s.context = 0;
  s.max_results = 1;
  EXPECT_EQ(run(s),
            "[a.txt#AB12]\n2:hit2\n... truncated: additional matches were not shown and are not "
            "marked seen");
  EXPECT_EQ(recorded, (Rec{{"a.txt", {2}}}));

  // Rows past the tool-result limit are cut, and the search ends there. The notice fits
  // in the limit with the rows, so the result is never cut after the rows were recorded
  // as seen: every recorded row is in the output.
  s.max_results = 1000;
  const std::string notice =
      "... truncated: additional matches were not shown and are not marked seen";
  for (size_t limit : {notice.size() + 20, notice.size() + 40, notice.size() + 60}) {
    recorded.clear();
    h.result_limit = limit;
    const std::string out = run(s);
    EXPECT_LE(out.size(), limit) << out;
    EXPECT_TRUE(out.ends_with(notice)) << out;
    EXPECT_FALSE(recorded.empty()) << limit;
    for (const auto& [file, rows] : recorded) {
      const size_t group = out.find("[" + file + "#AB12]");
      ASSERT_NE(group, std::string::npos) << out;
      for (uint64_t row : rows) {
        EXPECT_NE(out.find(fmt::format("\n{}:", row), group), std::string::npos) << out;
      }
    }
  }
  recorded.clear();
  h.result_limit = 20;  // not even the notice fits: nothing is shown or recorded
  EXPECT_EQ(run(s), notice);
  EXPECT_TRUE(recorded.empty());
  h.result_limit = kSearchOutputCap;
}

// An empty line at the end of a file is the last real line; after the final "\n" there
// is none to match or mark.
TEST(GrepHashlineTest, NoLineAfterTheFinalNewline) {
  TempDir t;
  make_tree(t.path(), {{"a.txt", "x\ny\n"}, {"b.txt", "x\n\n"}, {"c.txt", "x\r\n\r\n"}});
  std::vector<std::pair<std::string, std::vector<uint64_t>>> recorded;
  HashlineSearch h;
  h.cwd = t.path().string();
  h.record = [&](const std::string& path, std::string_view, const std::vector<uint64_t>& shown) {
    recorded.emplace_back(fs::path(path).filename().string(), shown);
    return std::string("AB12");
  };
  const LineRegex re = regex("^\\s*$");
  auto out = grep_local_hashline(local(t.path(), re), h);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "[b.txt#AB12]\n2:\n--\n[c.txt#AB12]\n2:");
  using Rec = std::vector<std::pair<std::string, std::vector<uint64_t>>>;
  EXPECT_EQ(recorded, (Rec{{"b.txt", {2}}, {"c.txt", {2}}}));
}

// Files whose line breaks are rewritten (CR LF, a lone CR, a byte-order mark) are shown
// by the lines of the rewritten text, however long it is.
TEST(GrepHashlineTest, RowsOfRewrittenLineBreaks) {
  TempDir t;
  make_tree(t.path(), {{"a.txt", "hit one\r\nsecond line\rthird\r\n\r\nhit five\r"},
                       {"b.txt", "\xEF\xBB\xBFhit after the mark\nnext line here\n"}});
  HashlineSearch h;
  h.cwd = t.path().string();
  h.record = [](const std::string&, std::string_view, const std::vector<uint64_t>&) {
    return std::string("AB12");
  };
  const LineRegex re = regex("^hit");
  LocalSearch s = local(t.path(), re);
  s.context = 1;
  auto out = grep_local_hashline(s, h);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out,
            "[a.txt#AB12]\n1:hit one\n2:second line\n4:\n5:hit five\n--\n[b.txt#AB12]\n1:hit "
            "after the mark\n2:next line here");
}

// Files above the snapshot limit are streamed: rows with the path, no header, nothing
// recorded; one with a NUL byte or invalid UTF-8 anywhere is passed over.
TEST(GrepHashlineTest, LargeFilesAreStreamedAsRows) {
  TempDir t;
  const fs::path r = t.path();
  std::string late_nul = "hit early\n" + std::string(3 << 20, 'x') + std::string("\n\0", 2);
  std::string late_latin = "hit early\n" + std::string(3 << 20, 'x') + "\n\xe9\n";
  std::string long_text;
  for (int i = 1; long_text.size() < (size_t{3} << 20); ++i)
    long_text += fmt::format("line {:07}\n", i);
  const size_t lines = static_cast<size_t>(std::count(long_text.begin(), long_text.end(), '\n'));
  long_text += "hit\r\nend";
  make_tree(r, {{"a.txt", "hit a1\r\nb\r\nhit a3\n"},
                {"late_nul.txt", late_nul},
                {"late_latin.txt", late_latin},
                {"long.txt", long_text}});
  const LineRegex re = regex("^hit");
  HashlineSearch h;
  h.cwd = r.string();
  h.snapshot_limit = 5;
  bool recorded = false;
  h.record = [&](const std::string&, std::string_view, const std::vector<uint64_t>&) {
    recorded = true;
    return std::string("AB12");
  };
  LocalSearch s = local(r, re);
  s.context = 1;
  auto out = grep_local_hashline(s, h);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, fmt::format("a.txt:1:hit a1\na.txt:2:b\na.txt:3:hit a3\n--\nlong.txt:{}:line "
                              "{:07}\nlong.txt:{}:hit\nlong.txt:{}:end",
                              lines, lines, lines + 1, lines + 2));
  EXPECT_FALSE(recorded);
}

// The rows of a file above the snapshot limit keep to the tool-result limit with the
// notice, as a shown group does: a longer result would be cut in the middle by the
// result shaping, after the rows of the files before it were recorded as seen.
TEST(GrepHashlineTest, StreamedRowsLeaveRoomForTheNotice) {
  TempDir t;
  std::string big;
  for (int i = 1; i <= 4000; ++i) big += fmt::format("hit {:05} of the streamed rows\n", i);
  std::string small;
  for (int i = 1; i <= 20; ++i) small += fmt::format("hit {:02} of the snapshot\n", i);
  make_tree(t.path(), {{"a.txt", small}, {"b.txt", big}});
  const LineRegex re = regex("^hit");
  std::vector<uint64_t> recorded;
  HashlineSearch h;
  h.cwd = t.path().string();
  h.snapshot_limit = small.size();
  h.record = [&](const std::string&, std::string_view, const std::vector<uint64_t>& shown) {
    recorded = shown;
    return std::string("AB12");
  };
  LocalSearch s = local(t.path(), re);
  s.max_results = 10000;
  const std::string notice =
      "\n... truncated: additional matches were not shown and are not marked seen";
  for (size_t limit : {kSearchOutputCap, size_t{5000}}) {
    SCOPED_TRACE(limit);
    h.result_limit = limit;
    auto out = grep_local_hashline(s, h);
    ASSERT_TRUE(out);
    EXPECT_LE(out->size(), limit);
    EXPECT_TRUE(out->ends_with(" of the streamed rows" + notice))
        << out->substr(out->size() - 200);
    EXPECT_EQ(recorded.size(), 20u);
    EXPECT_NE(out->find("[a.txt#AB12]\n1:hit 01 of the snapshot\n"), std::string::npos);
    EXPECT_NE(out->find("\n--\nb.txt:1:hit 00001 of the streamed rows\n"), std::string::npos);
  }
}

// A row is shown whole up to the row limit and recorded as seen; a longer one is cut on
// a character boundary and is no anchor.
TEST(GrepHashlineTest, RowsPastTheRowLimitAreCutAndNotSeen) {
  TempDir t;
  const size_t max = search_row_bytes(kSearchOutputCap);
  const std::string whole = "hit" + std::string(max - 3, 'x');
  const std::string over = "hit" + std::string(max - 2, 'x');
  const std::string split = "hit" + std::string(max - 4, 'x') + "\xc3\xa9";  // é on the cut
  make_tree(t.path(), {{"a.txt", whole + "\n" + over + "\n" + split + "\nhit short\n"}});
  std::vector<uint64_t> recorded;
  HashlineSearch h;
  h.cwd = t.path().string();
  h.record = [&](const std::string&, std::string_view, const std::vector<uint64_t>& shown) {
    recorded = shown;
    return std::string("AB12");
  };
  const LineRegex re = regex("^hit");
  auto out = grep_local_hashline(local(t.path(), re), h);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, fmt::format("[a.txt#AB12]\n1:{}\n2:{}\u2026 [line cut after {} bytes]\n3:{}"
                              "\u2026 [line cut after {} bytes]\n4:hit short",
                              whole, over.substr(0, max), max, split.substr(0, max - 1), max - 1));
  EXPECT_EQ(recorded, (std::vector<uint64_t>{1, 4}));
}

}  // namespace
}  // namespace vesk::tools
