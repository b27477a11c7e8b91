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

  // A run with `mode` (none: the terminal's text) on a fresh data home, every request
  // refused with `status` and `body`.
  ProgramResult refused(const std::vector<std::string>& mode, const std::string& key, int status,
                        const std::string& body) {
    fs::remove_all(vesk_home_ / ".vesk");
    server_.set_fallback(
        [status, body](const testing::RecordedRequest&) { return Reply::json(status, body); });
    const bool jsonl = !mode.empty() && mode[0] == "--agent-jsonl";
    std::vector<std::string> args = mode;
    if (!jsonl) args.push_back("hello");
    return run_program(vesk_argv(args), env(key), jsonl ? R"({"prompt":"hello"})" : "", work_);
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
    SCOPED_TRACE(::testing::Message() << (c.mode.empty() ? "text" : c.mode[0]) << " " << c.bytes
                                      << " field " << static_cast<int>(c.field));
    const std::string start = key.substr(0, c.bytes);
    json error = {{"message", "Incorrect API key provided: " +
                                  (c.field == Field::Message ? start : std::string("sk-****"))},
                  {"type", c.field == Field::Type ? start : "invalid_request_error"},
                  {"param", c.field == Field::Nested ? json{{"keys", {"x", start}}} : json(nullptr)},
                  {"code", c.field == Field::Code ? start : "invalid_api_key"}};
    const auto r = refused(c.mode, key, 401, json{{"error", error}}.dump(2));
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

// A 400 whose message quotes 20 or 44 of the key's bytes and ends `".`, as a server
// quoting a key cut short words it: neither the terminal, --print's nor --agent-jsonl's
// lines, nor events.jsonl, usage.jsonl or any other file of the data home holds the start.
TEST_F(KeyBodiesTest, AnErrorQuotingTheKeysStartShowsTheMark) {
  const std::string key = long_key();
  struct Case {
    std::vector<std::string> mode;
    size_t bytes;
  };
  const Case cases[] = {{{}, 20}, {{}, 44}, {{"--print"}, 20}, {{"--agent-jsonl"}, 44}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.mode.empty() ? "text" : c.mode[0]) << " " << c.bytes);
    const std::string start = key.substr(0, c.bytes);
    const json error = {{"message", "Incorrect API key provided: \"" + start + "\"."},
                        {"type", "invalid_request_error"}};
    const auto r = refused(c.mode, key, 400, json{{"error", error}}.dump());
    EXPECT_NE(r.status, 0);
    const std::string shown = r.out + r.err;
    EXPECT_NE(shown.find("HTTP 400"), std::string::npos) << shown;
    EXPECT_NE(shown.find("[redacted]"), std::string::npos) << shown;
    EXPECT_EQ(shown.find(start), std::string::npos) << shown;
    EXPECT_NE(read_file(session_dir() / "events.jsonl").find("[redacted]"), std::string::npos);
    for (const fs::path& p : files_containing(vesk_home_, start)) ADD_FAILURE() << p;
  }
}

}  // namespace
}  // namespace vesk::test_support
