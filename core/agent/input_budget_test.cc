#include "core/agent/input_budget.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/agent_config.h"
#include "core/config/validate.h"
#include "core/prompt/inputs.h"
#include "core/runtime/session.h"
#include "core/session/compaction.h"
#include "tests/support/temp_dir.h"

namespace vesk::agent {
namespace {

// Texts within an equal share keep their size; the others share what is left equally;
// the shares never add up to more than the total.
TEST(ShareBytes, SmallTextsKeepTheirSizeTheOthersShareTheRest) {
  struct Case {
    std::vector<uint64_t> sizes;
    uint64_t total;
    std::vector<uint64_t> shares;
  };
  const Case cases[] = {
      {{10, 20, 30}, 100, {10, 20, 30}},      // all fit
      {{100, 100, 100, 100}, 100, {25, 25, 25, 25}},
      {{10, 500, 90}, 150, {10, 70, 70}},     // the small one leaves its rest to the others
      {{60, 10, 500}, 150, {60, 10, 80}},     // order kept; 60 fits an equal share of 140
      {{7, 7, 7}, 10, {3, 3, 3}},
      {{}, 10, {}},
      {{5}, 0, {0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(share_bytes(c.sizes, c.total), c.shares) << ::testing::PrintToString(c.sizes);
  }
}

// A server window holds back what the settings hold back for the answer, but never more
// than a quarter of it; the session budget is the smaller of the settings' and the
// window's, and with `max_context` 0 there is none.
TEST(InputBudget, AServerWindowLowersTheSettingsBudget) {
  config::AgentConfig c;
  c.max_context = 1'000'000;
  c.context_reserve_tokens = 64'000;
  c.max_tokens = 81'920;
  EXPECT_EQ(request_input_budget(c), 936'000u);
  EXPECT_EQ(server_window_input_budget(c, 32'768), 32'768u - 8'192u);
  c.context_reserve_tokens = 2'000;
  EXPECT_EQ(server_window_input_budget(c, 32'768), 32'768u - 2'000u);
  c.max_tokens = 500;
  EXPECT_EQ(server_window_input_budget(c, 32'768), 32'768u - 500u);

  runtime::SessionContext session;
  EXPECT_EQ(session_input_budget(session, c), 999'500u);
  test_support::TempDir dir("vesk-input-budget");
  auto record = session::open_session_context(dir.path() / "summary.txt", {});
  ASSERT_TRUE(record) << record.error().full();
  session.compaction = *record;
  session.compaction->note_server_window(40'000);
  session.compaction->note_server_window(32'768);
  session.compaction->note_server_window(50'000);  // a larger one changes nothing
  EXPECT_EQ(session_input_budget(session, c), 32'768u - 500u);
  c.max_context = 20'000;
  EXPECT_EQ(session_input_budget(session, c), 19'500u);
  c.max_context = 0;
  EXPECT_EQ(session_input_budget(session, c), std::nullopt);
  EXPECT_EQ(compaction_input_budget(session, c), 32'768u - 500u);
}

// The window a refusal teaches: the stated one, never above the refused request and never
// below the floor, so that a server stating a tiny or absurd window leaves a session that
// still works; nothing when neither the refusal nor the request gives a size.
TEST(InputBudget, ARefusalTeachesAWindowWithinSaneBounds) {
  struct Case {
    std::string_view text;
    uint64_t refused;
    uint64_t window;
  };
  const Case cases[] = {
      {"maximum context length is 32768 tokens", 40'000, 32'768},
      {"maximum context length is 32768 tokens", 0, 32'768},
      {"the request exceeds the available context size", 40'000, 40'000},
      {"the request exceeds the available context size", 0, 0},
      {"maximum context length is 1 tokens", 40'000, kSmallestServerWindow},
      {"maximum context length is 1 tokens", 0, kSmallestServerWindow},
      {"the request exceeds the available context size", 100, kSmallestServerWindow},
      // Above the refused request, or too large to read: the refused request's size.
      {"maximum context length is 1000000000000000000 tokens", 40'000, 40'000},
      {"maximum context length is 1000000000000000000000000000000 tokens", 40'000, 40'000},
      // A count split into messages and completion: the messages fit, the requested
      // output did not; the window is the stated one, in the estimate's measure.
      {"maximum context length is 32768 tokens. However, you requested 72067 tokens (8067 in "
       "the messages, 64000 in the completion).",
       9'000, 32'768},
      {"maximum context length is 32768 tokens. However, you requested 72,067 tokens (12,000 "
       "in the messages, 60,067 in the completion).",
       8'000, 21'845},
      {"maximum context length is 32768 tokens. However, you requested 72067 tokens (8067 in "
       "the messages, 64000 in the completion).",
       0, 32'768},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refused_window(c.text, c.refused), c.window) << c.text << " / " << c.refused;
  }
}

TEST(InputBudget, AQuarterOfABudgetInBytes) {
  EXPECT_EQ(quarter_budget_bytes(38'000), 28'500u);
  EXPECT_EQ(quarter_budget_bytes(0), 1u);
  EXPECT_EQ(quarter_budget_bytes(UINT64_MAX), UINT64_MAX / 4);
}

// The error names the instruction file that alone is over the budget, or the largest
// one beside the rest of the prompt; it never asks to continue the session.
TEST(InputBudget, APrefixOverTheBudgetNamesTheInstructionFile) {
  prompt::PromptContext inputs;
  prompt::InstructionFile small;
  small.path = "/home/u/.vesk/AGENTS.md";
  small.content = std::string(300, 'u');
  prompt::InstructionFile large;
  large.path = "project/AGENTS.md";
  large.content = std::string(3000, 'p');
  inputs.instructions.files = {small, large};

  EXPECT_EQ(prefix_over_budget_error(&inputs, 1500, 900).message(),
            "instruction file project/AGENTS.md alone exceeds the request input budget: "
            "estimated 1000 tokens, limit 900; shorten it or raise max_context");
  EXPECT_EQ(prefix_over_budget_error(&inputs, 1500, 1200).message(),
            "the system prompt and tool definitions alone exceed the request input budget: "
            "estimated 1500 tokens, limit 1200; the largest instruction file, "
            "project/AGENTS.md, takes 1000 of them: shorten it or raise max_context");
  EXPECT_EQ(prefix_over_budget_error(nullptr, 1500, 1200).message(),
            "the system prompt and tool definitions alone exceed the request input budget: "
            "estimated 1500 tokens, limit 1200; raise max_context");
}

// The advice names every setting that must come down with max_context, with its value,
// so that one change of the settings is enough; the server's text is its cause.
TEST(InputBudget, TheServerWindowErrorGivesEverySettingToChangeAtOnce) {
  config::AgentConfig c;
  c.max_context = 1'000'000;
  runtime::SessionContext session;
  const Error unknown =
      server_window_error(session, c, Error("HTTP 400: maximum context length is 32768"));
  EXPECT_EQ(unknown.message(),
            "the server's context window is smaller than max_context (1000000); lower max_context");
  EXPECT_EQ(unknown.chain().back(), "HTTP 400: maximum context length is 32768");

  test_support::TempDir dir("vesk-input-budget");
  auto record = session::open_session_context(dir.path() / "summary.txt", {});
  ASSERT_TRUE(record) << record.error().full();
  session.compaction = *record;
  session.compaction->note_server_window(32'768);
  EXPECT_EQ(server_window_error(session, c, Error("too long")).message(),
            "the server's context window is smaller than max_context (1000000); lower "
            "max_context to 32768, context_reserve_tokens to 8192 and "
            "context_compact_tail_tokens to 16384");
  // The advised values pass the settings check together.
  c.max_context = 32'768;
  c.context_reserve_tokens = 8'192;
  c.context_compact_tail_tokens = 16'384;
  EXPECT_TRUE(config::validate_agent_config(c));

  c.max_context = 0;
  EXPECT_EQ(server_window_error(session, c, Error("HTTP 400: too long")).message(),
            "HTTP 400: too long");
}

}  // namespace
}  // namespace vesk::agent
