#include "core/tools/runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <nlohmann/json.hpp>

#include "core/agent/admission.h"
#include "core/llm/image_projection.h"
#include "core/tools/artifacts.h"
#include "core/tools/custom_exec.h"
#include "core/tools/surface.h"
#include "core/tools/builtin.h"
#include "tests/support/fake_tools.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_context.h"

namespace vesk::tools {
namespace {

using test_support::read_file;

using test_support::FakeTool;

class RunnerTest : public ::testing::Test {
 protected:
  test_support::TempDir tmp_{"vesk-runner"};
  ToolContext ctx_ = test_support::make_tool_context(tmp_.path());
};

TEST_F(RunnerTest, ToolErrorsBecomeFailedResultsClassifiedFromTheirWording) {
  struct Case {
    const char* message;
    std::string content;
    ToolStatus status;
  };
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
      return fail(Error("inner cause").context(c.message));
    });
    auto r =
        execute_builtin_tool(test_support::make_tool_call("Bash", {{"command", "x"}}), ctx_, &tool);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->content, c.content);  // the outermost message only
    EXPECT_EQ(r->status, c.status) << c.message;
    EXPECT_EQ(r->result_kind, ResultKind::Command);
    EXPECT_EQ(r->tool_use_id, "call_1");
  }
}

TEST_F(RunnerTest, UnknownToolFailsWithTheRunnerText) {
  for (const char* name : {"Frobnicate", "Read"}) {
    if (find_builtin_tool(name)) continue;  // registered tools are not unknown
    auto r = execute_builtin_tool(test_support::make_tool_call(name, nlohmann::json::object()),
                                  ctx_, nullptr);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, ToolStatus::failed(ToolFailureKind::Unknown));
    EXPECT_EQ(r->content, std::string(name == std::string("Read") ? "Read\n" : "") +
                              "Error: tool execution failed: unknown tool: " + name);
  }
}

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
      EXPECT_TRUE(r->content.ends_with("s\nstale output"));
    } else {
      EXPECT_EQ(r->content, "Error: stale output");
    }
  }
  EXPECT_EQ(ctx_.file_change_counter->load(), 1u);  // the one succeeded mutating call
}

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
  ASSERT_EQ(r->artifacts.size(), 1u);
  EXPECT_EQ(r->artifacts[0].id, "bash-0001");
  const std::string stored = read_file(tmp_.path() / "session" / "artifacts" / "bash-0001.txt");
  EXPECT_TRUE(stored.starts_with("Exit code: 0\nWall time: "));
  EXPECT_TRUE(stored.ends_with(long_text));
  EXPECT_EQ(r->artifacts[0].bytes, stored.size());
  const std::string index = read_file(tmp_.path() / "session" / "artifacts" / "index.jsonl");
  EXPECT_EQ(std::count(index.begin(), index.end(), '\n'), 1);
  EXPECT_NE(index.find(R"("path":"bash-0001.txt")"), std::string::npos);
  EXPECT_TRUE(r->content.ends_with("\n\n[Full output: artifact://bash-0001]"));
  EXPECT_LE(r->content.size(), 1000u);
}

}  // namespace
}  // namespace vesk::tools
