// What the built program writes to its standard streams depending on what they are:
// colours and the window title only on a terminal, the same text without them on a
// file or pipe; and text from the settings or the disk that reaches a start-up message
// cannot drive the terminal.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/pty.h"
#include "tests/support/run_program.h"
#include "tests/support/scripted_server.h"
#include "tests/support/shell_quote.h"
#include "tests/support/temp_dir.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Reply;
using testing::ScriptedServer;

class TerminalStreamsTest : public ::testing::Test {
 protected:
  TerminalStreamsTest() { fs::create_directories(work_); }

  std::map<std::string, std::string> env() const {
    return {{"VESK_HOME", home_.path().string()},
            {"DEEPSEEK_API_KEY", "test-key"},
            {"DEEPSEEK_BASE_URL", server_.base_url()}};
  }
  test_support::ProgramResult run(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), test_support::vesk_binary());
    return test_support::run_program(args, env(), input, work_);
  }
  // One tool call (a tool line) and an answer, for each run.
  void script_turn() {
    server_.reply(Reply::sse()
                      .tool_call(0, "g1", "Glob", R"({"pattern":"*.none"})")
                      .finish("tool_calls")
                      .done());
    server_.reply(Reply::answer("All done."));
  }

  test_support::TempDir home_{"vesk-e2e-streams"};
  fs::path work_ = home_.path() / "work";
  ScriptedServer server_;
};

TEST_F(TerminalStreamsTest, RedirectedStreamsHoldNoEscapeByte) {
  script_turn();
  const auto plain = run({"look around"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out.find('\x1b'), std::string::npos) << plain.out;
  EXPECT_EQ(plain.err.find('\x1b'), std::string::npos) << plain.err;
  // The text itself is all there.
  EXPECT_NE(plain.out.find("[tool] Glob("), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find("All done."), std::string::npos) << plain.out;
  EXPECT_TRUE(plain.err.ends_with("  or  --continue\n")) << plain.err;
  EXPECT_NE(plain.err.find("Resume with: --session "), std::string::npos) << plain.err;

  script_turn();
  const auto printed = run({"--print", "look again"});
  ASSERT_EQ(printed.status, 0) << printed.err;
  EXPECT_EQ(printed.out.find('\x1b'), std::string::npos) << printed.out;
  EXPECT_EQ(printed.err.find('\x1b'), std::string::npos) << printed.err;

  script_turn();
  const auto sdk = run({"--agent-jsonl"}, R"({"prompt":"and again"})");
  ASSERT_EQ(sdk.status, 0) << sdk.err;
  EXPECT_EQ(sdk.out.find('\x1b'), std::string::npos) << sdk.out;
  EXPECT_EQ(sdk.err.find('\x1b'), std::string::npos) << sdk.err;
}

TEST_F(TerminalStreamsTest, ATerminalStillGetsColoursAndTheTitle) {
  // A model name from the project's settings that would end the title early and clear
  // the screen: the title holds what is left of it.
  test_support::write_file(work_ / ".veskrc",
                           "[provider]\nmodel = \"m\\u0007\\u001b]52;c;ZXZpbA==\\u0007\\u001b[2Jx\"\n");
  script_turn();
  test_support::PtyProcess p({test_support::vesk_binary(), "look around"}, env(), work_);
  EXPECT_EQ(p.wait_exit(), 0) << p.output();
  EXPECT_NE(p.output().find("\x1b[33m[tool] Glob("), std::string::npos) << p.output();
  EXPECT_NE(p.output().find("\x1b]0;mx B:"), std::string::npos) << p.output();
  EXPECT_EQ(p.output().find("\x1b]52"), std::string::npos) << p.output();
  EXPECT_EQ(p.output().find("\x1b[2J"), std::string::npos) << p.output();
  EXPECT_NE(p.output().find("\x1b[90mResume with: --session "), std::string::npos) << p.output();
}

// Each stream is judged on its own: with one on the terminal and the other in a file,
// the terminal gets the colours and the file none.
TEST_F(TerminalStreamsTest, OnlyTheStreamOnTheTerminalGetsEscapes) {
  const fs::path file = home_.path() / "redirected stream.txt";
  struct Case {
    const char* redirect;  // the stream sent to the file
    const char* in_file;   // a text the file holds, without its colour
    const char* on_terminal;  // with its colour, on the terminal
  };
  for (const Case& c : {Case{"2>", "Resume with: --session ", "\x1b[33m[tool] Glob("},
                        Case{">", "[tool] Glob(", "\x1b[90mResume with: --session "}}) {
    SCOPED_TRACE(c.redirect);
    script_turn();
    test_support::PtyProcess p({"/bin/sh", "-c",
                                std::string("exec \"$@\" ") + c.redirect +
                                    test_support::shell_quote(file),
                                "sh", test_support::vesk_binary(), "look around"},
                               env(), work_);
    ASSERT_EQ(p.wait_exit(), 0) << p.output();
    const std::string redirected = test_support::read_file(file);
    EXPECT_NE(redirected.find(c.in_file), std::string::npos) << redirected;
    EXPECT_EQ(redirected.find('\x1b'), std::string::npos) << redirected;
    EXPECT_NE(p.output().find(c.on_terminal), std::string::npos) << p.output();
  }
}

TEST_F(TerminalStreamsTest, ARefusedCallWithDuplicateKeysIsShownByItsNameAlone) {
  server_.reply(Reply::sse()
                    .tool_call(0, "b1", "Bash", R"({"command":"echo one","command":"echo two"})")
                    .finish("tool_calls")
                    .done());
  server_.reply(Reply::answer("All done."));
  const auto r = run({"run it"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Neither value ran: the line shows neither.
  EXPECT_NE(r.out.find("[tool] Bash\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("echo"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace vesk
