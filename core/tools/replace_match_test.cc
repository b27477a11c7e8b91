#include "core/tools/replace_match.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace vesk::tools {
namespace {

size_t plain_levenshtein(std::u32string_view a, std::u32string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t up = row[j];
      row[j] = std::min({up + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

TEST(BoundedEditDistance, EqualsFullLevenshteinWithinItsBudget) {
  std::mt19937 rng(7);
  const std::u32string alphabet = U"abc\u00e9";
  // Mostly short strings; some longer than one or several 64-character words, some too
  // long for the bit masks.
  auto random_string = [&] {
    std::u32string s(rng() % 8 == 0 ? rng() % 400 : rng() % 14, U'a');
    for (char32_t& c : s) c = alphabet[rng() % alphabet.size()];
    return s;
  };
  for (int round = 0; round < 20000; ++round) {
    const std::u32string a = random_string();
    const std::u32string b = random_string();
    const size_t allowed = rng() % 4 == 0 ? rng() % 400 : rng() % 10;
    const size_t full = plain_levenshtein(a, b);
    const size_t bounded = bounded_edit_distance(a, b, allowed);
    if (full <= allowed) {
      ASSERT_EQ(bounded, full) << "allowed " << allowed;
    } else {
      ASSERT_EQ(bounded, allowed + 1) << "allowed " << allowed;
    }
  }
}

TEST(Signatures, RelativeLevelsAndCharacterMapping) {
  const std::vector<std::string_view> pieces = {"        if (x) {", "            a  \t b;", "",
                                                "        }"};
  EXPECT_EQ(relative_indent_signatures(pieces, true),
            (std::vector<std::string>{"0|if (x) {", "1|a b;", "0|", "0|}"}));
  const std::vector<std::string_view> quotes = {"\u00abq\u00bb `x\u00b4 \u2013 \u201cy\u201d"};
  EXPECT_EQ(relative_indent_signatures(quotes, false),
            (std::vector<std::string>{"|\"q\" 'x' - \u201cy\u201d"}));
}

TEST(FindMatch, IndentationOnlyDifferenceIsAFuzzyMatchAndNewTextIsShifted) {
  const std::string content = "class A {\n        int f() {\n            return 1;\n        }\n}\n";
  const std::string old_text = "    int f() {\n        return 1;\n    }";
  const MatchOutcome outcome = find_match(content, old_text, true, 0.95, {});
  ASSERT_TRUE(outcome.chosen);
  EXPECT_EQ(outcome.chosen->kind, MatchKind::Fuzzy);
  EXPECT_EQ(outcome.chosen->score, 1.0);
  EXPECT_EQ(outcome.chosen->line, 2u);
  const std::string_view region =
      std::string_view(content).substr(outcome.chosen->start, outcome.chosen->end - outcome.chosen->start);
  EXPECT_EQ(region, "        int f() {\n            return 1;\n        }");
  EXPECT_EQ(adapt_indentation(old_text, region, "    int f() {\n        return 2;\n    }"),
            "        int f() {\n            return 2;\n        }");
  // A replacement that differs only in whitespace is taken as written.
  EXPECT_EQ(adapt_indentation(old_text, region, "int f() {\n  return 1;\n}"),
            "int f() {\n  return 1;\n}");

  // Fuzzy matching off: scored for the report, never chosen.
  const MatchOutcome off = find_match(content, old_text, false, 0.95, {});
  EXPECT_FALSE(off.chosen);
  ASSERT_TRUE(off.closest);
  EXPECT_EQ(not_found_report(old_text, content, off, false, 0.95, "a.cc", base::SecretMask()),
            "Could not find the exact text in a.cc.\n\nClosest match (100% similar) at line 2:\n"
            "  -     int f() {\n  +         int f() {\nFuzzy matching is disabled. Enable 'Edit "
            "fuzzy match' in settings to accept high-confidence matches.");
}

TEST(FindMatch, TwoEquallyGoodWindowsAreRefused) {
  const std::string content = "  a\n  b\nx\n    a\n    b\n";
  const MatchOutcome outcome = find_match(content, "a\nb", true, 0.95, {});
  EXPECT_FALSE(outcome.chosen);
  EXPECT_EQ(outcome.above_threshold, 2u);
  ASSERT_TRUE(outcome.closest);
  EXPECT_EQ(outcome.closest->line, 1u);
  EXPECT_TRUE(
      not_found_report("a\nb", content, outcome, true, 0.95, "f", base::SecretMask())
          .ends_with("Found 2 high-confidence matches. Provide more context to make it unique."));
  // Excluding the first window leaves the second as the only one.
  const std::vector<ByteRange> excluded = {{outcome.closest->start, outcome.closest->end}};
  const MatchOutcome rest = find_match(content, "a\nb", true, 0.95, excluded);
  ASSERT_TRUE(rest.chosen);
  EXPECT_EQ(rest.chosen->line, 4u);
}

TEST(FindMatch, ScoreExactlyAtTheThresholdIsAccepted) {
  // One line of four at similarity 0.5 ("0|xy" against "0|ab"): the window scores 0.875.
  const std::string content = "ab\nsame1\nsame2\nsame3";
  const std::string old_text = "xy\nsame1\nsame2\nsame3";
  const MatchOutcome at = find_match(content, old_text, true, 0.875, {});
  ASSERT_TRUE(at.chosen);
  EXPECT_EQ(at.chosen->score, 0.875);
  // Just above it the line's edit budget drops to 1, the line scores 0, and the window
  // stops there: three perfect lines could bring it only to 0.75, below the cap 0.8.
  const MatchOutcome above = find_match(content, old_text, true, std::nextafter(0.875, 1.0), {});
  EXPECT_FALSE(above.chosen);
  ASSERT_TRUE(above.closest);
  EXPECT_EQ(above.closest->score, 0.0);
  EXPECT_EQ(above.above_threshold, 0u);
  EXPECT_EQ(not_found_report(old_text, content, above, true, 0.875, "f", base::SecretMask()),
            "Could not find a close enough match in f.\n\nClosest match (0% similar) at line 1:\n"
            "  - xy\n  + ab\nClosest match was below the 88% similarity threshold.");
}

TEST(FindMatch, PlainSignaturesRescueAWindowBetweenTheFloorAndTheThreshold) {
  // Relative levels differ on one line (score 14/15), plain signatures agree.
  const std::string content = "a\nb\nc\nd\ne\n";
  const MatchOutcome outcome = find_match(content, "a\n  b\nc\nd\ne", true, 0.95, {});
  ASSERT_TRUE(outcome.chosen);
  EXPECT_EQ(outcome.chosen->score, 1.0);
  EXPECT_EQ(outcome.above_threshold, 1u);
}

TEST(FindMatch, OldTextLongerThanTheFileHasNoWindow) {
  const MatchOutcome outcome = find_match("a\nb", "a\nb\nc", true, 0.95, {});
  EXPECT_FALSE(outcome.closest);
  EXPECT_EQ(not_found_report("a\nb\nc", "a\nb", outcome, true, 0.95, "f", base::SecretMask()),
            "Could not find a close enough match in f.");
}

TEST(FindMatch, ManyExactOccurrencesAreCountedAndTheFirstFiveNumbered) {
  const std::string content = "k\nx\nk k\nx\nx\nk\nx\nk\n\nk\n";
  const MatchOutcome outcome = find_match(content, "k", true, 0.95, {});
  EXPECT_FALSE(outcome.chosen);
  EXPECT_EQ(outcome.exact_count, 6u);
  std::vector<uint64_t> lines;
  for (const ReplaceMatch& m : outcome.listed) lines.push_back(m.line);
  EXPECT_EQ(lines, (std::vector<uint64_t>{1, 3, 3, 6, 8}));
  // Every occurrence, numbered, for the callers that want them all.
  lines.clear();
  for (const ReplaceMatch& m : find_exact_matches(content, "k", {})) lines.push_back(m.line);
  EXPECT_EQ(lines, (std::vector<uint64_t>{1, 3, 3, 6, 8, 10}));
}

// The early stop gives up on a window once even perfect later lines could not bring it
// to min(threshold, 0.8). Three missed lines of ten leave at most 0.7: below the cap at
// the default threshold (the window stops with its partial total, 0), above it at 0.5.
TEST(FuzzyWindowScore, EarlyStopCapIsTheThresholdBelowPointEight) {
  std::vector<std::string> window = {"aaaa", "aaaa", "aaaa"}, old = {"bbbb", "bbbb", "bbbb"};
  for (int i = 0; i < 7; ++i) {
    window.push_back("same" + std::to_string(i));
    old.push_back("same" + std::to_string(i));
  }
  EXPECT_EQ(fuzzy_window_score(window, old, 0.95), 0.0);
  EXPECT_EQ(fuzzy_window_score(window, old, 0.8), 0.0);
  EXPECT_DOUBLE_EQ(fuzzy_window_score(window, old, 0.5), 0.7);
}

// The window phase keeps the indentation levels of a sliding window up to date instead
// of computing every window's signatures afresh: on random files it must choose, score
// and count exactly as the plain computation does.
TEST(FindMatch, SlidingWindowsScoreAsEachWindowComputedAlone) {
  std::mt19937 rng(31);
  const std::vector<std::string> texts = {"if (x) {", "}", "call(a, b);", "return y;", "",
                                          "\u00abq\u00bb", "x = 1;", "let long_name = other(1, 2);"};
  const std::vector<std::string> indents = {"", "  ", "    ", "\t", "      ", "        "};
  const auto line = [&] { return indents[rng() % indents.size()] + texts[rng() % texts.size()]; };
  for (int round = 0; round < 400; ++round) {
    std::vector<std::string> lines(1 + rng() % 20);
    for (auto& l : lines) l = line();
    std::string content;
    for (const auto& l : lines) content += l + "\n";
    // An old text near some window of the file: lines re-indented or retyped.
    const size_t m = 1 + rng() % 4;
    const size_t at = rng() % lines.size();
    std::string old_text;
    for (size_t i = 0; i < m; ++i) {
      std::string l = at + i < lines.size() ? lines[at + i] : line();
      if (rng() % 3 == 0) l = "  " + l;
      if (rng() % 5 == 0) l = line();
      old_text += (i ? "\n" : "") + l;
    }
    const double threshold = rng() % 3 == 0 ? 0.5 : 0.9;

    // Each window computed alone.
    const std::vector<std::string_view> pieces = split_pieces(content);
    const std::vector<std::string_view> old_pieces = split_pieces(old_text);
    const auto old_rel = relative_indent_signatures(old_pieces, true);
    const auto old_plain = relative_indent_signatures(old_pieces, false);
    double best = -1, runner_up = -1;
    uint64_t best_line = 0;
    size_t above = 0;
    for (size_t w = 0; w + old_pieces.size() <= pieces.size(); ++w) {
      const std::span<const std::string_view> window(pieces.data() + w, old_pieces.size());
      double score =
          fuzzy_window_score(relative_indent_signatures(window, true), old_rel, threshold);
      if (score < threshold && score >= 0.8) {
        score = std::max(score, fuzzy_window_score(relative_indent_signatures(window, false),
                                                   old_plain, threshold));
      }
      if (score >= threshold) ++above;
      if (best_line == 0 || score > best) {
        if (best_line != 0) runner_up = std::max(runner_up, best);
        best = score;
        best_line = w + 1;
      } else {
        runner_up = std::max(runner_up, score);
      }
    }

    SCOPED_TRACE(testing::Message() << "content " << testing::PrintToString(content) << " old "
                                    << testing::PrintToString(old_text));
    const MatchOutcome outcome = find_match(content, old_text, true, threshold, {});
    if (outcome.exact_count >= 2 || (outcome.chosen && outcome.chosen->kind == MatchKind::Exact)) {
      continue;
    }
    ASSERT_EQ(outcome.closest.has_value(), best_line != 0);
    if (best_line == 0) continue;
    EXPECT_EQ(outcome.closest->line, best_line);
    EXPECT_EQ(outcome.closest->score, best);
    EXPECT_EQ(outcome.above_threshold, above);
    EXPECT_EQ(outcome.chosen.has_value(),
              accept_best_window(true, threshold, best, runner_up, above));
  }
}

TEST(AcceptBestWindow, ClearWinnerRules) {
  struct Case {
    double threshold, best, runner_up;
    size_t above;
    bool fuzzy, accepted;
  };
  const Case cases[] = {
      {0.85, 0.96, 0.86, 2, true, false},   // two above, 0.96 below the clear-winner score
      {0.85, 0.98, 0.89, 2, true, true},    // margin 0.09
      {0.85, 0.98, 0.91, 2, true, false},   // margin 0.07
      {0.85, 0.96, 0.5, 1, true, true},     // alone above the threshold
      {0.85, 0.85, -1.0, 1, true, true},    // exactly at the threshold
      {0.85, std::nextafter(0.85, 0.0), -1.0, 0, true, false},
      {0.85, 0.97, 0.5, 3, true, true},     // exactly the clear-winner score
      {0.85, std::nextafter(0.97, 0.0), 0.5, 3, true, false},
      {0.95, 1.0, -1.0, 1, false, false},   // fuzzy matching off
  };
  for (const Case& c : cases) {
    EXPECT_EQ(accept_best_window(c.fuzzy, c.threshold, c.best, c.runner_up, c.above), c.accepted)
        << c.best << " vs " << c.runner_up;
  }
}

TEST(AdaptIndentation, TabsBecomeTheRegionsSpaces) {
  const std::string old_text = "if x:\n\ty = 1";
  const std::string region = "if x:\n    y = 1";
  EXPECT_EQ(adapt_indentation(old_text, region, "if x:\n\ty = 2\n\t\tz"), "if x:\n    y = 2\n        z");
  // A negative shift removes at most the piece's indentation.
  EXPECT_EQ(adapt_indentation("    a\n      b", "  a\n    b", "    a\n c"), "  a\nc");
}

TEST(Reports, AmbiguityListsContextAndClipsLongLines) {
  const std::string long_line(85, 'x');
  std::string content = "k\n" + long_line + "\n";
  for (int i = 3; i <= 9; ++i) content += "l" + std::to_string(i) + "\n";
  content += "k";
  const MatchOutcome outcome = find_match(content, "k", true, 0.95, {});
  ASSERT_EQ(outcome.exact_count, 2u);
  std::string clipped(79, 'x');
  clipped.append("\u2026");
  EXPECT_EQ(clip_preview_line(long_line, base::SecretMask()), clipped);
  EXPECT_EQ(clip_preview_line(std::string(80, 'y'), base::SecretMask()), std::string(80, 'y'));
  std::string expected = "Error: found 2 occurrences in f\n\n  1 | k\n  2 | ";
  expected.append(clipped);
  expected.append(
                "\n  3 | l3\n  4 | l4\n  5 | l5\n  6 | l6\n\n\n  5 | l5\n  6 | l6\n  7 | l7\n"
                "  8 | l8\n  9 | l9\n  10 | k\n\nAdd more context lines to disambiguate.");
  EXPECT_EQ(ambiguity_report(content, outcome, "f", base::SecretMask()), expected);
}

}  // namespace
}  // namespace vesk::tools
