#include "core/agent/input_budget.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent/prefix.h"
#include "core/base/fileops.h"
#include "core/config/agent_config.h"
#include "core/config/validate.h"
#include "core/llm/estimate.h"
#include "core/llm/projection.h"
#include "core/llm/provider.h"
#include "core/llm/tool_definitions.h"
#include "core/prompt/inputs.h"
#include "core/runtime/session.h"
#include "core/session/messages.h"
#include "core/session/server_window.h"
#include "core/session/stored_message.h"
#include "core/tools/artifacts.h"
#include "tests/support/failing_file_ops.h"
#include "tests/support/files.h"
#include "tests/support/results.h"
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

// A batch's results keep within its bytes: within its share a result is whole; over it,
// cut where the share shows a useful part of it, else whole in order where they still fit
// and listed where they do not, whatever their size between the smallest cut and a few
// kilobytes; one listed takes no room from those after it.
TEST(ShareBatch, ResultsTooLargeForAUsefulCutAreWholeInOrderThenListed) {
  using Way = ResultShare::Way;
  constexpr ResultShare kWhole{};
  constexpr ResultShare kListed{Way::listed, 0};
  struct Case {
    const char* name;
    std::vector<uint64_t> sizes;
    uint64_t total;
    std::vector<ResultShare> ways;
  };
  const Case cases[] = {
      {"all fit", {256, 600, 2000}, 2856, {kWhole, kWhole, kWhole}},
      {"shares of 250: the first three whole, the last listed",
       {257, 257, 257, 257}, 1000, {kWhole, kWhole, kWhole, kListed}},
      {"results just over 256 bytes, shares of 300", {290, 290, 290, 290, 290}, 1500,
       {kWhole, kWhole, kWhole, kWhole, kWhole}},
      {"results of 290 to 512 bytes, shares of 300 bytes: no cut", {290, 400, 512, 450}, 1200,
       {kWhole, kWhole, kListed, kWhole}},
      {"results of 513 to 600 bytes, shares of 520", {513, 560, 600, 540}, 2080,
       {kWhole, kWhole, kWhole, kListed}},
      {"2,000 bytes, shares of 1,000: no cut shows a useful part", {2000, 2000, 2000}, 3000,
       {kWhole, kListed, kListed}},
      {"shares of 1,024 and more: cut", {2000, 2000, 2000}, 3300,
       {{Way::cut, 1100}, {Way::cut, 1100}, {Way::cut, 1100}}},
      {"shares of exactly 1,024: cut", {2000, 2000, 2000}, 3072,
       {{Way::cut, 1024}, {Way::cut, 1024}, {Way::cut, 1024}}},
      {"shares of 1,023: no cut", {2000, 2000, 2000}, 3069, {kWhole, kListed, kListed}},
      {"a large result and one over its share cut, small ones whole",
       {40'000, 300, 2000, 100}, 4000,
       {{Way::cut, 1800}, kWhole, {Way::cut, 1800}, kWhole}},
      {"a first result larger than the whole batch hides none of the others",
       {40'000, 300, 700, 700, 100}, 1200, {kListed, kWhole, kWhole, kListed, kWhole}},
      {"one that fits is whole after one listed", {700, 900, 400}, 1100,
       {kWhole, kListed, kWhole}},
      {"notes alone over the total: the first still whole", {300, 300, 300, 300}, 400,
       {kWhole, kListed, kListed, kListed}},
      {"a result no larger than its note is never listed", {300, 40, 300}, 60,
       {kListed, kWhole, kListed}},
  };
  for (const Case& c : cases) {
    const std::vector<ResultShare> ways = share_batch(c.sizes, c.total);
    ASSERT_EQ(ways.size(), c.ways.size()) << c.name;
    for (size_t i = 0; i < ways.size(); ++i) {
      EXPECT_EQ(ways[i].way, c.ways[i].way) << c.name << ", result " << i;
      EXPECT_EQ(ways[i].bytes, c.ways[i].bytes) << c.name << ", result " << i;
    }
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
  const uint64_t envelope = request_envelope_tokens(c);
  EXPECT_EQ(request_input_budget(c), 936'000u - envelope);
  EXPECT_EQ(server_window_input_budget(c, 32'768), 32'768u - 8'192u);
  c.context_reserve_tokens = 2'000;
  EXPECT_EQ(server_window_input_budget(c, 32'768), 32'768u - 2'000u);
  c.max_tokens = 500;
  EXPECT_EQ(server_window_input_budget(c, 32'768), 32'768u - 500u);

  runtime::SessionContext session;
  EXPECT_EQ(session_input_budget(session, c), 999'500u - envelope);
  test_support::TempDir dir("vesk-input-budget");
  session.server_window = session::open_learned_window(
      dir.path() / session::kServerWindowFileName, base::real_file_ops(), "");
  session.server_window->lower(40'000);
  session.server_window->lower(32'768);
  session.server_window->lower(50'000);  // a larger one changes nothing
  EXPECT_EQ(session_input_budget(session, c), 32'768u - 500u);
  c.max_context = 20'000;
  EXPECT_EQ(session_input_budget(session, c), 19'500u - envelope);
  c.max_context = 0;
  EXPECT_EQ(session_input_budget(session, c), std::nullopt);
  EXPECT_EQ(compaction_input_budget(session, c), 32'768u - 500u);
}

// A budget is of the whole body a request sends: what it holds besides the messages
// and the tools (the model, the output limit, the options and the members the settings
// add) is counted as the estimate counts bytes, so that a request filled to its budget is
// a body within it, whatever the model is named and the settings add.
TEST(InputBudget, TheBudgetCountsTheWholeBody) {
  config::AgentConfig c;
  const auto measured = [](const config::AgentConfig& config) {
    const llm::OpenAiCompatibleSettings provider = llm::provider_settings_from_config(config);
    const Result<std::string> body = llm::build_chat_request_body(
        config.model, std::span<const Json>(), std::span<const Json>(), "", 2'000'000'000,
        provider.request_options, nullptr, provider.extra_body);
    // Less the messages' "[]", which the estimate counts; with the tools' member.
    return body->size() - 2 + std::string_view(R"(,"tools":)").size() +
           (provider.tool_choice
                ? std::string_view(R"(,"tool_choice":)").size() + provider.tool_choice->dump().size()
                : 0);
  };
  const uint64_t plain = request_envelope_tokens(c);
  EXPECT_GE(plain * 3, measured(c));
  EXPECT_LT(plain * 3, measured(c) + 3);
  c.model = std::string(300, 'm');
  c.openai_extra_body["top_k"] = std::make_shared<const Json>(Json::array({1, 2, 3}));
  c.openai_tool_choice = std::make_shared<const Json>("required");
  const uint64_t larger = request_envelope_tokens(c);
  EXPECT_GE(larger, plain + 100);
  EXPECT_GE(larger * 3, measured(c));
  c.max_context = 32'768;
  c.context_reserve_tokens = 4'096;
  EXPECT_EQ(request_input_budget(c), 32'768u - 4'096u - larger);
}

// The window a refusal teaches: the stated one whole, never above the refused request
// (its estimate and the output it asked for) and never below the floor, so that a
// server stating a tiny or absurd window leaves a session that still works; below the
// floor only as far as the server's own count shows it counting more than the estimate;
// without a stated window the refused request, never below what the server accepted;
// nothing when neither the refusal nor the request gives a size.
TEST(InputBudget, ARefusalTeachesAWindowWithinSaneBounds) {
  struct Case {
    std::string_view text;
    RefusedRequest refused;
    uint64_t accepted;
    uint64_t window;
  };
  const Case cases[] = {
      {"maximum context length is 32768 tokens", {40'000, 0}, 0, 32'768},
      {"maximum context length is 32768 tokens", {0, 0}, 0, 32'768},
      {"the request exceeds the available context size", {40'000, 0}, 0, 40'000},
      {"the request exceeds the available context size", {0, 0}, 0, 0},
      {"the request exceeds the available context size", {40'000, 0}, 50'000, 50'000},
      {"the request exceeds the available context size", {0, 0}, 50'000, 50'000},
      {"maximum context length is 1 tokens", {40'000, 0}, 0, kSmallestServerWindow},
      {"maximum context length is 1 tokens", {0, 0}, 0, kSmallestServerWindow},
      {"the request exceeds the available context size", {100, 0}, 0, kSmallestServerWindow},
      // Above the refused request, or too large to read: the refused request's size.
      {"maximum context length is 1000000000000000000 tokens", {40'000, 0}, 0, 40'000},
      {"maximum context length is 1000000000000000000 tokens", {40'000, 8'000}, 0, 40'000},
      {"maximum context length is 1000000000000000000000000000000 tokens", {40'000, 0}, 0, 40'000},
      // The whole count requested, the output asked for in it: the stated window whole.
      {"This model's maximum context length is 32768 tokens. However, you requested 70049 "
       "tokens. Please reduce the length of the messages or completion.",
       {6'049, 64'000}, 0, 32'768},
      // ... and where the server counted the messages as more than the estimate, below it.
      {"This model's maximum context length is 16384 tokens. However, you requested 17050 "
       "tokens. Please reduce the length of the messages or completion.",
       {11'776, 4'096}, 0, 14'894},
      // A count split into messages and completion: the messages fit, the requested
      // output did not; the window is the stated one, in the estimate's measure.
      {"maximum context length is 32768 tokens. However, you requested 72067 tokens (8067 in "
       "the messages, 64000 in the completion).",
       {9'000, 0}, 0, 32'768},
      {"maximum context length is 32768 tokens. However, you requested 72,067 tokens (12,000 "
       "in the messages, 60,067 in the completion).",
       {8'000, 0}, 0, 21'845},
      {"maximum context length is 32768 tokens. However, you requested 72067 tokens (8067 in "
       "the messages, 64000 in the completion).",
       {0, 0}, 0, 32'768},
      {"maximum context length is 16384 tokens. However, you requested 17050 tokens (12954 in "
       "the messages, 4096 in the completion).",
       {11'776, 4'096}, 0, 14'894},
      // A request built within the stated window, refused with no count: the server
      // counted its messages as at least the window less the output limit asked for,
      // more than the estimate; the window in the estimate's measure is smaller by as much.
      {"This model's maximum context length is 16384 tokens. Please reduce the length of "
       "the messages or completion.",
       {11'340, 4'096}, 0, 15'120},
      {"Input is too long for the requested model. The context window is 16384 tokens.",
       {11'340, 4'096}, 0, 15'120},
      {"maximum context length is 16384 tokens", {8'000, 4'096}, 0, 10'666},
      {"maximum context length is 16384 tokens", {6'000, 4'096}, 0, kSmallestScaledWindow},
      // ... but one whose estimate and output limit together were over it shows nothing
      // of how the server counts.
      {"maximum context length is 16384 tokens", {13'000, 4'096}, 0, 16'384},
      {"maximum context length is 16384 tokens", {12'288, 4'096}, 0, 16'384},
      // A count of far more than twice the estimate is no tokenizer's.
      {"maximum context length is 16384 tokens. However, you requested 104096 tokens (100000 "
       "in the messages, 4096 in the completion).",
       {11'776, 4'096}, 0, kSmallestScaledWindow},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refused_window(c.text, c.refused, c.accepted), c.window)
        << c.text << " / " << c.refused.estimate << " / " << c.accepted;
  }
}

// A window learned from a server, or stored by an earlier run, is never taken below the
// smallest one a refusal's count teaches: a stored file stating less (damaged, planted,
// or a glitch) leaves requests that can still hold the system prompt and the tools.
TEST(InputBudget, ALearnedWindowIsNeverTakenBelowItsFloor) {
  const struct {
    uint64_t stored;
    uint64_t learned;
  } cases[] = {
      {0, 0},
      {1, kSmallestScaledWindow},
      {100, kSmallestScaledWindow},
      {kSmallestScaledWindow - 1, kSmallestScaledWindow},
      {kSmallestScaledWindow, kSmallestScaledWindow},
      {kSmallestScaledWindow + 1, kSmallestScaledWindow + 1},
      {32'768, 32'768},
  };
  test_support::TempDir dir("vesk-learned-floor");
  const std::filesystem::path file = dir.path() / session::kServerWindowFileName;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    test_support::write_file(file, fmt::format(R"({{"server":"s","server_window":{},)"
                                               R"("learned_at":{}}})" "\n",
                                               c.stored, now));
    runtime::SessionContext session;
    session.server_window = session::open_learned_window(file, base::real_file_ops(), "s");
    ASSERT_EQ(session.server_window->tokens(), c.stored);
    EXPECT_EQ(learned_server_window(session), c.learned);
    config::AgentConfig config;
    config.max_context = 1'000'000;
    EXPECT_EQ(session_input_budget(session, config),
              c.learned == 0 ? *request_input_budget(config)
                             : server_window_input_budget(config, c.learned));
  }
}

// A refusal that states no window never teaches one whose input budget cannot hold the
// largest request the server accepted in the run: a request the server took is never
// built smaller again. Without one accepted, the refused request's estimate.
TEST(InputBudget, ARefusalThatStatesNoWindowKeepsTheAcceptedRequestWithin) {
  config::AgentConfig c;
  c.max_context = 1'000'000;
  for (const uint64_t accepted : {uint64_t{0}, uint64_t{30'000}, uint64_t{60'000}}) {
    SCOPED_TRACE(accepted);
    test_support::TempDir dir("vesk-accepted-floor");
    runtime::SessionContext session;
    session.server_window = session::open_learned_window(
        dir.path() / session::kServerWindowFileName, base::real_file_ops(), "");
    if (accepted != 0) session.server_window->accept(accepted);
    ASSERT_TRUE(note_server_window(session, c, "prompt is too long", {20'000, 4'096}));
    const uint64_t window = session.server_window->tokens();
    if (accepted == 0) {
      EXPECT_EQ(window, 20'000u);
      continue;
    }
    EXPECT_GE(server_window_input_budget(c, window), accepted);
    // ... and not far beyond it: a 64th of the window at most.
    EXPECT_LT(server_window_input_budget(c, window - window / 64 - 1), accepted) << window;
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
            "estimated 1500 tokens, limit 1200; offer fewer tools (--enabled-tools with their "
            "names, comma-separated, or none; or enabled_tools in [tools]) or use a server with "
            "a larger window");
  // The same two ways out within a server's window.
  EXPECT_EQ(prefix_over_budget_error(nullptr, 1500, 1200).message(),
            prefix_over_budget_error(nullptr, 1500, 1200, true).message());
}

// The advice names every setting that must come down with max_context, with its value,
// so that one change of the settings is enough; the server's text is its cause. The
// window named is the one the server stated where that is below the floor a session
// keeps to (a request built within the floor is refused again), unless it is below a
// request the server accepted.
TEST(InputBudget, TheServerWindowErrorGivesEverySettingToChangeAtOnce) {
  config::AgentConfig c;
  c.max_context = 1'000'000;
  runtime::SessionContext session;
  EXPECT_EQ(server_window_error(session, c, Error("HTTP 400: too long")).message(),
            "the server's context window is smaller than max_context (1000000); lower max_context");
  const Error stated =
      server_window_error(session, c, Error("HTTP 400: maximum context length is 32768 tokens"));
  EXPECT_EQ(stated.message(),
            "the server's context window is smaller than max_context (1000000); lower "
            "max_context to 32768, context_reserve_tokens to 8192 and "
            "context_compact_tail_tokens to 16384");
  EXPECT_EQ(stated.chain().back(), "HTTP 400: maximum context length is 32768 tokens");

  test_support::TempDir dir("vesk-input-budget");
  session.server_window = session::open_learned_window(
      dir.path() / session::kServerWindowFileName, base::real_file_ops(), "");
  session.server_window->lower(32'768);
  EXPECT_EQ(server_window_error(session, c, Error("too long")).message(),
            "the server's context window is smaller than max_context (1000000); lower "
            "max_context to 32768, context_reserve_tokens to 8192 and "
            "context_compact_tail_tokens to 16384");
  // A stated window above the learned one (a server counting above the estimate) is not
  // the one to name.
  EXPECT_EQ(
      server_window_error(session, c, Error("maximum context length is 40000 tokens")).message(),
      "the server's context window is smaller than max_context (1000000); lower "
      "max_context to 32768, context_reserve_tokens to 8192 and "
      "context_compact_tail_tokens to 16384");
  // The advised values pass the settings check together.
  config::AgentConfig advised = c;
  advised.max_context = 32'768;
  advised.context_reserve_tokens = 8'192;
  advised.context_compact_tail_tokens = 16'384;
  EXPECT_TRUE(config::validate_agent_config(advised));

  // Below the floor: the stated window, and the summary's output comes down too.
  session.server_window->lower(kSmallestServerWindow);
  EXPECT_EQ(
      server_window_error(session, c, Error("maximum context length is 8192 tokens")).message(),
      "the server's context window is smaller than max_context (1000000); lower "
      "max_context to 8192, context_reserve_tokens to 2048, "
      "context_compact_max_output_tokens to 2048 and context_compact_tail_tokens to 4096");
  advised.max_context = 8'192;
  advised.context_reserve_tokens = 2'048;
  advised.context_compact_max_output_tokens = 2'048;
  advised.context_compact_tail_tokens = 4'096;
  EXPECT_TRUE(config::validate_agent_config(advised));
  // A window stated below a request the server accepted (a number cut where this program
  // cannot tell) is none to name.
  session.server_window->accept(20'000);
  EXPECT_EQ(server_window_error(session, c, Error("maximum context length is 327\", x")).message(),
            server_window_error(session, c, Error("too long")).message());

  c.max_context = 0;
  EXPECT_EQ(server_window_error(session, c, Error("HTTP 400: too long")).message(),
            "HTTP 400: too long");
}

// What the fitter keeps of each artifact it makes: the number of index lines.
size_t artifact_count(const std::filesystem::path& dir) {
  const std::filesystem::path index = dir / "index.jsonl";
  if (!std::filesystem::exists(index)) return 0;
  const std::string text = test_support::read_file(index);
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

class MessageFitterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session_.artifacts = tools::new_artifact_store(artifacts_, {});
  }
  // A budget of 4,000 tokens: a quarter of it is 3,000 bytes.
  static constexpr uint64_t kBudget = 4000;

  test_support::TempDir dir_{"vesk-message-fitter"};
  const std::filesystem::path artifacts_ = dir_.path() / "artifacts";
  runtime::SessionContext session_;
};

// A stored prompt over a quarter of the budget, and the results of one message sharing
// it, are cut to their shares with the whole text kept as an artifact named after the
// call's tool; a text within its share, and an assistant message, are left as they are.
// The same message fitted again costs no second artifact.
TEST_F(MessageFitterTest, CutsWhatAStoredMessageCannotHoldOnce) {
  MessageFitter fitter(session_, kBudget);
  const Json calls = session::assistant_message(
      "", "", {session::tool_use_block("c1", Json::object(), "Bash"),
               session::tool_use_block("c2", Json::object(), "Read")});
  EXPECT_EQ(fitter.fit(calls), std::nullopt);
  std::vector<session::ToolResult> answers(2);
  answers[0].tool_use_id = "c1";
  answers[0].content = std::string(10'000, 'b');
  answers[1].tool_use_id = "c2";
  answers[1].content = std::string(100, 's');
  const Json results = session::build_tool_results_message(answers);
  const std::optional<Json> fitted = fitter.fit(results);
  ASSERT_TRUE(fitted);
  const std::string cut = (*fitted)["content"][0]["content"];
  EXPECT_LE(cut.size(), 2'900u);
  EXPECT_TRUE(cut.ends_with("[Full output: artifact://bash-0001]")) << cut;
  EXPECT_EQ((*fitted)["content"][1], results["content"][1]);

  const Json prompt = session::user_prompt_message(std::string(10'000, 'p'));
  const std::optional<Json> cut_prompt = fitter.fit(prompt);
  ASSERT_TRUE(cut_prompt);
  EXPECT_LE((*cut_prompt)["content"].get<std::string>().size(), 3'000u);
  EXPECT_TRUE((*cut_prompt)["content"].get<std::string>().ends_with("artifact://prompt-0002]"));
  EXPECT_EQ(fitter.fit(session::user_prompt_message(std::string(3'000, 'p'))), std::nullopt);
  EXPECT_EQ(artifact_count(artifacts_), 2u);

  MessageFitter again(session_, kBudget);
  EXPECT_EQ(again.fit(prompt), cut_prompt);
  EXPECT_EQ(artifact_count(artifacts_), 2u);
}

// A batch of results too many together, fitted once (the first whole, the rest listed),
// is left as it is when fitted again for the same budget (the next request of the
// session): the notes that stand for the listed ones come on top of the budget, as they
// did when they were made, and are not listed again.
TEST_F(MessageFitterTest, AFittedBatchIsLeftAsItIs) {
  std::vector<session::ToolResult> answers(40);
  std::vector<Json> uses;
  for (size_t i = 0; i < answers.size(); ++i) {
    answers[i].tool_use_id = fmt::format("call_{}", i);
    answers[i].content = fmt::format("file {:02} ", i) + std::string(248, 'r');
    uses.push_back(session::tool_use_block(answers[i].tool_use_id, Json::object(), "Read"));
  }
  const Json calls = session::assistant_message("", "", uses);
  const Json results = session::build_tool_results_message(answers);
  MessageFitter fitter(session_, kBudget);
  EXPECT_EQ(fitter.fit(calls), std::nullopt);
  const std::optional<Json> fitted = fitter.fit(results);
  ASSERT_TRUE(fitted);
  MessageFitter again(session_, kBudget);
  EXPECT_EQ(again.fit(calls), std::nullopt);
  EXPECT_EQ(again.fit(*fitted), std::nullopt);
  EXPECT_EQ(artifact_count(artifacts_), 1u);

  // A tool's output that only looks like such a note is a result like any other.
  std::vector<session::ToolResult> posing(1);
  posing[0].tool_use_id = "call_0";
  posing[0].content = "[Read artifact://read-0001:" + std::string(10'000, '1') + "]";
  const std::optional<Json> cut = again.fit(session::build_tool_results_message(posing));
  ASSERT_TRUE(cut);
  EXPECT_LE((*cut)["content"][0]["content"].get<std::string>().size(), 3'000u);
}

// A stored text that this program cut to an artifact is cut further with its note kept;
// a note that any other text quotes (one naming no artifact, or an artifact of another
// text) is text: the whole is kept as an artifact of its own, which the cut names.
TEST_F(MessageFitterTest, OnlyANoteOfTheTextsOwnArtifactIsKept) {
  base::FileOps& ops = *base::real_file_ops();
  std::string log;
  for (int i = 0; i < 1000; ++i) log += fmt::format("line {:04} of a log\n", i);
  const tools::SpilledText own =
      tools::spill_to_artifact("prompt", log, 8'000, *session_.artifacts, ops);
  ASSERT_EQ(own.artifacts.size(), 1u);
  const std::string own_id = own.artifacts[0].id;
  struct Case {
    std::string_view name;
    std::string text;
    std::string note;  // the note the cut ends with; empty: that of a new artifact
  };
  const Case cases[] = {
      {"cut before", own.text, tools::artifact_note(own_id)},
      {"quoting a missing artifact", log + tools::artifact_note("bash-0007"), ""},
      {"quoting another text's artifact", std::string(5'000, 'q') + tools::artifact_note(own_id),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = artifact_count(artifacts_);
    MessageFitter fitter(session_, kBudget);
    const std::optional<Json> fitted = fitter.fit(session::user_prompt_message(c.text));
    ASSERT_TRUE(fitted);
    const std::string cut = (*fitted)["content"];
    EXPECT_LE(cut.size(), 3'000u);
    if (!c.note.empty()) {
      EXPECT_TRUE(cut.ends_with(c.note)) << cut;
      EXPECT_EQ(artifact_count(artifacts_), before);
      continue;
    }
    ASSERT_EQ(artifact_count(artifacts_), before + 1);
    const std::optional<std::string> named = tools::noted_artifact(cut);
    ASSERT_TRUE(named);
    EXPECT_NE(*named, own_id);
    EXPECT_EQ(test_support::read_file(artifacts_ / (*named + ".txt")), c.text);
  }
}

// A result whose artifact the disk refuses is not cut: the model would see less of it
// than any file keeps. It stays whole, the storage error is the fitter's failure, and no
// cut is remembered: once the disk has room, the same result is cut to a new artifact.
TEST_F(MessageFitterTest, AResultWhoseArtifactIsRefusedStaysWholeWithTheError) {
  auto ops = std::make_shared<test_support::FailingFileOps>();
  session_.file_ops = ops;
  ops->fail_always(test_support::FileOp::kWriteAll, ENOSPC);
  const Json calls =
      session::assistant_message("", "", {session::tool_use_block("c1", Json::object(), "Bash")});
  std::vector<session::ToolResult> answers(1);
  answers[0].tool_use_id = "c1";
  answers[0].content = std::string(10'000, 'b');
  const Json results = session::build_tool_results_message(answers);
  const auto fit = [&](MessageFitter& fitter) {
    EXPECT_EQ(fitter.fit(calls), std::nullopt);
    return fitter.fit(results);
  };
  MessageFitter full(session_, kBudget);
  const std::optional<Json> refused = fit(full);
  EXPECT_TRUE(!refused || *refused == results);
  ASSERT_TRUE(full.storage_failure());
  EXPECT_NE(full.storage_failure()->message().find(
                "the Bash result of 10000 bytes that a request cannot hold whole was not stored"),
            std::string::npos)
      << full.storage_failure()->message();
  EXPECT_EQ(artifact_count(artifacts_), 0u);

  ops->reset();
  MessageFitter roomy(session_, kBudget);
  const std::optional<Json> cut = fit(roomy);
  EXPECT_FALSE(roomy.storage_failure());
  ASSERT_TRUE(cut);
  EXPECT_TRUE((*cut)["content"][0]["content"].get<std::string>().ends_with("artifact://bash-0002]"))
      << (*cut)["content"][0]["content"];
  EXPECT_EQ(artifact_count(artifacts_), 1u);
}

// A prompt, an answer of Read calls c0, c1, ... (of f0.txt, f1.txt, ...) with the
// results `results` (c4's with an image), and a notice after them.
session::MessageList answer_with_results(const std::vector<std::string>& results) {
  std::vector<Json> calls;
  std::vector<session::ToolResult> answers(results.size());
  for (size_t i = 0; i < results.size(); ++i) {
    calls.push_back(session::tool_use_block(fmt::format("c{}", i),
                                            Json{{"path", fmt::format("f{}.txt", i)}}, "Read"));
    answers[i].tool_use_id = fmt::format("c{}", i);
    answers[i].content = results[i];
  }
  if (answers.size() > 4) {
    answers[4].image = session::ImageAttachment{"sha256:" + std::string(64, 'a'), "shot", 10, 1,
                                                1, session::ImageFormat::Png};
  }
  return session::make_message_list(
      {session::user_prompt_message("read them"),
       session::assistant_message("", "reading", std::move(calls)),
       session::build_tool_results_message(answers),
       session::injected_notice_message("a notice after the results")});
}

// The calls a request shows: its "tool_use" parts.
uint64_t shown_calls(const session::MessageList& messages) {
  uint64_t n = 0;
  for (const session::MessageRef& m : messages) {
    const auto content = m->value().find("content");
    if (content == m->value().end() || !content->is_array()) continue;
    for (const Json& part : *content) n += part.value("type", "") == "tool_use";
  }
  return n;
}

// The results of an answer of 40 Read calls (of long paths), each of 400 bytes, after a
// prompt, fitted within `budget` tokens with the request they end (a system prompt of
// 300 bytes): how many are whole, which must be the first ones; and the request.
struct FilledRoom {
  size_t whole = 0;
  session::MessageList request;
};

class RoomFillTest : public MessageFitterTest {
 protected:
  void SetUp() override {
    MessageFitterTest::SetUp();
    auto prefix = std::make_shared<PrefixRecord>();
    prefix->system_prompt = std::string(300, 's');
    session_.prefix_cache.record = prefix;
    std::vector<Json> calls;
    std::vector<session::ToolResult> answers(kCalls);
    for (size_t i = 0; i < kCalls; ++i) {
      calls.push_back(session::tool_use_block(
          fmt::format("c{}", i), Json{{"path", fmt::format("{}/f{}.txt", std::string(120, 'd'), i)}},
          "Read"));
      answers[i].tool_use_id = fmt::format("c{}", i);
      answers[i].content = fmt::format("{:03} {}", i, std::string(396, 'x'));
    }
    conversation_ = session::make_message_list(
        {session::user_prompt_message("read them"),
         session::assistant_message("", "reading", std::move(calls))});
    results_ = session::build_tool_results_message(answers);
  }

  FilledRoom fill(uint64_t budget) {
    MessageFitter fitter(session_, budget);
    std::optional<Json> fitted = fitter.fit(results_, std::nullopt, &conversation_);
    EXPECT_FALSE(fitter.storage_failure());
    const Json message = fitted ? *fitted : results_;
    FilledRoom out;
    bool noted = false;
    for (const Json& part : message["content"]) {
      if (part.value("type", "") != "tool_result") continue;
      const bool whole = part["content"].get_ref<const std::string&>().size() >= 400;
      EXPECT_FALSE(whole && noted) << "a whole result after a note";
      out.whole += whole;
      noted = noted || !whole;
    }
    out.request = conversation_;
    out.request.push_back(session::make_message(message));
    return out;
  }

  uint64_t estimate(const session::MessageList& messages) const {
    return *llm::estimate_request_tokens(messages, std::string(300, 's'), llm::ToolDefinitions());
  }

  static constexpr size_t kCalls = 40;
  session::MessageList conversation_;
  Json results_;
};

// Every call fits with a note for each result: the results are whole in order, far more
// than a quarter of the budget holds, while the request stays within the budget, up to
// within a result of it.
TEST_F(RoomFillTest, EveryCallFitsAndTheRoomIsFilledWithWholeResults) {
  constexpr uint64_t kRoomBudget = 6'000;
  const FilledRoom filled = fill(kRoomBudget);
  EXPECT_GT(filled.whole, quarter_budget_bytes(kRoomBudget) / 400) << "a quarter's worth only";
  EXPECT_LT(filled.whole, kCalls);
  const uint64_t sent = estimate(filled.request);
  EXPECT_LE(sent, kRoomBudget);
  EXPECT_GT(sent + 2 * 400 / 3, kRoomBudget) << "room left for another whole result";
}

// Only the first calls fit: the results of as many of them as the room holds with their
// calls are whole (the request then shows those calls, fit_last_batch), more than a
// quarter of the budget holds.
TEST_F(RoomFillTest, OnlyTheFirstCallsFitAndTheirResultsAreWhole) {
  // The calls with a note of 50 bytes for each result are over the budget.
  std::vector<session::ToolResult> notes(kCalls);
  for (size_t i = 0; i < kCalls; ++i) {
    notes[i].tool_use_id = fmt::format("c{}", i);
    notes[i].content = std::string(50, 'n');
  }
  session::MessageList noted = conversation_;
  noted.push_back(session::make_message(session::build_tool_results_message(notes)));
  const uint64_t kRoomBudget = estimate(noted) * 3 / 4;
  ASSERT_GT(kRoomBudget, 600u);
  const FilledRoom filled = fill(kRoomBudget);
  EXPECT_GT(filled.whole, quarter_budget_bytes(kRoomBudget) / 400) << "a quarter's worth only";
  const RequestMeasure measure = [this](const session::MessageList& m) -> Result<uint64_t> {
    return estimate(m);
  };
  const auto shown = fit_last_batch(session_, filled.request, kRoomBudget, measure);
  ASSERT_TRUE(shown);
  ASSERT_TRUE(*shown);
  // Every call the request shows has its result whole, and one more would not fit.
  EXPECT_GE(filled.whole, (*shown)->kept);
  EXPECT_LE(filled.whole, (*shown)->kept + 1);
}

// A window learned from the server, with no budget set, fits a request over it as the
// settings' budget would: the results of its last message fill the room the request has
// left, far more of them whole than a quarter of the budget holds, the request within it.
TEST_F(RoomFillTest, AWindowLearnedFillsTheRoomAsTheSettingsBudgetDoes) {
  session_.server_window = session::open_learned_window(
      dir_.path() / session::kServerWindowFileName, base::real_file_ops(), "");
  ASSERT_TRUE(session_.server_window->lower(kSmallestScaledWindow));
  config::AgentConfig config;
  config.max_context = 0;
  config.max_tokens = 4'096;
  config.context_reserve_tokens = 4'096;
  const std::optional<uint64_t> budget = compaction_input_budget(session_, config);
  ASSERT_TRUE(budget);
  session::MessageList request = conversation_;
  request.push_back(session::make_message(results_));
  const uint64_t before = estimate(request);
  ASSERT_GT(before, *budget);
  const Result<bool> fitted = fit_learned_window(session_, config, request, before, false);
  ASSERT_TRUE(fitted) << fitted.error().full();
  EXPECT_TRUE(*fitted);
  size_t whole = 0;
  for (const Json& part : request.back()->value()["content"]) {
    whole += part.value("type", "") == "tool_result" &&
             part["content"].get_ref<const std::string&>().size() >= 400;
  }
  EXPECT_GT(whole, quarter_budget_bytes(*budget) / 400) << "a quarter's worth only";
  EXPECT_LT(whole, kCalls);
  const uint64_t sent = estimate(request);
  EXPECT_LE(sent, *budget);
  EXPECT_GT(sent + 2 * 400 / 3, *budget) << "room left for another whole result";
}

class FitLastBatchTest : public MessageFitterTest {
 protected:
  // The request's estimate, without a system prompt or tools.
  static Result<uint64_t> estimate(const session::MessageList& messages) {
    return llm::estimate_request_tokens(messages, "", llm::ToolDefinitions());
  }
};

// The request keeps the most calls that fit, searched for: a budget of N calls shows N.
// None fits: nothing to send.
TEST_F(FitLastBatchTest, KeepsTheMostCallsThatFit) {
  const session::MessageList messages = answer_with_results(std::vector<std::string>(10, "r"));
  for (const uint64_t budget : {1u, 2u, 6u, 9u}) {
    const auto fitted = fit_last_batch(session_, messages, budget, shown_calls);
    ASSERT_TRUE(fitted);
    ASSERT_TRUE(*fitted) << budget;
    EXPECT_EQ((*fitted)->kept, budget);
    EXPECT_EQ((*fitted)->left_out, 10 - budget);
    EXPECT_EQ(shown_calls((*fitted)->messages), budget);
  }
  const auto none = fit_last_batch(session_, messages, 0, shown_calls);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// The artifact of the calls left out cannot be written: the error counts them, one call
// as one.
TEST_F(FitLastBatchTest, TheCallsLeftOutThatAreNotStoredAreCounted) {
  auto ops = std::make_shared<test_support::FailingFileOps>();
  session_.file_ops = ops;
  ops->fail_always(test_support::FileOp::kWriteAll, ENOSPC);
  const std::pair<size_t, std::string_view> cases[] = {
      {2, "the call of one answer that a request cannot hold was not stored: "},
      {3, "the 2 calls of one answer that a request cannot hold were not stored: "},
  };
  for (const auto& [calls, error] : cases) {
    SCOPED_TRACE(calls);
    const session::MessageList messages =
        answer_with_results(std::vector<std::string>(calls, std::string(3000, 'r')));
    // Room for the first call (and the note) only.
    const uint64_t one = *estimate(answer_with_results({std::string(3000, 'r')}));
    const auto fitted = fit_last_batch(session_, messages, one + 200, estimate);
    ASSERT_FALSE(fitted);
    EXPECT_TRUE(fitted.error().message().starts_with(error)) << fitted.error().message();
  }
}

// The request shows the first calls of the answer with their results and nothing of the
// others (an image of a left-out result goes with it), the messages after the results
// as they are, and the last result shown ends with the note naming the artifact that
// holds the left-out calls, each with its arguments and its result. The same calls left
// out again cost no second artifact, and the stored messages stay as they were.
TEST_F(FitLastBatchTest, LeavesOutTheLastCallsWithTheirResultsInOneArtifact) {
  const session::MessageList messages = answer_with_results(
      {"r0", "r1", "r2", "r3", std::string(3000, '4'), std::string(3000, '5')});
  const std::vector<Json> before = session::message_values(messages);
  // Room for the first four calls only: leaving out c5 alone saves less than 1,000.
  const uint64_t budget = *estimate(messages) - 1000;
  const auto fitted = fit_last_batch(session_, messages, budget, estimate);
  ASSERT_TRUE(fitted);
  ASSERT_TRUE(*fitted);
  EXPECT_EQ((*fitted)->kept, 4u);
  EXPECT_EQ((*fitted)->left_out, 2u);
  EXPECT_EQ((*fitted)->artifact, "calls-0001");
  EXPECT_LE(test_support::value_of(estimate((*fitted)->messages)), budget);

  const session::MessageList& sent = (*fitted)->messages;
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0], messages[0]);
  EXPECT_EQ(sent[3], messages[3]);
  const Json& calls = sent[1]->value()["content"];
  ASSERT_EQ(calls.size(), 6u);  // thinking, text, four calls
  EXPECT_EQ(calls[1]["text"], "reading");
  const Json& results = sent[2]->value()["content"];
  ASSERT_EQ(results.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(calls[i + 2]["id"], fmt::format("c{}", i));
    EXPECT_EQ(results[i]["tool_use_id"], fmt::format("c{}", i));
  }
  EXPECT_EQ(results[3]["content"],
            "r3\n\n[2 further calls of this answer and their results are left out of this "
            "request to fit the context window; all of them were answered: "
            "artifact://calls-0001 holds each call and its result as the conversation keeps "
            "it, after its line \"=== N/6 TOOL CALL-ID ===\" (a result kept elsewhere names "
            "where: the lines of a listing, or the artifact that holds it whole); read it part "
            "by part rather than making the calls again]");

  const std::string kept = test_support::read_file(artifacts_ / "calls-0001.txt");
  EXPECT_NE(kept.find("=== 5/6 Read c4 ===\n{\"path\":\"f4.txt\"}\n--- result ---\n" +
                      std::string(3000, '4') + "\n=== 6/6 Read c5 ===\n{\"path\":\"f5.txt\"}\n"
                      "--- result ---\n" + std::string(3000, '5') + "\n"),
            std::string::npos)
      << kept.substr(0, 400);
  EXPECT_EQ(kept.find("c0"), std::string::npos);

  const auto again = fit_last_batch(session_, messages, budget, estimate);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->artifact, "calls-0001");
  EXPECT_EQ(artifact_count(artifacts_), 1u);
  EXPECT_EQ(session::message_values(messages), before);
}

// Nothing is left out where it cannot help or cannot be kept: an answer of one call, a
// first call that alone does not fit, a session without an artifact store. An error of
// the measure is the error.
TEST_F(FitLastBatchTest, LeavesNothingOutWhereThatCannotHelp) {
  const session::MessageList one = answer_with_results({std::string(5000, 'x')});
  const auto single = fit_last_batch(session_, one, 10, estimate);
  ASSERT_TRUE(single);
  EXPECT_FALSE(*single);
  const session::MessageList many = answer_with_results({std::string(5000, 'x'), "y", "z"});
  const auto over = fit_last_batch(session_, many, 100, estimate);
  ASSERT_TRUE(over);
  EXPECT_FALSE(*over);
  const auto failing = fit_last_batch(session_, many, 1'000, [](const session::MessageList&) {
    return Result<uint64_t>(fail(Error("cannot measure")));
  });
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().message(), "cannot measure");
  session_.artifacts = nullptr;
  const auto no_store = fit_last_batch(session_, many, 2'000, estimate);
  ASSERT_TRUE(no_store);
  EXPECT_FALSE(*no_store);
  EXPECT_EQ(artifact_count(artifacts_), 0u);
}

// An answer whose calls share an id (or all have an empty one) is cut the same way: the
// n-th result with an id answers the n-th call with it, so the request shows as many
// results of an id as calls of it, and the artifact holds the results of the calls left
// out.
TEST_F(FitLastBatchTest, CallsSharingAnIdKeepOneResultEach) {
  struct Case {
    std::string_view name;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"one id for all", {"x", "x", "x", "x", "x", "x"}},
      {"empty ids", {"", "", "", "", "", ""}},
      {"a later call repeats an earlier id", {"c0", "c1", "c2", "c0", "c4", "c1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Json> calls;
    std::vector<session::ToolResult> answers(c.ids.size());
    for (size_t i = 0; i < c.ids.size(); ++i) {
      calls.push_back(session::tool_use_block(c.ids[i], Json{{"n", i}}, "Read"));
      answers[i].tool_use_id = c.ids[i];
      answers[i].content = fmt::format("result {}", i);
    }
    const session::MessageList messages =
        session::make_message_list({session::user_prompt_message("read them"),
                                    session::assistant_message("", "", std::move(calls)),
                                    session::build_tool_results_message(answers)});
    const auto fitted = fit_last_batch(session_, messages, 4, shown_calls);
    ASSERT_TRUE(fitted);
    ASSERT_TRUE(*fitted);
    ASSERT_EQ((*fitted)->kept, 4u);
    std::vector<std::string> shown;
    std::vector<std::string> answered;
    for (const session::MessageRef& m : (*fitted)->messages) {
      for (const Json& part : m->value()["content"]) {
        if (!part.is_object()) continue;
        if (part.value("type", "") == "tool_use") shown.push_back(part["id"]);
        if (part.value("type", "") == "tool_result") answered.push_back(part["tool_use_id"]);
      }
    }
    EXPECT_EQ(answered, shown);
    const std::string kept =
        test_support::read_file(artifacts_ / ((*fitted)->artifact + ".txt"));
    EXPECT_NE(kept.find("--- result ---\nresult 4\n"), std::string::npos) << kept;
    EXPECT_NE(kept.find("--- result ---\nresult 5\n"), std::string::npos) << kept;
    EXPECT_EQ(kept.find("(no result)"), std::string::npos) << kept;
  }
}

// A result whose content is no text (a session file may hold one) takes no note: the
// note follows it as a text of its own, and the calls that fit are shown all the same.
TEST_F(FitLastBatchTest, AResultThatIsNoTextIsFollowedByTheNote) {
  session::MessageList messages = answer_with_results({"r0", "r1", "r2", "r3", "r4", "r5"});
  Json results = messages[2]->value();
  for (Json& part : results["content"]) {
    if (part["type"] == "tool_result") {
      part["content"] = Json::array({{{"type", "text"}, {"text", part["content"]}}});
    }
  }
  messages[2] = session::make_message(std::move(results));
  const auto fitted = fit_last_batch(session_, messages, 3, shown_calls);
  ASSERT_TRUE(fitted);
  ASSERT_TRUE(*fitted);
  EXPECT_EQ((*fitted)->kept, 3u);
  const Json& sent = (*fitted)->messages[2]->value()["content"];
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[2]["tool_use_id"], "c2");
  EXPECT_EQ(sent[3]["type"], "text");
  EXPECT_NE(sent[3]["text"].get<std::string>().find("artifact://" + (*fitted)->artifact),
            std::string::npos);
}

// The same answer cut for later requests of a conversation that grows after it shows
// fewer of its calls each time, and names the same artifact: it holds every call after
// the first.
TEST_F(FitLastBatchTest, AGrowingConversationNamesOneArtifactForTheAnswer) {
  session::MessageList messages =
      answer_with_results(std::vector<std::string>(50, std::string(400, 'r')));
  const uint64_t budget = *estimate(messages) / 2;
  size_t shown = 50;
  for (int request = 0; request < 3; ++request) {
    SCOPED_TRACE(request);
    const auto fitted = fit_last_batch(session_, messages, budget, estimate);
    ASSERT_TRUE(fitted && *fitted);
    EXPECT_LT((*fitted)->kept, shown);
    shown = (*fitted)->kept;
    EXPECT_EQ((*fitted)->artifact, "calls-0001");
    messages.push_back(
        session::make_message(session::assistant_message("", std::string(2000, 'a'), {})));
    messages.push_back(session::make_message(session::user_prompt_message("next")));
  }
  EXPECT_EQ(artifact_count(artifacts_), 1u);
}

// The advice never names a window whose input budget holds the refused request as it was
// built: followed, the next run would build that request again and be refused again. It
// names only what is sure to change it, max_context below the request's size; a window
// too small for the refused request is named with its budgets.
TEST(InputBudget, TheAdviceNeverNamesAWindowThatHoldsTheRefusedRequest) {
  config::AgentConfig c;
  c.max_context = 16'384;
  c.context_reserve_tokens = 4'096;
  c.context_compact_tail_tokens = 4'096;
  c.context_compact_max_output_tokens = 2'048;
  test_support::TempDir dir("vesk-advice-holds");
  runtime::SessionContext session;
  session.server_window = session::open_learned_window(
      dir.path() / session::kServerWindowFileName, base::real_file_ops(), "");
  session.server_window->lower(15'000);
  const uint64_t held = server_window_input_budget(c, 15'000);
  const struct {
    RefusedRequest refused;
    std::string_view advice;
  } cases[] = {
      {{held, 4'096}, "lower max_context below"},
      {{held - 1'000, 3'000}, "lower max_context below"},
      {{held + 1, 4'096}, "lower max_context to 15000"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.refused.estimate);
    const std::string message =
        server_window_error(session, c, Error("Input is too long."), k.refused).message();
    EXPECT_NE(message.find(k.advice), std::string::npos) << message;
    if (k.advice.ends_with("below")) {
      EXPECT_NE(message.find(fmt::format("below {}", k.refused.estimate + k.refused.output)),
                std::string::npos)
          << message;
    }
  }
}

// A refusal that states no window, of a request built within the window in use, teaches
// a smaller one for the run, smaller than the refused request in its input and output
// together, and for the session's later runs (the file) once a request built within it
// is accepted; not below the floor, where it teaches nothing. Before any window is
// learned, the one max_context sets is the one in use, unless the refused request alone
// shows a smaller one (the default's million tokens). One taught where it may not be
// kept (within this run's guess, or by a summary request) is never stored.
TEST(InputBudget, AWordlessRefusalWithinTheWindowInUseTeachesTheSession) {
  config::AgentConfig c;
  c.max_context = 16'384;
  c.context_reserve_tokens = 4'096;
  const struct {
    uint64_t in_use;
    bool learned;
    RefusedRequest refused;
    uint64_t taught;  // 0: nothing
  } cases[] = {
      {16'384, false, {11'776, 4'096}, 15'701},
      {16'384, true, {11'776, 4'096}, 15'701},
      {15'701, true, {11'286, 3'925}, 15'047},
      // Built to the brim: smaller than the refused request all the same.
      {16'384, true, {12'288, 4'096}, 16'383},
      // Over the window in use: it shows nothing of how the server counts.
      {16'384, true, {13'000, 4'096}, 0},
      // At the floor.
      {kSmallestScaledWindow, true, {5'000, 2'048}, 0},
      // The default's window, far above what the refused request shows.
      {1'000'000, false, {20'000, 64'000}, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(fmt::format("{} {}", k.in_use, k.refused.estimate));
    test_support::TempDir dir("vesk-wordless");
    const std::filesystem::path file = dir.path() / session::kServerWindowFileName;
    runtime::SessionContext session;
    session.server_window = session::open_learned_window(file, base::real_file_ops(), "s");
    if (k.learned) session.server_window->lower(k.in_use);
    config::AgentConfig config = c;
    config.max_context = k.learned ? 16'384 : k.in_use;
    const auto stored = [&] {
      return session::open_learned_window(file, base::real_file_ops(), "s")->tokens();
    };
    const uint64_t before = stored();
    EXPECT_EQ(note_window_counting_more(session, config, k.in_use, k.learned, true, k.refused),
              k.taught != 0);
    if (k.taught == 0) continue;
    EXPECT_EQ(session.server_window->tokens(), k.taught);
    EXPECT_LT(k.taught, k.refused.estimate + k.refused.output);
    // Kept for the session's later runs once a request within it was accepted.
    EXPECT_EQ(stored(), before);
    session.server_window->confirm(k.taught + 1);
    EXPECT_EQ(stored(), before) << "a request built for more than the window confirmed it";
    session.server_window->confirm(k.taught);
    EXPECT_EQ(stored(), k.taught);

    // Not to be kept: the run's only, whatever is accepted.
    test_support::TempDir other("vesk-wordless-guess");
    const std::filesystem::path guessed = other.path() / session::kServerWindowFileName;
    runtime::SessionContext run;
    run.server_window = session::open_learned_window(guessed, base::real_file_ops(), "s");
    if (k.learned) run.server_window->guess(k.in_use);
    ASSERT_TRUE(note_window_counting_more(run, config, k.in_use, k.learned, false, k.refused));
    EXPECT_EQ(run.server_window->tokens(), k.taught);
    run.server_window->confirm(k.taught);
    EXPECT_EQ(session::open_learned_window(guessed, base::real_file_ops(), "s")->tokens(), 0u);
  }
}

// Where the system prompt and the tool definitions alone are more than a request may
// hold within the window, no setting helps: the error says so and names fewer tools or a
// larger server, and the settings that go with fewer tools.
TEST(InputBudget, TheServerWindowErrorNamesFewerToolsWhenTheFixedPartCannotFit) {
  config::AgentConfig c;
  c.max_context = 1'000'000;
  runtime::SessionContext session;
  auto prefix = std::make_shared<PrefixRecord>();
  prefix->system_prompt = std::string(8'000, 's');
  prefix->tools = llm::ToolDefinitions{
      nlohmann::json{{"type", "function"},
                     {"function", {{"name", "Big"}, {"description", std::string(12'000, 'd')}}}}};
  session.prefix_cache.record = prefix;
  const std::span<const session::MessageRef> none;
  const uint64_t whole =
      *llm::estimate_request_tokens(none, prefix->system_prompt, prefix->tools);
  const uint64_t prompt =
      *llm::estimate_request_tokens(none, prefix->system_prompt, llm::ToolDefinitions());
  // 8192 less the answer's quarter and the margin kept clear of a small window.
  ASSERT_GT(whole, 5'888u);
  ASSERT_LT(whole, 11'776u);  // the same of 16384

  EXPECT_EQ(
      server_window_error(session, c, Error("maximum context length is 8192 tokens")).message(),
      fmt::format("the system prompt and tool definitions alone take an estimated {} tokens ({} "
                  "of them the tool definitions), more than the {} a request may hold within "
                  "the server's context window of 8192 tokens: offer fewer tools "
                  "(--enabled-tools with their names, comma-separated, or none; or "
                  "enabled_tools in [tools]) or use a server with a larger window; with fewer "
                  "tools, lower max_context to 8192, context_reserve_tokens to 2048, "
                  "context_compact_max_output_tokens to 2048 and context_compact_tail_tokens "
                  "to 4096",
                  whole, whole - prompt, 5'888 - request_envelope_tokens(c)));
  // Within a larger window the settings are enough, the tail within half of what the
  // system prompt and the tools leave of the input budget (as a compaction keeps it).
  EXPECT_EQ(
      server_window_error(session, c, Error("maximum context length is 16384 tokens")).message(),
      fmt::format("the server's context window is smaller than max_context (1000000); lower "
                  "max_context to 16384, context_reserve_tokens to 4096, "
                  "context_compact_max_output_tokens to 4096 and context_compact_tail_tokens "
                  "to {}",
                  (12'288 - whole) / 2));
  // A refusal showing no window smaller than max_context, of a summary request of 4,000
  // tokens asking for 1,360 more for the answer: the advice would name a max_context
  // below 5,360, where the system prompt and the tools alone do not fit either. Written
  // in, it would end the next run at once: fewer tools are named first.
  const std::string below =
      server_window_error(session, c, Error("prompt is too long"), {4'000, 1'360}).message();
  EXPECT_TRUE(below.starts_with(fmt::format(
      "the system prompt and tool definitions alone take an estimated {} tokens", whole)))
      << below;
  EXPECT_NE(below.find("within a max_context below the 5360 tokens of the request the server "
                       "refused: offer fewer tools"),
            std::string::npos)
      << below;
  EXPECT_NE(below.find("with fewer tools, lower max_context to 5359,"), std::string::npos) << below;
  // Settings already within the window: only fewer tools or a larger server help.
  c.max_context = 8'192;
  c.context_reserve_tokens = 2'048;
  c.context_compact_max_output_tokens = 2'048;
  c.context_compact_tail_tokens = 4'096;
  EXPECT_TRUE(server_window_error(session, c, Error("maximum context length is 8192 tokens"))
                  .message()
                  .ends_with("or use a server with a larger window"));
}

// A refusal in words no rule reads as too long (HTTP 400 or 422) of a request whose input
// is larger than the smallest window a session keeps to gets one line naming max_context
// after the server's own text; a smaller request (whatever output it asked for), another
// status, and a refusal the rules read already are left as they are.
TEST(InputBudget, ARefusalInOtherWordsOfALargeRequestNamesMaxContext) {
  config::AgentConfig c;
  c.max_context = 32'768;
  const struct {
    std::string_view text;
    RefusedRequest refused;
    bool named;
  } cases[] = {
      {"HTTP 400: {\"error\":{\"message\":\"request too big for this model\"}}",
       {9'000, 4'096},
       true},
      {"HTTP 422: unprocessable: tokens", {9'000, 4'096}, true},
      {"HTTP 400: {\"error\":{\"message\":\"request too big for this model\"}}",
       {8'000, 64'000},
       false},
      {"HTTP 401: invalid key", {9'000, 4'096}, false},
      {"HTTP 400: prompt is too long", {9'000, 4'096}, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    const Error error = refusal_in_other_words(c, Error(std::string(k.text)), k.refused);
    ASSERT_TRUE(error.message().starts_with(k.text)) << error.message();
    if (!k.named) {
      EXPECT_EQ(error.message(), k.text);
      continue;
    }
    EXPECT_EQ(error.message().substr(k.text.size()),
              "\nif the model server refused the request (an estimated 9000 tokens, with 4096 more "
              "asked for the answer) as more than its context window, set max_context (now "
              "32768) to that window");
    EXPECT_EQ(error.chain().back(), k.text);
  }
}

}  // namespace
}  // namespace vesk::agent
