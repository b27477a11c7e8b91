/*
 * Compares the exact bytes that reach a recording console with the expected output, for the UI
 * events as well as the title, width and filter functions. The UI tests build a TerminalUi over
 * the recorder, feed it events in order and read the two streams separately. Order matters in
 * them, because the last character and strip state left by one event shape the output of the next.
 */
#include "cli/ui/terminal.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/text.h"
#include "tests/support/recording_console.h"

namespace vesk::cli {
namespace {

class TerminalUiTest : public ::testing::Test {
 protected:
  std::shared_ptr<test_support::RecordingConsole> console =
      std::make_shared<test_support::RecordingConsole>();
  // The recorder keeps each stderr write as its own string; joining them lets a test compare the
  // stream as a whole.
  std::string err() const {
    std::string all;
    for (const auto& s : console->err()) all += s;
    return all;
  }
};

// The first two deltas split one colour sequence between them; the next two end a title with each
// of its terminators. In all of them only the surrounding text may remain.
TEST_F(TerminalUiTest, ControlSequencesAreRemovedAcrossDeltas) {
  TerminalUi ui(false, false, console);
  ui.on_text("abc\x1b[3");
  ui.on_text("1mdef");
  ui.on_text("\x1b]0;title\x07rest");
  ui.on_text("\x1b]0;title\x1b\\more");
  // The literal is split because \x takes every hex digit that follows, and the "b" and "e" of
  // "bell" are hex digits.
  ui.on_text("\x01" "bell\x7f!");
  EXPECT_EQ(console->out(), "abcdefrestmorebell!");

  text::StripState st;
  std::string endless("\x1b[");
  endless.append(5000, '1');
  endless.push_back('x');
  // 5000 - 4096 - 1 leaves 903 digits. An unterminated sequence is swallowed only up to a bound,
  // after which the rest is shown as text, including the "x" that would otherwise have ended it.
  std::string shown(5000 - 4096 - 1, '1');
  shown.push_back('x');
  EXPECT_EQ(text::strip_control_sequences(endless, st), shown);
}

TEST_F(TerminalUiTest, LinesAreClosedOnceAndLineEndsNormalised) {
  TerminalUi ui(false, false, console);
  ui.on_thinking("abc");
  ui.on_text("def");
  ui.on_turn_stop("stop");
  // The first stop closed the line, so this one must add nothing.
  ui.on_turn_stop("stop");
  EXPECT_EQ(console->out(), "\x1b[90mabc\x1b[0m\ndef\n");

  auto interactive_console = std::make_shared<test_support::RecordingConsole>();
  TerminalUi interactive(true, false, interactive_console);
  // Mixes a CRLF and a lone CR: both must come out as CR LF here, and as a plain LF on the console
  // without carriage returns.
  interactive.on_text("a\r\nb\rc");
  EXPECT_EQ(interactive_console->out(), "a\r\nb\r\nc");
  TerminalUi plain(false, false, console);
  auto plain_console = std::make_shared<test_support::RecordingConsole>();
  TerminalUi p(false, false, plain_console);
  p.on_text("a\r\nb\rc");
  EXPECT_EQ(plain_console->out(), "a\nb\nc");
}

// The tool call must first close the line left by "partial". The preview ends in a newline, so the
// error that follows starts without an extra one.
TEST_F(TerminalUiTest, ToolLinesErrorsAndJsonOutput) {
  TerminalUi ui(false, false, console);
  ui.on_text("partial");
  ui.on_tool_call("c1", "Bash", "Bash(ls \x1b[2Jx)", nlohmann::json());
  ui::ToolResultView r;
  r.preview = "Exit code: 0\n";
  ui.on_tool_result(r);
  EXPECT_EQ(console->out(), "partial\n\x1b[33m[tool] Bash(ls x)\x1b[0m\nExit code: 0\n");
  ui.on_error("bad \x1b[31mthing");
  EXPECT_EQ(err(), "\x1b[31mError: bad thing\x1b[0m\n");  // the last character was "\n"

  auto json_console = std::make_shared<test_support::RecordingConsole>();
  TerminalUi json(false, true, json_console);
  // JSON mode drops this text before it is remembered, so no newline counts as written and both
  // errors below begin with one.
  json.on_text("hidden");
  json.on_error("e");
  json.on_error("f");
  json.on_notice("n");
  json.on_retry();
  json.on_sub_agent_status("s1", "timed_out", 1, 2);
  json.on_sub_agent_status("s2", "ok", 3, 4);
  EXPECT_EQ(json_console->out(), "");
  std::string all;
  for (const auto& s : json_console->err()) all += s;
  EXPECT_EQ(all,
            "\n\x1b[31mError: e\x1b[0m\n\n\x1b[31mError: f\x1b[0m\n\x1b[36mn\x1b[0m\nRETRY\n"
            "\x1b[31m[sub-agent s1] failed\x1b[0m\n\x1b[35m[sub-agent s2] ok (in=3, out=4)\x1b[0m\n");
}

// The result resets the strip state first, so "1m" is ordinary text here and not the tail of the
// reasoning's sequence.
TEST_F(TerminalUiTest, ReasoningIsClosedBeforeAToolResult) {
  TerminalUi ui(false, false, console);
  ui.on_thinking("abc\x1b[3");  // a sequence left open by the reasoning is dropped too
  ui::ToolResultView r;
  r.preview = "1mout\n";
  ui.on_tool_result(r);
  EXPECT_EQ(console->out(), "\x1b[90mabc\x1b[0m\n1mout\n");
}

// The reasoning lacks a final newline and gets one; the text has its own and gets no second.
TEST_F(TerminalUiTest, SubAgentResultShowsThinkingThenText) {
  TerminalUi ui(false, false, console);
  ui.on_sub_agent_result("s1", "ok", "I looked\x1b[2J", "Found it.\n", 12, 3);
  EXPECT_EQ(console->out(),
            "[sub-agent s1] ok (in=12, out=3)\n"
            "\u2500\u2500 Thinking \u2500\u2500\nI looked\n"
            "\u2500\u2500 Text \u2500\u2500\nFound it.\n");
}

TEST_F(TerminalUiTest, TitleFromTheSettingsCannotDriveTheTerminal) {
  // A model name a project's configuration set: a bell would end the title command
  // early and let a clipboard write and a screen clear through.
  TerminalUi ui(false, true, console);
  // The bell, both sequences and the direction override vanish, and the line feed becomes a space,
  // leaving "mx y". The zero counters give dashes, since a share of nothing has no percentage.
  ui.on_stats("m\x07\x1b]52;c;ZXZpbA==\x07\x1b[2J\u202Ex\ny", ui::StatsView{});
  EXPECT_EQ(err(), "\x1b]0;mx y T:0 R:0 I:0(\u2014) O:0 C:0(\u2014)\x07");
  // Notices name models too; only their own colour reaches the terminal.
  ui.on_notice("Switched to \x1b]0;x\x07pro model.");
  // Only the end is compared, because the title written above is still in the recorded stream.
  EXPECT_TRUE(err().ends_with("\x1b[36mSwitched to pro model.\x1b[0m\n")) << err();
}

// Input is 1200 + 800 = 2000, shown as 2.0k, and 800 * 100 / 2000 gives 40%. A max_context of 0
// shows the dash.
TEST(StatusTitle, RendersTheCounters) {
  ui::StatsView v;
  v.belief = 0.5;
  v.current_turn_count = 1234;
  v.agent_request_count = 5;
  v.total_input_tokens = 1200;
  v.total_cache_read_tokens = 800;
  v.total_output_tokens = 999;
  v.current_context_tokens = 1000000;
  v.max_context = 0;
  EXPECT_EQ(render_status_title("NAME", v),
            "\x1b]0;NAME B:0.50 T:1,234 R:5 I:2.0k(40%) O:999 C:1.0m(\u2014)\x07");
  EXPECT_EQ(format_token_count(999), "999");
  EXPECT_EQ(format_token_count(1500), "1.5k");
  EXPECT_EQ(format_token_count(999999), "1000.0k");
  EXPECT_EQ(format_token_count(1000000), "1.0m");
  EXPECT_EQ(text::format_thousands(0), "0");
  EXPECT_EQ(text::format_thousands(1000), "1,000");
  EXPECT_EQ(text::format_thousands(18446744073709551615ULL), "18,446,744,073,709,551,615");
}

TEST(DisplayWidth, TruncateAndPad) {
  EXPECT_EQ(truncate_to_width("hello world", 8), "hello...");
  // Seven characters of two columns make 14. Width 7 leaves 4 beside the dots, which is two
  // characters.
  EXPECT_EQ(truncate_to_width("日本語テキスト", 7), "日本...");
  EXPECT_EQ(truncate_to_width("abc", 0), "");
  EXPECT_EQ(truncate_to_width("abc", 3), "abc");
  EXPECT_EQ(truncate_to_width("abcd", 2), "...");
  // Two wide characters fill 4 of 5 columns, so one space is added; counting their 6 bytes would
  // add none.
  EXPECT_EQ(pad_to_width("日本", 5), "日本 ");
  EXPECT_EQ(pad_to_width("hello world", 5), "hello world");
}

TEST(EscapesOnlyToTerminals, AStreamThatIsNoTerminalGetsTheTextWithoutTheSequences) {
  // Pairs of written text and what must remain. Carriage return, tab and other control bytes stay,
  // and the last two end inside a sequence.
  const std::pair<std::string, std::string> cases[] = {
      {"\x1b[33m[tool] Bash(ls)\x1b[0m\n", "[tool] Bash(ls)\n"},
      {"\x1b]0;pro T:1 R:2\x07", ""},
      {"\x1b]0;title\x1b\\after", "after"},
      {"\r\x1b[2K", "\r"},
      {"\x1b[1;31mred\x1b[0m \u65e5\t\x01x", "red \u65e5\t\x01x"},
      {"cut\x1b[", "cut"},
      {"cut\x1b", "cut"},
  };
  for (const auto& [written, plain] : cases) {
    SCOPED_TRACE(written);
    EXPECT_EQ(without_escape_sequences(written), plain);
  }

  // Each stream on its own: here standard output is a terminal, standard error is not.
  auto recording = std::make_shared<test_support::RecordingConsole>();
  TerminalUi ui(false, false, escapes_only_to_terminals(recording, true, false));
  ui.on_tool_call("c1", "Bash", "Bash(ls)", nlohmann::json::object());
  ui.on_notice("Switched to pro model.");
  ui.on_stats("pro", ui::StatsView{});
  EXPECT_EQ(recording->out(), "\n\x1b[33m[tool] Bash(ls)\x1b[0m\n");
  // One entry only: the title consists entirely of a sequence, so filtering empties it and no
  // write follows.
  EXPECT_EQ(recording->err(), std::vector<std::string>{"Switched to pro model.\n"});
  // Both terminals: the console is used as it is.
  EXPECT_EQ(escapes_only_to_terminals(recording, true, true), recording);
}

}  // namespace
}  // namespace vesk::cli
