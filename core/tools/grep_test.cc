#include "core/tools/grep.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace vesk::tools {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_file;

LineRegex regex(std::string_view pattern) {
  auto r = LineRegex::compile(pattern);
  EXPECT_TRUE(r) << pattern;
  return std::move(*r);
}

std::vector<std::string> lines_matching(std::string_view pattern, std::string_view text) {
  std::vector<std::string> out;
  regex(pattern).matching_lines(text, [&](size_t s, size_t e) {
    out.emplace_back(text.substr(s, e - s));
    return true;
  });
  return out;
}

using Lines = std::vector<std::string>;

TEST(LineRegexTest, MatchesLineByLine) {
  const struct {
    const char* pattern;
    const char* text;
    Lines want;
  } cases[] = {
      {"b", "abc\nxyz\nb", {"abc", "b"}},
      {"^b", "ab\nbc\n", {"bc"}},
      {"a$", "xa\nab\na", {"xa", "a"}},
      {"a$", "a\r\nb", {}},                // "\r" belongs to the line
      {"a\\sb", "a\nb\na b", {"a b"}},     // a match never spans lines
      {"[^x]+y", "ab\ncy\n", {"cy"}},      // a candidate that spans is checked per line
      {"x*", "a\n\nb\n", {"a", "", "b"}},  // no line after the final "\n"
      {"\\bfoo\\b", "foo\nfoobar\n(foo)", {"foo", "(foo)"}},
      {"(?i)HELLO", "hello\nHeLLo\nhelo", {"hello", "HeLLo"}},
      {"caf\\pL", "caf\xc3\xa9\ncafe", {"caf\xc3\xa9", "cafe"}},
      {"\\w+\xc3\xa9", "caf\xc3\xa9", {"caf\xc3\xa9"}},
      {"\\n", "a\nb", {}},
      {"a\nb", "a\nb", {}},
      // Patterns searched through their leading literals.
      {"std::vector<",
       "x std::vector<int>\nvector<\nstd::vector<",
       {"x std::vector<int>", "std::vector<"}},
      {"fn\\w+\\(|struct \\w+_t",
       "ifndef X\nfnord(\nstruct a_t;\nstruct b;\n",
       {"fnord(", "struct a_t;"}},
      {"colou?r", "color\ncolour\ncolr", {"color", "colour"}},
      {"ab*c", "ac\nabbc\nab", {"ac", "abbc"}},
      {"a\\.b|^x\\(", "a.b\naxb\nx(\n x(", {"a.b", "x("}},
      {"caf\xc3\xa9?s", "cafs\ncaf\xc3\xa9s\ncafe", {"cafs", "caf\xc3\xa9s"}},
      {"x{0,2}y", "y\nxxy\nz", {"y", "xxy"}},
      {"(?i)ab|cd", "AB\ncD", {"AB", "cD"}},
      {"a|b$", "ba\nb\nc", {"ba", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(lines_matching(c.pattern, c.text), c.want) << c.pattern;

  auto bad = LineRegex::compile("a(b");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "missing ): a(b");
  EXPECT_FALSE(LineRegex::compile("(?=x)"));  // no look-around
}

TEST(GrepLinesTest, DecodesByteOrderMarksAndCutsAtNul) {
  EXPECT_EQ(decode_for_search("\xEF\xBB\xBFhi").data, "hi");
  EXPECT_EQ(decode_for_search(std::string("\xFF\xFEh\0i\0", 6)).data, "hi");
  EXPECT_EQ(decode_for_search(std::string("\xFE\xFF\0h\xD8\x3D\xDE\x00", 8)).data,
            "h\xF0\x9F\x98\x80");
  SearchText bin = decode_for_search(std::string("ab\ncd\0ef", 8));
  EXPECT_EQ(bin.data, "ab\ncd");
  EXPECT_EQ(bin.nul_offset, 5u);
  EXPECT_FALSE(decode_for_search("plain").nul_offset);
}

TEST(GrepLinesTest, ContextGroupsLimitAndBinaryWarning) {
  const std::string text = "m1\nx\nx\nx\nx\nm6\nm7\nx\nx\nm10\nx\n";
  const LineRegex m = regex("^m");
  auto run = [&](size_t context, size_t max) {
    return grep_lines(m, SearchText{text, std::nullopt}, "f", context, max);
  };
  GrepLines none = run(0, 100);
  EXPECT_EQ(none.text, "f:1:m1\nf:6:m6\nf:7:m7\nf:10:m10\n");
  EXPECT_EQ(none.matches, 4u);
  EXPECT_EQ(run(1, 100).text,
            "f:1:m1\nf-2-x\n--\nf-5-x\nf:6:m6\nf:7:m7\nf-8-x\nf-9-x\nf:10:m10\nf-11-x\n");
  // The limit keeps the context after the last match it allows.
  GrepLines limited = run(1, 2);
  EXPECT_EQ(limited.text, "f:1:m1\nf-2-x\n--\nf-5-x\nf:6:m6\nf-7-m7\n");
  EXPECT_EQ(limited.matches, 2u);

  SearchText bin = decode_for_search(std::string("m1\nm2\0m3", 8));
  EXPECT_EQ(grep_lines(m, bin, "b", 0, 100).text,
            "b:1:m1\nb:2:m2\nb: WARNING: stopped searching binary file after match (found "
            "\"\\0\" byte around offset 5)\n");
  EXPECT_EQ(grep_lines(regex("zzz"), bin, "b", 0, 100).text, "");
}

// A tree of files for the tree searches.
void make_tree(const fs::path& r, const std::map<std::string, std::string>& files) {
  for (const auto& [name, content] : files) write_file(r / name, content);
}

LocalSearch local(const fs::path& root, const LineRegex& re) {
  LocalSearch s;
  s.root = root.string();
  s.regex = &re;
  s.threads = 4;
  return s;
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

  std::string all = grep_local(s);
  std::string want = fmt::format(
      "{}/a.bin:1:hit\n{}/a.bin: WARNING: stopped searching binary file after match (found "
      "\"\\0\" byte around offset 3)\n",
      p, p);
  for (int i = 0; i < 40; ++i) want += fmt::format("{}/d{:02}/f.txt:2:hit {}\n", p, i, i);
  EXPECT_EQ(all, want);

  s.max_results = 3;
  EXPECT_EQ(grep_local(s), fmt::format("{0}/a.bin:1:hit\n{0}/a.bin: WARNING: stopped searching "
                                       "binary file after match (found \"\\0\" byte around "
                                       "offset 3)\n{0}/d00/f.txt:2:hit 0\n{0}/d01/f.txt:2:hit "
                                       "1\n... truncated at 3 results",
                                       p));
  s.max_results = 1000;
  s.max_files = 2;
  s.context = 1;
  EXPECT_EQ(grep_local(s),
            fmt::format("{0}/a.bin:1:hit\n{0}/a.bin: WARNING: stopped searching binary file "
                        "after match (found \"\\0\" byte around offset 3)\n--\n{0}/d00/f.txt-1-x\n"
                        "{0}/d00/f.txt:2:hit 0\n... search truncated: scanned first 2 files; "
                        "results may be incomplete",
                        p));

  auto glob = OverrideGlob::compile("d1*/*.txt");
  ASSERT_TRUE(glob);
  s = local(r, re);
  s.glob = &*glob;
  EXPECT_EQ(grep_local(s).substr(0, p.size() + 17), p + "/d10/f.txt:2:hit ");

  s = local(r / "missing", re);
  EXPECT_EQ(grep_local(s), "... skipped 1 paths due to traversal errors");
  s = local(r / "d07/f.txt", re);
  EXPECT_EQ(grep_local(s), p + "/d07/f.txt:2:hit 7\n");

  // A cancelled call stops walking at once.
  CancelToken token;
  token.cancel();
  s = local(r, re);
  s.cancel = &token;
  EXPECT_EQ(grep_local(s), "");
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
}

TEST(GrepLocalTest, OutputCapCutsAtExactlyTheCap) {
  TempDir t;
  // The cut falls inside "\xc3\xa9", whose first byte turns into U+FFFD.
  const std::string path = (t.path() / "big.txt").string();
  write_file(path,
             std::string(99999 - path.size() - 3, 'a') + "\xc3\xa9" + std::string(50, 'b') + "\n");
  const LineRegex re = regex("a");
  std::string out = grep_local(local(t.path(), re));
  const std::string tail = "\n... truncated: output > 100000 bytes";
  ASSERT_TRUE(out.ends_with(tail));
  const std::string body = out.substr(0, out.size() - tail.size());
  EXPECT_EQ(body.size(), 99999u + 3);
  EXPECT_TRUE(body.starts_with(path + ":1:aaa"));
  EXPECT_TRUE(body.ends_with("aaa\xef\xbf\xbd"));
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
  LocalSearch s = local(r, re);
  s.context = 1;
  EXPECT_EQ(grep_local_hashline(s, h),
            "[a.txt#AB12]\n1:l1\n2:hit2\n3:l3\n4:l4\n5:hit5\n6:l6\n--\n[b.txt#AB12]\n1:hit\n2:x\n"
            "--\n[c.txt#AB12]\n1:hit c1\n2:hit c2");
  using Rec = std::vector<std::pair<std::string, std::vector<uint64_t>>>;
  EXPECT_EQ(recorded, (Rec{{"a.txt", {1, 2, 3, 4, 5, 6}}, {"b.txt", {1, 2}}, {"c.txt", {1, 2}}}));

  recorded.clear();
  s.context = 0;
  s.max_results = 1;
  EXPECT_EQ(grep_local_hashline(s, h),
            "[a.txt#AB12]\n2:hit2\n... truncated: additional matches were not shown and are not "
            "marked seen");
  EXPECT_EQ(recorded, (Rec{{"a.txt", {2}}}));

  // Above the snapshot limit: rows with the path, no header, nothing recorded.
  recorded.clear();
  s.max_results = 1000;
  s.root = (r / "c.txt").string();
  h.snapshot_limit = 5;
  EXPECT_EQ(grep_local_hashline(s, h), "c.txt:1:hit c1\nc.txt:2:hit c2");
  EXPECT_TRUE(recorded.empty());

  // Rows past the tool-result limit are cut, and the search ends there.
  h.snapshot_limit = 4194304;
  h.result_limit = 20;
  s.root = r.string();
  EXPECT_EQ(grep_local_hashline(s, h),
            "[a.txt#AB12]\n2:hit2\n... truncated: additional matches were not shown and are not "
            "marked seen");
}

}  // namespace
}  // namespace vesk::tools
