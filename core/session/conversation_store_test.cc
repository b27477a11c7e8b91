#include "core/session/conversation_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/base/hash.h"
#include "core/base/json_writer.h"
#include "core/session/jsonl.h"
#include "core/session/messages.h"
#include "core/session/pairing.h"
#include "tests/support/conversation_file_fixture.h"
#include "tests/support/deadline.h"
#include "tests/support/failing_file_ops.h"
#include "tests/support/gated_file_ops.h"
#include "tests/support/results.h"

namespace vesk::session {
namespace {

using test_support::FailingFileOps;
using test_support::FileOp;

class StoreTest : public test_support::ConversationFileTest {
 protected:
  StoreTest() : ConversationFileTest("vesk-store") {}
  // Lines of messages {"content":"m<i>","role":"user"} for i in [from, to).
  static std::string lines(int from, int to) {
    std::string out;
    for (int i = from; i < to; ++i)
      out += R"({"content":"m)" + std::to_string(i) +
             R"(","role":"user"})"
             "\n";
    return out;
  }
  static std::vector<std::string> contents(const std::vector<Json>& messages) {
    std::vector<std::string> out;
    for (const Json& m : messages) out.push_back(m["content"].get<std::string>());
    return out;
  }
};

TEST_F(StoreTest, LoadsFromStartIndexAndRefusesIndexPastTheEnd) {
  write_file(lines(0, 4));
  ConversationStore store(path_, {});
  auto all = store.load_conversation(0);
  ASSERT_TRUE(all) << all.error().full();
  EXPECT_EQ(contents(*all), (std::vector<std::string>{"m0", "m1", "m2", "m3"}));
  // Values read from the file are the same as the values that were written.
  EXPECT_EQ((*all)[0], (Json{{"content", "m0"}, {"role", "user"}}));

  ConversationStore fresh(path_, {});
  auto at_end = fresh.load_conversation(4);
  ASSERT_TRUE(at_end);
  EXPECT_TRUE(at_end->empty());

  ConversationStore past(path_, {});
  auto beyond = past.load_conversation(5);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().message(), "conversation start index 5 exceeds history length 4");
  // Served from a cache as well.
  EXPECT_EQ(test_support::error_of(store.load_conversation(5)).message(),
            "conversation start index 5 exceeds history length 4");
}

TEST_F(StoreTest, LastMessageOfARoleComesFromTheCacheElseFromTheFile) {
  const std::string first = R"({"content":"a1","role":"assistant"})" "\n";
  const std::string second = R"({"content":"a2","role":"assistant"})" "\n";
  const auto last = [](const ConversationStore& store) -> std::string {
    auto found = store.last_message_with_role("assistant");
    if (!found) return "error: " + found.error().message();
    return *found ? (**found)["content"].get<std::string>() : "none";
  };

  // No cache: the file. A torn last line is not there.
  write_file(lines(0, 1) + first + lines(1, 2) + second + R"({"content":"a3","ro)");
  EXPECT_EQ(last(ConversationStore(path_, {})), "a2");

  // A cache that holds no such message (it starts after them): the file decides.
  ConversationStore tail(path_, {});
  ASSERT_TRUE(tail.load_conversation(4));
  EXPECT_EQ(last(tail), "a2");
  // A cache that holds one: the cache, newest first.
  ASSERT_TRUE(tail.append_conversation_line(Json{{"content", "a4"}, {"role", "assistant"}}, false));
  EXPECT_EQ(last(tail), "a4");

  // None at all, and a complete line that does not parse.
  write_file(lines(0, 2));
  EXPECT_EQ(last(ConversationStore(path_, {})), "none");
  write_file(lines(0, 1) + "{not json\n" + second);
  EXPECT_TRUE(last(ConversationStore(path_, {})).starts_with("error: invalid JSONL in " + path_ +
                                                         " at line 2: "));
}

TEST_F(StoreTest, BlankLinesHoldNoMessageButCountAsLines) {
  write_file(lines(0, 1) + "\n  \t\r\n\xc2\xa0\n" + lines(1, 2));
  auto second = ConversationStore(path_, {}).load_conversation(1);
  ASSERT_TRUE(second) << second.error().full();
  EXPECT_EQ(contents(*second), std::vector<std::string>{"m1"});

  write_file(lines(0, 1) + "\n" + "{\"content\":\n");
  auto bad = ConversationStore(path_, {}).load_conversation(0);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("invalid JSONL in " + path_ + " at line 3: "))
      << bad.error().message();
  EXPECT_EQ(bad.error().kind(), ErrorKind::Corruption);
}

TEST_F(StoreTest, MalformedCompleteLinesFailWithTheirLineNumber) {
  const std::string bad_lines[] = {
      "{\"content\":\"x\",\"role\":\"user\"",  // unfinished
      "{} {}",                                 // two values on one line
      "nul",                                   // bad atom
      "{\"a\":1e400}",                         // number out of range
  };
  // Lines before the start index are checked as well: the start index counts
  // messages, which a line that does not parse leaves uncounted.
  for (const std::string& bad : bad_lines) {
    for (size_t start : {0, 2, 3}) {
      write_file(lines(0, 2) + bad + "\n" + lines(2, 3));
      auto result = ConversationStore(path_, {}).load_conversation(start);
      ASSERT_FALSE(result) << bad << " from " << start;
    EXPECT_TRUE(result.error().message().starts_with("invalid JSONL in " + path_ + " at line 3: "))
        << result.error().message();
      EXPECT_GT(result.error().message().size(),
                ("invalid JSONL in " + path_ + " at line 3: ").size());
    }
  }
}

TEST_F(StoreTest, FailedLoadLeavesTheCacheEmpty) {
  write_file(lines(0, 1) + "garbage\n" + lines(1, 2));
  auto ops = std::make_shared<FailingFileOps>();
  ConversationStore store(path_, {}, ops);
  ASSERT_FALSE(store.load_conversation(0));
  // A read that fails is the read error, naming the file.
  ops->fail_nth(FileOp::kRead, ops->calls(FileOp::kRead) + 1, EIO);
  write_file(lines(0, 3));
  auto unread = store.load_conversation(0);
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().message(), "failed to read " + path_ + ": Input/output error");
  EXPECT_EQ(unread.error().os_error(), EIO);
  // Nothing was cached: once the file is mended the next load reads it.
  auto loaded = store.load_conversation(0);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->size(), 3u);
}

TEST_F(StoreTest, TornLastLineIsTreatedAsAbsent) {
  const std::string torn_tails[] = {
      R"({"content":"half)",
      "{\"content\":\"caf\xc3",  // cut inside a character
      "   ",
  };
  for (const std::string& tail : torn_tails) {
    write_file(lines(0, 2) + tail);
    auto loaded = ConversationStore(path_, {}).load_conversation(0);
    ASSERT_TRUE(loaded) << loaded.error().full();
    EXPECT_EQ(contents(*loaded), (std::vector<std::string>{"m0", "m1"}));
  }
  // A complete record that only lost its newline is a message.
  write_file(lines(0, 1) + R"({"content":"m1","role":"user"})");
  auto loaded = ConversationStore(path_, {}).load_conversation(1);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(contents(*loaded), std::vector<std::string>{"m1"});
}

// The tail repair, the lossy reader, the load and the pairing scan must judge every
// last line alike, or the cache and the file drift apart and a restart fails.
TEST_F(StoreTest, RepairLoadAppendAndReloadAgreeOnEveryTail) {
  const std::string record = R"({"content":"m2","role":"user"})";
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  struct Case {
    const char* name;
    std::string tail;
    size_t kept;  // messages of the tail that survive
  };
  const Case cases[] = {
      {"record without newline", record, 1},
      {"record and blanks", record + " \t\r", 1},
      {"record and a zero byte", record + std::string(1, '\0'), 0},
      {"record and zero bytes", record + std::string(64, '\0'), 0},
      {"byte-order mark", "\xEF\xBB\xBF" + record, 0},
      {"nesting too deep", deep, 0},
      {"cut character", "{\"content\":\"caf\xc3", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(lines(0, 2) + c.tail);
    ConversationStore store(path_, {});
    auto loaded = store.load_conversation(0);
    ASSERT_TRUE(loaded) << loaded.error().full();
    EXPECT_EQ(loaded->size(), 2 + c.kept);
    EXPECT_EQ(read_jsonl_lossy(path_, read_file()).size(), 2 + c.kept);
    ASSERT_TRUE(store.append_user_message("after"));
    auto cached = store.load_conversation(0);
    ASSERT_TRUE(cached);
    auto fresh = ConversationStore(path_, {}).load_conversation(0);
    ASSERT_TRUE(fresh) << fresh.error().full();
    EXPECT_EQ(*fresh, *cached);
    EXPECT_EQ(fresh->size(), 3 + c.kept);
    Status paired = repair_tool_pairing(store);
    EXPECT_TRUE(paired) << paired.error().full();
  }
}

TEST_F(StoreTest, AppendRefusesWhatTheLoadCannotReadBack) {
  write_file(lines(0, 1));
  ConversationStore store(path_, {});
  Json deep = Json::array();
  for (int i = 0; i < 200; ++i) deep = Json::array({deep});
  EXPECT_FALSE(store.append_conversation_line(Json{{"content", deep}, {"role", "user"}}, false));
  EXPECT_EQ(read_file(), lines(0, 1));
  Json shallow = Json::array();
  for (int i = 0; i < 100; ++i) shallow = Json::array({shallow});
  EXPECT_TRUE(store.append_conversation_line(Json{{"content", shallow}, {"role", "user"}}, false));
  auto fresh = ConversationStore(path_, {}).load_conversation(1);
  ASSERT_TRUE(fresh) << fresh.error().full();
  EXPECT_EQ(fresh->at(0)["content"], shallow);
}

TEST_F(StoreTest, LoadedValuesEqualThoseOfAPlainJsonParse) {
  const std::string values[] = {
      R"({"content":[1,-2,18446744073709551615,-9223372036854775808,0.5,1e-7,1.0,-0.0],"role":"user"})",
      R"({"content":"\u00e9\ud83d\ude00\n\"\\/","role":"user","x":{"b":[true,false,null],"a":{}}})",
      R"({"role":"user","content":"first","content":"last"})",
      R"("just a string")",
      R"([])",
      R"(42)",
  };
  std::string file;
  for (const std::string& v : values) file += v + "\n";
  write_file(file);
  auto loaded = ConversationStore(path_, {}).load_conversation(0);
  ASSERT_TRUE(loaded) << loaded.error().full();
  ASSERT_EQ(loaded->size(), std::size(values));
  for (size_t i = 0; i < loaded->size(); ++i) {
    const Json expected = Json::parse(values[i]);
    EXPECT_EQ((*loaded)[i], expected) << values[i];
    // Same types too (unsigned for non-negative integers), so the bytes written back match.
    EXPECT_EQ(json::dump((*loaded)[i]), json::dump(expected)) << values[i];
  }
}

TEST_F(StoreTest, CompleteLineThatIsNotUtf8IsAReadError) {
  write_file(lines(0, 1) + "{\"content\":\"\xff\",\"role\":\"user\"}\n");
  auto result = ConversationStore(path_, {}).load_conversation(0);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "failed to read " + path_ + " at line 2");
}

TEST_F(StoreTest, MissingFileIsAnError) {
  auto result = ConversationStore(path_, {}).load_conversation(0);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_not_found()) << result.error().full();
}

TEST_F(StoreTest, LinesLongerThanTheReadBufferKeepTheirNumbers) {
  const std::string big(3 << 20, 'x');
  write_file(lines(0, 1) + R"({"content":")" + big +
             R"(","role":"user"})"
             "\n" +
             lines(2, 3) + "oops\n");
  auto result = ConversationStore(path_, {}).load_conversation(0);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message().starts_with("invalid JSONL in " + path_ + " at line 4: "));

  write_file(lines(0, 1) + R"({"content":")" + big +
             R"(","role":"user"})"
             "\n" +
             lines(2, 3));
  auto loaded = ConversationStore(path_, {}).load_conversation(1);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ((*loaded)[0]["content"].get<std::string>().size(), big.size());
}

// A conversation planted as a sparse file of terabytes, a line feed nowhere after its
// first line: the load fails, naming the file, once the line is longer than any record
// could be, rather than reading on (or holding it whole).
TEST_F(StoreTest, ALineOfTerabytesEndsTheLoadAtTheBound) {
  write_file(lines(0, 1));
  ASSERT_EQ(::truncate(path_.c_str(), off_t{8} << 40), 0);
  auto result = ConversationStore(path_, {}).load_conversation(0);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "failed to read " + path_ + ": line 2 is longer than " +
                                          std::to_string(kMaxJsonlLineBytes) + " bytes");
}

TEST_F(StoreTest, AppendWritesOneSortedLineAndGrowsTheCache) {
  write_file(lines(0, 4));
  ConversationStore store(path_, {});
  ASSERT_TRUE(store.load_conversation(3));

  ASSERT_TRUE(store.append_user_message("notice"));
  Json later = Json::object();
  later["role"] = "assistant";
  later["content"] = Json::array({Json{{"type", "text"}, {"text", "ok"}}});
  ASSERT_TRUE(store.append_conversation_line(later, true));
  EXPECT_EQ(read_file(), lines(0, 4) +
                             R"({"content":"notice","internal":true,"role":"user"})"
                             "\n"
                             R"({"content":[{"text":"ok","type":"text"}],"role":"assistant"})"
                             "\n");

  // Served from the cache: a change behind the store's back is not seen.
  write_file(lines(0, 4) + lines(100, 102));
  auto from_four = store.load_conversation(4);
  ASSERT_TRUE(from_four);
  ASSERT_EQ(from_four->size(), 2u);
  EXPECT_EQ((*from_four)[0], (Json{{"content", "notice"}, {"internal", true}, {"role", "user"}}));
  EXPECT_EQ((*from_four)[1], later);
}

// Loads hand out the cached messages themselves, each with what requests derive from it:
// an appended message keeps the line it was written as.
TEST_F(StoreTest, LoadsShareTheCachedMessages) {
  write_file(lines(0, 2));
  ConversationStore store(path_, {});
  auto first = store.load_messages(0);
  ASSERT_TRUE(first);
  const Json later{{"content", "m9 \u00e9"}, {"role", "user"}};
  ASSERT_TRUE(store.append_conversation_line(later, false));
  auto second = store.load_messages(1);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->size(), 2u);
  EXPECT_EQ((*second)[0], (*first)[1]);  // the same value, not a copy
  const MessageRef& appended = second->back();
  EXPECT_EQ(appended->value(), later);
  const std::string file = read_file();
  const std::string line = file.substr(file.find("{\"content\":\"m9"));
  EXPECT_EQ(appended->compact_text() + "\n", line);
  EXPECT_EQ(appended->estimate_tokens(), (line.size() - 1 + 2) / 3);
  EXPECT_EQ(appended->digest(), hash::sha256(json::dump(later)));
}

// The store remembers the plan transaction tags of what it appended, nothing else.
TEST_F(StoreTest, KnowsThePlanTagsItAppended) {
  write_file(R"({"_vesk":{"plan_transaction_id":"old"},"content":"t","role":"user"})" "\n");
  ConversationStore store(path_, {});
  const Json meta{{"plan_transaction_id", "r1"}};
  ToolResult result;
  result.tool_use_id = "c1";
  result.content = "ok";
  result.metadata = std::make_shared<const Json>(meta);
  ASSERT_TRUE(store.append_conversation_line(build_tool_results_message(std::span(&result, 1)), false));
  ASSERT_TRUE(store.append_conversation_line(plan_transition_message("t1", "x"), false));
  EXPECT_TRUE(store.appended_plan_result("r1"));
  EXPECT_FALSE(store.appended_plan_transition("r1"));
  EXPECT_TRUE(store.appended_plan_transition("t1"));
  EXPECT_FALSE(store.appended_plan_result("t1"));
  EXPECT_FALSE(store.appended_plan_transition("old"));  // in the file, not appended here
}

TEST_F(StoreTest, LoadOfEarlierHistoryKeepsTheLaterCache) {
  write_file(lines(0, 5));
  ConversationStore store(path_, {});
  ASSERT_TRUE(store.load_conversation(3));
  write_file(lines(10, 15));
  auto whole = store.load_conversation(0);  // before the cache: read from the file
  ASSERT_TRUE(whole);
  EXPECT_EQ(contents(*whole).front(), "m10");
  auto active = store.load_conversation(3);  // still the cache from index 3
  ASSERT_TRUE(active);
  EXPECT_EQ(contents(*active), (std::vector<std::string>{"m3", "m4"}));

  // A load from a later start index does move the cache.
  auto later = store.load_conversation(4);
  ASSERT_TRUE(later);
  EXPECT_EQ(contents(*later), std::vector<std::string>{"m4"});  // covered by the cache
  ConversationStore other(path_, {});
  ASSERT_TRUE(other.load_conversation(2));
  write_file(lines(20, 25));
  ASSERT_TRUE(other.load_conversation(4));  // hit: cache from 2 covers 4, base stays 2
  EXPECT_EQ(contents(*other.load_conversation(2)), (std::vector<std::string>{"m12", "m13", "m14"}));
}

TEST_F(StoreTest, FailedAppendDropsTheCacheSoMemoryFollowsTheFile) {
  struct Case {
    const char* name;
    FileOp op;
    size_t partial;
    std::string expected_tail;  // what the next load sees after the failed append
  };
  const Case cases[] = {
      // The whole line reached the file but its sync failed: the message is there.
      {"failed sync", FileOp::kFsync, 0, "new"},
      // Part of the line reached the file: a torn tail, which the load ignores.
      {"torn write", FileOp::kWriteAll, 7, "m2"},
      // Nothing reached the file.
      {"failed open", FileOp::kOpen, 0, "m2"},
  };
  for (const Case& c : cases) {
    write_file(lines(0, 3));
    auto ops = std::make_shared<FailingFileOps>();
    ConversationStore store(path_, {}, ops);
    ASSERT_TRUE(store.load_conversation(1));
    // The load opened the file first; the second open is the append's own.
    ops->fail_nth(c.op, c.op == FileOp::kOpen ? 2 : 1, EIO, c.partial);
    auto appended =
        store.append_conversation_line(Json{{"content", "new"}, {"role", "user"}}, true);
    ASSERT_FALSE(appended) << c.name;
    auto loaded = store.load_conversation(1);
    ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().full();
    EXPECT_EQ(contents(*loaded).back(), c.expected_tail) << c.name;

    // The next append repairs the tail and the cache follows the file again.
    ops->reset();
    ASSERT_TRUE(store.append_user_message("after")) << c.name;
    auto reloaded = store.load_conversation(1);
    auto fresh = ConversationStore(path_, {}).load_conversation(1);
    ASSERT_TRUE(reloaded && fresh) << c.name;
    EXPECT_EQ(*reloaded, *fresh) << c.name;
  }
}

TEST_F(StoreTest, CacheHoldsWhatTheFileHoldsForLossyText) {
  write_file("");
  ConversationStore store(path_, {});
  ASSERT_TRUE(store.load_conversation(0));
  ASSERT_TRUE(store.append_user_message("bad \xff byte"));
  auto cached = store.load_conversation(0);
  auto fresh = ConversationStore(path_, {}).load_conversation(0);
  ASSERT_TRUE(cached && fresh);
  EXPECT_EQ(*cached, *fresh);
  EXPECT_EQ((*cached)[0]["content"], "bad \xef\xbf\xbd byte");
}

TEST_F(StoreTest, ConcurrentAppendsAndLoadsStayConsistent) {
  write_file("");
  ConversationStore store(path_, {});
  constexpr int kWriters = 4;
  constexpr int kPerWriter = 40;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        ASSERT_TRUE(store.append_conversation_line(
            Json{{"content", std::to_string(w) + ":" + std::to_string(i)}, {"role", "user"}},
            false));
      }
    });
  }
  threads.emplace_back([&] {
    size_t seen = 0;
    for (int round = 0; round < 50; ++round) {
      auto loaded = store.load_conversation(0);
      ASSERT_TRUE(loaded) << loaded.error().full();
      // Every load is a snapshot of the file: never shorter than an earlier one, and
      // each writer's messages in the order it wrote them.
      ASSERT_GE(loaded->size(), seen);
      seen = loaded->size();
      std::vector<int> next(kWriters, 0);
      for (const Json& m : *loaded) {
        const std::string c = m["content"];
        const int w = c[0] - '0';
        ASSERT_EQ(std::stoi(c.substr(2)), next[w]++);
      }
    }
  });
  for (auto& t : threads) t.join();
  auto final_load = ConversationStore(path_, {}).load_conversation(0);
  ASSERT_TRUE(final_load);
  EXPECT_EQ(final_load->size(), size_t{kWriters * kPerWriter});
  EXPECT_EQ(test_support::value_of(store.load_conversation(0)), *final_load);
}

// True once the thread sleeps (the only place an appender can sleep before the
// gate opens is the store's append lock).
bool thread_is_sleeping(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string content((std::istreambuf_iterator<char>(stat)), {});
  const size_t paren = content.rfind(')');
  return paren != std::string::npos && paren + 2 < content.size() && content[paren + 2] == 'S';
}

TEST_F(StoreTest, AppendsReachTheFileInArrivalOrder) {
  write_file("");
  auto ops = std::make_shared<test_support::GatedFileOps>();
  ops->close_gate();
  ConversationStore store(path_, {}, ops);
  auto append = [&](int i) {
    EXPECT_TRUE(store.append_conversation_line(
        Json{{"content", "m" + std::to_string(i)}, {"role", "user"}}, false));
  };
  std::vector<std::thread> threads;
  threads.emplace_back(append, 0);
  ASSERT_TRUE(ops->wait_arrived(1));  // the first append holds the lock
  for (int i = 1; i < 6; ++i) {
    std::atomic<pid_t> tid{0};
    threads.emplace_back([&, i] {
      tid = ::gettid();
      append(i);
    });
    EXPECT_TRUE(test_support::wait_until([&] { return tid != 0 && thread_is_sleeping(tid); }));
  }
  ops->open_gate();
  for (auto& t : threads) t.join();
  auto loaded = ConversationStore(path_, {}).load_conversation(0);
  ASSERT_TRUE(loaded) << loaded.error().full();
  EXPECT_EQ(contents(*loaded), (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4", "m5"}));
}

TEST(BlankLine, WhiteSpaceOnlyLinesAreBlank) {
  const std::pair<std::string_view, bool> cases[] = {
      {"", true},    {" \t\r\v\f", true}, {"\xc2\xa0", true}, {"\xe2\x80\xa8 ", true},
      {"{}", false}, {" x", false},       {"\xff", false},    {"\xc3\xa9", false},
  };
  for (const auto& [line, blank] : cases) EXPECT_EQ(is_blank_line(line), blank) << line;
}

}  // namespace
}  // namespace vesk::session
