#include "cli/config/check.h"

#include <gtest/gtest.h>

#include "tests/support/results.h"

namespace vesk::cli {
namespace {

// One value out of range at a time, each named by its own message, so that a value
// passed to the wrong check, or a check left out, fails its row.
TEST(CheckCliSettings, EachValueReachesItsOwnCheck) {
  const struct {
    void (*set)(CliSettings&);
    const char* error;  // "" when the settings pass
  } cases[] = {
      {[](CliSettings&) {}, ""},
      {[](CliSettings& s) { s.generation.max_tokens = 0; }, "max_tokens must be greater than 0"},
      {[](CliSettings& s) { s.generation.max_turns = 0; }, "max_turns must be greater than 0"},
      {[](CliSettings& s) { s.context.context_compact_pct = 101; },
       "context_compact_pct must be between 1 and 100"},
      {[](CliSettings& s) { s.context.context_reserve_tokens = 0; },
       "context_reserve_tokens must be greater than 0"},
      {[](CliSettings& s) { s.context.context_compact_tail_tokens = 0; },
       "context_compact_tail_tokens must be greater than 0"},
      {[](CliSettings& s) { s.context.context_compact_max_output_tokens = 0; },
       "context_compact_max_output_tokens must be greater than 0"},
      {[](CliSettings& s) { s.tools.edit.fuzzy_threshold = 1.5; },
       "edit_fuzzy_threshold must be a finite number in 0.0..=1.0"},
      {[](CliSettings& s) {
         s.context.max_context = 60000;
         s.context_chosen.context_reserve_tokens = true;
       },
       "context_reserve_tokens (64000) does not fit max_context (60000): lower "
       "context_reserve_tokens to 15000, or raise max_context"},
      {[](CliSettings& s) {
         s.context.context_compact_tail_tokens = 950000;
         s.context_chosen.context_compact_tail_tokens = true;
       },
       "context_compact_tail_tokens (950000) does not fit max_context (1000000): lower "
       "context_compact_tail_tokens to 927808, or raise max_context"},
      // Nobody chose these: they follow max_context.
      {[](CliSettings& s) { s.context.max_context = 60000; }, ""},
      {[](CliSettings& s) { s.context.max_context = 3; }, ""},
      // A window that holds no budget at all is refused as the check words it.
      {[](CliSettings& s) { s.context.max_context = 1; },
       "context_reserve_tokens (1) must be less than max_context (1)"},
      {[](CliSettings& s) { s.context.max_context = 0, s.context.context_compact_tail_tokens = 1u << 30; },
       ""},
      {[](CliSettings& s) { s.tools.tool_timeout_max = 4; },
       "tool_timeout_max_secs must be at least 5 seconds"},
      {[](CliSettings& s) { s.tools.tool_timeout_max = 5; }, ""},
      // A budget of 0 would make every tool result an artifact.
      {[](CliSettings& s) { s.tool_result_max_bytes = 0; },
       "tool_result_max_bytes (TOOL_RESULT_MAX_BYTES) must be greater than 0"},
      {[](CliSettings& s) { s.tool_result_max_bytes = 1; }, ""},
  };
  for (const auto& c : cases) {
    CliSettings s = default_cli_settings();
    c.set(s);
    auto st = check_cli_settings(s);
    EXPECT_EQ(st ? "" : st.error().message(), c.error);
  }
}

// `max_context` alone is enough: the budgets nobody chose take their shares of it (a
// quarter for the reserve and the summary output, the rest but those for the kept tail),
// those chosen stay, and chosen budgets that cannot fit are named together, each with the
// value that fits, so that one change is enough.
TEST(CheckCliSettings, BudgetsNobodyChoseFollowMaxContext) {
  const auto settled = [](uint64_t max_context, config::ChosenBudgets chosen,
                          config::ContextBudgets values) {
    CliSettings s = default_cli_settings();
    s.context.max_context = max_context;
    s.context_chosen = chosen;
    if (chosen.context_reserve_tokens) s.context.context_reserve_tokens = values.context_reserve_tokens;
    if (chosen.context_compact_tail_tokens) {
      s.context.context_compact_tail_tokens = values.context_compact_tail_tokens;
    }
    if (chosen.context_compact_max_output_tokens) {
      s.context.context_compact_max_output_tokens = values.context_compact_max_output_tokens;
    }
    auto st = check_cli_settings(s);
    return std::pair(st ? std::string() : st.error().message(),
                     config::ContextBudgets{s.context.context_reserve_tokens,
                                            s.context.context_compact_tail_tokens,
                                            s.context.context_compact_max_output_tokens});
  };
  const struct {
    uint64_t max_context;
    config::ChosenBudgets chosen;
    config::ContextBudgets values;  // the chosen ones
    config::ContextBudgets after;
    std::string error;
  } cases[] = {
      {32000, {}, {}, {8000, 16000, 8000}, ""},
      {32768, {}, {}, {8192, 16384, 8192}, ""},
      {128000, {}, {}, {32000, 87808, 8192}, ""},
      {200000, {}, {}, {50000, 141808, 8192}, ""},
      {256000, {}, {}, {64000, 183808, 8192}, ""},
      {1000000, {}, {}, {64000, 256000, 8192}, ""},
      // A chosen budget that fits stays, and the others make room for it.
      {32000, {true, false, false}, {12000, 0, 0}, {12000, 12000, 8000}, ""},
      {32000, {false, true, true}, {0, 20000, 2000}, {8000, 20000, 2000}, ""},
      {32000,
       {true, true, false},
       {30000, 200000, 0},
       {30000, 200000, 8000},
       "context_reserve_tokens (30000) and context_compact_tail_tokens (200000) do not fit "
       "max_context (32000): lower context_reserve_tokens to 8000 and "
       "context_compact_tail_tokens to 16000, or raise max_context"},
      // A chosen summary output is never lowered without a word.
      {32000,
       {false, false, true},
       {0, 0, 30000},
       {8000, 1, 30000},
       "context_compact_max_output_tokens (30000) does not fit max_context (32000): lower "
       "context_compact_max_output_tokens to 8000, or raise max_context"},
  };
  for (const auto& c : cases) {
    const auto [error, after] = settled(c.max_context, c.chosen, c.values);
    EXPECT_EQ(error, c.error) << c.max_context;
    EXPECT_EQ(after, c.after) << c.max_context;
  }
  // Following the advice of the refusal is enough.
  EXPECT_EQ(settled(32000, {true, true, false}, {8000, 16000, 0}).first, "");
}

TEST(CheckSandboxBackend, AnUnknownWordIsNamedWithTheAcceptedOnes) {
  config::SandboxConfig sandbox;
  sandbox.enabled = true;
  for (const char* known : {"auto", "bwrap", "nsjail", "off"}) {
    sandbox.backend = known;
    EXPECT_TRUE(check_sandbox_backend(sandbox)) << known;
  }
  sandbox.backend = "docker";
  EXPECT_EQ(test_support::error_of(check_sandbox_backend(sandbox)).message(),
            "unknown sandbox backend \"docker\" in [sandbox] backend; expected \"auto\", "
            "\"bwrap\", \"nsjail\" or \"off\"");
  sandbox.enabled = false;  // not used then
  EXPECT_TRUE(check_sandbox_backend(sandbox));
}

}  // namespace
}  // namespace vesk::cli
