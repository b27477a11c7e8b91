// Drives the built program through its argument loop (help, version and the
// refusals that end a run before any file is read), and through the front end's
// runs against a scripted model server: what reaches the terminal, the SDK request,
// the final record and the session record a run leaves.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "build_commit.h"
#include "tests/support/files.h"
#include "tests/support/jsonl_file.h"
#include "tests/support/run_program.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"

namespace vesk {
namespace {

using test_support::read_file;
using test_support::run_program;
using test_support::vesk_binary;

// The first line of the help text and the whole of --version's output.
const std::string kVersionLine = std::string("vesk 0.6.3 (") + VESK_BUILD_COMMIT + ")";

test_support::ProgramResult vesk(std::vector<std::string> args) {
  args.insert(args.begin(), vesk_binary());
  // An empty home: nothing of the developer's own settings may leak in.
  return run_program(args, {{"VESK_HOME", "/nonexistent-vesk-home"}});
}

TEST(CliTest, HelpMatchesGoldenText) {
  auto r = vesk({"--help"});
  EXPECT_EQ(r.status, 0);
  // The golden text's first line is the version line, its commit written as COMMIT.
  const auto golden = std::filesystem::path(VESK_SOURCE_DIR) / "tests/e2e/testdata/help.txt";
  std::string expected = read_file(golden.string());
  ASSERT_TRUE(expected.starts_with("vesk 0.6.3 (COMMIT)\n"));
  expected.replace(0, expected.find('\n'), kVersionLine);
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.err, "");
}

TEST(CliTest, HelpNamesTheProgramFromItsInvocationPath) {
  test_support::TempDir dir("vesk-e2e");
  const auto link = dir.path() / "agent";
  std::filesystem::create_symlink(vesk_binary(), link);
  auto r = run_program({link.string(), "-h"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\nUsage: agent [options] [prompt]\n"), std::string::npos) << r.out;
}

// The commit is the one the build was configured from: a short hexadecimal object
// name, or "unknown" outside a git checkout.
TEST(CliTest, VersionLine) {
  const std::string commit = VESK_BUILD_COMMIT;
  EXPECT_TRUE(commit == "unknown" ||
              (commit.size() >= 7 && commit.find_first_not_of("0123456789abcdef") ==
                                         std::string::npos))
      << commit;
  for (const char* flag : {"-V", "--version"}) {
    auto r = vesk({flag});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kVersionLine + "\n");
  }
}

TEST(CliTest, FirstStoppingArgumentWins) {
  auto help_first = vesk({"-h", "--bogus"});
  EXPECT_EQ(help_first.status, 0);
  EXPECT_TRUE(help_first.out.starts_with(kVersionLine + "\n\nUsage:"));

  auto error_first = vesk({"--bogus", "-h"});
  EXPECT_EQ(error_first.status, 1);
  EXPECT_EQ(error_first.out, "");
  EXPECT_EQ(error_first.err, "Error: unknown option: --bogus (--help lists the options)\n");

  // An argument that is not text is refused only when the loop reaches it.
  auto help_before_bad = vesk({"--help", "a\xff"});
  EXPECT_EQ(help_before_bad.status, 0) << help_before_bad.err;
  EXPECT_TRUE(help_before_bad.out.starts_with(kVersionLine + "\n\nUsage:"));
  auto bad_before_help = vesk({"a\xff", "--help"});
  EXPECT_EQ(bad_before_help.status, 1);
  EXPECT_EQ(bad_before_help.err, "Error: argument 1 is not valid UTF-8\n");
}

TEST(CliTest, ErrorMessagesCannotDriveTheTerminal) {
  auto r = vesk({"--edit-mode", "\x1b]52;c;ZXZpbA==\x07x\x1b[2J"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: invalid edit_mode x; expected 'hashline' or 'replace'\n");
}

TEST(CliTest, RefusalsEndTheRunWithStatusOne) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--model"}, "missing value for --model"},
      {{"--model", "--print"}, "missing value for --model"},
      {{"-m", "   "}, "model must not be empty"},
      {{"--session=  "}, "missing value for --session"},
      {{"--session", " "}, "session name must not be empty"},
      {{"a", "b"}, "unexpected extra argument: b (prompt already set to \"a\")"},
      {{"", "b"}, "unexpected extra argument: b (prompt already set to \"\")"},
      {{"--model=flash"}, "unknown option: --model=flash (--help lists the options)"},
      {{"-vi"}, "unknown option: -vi (--help lists the options)"},
      {{"-"}, "unknown option: - (--help lists the options)"},
      {{"--"}, "unknown option: -- (--help lists the options)"},
      // A near name is pointed to, a listed one alone (not --tui, which the help omits).
      {{"--contine"},
       "unknown option: --contine (did you mean --continue? --help lists the options)"},
      {{"--verison"},
       "unknown option: --verison (did you mean --version? --help lists the options)"},
      {{"--modle", "x"}, "unknown option: --modle (did you mean --model? --help lists the options)"},
      {{"--tuu"}, "unknown option: --tuu (--help lists the options)"},
      {{"--enabled-tools", "Read,,Bash"},
       "--enabled-tools requires comma-separated tool names or 'none'"},
      {{"--edit-mode", "diff"}, "invalid edit_mode diff; expected 'hashline' or 'replace'"},
      {{"--edit-fuzzy-match", "maybe"}, "--edit-fuzzy-match requires true or false"},
      {{"--edit-enforce-seen-lines", "2"}, "--edit-enforce-seen-lines requires true or false"},
      {{"--edit-fuzzy-threshold", " 0.5"}, "--edit-fuzzy-threshold requires a number in 0.0..=1.0"},
      {{"--skill", ""}, "skill name must not be empty"},
      {{"--router="}, "missing value for --router"},
      {{"--prefab= "}, "missing value for --prefab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    auto r = vesk(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: " + c.error + "\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST(CliTest, BadConfigTextFailsBeforeLaterArguments) {
  auto r = vesk({"--config", "[generation", "--bogus"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
  EXPECT_EQ(r.err.find("--bogus"), std::string::npos);
}

TEST(CliTest, ValuesMayBeADashButNotAFlag) {
  // "-" is taken as the model, so the loop goes on to --help.
  auto r = vesk({"--model", "-", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with(kVersionLine + "\n\nUsage:"));
}

TEST(CliTest, ARunWithoutKeyOrEndpointEndsBeforeAnySession) {
  auto r = run_program({vesk_binary(), "do it"}, {{"VESK_HOME", "/nonexistent-vesk-home"},
                                                  {"DEEPSEEK_API_KEY", ""},
                                                  {"DEEPSEEK_BASE_URL", ""}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: no API key. Set DEEPSEEK_API_KEY or use --api-key\n");
  EXPECT_EQ(r.out, "");
}

// Runs vesk with standard output on `out_fd` (stderr discarded) and returns its wait
// status.
int run_with_stdout(int out_fd, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {vesk_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  for (std::string& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc =
      posix_spawn(&pid, raw[0], &fa, test_support::SpawnAttributes().get(), raw.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  EXPECT_EQ(rc, 0);
  const int status = test_support::wait_for_child(pid, "the program");
  return status;
}

TEST(CliTest, UnwritableOutputFailsHelpAndVersionWithoutASignal) {
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  for (const char* flag : {"--help", "--version"}) {
    const int status = run_with_stdout(full, {flag});
    ASSERT_TRUE(WIFEXITED(status)) << flag;
    EXPECT_EQ(WEXITSTATUS(status), 1) << flag;
  }
  ::close(full);

  // A reader that went away: the write fails with EPIPE instead of killing the process.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  const int status = run_with_stdout(fds[1], {"--help"});
  ::close(fds[1]);
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Reply;
using testing::ScriptedServer;

// Runs of the program in a working directory of its own under an empty home.
class CliRunTest : public ::testing::Test {
 protected:
  CliRunTest() { fs::create_directories(work_); }

  test_support::ProgramResult run(std::vector<std::string> args, const std::string& input = "",
                                  std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(), vesk_binary());
    env.emplace("VESK_HOME", home_.path().string());
    env.emplace("DEEPSEEK_API_KEY", "test-key");
    env.emplace("DEEPSEEK_BASE_URL", server_.base_url());
    return run_program(args, env, input, work_);
  }

  // The session directories the runs made.
  std::vector<fs::path> sessions() const {
    std::vector<fs::path> found;
    const fs::path root = home_.path() / ".vesk";
    if (!fs::exists(root)) return found;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.path().filename() == "session.json") found.push_back(e.path().parent_path());
    }
    return found;
  }
  json session_record() const {
    const auto dirs = sessions();
    EXPECT_EQ(dirs.size(), 1u);
    return dirs.empty() ? json() : json::parse(read_file(dirs[0] / "session.json"));
  }

  test_support::TempDir home_{"vesk-e2e-cli"};
  fs::path work_ = home_.path() / "work";
  ScriptedServer server_;
};

TEST_F(CliRunTest, AModelNameFromAProjectFileCannotDriveTheTerminal) {
  // A bell would end the window-title command early and let a clipboard write and a
  // screen clear through, on every statistics update; a warning quoting the file too.
  test_support::write_file(
      work_ / ".veskrc",
      "[provider]\nmodel = \"m\\u0007\\u001b]52;c;ZXZpbA==\\u0007\\u001b[2Jx\"\n"
      "image_input = \"\\u001b]52;c;ZXZpbA==\\u0007\\u001b[2J\\n"
      "Resume with: --session fake\"\n");
  server_.reply(Reply::answer("done"));
  auto r = run({"hi"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("\x1b]52"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("\x1b[2J"), std::string::npos) << r.err;
  // (The title itself goes to a terminal only: see the terminal streams test.)
  // Each warning is one line: a line feed in the file's text opens no line of its own.
  EXPECT_NE(r.err.find("[vesk] Warning: ignoring image_input= Resume with: --session fake: invalid "
                       "image_input  resume with: --session fake: expected \"on\" or \"off\"\n"),
            std::string::npos)
      << r.err;
}

TEST_F(CliRunTest, SdkRequestsAndTheirAnswers) {
  server_.set_fallback([](const testing::RecordedRequest&) { return Reply::answer("sdk answer"); });
  // With the event lines on, they come first and the final record is the last line.
  auto streamed = run({"--agent-jsonl"}, R"({"prompt":"one","options":{"output":{"stream_events":true}}})");
  ASSERT_EQ(streamed.status, 0) << streamed.err;
  const auto lines = test_support::parse_jsonl(streamed.out);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back()["type"], "final");
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end() - 1, [](const json& e) { return e["type"] == "text"; }));

  // The top-level session id wins over the one among the options.
  auto named = run({"--agent-jsonl"},
                   R"({"prompt":"two","session_id":"top","options":{"session":{"session_id":"inner"},)"
                   R"("output":{"stream_events":false}}})");
  ASSERT_EQ(named.status, 0) << named.err;
  EXPECT_EQ(json::parse(named.out)["session_ref"], "top");

  // The request's prompt is the one turn, whatever the command line says.
  auto with_i = run({"--agent-jsonl", "-i", "command line prompt"},
                    R"({"prompt":"the request's","options":{"output":{"stream_events":false}}})");
  ASSERT_EQ(with_i.status, 0) << with_i.err;
  EXPECT_EQ(json::parse(with_i.out)["status"], "ok");
  ASSERT_EQ(server_.request_count(), 3u);
  EXPECT_EQ(server_.request(2).body_json()["messages"].back()["content"], "the request's");

  // Without a key or an endpoint: the error alone, standard output stays empty.
  auto keyless = run({"--agent-jsonl"}, R"({"prompt":"x"})",
                     {{"DEEPSEEK_API_KEY", ""}, {"DEEPSEEK_BASE_URL", ""}});
  EXPECT_EQ(keyless.status, 1);
  EXPECT_EQ(keyless.out, "");
  EXPECT_EQ(keyless.err, "Error: no API key. Set DEEPSEEK_API_KEY or use --api-key\n");
  EXPECT_EQ(server_.request_count(), 3u);
}

TEST_F(CliRunTest, AnOversizedSdkRequestIsRefusedWithTheFailureRecord) {
  // The program stops reading at the limit: the rest of the write fails here.
  ::signal(SIGPIPE, SIG_IGN);
  const std::string request = R"({"prompt":")" + std::string(64 << 20, 'a') + R"("})";
  auto r = run({"--agent-jsonl"}, request);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  const json record = json::parse(r.out);
  EXPECT_EQ(record["error"], "invalid SDK request: request exceeds the 67108864 byte limit");
  EXPECT_EQ(record["status"], "failed");
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_TRUE(sessions().empty());
}

TEST_F(CliRunTest, TheFinalRecordCountsFailedCallsAndNamesTheSessionFiles) {
  server_.reply(Reply::sse()
                    .tool_call(0, "r1", "Read", R"({"path":"missing.txt"})")
                    .tool_call(1, "g1", "Glob", R"({"pattern":"*.none"})")
                    .finish("tool_calls")
                    .done());
  server_.reply(Reply::answer("done"));
  auto r = run({"--print", "look around"});
  ASSERT_EQ(r.status, 0) << r.err;
  const json record = test_support::parse_jsonl(r.out).back();
  EXPECT_EQ(record["tool_call_count"], 2);
  EXPECT_EQ(record["tool_error_count"], 1);
  const auto dirs = sessions();
  ASSERT_EQ(dirs.size(), 1u);
  const fs::path dir = fs::canonical(dirs[0]);
  const std::pair<const char*, const char*> files[] = {
      {"events_path", "events.jsonl"},   {"conversation_path", "conversation.jsonl"},
      {"artifacts_dir", "artifacts"},    {"summary_path", "summary.txt"},
      {"usage_path", "usage.jsonl"}};
  for (const auto& [key, name] : files) {
    EXPECT_EQ(fs::path(record[key].get<std::string>()).filename(), name) << key;
    EXPECT_EQ(fs::canonical(fs::path(record[key].get<std::string>()).parent_path()), dir) << key;
  }
  EXPECT_EQ(record["cwd"], work_.string());
}

TEST_F(CliRunTest, PromptsFromStandardInput) {
  server_.set_fallback([](const testing::RecordedRequest&) { return Reply::answer("ok"); });
  // Empty input is an empty prompt, submitted as it is.
  auto empty = run({"--print"}, "");
  ASSERT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(server_.request(0).body_json()["messages"].back()["content"], "");
  fs::remove_all(home_.path() / ".vesk");

  // A long piped prompt: the session's record keeps its title and a short first prompt.
  const std::string prompt = "\n  Fix the parser  \n" + std::string(2 << 20, 'x');
  auto big = run({"--print"}, prompt);
  ASSERT_EQ(big.status, 0) << big.err;
  EXPECT_EQ(server_.request(1).body_json()["messages"].back()["content"], prompt);
  const json record = session_record();
  EXPECT_EQ(record["title"], "Fix the parser");
  EXPECT_EQ(record["first_prompt"].get<std::string>().size(), 80u);
  EXPECT_LT(fs::file_size(sessions()[0] / "session.json"), 2000u);
  fs::remove_all(home_.path() / ".vesk");

  // Past the bound the input is refused with a message, not held until memory runs out.
  auto huge = run({"--print"}, std::string((64 << 20) + 1, 'x'));
  EXPECT_EQ(huge.status, 1);
  EXPECT_EQ(huge.err, "Error: standard input exceeds the 67108864 byte limit\n");
  EXPECT_EQ(server_.request_count(), 2u);
  EXPECT_FALSE(fs::exists(home_.path() / ".vesk" / "projects"));
}

TEST_F(CliRunTest, AnExistingTitleAndAliasSurviveTheRunsEnd) {
  server_.set_fallback([](const testing::RecordedRequest&) { return Reply::answer("ok"); });
  ASSERT_EQ(run({"first question"}).status, 0);
  const fs::path record = sessions()[0] / "session.json";
  json meta = json::parse(read_file(record));
  meta["title"] = "Kept by hand";
  meta["alias"] = "nick\x1b]0;x\x07\nname";
  test_support::write_file(record, meta.dump());
  auto again = run({"--continue", "second question"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(session_record()["title"], "Kept by hand");
  // An alias the terminal would show otherwise than it is could not be typed back:
  // the hint names the session by the reference it was found by (its id).
  const std::string id = sessions()[0].filename().string();
  EXPECT_TRUE(again.err.ends_with("Resume with: --session " + id + "  or  --continue\n"))
      << again.err;
}

TEST_F(CliRunTest, TheResumeHintResumesTheNamedSession) {
  server_.set_fallback([](const testing::RecordedRequest&) { return Reply::answer("ok"); });
  const std::string name = "it's my $HOME task";
  auto named = run({"--session", name, "first"});
  ASSERT_EQ(named.status, 0) << named.err;
  EXPECT_TRUE(named.err.ends_with("Resume with: --session 'it'\\''s my $HOME task'  or  --continue\n"))
      << named.err;
  // Pasted into a shell, the hint's words are the name again, neither split nor expanded.
  const size_t from = named.err.rfind("Resume with: ") + std::string_view("Resume with: ").size();
  const std::string hint = named.err.substr(from, named.err.rfind("  or  --continue") - from);
  auto pasted = run_program({"/bin/sh", "-c", "printf '%s\\n' " + hint});
  EXPECT_EQ(pasted.out, "--session\n" + name + "\n");
  auto again = run({"--session", name, "second"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(sessions().size(), 1u);

  // Names the terminal would show otherwise than they are, and names that cannot be a
  // directory's, are refused with the rule, before any session is made.
  for (const std::string name : {"new\x1b]52;c;ZXZpbA==\x07", "tab\tname", "../x", "a/b", "."}) {
    SCOPED_TRACE(name);
    auto refused = run({"--session", name, "hi"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("Error: runtime configuration failed: invalid session name: "),
              std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find("a session name may hold printable characters other than"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(refused.err.find('\x1b'), std::string::npos) << refused.err;
  }
  EXPECT_EQ(sessions().size(), 1u);
}

// `text` with every commented-out setting ("# key = value") taken in, and how many.
std::pair<std::string, size_t> uncomment_settings(std::string_view text) {
  const auto is_key_char = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
  };
  std::string out;
  size_t count = 0;
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    const size_t key_end = line.find(" = ");
    if (line.starts_with("# ") && key_end != std::string_view::npos && key_end > 2 &&
        std::all_of(line.begin() + 2, line.begin() + static_cast<std::ptrdiff_t>(key_end),
                    is_key_char)) {
      line.remove_prefix(2);
      ++count;
    }
    out.append(line).push_back('\n');
  }
  return {out, count};
}

// The settings reference with every setting it shows commented out taken in: the
// result is a settings file a run accepts whole.
TEST_F(CliRunTest, TheSettingsReferenceLoadsWithEverySettingUncommented) {
  const std::string example = read_file(fs::path(VESK_SOURCE_DIR) / ".veskrc.example");
  const auto [settings, uncommented] = uncomment_settings(example);
  EXPECT_GT(uncommented, 30u);  // the reference's layout is still read as settings lines
  test_support::write_file(home_.path() / ".veskrc", settings);

  server_.reply(Reply::answer("Settings taken."));
  // The reference's own endpoint and key are placeholders: the command line wins.
  auto r = run({"--base-url", server_.base_url(), "--api-key", "test-key", "hello"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Settings taken."), std::string::npos) << r.out;
  ASSERT_EQ(server_.request_count(), 1u);
  const json body = server_.request(0).body_json();
  // Values of the file reached the request: it was read, not skipped.
  EXPECT_EQ(body["tool_choice"], "auto") << body.dump();
  EXPECT_EQ(body["temperature"], 0.2) << body.dump();
}

}  // namespace
}  // namespace vesk
