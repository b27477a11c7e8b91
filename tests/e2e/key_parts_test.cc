// Runs the built program where the provider key reaches it in a form the terminal shows
// as the key though its bytes are parted: a NUL, an escape sequence or a character
// Unicode marks default-ignorable (a zero-width space, a variation selector, a tag, a
// soft hyphen) between them in an answer, a sub-agent's answer, a compaction's summary or
// a command's output; and where a tool call's arguments, its name or id, or an answer's
// finish reason end in the key's start. Neither the key nor such a start is left on the
// terminal, in the session's files (conversation.jsonl, events.jsonl, the sub-agent's,
// the summary's) or in the requests that follow.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/text.h"
#include "tests/e2e/command_runs.h"
#include "tests/support/compaction_runs.h"
#include "tests/support/files.h"

namespace vesk::test_support {
namespace {

using nlohmann::json;
using testing::Reply;

// Default-ignorable characters, which show as nothing: U+200B ZERO WIDTH SPACE, U+FE0F
// VARIATION SELECTOR-16, U+E0041 TAG LATIN CAPITAL LETTER A and U+00AD SOFT HYPHEN; and
// U+0301 COMBINING ACUTE ACCENT, which a reader deletes to get the key back.
constexpr std::string_view kZeroWidthSpace = "\xe2\x80\x8b";
constexpr std::string_view kVariationSelector = "\xef\xb8\x8f";
constexpr std::string_view kTag = "\xf3\xa0\x81\x81";
constexpr std::string_view kSoftHyphen = "\xc2\xad";
constexpr std::string_view kCombiningAcute = "\xcc\x81";
constexpr std::string_view kIgnorable[] = {kZeroWidthSpace, kVariationSelector, kTag, kSoftHyphen,
                                           kCombiningAcute};

class KeyPartsTest : public CommandRunTest {
 protected:
  // A key of 45 bytes, with a "Z" at byte 17 that a command can turn into another byte.
  static std::string long_key() {
    std::string key = unique_token("sk-part-") + "Zabcdefghijklmnopqrstuvwxyz0123456789";
    key.resize(45);
    return key;
  }

  // `text` as a terminal shows it, where a JSON writer escaped a NUL or an escape: every
  // byte a terminal drops gone.
  static std::string shown(std::string_view text) {
    std::string raw = text::replace_all(text, "\\u0000", std::string_view("\0", 1));
    raw = text::replace_all(raw, "\\u001b", "\x1b");
    // Nor is a default-ignorable character or a combining mark.
    for (const std::string_view c : kIgnorable) raw = text::replace_all(raw, c, "");
    return text::strip_control_sequences(raw);
  }

  // `part` shown neither by `r` on either stream, nor by any file of the data home, nor by
  // the requests the server got from the `first` on.
  void expect_nowhere(const ProgramResult& r, const std::string& part, size_t first = 0) const {
    EXPECT_EQ(shown(r.out).find(part), std::string::npos) << r.out;
    EXPECT_EQ(shown(r.err).find(part), std::string::npos) << r.err;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(vesk_home_, ec)) {
      if (e.is_regular_file() && shown(read_file(e.path())).find(part) != std::string::npos) {
        ADD_FAILURE() << e.path();
      }
    }
    for (size_t i = first; i < server_.request_count(); ++i) {
      EXPECT_EQ(shown(server_.request(i).body).find(part), std::string::npos) << i;
    }
  }

  // Whether the session's `name` file holds the mark.
  bool marked(std::string_view name) const {
    return read_file(session_dir() / name).find("[redacted]") != std::string::npos;
  }
};

// The bytes that part the key in the cases below: a NUL, an escape sequence,
// default-ignorable characters and a combining mark.
const std::pair<std::string, std::string> kSeparators[] = {
    {"NUL", std::string(1, '\0')},
    {"escape", "\x1b[31m"},
    {"zero-width space", std::string(kZeroWidthSpace)},
    {"U+FE0F", std::string(kVariationSelector)},
    {"U+E0041", std::string(kTag)},
    {"U+00AD", std::string(kSoftHyphen)},
    {"U+0301", std::string(kCombiningAcute)},
};

// The key parted by a NUL, an escape sequence or a default-ignorable character, whole in
// the reasoning and the answer and as its 20-byte start at the answer's end, parted by the
// same bytes and followed by them (as a colour's reset ends a line): the terminal, the
// conversation, the event log and the next run's request, which sends the stored answer,
// show the mark in its place.
TEST_F(KeyPartsTest, AKeyPartedInAnAnswerIsMaskedWhereverTheAnswerGoes) {
  const std::string key = long_key();
  for (const auto& [name, between] : kSeparators) {
    SCOPED_TRACE(name);
    fs::remove_all(vesk_home_ / ".vesk");
    const size_t before = server_.request_count();
    const std::string parted = key.substr(0, 10) + between + key.substr(10);
    const std::string start = key.substr(0, 6) + between + key.substr(6, 14);
    // The answer comes in two pieces parted after 12 bytes, past a character that would
    // straddle them: a stream's pieces hold whole characters.
    size_t split = 12;
    while ((static_cast<unsigned char>(parted[split]) & 0xC0) == 0x80) ++split;
    server_.reply(Reply::sse()
                      .reasoning("think " + parted + " then")
                      .text("the key " + parted.substr(0, split))
                      .text(parted.substr(split) + " and its start " + start + between)
                      .finish("stop")
                      .done());
    server_.reply(Reply::answer("again"));
    const auto first = run_program(vesk_argv({"say it"}), env(key), "", work_);
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_NE(first.out.find("the key [redacted] and its start [redacted]"), std::string::npos)
        << first.out;
    const auto second = run_program(vesk_argv({"--continue", "go on"}), env(key), "", work_);
    ASSERT_EQ(second.status, 0) << second.err;
    ASSERT_EQ(server_.request_count(), before + 2);
    EXPECT_NE(server_.request(before + 1).body.find("the key [redacted] and its start [redacted]"),
              std::string::npos);
    EXPECT_TRUE(marked("conversation.jsonl"));
    EXPECT_TRUE(marked("events.jsonl"));
    expect_nowhere(first, key.substr(0, 20), before);
    expect_nowhere(second, key.substr(0, 20), before);
  }
}

// The key right after an ESC, alone or opening a character-set sequence, in a command's
// long output (kept whole as an artifact, a plain file of the data home) and in the answer
// that follows: the terminal takes the ESC (or the sequence) with the key's first byte and
// would show the rest, and the files would keep all of it. No file of the data home, no
// request and no line shown holds the key's bytes.
TEST_F(KeyPartsTest, AKeyAfterAnEscIsMaskedInTheFilesToo) {
  const std::string key = long_key();
  for (const std::string esc : {"\x1b", "\x1b("}) {
    SCOPED_TRACE(json(esc).dump());
    fs::remove_all(vesk_home_ / ".vesk");
    write_file(work_ / ".env", "KEY=" + esc + key + "\n");
    const size_t before = server_.request_count();
    server_.reply(Reply::sse()
                      .tool_call(0, "c1", "Bash", json{{"command", "sed 's/Q/Q/' .env; seq 1 40000"}}.dump())
                      .finish("tool_calls")
                      .done());
    server_.reply(Reply::answer("see " + esc + key + " there"));
    server_.reply(Reply::answer("again"));
    const auto first = run_program(vesk_argv({"say it"}), env(key), "", work_);
    ASSERT_EQ(first.status, 0) << first.err;
    const auto second = run_program(vesk_argv({"--continue", "go on"}), env(key), "", work_);
    ASSERT_EQ(second.status, 0) << second.err;
    ASSERT_EQ(server_.request_count(), before + 3);
    EXPECT_TRUE(marked("conversation.jsonl"));
    EXPECT_TRUE(marked("events.jsonl"));
    // The output was kept as an artifact, the mark in the key's place.
    EXPECT_FALSE(files_containing(session_dir() / "artifacts", "KEY=[redacted]").empty());
    const std::string rest = key.substr(1, 20);
    for (const fs::path& p : files_containing(vesk_home_, rest)) ADD_FAILURE() << p;
    for (size_t i = before; i < server_.request_count(); ++i) {
      EXPECT_EQ(server_.request(i).body.find(rest), std::string::npos) << i;
    }
    for (const ProgramResult* r : {&first, &second}) {
      EXPECT_EQ(r->out.find(rest), std::string::npos) << r->out;
      EXPECT_EQ(r->err.find(rest), std::string::npos) << r->err;
    }
  }
}

// A sub-agent's answer holds the key parted by a NUL, an escape or a default-ignorable
// character, and ends in its parted start followed by the same bytes: its result line on
// the parent's terminal, the files of both sessions and the parent's next request, which
// sends the result, hold the mark.
TEST_F(KeyPartsTest, AKeyPartedInASubAgentsAnswerIsMasked) {
  const std::string key = long_key();
  for (const auto& [name, between] : kSeparators) {
    SCOPED_TRACE(name);
    fs::remove_all(vesk_home_ / ".vesk");
    const size_t before = server_.request_count();
    server_.reply(Reply::sse()
                      .tool_call(0, "c1", "SubAgent", json{{"prompt", "look"}, {"description", "one look"}}.dump())
                      .finish("tool_calls")
                      .done());
    server_.reply(Reply::answer("child saw " + key.substr(0, 3) + between + key.substr(3) + " and " +
                                key.substr(0, 15) + between + key.substr(15, 20) + between));
    server_.reply(Reply::answer("done"));
    const auto r = run_program(vesk_argv({"go"}), env(key), "", work_);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(server_.request_count(), before + 3);
    EXPECT_NE(r.out.find("child saw [redacted] and [redacted]"), std::string::npos) << r.out;
    EXPECT_NE(server_.request(before + 2).body.find("child saw [redacted] and [redacted]"),
              std::string::npos);
    expect_nowhere(r, key.substr(0, 20), before);
  }
}

// A command prints the key parted by a NUL (`tr` turns a "#" put inside it into one), or
// with an escape sequence inside it (`sed`): the result the model gets next, the terminal
// and the session's files hold the mark.
TEST_F(KeyPartsTest, AKeyPartedInACommandsOutputIsMasked) {
  const std::string key = long_key();
  struct Case {
    const char* name;
    std::string env;
    const char* command;
  };
  const Case cases[] = {
      {"NUL", "KEY=" + key.substr(0, 20) + "#" + key.substr(20) + "\n", "tr '#' '\\000' < .env"},
      {"escape", "KEY=" + key + "\n", "sed 's/Z/\\x1b[0mZ/' .env"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(work_ / ".env", c.env);
    fs::remove_all(vesk_home_ / ".vesk");
    const size_t before = server_.request_count();
    script_bash(c.command);
    const auto r = run_program(vesk_argv({"show it"}), env(key), "", work_);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(server_.request_count(), before + 2);
    EXPECT_NE(latest_bash_result().find("KEY=[redacted]"), std::string::npos) << latest_bash_result();
    EXPECT_TRUE(marked("conversation.jsonl"));
    expect_nowhere(r, key.substr(0, 12), before);
  }
}

// A tool call's arguments end in 8, 20 or 44 of the key's 45 bytes, whole, parted by a
// NUL or a default-ignorable character, or followed by one: the call is recorded, shown, run and sent again with the mark in
// the start's place, in conversation.jsonl and events.jsonl, on the terminal (as text and
// as JSON lines) and in the request that sends the call back.
TEST_F(KeyPartsTest, ArgumentsEndingInTheStartOfTheKeyEndInTheMark) {
  const std::string key = long_key();
  struct Case {
    std::vector<std::string> mode;
    size_t bytes;
    std::string between;  // put after the key's fourth byte
    std::string after;    // put after the start
  };
  const Case cases[] = {{{}, 8, "", ""},
                        {{"--print"}, 20, "", ""},
                        {{}, 44, "", ""},
                        {{"--print"}, 44, std::string(1, '\0'), ""},
                        {{}, 20, "", std::string(1, '\0')},
                        {{}, 20, std::string(kVariationSelector), ""},
                        {{"--print"}, 44, std::string(kTag), ""},
                        {{}, 8, std::string(kSoftHyphen), ""},
                        {{"--print"}, 20, "", std::string(kVariationSelector)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.mode.empty() ? "text" : c.mode[0]) << " " << c.bytes
                                      << (c.between.empty() ? "" : " parted")
                                      << (c.after.empty() ? "" : " then more"));
    fs::remove_all(vesk_home_ / ".vesk");
    const size_t before = server_.request_count();
    const std::string start = key.substr(0, 4) + c.between + key.substr(4, c.bytes - 4) + c.after;
    server_.reply(Reply::sse()
                      .tool_call(0, "c1", "Bash", json{{"command", "echo seen " + start}}.dump())
                      .finish("tool_calls")
                      .done());
    server_.reply(Reply::answer("done"));
    std::vector<std::string> args = c.mode;
    args.push_back("go");
    const auto r = run_program(vesk_argv(args), env(key), "", work_);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(server_.request_count(), before + 2);
    const std::string& body = server_.request(before + 1).body;
    EXPECT_NE(body.find(R"(echo seen [redacted])"), std::string::npos) << body;
    EXPECT_NE(latest_bash_result().find("seen [redacted]"), std::string::npos) << latest_bash_result();
    EXPECT_TRUE(marked("conversation.jsonl"));
    EXPECT_TRUE(marked("events.jsonl"));
    EXPECT_NE(r.out.find("[redacted]"), std::string::npos) << r.out;
    expect_nowhere(r, key.substr(0, c.bytes), before);
  }
}

// The other texts of an answer that the model ends: a call's id, a call's name and the
// finish reason end in 44 of the key's 45 bytes. They are recorded, shown and sent again
// with the mark in the start's place.
TEST_F(KeyPartsTest, IdsNamesAndFinishReasonsEndingInTheStartOfTheKeyEndInTheMark) {
  const std::string key = long_key();
  const std::string start = key.substr(0, 44);
  struct Case {
    const char* name;
    Reply reply;
  };
  const Case cases[] = {
      {"id", Reply::sse()
                 .tool_call(0, "call_" + start, "Bash", json{{"command", "echo ran"}}.dump())
                 .finish("tool_calls")
                 .done()},
      {"name", Reply::sse()
                   .tool_call(0, "c1", "Tool" + start, json{{"command", "echo ran"}}.dump())
                   .finish("tool_calls")
                   .done()},
      {"finish reason", Reply::sse().text("an answer").finish("odd " + start).done()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(vesk_home_ / ".vesk");
    const size_t before = server_.request_count();
    server_.reply(c.reply);
    server_.set_fallback([](const testing::RecordedRequest&) { return Reply::answer("done"); });
    const auto r = run_program(vesk_argv({"--print", "go"}), env(key), "", work_);
    ASSERT_GE(server_.request_count(), before + 1);
    EXPECT_TRUE(marked("events.jsonl"));
    expect_nowhere(r, key.substr(0, 20), before);
  }
}

// A compaction's summary holds the key parted by U+FE0F, U+E0041 or U+00AD, and ends in
// its 20-byte start parted the same way: summary.txt, the compaction state, the request
// sent again after the compaction and the next run's request hold the mark, and no file
// or request holds the key as it shows.
TEST_F(KeyPartsTest, AKeyPartedInASummaryIsMasked) {
  const std::string key = long_key();
  for (const std::string_view between : {kVariationSelector, kTag, kSoftHyphen}) {
    SCOPED_TRACE(json(std::string(between)).dump(-1, ' ', true));
    fs::remove_all(vesk_home_ / ".vesk");
    fs::remove(vesk_home_ / ".veskrc");
    const size_t before = server_.request_count();
    server_.reply(Reply::answer("ready"));
    ASSERT_EQ(run_program(vesk_argv({"start"}), env(key), "", work_).status, 0);
    const fs::path dir = session_dir();
    std::string lines;
    for (const json& m : exchanges(3, 5000)) lines += m.dump() + "\n";
    write_file(dir / "conversation.jsonl", read_file(dir / "conversation.jsonl") + lines);
    write_file(vesk_home_ / ".veskrc", "[context]\ncontext_compact_tail_tokens = 200\n");

    const std::string summary = "Task focus: the key " + key.substr(0, 10) + std::string(between) +
                                key.substr(10) + " and its start " + key.substr(0, 6) +
                                std::string(between) + key.substr(6, 14);
    server_.set_fallback([summary](const testing::RecordedRequest& r) {
      return is_summary_request(r) ? Reply::answer(summary) : Reply::answer("fits now");
    });
    server_.reply(
        Reply::json(400, R"({"error":{"message":"This model's maximum context length is 8192 tokens"}})"));
    const auto r = run_program(vesk_argv({"--continue", "go on"}), env(key), "", work_);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(server_.request_count(), before + 4);
    ASSERT_TRUE(is_summary_request(server_.request(before + 2)));
    const std::string masked = "Task focus: the key [redacted] and its start [redacted]";
    EXPECT_TRUE(read_file(dir / "summary.txt").starts_with(masked)) << read_file(dir / "summary.txt");
    const json state = json::parse(read_file(dir / "context-state.json"), nullptr, false);
    ASSERT_TRUE(state.is_object());
    EXPECT_TRUE(state.value("summary", "").starts_with(masked)) << state;
    EXPECT_NE(server_.request(before + 3).body.find(masked), std::string::npos);
    expect_nowhere(r, key.substr(0, 20), before);

    const auto next = run_program(vesk_argv({"--continue", "and then"}), env(key), "", work_);
    ASSERT_EQ(next.status, 0) << next.err;
    ASSERT_EQ(server_.request_count(), before + 5);
    EXPECT_NE(server_.request(before + 4).body.find(masked), std::string::npos);
    expect_nowhere(next, key.substr(0, 20), before);
  }
}

}  // namespace
}  // namespace vesk::test_support
