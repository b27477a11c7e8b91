/*
 * Tests the line diff in three ways: against exact expected texts, against an independent count of
 * the fewest possible edits, and by letting GNU patch apply the output. The random tests pair
 * checked_edits, which verifies the shape of the runs and counts their edits, with min_edits,
 * which computes the count they must reach. Counts are compared instead of runs because several
 * scripts can be equally short. Generators have fixed seeds, so a failing round comes back on the
 * next run.
 */
#include "core/tools/diff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace vesk::tools {
namespace {

// Sign and text are coloured separately, each with its own reset, just as append_rows writes them.
// The argument comes without its line break, which follows the last reset.
std::string del(std::string_view text) {
  return "\x1b[31m-\x1b[0m\x1b[31m" + std::string(text) + "\x1b[0m\n";
}
std::string add(std::string_view text) {
  return "\x1b[32m+\x1b[0m\x1b[32m" + std::string(text) + "\x1b[0m\n";
}
// Context rows carry no reset either, since append_rows leaves it out when the colour is empty.
std::string ctx(std::string_view text) { return " " + std::string(text) + "\n"; }
const std::string kNoNewline = "\\ No newline at end of file\n";

// "L1\n" .. "Ln\n"; `changed` lines are given another text.
std::string numbered(int n, std::vector<int> changed = {}) {
  std::string out;
  for (int i = 1; i <= n; ++i) {
    // For example, numbered(3, {2}) gives "L1\nX2\nL3\n". Numbers outside 1 to n change nothing.
    bool c = std::find(changed.begin(), changed.end(), i) != changed.end();
    out += (c ? "X" : "L") + std::to_string(i) + "\n";
  }
  return out;
}

TEST(SplitDiffLines, KeepsTerminatorsAndCutsAfterLoneCr) {
  // An empty text has no lines at all, not one empty line.
  EXPECT_EQ(split_diff_lines(""), std::vector<std::string_view>{});
  EXPECT_EQ(split_diff_lines("a\r\nb\rc\nd"),
            (std::vector<std::string_view>{"a\r\n", "b\r", "c\n", "d"}));
  // The first CR is followed by another CR and so ends a line alone; the second pairs with the LF
  // after it; the last LF is a blank line of its own.
  EXPECT_EQ(split_diff_lines("\r\r\n\n"), (std::vector<std::string_view>{"\r", "\r\n", "\n"}));
}

// The cases fill this by position, so the order of the fields matters: after the expected diff
// text come the added and removed rows, then the first and last changed line.
struct Golden {
  const char* name;
  std::string path, old_text, new_text, text;
  uint64_t added, removed, first, last;
};

TEST(UnifiedDiff, GoldenTexts) {
  const std::vector<Golden> cases = {
      {"equal texts", "f", "a\nb\n", "a\nb\n", "", 0, 0, 1, 1},
      {"empty old text", "f", "", "a\nb\n",
       "--- a/f\n+++ b/f\n@@ -0,0 +1,2 @@\n" + add("a") + add("b"), 2, 0, 1, 2},
      {"three lines into an empty file", "f", "", "a\nb\nc\n",
       "--- a/f\n+++ b/f\n@@ -0,0 +1,3 @@\n" + add("a") + add("b") + add("c"), 3, 0, 1, 3},
      {"last line removed", "f", "a\nb\n", "a\n",
       "--- a/f\n+++ b/f\n@@ -1,2 +1,1 @@\n" + ctx("a") + del("b"), 0, 1, 2, 2},
      {"everything removed", "f", "a\nb\n", "",
       "--- a/f\n+++ b/f\n@@ -1,2 +0,0 @@\n" + del("a") + del("b"), 0, 2, 1, 1},
      {"terminator added", "f", "a", "a\n",
       "--- a/f\n+++ b/f\n@@ -1,1 +1,1 @@\n" + del("a") + kNoNewline + add("a"), 1, 1, 1, 1},
      {"shared last line without a line break", "f", "a\nb\nc", "x\nb\nc",
       "--- a/f\n+++ b/f\n@@ -1,3 +1,3 @@\n" + del("a") + add("x") + ctx("b") + ctx("c") +
           kNoNewline,
       1, 1, 1, 1},
      {"line break dropped from the changed last line", "f", "a\nb\n", "a\nc",
       "--- a/f\n+++ b/f\n@@ -1,2 +1,2 @@\n" + ctx("a") + del("b") + add("c") + kNoNewline, 1,
       1, 2, 2},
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
    // Both ways to the changed lines are checked, since they part for equal texts: unified_diff
    // returns early with its default (1, 1), while first_changed_line still runs the diff and
    // finds only an equal run.
    EXPECT_EQ(first_changed_line(c.old_text, c.new_text), (ChangedLines{c.first, c.last}));
    EXPECT_EQ(d.changed, (ChangedLines{c.first, c.last}));
  }
}

TEST(FirstChangedLine, SpansEveryChangedRunOfTheNewText) {
  // Changes at new lines 2 and 7 (an insertion of two lines there).
  EXPECT_EQ(first_changed_line(numbered(8), "L1\nX2\nL3\nL4\nL5\nL6\nA\nB\nL7\nL8\n"),
            (ChangedLines{2, 8}));
  // A deletion at the end of the text: its position in the new text is past the end.
  EXPECT_EQ(first_changed_line(numbered(3), numbered(2)), (ChangedLines{3, 3}));
}

// The least number of deleted plus inserted lines, by the textbook LCS table (two rows).
size_t min_edits(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  // The table is filled from the ends of both lists. `next` holds the longest common subsequence
  // of a after line i with each tail of b, and `row` the same including line i. The extra last
  // column stands for an empty tail of b and is never written, so it stays 0 through the swaps.
  std::vector<size_t> next(b.size() + 1, 0), row(b.size() + 1, 0);
  for (size_t i = a.size(); i-- > 0;) {
    for (size_t j = b.size(); j-- > 0;) {
      row[j] = a[i] == b[j] ? next[j + 1] + 1 : std::max(next[j], row[j + 1]);
    }
    std::swap(row, next);
  }
  // After the last swap `next[0]` covers both whole lists. Each common line saves one deletion and
  // one insertion: lists of two lines with one in common need 2 + 2 - 2 = 2 edits. If `a` is empty
  // the loop never runs and the result is the length of `b`.
  return a.size() + b.size() - 2 * next[0];
}

// Checks that `runs` cover both line lists in order with equal runs that hold equal
// lines and never touch each other; returns the number of deleted plus inserted lines.
size_t checked_edits(const std::vector<std::string_view>& a,
                     const std::vector<std::string_view>& b, const std::vector<DiffRun>& runs) {
  // i and j are the first lines not yet covered, so a run that starts elsewhere leaves a gap or
  // overlaps the one before. The checks are EXPECT because gtest's ASSERT macros need a function
  // that returns void.
  size_t i = 0, j = 0, edits = 0;
  for (size_t r = 0; r < runs.size(); ++r) {
    const DiffRun& run = runs[r];
    EXPECT_EQ(run.old_start, i);
    EXPECT_EQ(run.new_start, j);
    const size_t ol = run.old_end - run.old_start, nl = run.new_end - run.new_start;
    switch (run.kind) {
      case DiffRun::Kind::kEqual:
        EXPECT_EQ(ol, nl);
        EXPECT_GT(ol, 0u);
        // A failed EXPECT does not stop the function, so the smaller length bounds the loop when
        // the two ranges differ.
        for (size_t k = 0; k < std::min(ol, nl); ++k) EXPECT_EQ(a[i + k], b[j + k]);
        if (r > 0) {
          EXPECT_NE(runs[r - 1].kind, DiffRun::Kind::kEqual);
        }
        break;
      case DiffRun::Kind::kDelete:
        EXPECT_TRUE(ol > 0 && nl == 0);
        break;
      case DiffRun::Kind::kInsert:
        EXPECT_TRUE(ol == 0 && nl > 0);
        break;
      case DiffRun::Kind::kReplace:
        EXPECT_TRUE(ol > 0 && nl > 0);
        break;
    }
    // A replace run counts on both sides: two old lines replaced by one new line are three edits,
    // the same measure min_edits uses.
    if (run.kind != DiffRun::Kind::kEqual) edits += ol + nl;
    i = run.old_end;
    j = run.new_end;
  }
  EXPECT_EQ(i, a.size());
  EXPECT_EQ(j, b.size());
  return edits;
}

TEST(DiffLines, RandomInputsGiveMinimalCoveringRuns) {
  std::mt19937 rng(7);
  const std::vector<std::string_view> alphabet = {"a\n", "b\n", "c\n", "d"};
  for (int round = 0; round < 2000; ++round) {
    // Lengths run from 0 to 13, so empty lists on one or both sides occur too.
    std::vector<std::string_view> a(rng() % 14), b(rng() % 14);
    // `a` draws from the first three lines only, so the unterminated "d" can appear in `b` alone.
    // The small alphabet makes repeated lines common, which gives the search many paths to choose
    // from.
    for (auto& l : a) l = alphabet[rng() % 3];
    for (auto& l : b) l = alphabet[rng() % alphabet.size()];
    ASSERT_EQ(checked_edits(a, b, diff_lines(a, b)), min_edits(a, b)) << "round " << round;
  }
}

// A changed region of thousands of lines, most of them held by one text only: the
// search sets those aside first, and the script must stay a shortest one.
TEST(DiffLines, LargeChangedRegionsStayMinimal) {
  std::mt19937 rng(11);
  // All 6000 strings are built before a view is taken of them, because growing the vector would
  // leave earlier views dangling.
  std::vector<std::string> own;
  for (int i = 0; i < 6000; ++i) own.push_back("only " + std::to_string(i) + "\n");
  const std::vector<std::string_view> shared = {"}\n", "\n", "return;\n"};
  for (int round = 0; round < 3; ++round) {
    std::vector<std::string_view> a, b;
    for (int i = 0; i < 2500; ++i) {
      a.push_back(rng() % 4 == 0 ? shared[rng() % 3] : std::string_view(own[i]));
      b.push_back(rng() % 4 == 0 ? shared[rng() % 3] : std::string_view(own[3000 + i]));
    }
    ASSERT_EQ(checked_edits(a, b, diff_lines(a, b)), min_edits(a, b)) << "round " << round;
  }
}

std::string without_colours(std::string text) {
  for (std::string_view code : {"\x1b[31m", "\x1b[32m", "\x1b[0m"}) {
    // After an erase the search resumes at the same position, because the text behind the removed
    // code has moved there.
    for (size_t at = text.find(code); at != std::string::npos; at = text.find(code, at)) {
      text.erase(at, code.size());
    }
  }
  return text;
}

// The diff text, stripped of its colours, is a patch that GNU patch applies exactly (no
// fuzz, no offset): empty sides, missing final line breaks and hunk splits included.
TEST(UnifiedDiff, PatchAppliesEveryDiffOfRandomPairs) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/patch")) << "GNU patch is part of build-essential";
  const test_support::TempDir dir("vesk-diff-patch");
  std::mt19937 rng(2024);
  const std::vector<std::string> alphabet = {"a", "b", "c", "d", "", "  e"};
  const auto random_text = [&] {
    std::string text;
    const size_t lines = rng() % 12;
    for (size_t i = 0; i < lines; ++i) {
      text += alphabet[rng() % alphabet.size()];
      // Inner lines always end with a line break; the last one lacks it about one time in three,
      // which brings out the "No newline" marker.
      if (i + 1 < lines || rng() % 3 != 0) text += "\n";
    }
    return text;
  };
  struct Pair {
    std::string name, old_text, new_text, patch;
  };
  std::vector<Pair> pairs;
  for (int round = 0; round < 300; ++round) {
    const std::string old_text = random_text();
    // About one pair in four holds the old text twice around a "z". Such repetition offers several
    // places where a hunk could fit, so wrong line numbers in a header would show up as an offset.
    std::string new_text = rng() % 4 == 0 ? old_text + "z\n" + old_text : random_text();
    // Equal texts give an empty diff, which leaves patch nothing to apply.
    if (new_text == old_text) continue;
    const std::string name = "f" + std::to_string(round);
    std::string patch = without_colours(unified_diff(name, old_text, new_text).text);
    pairs.push_back({name, old_text, std::move(new_text), std::move(patch)});
  }
  // Makes sure that skipping equal pairs has not left the test with too little to check.
  ASSERT_GT(pairs.size(), 250u);

  // One run of patch applies every pair's diff, each to a file of its own: a process per
  // pair is most of what the test costs on a loaded machine. Only when that run goes
  // wrong is each pair applied alone, to name the one at fault.
  std::string all;
  // The diffs can be joined because each starts with its own file header; -p1 then strips the "a/"
  // and "b/" so that the names match the files written here.
  for (const Pair& p : pairs) {
    test_support::write_file(dir.path() / p.name, p.old_text);
    all += p.patch;
  }
  const auto together = test_support::run_program(
      {"/usr/bin/patch", "--quiet", "--force", "--fuzz=0", "--reject-file=-", "-p1", "-d",
       dir.path().string()},
      {}, all);
  // Output such as "Hunk #1 succeeded at 3 (offset 1 line)" is a patch applied inexactly.
  bool exact = together.status == 0 && together.out.empty();
  // Existence is tested before reading, and the first mismatch ends further reads. The file must
  // still be there when its new text is empty.
  for (const Pair& p : pairs) {
    exact = exact && std::filesystem::exists(dir.path() / p.name) &&
            test_support::read_file(dir.path() / p.name) == p.new_text;
  }
  if (exact) return;
  // Records the failure without leaving the test, so that the loop below can look for the pair.
  // The test fails even if every pair applies when taken alone.
  ADD_FAILURE() << "the diffs applied together: status " << together.status << together.out
                << together.err;
  for (const Pair& p : pairs) {
    SCOPED_TRACE(testing::Message() << "old " << testing::PrintToString(p.old_text) << " new "
                                    << testing::PrintToString(p.new_text));
    test_support::write_file(dir.path() / "old", p.old_text);
    // The file is named on the command line here, so the names in the diff header do not matter,
    // and the result goes to a separate file.
    const auto r = test_support::run_program(
        {"/usr/bin/patch", "--quiet", "--force", "--fuzz=0", "--reject-file=-", "--output",
         (dir.path() / "new").string(), (dir.path() / "old").string()},
        {}, p.patch);
    // The status is asserted before the result is read, since a failed run may not have written
    // it.
    ASSERT_EQ(r.status, 0) << p.patch << r.out << r.err;
    EXPECT_TRUE(r.out.empty()) << p.patch << r.out;
    ASSERT_EQ(test_support::read_file(dir.path() / "new"), p.new_text) << p.patch;
  }
}

TEST(DiffLines, LargeFilesWithScatteredChangesStayMinimal) {
  std::string old_text, new_text;
  for (int i = 0; i < 3000; ++i) {
    old_text += "line " + std::to_string(i) + "\n";
    // The changed lines are 5, 102 and so on up to 5 + 30 * 97 = 2915, which makes 31, each one
    // row removed and one added. Between the first and the last change lie 2911 lines per text,
    // 5822 together, so this also takes the path for large regions. The changed lines are set
    // aside there, and the remaining lists are identical.
    new_text += (i % 97 == 5 ? "changed " : "line ") + std::to_string(i) + "\n";
  }
  const DiffSummary d = unified_diff("f", old_text, new_text);
  EXPECT_EQ(d.lines_added, 31u);
  EXPECT_EQ(d.lines_removed, 31u);
}

}  // namespace
}  // namespace vesk::tools
