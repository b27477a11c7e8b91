/*
 * Checks that each row of the pattern table compiles, and that a lookup returns the label, kind
 * and weight expected for a sample text. The samples go through the real lookup, so they depend on
 * the order of the rows too.
 */
#include "core/guard/error_patterns.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>

namespace vesk::guard {
namespace {

using tools::ToolSignalKind;

TEST(ErrorPatterns, EveryRowCompiles) {
  for (const ErrorPattern& row : error_patterns()) {
    // A lookup skips a row that does not compile, so a broken pattern would show only as lost
    // matches; compiling each one here turns it into a plain failure.
    RE2 re(std::string(row.pattern));
    EXPECT_TRUE(re.ok()) << row.pattern;
  }
  EXPECT_EQ(error_patterns().size(), 8u);
}

TEST(ErrorPatterns, FirstMatchingRowDecides) {
  struct Case {
    std::string text;
    // No label means that no row may match; kind and weight are then not compared.
    std::optional<std::string_view> label;
    ToolSignalKind kind;
    double weight;
  };
  const Case cases[] = {
      {"error[E0308]: mismatched types", "Rust compilation error", ToolSignalKind::CompileError,
       0.9},
      {"error: aborting due to 2 previous errors", "Rust compilation error",
       ToolSignalKind::CompileError, 0.9},
      {"test result: FAILED tests/foo.rs::it_works", "Test failure", ToolSignalKind::TestFailure,
       0.8},
      {"===== FAILURES=====", "Pytest failure", ToolSignalKind::TestFailure, 0.8},
      // Two rows match: the earlier one wins.
      {"Traceback (most recent call last):\nPermissionError: Permission denied", "Python exception",
       ToolSignalKind::ToolError, 0.8},
      {"open: EACCES", "Permission denied", ToolSignalKind::ToolError, 0.5},
      {"bash: foo: command not found", "Not found", ToolSignalKind::ToolError, 0.5},
      {"connection timeout", "Timeout", ToolSignalKind::ToolError, 0.3},
      {"Time out waiting", "Timeout", ToolSignalKind::ToolError, 0.3},
      {"process killed", "Timeout", ToolSignalKind::ToolError, 0.3},
      // Case-sensitive: the runner's own "timed out" note matches nothing.
      {"command timed out", std::nullopt, {}, 0},
      {"All tests passed", std::nullopt, {}, 0},
      {"", std::nullopt, {}, 0},
  };
  for (const Case& c : cases) {
    const auto row = first_matching_error_pattern(c.text);
    ASSERT_EQ(row.has_value(), c.label.has_value()) << c.text;
    // Both sides are empty here, as the assertion above has shown, so there is no label to read.
    if (!row) continue;
    EXPECT_EQ(row->label, *c.label) << c.text;
    EXPECT_EQ(row->kind, c.kind) << c.text;
    EXPECT_DOUBLE_EQ(row->weight, c.weight) << c.text;
  }
}

}  // namespace
}  // namespace vesk::guard
