#include "core/tools/diff.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace vesk::tools {
namespace {

std::string del(std::string_view text) {
  return "\x1b[31m-\x1b[0m\x1b[31m" + std::string(text) + "\x1b[0m\n";
}
std::string add(std::string_view text) {
  return "\x1b[32m+\x1b[0m\x1b[32m" + std::string(text) + "\x1b[0m\n";
}
std::string ctx(std::string_view text) { return " " + std::string(text) + "\n"; }

// "L1\n" .. "Ln\n"; `changed` lines are given another text.
std::string numbered(int n, std::vector<int> changed = {}) {
  std::string out;
  for (int i = 1; i <= n; ++i) {
    bool c = std::find(changed.begin(), changed.end(), i) != changed.end();
    out += (c ? "X" : "L") + std::to_string(i) + "\n";
  }
  return out;
}

TEST(SplitDiffLines, KeepsTerminatorsAndCutsAfterLoneCr) {
  EXPECT_EQ(split_diff_lines(""), std::vector<std::string_view>{});
  EXPECT_EQ(split_diff_lines("a\r\nb\rc\nd"),
            (std::vector<std::string_view>{"a\r\n", "b\r", "c\n", "d"}));
  EXPECT_EQ(split_diff_lines("\r\r\n\n"), (std::vector<std::string_view>{"\r", "\r\n", "\n"}));
}

struct Golden {
  const char* name;
  std::string path, old_text, new_text, text;
  uint64_t added, removed, first, last;
};

TEST(UnifiedDiff, GoldenTexts) {
  const std::vector<Golden> cases = {
      {"equal texts", "f", "a\nb\n", "a\nb\n", "", 0, 0, 1, 1},
      {"empty old text", "f", "", "a\nb\n",
       "--- a/f\n+++ b/f\n@@ -1,1 +1,2 @@\n" + add("a") + add("b"), 2, 0, 1, 2},
      {"three lines into an empty file", "f", "", "a\nb\nc\n",
       "--- a/f\n+++ b/f\n@@ -1,1 +1,3 @@\n" + add("a") + add("b") + add("c"), 3, 0, 1, 3},
      {"last line removed", "f", "a\nb\n", "a\n",
       "--- a/f\n+++ b/f\n@@ -1,2 +1,1 @@\n" + ctx("a") + del("b"), 0, 1, 2, 2},
      {"everything removed", "f", "a\nb\n", "",
       "--- a/f\n+++ b/f\n@@ -1,2 +1,1 @@\n" + del("a") + del("b"), 0, 2, 1, 1},
      {"terminator added", "f", "a", "a\n",
       "--- a/f\n+++ b/f\n@@ -1,1 +1,1 @@\n" + del("a") + add("a"), 1, 1, 1, 1},
      {"CR stays in the row text", "w.txt", "a\r\nb\r\n", "a\r\nc\r\n",
       "--- a/w.txt\n+++ b/w.txt\n@@ -1,2 +1,2 @@\n" + ctx("a\r") + del("b\r") + add("c\r"), 1, 1,
       2, 2},
      {"absolute path", "/src/x.rs", "a\n", "b\n",
       "--- a/src/x.rs\n+++ b/src/x.rs\n@@ -1,1 +1,1 @@\n" + del("a") + add("b"), 1, 1, 1, 1},
      {"two leading slashes", "//x", "a\n", "b\n",
       "--- a/x\n+++ b/x\n@@ -1,1 +1,1 @@\n" + del("a") + add("b"), 1, 1, 1, 1},
      {"context beyond three lines is cut", "f", numbered(10), numbered(10, {5}),
       "--- a/f\n+++ b/f\n@@ -2,7 +2,7 @@\n" + ctx("L2") + ctx("L3") + ctx("L4") + del("L5") +
           add("X5") + ctx("L6") + ctx("L7") + ctx("L8"),
       1, 1, 5, 5},
      {"six unchanged lines between changes: one hunk", "f", numbered(8), numbered(8, {1, 8}),
       "--- a/f\n+++ b/f\n@@ -1,8 +1,8 @@\n" + del("L1") + add("X1") + ctx("L2") + ctx("L3") +
           ctx("L4") + ctx("L5") + ctx("L6") + ctx("L7") + del("L8") + add("X8"),
       2, 2, 1, 8},
      {"seven unchanged lines between changes: two hunks", "f", numbered(9), numbered(9, {1, 9}),
       "--- a/f\n+++ b/f\n@@ -1,4 +1,4 @@\n" + del("L1") + add("X1") + ctx("L2") + ctx("L3") +
           ctx("L4") + "@@ -6,4 +6,4 @@\n" + ctx("L6") + ctx("L7") + ctx("L8") + del("L9") +
           add("X9"),
       2, 2, 1, 9},
      {"insertion in the middle", "f", numbered(4), "L1\nL2\nN\nL3\nL4\n",
       "--- a/f\n+++ b/f\n@@ -1,4 +1,5 @@\n" + ctx("L1") + ctx("L2") + add("N") + ctx("L3") +
           ctx("L4"),
       1, 0, 3, 3},
  };
  for (const Golden& c : cases) {
    SCOPED_TRACE(c.name);
    const DiffSummary d = unified_diff(c.path, c.old_text, c.new_text);
    EXPECT_EQ(d.text, c.text);
    EXPECT_EQ(d.lines_added, c.added);
    EXPECT_EQ(d.lines_removed, c.removed);
    EXPECT_EQ(first_changed_line(c.old_text, c.new_text), (ChangedLines{c.first, c.last}));
  }
}

TEST(FirstChangedLine, SpansEveryChangedRunOfTheNewText) {
  // Changes at new lines 2 and 7 (an insertion of two lines there).
  EXPECT_EQ(first_changed_line(numbered(8), "L1\nX2\nL3\nL4\nL5\nL6\nA\nB\nL7\nL8\n"),
            (ChangedLines{2, 8}));
  // A deletion at the end of the text: its position in the new text is past the end.
  EXPECT_EQ(first_changed_line(numbered(3), numbered(2)), (ChangedLines{3, 3}));
}

// The least number of deleted plus inserted lines, by the textbook LCS table.
size_t min_edits(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  std::vector<std::vector<size_t>> t(a.size() + 1, std::vector<size_t>(b.size() + 1, 0));
  for (size_t i = a.size(); i-- > 0;) {
    for (size_t j = b.size(); j-- > 0;) {
      t[i][j] = a[i] == b[j] ? t[i + 1][j + 1] + 1 : std::max(t[i + 1][j], t[i][j + 1]);
    }
  }
  return a.size() + b.size() - 2 * t[0][0];
}

TEST(DiffLines, RandomInputsGiveMinimalCoveringRuns) {
  std::mt19937 rng(7);
  const std::vector<std::string_view> alphabet = {"a\n", "b\n", "c\n", "d"};
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::string_view> a(rng() % 14), b(rng() % 14);
    for (auto& l : a) l = alphabet[rng() % 3];
    for (auto& l : b) l = alphabet[rng() % alphabet.size()];
    const auto runs = diff_lines(a, b);
    size_t i = 0, j = 0, edits = 0;
    for (size_t r = 0; r < runs.size(); ++r) {
      const DiffRun& run = runs[r];
      ASSERT_EQ(run.old_start, i);
      ASSERT_EQ(run.new_start, j);
      const size_t ol = run.old_end - run.old_start, nl = run.new_end - run.new_start;
      switch (run.kind) {
        case DiffRun::Kind::kEqual:
          ASSERT_EQ(ol, nl);
          ASSERT_GT(ol, 0u);
          for (size_t k = 0; k < ol; ++k) ASSERT_EQ(a[i + k], b[j + k]);
          if (r > 0) {
            ASSERT_NE(runs[r - 1].kind, DiffRun::Kind::kEqual);
          }
          break;
        case DiffRun::Kind::kDelete:
          ASSERT_TRUE(ol > 0 && nl == 0);
          break;
        case DiffRun::Kind::kInsert:
          ASSERT_TRUE(ol == 0 && nl > 0);
          break;
        case DiffRun::Kind::kReplace:
          ASSERT_TRUE(ol > 0 && nl > 0);
          break;
      }
      if (run.kind != DiffRun::Kind::kEqual) edits += ol + nl;
      i = run.old_end;
      j = run.new_end;
    }
    ASSERT_EQ(i, a.size());
    ASSERT_EQ(j, b.size());
    ASSERT_EQ(edits, min_edits(a, b)) << "round " << round;
  }
}

TEST(DiffLines, LargeFilesWithScatteredChangesStayMinimal) {
  std::string old_text, new_text;
  for (int i = 0; i < 3000; ++i) {
    old_text += "line " + std::to_string(i) + "\n";
    new_text += (i % 97 == 5 ? "changed " : "line ") + std::to_string(i) + "\n";
  }
  const DiffSummary d = unified_diff("f", old_text, new_text);
  EXPECT_EQ(d.lines_added, 31u);
  EXPECT_EQ(d.lines_removed, 31u);
}

}  // namespace
}  // namespace vesk::tools
