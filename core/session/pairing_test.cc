#include "core/session/pairing.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/json_writer.h"
#include "tests/support/conversation_file_fixture.h"

namespace vesk::session {
namespace {

const std::string kSynthetic = std::string(kSyntheticToolResultText);

std::string assistant(std::initializer_list<std::string> ids) {
  std::string blocks = R"({"thinking":"","type":"thinking"},{"text":"","type":"text"})";
  for (const std::string& id : ids) {
    blocks += R"(,{"id":")" + id + R"(","input":{},"name":"Read","type":"tool_use"})";
  }
  return R"({"content":[)" + blocks +
         R"(],"role":"assistant"})"
         "\n";
}

std::string results(std::initializer_list<std::string> ids) {
  std::string blocks;
  for (const std::string& id : ids) {
    if (!blocks.empty()) blocks += ",";
    blocks += R"({"content":"ok","tool_use_id":")" + id + R"(","type":"tool_result"})";
  }
  return R"({"content":[)" + blocks +
         R"(],"role":"user"})"
         "\n";
}

std::string repair_line(std::initializer_list<std::string> ids) {
  std::string blocks;
  for (const std::string& id : ids) {
    if (!blocks.empty()) blocks += ",";
    blocks +=
        R"({"content":")" + kSynthetic + R"(","tool_use_id":")" + id + R"(","type":"tool_result"})";
  }
  return R"({"content":[)" + blocks +
         R"(],"role":"user"})"
         "\n";
}

class PairingTest : public test_support::ConversationFileTest {
 protected:
  PairingTest() : ConversationFileTest("vesk-pairing") {}
};

TEST(SyntheticToolResults, OneBlockPerIdInOrder) {
  const std::string ids[] = {"b", "a"};
  const auto blocks = synthetic_tool_results(ids);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(json::dump(blocks[0]),
            R"({"content":")" + kSynthetic + R"(","tool_use_id":"b","type":"tool_result"})");
  EXPECT_EQ(blocks[1]["tool_use_id"], "a");
  EXPECT_EQ(kSynthetic,
            "[vesk] tool execution did not complete before the session was interrupted; this "
            "synthetic result was appended on load to restore message pairing.");
}

TEST_F(PairingTest, AppendsSyntheticResultsForUnansweredCalls) {
  const std::string user = R"({"content":"hi","role":"user"})"
                           "\n";
  struct Case {
    const char* name;
    std::string file;
    std::string appended;  // empty: the file is left as it was
  };
  const Case cases[] = {
      {"one of two answered", user + assistant({"A", "B"}) + results({"A"}), repair_line({"B"})},
      // Ids repeat: servers that number each answer's calls from "call_0", and two calls
      // of one answer that share an id. Each call is answered once.
      {"same id in two responses", assistant({"X"}) + assistant({"X", "Y"}),
       repair_line({"X", "X", "Y"})},
      {"an id a later answer reuses, its call killed",
       assistant({"call_0"}) + results({"call_0"}) + user + assistant({"call_0"}),
       repair_line({"call_0"})},
      {"two calls of one id, one answered", assistant({"dup", "dup"}) + results({"dup"}),
       repair_line({"dup"})},
      {"empty ids", assistant({"", ""}), repair_line({"", ""})},
      // A result before any call of its id answers none: the request would send the
      // call unanswered.
      {"result before its call", results({"R"}) + assistant({"R"}), repair_line({"R"})},
      // A call cut off mid-file whose id a later, answered call reuses.
      {"an unanswered call whose id a later answered call reuses",
       assistant({"c5"}) + user + assistant({"c5"}) + results({"c5"}), repair_line({"c5"})},
      {"a call answered twice, then its id reused by a call cut off",
       assistant({"c0"}) + results({"c0", "c0"}) + assistant({"c0"}), repair_line({"c0"})},
      {"calls answered later in the file",
       assistant({"A"}) + assistant({"B"}) + results({"B", "A"}), ""},
      {"unanswered call further back",
       assistant({"old"}) + assistant({"new"}) + results({"new"}) + user, repair_line({"old"})},
      {"no calls", user + user, ""},
      {"id that is not a string",
       R"({"content":[{"id":7,"input":{},"name":"Read","type":"tool_use"}],"role":"assistant"})"
       "\n",
       ""},
      {"content that is not an array, block without type, malformed line",
       R"({"content":"A","role":"assistant"})"
       "\n"
       R"({"content":[{"id":"A"}],"role":"user"})"
       "\nnot json\n\n" +
           assistant({"Z"}),
       repair_line({"Z"})},
  };
  for (const Case& c : cases) {
    write_file(c.file);
    ConversationStore store(path_, {});
    ASSERT_TRUE(repair_tool_pairing(store)) << c.name;
    EXPECT_EQ(read_file(), c.file + c.appended) << c.name;
    // A second run finds every call answered.
    ASSERT_TRUE(repair_tool_pairing(store)) << c.name;
    EXPECT_EQ(read_file(), c.file + c.appended) << c.name;
  }
}

TEST_F(PairingTest, TornLastLineIsIgnoredAndCutByTheAppend) {
  const std::string torn_tails[] = {
      R"({"content":[{"id":"T","input":{},"na)",
      "{\"content\":\"caf\xc3",  // ends inside a character
  };
  for (const std::string& tail : torn_tails) {
    write_file(assistant({"A"}) + tail);
    ConversationStore store(path_, {});
    ASSERT_TRUE(repair_tool_pairing(store));
    EXPECT_EQ(read_file(), assistant({"A"}) + repair_line({"A"}));
  }
}

TEST_F(PairingTest, RepairGoesThroughTheStoreCache) {
  write_file(assistant({"A"}));
  ConversationStore store(path_, {});
  ASSERT_TRUE(store.load_conversation(0));
  ASSERT_TRUE(repair_tool_pairing(store));
  auto loaded = store.load_conversation(1);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ((*loaded)[0]["content"][0]["tool_use_id"], "A");
}

// Calls that ran but whose results the disk refused are answered as run, with the cause
// and no path (the system's text for its error, or the message's last part), and the
// repair on load then finds them answered.
TEST_F(PairingTest, LostResultsSayTheCallsRan) {
  const Error failures[] = {
      Error::from_errno("failed to write /a/long/path/conversation.jsonl", ENOSPC),
      Error("failed to write /a/long/path/conversation.jsonl: No space left on device"),
  };
  for (const Error& why : failures) {
    write_file(assistant({"A", "B"}));
    ConversationStore store(path_, {});
    const std::string ids[] = {"A", "B"};
    ASSERT_TRUE(append_lost_tool_results(store, ids, why));
    ASSERT_TRUE(repair_tool_pairing(store));
    auto loaded = store.load_conversation(0);
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->size(), 2u);
    const nlohmann::json& answers = (*loaded)[1]["content"];
    ASSERT_EQ(answers.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(answers[i]["tool_use_id"], ids[i]);
      EXPECT_EQ(answers[i]["content"], std::string(kLostToolResultText) + "No space left on device");
    }
  }
}

// An answer stored with the record that its calls run: the calls no result answers were
// started, and are said so; those of an answer without it (an interrupted one, or one an
// older version stored) did not complete. A text given for the repair answers all alike.
TEST_F(PairingTest, CallsOfAnAnswerRecordedAsRunAreSaidToHaveStarted) {
  const auto recorded = [](std::initializer_list<std::string> ids) {
    nlohmann::json answer = nlohmann::json::parse(assistant(ids));
    return json::dump(with_tool_calls_run_record(std::move(answer))) + "\n";
  };
  const auto answers = [](std::initializer_list<std::pair<std::string, std::string_view>> said) {
    nlohmann::json message = {{"content", nlohmann::json::array()}, {"role", "user"}};
    for (const auto& [id, text] : said) {
      message["content"].push_back({{"content", text}, {"tool_use_id", id}, {"type", "tool_result"}});
    }
    return json::dump(message) + "\n";
  };
  EXPECT_EQ(nlohmann::json::parse(recorded({"A"}))["_vesk"], (nlohmann::json{{"tool_calls_run", true}}));
  const std::string file = recorded({"A", "B"}) + results({"A"}) + assistant({"A", "C"}) + recorded({"D"});
  write_file(file);
  ConversationStore store(path_, {});
  ASSERT_TRUE(repair_tool_pairing(store));
  EXPECT_EQ(read_file(), file + answers({{"B", kStartedToolResultText},
                                        {"A", kSyntheticToolResultText},
                                        {"C", kSyntheticToolResultText},
                                        {"D", kStartedToolResultText}}));
  write_file(file);
  ASSERT_TRUE(repair_tool_pairing(store, "forked"));
  EXPECT_EQ(read_file(), file + answers({{"B", "forked"}, {"A", "forked"}, {"C", "forked"}, {"D", "forked"}}));
}

TEST_F(PairingTest, ReadFailuresAreReturned) {
  ConversationStore missing(path_, {});
  auto st = repair_tool_pairing(missing);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is_not_found());

  write_file(assistant({"A"}) + "{\"content\":\"\xff\"}\n");
  ConversationStore store(path_, {});
  st = repair_tool_pairing(store);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to read " + path_ + " at line 2");
  EXPECT_EQ(read_file(), assistant({"A"}) + "{\"content\":\"\xff\"}\n");
}

}  // namespace
}  // namespace vesk::session
