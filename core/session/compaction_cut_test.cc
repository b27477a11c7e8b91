#include "core/session/compaction_cut.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <span>
#include <vector>

#include "core/config/agent_config.h"
#include "core/session/stored_message.h"

namespace vesk::session {
namespace {

using nlohmann::json;

json user(std::string text) { return json{{"content", std::move(text)}, {"role", "user"}}; }
json assistant(std::string text) {
  return json{{"content", std::move(text)}, {"role", "assistant"}};
}
json tool_results() {
  return json{{"content", json::array({{{"content", "ok"}, {"tool_use_id", "c1"}, {"type", "tool_result"}}})},
              {"role", "user"}};
}

TEST(CompactionThreshold, ClampsThePercentageAndKeepsTheReserve) {
  struct Case {
    uint64_t max_context;
    unsigned pct;
    uint64_t reserve;
    uint64_t expected;
  };
  const Case cases[] = {
      {1000000, 94, 64000, 936000},      // the defaults: the reserve wins
      {1000000, 90, 64000, 900000},      // the share wins
      {1000000, 0, 0, 10000},            // 0 % counts as 1 %
      {1000000, 255, 0, 1000000},        // above 100 % counts as 100 %
      {1000, 94, 5000, 0},               // reserve above the window
      {UINT64_MAX, 100, 0, UINT64_MAX},  // no overflow in the product
      {UINT64_MAX, 50, 0, UINT64_MAX / 2},
  };
  for (const Case& c : cases) {
    config::AgentConfig s;
    s.max_context = c.max_context;
    s.context_compact_pct = static_cast<uint8_t>(c.pct);
    s.context_reserve_tokens = c.reserve;
    EXPECT_EQ(compaction_threshold(s), c.expected) << c.max_context << " " << c.pct;
  }
}

TEST(CompactionTrigger, OnlyExactForcedTexts) {
  EXPECT_TRUE(is_forced_trigger("manual"));
  EXPECT_TRUE(is_forced_trigger("overflow"));
  EXPECT_TRUE(is_forced_trigger("preflight"));
  EXPECT_FALSE(is_forced_trigger("auto"));
  EXPECT_FALSE(is_forced_trigger("Manual"));
  EXPECT_FALSE(is_forced_trigger("preflight "));
}

TEST(CompactionEstimate, CeilingOfAThirdAtLeastOne) {
  const json m = user("ab");  // {"content":"ab","role":"user"}: 30 bytes
  EXPECT_EQ(estimate_message_tokens(std::vector<json>{m}), 10u);
  const json longer = user("abc");  // 31 bytes
  EXPECT_EQ(estimate_message_tokens(std::vector<json>{longer}), 11u);
  EXPECT_EQ(estimate_message_tokens(std::vector<json>{m, longer}), 21u);
  EXPECT_EQ(estimate_message_tokens(std::vector<json>{}), 0u);
  EXPECT_EQ(estimate_message_tokens(std::vector<json>{json()}), 2u);  // "null": 4 bytes
  // A stored message whose text has no bytes still counts: no message is free.
  EXPECT_EQ(StoredMessage(json(), "").estimate_tokens(), 1u);
  EXPECT_EQ(StoredMessage(json(), "ab").estimate_tokens(), 1u);
  EXPECT_EQ(StoredMessage(json(), "abcd").estimate_tokens(), 2u);
}

TEST(CompactionBoundary, GenuineUserMessages) {
  EXPECT_TRUE(is_genuine_user_message(user("please fix the build")));
  json internal_false = user("x");
  internal_false["internal"] = false;
  EXPECT_TRUE(is_genuine_user_message(internal_false));

  json internal = user("x");
  internal["internal"] = true;
  json vesk = user("x");
  vesk["_vesk"] = nullptr;
  const json refused[] = {internal,
                          vesk,
                          tool_results(),
                          user("<todo-progress-reminder> x"),
                          user("<todo-final-reminder>"),
                          user("<todo-sync revision=1>"),
                          user("[System note: x]"),
                          assistant("hi"),
                          json::array()};
  for (const json& m : refused) EXPECT_FALSE(is_genuine_user_message(m)) << m.dump();
  // Byte-exact prefixes: leading white space makes it a person's text again.
  EXPECT_TRUE(is_genuine_user_message(user(" [System note: x]")));

  EXPECT_TRUE(is_cut_boundary_message(assistant("")));
  EXPECT_TRUE(is_cut_boundary_message(user("go")));
  EXPECT_FALSE(is_cut_boundary_message(tool_results()));
  EXPECT_FALSE(is_cut_boundary_message(user("[System note: x]")));
}

TEST(CompactionCut, MovesBackToKeepTwoGenuineUserMessages) {
  // A budget of 1 is reached at the last message.
  const std::vector<json> m = {user("abc"), assistant("ab"), user("abc"),
                               assistant("ab"), user("abc"), assistant("ab")};
  EXPECT_EQ(choose_compaction_cut(m, 1), 2u);

  // Only the first user message is a second genuine one: nothing can be cut.
  const std::vector<json> with_tools = {user("abc"), assistant("ab"), tool_results(),
                                        assistant("ab"), user("abc"), assistant("ab")};
  EXPECT_EQ(choose_compaction_cut(with_tools, 1), 0u);
}

TEST(CompactionCut, EdgeCases) {
  EXPECT_EQ(choose_compaction_cut(std::vector<json>{user("a")}, 1), 0u);
  // A budget that covers everything: the tail would be the whole conversation.
  const std::vector<json> three = {user("abc"), assistant("ab"), user("abc"), assistant("ab")};
  EXPECT_EQ(choose_compaction_cut(three, 1000), 0u);
  // With fewer than two genuine user messages the boundary stands.
  const std::vector<json> one_user = {user("abc"), assistant("ab"), tool_results(),
                                      assistant("ab"), tool_results(), assistant("ab")};
  EXPECT_EQ(choose_compaction_cut(one_user, 10), 5u);
  // The budget reached at a tool result: back to the assistant before it.
  EXPECT_EQ(choose_compaction_cut(one_user, 25), 3u);
  // No boundary between k and 2: m[1] is one.
  const std::vector<json> late = {user("abc"), assistant("ab"), tool_results(), tool_results()};
  EXPECT_EQ(choose_compaction_cut(late, 10), 1u);
  const std::vector<json> none = {user("abc"), tool_results(), tool_results(), tool_results()};
  EXPECT_EQ(choose_compaction_cut(none, 10), 0u);
}

// A turn whose tool results alone are over the tail limit: the cut falls inside it, at
// the assistant message after a result, instead of keeping the turn whole.
TEST(CompactionCut, ATailLimitCutsInsideATurn) {
  const json result = json{
      {"content",
       json::array(
           {{{"content", std::string(300, 'x')}, {"tool_use_id", "c1"}, {"type", "tool_result"}}})},
      {"role", "user"}};
  const std::vector<json> m = {user("abc"),     assistant("ab"), user("abc"),
                               assistant("ab"), result,          assistant("ab"),
                               result,          assistant("ab"), result};
  const auto tail = [&](size_t from) {
    return estimate_message_tokens(std::span<const json>(m).subspan(from));
  };
  // Without a limit the two genuine user messages keep the whole conversation.
  EXPECT_EQ(choose_compaction_cut(m, 1), 0u);
  struct Case {
    uint64_t limit;
    size_t cut;
  };
  const Case cases[] = {
      {tail(5), 5u},      // the largest tail within the limit begins at an assistant message
      {tail(5) - 1, 7u},  // one token less: the next boundary
      {tail(8), 7u},      // no tail fits: the last boundary, never a tool result
      {tail(0), 0u},      // the whole conversation fits: nothing to cut
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_compaction_cut(m, 1, c.limit), c.cut) << c.limit;
  }
  // A limit above the tail the rules keep changes nothing.
  const std::vector<json> plain = {user("abc"),     assistant("ab"), user("abc"),
                                   assistant("ab"), user("abc"),     assistant("ab")};
  EXPECT_EQ(choose_compaction_cut(plain, 1, 1000), 2u);
}

TEST(CompactionSavings, AtLeastATenth) {
  // Nine small messages and one that carries almost everything.
  std::vector<json> m(9, assistant("ab"));  // 12 tokens each
  m.push_back(assistant(std::string(4800, 'x')));
  ASSERT_GT(estimate_message_tokens(m), 1080u);
  EXPECT_FALSE(compaction_savings_sufficient(m, 9));  // 108 of ~1700
  EXPECT_TRUE(compaction_savings_sufficient(std::vector<json>(10, assistant("ab")), 1));  // exactly a tenth
  EXPECT_FALSE(compaction_savings_sufficient(std::vector<json>{}, 0));
}

}  // namespace
}  // namespace vesk::session
