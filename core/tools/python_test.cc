#include "core/tools/python.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace vesk::tools {
namespace {

using nlohmann::json;
using test_support::TempDir;
using test_support::write_file;

class PythonToolTest : public ::testing::Test {
 protected:
  PythonToolTest() {
    ctx.cwd = std::filesystem::canonical(dir.path());
    ctx.settings.tool_timeout = 30;
    ctx.settings.tool_timeout_max = 600;
  }
  Result<ToolOutput> python(const json& args) { return python_tool_run(args, ctx); }

  TempDir dir;
  ToolContext ctx;
};

TEST_F(PythonToolTest, InlineScriptOutput) {
  auto out = python(json{{"script", "print(1)"}});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->text, "1\n");
  EXPECT_EQ(out->exit_code, 0);
  EXPECT_EQ(out->process, (ProcessStatus{ProcessStatus::Kind::Exited, 0}));
  EXPECT_TRUE(out->success);
  EXPECT_FALSE(out->shell_output);
}

TEST_F(PythonToolTest, ExceptionLayout) {
  auto out = python(json{{"script", "print('x')\nraise ValueError('boom')"}});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->text,
            "x\n\nTraceback (most recent call last):\n  File \"<string>\", line 2, in <module>\n"
            "ValueError: boom\n\n\nPython script exited with code 1.");
  EXPECT_EQ(out->exit_code, 1);
  EXPECT_FALSE(out->success);

  auto silent = python(json{{"script", "raise SystemExit(3)"}});
  ASSERT_TRUE(silent.has_value());
  EXPECT_EQ(silent->text, "\n\nPython script exited with code 3.");
  EXPECT_EQ(silent->process, (ProcessStatus{ProcessStatus::Kind::Exited, 3}));
}

TEST_F(PythonToolTest, TimeOutNoteComesBeforeStandardError) {
  auto out = python(json{{"script",
                          "import sys, time\nprint('x', flush=True)\n"
                          "print('e', file=sys.stderr, flush=True)\ntime.sleep(10)"},
                         {"timeout", 3}});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->text, "x\n\n[... truncated, Python script timed out after 3 seconds ...]\ne\n");
  EXPECT_EQ(out->process, (ProcessStatus{ProcessStatus::Kind::TimedOut, -1}));
  EXPECT_FALSE(out->exit_code);

  ctx.cancel.cancel();
  auto cancelled = python(json{{"script", "import time\ntime.sleep(10)"}});
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_EQ(cancelled->text, "[... Python script interrupted ...]");
  EXPECT_EQ(cancelled->process->kind, ProcessStatus::Kind::Interrupted);
}

TEST_F(PythonToolTest, ScriptFileRunsByItsPath) {
  write_file(dir.path() / "sub/s.py", "import sys\nprint(sys.argv[0])\n");
  const std::string absolute = (ctx.cwd / "sub/s.py").string();
  for (const std::string& given : {std::string("sub/s.py"), absolute}) {
    auto out = python(json{{"script_file", given}});
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(out->text, absolute + "\n");
  }
}

TEST_F(PythonToolTest, InlineScriptTooLongForOneArgumentStillRuns) {
  auto out = python(json{{"script", "x = '" + std::string(200'000, 'a') + "'\nprint(len(x))"}});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->text, "200000\n");
}

TEST_F(PythonToolTest, Refusals) {
  write_file(dir.path() / "blank.py", " \n\t\n");
  write_file(dir.path() / "latin1.py", "print('\xE9')\n");
  const std::string cwd = ctx.cwd.string();
  struct Case {
    json args;
    std::string error;
  };
  const Case cases[] = {
      {json{{"script", "print(1)"}, {"script_file", ""}},
       "Error: provide either 'script' or 'script_file', not both"},
      {json::object(), "Error: provide either 'script' or 'script_file'"},
      {json{{"script", nullptr}, {"timeout", 3}}, "Error: provide either 'script' or 'script_file'"},
      {json{{"script", "   "}}, "Error: no Python script provided"},
      {json{{"script_file", "blank.py"}}, "Error: no Python script provided"},
      {json{{"script_file", "missing.py"}},
       "Failed to read script file " + cwd + "/missing.py: No such file or directory"},
      {json{{"script_file", "latin1.py"}},
       "Failed to read script file " + cwd + "/latin1.py: stream did not contain valid UTF-8"},
      {json{{"code", "print(1)"}},
       "unknown field `code`, expected one of `script`, `script_file`, `timeout`"},
      {json{{"script", 5}}, "invalid type: integer `5`, expected a string"},
      {json::array({"print(1)"}), "invalid length 1, expected struct PythonScriptArgs with 3 elements"},
      {json{{"script", "print(1)"}, {"timeout", 601}},
       "Error: timeout must not exceed 600 seconds; got 601"},
  };
  for (const Case& c : cases) {
    auto out = python(c.args);
    ASSERT_FALSE(out.has_value()) << c.args.dump();
    EXPECT_EQ(out.error().message(), c.error) << c.args.dump();
  }
  auto array_form = python(json::array({"print(2)", nullptr, 0}));
  ASSERT_TRUE(array_form.has_value());
  EXPECT_EQ(array_form->text, "2\n");
}

}  // namespace
}  // namespace vesk::tools
