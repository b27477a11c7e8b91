#include "cli/config/check.h"

#include <gtest/gtest.h>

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
      {[](CliSettings& s) { s.context.max_context = 60000; },
       "context_reserve_tokens (64000) must be less than max_context (60000)"},
      {[](CliSettings& s) { s.context.context_compact_tail_tokens = 950000; },
       "context_compact_tail_tokens (950000) must be less than the request input budget (936000 = "
       "max_context 1000000 - response budget 64000)"},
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

TEST(CheckSandboxBackend, AnUnknownWordIsNamedWithTheAcceptedOnes) {
  config::SandboxConfig sandbox;
  sandbox.enabled = true;
  for (const char* known : {"auto", "bwrap", "nsjail", "off"}) {
    sandbox.backend = known;
    EXPECT_TRUE(check_sandbox_backend(sandbox)) << known;
  }
  sandbox.backend = "docker";
  EXPECT_EQ(check_sandbox_backend(sandbox).error().message(),
            "unknown sandbox backend \"docker\" in [sandbox] backend; expected \"auto\", "
            "\"bwrap\", \"nsjail\" or \"off\"");
  sandbox.enabled = false;  // not used then
  EXPECT_TRUE(check_sandbox_backend(sandbox));
}

}  // namespace
}  // namespace vesk::cli
