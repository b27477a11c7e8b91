/*
 * Runs scripts through python_tool_run with a real python3 and compares the whole output text, or
 * the whole error message of a refused call. The calls share one fixture, which supplies a working
 * directory, a home and a context; a test sets up files in that directory, or changes the context,
 * before it calls. A script that ran and failed, timed out or was interrupted is still an output,
 * told apart by its notes, exit code and process status. Only a call refused before python3 starts
 * is expected as an error.
 */
#include "core/tools/python.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/forwarding_file_ops.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/time_out_retry.h"

namespace vesk::tools {
namespace {

using nlohmann::json;
using test_support::TempDir;
using test_support::write_file;

// GoogleTest builds a new fixture for each test, so a cancelled token or replaced file operations
// left in ctx do not reach the next test.
class PythonToolTest : public ::testing::Test {
 protected:
  PythonToolTest() {
    ctx.cwd = std::filesystem::canonical(dir.path());
    // Applies to calls that give no time-out; the maximum below is what makes the request for 601
    // seconds in Refusals fail.
    ctx.settings.tool_timeout = 30;
    ctx.settings.tool_timeout_max = 600;
  }
  Result<ToolOutput> python(const json& args) { return python_tool_run(args, ctx); }

  TempDir dir;
  // Must stay declared before home_env, whose initializer reads this path: members are initialized
  // in the order of their declaration.
  TempDir home{"vesk-python-home"};
  // Python reads the user's site directory under HOME: the runner's plays no part.
  test_support::ScopedEnv home_env{"HOME", home.path().string()};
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
  // The output "x\n" already ends its line, and the newline put before standard error then leaves
  // a blank one. The exit note brings two newlines of its own after the traceback's last, hence
  // three in a row.
  EXPECT_EQ(out->text,
            "x\n\nTraceback (most recent call last):\n  File \"<string>\", line 2, in <module>\n"
            "ValueError: boom\n\n\nPython script exited with code 1.");
  EXPECT_EQ(out->exit_code, 1);
  EXPECT_FALSE(out->success);

  auto silent = python(json{{"script", "raise SystemExit(3)"}});
  ASSERT_TRUE(silent.has_value());
  // The exit note is appended with its two newlines even to empty text, unlike the other pieces,
  // which get a separator only once there is text.
  EXPECT_EQ(silent->text, "\n\nPython script exited with code 3.");
  EXPECT_EQ(silent->process, (ProcessStatus{ProcessStatus::Kind::Exited, 3}));
}

TEST_F(PythonToolTest, TimeOutNoteComesBeforeStandardError) {
  // The script writes to both streams at once, then sleeps past its time-out.
  auto run = test_support::run_until_ready_within_time_out(
      [&](int seconds) {
        // Both prints flush, since python3 buffers output to a pipe and a script ended by a signal
        // would lose what it had not written. "err" comes last, so finding it shows that "x" was
        // written too.
        return python(json{{"script",
                            "import sys, time\nprint('x', flush=True)\n"
                            "print('err', file=sys.stderr, flush=True)\ntime.sleep(1000)"},
                           {"timeout", seconds}});
      },
      [](const Result<ToolOutput>& out) { return out && out->text.find("err\n") != std::string::npos; });
  ASSERT_TRUE(run);
  const auto& [seconds, out] = *run;
  EXPECT_EQ(out->text,
            fmt::format("x\n\n[... truncated, Python script timed out after {} seconds ...]\nerr\n",
                        seconds));
  // A run that timed out has no exit code, so the text carries no exit note either.
  EXPECT_EQ(out->process, (ProcessStatus{ProcessStatus::Kind::TimedOut, -1}));
  EXPECT_FALSE(out->exit_code);
}

TEST_F(PythonToolTest, InterruptionNote) {
  // Set before the call, so the wait ends long before the sleep does. Nothing was printed, so the
  // note stands without a leading newline.
  ctx.cancel.cancel();
  auto cancelled = python(json{{"script", "import time\ntime.sleep(10)"}});
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_EQ(cancelled->text, "[... Python script interrupted ...]");
  EXPECT_EQ(cancelled->process->kind, ProcessStatus::Kind::Interrupted);
}

TEST_F(PythonToolTest, ScriptFileRunsByItsPath) {
  write_file(dir.path() / "sub/s.py", "import sys\nprint(sys.argv[0])\n");
  const std::string absolute = (ctx.cwd / "sub/s.py").string();
  // The relative path is joined to ctx.cwd before python3 gets it, so both forms print the same
  // absolute sys.argv[0].
  for (const std::string& given : {std::string("sub/s.py"), absolute}) {
    auto out = python(json{{"script_file", given}});
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(out->text, absolute + "\n");
  }
}

TEST_F(PythonToolTest, InlineScriptTooLongForOneArgumentRunsAsAnInlineOne) {
  // A module planted in the temporary directory must not shadow the standard
  // library, and the working directory's modules are importable, as for `-c`.
  TempDir tmp;
  write_file(tmp.path() / "json.py", "raise SystemExit('planted json.py ran')\n");
  write_file(dir.path() / "project_mod.py", "X = 42\n");
  auto out = [&] {
    // Covers just the call, during which the private copy is made; the old value is back before
    // the directory is listed.
    const test_support::ScopedEnv tmpdir_env("TMPDIR", tmp.path().string());
    return python(json{{"script", "x = '" + std::string(200'000, 'a') +
                                      "'\nimport sys, json, project_mod\n"
                                      "print(len(x), repr(sys.path[0]), sys.argv, project_mod.X)"}});
  }();
  ASSERT_TRUE(out.has_value()) << out.error().message();
  // The runner starts with sys.argv as ['-c', path] and pops index 1 before the script runs, which
  // leaves ['-c']. The empty sys.path[0] stands for the working directory, where project_mod is
  // found.
  EXPECT_EQ(out->text, "200000 '' ['-c'] 42\n");
  // The private copy is gone with its directory.
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
    left.push_back(e.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"json.py"});
}

// Counts the bytes read through it.
class CountingFileOps : public test_support::ForwardingFileOps {
 public:
  Result<size_t> read(int fd, std::span<char> buf) override {
    auto n = ForwardingFileOps::read(fd, buf);
    if (n) bytes += *n;
    return n;
  }
  // Counted as well, so that reading the file whole would also break the bound checked below.
  Result<std::string> read_file(const std::string& path, size_t max_bytes) override {
    auto text = ForwardingFileOps::read_file(path, max_bytes);
    if (text) bytes += text->size();
    return text;
  }
  size_t bytes = 0;
};

TEST_F(PythonToolTest, ScriptFileIsOnlyReadAsFarAsNeededToTellItFromABlankOne) {
  // White space far past the prefix, then the script: not blank; python3 reads it.
  write_file(dir.path() / "late.py", std::string(1'000'000, ' ') + "\nprint('late')\n");
  auto counting = std::make_shared<CountingFileOps>();
  ctx.file_ops = counting;
  auto out = python(json{{"script_file", "late.py"}});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->text, "late\n");
  // The prefix is 64 * 1024 = 65536 bytes, and one more byte is probed to see whether the file
  // goes on. It does, so the file is not blank although the prefix is all spaces. What python3
  // reads does not pass through these file operations.
  EXPECT_LE(counting->bytes, 64u * 1024 + 1);

  // A FIFO in its place is refused without waiting for a writer.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo.py").c_str(), 0600), 0);
  // A non-blocking open of a FIFO for reading succeeds without a writer; the file type is then
  // checked before any read.
  auto fifo = python(json{{"script_file", "fifo.py"}});
  ASSERT_FALSE(fifo.has_value());
  EXPECT_EQ(fifo.error().message(),
            "Failed to read script file " + (ctx.cwd / "fifo.py").string() + ": not a regular file");
}

TEST_F(PythonToolTest, Refusals) {
  write_file(dir.path() / "blank.py", " \n\t\n");
  // The byte E9 opens a three-byte UTF-8 character, but a quote follows it, so the text is
  // invalid.
  write_file(dir.path() / "latin1.py", "print('\xE9')\n");
  const std::string cwd = ctx.cwd.string();
  struct Case {
    json args;
    std::string error;
  };
  // An empty script_file still counts as given, while a null script counts as absent. The script
  // with a NUL passes its length, 8 + 1 + 25 = 34, because a string built from the literal alone
  // would stop at the NUL and be a valid script.
  const Case cases[] = {
      {json{{"script", "print(1)"}, {"script_file", ""}},
       "Error: provide either 'script' or 'script_file', not both"},
      {json::object(), "Error: provide either 'script' or 'script_file'"},
      {json{{"script", nullptr}, {"timeout", 3}}, "Error: provide either 'script' or 'script_file'"},
      {json{{"script", "   "}}, "Error: no Python script provided"},
      {json{{"script", std::string("print(1)\0import os; os.system('x')", 34)}},
       "Error: invalid argument: script contains a NUL byte"},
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
  // The array form takes script, script_file and timeout by position and needs all three, with
  // null for an absent one. A time-out of 0 is accepted and does not cut the script short.
  auto array_form = python(json::array({"print(2)", nullptr, 0}));
  ASSERT_TRUE(array_form.has_value());
  EXPECT_EQ(array_form->text, "2\n");
}

}  // namespace
}  // namespace vesk::tools
