// Runs the built program against a server that refuses the request with a JSON error
// body whose strings end in the start of the provider key, as a server quoting a key
// cut off does ("Incorrect API key provided: sk-..."): the terminal, --print's and
// --agent-jsonl's lines and every file of the data home show the mark in the start's
// place, though the body itself ends in "}}".

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/e2e/command_runs.h"
#include "tests/support/files.h"

namespace vesk::test_support {
namespace {

using nlohmann::json;
using testing::Reply;

class KeyBodiesTest : public CommandRunTest {
 protected:
  // A key of 45 bytes whose start is this run's own.
  static std::string long_key() {
    std::string key = unique_token("sk-") + "abcdefghijklmnopqrstuvwxyz0123456789";
    key.resize(45);
    return key;
  }
};

// A 401 whose message (or type, code or a nested value) ends in 8, 20 or 44 of the key's
// 45 bytes, on the terminal, with --print and with --agent-jsonl: what the run shows says
// "[redacted]" there, the session's events keep the same, and no file holds the start.
TEST_F(KeyBodiesTest, AJsonErrorWhoseStringsEndInTheKeysStartShowsTheMark) {
  const std::string key = long_key();
  enum class Field { Message, Type, Code, Nested };
  struct Case {
    std::vector<std::string> mode;
    size_t bytes;
    Field field;
  };
  const Case cases[] = {
      {{}, 8, Field::Message},          {{}, 20, Field::Message},
      {{}, 44, Field::Message},         {{"--print"}, 8, Field::Message},
      {{"--print"}, 20, Field::Message}, {{"--print"}, 44, Field::Message},
      {{"--agent-jsonl"}, 8, Field::Message}, {{"--agent-jsonl"}, 20, Field::Message},
      {{"--agent-jsonl"}, 44, Field::Message}, {{}, 20, Field::Type},
      {{"--print"}, 44, Field::Code},    {{"--agent-jsonl"}, 20, Field::Nested},
  };
  for (const Case& c : cases) {
    const bool jsonl = !c.mode.empty() && c.mode[0] == "--agent-jsonl";
    SCOPED_TRACE(::testing::Message() << (c.mode.empty() ? "text" : c.mode[0]) << " " << c.bytes
                                      << " field " << static_cast<int>(c.field));
    fs::remove_all(vesk_home_ / ".vesk");
    const std::string start = key.substr(0, c.bytes);
    json error = {{"message", "Incorrect API key provided: " +
                                  (c.field == Field::Message ? start : std::string("sk-****"))},
                  {"type", c.field == Field::Type ? start : "invalid_request_error"},
                  {"param", c.field == Field::Nested ? json{{"keys", {"x", start}}} : json(nullptr)},
                  {"code", c.field == Field::Code ? start : "invalid_api_key"}};
    const std::string body = json{{"error", error}}.dump(2);
    server_.set_fallback([body](const testing::RecordedRequest&) { return Reply::json(401, body); });
    std::vector<std::string> args = c.mode;
    if (!jsonl) args.push_back("hello");
    const auto r = run_program(vesk_argv(args), env(key), jsonl ? R"({"prompt":"hello"})" : "", work_);
    EXPECT_NE(r.status, 0);
    const std::string shown = r.out + r.err;
    EXPECT_NE(shown.find("HTTP 401"), std::string::npos) << shown;
    // The body is shown as it came, the start's place marked.
    const std::string marked = c.field == Field::Message ? "provided: [redacted]" : "[redacted]";
    EXPECT_NE(shown.find(marked), std::string::npos) << shown;
    EXPECT_NE(shown.find("invalid_"), std::string::npos) << shown;
    EXPECT_EQ(shown.find(start), std::string::npos) << shown;
    EXPECT_NE(read_file(session_dir() / "events.jsonl").find("[redacted]"), std::string::npos);
    for (const fs::path& p : files_containing(vesk_home_, start)) ADD_FAILURE() << p;
  }
}

}  // namespace
}  // namespace vesk::test_support
