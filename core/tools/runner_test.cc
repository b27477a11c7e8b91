/*
 * Runs calls through execute_builtin_tool and checks the shaped result the model would see. Fake
 * tools with a lambda body supply chosen errors and outputs; the argument test uses the registered
 * tools instead, and ends with a custom tool. A failed call still comes back as a ToolResult, so
 * each test first asserts that the outer Result holds a value and then reads the status inside it.
 * Settings are changed on the fixture's context before the call that depends on them.
 */
#include "core/tools/runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/agent/admission.h"
#include "core/llm/image_projection.h"
#include "core/llm/tool_calls.h"
#include "core/tools/artifacts.h"
#include "core/tools/builtin.h"
#include "core/tools/custom_exec.h"
#include "core/tools/file_state.h"
#include "core/tools/surface.h"
#include "tests/support/fake_tools.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_context.h"

namespace vesk::tools {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;

using test_support::FakeTool;

class RunnerTest : public ::testing::Test {
 protected:
  // Must stay declared before ctx_, whose initializer reads its path: members are initialized in
  // declaration order. They are destroyed in reverse, so the directory outlives the context.
  test_support::TempDir tmp_{"vesk-runner"};
  ToolContext ctx_ = test_support::make_tool_context(tmp_.path());
};

// A tool's error loses its own "Error: ", is wrapped as "tool execution failed: ...", and is
// classified from that wrapped text with neither exit code nor process status.
TEST_F(RunnerTest, ToolErrorsBecomeFailedResultsClassifiedFromTheirWording) {
  struct Case {
    const char* message;
    std::string content;
    ToolStatus status;
  };
  // The "rejected" row shows that the wrapper words match no contract phrase themselves; if they
  // did, each tool error would take that kind instead of its own.
  const Case cases[] = {
      {"Error: no command provided",
       "Error: tool execution failed: no command provided",
       ToolStatus::failed(ToolFailureKind::ArgumentInvalid)},
      {"permission denied", "Error: tool execution failed: permission denied",
       ToolStatus::failed(ToolFailureKind::PathOutOfScope)},
      {"command interrupted", "Error: tool execution failed: command interrupted",
       ToolStatus::interrupted()},
      {"rejected", "Error: tool execution failed: rejected",
       ToolStatus::failed(ToolFailureKind::Unknown)},
  };
  for (const Case& c : cases) {
    const FakeTool tool("Bash", [&](const nlohmann::json&) -> Result<ToolOutput> {
      // Two layers of message: the context becomes the outer one, and "inner cause" must not reach
      // the content.
      return fail(Error("inner cause").context(c.message));
    });
    auto r =
        execute_builtin_tool(test_support::make_tool_call("Bash", {{"command", "x"}}), ctx_, &tool);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->content, c.content);  // the outermost message only
    EXPECT_EQ(r->status, c.status) << c.message;
    // The kind has to survive the error path, where no output exists to take it from;
    // failed_execution copies it from the tool's spec.
    EXPECT_EQ(r->result_kind, ResultKind::Command);
    EXPECT_EQ(r->tool_use_id, "call_1");
  }
}

TEST_F(RunnerTest, UnknownToolFailsWithTheRunnerText) {
  for (const char* name : {"Frobnicate", "Read"}) {
    // A null tool with a registered name would not be the case under test, so such a name is
    // skipped.
    if (find_builtin_tool(name)) continue;  // registered tools are not unknown
    auto r = execute_builtin_tool(test_support::make_tool_call(name, nlohmann::json::object()),
                                  ctx_, nullptr);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, ToolStatus::failed(ToolFailureKind::Unknown));
    // The runner words both names alike; the extra "Read\n" line comes from shaping, which depends
    // on the call's name. Wrapping "Read" in a std::string makes the comparison one of characters,
    // not of pointers.
    EXPECT_EQ(r->content, std::string(name == std::string("Read") ? "Read\n" : "") +
                              "Error: tool execution failed: unknown tool: " + name);
  }
}

// Each row returns the same text, "stale output", so differences in status come from the flag,
// exit code and process status alone. The first row succeeds despite the word "stale", and only
// the last, with neither code nor process, is decided by it.
TEST_F(RunnerTest, OutputsAreClassifiedByFlagExitCodeAndProcessStatus) {
  using P = ProcessStatus;
  struct Case {
    bool success;
    std::optional<int32_t> exit;
    std::optional<P> process;
    ToolStatus want;
  };
  const Case cases[] = {
      {true, 0, P{P::Kind::Exited, 0}, ToolStatus::succeeded()},
      {false, 2, P{P::Kind::Exited, 2}, ToolStatus::failed(ToolFailureKind::ProcessFailed)},
      {false, std::nullopt, P{P::Kind::TimedOut, -1}, ToolStatus::failed(ToolFailureKind::Timeout)},
      {false, std::nullopt, P{P::Kind::Interrupted, -1}, ToolStatus::interrupted()},
      {false, std::nullopt, std::nullopt, ToolStatus::failed(ToolFailureKind::StaleTag)},
  };
  for (const Case& c : cases) {
    const FakeTool tool("Python", [&](const nlohmann::json&) -> Result<ToolOutput> {
      return ToolOutput{
          .text = "stale output", .exit_code = c.exit, .process = c.process, .success = c.success};
    });
    auto r = execute_builtin_tool(test_support::make_tool_call("Python", {{"script", "1"}}), ctx_,
                                  &tool);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.want);
    if (c.exit) {
      // Exit code and wall time lead; no "Error: " prefix where there is an exit code.
      EXPECT_TRUE(r->content.starts_with(fmt::format("Exit code: {}\nWall time: ", *c.exit)))
          << r->content;
      // The measured wall time varies between runs, so the content is checked from both ends
      // around it.
      EXPECT_TRUE(r->content.ends_with("s\nstale output"));
    } else {
      EXPECT_EQ(r->content, "Error: stale output");
    }
  }
  // The counter belongs to the context, which is shared by all five rows, so 1 also shows that the
  // four failed calls were not counted.
  EXPECT_EQ(ctx_.file_change_counter->load(), 1u);  // the one succeeded mutating call
}

// With a limit of 1000 bytes and 4000 bytes of output, the result must be cut for the model while
// the artifact keeps everything.
TEST_F(RunnerTest, LongBashOutputSpillsIntoTheFirstArtifact) {
  ctx_.settings.tool_result_max_bytes = 1000;
  const std::string long_text(4000, 'b');
  const FakeTool bash("Bash", [&](const nlohmann::json& args) -> Result<ToolOutput> {
    EXPECT_EQ(args.at("command"), "yes");
    return ToolOutput{.text = long_text,
                      .exit_code = 0,
                      .process = ProcessStatus{ProcessStatus::Kind::Exited, 0},
                      .shell_output = true,
                      .success = true};
  });
  auto r =
      execute_builtin_tool(test_support::make_tool_call("Bash", {{"command", "yes"}}), ctx_, &bash);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, ToolStatus::succeeded());
  // Asserted, not merely expected, because the lines below index the first artifact.
  ASSERT_EQ(r->artifacts.size(), 1u);
  EXPECT_EQ(r->artifacts[0].id, "bash-0001");
  const std::string stored = read_file(tmp_.path() / "session" / "artifacts" / "bash-0001.txt");
  EXPECT_TRUE(stored.starts_with("Exit code: 0\nWall time: "));
  EXPECT_TRUE(stored.ends_with(long_text));
  // The size covers the stored file with its exit code and wall time lines, so it is more than the
  // 4000 bytes the tool returned.
  EXPECT_EQ(r->artifacts[0].bytes, stored.size());
  const std::string index = read_file(tmp_.path() / "session" / "artifacts" / "index.jsonl");
  // The index holds one JSON record per line, so one newline means one entry.
  EXPECT_EQ(std::count(index.begin(), index.end(), '\n'), 1);
  EXPECT_NE(index.find(R"("path":"bash-0001.txt")"), std::string::npos);
  EXPECT_TRUE(r->content.ends_with("\n\n[Full output: artifact://bash-0001]"));
  // The closing reference to the artifact counts toward the limit too: the output is cut far
  // enough to leave room for it.
  EXPECT_LE(r->content.size(), 1000u);
}

// Arguments as the model sent them, through the one constructor of calls.
llm::ToolCall call_from_text(std::string_view name, std::string_view arguments) {
  // The arguments go in as raw text because a parsed JSON object keeps one value per key, and the
  // repetition under test would be lost before the call was built.
  auto call = llm::build_tool_call(name, "call_1", arguments);
  // ASSERT_TRUE cannot be used in a function that returns a value, so a failed build is recorded
  // here and an empty call returned.
  EXPECT_TRUE(call) << call.error().full();
  return call ? std::move(*call) : llm::ToolCall{};
}

// Covers both checks of check_tool_arguments, the repeated key first and then the NUL bytes. Both
// end the call before the tool's run is reached.
TEST_F(RunnerTest, ArgumentsWithARepeatedKeyOrANulByteRunNoTool) {
  ctx_.file_state = std::make_shared<FileState>();
  struct Case {
    const char* tool;
    config::EditMode mode;
    std::string arguments;
    std::string failure;  // what follows "tool execution failed: "
  };
  // Edit words a repeated key as its argument reader would, with a refusal that depends on the
  // edit mode. The NUL refusal does not pass through the tool's wording, which is why the Edit row
  // with a NUL expects the plain message.
  const std::string hashline_refusal =
      "Hashline Edit accepts only {\"input\": \"[PATH#TAG]...\"}; legacy path/patch and "
      "old_string/new_string inputs are unsupported: ";
  const std::string replace_refusal =
      "Replace Edit requires path and edits with old_text/new_text/all; legacy patch "
      "inputs are unsupported: ";
  const auto H = config::EditMode::Hashline;
  const Case cases[] = {
      {"Write", H, R"({"path":"dup1.txt","content":"x","path":"dup2.txt"})",
       "duplicate field `path`"},
      {"Bash", H, R"({"command":"touch first","command":"touch second"})",
       "duplicate field `command`"},
      {"TodoWrite", H, R"({"base_revision":0,"add":["a"],"base_revision":1})",
       "duplicate field `base_revision`"},
      {"Edit", H, R"({"input":"[a#0000]","input":"[b#0000]"})",
       hashline_refusal + "duplicate field `input`"},
      {"Edit", config::EditMode::Replace,
       R"({"path":"a","edits":[{"old_text":"x","old_text":"y","new_text":"z"}]})",
       replace_refusal + "duplicate field `old_text`"},
      {"Write", H, R"({"path":"nul.txt\u0000.bak","content":"x"})",
       "argument `path` contains a NUL byte"},
      {"Bash", H, R"({"command":"touch first\u0000; touch second"})",
       "argument `command` contains a NUL byte"},
      {"Edit", config::EditMode::Replace,
       R"({"path":"a","edits":[{"old_text":"x","new_text":"\u0000"}]})",
       "argument `edits[0].new_text` contains a NUL byte"},
      {"Write", H, R"({"path":"a","content":"x","p\u0000":1})",
       "an argument name contains a NUL byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    // Set before the call is run, since the Edit rows expect the wording of their own mode.
    ctx_.settings.edit_mode = c.mode;
    const llm::ToolCall call = call_from_text(c.tool, c.arguments);
    auto r = execute_builtin_tool(call, ctx_, find_builtin_tool(call.name));
    ASSERT_TRUE(r);
    // Only the end is compared, which leaves room for lines that shaping may put before the error.
    EXPECT_TRUE(r->content.ends_with("tool execution failed: " + c.failure)) << r->content;
    EXPECT_EQ(r->status.state, ToolStatus::State::Failed) << r->content;
  }
  // Nothing ran: no file written, no command started.
  for (const char* name : {"dup1.txt", "dup2.txt", "nul.txt", "first", "second"}) {
    // "nul.txt" is the name a system call would see if it were handed the path with the NUL in it,
    // cut at that byte; "first" would likewise appear if the shell got the shortened command.
    EXPECT_FALSE(fs::exists(tmp_.path() / name)) << name;
  }

  // A custom tool gets the reader's message alone, and its handler is not called.
  const CustomToolDefinition custom = test_support::custom_tool(
      "Lookup", std::make_shared<test_support::FixedHandler>(CustomToolOutput{"ran"}));
  ctx_.interrupt = make_interrupt_flag();
  ctx_.settings.tool_timeout = 5;
  ctx_.settings.tool_timeout_max = 600;
  auto r = run_custom_tool(call_from_text("Lookup", R"({"q":"a","q":"b"})"), ctx_, custom);
  ASSERT_TRUE(r);
  // The handler's fixed output is "ran", so content ending in the duplicate-field message shows
  // the refusal took its place.
  EXPECT_TRUE(r->content.ends_with("tool execution failed: duplicate field `q`")) << r->content;
}

}  // namespace
}  // namespace vesk::tools
