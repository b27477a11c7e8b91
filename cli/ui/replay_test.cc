/*
 * Writes small event logs to a temporary directory, replays them through replay_session_history
 * into a recording console, and compares the recorded output byte for byte, colour codes included.
 * Standard output and standard error are collected separately, so the order between the two
 * streams is not checked. A log without a user event prints nothing, so a test that expects output
 * has to log at least one.
 */
#include "cli/ui/replay.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>

#include "tests/support/files.h"
#include "tests/support/recording_console.h"
#include "tests/support/temp_dir.h"

namespace vesk::cli {
namespace {

struct Replayed {
  std::string out;
  std::string err;
};

class ReplayTest : public ::testing::Test {
 protected:
  // Writes `events` as given, so the caller supplies the line feed that ends each event.
  Replayed replay(const std::string& events) {
    const auto path = tmp_.path() / "events.jsonl";
    test_support::write_file(path, events);
    return replay_path(path);
  }
  // Takes a path so that a test can prepare the file itself, or leave it missing. Each call has
  // its own console, so nothing carries over from an earlier replay. The error pieces are joined
  // without separators: a line feed in `err` comes from the replay itself.
  Replayed replay_path(const std::filesystem::path& path) {
    test_support::RecordingConsole console;
    replay_session_history(path, console, *base::real_file_ops());
    Replayed r{console.out(), ""};
    for (const std::string& line : console.err()) r.err += line;
    return r;
  }
  test_support::TempDir tmp_{"vesk-replay"};
};

// `content` goes into the JSON text unescaped. A caller writes "\\n" to get a JSON escape that the
// parser decodes; a real line feed would split the event over two log lines.
std::string user(std::string_view content) {
  return fmt::format(R"({{"type":"user_input","content":"{}"}})", content) + "\n";
}

constexpr std::string_view kGrey = "\x1b[90m";
constexpr std::string_view kReset = "\x1b[0m";

TEST_F(ReplayTest, EventsAreShownInTheirLiveForm) {
  struct Case {
    const char* name;
    std::vector<std::string> events;  // lines after one user input "go"
    std::string out;                  // before the closing empty line
    std::string err;                  // after the "> go" line
  };
  const std::string go = "\x1b[32m> go\x1b[0m\n";
  const std::vector<Case> cases = {
      {"thinking then text: the reasoning line is closed",
       {R"({"type":"thinking","content":"abc"})", R"({"type":"text","content":"def"})"},
       fmt::format("{}abc{}\ndef", kGrey, kReset),
       ""},
      {"thinking ending in a newline then text: no extra newline",
       {R"({"type":"thinking","content":"abc\n"})", R"({"type":"text","content":"def"})"},
       fmt::format("{}abc\n{}def", kGrey, kReset),
       ""},
      {"thinking then a tool call: a newline before the tool line",
       {R"({"type":"thinking","content":"abc"})",
        R"({"type":"tool_call","name":"Bash","input":{"command":"ls"}})"},
       fmt::format("{}abc{}\n\x1b[33m[tool] Bash(ls)\x1b[0m\n", kGrey, kReset),
       ""},
      {"text then a tool call: the tool line on a line of its own, as live",
       {R"({"type":"text","content":"abc"})", R"({"type":"tool_call","name":"Glob"})"},
       "abc\n\x1b[33m[tool] Glob\x1b[0m\n",
       ""},
      {"text ending in a newline then a tool call: no extra newline",
       {R"({"type":"text","content":"abc\n"})", R"({"type":"tool_call","name":"Glob"})"},
       "abc\n\x1b[33m[tool] Glob\x1b[0m\n",
       ""},
      {"a Read result shows its first line only",
       {R"({"type":"tool_result","name":"Read","content":"line one\r\nline two"})"},
       "line one\n",
       ""},
      {"a long Bash result is cut to 200 columns",
       {fmt::format(R"({{"type":"tool_result","name":"Bash","content":"{:x<300}"}})", "")},
       fmt::format("{:x<197}...\n", ""),
       ""},
      {"an empty result prints nothing", {R"({"type":"tool_result","name":"Bash"})"}, "", ""},
      {"an error without a message", {R"({"type":"error"})"}, "", "\x1b[31mError: \x1b[0m\n"},
      {"an assistant message: its text and tool lines",
       {R"({"type":"assistant_message","text":"ok","tool_calls":[{"name":"Read","input":{"path":"a"}},{"name":"Glob"}]})"},
       "ok\n\x1b[33m[tool] Read(a)\x1b[0m\n\x1b[33m[tool] Glob\x1b[0m\n",
       ""},
      {"lines that are not JSON, blank lines and unknown kinds are skipped",
       {"not json", "", "   ", R"({"type":5})", R"({"type":"usage","content":"u"})",
        R"({"type":"text","content":"kept"})"},
       "kept",
       ""},
      {"control sequences inside replayed content are removed",
       {R"({"type":"text","content":"a\u001b]0;owned\u0007b\u001b[2Jc"})",
        R"({"type":"tool_result","name":"Bash","content":"\u001b[31mred"})",
        R"({"type":"error","message":"bad\u001b[Hx"})",
        R"({"type":"tool_call","name":"Bash","input":{"command":"echo \u001b[2J"}})"},
       "abcred\n\x1b[33m[tool] Bash(echo )\x1b[0m\n",
       "\x1b[31mError: badx\x1b[0m\n"},
      {"reasoning and assistant messages lose theirs too, one split across two deltas whole",
       {R"({"type":"thinking","content":"th\u001b]0;x\u0007ink\u001b[3"})",
        R"({"type":"usage"})", R"({"type":"thinking","content":"1m!"})",
        R"({"type":"assistant_message","text":"a\u001b[2Jb\u202Ec\rd"})"},
       fmt::format("{}think{}{}!{}\nabc\nd", kGrey, kReset, kGrey, kReset),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string events = user("go");
    for (const std::string& line : c.events) events += line + "\n";
    const Replayed r = replay(events);
    // The added line feed is the one finish() always writes. No case ends in reasoning on an open
    // line, which would get a second one.
    EXPECT_EQ(r.out, c.out + "\n");  // the history ends with an empty line
    EXPECT_EQ(r.err, go + c.err);
  }
}

// The first input has an empty first line but is not empty itself, so it still prints a bare
// prompt; the last has no content at all and prints nothing. The 100 columns become 74 plus "...",
// 77 in all.
TEST_F(ReplayTest, UserLinesAreFirstLinesCutTo77Columns) {
  const std::string long_input(100, 'y');
  const Replayed r =
      replay(user("\\nsecond") + user("one\\r\\ntwo") + user(long_input) + user("\\u001b[31mred") +
             R"({"type":"user_message","content":""})"
             "\n");
  EXPECT_EQ(r.err,
            "\x1b[32m> \x1b[0m\n"
            "\x1b[32m> one\x1b[0m\n"
            "\x1b[32m> " +
                std::string(74, 'y') +
                "...\x1b[0m\n"
                "\x1b[32m> red\x1b[0m\n");
  EXPECT_EQ(r.out, "\n");
}

// The first line is cut at a line feed only, so a lone carriage return reaches the filter and
// turns into a space: hence two spaces before "spoof". A tab becomes a space as well, while the
// direction override vanishes without one.
TEST_F(ReplayTest, UserLinesCannotMoveTheCursorOrReorderText) {
  const Replayed r = replay(user("\\rspoof") + user("bill\\u202Efdp.exe") + user("a\\tb\\u001b[2K"));
  EXPECT_EQ(r.err,
            "\x1b[32m>  spoof\x1b[0m\n"
            "\x1b[32m> billfdp.exe\x1b[0m\n"
            "\x1b[32m> a b\x1b[0m\n");
}

TEST_F(ReplayTest, AUserLineStartsOnALineOfItsOwn) {
  // An answer without a final newline gets one before the next input; one that has
  // its newline gets no second.
  const Replayed r = replay(user("turn 7") + R"({"type":"text","content":"Done blink."})" "\n" +
                            user("turn 8") + R"({"type":"text","content":"Done.\n"})" "\n" +
                            user("turn 9"));
  EXPECT_EQ(r.out, "Done blink.\nDone.\n\n");
  EXPECT_EQ(r.err,
            "\x1b[32m> turn 7\x1b[0m\n\x1b[32m> turn 8\x1b[0m\n\x1b[32m> turn 9\x1b[0m\n");
}

TEST_F(ReplayTest, OnlyTheLastTenInputsAndWhatFollowsThemAreShown) {
  std::string events = R"({"type":"session_start"})"
                       "\n"
                       R"({"type":"text","content":"before"})"
                       "\n";
  for (int i = 1; i <= 12; ++i) {
    events += user(fmt::format("input {}", i));
    // In the raw string \n is a JSON escape inside the answer; the "\n" added after it ends the
    // log line.
    events += fmt::format(R"({{"type":"text","content":"answer {}\n"}})", i) + "\n";
  }
  const Replayed twelve = replay(events);
  std::string err, out;
  // With 12 inputs the replay starts at index 12 - 10 = 2, which is input 3.
  for (int i = 3; i <= 12; ++i) {
    err += fmt::format("\x1b[32m> input {}\x1b[0m\n", i);
    out += fmt::format("answer {}\n", i);
  }
  EXPECT_EQ(twelve.err, err);
  EXPECT_EQ(twelve.out, out + "\n");

  // Fewer than ten: all of them, but nothing logged before the first.
  const Replayed three = replay(R"({"type":"text","content":"before"})"
                                "\n" +
                                user("a") + user("b") + user("c"));
  EXPECT_EQ(three.err, "\x1b[32m> a\x1b[0m\n\x1b[32m> b\x1b[0m\n\x1b[32m> c\x1b[0m\n");
  EXPECT_EQ(three.out, "\n");
}

TEST_F(ReplayTest, AHugeLogIsReadFromItsEnd) {
  // A terabyte (sparse: nothing on disk) before the last lines; the line begun inside
  // the hole is not shown. Holding the whole log ended the process.
  const auto path = tmp_.path() / "events.jsonl";
  test_support::write_file(path, user("first"));
  // The 64 MiB window at the end now starts inside the hole, far past the "first" input.
  std::filesystem::resize_file(path, uintmax_t{1} << 40);
  {
    std::ofstream tail(path, std::ios::app | std::ios::binary);
    // This line feed ends the line of zero bytes. Without it the "last" input would belong to that
    // line and be dropped with it, leaving no user input to show.
    tail << "\n"
         << user("last") << R"({"type":"text","content":"the answer"})"
         << "\n";
  }
  const Replayed r = replay_path(path);
  EXPECT_EQ(r.err, "\x1b[32m> last\x1b[0m\n");
  EXPECT_EQ(r.out, "the answer\n");
}

// Not even the closing line feed appears, since the function returns before it builds a replayer.
// The third log does hold a user input, but invalid UTF-8 anywhere in the text that was read
// rejects all of it.
TEST_F(ReplayTest, NothingAtAllWithoutUserInputsOrAReadableFile) {
  for (const std::string& events : {std::string(),
                                    std::string(R"({"type":"text","content":"x"})"
                                                "\n"),
                                    std::string("\xff\xfe") + user("a")}) {
    const Replayed r = replay(events);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
  const Replayed missing = replay_path(tmp_.path() / "missing.jsonl");
  EXPECT_EQ(missing.out + missing.err, "");
}

}  // namespace
}  // namespace vesk::cli
