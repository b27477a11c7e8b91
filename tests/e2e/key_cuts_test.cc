// Runs the built program where the provider key meets a text that is shortened or a
// writer that masks on its own: a key inside a long Bash command on the terminal's
// "[tool]" line, a key where Read, Grep or an Edit report cuts a long line of a file or
// where a server's error inside the stream is cut or ends in the key's start, a `.env`
// that holds the literal mark beside its key, and the final JSON record quoting a key
// that a server's error repeated.

#include <gtest/gtest.h>

#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/e2e/command_runs.h"
#include "tests/support/files.h"
#include "tests/support/jsonl_file.h"

namespace vesk::test_support {
namespace {

class KeyCutsTest : public CommandRunTest {
 protected:
  // A key of 43 bytes, as the providers' are.
  static std::string long_key() {
    std::string key = unique_token("sk-cut-");
    key.resize(43, 'k');
    return key;
  }

  // The answer text the run's event log kept, its events joined.
  std::string logged_answer() const {
    std::string text;
    for (const nlohmann::json& e : read_jsonl(session_dir() / "events.jsonl")) {
      if (e.value("type", "") == "text") text += e.value("content", "");
    }
    return text;
  }
};

// The model runs commands holding the key at several places of the summary's 77-character
// cut: the terminal shows no part of it, neither on standard output nor standard error.
TEST_F(KeyCutsTest, AKeyInALongBashCommandIsMaskedBeforeTheLineIsCut) {
  const std::string key = long_key();
  testing::Reply calls = testing::Reply::sse();
  int index = 0;
  for (size_t at : {29, 45, 60}) {
    const std::string command = "echo " + std::string(at - 5, 'a') + key + " | wc -c";
    calls.tool_call(index, "call_" + std::to_string(index), "Bash",
                    nlohmann::json{{"command", command}}.dump());
    ++index;
  }
  server_.reply(calls.finish("tool_calls").done());
  server_.reply(testing::Reply::answer("done"));
  auto r = run_program(vesk_argv({"count it"}), env(key), "", work_);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("[tool] Bash(echo aaaa"), std::string::npos) << r.out;
  // Twelve bytes of the key are more than any cut leaves of the mark.
  for (const std::string* stream : {&r.out, &r.err}) {
    EXPECT_EQ(stream->find(key.substr(0, 12)), std::string::npos) << *stream;
  }
}

// A file's long lines are cut for the views the model gets: Read of a file past the result
// limit cuts each line after 390 bytes, Grep each row after 2,000, and the report of an
// Edit whose text occurs twice each line around the occurrences after 79 characters. A
// key that such a cut would part is left out of the row whole; none of it reaches the
// model, the terminal or the session.
TEST_F(KeyCutsTest, AKeyWhereALongLineIsCutIsNotShownInPart) {
  const std::string key = long_key();
  constexpr size_t kReadCut = 390;   // the oversized view's line cut at the default limit
  constexpr size_t kGrepCut = 2000;  // the search row cut
  constexpr size_t kEditCut = 79;    // the Edit report's line clip
  const auto line_with_key_at = [&key](size_t at, size_t length) {
    std::string line = "api_key " + std::string(at - 8, 'p') + key;
    line.resize(length, 'q');
    return line;
  };
  std::string text =
      line_with_key_at(kReadCut - 20, 500) + "\n" + line_with_key_at(kGrepCut - 20, 2100) + "\n";
  while (text.size() <= 120'000) text += "filler line of the settings file\n";
  write_file(work_ / "settings.txt", text);
  write_file(work_ / "twice.txt", line_with_key_at(kEditCut - 20, 120) + "\nsame\nother\nsame\n");
  const std::string part = key.substr(0, 12);
  const std::string modes[] = {"replace", "hashline"};
  for (size_t run = 0; run < std::size(modes); ++run) {
    SCOPED_TRACE(modes[run]);
    const bool edit = modes[run] == "replace";
    testing::Reply calls = testing::Reply::sse();
    calls.tool_call(0, "r", "Read", nlohmann::json{{"path", "settings.txt"}}.dump());
    calls.tool_call(1, "g", "Grep",
                    nlohmann::json{{"pattern", "api_key"}, {"path", "settings.txt"}}.dump());
    if (edit) {
      calls.tool_call(2, "e", "Edit",
                      nlohmann::json{{"path", "twice.txt"},
                                     {"edits", {{{"old_text", "same"}, {"new_text", "one"}}}}}
                          .dump());
    }
    server_.reply(calls.finish("tool_calls").done());
    server_.reply(testing::Reply::answer("done"));
    auto r = run_program(vesk_argv({"--edit-mode", modes[run], "look"}), env(key), "", work_);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(server_.request_count(), 2 * run + 2);
    const std::string body = server_.request(2 * run + 1).body;
    // The rows were cut (the views are what this test is about) and hold no part of the
    // key.
    EXPECT_NE(body.find("line cut after"), std::string::npos) << body.substr(0, 4000);
    if (edit) {
      EXPECT_NE(body.find("found 2 occurrences"), std::string::npos) << body;
    }
    EXPECT_EQ(body.find(part), std::string::npos) << body.substr(0, 4000);
    for (const std::string* stream : {&r.out, &r.err}) {
      EXPECT_EQ(stream->find(part), std::string::npos) << *stream;
    }
    EXPECT_FALSE(any_file_contains(vesk_home_, part));
  }
}

// A server's error is kept to its first 64 KiB, one inside the stream and an error
// response's body alike. One that repeats the key where it is cut leaves no part of the
// key on the terminal or in the session.
TEST_F(KeyCutsTest, AKeyWhereAServersErrorIsCutIsNotShownInPart) {
  const std::string key = long_key();
  constexpr size_t kKept = 65'536;  // what is kept of an error message
  const std::string in_stream = std::string(kKept - 20, 'e') + key + std::string(100, 'f');
  // An error body is read to a key's length past what is kept; the two keys before that
  // point, masked, bring the key that goes on past it within what is kept.
  const std::string body = key + key + std::string(kKept + 4 - key.size() - 10, 'x') + key + "f";
  const std::string part = key.substr(0, 10);
  for (const bool streamed : {true, false}) {
    SCOPED_TRACE(streamed ? "in the stream" : "the response's body");
    server_.set_fallback([&](const testing::RecordedRequest&) {
      return streamed ? testing::Reply::sse().error_event(in_stream).done()
                      : testing::Reply::error(400, body);
    });
    auto r = run_program(vesk_argv({"hello"}), env(key), "", work_);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("bytes in all)"), std::string::npos) << r.err.substr(0, 300);
    for (const std::string* stream : {&r.out, &r.err}) {
      EXPECT_EQ(stream->find(part), std::string::npos) << stream->substr(stream->size() - 300);
    }
    EXPECT_FALSE(any_file_contains(vesk_home_, part));
  }
}

// A server's error that ends in the start of the key, as one quoting the key cut off
// does, or that the 64 KiB cut parts after 30 of the key's bytes while the key does not go
// on: inside the stream, as an error response's body, and as the code of a refusal. The
// terminal and the session show the mark in the start's place.
TEST_F(KeyCutsTest, AServersErrorEndingInTheStartOfTheKeyEndsInTheMark) {
  const std::string key = long_key();
  constexpr size_t kKept = 65'536;  // what is kept of an error message
  const std::string quoted = "unknown key " + key.substr(0, 42);
  const std::string cut = std::string(kKept - 30, 'e') + key.substr(0, 30) + std::string(100, 'f');
  const std::string code =
      nlohmann::json{{"error", {{"message", "refused"}, {"code", "context_length_exceeded " + key.substr(0, 42)}}}}
          .dump();
  struct Case {
    const char* name;
    testing::Reply reply;
  };
  const Case cases[] = {
      {"quoted in the stream", testing::Reply::sse().error_event(quoted).done()},
      {"quoted in the body", testing::Reply::error(400, quoted)},
      {"cut in the stream", testing::Reply::sse().error_event(cut).done()},
      {"cut in the body", testing::Reply::error(400, cut)},
      {"a refusal's code", testing::Reply::sse().data(code).done()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(vesk_home_ / ".vesk");
    server_.set_fallback([&c](const testing::RecordedRequest&) { return c.reply; });
    auto r = run_program(vesk_argv({"hello"}), env(key), "", work_);
    EXPECT_NE(r.status, 0);
    const std::string events = read_file(session_dir() / "events.jsonl");
    EXPECT_NE(events.find("[redacted]"), std::string::npos) << events.substr(0, 300);
    for (const std::string* stream : {&r.out, &r.err}) {
      EXPECT_EQ(stream->find(key.substr(0, 10)), std::string::npos) << stream->substr(0, 300);
    }
    EXPECT_FALSE(any_file_contains(vesk_home_, key.substr(0, 10)));
  }
}

// `.env` holds an example line with the literal mark and the real key's line, which the
// model is shown masked (two equal lines). A Write that drops the example and writes the
// key's line back masked, and an Edit doing the same, are refused: the file keeps its key.
TEST_F(KeyCutsTest, AMaskedKeyLineIsRefusedBesideALiteralMark) {
  const std::string key = long_key();
  // Enough other lines that a window differing only in the key's line passes the fuzzy
  // match's threshold.
  std::string settings;
  for (int i = 1; i <= 20; ++i) settings += "SETTING_" + std::to_string(i) + "=value\n";
  const std::string example = "# example:\nDEEPSEEK_API_KEY=[redacted]\n";
  const std::string file = example + settings + "DEEPSEEK_API_KEY=" + key + "\n";
  const std::string shown = example + settings + "DEEPSEEK_API_KEY=[redacted]\n";
  const std::string rewritten = settings + "DEEPSEEK_API_KEY=[redacted]\n";
  for (const char* dir : {"write", "edit"}) write_file(work_ / dir / ".env", file);
  server_.reply(
      testing::Reply::sse()
          .tool_call(0, "w", "Write",
                     nlohmann::json{{"path", "write/.env"}, {"content", rewritten}}.dump())
          .tool_call(1, "e", "Edit",
                     nlohmann::json{{"path", "edit/.env"},
                                    {"edits", {{{"old_text", shown}, {"new_text", rewritten}}}}}
                         .dump())
          .finish("tool_calls")
          .done());
  server_.reply(testing::Reply::answer("done"));
  auto r = run_program(vesk_argv({"--edit-mode", "replace", "tidy .env"}), env(key), "", work_);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(server_.request_count(), 2u);
  const nlohmann::json body = server_.request(1).body_json();
  size_t refused = 0;
  for (const nlohmann::json& m : body["messages"]) {
    if (m["role"] != "tool") continue;
    const std::string content = m["content"].get<std::string>();
    EXPECT_NE(content.find("refusing to write"), std::string::npos) << content;
    ++refused;
  }
  EXPECT_EQ(refused, 2u);
  for (const char* dir : {"write", "edit"}) EXPECT_EQ(read_file(work_ / dir / ".env"), file) << dir;
}

// A key of the user's settings file that the environment's key overrides is no request's
// bearer, so the request's error handling does not know it: a server error repeating it
// reaches the final JSON record masked.
TEST_F(KeyCutsTest, TheFinalRecordMasksAKeyTheErrorQuotes) {
  const std::string file_key = long_key();
  const std::string env_key = long_key();
  write_file(vesk_home_ / ".veskrc", "[provider]\napi_key = \"" + file_key + "\"\n");
  server_.set_fallback([&file_key](const testing::RecordedRequest&) {
    return testing::Reply::json(
        400, nlohmann::json{{"error", {{"message", "unknown key " + file_key}}}}.dump());
  });
  auto r = run_program(vesk_argv({"--agent-jsonl"}), env(env_key), R"({"prompt":"hello"})", work_);
  EXPECT_NE(r.status, 0);
  ASSERT_GE(server_.request_count(), 1u);
  EXPECT_EQ(server_.request(0).header("authorization"), "Bearer " + env_key);
  const size_t last_line = r.out.rfind('\n', r.out.size() - 2);
  const std::string record = r.out.substr(last_line == std::string::npos ? 0 : last_line + 1);
  EXPECT_NE(record.find("unknown key [redacted]"), std::string::npos) << record;
  EXPECT_EQ(r.out.find(file_key), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find(file_key), std::string::npos) << r.err;
}

// A piece of reasoning between the two halves of a key in the answer gives out nothing the
// answer holds back: the key is masked on the terminal (in text and as JSON lines) and in
// the event log.
TEST_F(KeyCutsTest, AReasoningPieceInsideAKeyOfTheAnswerDoesNotShowIt) {
  const std::string key = long_key();
  const std::vector<std::string> modes[] = {{}, {"--print"}};
  for (const std::vector<std::string>& mode : modes) {
    SCOPED_TRACE(mode.empty() ? "text" : mode[0]);
    fs::remove_all(vesk_home_ / ".vesk");
    server_.reply(testing::Reply::sse()
                      .text("the key is " + key.substr(0, 20))
                      .reasoning("so")
                      .text(key.substr(20) + ", done")
                      .finish("stop")
                      .done());
    std::vector<std::string> args = mode;
    args.push_back("say it");
    auto r = run_program(vesk_argv(args), env(key), "", work_);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(logged_answer(), "the key is [redacted], done");
    for (const std::string* stream : {&r.out, &r.err}) {
      EXPECT_EQ(stream->find(key.substr(0, 12)), std::string::npos) << *stream;
      EXPECT_EQ(stream->find(key.substr(20)), std::string::npos) << *stream;
    }
    EXPECT_NE(r.out.find("[redacted]"), std::string::npos) << r.out;
  }
}

// A stream cut off inside a key ends with what was held back as a possible start of it:
// that start is masked, not shown, on the terminal and in the event log.
TEST_F(KeyCutsTest, AStreamCutOffInsideAKeyShowsNoStartOfIt) {
  const std::string key = long_key();
  server_.reply(testing::Reply::sse().text("the key is " + key.substr(0, 38)).cut());
  server_.set_fallback(
      [](const testing::RecordedRequest&) { return testing::Reply::answer("again"); });
  auto r = run_program(vesk_argv({"say it"}), env(key), "", work_);
  ASSERT_GE(server_.request_count(), 1u);
  const std::string start = key.substr(0, 12);
  for (const std::string* stream : {&r.out, &r.err}) {
    EXPECT_EQ(stream->find(start), std::string::npos) << *stream;
  }
  EXPECT_NE(r.out.find("the key is [redacted]"), std::string::npos) << r.out;
  const std::string logged = logged_answer();
  EXPECT_NE(logged.find("the key is [redacted]"), std::string::npos) << logged;
  EXPECT_FALSE(any_file_contains(vesk_home_, start));
}

// An answer and its reasoning that end in the start of the key (9 and 42 of its 43
// bytes) are stored as the terminal and the event log showed them: the conversation
// keeps none of those bytes, and the request of the next run, which sends the stored
// answer, carries none of them either.
TEST_F(KeyCutsTest, AnAnswerEndingInTheStartOfAKeyIsStoredAndSentAgainMasked) {
  const std::string key = long_key();
  server_.reply(testing::Reply::sse()
                    .reasoning("the start is " + key.substr(0, 9))
                    .text("the key begins " + key.substr(0, 42))
                    .finish("stop")
                    .done());
  server_.reply(testing::Reply::answer("again"));
  auto first = run_program(vesk_argv({"say it"}), env(key), "", work_);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(logged_answer(), "the key begins [redacted]");
  const std::string start = key.substr(0, 9);
  const std::string conversation = read_file(session_dir() / "conversation.jsonl");
  EXPECT_EQ(conversation.find(start), std::string::npos) << conversation;
  EXPECT_NE(conversation.find("the key begins [redacted]"), std::string::npos) << conversation;
  EXPECT_NE(conversation.find("the start is [redacted]"), std::string::npos) << conversation;

  auto second = run_program(vesk_argv({"--continue", "go on"}), env(key), "", work_);
  ASSERT_EQ(second.status, 0) << second.err;
  ASSERT_EQ(server_.request_count(), 2u);
  const std::string& body = server_.request(1).body;
  EXPECT_EQ(body.find(start), std::string::npos) << body;
  EXPECT_NE(body.find("the key begins [redacted]"), std::string::npos) << body;
  EXPECT_FALSE(any_file_contains(vesk_home_, start));
}

// Read of a file past the result limit shows the last lines of its final 8 KiB. Where
// those bytes begin inside a key, the key's end is no part of the view: it reaches
// neither the model, the terminal nor the session.
TEST_F(KeyCutsTest, ReadsLastLinesStartNotInsideAKey) {
  const std::string key = (unique_token("sk-tail-") + "0123456789abcdefghijklmnopq").substr(0, 43);
  constexpr size_t kTailBytes = 8192;  // what Read takes the last lines from
  std::string text;
  while (text.size() <= 120'000) text += "filler line of the settings file\n";
  // One last line, whose key the final 8 KiB cut 20 bytes after its start.
  const size_t key_at = text.size() + 8;
  text += "api_key " + key + std::string(kTailBytes - 24, 'q') + "\n";
  ASSERT_EQ(text.size() - kTailBytes, key_at + 20);
  write_file(work_ / "settings.txt", text);
  server_.reply(testing::Reply::sse()
                    .tool_call(0, "r", "Read", nlohmann::json{{"path", "settings.txt"}}.dump())
                    .finish("tool_calls")
                    .done());
  server_.reply(testing::Reply::answer("done"));
  auto r = run_program(vesk_argv({"look"}), env(key), "", work_);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(server_.request_count(), 2u);
  const std::string shown = tool_message(server_);
  // The view has its last lines, and none of them starts with the key's end.
  EXPECT_NE(shown.find("\n...\n"), std::string::npos) << shown.substr(shown.size() - 600);
  const std::string end = key.substr(20);
  EXPECT_EQ(server_.request(1).body.find(end), std::string::npos) << shown.substr(shown.size() - 600);
  for (const std::string* stream : {&r.out, &r.err}) {
    EXPECT_EQ(stream->find(end), std::string::npos) << *stream;
  }
  EXPECT_FALSE(any_file_contains(vesk_home_, end));
}

}  // namespace
}  // namespace vesk::test_support
