/*
 * Pins two helpers of the run driver by their exact text, without building a runtime: how a run's
 * error and its shutdown's become one, and how a word is quoted for a shell.
 */
#include "cli/run.h"

#include <gtest/gtest.h>

namespace vesk::cli {
namespace {

TEST(RunOutcome, TheRunsErrorComesFirstAndTheCleanupsAfterIt) {
  using runtime::RuntimeError;
  const Error run = Error("connection reset").context("turn failed");
  // A default-constructed expected<void> holds success, so this stands for a shutdown without
  // error.
  const std::expected<void, RuntimeError> ok;
  const std::expected<void, RuntimeError> flush =
      std::unexpected(RuntimeError::command("event log flush timed out after 5s"));

  const auto both = join_shutdown_error(run, flush);
  ASSERT_TRUE(both);
  // The run's cause chain is already flattened into message() here, while the run's error alone is
  // compared through full().
  EXPECT_EQ(both->message(),
            "turn failed: connection reset; cleanup also failed: runtime command failed: event log "
            "flush timed out after 5s");
  const auto run_only = join_shutdown_error(run, ok);
  ASSERT_TRUE(run_only);
  EXPECT_EQ(run_only->full(), "turn failed: connection reset");
  const auto cleanup_only =
      join_shutdown_error(std::nullopt, std::unexpected(RuntimeError::shutdown_timeout()));
  ASSERT_TRUE(cleanup_only);
  EXPECT_EQ(cleanup_only->message(), "runtime shutdown timed out");
  EXPECT_FALSE(join_shutdown_error(std::nullopt, ok));
}

TEST(ResumeHint, NamesAreQuotedWhereAShellWouldSplitOrExpandThem) {
  // In "it's" the quote closes the string, is escaped outside it and reopens it: 'it'\''s'. The
  // empty word needs '' or the shell would drop the argument.
  const std::pair<std::string, std::string> cases[] = {
      {"20260101-000000-00000001", "20260101-000000-00000001"},
      {"feature_x.v2", "feature_x.v2"},
      {"caf\u00e9", "caf\u00e9"},
      {"my new task", "'my new task'"},
      {"it's", "'it'\\''s'"},
      {"$HOME", "'$HOME'"},
      {"~x", "'~x'"},
      {"a*b", "'a*b'"},
      {"a;b", "'a;b'"},
      {"", "''"},
  };
  for (const auto& [name, quoted] : cases) EXPECT_EQ(shell_quoted(name), quoted) << name;
}

}  // namespace
}  // namespace vesk::cli
