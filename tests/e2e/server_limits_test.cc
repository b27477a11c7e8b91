// Runs the built program against scripted model servers that impose limits of their
// own: answer text that never ends.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/compaction_runs.h"
#include "tests/support/files.h"
#include "tests/support/run_program.h"
#include "tests/support/scripted_server.h"

namespace vesk {
namespace {

using testing::RecordedRequest;
using testing::Reply;

class ServerLimitsTest : public test_support::CompactionSessionTest {};

// 100 MB of answer text streamed under a 1,000-token response limit (a text bound of
// 4 MiB): the run fails naming the bound as soon as the text passes it, the server is not
// read to the end, the conversation keeps nothing of the answer, and the session goes on.
TEST_F(ServerLimitsTest, EndlessAnswerTextIsRefusedAndNotStored) {
  start_session();
  settings("[generation]\nmax_tokens = 1000\n");
  constexpr size_t kChunks = 1600;  // of 64 KiB: 100 MiB
  auto made = std::make_shared<std::atomic<size_t>>(0);
  const std::string piece(size_t{64} << 10, 'x');
  const std::string line =
      "data: " +
      nlohmann::json{{"choices", {{{"index", 0}, {"delta", {{"content", piece}}}}}}}.dump() +
      "\n\n";
  server_.reply(Reply::sse().generate([made, line]() -> std::optional<std::string> {
    if (made->load() >= kChunks) return std::nullopt;
    ++*made;
    return line;
  }));
  server_.set_fallback([](const RecordedRequest&) { return Reply::answer("fine"); });
  const auto r = vesk({"--continue", "tell me everything"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("response text exceeds the 4194304 byte limit"), std::string::npos)
      << r.err.substr(0, 2000);
  EXPECT_LT(made->load(), kChunks / 2) << "the answer was read to its end";
  const std::string conversation = test_support::read_file(session_dir() / "conversation.jsonl");
  EXPECT_EQ(conversation.find(std::string(1000, 'x')), std::string::npos);
  EXPECT_LT(test_support::read_file(session_dir() / "events.jsonl").size(), size_t{6} << 20);

  const auto again = vesk({"--continue", "go on"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("fine"), std::string::npos) << again.out;
}

}  // namespace
}  // namespace vesk
