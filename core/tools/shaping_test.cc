/*
 * Checks the text and fields that shape_tool_result builds from hand-made calls and executions,
 * mostly by comparing the whole result text. Real files in a temporary directory stand behind the
 * file headers, JSON notes and artifacts. Each fixture test shapes its calls against one
 * ToolContext, so the budget, the read ledger, the change counter and the artifact numbers carry
 * over from one call to the next, and the order of calls within a test matters.
 * json_note_candidates and clean_shell_output need no context and are called directly.
 */
#include "core/tools/shaping.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/tools/artifacts.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_context.h"

namespace vesk::tools {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

// Starts from an empty JSON object, so a call without arguments still carries an object and not
// null.
llm::ToolCall call_of(std::string name, const std::map<std::string, std::string>& args) {
  nlohmann::json input = nlohmann::json::object();
  for (const auto& [k, v] : args) input[k] = v;
  return test_support::make_tool_call(std::move(name), std::move(input));
}

// Sets only the text and the status. The other fields keep their defaults: no exit code, not shell
// output, no delegation and no plan operation, so the budget is applied at once unless a test
// changes one of them.
ToolExecution output(std::string text, ToolStatus status = ToolStatus::succeeded()) {
  ToolExecution e;
  e.text = std::move(text);
  e.status = status;
  return e;
}

class ShapingTest : public ::testing::Test {
 protected:
  // Takes the execution by value because shape_tool_result moves its fields out. A test can
  // therefore shape the same named execution several times.
  ToolResult shape(const llm::ToolCall& call, ToolExecution e) {
    return shape_tool_result(call, ctx_, std::move(e));
  }

  // Must stay declared before ctx_, whose initializer uses its path. Members are built in
  // declaration order.
  test_support::TempDir tmp_{"vesk-shaping"};
  ToolContext ctx_ = test_support::make_tool_context(tmp_.path());
};

TEST_F(ShapingTest, ErrorPrefixExitCodeHeaderAndDiagnostics) {
  // A failure without an exit code begins with one "Error: ", whether its text had one.
  auto failed =
      output("Error: tool execution failed: x", ToolStatus::failed(ToolFailureKind::Unknown));
  // The tool is Grep, so neither a file header nor a JSON note is added and the whole content is
  // the error text.
  EXPECT_EQ(shape(call_of("Grep", {}), failed).content, "Error: tool execution failed: x");
  EXPECT_EQ(shape(call_of("Grep", {}), output("no match", ToolStatus::failed(ToolFailureKind::Unknown)))
                .content,
            "Error: no match");

  // With an exit code: header lines, no prefix; the exit code 0 is shown too.
  auto exited = output("out", ToolStatus::failed(ToolFailureKind::ProcessFailed));
  exited.exit_code = 2;
  exited.wall_time_ms = 1234;
  // 1234 ms is divided by 1000 and printed with one decimal, giving 1.2s. The status is a failure,
  // but the exit code already tells that, so "Error: " is left out.
  EXPECT_EQ(shape(call_of("Bash", {}), exited).content, "Exit code: 2\nWall time: 1.2s\nout");
  auto ok = output("fine");
  ok.exit_code = 0;
  ok.wall_time_ms = 50;
  // 50 ms is 0.05 s, which one decimal shows as 0.1s.
  EXPECT_EQ(shape(call_of("Bash", {}), ok).content, "Exit code: 0\nWall time: 0.1s\nfine");
  ok.wall_time_ms.reset();
  // The wall time is optional below the exit code: without a measured time that line is dropped
  // and the exit code line stays.
  EXPECT_EQ(shape(call_of("Bash", {}), ok).content, "Exit code: 0\nfine");

  // Diagnostics are appended before the header is put in front.
  auto diag = output("text", ToolStatus::failed(ToolFailureKind::ProcessFailed));
  diag.exit_code = 1;
  diag.diagnostics = {"d1", "d2"};
  EXPECT_EQ(shape(call_of("Python", {}), diag).content, "Exit code: 1\ntext\nDiagnostics:\nd1\nd2");
  // A success with no text stays empty; shaping puts no placeholder in its place.
  EXPECT_EQ(shape(call_of("Grep", {}), output("")).content, "");
}

TEST_F(ShapingTest, FileHeaderOfReadAndWrite) {
  write_file(tmp_.path() / "empty.txt", "");
  write_file(tmp_.path() / "three.txt", "a\nb\nc\n");
  // Six bytes and three lines: the lone CR ends the first line, and CR LF together end the second.
  write_file(tmp_.path() / "cr.txt", "a\rb\r\nc");  // lines counted as Read numbers them
  {
    const int fd = ::open((tmp_.path() / "big.bin").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // One byte above the 1048576 limit, so the header gives the size from stat and the content is
    // not read for a line count.
    ASSERT_EQ(::ftruncate(fd, 1048577), 0);
    ::close(fd);
  }
  // Exactly at the limit. The comparison is "greater than", so this file is still read; without a
  // newline its content counts as one line.
  write_file(tmp_.path() / "limit.bin", std::string(1048576, 'x'));
  ASSERT_EQ(::mkfifo((tmp_.path() / "pipe").c_str(), 0600), 0);
  // Joining an absolute path to the working directory yields the absolute path itself, so such a
  // call finds its file too.
  const std::string abs = (tmp_.path() / "three.txt").string();
  // These executions carry no observation, so the headers come from the file system. A missing or
  // empty path leaves the bare tool name, a failed stat leaves the name and path, and Edit gets no
  // header.
  const std::pair<llm::ToolCall, std::string> cases[] = {
      {call_of("Write", {{"path", "empty.txt"}}), "Write(empty.txt) [0 lines, 0 bytes]\nok"},
      {call_of("Read", {{"path", "three.txt"}}), "Read(three.txt) [3 lines, 6 bytes]\nok"},
      {call_of("Read", {{"path", abs}}), "Read(" + abs + ") [3 lines, 6 bytes]\nok"},
      {call_of("Read", {{"path", "cr.txt"}}), "Read(cr.txt) [3 lines, 6 bytes]\nok"},
      {call_of("Read", {{"path", "big.bin"}}), "Read(big.bin) [1048577 bytes]\nok"},
      {call_of("Read", {{"path", "limit.bin"}}), "Read(limit.bin) [1 lines, 1048576 bytes]\nok"},
      {call_of("Read", {{"path", "pipe"}}), "Read(pipe)\nok"},  // not read: it would block
      {call_of("Read", {{"path", "gone.txt"}}), "Read(gone.txt)\nok"},
      {call_of("Read", {{"path", ""}}), "Read\nok"},
      {call_of("Write", {}), "Write\nok"},
      {call_of("Edit", {{"path", "three.txt"}}), "ok"},
  };
  for (const auto& [call, want] : cases) EXPECT_EQ(shape(call, output("ok")).content, want);

  // Also in front of a failure; not for output marked as shell output.
  auto failed = output("Error: tool execution failed: no such file",
                       ToolStatus::failed(ToolFailureKind::Unknown));
  // The path is shown before the error because it is short enough for the system; only an overlong
  // one would leave the bare tool name here.
  EXPECT_EQ(shape(call_of("Read", {{"path", "gone.txt"}}), failed).content,
            "Read(gone.txt)\nError: tool execution failed: no such file");
  auto shell = output("ok");
  shell.shell_output = true;
  EXPECT_EQ(shape(call_of("Read", {{"path", "three.txt"}}), shell).content, "ok");
}

// A Read that read the file whole says what it found; the header takes that instead of
// reading the file again, when the call's path names the same file.
TEST_F(ShapingTest, ReadHeaderFromTheReadsOwnObservation) {
  // One line of 8 bytes, unlike the 5 lines and 42 bytes of the observation below, so the numbers
  // in a header tell which source it came from.
  write_file(tmp_.path() / "a.txt", "on disk\n");
  const std::string path = (tmp_.path() / "a.txt").native();
  auto read = output("1:seen");
  read.observation = ReadObservation{.path = path,
                                     .file = ObservedFile{.size = 42, .content_hash = 7, .lines = 5}};
  // The first three spellings equal the observed path once joined and normalized as text. The last
  // two do not match it, and stat fails for both since neither "x" nor "a.txt:1-2" exists, so no
  // counts are shown.
  const std::pair<std::string, std::string> cases[] = {
      {"a.txt", "Read(a.txt) [5 lines, 42 bytes]\n1:seen"},
      {"./a.txt", "Read(./a.txt) [5 lines, 42 bytes]\n1:seen"},
      {path, "Read(" + path + ") [5 lines, 42 bytes]\n1:seen"},
      // Spellings the file system has to resolve are left to it.
      {"x/../a.txt", "Read(x/../a.txt)\n1:seen"},
      {"a.txt:1-2", "Read(a.txt:1-2)\n1:seen"},
  };
  for (const auto& [arg, want] : cases) {
    EXPECT_EQ(shape(call_of("Read", {{"path", arg}}), read).content, want) << arg;
  }
  // With the directory in place the ".." spelling resolves, and the header now shows the counts
  // from the disk, not those of the observation.
  fs::create_directory(tmp_.path() / "x");
  EXPECT_EQ(shape(call_of("Read", {{"path", "x/../a.txt"}}), read).content,
            "Read(x/../a.txt) [1 lines, 8 bytes]\n1:seen");
}

TEST_F(ShapingTest, DeeplyNestedJsonIsCheckedWithoutADepthLimit) {
  // Builds `depth` nested arrays around `inner`. An empty `inner` gives a valid document, while
  // "1," leaves a trailing comma before the first closing bracket.
  const auto nested = [](size_t depth, std::string_view inner) {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
  };
  write_file(tmp_.path() / "deep.json", nested(200, "1"));
  write_file(tmp_.path() / "deeper.json", nested(100000, ""));
  // The error offset lies behind the two leading newlines, so the line is 1 + 2 = 3.
  write_file(tmp_.path() / "bad.json", "\n\n" + nested(200, "1,") + "\n");
  write_file(tmp_.path() / "deep.jsonl", "1\n" + nested(300, "") + "\n" + nested(300, "x") + "\n");
  const std::pair<std::string, std::string> cases[] = {
      {"deep.json", "done\nJSON parse: ok (deep.json)"},
      {"deeper.json", "done\nJSON parse: ok (deeper.json)"},
      {"bad.json", "done\nJSON parse failed at line 3 (bad.json)"},
      {"deep.jsonl", "done\nJSON parse failed at line 3 (deep.jsonl)"},
  };
  for (const auto& [name, want] : cases) {
    EXPECT_EQ(shape(call_of("Edit", {{"path", name}}), output("done")).content, want);
  }
}

TEST_F(ShapingTest, JsonNotesAfterEditsOfJsonFiles) {
  write_file(tmp_.path() / "good.json", "{\"a\": [1, 2]}\n");
  write_file(tmp_.path() / "bad.json", "{\n  \"a\": 1,\n  oops\n}\n");
  write_file(tmp_.path() / "log.jsonl", "{\"a\":1}\n\n  \n[1,\n{}\n");
  write_file(tmp_.path() / "ok.jsonl", "1\n\"x\"\n");
  // Not valid JSON, so a failure note would appear if the upper-case suffix were accepted.
  write_file(tmp_.path() / "UP.JSON", "nope");
  // In the case with three MV lines, leading spaces and either kind of quote are accepted, but
  // "MVx.json" has no white space after MV and names nothing.
  const std::pair<llm::ToolCall, std::string> cases[] = {
      {call_of("Edit", {{"path", "good.json"}}), "done\nJSON parse: ok (good.json)"},
      {call_of("Edit", {{"path", "bad.json"}}), "done\nJSON parse failed at line 3 (bad.json)"},
      {call_of("Edit", {{"path", "log.jsonl"}}), "done\nJSON parse failed at line 4 (log.jsonl)"},
      {call_of("Edit", {{"path", "ok.jsonl"}}), "done\nJSON parse: ok (ok.jsonl)"},
      {call_of("Edit", {{"path", "UP.JSON"}}), "done"},       // the suffix test is exact
      {call_of("Edit", {{"path", "missing.json"}}), "done"},  // unreadable: skipped
      {call_of("Edit", {{"input", "  MV 'good.json'\nMV \"ok.jsonl\"\nMVx.json\n"}}),
       "done\nJSON parse: ok (good.json)\nJSON parse: ok (ok.jsonl)"},
      // Section headers as the Edit input parser reads them: envelope words and quotes
      // around the path are dropped, and a header whose tag is not four hex digits is
      // no header.
      {call_of("Edit", {{"input", "[ Update File: 'bad.json' #ab12]\n1 x\n[good.json#XY]\n"}}),
       "done\nJSON parse failed at line 3 (bad.json)"},
  };
  for (const auto& [call, want] : cases) EXPECT_EQ(shape(call, output("done")).content, want);

  // Only after a success.
  EXPECT_EQ(shape(call_of("Edit", {{"path", "bad.json"}}),
                  output("no", ToolStatus::failed(ToolFailureKind::StaleTag)))
                .content,
            "Error: no");
  // Notes longer than a quarter of the budget become a count.
  ctx_.settings.tool_result_max_bytes = 200;
  // A quarter of 200 is 50 bytes. The two notes take 26 and 38 bytes plus a newline, 65 together,
  // so only the counts are given.
  const auto two = call_of("Write", {{"input", "MV good.json\nMV bad.json"}});
  // The call has an `input` but no `path`, so the header is the bare word "Write" while the notes
  // still find their files.
  EXPECT_EQ(shape(two, output("w")).content, "Write\nw\nJSON parse: 1 ok, 1 failed");
}

TEST(JsonNoteCandidates, PathArgumentOrHeadersAndMoveLinesOfTheInput) {
  // A simple parser in place of the real one. It returns the text between "[" and "#", so
  // "[a.json#AB]" gives "a.json"; other lines give nothing and are then tried as MV lines.
  const HashlineHeaderParser headers = [](std::string_view line) -> std::optional<std::string> {
    if (line.starts_with("[") && line.ends_with("]")) {
      return std::string(line.substr(1, line.find('#') - 1));
    }
    return std::nullopt;
  };
  using Args = std::map<std::string, std::string>;
  // A `path` argument wins outright: the input is not scanned when both are present.
  EXPECT_EQ(json_note_candidates(Args{{"path", "p.json"}, {"input", "[q.json#AB]"}}, headers),
            std::vector<std::string>{"p.json"});
  // The outer quotes need not match, so 'x" gives x. An empty quoted name and a bare MV are
  // dropped, and a tab separates as well as a space. Paths keep the order of their lines.
  EXPECT_EQ(json_note_candidates(Args{{"input",
                                       "[a.json#AB]\n1 x\nMV  \"b c.jsonl\" \n"
                                       "MV 'x\"\nMV ''\nMV\nMV\tt.json\n[d#1]"}},
                                 headers),
            (std::vector<std::string>{"a.json", "b c.jsonl", "x", "t.json", "d"}));
  // Only `path` and `input` are looked at; the same MV text under another key names no file.
  EXPECT_TRUE(json_note_candidates(Args{{"prompt", "MV a.json"}}, headers).empty());
}

TEST_F(ShapingTest, ReadObservationOnlyWhenTheTextFitsTheBudget) {
  write_file(tmp_.path() / "a.txt", "abc\n");
  auto e = output("abc");
  e.observation = ReadObservation{"a.txt", 1, 1, 0};
  shape(call_of("Grep", {}), e);
  EXPECT_EQ(ctx_.read_ledger->total, 1u);

  // The three bytes of "abc" are now over the budget, so the model would not get the text as it is
  // and the ledger must not count it as read.
  ctx_.settings.tool_result_max_bytes = 2;
  e.observation = ReadObservation{"a.txt", 2, 2, 0};
  const ToolResult cut = shape(call_of("Grep", {}), e);
  // Still 1 from the first call; the second observation was dropped while its text went to an
  // artifact.
  EXPECT_EQ(ctx_.read_ledger->total, 1u);
  EXPECT_EQ(cut.artifacts.size(), 1u);
}

TEST_F(ShapingTest, CleanedShellOutputStaysWithinTheBudget) {
  // Blank lines and lines said twice: cleaning lengthens them, so the budget is kept on
  // the cleaned text; the cut's marker, put in after cleaning, stays as it is.
  ctx_.settings.tool_result_max_bytes = 100000;
  // Each 5-byte group becomes 38 bytes when cleaned, since the note on the repeated line is far
  // longer than the line it replaces. A budget kept only on the raw text would be overrun.
  std::string text;
  while (text.size() < 250000) text += "x\nx\n\n";
  auto bash = output(text);
  bash.exit_code = 0;
  bash.shell_output = true;
  const ToolResult r = shape(call_of("Bash", {{"command", "x"}}), bash);
  EXPECT_LE(r.content.size(), 100000u);
  EXPECT_NE(r.content.find("\n\n[... truncated: original token count: "), std::string::npos);
  EXPECT_TRUE(r.content.ends_with("[Full output: artifact://bash-0001]"));
  // The artifact holds the raw text with the exit code header, which is put in front before the
  // text is stored.
  EXPECT_EQ(read_file(tmp_.path() / "session" / "artifacts" / "bash-0001.txt"), "Exit code: 0\n" + text);

  // Output within the budget that cleaning makes longer than it is cut too.
  ctx_.settings.tool_result_max_bytes = 1000;
  // 150 groups make 900 bytes, under the budget of 1000, but each 6-byte group cleans to 39 bytes,
  // 5850 in total. The cleaned size alone forces the cut.
  std::string pairs;
  while (pairs.size() < 900) pairs += "a\na\nb\n";
  auto short_bash = output(pairs);
  short_bash.shell_output = true;
  EXPECT_LE(shape(call_of("Bash", {{"command", "y"}}), short_bash).content.size(), 1000u);
}

TEST_F(ShapingTest, BudgetSpillsOrDefersAndShellOutputIsCleanedForTheModel) {
  ctx_.settings.tool_result_max_bytes = 300;
  std::string text;
  // 40 lines of 18 bytes are 720 bytes, over the budget of 300. Without the escapes the lines are
  // identical and collapse to one line and a note of 39 repeats, which would fit; the raw size
  // still causes the spill.
  for (int i = 0; i < 40; ++i) text += "\x1b[31mred\x1b[0m line\n";
  auto bash = output(text);
  bash.exit_code = 0;
  bash.shell_output = true;
  const ToolResult r = shape(call_of("Bash", {{"command", "x"}}), bash);
  // Stops the test here on a wrong count, because the next check indexes the first artifact.
  ASSERT_EQ(r.artifacts.size(), 1u);
  EXPECT_EQ(r.artifacts[0].id, "bash-0001");
  EXPECT_FALSE(r.budget_deferred);
  // The stored output keeps the escape sequences, the model's text does not.
  const std::string stored = read_file(tmp_.path() / "session" / "artifacts" / "bash-0001.txt");
  EXPECT_EQ(stored, "Exit code: 0\n" + text);
  EXPECT_EQ(r.content.find('\x1b'), std::string::npos);
  EXPECT_NE(r.content.find("red line\n  [previous line repeated"), std::string::npos);
  EXPECT_TRUE(r.content.ends_with("[Full output: artifact://bash-0001]"));

  // Delegating calls and plan confirmations keep their whole text for later.
  auto sub = output(text);
  sub.delegates = true;
  const ToolResult deferred = shape(call_of("SubAgent", {{"prompt", "go"}, {"fork", "true"}}), sub);
  // The text is not marked as shell output, so even its escape sequences are kept.
  EXPECT_EQ(deferred.content, text);
  EXPECT_TRUE(deferred.budget_deferred);
  EXPECT_TRUE(deferred.artifacts.empty());
  EXPECT_EQ(deferred.sub_agent_prompt, "go");
  EXPECT_TRUE(deferred.sub_agent_fork);
  auto confirm = output(text);
  // A plan operation other than None defers the budget just as delegation does.
  confirm.plan_operation = PlanOperation::Confirm;
  const ToolResult plan = shape(call_of("PlanConfirm", {}), confirm);
  EXPECT_EQ(plan.content, text);
  EXPECT_TRUE(plan.budget_deferred);
  EXPECT_EQ(plan.plan_operation, PlanOperation::Confirm);
}

TEST(CleanShellOutput, EscapesAndRepeatedLines) {
  // Escapes are removed before lines are compared, so "a" with a reset sequence equals a plain
  // "a". Three newlines make four empty lines: one kept and three repeats. ESC M is a two-byte
  // escape and goes, but ESC c stays because lower-case letters are outside the matched range. The
  // literals are split so that a letter such as "d" is not taken into the hex escape before it.
  const std::pair<std::string, std::string> cases[] = {
      {"a\na\na\nb\n", "a\n  [previous line repeated 2 times]\nb\n"},
      {"x\nx", "x\n  [previous line repeated 1 times]"},
      {"\n\n\n", "\n  [previous line repeated 3 times]"},
      {"", ""},
      {"\x1b[1;32mok\x1b[0m \x1b]0;title\x07"
       "done\x1b]8;;u\x1b\\ \x1b"
       "M\x1b[?25h\x1b"
       "c",
       "ok done \x1b"
       "c"},
      {"a\x1b[0m\na\n", "a\n  [previous line repeated 1 times]\n"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(clean_shell_output(in), want) << in;
}

TEST_F(ShapingTest, MutationCounterDisplayTextAndAssembly) {
  write_file(tmp_.path() / "f.txt", "x\n");
  auto write = output("wrote");
  write.observation = ReadObservation{"f.txt", std::nullopt, std::nullopt, 0};
  shape(call_of("Write", {{"path", "f.txt"}}), write);
  EXPECT_EQ(ctx_.file_change_counter->load(), 1u);
  // The observation was taken before the call's own increment.
  const auto& entries = ctx_.read_ledger->entries.begin()->second;
  // Shaping records the observation first and raises the counter afterwards. In the other order
  // the ledger would hold 1 here.
  EXPECT_EQ(entries.at(0).mutation_counter, 0u);

  shape(call_of("Write", {}), output("no", ToolStatus::failed(ToolFailureKind::Unknown)));
  auto unchanged = output("same");
  unchanged.no_change = true;
  shape(call_of("Edit", {}), unchanged);
  shape(call_of("Read", {}), output("r"));
  shape(call_of("CustomThing", {}), output("c"));
  // None of the four calls above counts: one failed, one reported no change, Read does not mutate,
  // and CustomThing has no builtin descriptor.
  EXPECT_EQ(ctx_.file_change_counter->load(), 1u);
  shape(call_of("TodoWrite", {}), output("t"));
  EXPECT_EQ(ctx_.file_change_counter->load(), 2u);

  auto edit = output("edited");
  edit.display_text = "ignored";
  edit.exit_code = 0;
  // For Edit the display text is the finished content, header included, and the tool's own display
  // text is discarded.
  EXPECT_EQ(shape(call_of("Edit", {}), edit).display_text, "Exit code: 0\nedited");
  auto grep = output("found");
  grep.display_text = "shown";
  grep.payload = std::make_shared<const nlohmann::json>(nlohmann::json{{"kind", "todo"}});
  grep.metadata = std::make_shared<const nlohmann::json>(nlohmann::json{{"todo_revision", 3}});
  grep.result_kind = ResultKind::Search;
  grep.status = ToolStatus::failed(ToolFailureKind::Timeout);
  grep.exit_code = 124;
  const auto call = call_of("Grep", {{"pattern", "x"}});
  // Other tools keep their display text untouched, so the exit code header appears in the content
  // only.
  const ToolResult r = shape(call, grep);
  EXPECT_EQ(r.tool_use_id, "call_1");
  EXPECT_EQ(r.name, "Grep");
  EXPECT_EQ(r.input, call.args);
  EXPECT_EQ(r.display_text, "shown");
  // Payload and metadata are shared pointers, so the values behind them are compared.
  EXPECT_EQ(*r.presentation, (nlohmann::json{{"kind", "todo"}}));
  EXPECT_EQ(*r.metadata, (nlohmann::json{{"todo_revision", 3}}));
  EXPECT_EQ(r.exit_code, 124);
  EXPECT_EQ(r.status, ToolStatus::failed(ToolFailureKind::Timeout));
  EXPECT_EQ(r.result_kind, ResultKind::Search);
  EXPECT_EQ(r.plan_operation, PlanOperation::None);
  EXPECT_FALSE(r.sub_agent_prompt.has_value());
  EXPECT_FALSE(r.image.has_value());

  // A failed delegating call takes no sub-agent arguments.
  auto sub = output("no", ToolStatus::failed(ToolFailureKind::Unknown));
  sub.delegates = true;
  // Both arguments are present in the call, so their absence from the result is due to the failed
  // status alone.
  const ToolResult failed_sub = shape(call_of("SubAgent", {{"prompt", "p"}, {"fork", "1"}}), sub);
  EXPECT_FALSE(failed_sub.sub_agent_prompt.has_value());
  EXPECT_FALSE(failed_sub.sub_agent_fork);
}

}  // namespace
}  // namespace vesk::tools
