/*
 * Exercises the Bash tool by running real shell commands and comparing the joined text, exit code
 * and process status, then checks the shared time-out resolution as a pure table. The fixture owns
 * a fresh working directory, a replacement HOME and the ToolContext that its helpers pass to
 * bash_tool_run. Tests change that context (directory, cancellation, capability bindings) before
 * calling, so the order of changes and calls within a test matters. Refused calls are told apart
 * from failed commands: a refusal is an error Result, while a command that ran and failed is still
 * a value.
 */
#include "core/tools/bash.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "core/tools/surface.h"
#include "tests/support/results.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/time_out_retry.h"

namespace vesk::tools {
namespace {

using nlohmann::json;
using test_support::TempDir;

// Member order matters here: home_env and bash_env take their values from home, so home must be
// declared, and thus built, before them. Destruction runs the other way round, so both variables
// are dealt with before the directory object goes.
class BashToolTest : public ::testing::Test {
 protected:
  // A 30 second default under a 600 second maximum; the refusal table relies on the latter when it
  // expects 601 to be turned down.
  BashToolTest() {
    ctx.cwd = dir.path();
    ctx.settings.tool_timeout = 30;
    ctx.settings.tool_timeout_max = 600;
  }

  Result<ToolOutput> bash(const json& args) { return bash_tool_run(args, ctx); }
  // Without this overload a string literal would be ambiguous, since it converts equally well to
  // json and to std::string.
  Result<ToolOutput> bash(const char* command) { return bash(std::string(command)); }
  Result<ToolOutput> bash(const std::string& command) { return bash(json{{"command", command}}); }

  // Offers `tool` as the primary of `capability` with Bash as an alternative;
  // `active` decides whether `tool` is on the surface.
  void bind(SemanticCapability capability, const std::string& tool, bool active) {
    // Each call installs new capability and surface objects, so nothing from an earlier binding
    // carries over to the next case of a loop.
    auto caps = std::make_shared<CapabilityResolution>();
    CapabilityBinding b;
    b.capability = capability;
    b.primary.tool = tool;
    b.alternatives.push_back(BoundOffer{.tool = "Bash"});
    caps->bindings.push_back(b);
    ctx.capabilities = caps;
    auto surface = std::make_shared<ResolvedToolSurface>();
    surface->index["Bash"] = 0;
    if (active) surface->index[tool] = 1;
    ctx.surface = surface;
  }

  TempDir dir;
  TempDir home{"vesk-bash-home"};
  // `bash -l` reads the login files of HOME: the runner's own must play no part.
  test_support::ScopedEnv home_env{"HOME", home.path().string()};
  // Non-interactive bash can source the file BASH_ENV names. This path lies in the replacement
  // home, where no test creates it, so a value set by the runner has no effect.
  test_support::ScopedEnv bash_env{"BASH_ENV", (home.path() / ".bash_env").string()};
  ToolContext ctx;
};

TEST_F(BashToolTest, OutputJoinsTheStreamsAndCarriesTheStatus) {
  struct Case {
    std::string command;
    std::string text;
    int32_t code;
  };
  // The first two rows fix the joining rule: a newline separates the streams only when both have
  // text, so "a\n" and "b" give "a\n\nb", while "b" on standard error alone gets no separator. The
  // BASH_EXECUTION_STRING row shows that bash receives the command with its leading blanks intact.
  const Case cases[] = {
      {"printf 'a\\n'; printf b >&2", "a\n\nb", 0},
      {"printf b >&2", "b", 0},
      {"printf a; exit 4", "a", 4},
      {"  echo \"[$BASH_EXECUTION_STRING]\"", "[  echo \"[$BASH_EXECUTION_STRING]\"]\n", 0},
      // A command beginning with "-" is the command, not an option of bash.
      {"-f() { echo dash; }; -f", "dash\n", 0},
  };
  for (const Case& c : cases) {
    auto out = bash(c.command);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(out->text, c.text) << c.command;
    EXPECT_EQ(out->exit_code, c.code);
    EXPECT_EQ(out->process, (ProcessStatus{ProcessStatus::Kind::Exited, c.code}));
    EXPECT_EQ(out->success, c.code == 0);
    EXPECT_TRUE(out->shell_output);
  }
}

TEST_F(BashToolTest, RunsInTheWorkingDirectory) {
  auto out = bash("pwd");
  ASSERT_TRUE(out.has_value());
  // The temporary path may lead through a symbolic link, so the expected text is the resolved
  // path.
  EXPECT_EQ(out->text, std::filesystem::canonical(dir.path()).string() + "\n");

  // A missing directory stops the shell from starting at all, so the call yields an error with the
  // system's text and not an output with an exit code.
  ctx.cwd = dir.path() / "missing";
  auto missing = bash("pwd");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "No such file or directory");
}

TEST_F(BashToolTest, LongOutputIsCappedWithANote) {
  // Each line is the two bytes "y\n" and the cap is even, so the cut falls after a whole line:
  // 500,000 lines are kept and the note follows with no extra newline. The pipeline's status is
  // that of head, hence success.
  auto out = bash("yes | head -c 1500000");
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->success);
  EXPECT_TRUE(out->text.ends_with("y\n[... truncated stdout after 1000000 bytes ...]"));
  EXPECT_EQ(out->text.size(), 1'000'000 + std::string("[... truncated stdout after 1000000 bytes ...]").size());
}

TEST_F(BashToolTest, TimeOutNoteComesAfterStandardError) {
  // The command writes to both streams at once, then sleeps past its time-out.
  auto run = test_support::run_until_ready_within_time_out(
      [&](int seconds) {
        // The sleep is longer than the 600 second maximum, so no accepted time-out can let the
        // command finish by itself.
        return bash(json{{"command", "echo out; echo err >&2; sleep 1000"}, {"timeout", seconds}});
      },
      [](const Result<ToolOutput>& out) { return out && out->text.find("err\n") != std::string::npos; });
  ASSERT_TRUE(run);
  const auto& [seconds, slow] = *run;
  // Standard output "out\n", a separating newline, "err\n", then the note with its own leading
  // newline. The seconds come from the attempt that was accepted, as the helper chooses them.
  EXPECT_EQ(slow->text, fmt::format("out\n\nerr\n\n[... truncated, command timed out after {} seconds ...]",
                                    seconds));
  // A timed-out process has no exit status to report: the code is -1 and exit_code stays empty.
  EXPECT_EQ(slow->process, (ProcessStatus{ProcessStatus::Kind::TimedOut, -1}));
  EXPECT_FALSE(slow->exit_code);
  EXPECT_FALSE(slow->success);
}

TEST_F(BashToolTest, InterruptionNotes) {
  // The token is cancelled before the call, yet the result is an output with a note, not an error.
  // The note keeps its leading newline even with no text before it.
  ctx.cancel.cancel();
  auto cancelled = bash("sleep 10");
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_EQ(cancelled->text, "\n[... command interrupted ...]");
  EXPECT_EQ(cancelled->process->kind, ProcessStatus::Kind::Interrupted);

  // A fresh token is needed so that the second half depends on the interrupt flag alone.
  ctx.cancel = CancelToken();
  ctx.interrupt = make_interrupt_flag();
  ctx.interrupt->store(true);
  auto interrupted = bash("sleep 10");
  ASSERT_TRUE(interrupted.has_value());
  EXPECT_EQ(interrupted->process->kind, ProcessStatus::Kind::Interrupted);
}

TEST_F(BashToolTest, CommandTooLongForOneArgumentStillRuns) {
  // Linux limits a single exec argument to 128 KiB, and this command is over 200,000 bytes. The
  // padding is an argument of the no-op ":", and the final echo proves that the text after it ran
  // too.
  std::string command = "echo start; : " + std::string(200'000, 'x') + "\necho end";
  auto out = bash(command);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->text, "start\nend\n");
  EXPECT_TRUE(out->success);
}

TEST_F(BashToolTest, RefusalsBeforeRunning) {
  struct Case {
    json args;
    std::string error;
  };
  // The explicit length 27 keeps the bytes behind the NUL; a plain C string would end after
  // "/dev/sda", at 19 bytes. The one-element array fails because the array form needs both command
  // and timeout.
  const Case cases[] = {
      {json::object(), "missing field `command`"},
      {json{{"command", "ls"}, {"cwd", "/"}}, "unknown field `cwd`, expected `command` or `timeout`"},
      {json{{"command", "ls"}, {"timeout", -1}}, "invalid value: integer `-1`, expected u64"},
      {json::array({"ls"}), "invalid length 1, expected struct Args with 2 elements"},
      {json{{"command", "   "}}, "Error: no command provided"},
      // What the policy sees must be what runs.
      {json{{"command", std::string("dd if=x of=/dev/sda\0 # tail", 27)}},
       "Error: invalid argument: command contains a NUL byte"},
      {json{{"command", "sudo ls"}},
       "Error: command blocked by bash safety policy (dangerous command prefix)"},
      {json{{"command", "ls"}, {"timeout", 601}},
       "Error: timeout must not exceed 600 seconds; got 601"},
  };
  for (const Case& c : cases) {
    auto out = bash(c.args);
    ASSERT_FALSE(out.has_value()) << c.args.dump();
    EXPECT_EQ(out.error().message(), c.error) << c.args.dump();
  }
  // In the array form the elements stand for command and timeout in that order, and null means no
  // time-out.
  auto array_form = bash(json::array({"echo hi", nullptr}));
  ASSERT_TRUE(array_form.has_value());
  EXPECT_EQ(array_form->text, "hi\n");
}

TEST_F(BashToolTest, CommandsASpecialisedToolServesAreTurnedAway) {
  using C = SemanticCapability;
  struct Case {
    std::string command;
    C capability;
    std::string label;  // "" when the command runs
  };
  // Matching ignores case and takes whole words: "CAT file" is refused, "catalog.sh" is not. The
  // kind must also fit the bound capability, so "rg --files src" is refused for path discovery but
  // runs under content search. A grep that only filters another command's output is not a content
  // search.
  const Case cases[] = {
      {"cat src/main.rs", C::PathRead, "file reading"},
      {"CAT file", C::PathRead, "file reading"},
      {"catalog.sh", C::PathRead, ""},
      {"rg --files src", C::PathDiscovery, "file discovery"},
      {"rg --files src", C::ContentSearch, ""},
      {"rg foo", C::ContentSearch, "content search"},
      {"ls | grep x", C::PathDiscovery, "file discovery"},
      {"echo x | grep y", C::ContentSearch, ""},
  };
  for (const Case& c : cases) {
    bind(c.capability, "Provider", true);
    auto out = bash(c.command);
    if (c.label.empty()) {
      // Only the absence of a refusal is checked, because a command such as catalog.sh may well
      // exit non-zero.
      EXPECT_TRUE(out.has_value()) << c.command;
    } else {
      ASSERT_FALSE(out.has_value()) << c.command;
      EXPECT_EQ(out.error().message(),
                "Error: Bash command looks like " + c.label +
                    ". Use Provider, the active specialized provider, instead.");
    }
  }
  // The provider not active, or Bash not among its alternatives: the command runs.
  bind(SemanticCapability::PathRead, "Read", false);
  EXPECT_TRUE(bash("cat missing").has_value());
  bind(SemanticCapability::PathRead, "Read", true);
  // Works on a copy and swaps it in. Read stays active on the surface, so the emptied alternatives
  // alone let the command through.
  auto caps = std::make_shared<CapabilityResolution>(*ctx.capabilities);
  caps->bindings[0].alternatives.clear();
  ctx.capabilities = caps;
  auto runs = bash("cat missing");
  ASSERT_TRUE(runs.has_value());
  // Exit code 1 is cat failing on the absent file, which proves the command ran.
  EXPECT_EQ(runs->exit_code, 1);
  // A blank command is never redirected.
  bind(SemanticCapability::PathRead, "Read", true);
  EXPECT_EQ(test_support::error_of(bash("   ")).message(), "Error: no command provided");
}

TEST(ResolveToolTimeoutTest, Table) {
  struct Case {
    std::optional<uint64_t> explicit_secs;
    int32_t default_secs;
    int32_t max_secs;
    std::string expected;  // seconds, or the error
  };
  // The floor of 5 applies to the default only: an explicit 1 stays 1, while a default of 3
  // becomes 5. The maximum is checked first, so an explicit 10 with a maximum of -1 reports the
  // limit.
  const Case cases[] = {
      {std::nullopt, 600, 600, "600"},
      {0, 30, 600, "30"},
      {1, 30, 600, "1"},
      {600, 30, 600, "600"},
      {601, 30, 600, "Error: timeout must not exceed 600 seconds; got 601"},
      {std::nullopt, 3, 600, "5"},
      {std::nullopt, 900, 600, "600"},
      {std::nullopt, 0, 600, "600"},
      {std::nullopt, -2, 120, "120"},
      {std::nullopt, 30, 4, "Error: tool timeout limit must be at least 5 seconds; got 4"},
      {10, 30, -1, "Error: tool timeout limit must be at least 5 seconds; got -1"},
  };
  for (const Case& c : cases) {
    auto r = resolve_tool_timeout(c.explicit_secs, c.default_secs, c.max_secs);
    EXPECT_EQ(r ? std::to_string(*r) : r.error().message(), c.expected)
        << c.explicit_secs.value_or(0) << " " << c.default_secs << " " << c.max_secs;
  }
}

}  // namespace
}  // namespace vesk::tools
