// Runs of the built program whose writes fail part-way, as on a full disk: a file-size
// limit stands in for the disk (with SIGXFSZ ignored, a write past the limit writes what
// fits and then fails with EFBIG). What could not be kept whole is refused before any of
// it is stored, and no session file is left with a partial line.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/e2e/command_runs.h"
#include "tests/support/compaction_runs.h"
#include "tests/support/files.h"
#include "tests/support/run_program.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::run_program;
using test_support::write_file;
using testing::Reply;

class FullDiskTest : public test_support::CommandRunTest {
 protected:
  FullDiskTest() {
    server_.set_fallback([](const testing::RecordedRequest&) { return Reply::answer("ok"); });
  }

  // Whether bwrap can mount a file system of its own here (the small data home).
  static bool can_mount_a_file_system() {
    return run_program({"/bin/sh", "-c", "bwrap --dev-bind / / --size 65536 --tmpfs /tmp true"})
               .status == 0;
  }

  // 400 files of 440 bytes in the working directory, and an answer reading each.
  Reply four_hundred_reads() {
    write_file(work_ / ".veskrc", "[signal]\npolicy = \"off\"\n");
    Reply reads = Reply::sse();
    for (int i = 0; i < 400; ++i) {
      const std::string head = fmt::format("file-{:03}-text ", i);
      write_file(work_ / fmt::format("f{:03}.txt", i),
                 head + std::string(439 - head.size(), 'x') + "\n");
      reads.tool_call(i, fmt::format("call_{}", i), "Read",
                      nlohmann::json{{"path", fmt::format("f{:03}.txt", i)}}.dump());
    }
    return reads;
  }

  // A run whose files cannot grow past `limit` bytes (none when 0).
  test_support::ProgramResult run(const std::vector<std::string>& args, const std::string& input,
                                  size_t limit = 0) {
    if (limit == 0) return run_program(vesk_argv(args), env(), input, work_);
    const std::string bound = std::to_string(limit);
    std::vector<std::string> argv = {
        "/bin/sh", "-c", "trap '' XFSZ; exec prlimit --fsize=" + bound + ":" + bound + " \"$@\"",
        "sh"};
    for (const std::string& a : vesk_argv(args)) argv.push_back(a);
    return run_program(argv, env(), input, work_);
  }
};

// The lines of `path` that are not one JSON value each, and whether it ends with a line
// feed.
std::vector<std::string> unreadable_lines(const fs::path& path) {
  const std::string text = read_file(path);
  std::vector<std::string> bad;
  if (!text.empty() && text.back() != '\n') bad.push_back("(no final line feed)");
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (nlohmann::json::parse(line, nullptr, false).is_discarded()) bad.push_back(line.substr(0, 80));
  }
  return bad;
}

// How often `part` occurs in `text`.
size_t occurrences(const std::string& text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A prompt far over a 40k window, which only an artifact can keep whole: when the
// artifact cannot be written, the turn is refused with the reason and nothing of the
// prompt is stored or sent; sent again with room on the disk, it goes through.
TEST_F(FullDiskTest, APromptThatCannotBeKeptWholeIsRefusedAndNothingOfItIsStored) {
  write_file(work_ / ".veskrc", "[context]\nmax_context = \"40000\"\ncontext_reserve_tokens = 2000\n"
             "context_compact_tail_tokens = 8000\n");
  std::string prompt;
  for (int i = 0; i < 11000; ++i) prompt += fmt::format("line {:05} of a long prompt\n", i);
  ASSERT_GT(prompt.size(), 290'000u);

  const auto refused = run({}, prompt, 200'000);
  EXPECT_EQ(refused.status, 1) << refused.err;
  EXPECT_NE(refused.err.find("prompt not sent"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("File too large"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("nothing of it was stored, send it again"), std::string::npos)
      << refused.err;
  EXPECT_EQ(server_.request_count(), 0u);
  // Nothing of it anywhere: not its head (a title, an artifact cut short) nor its tail.
  for (const char* part : {"line 00000 of a long prompt", "line 10999 of a long prompt"}) {
    EXPECT_EQ(files_containing(root_.path(), part), std::vector<fs::path>{}) << part;
  }

  const auto sent = run({}, prompt);
  EXPECT_EQ(sent.status, 0) << sent.err;
  ASSERT_EQ(server_.request_count(), 1u);
  const std::string body = server_.request(0).body;
  EXPECT_NE(body.find("line 00000 of a long prompt"), std::string::npos);
  EXPECT_NE(body.find("artifact://prompt-"), std::string::npos);
  EXPECT_NE(body.find("[Full output: artifact://"), std::string::npos);
  // The prompt kept, its session takes its title from the message stored.
  EXPECT_EQ(files_containing(root_.path(), "\"title\": \"line 00000 of a long prompt\"").size(),
            1u);
}

// A prompt within the budget that the disk refuses (the conversation cannot take its
// line): the run says it was not stored, so that it can be sent again. A new session
// holding no message is not kept, and no hint names it; a session with messages keeps
// the title and first prompt of the message it stored first, never those of the prompt
// it could not store.
TEST_F(FullDiskTest, APromptTheDiskRefusesIsSaidNotStoredAndTitlesNothing) {
  std::string prompt;
  for (int i = 0; i < 11000; ++i) prompt += fmt::format("line {:05} of a long prompt\n", i);
  ASSERT_GT(prompt.size(), 290'000u);
  const std::string not_stored = "conversation.jsonl: File too large; send it again once that is fixed";
  const fs::path projects = vesk_home_ / ".vesk" / "projects";

  const auto refused = run({}, prompt, 200'000);
  EXPECT_EQ(refused.status, 1) << refused.err;
  EXPECT_NE(refused.err.find("prompt not stored: failed to write "), std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find(not_stored), std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.find("Resume with"), std::string::npos) << refused.err;
  EXPECT_EQ(server_.request_count(), 0u);
  std::vector<fs::path> left;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(projects, ec)) {
    if (e.path().parent_path().parent_path() == projects) left.push_back(e.path());
  }
  EXPECT_EQ(left, std::vector<fs::path>{});
  EXPECT_EQ(run({"--list-sessions"}, "").out, "No sessions found.\n");

  // A session whose record lost its title (its first run cut off before it ended).
  ASSERT_EQ(run({"first task"}, "").status, 0);
  const fs::path dir = session_dir();
  nlohmann::json record = nlohmann::json::parse(read_file(dir / "session.json"));
  record.erase("title");
  record.erase("first_prompt");
  write_file(dir / "session.json", record.dump(2) + "\n");
  const size_t limit = std::max(fs::file_size(dir / "events.jsonl"),
                                fs::file_size(dir / "conversation.jsonl")) + 20'000;
  const auto again = run({"--continue"}, prompt, limit);
  EXPECT_EQ(again.status, 1) << again.err;
  EXPECT_NE(again.err.find(not_stored), std::string::npos) << again.err;
  record = nlohmann::json::parse(read_file(dir / "session.json"));
  EXPECT_EQ(record["title"], "first task");
  EXPECT_EQ(record["first_prompt"], "first task");
  EXPECT_EQ(files_containing(root_.path(), "line 00000 of a long prompt"),
            std::vector<fs::path>{});
}

// An event-log line that the disk cuts short is cut back at once: the log holds whole
// lines only, in that run and in the next one, which appends after them.
TEST_F(FullDiskTest, AnEventLogWriteCutShortLeavesNoPartialLine) {
  ASSERT_EQ(run({"look around"}, "").status, 0);
  const fs::path events = session_dir() / "events.jsonl";
  const size_t events_size = fs::file_size(events);
  const size_t conversation_size = fs::file_size(session_dir() / "conversation.jsonl");
  // The prompt's event crosses the limit, while the conversation, smaller than the log,
  // still takes the prompt.
  ASSERT_GT(events_size, conversation_size + 400);
  const size_t prompt_size = events_size - conversation_size;
  const std::string prompt = "a question " + std::string(prompt_size, 'q');
  const auto cut = run({"--continue", prompt}, "", events_size + prompt_size / 2);
  EXPECT_NE(cut.err.find("the disk refused the session's data: failed to write event log " +
                         events.string() + ": File too large"),
            std::string::npos)
      << cut.err;
  EXPECT_EQ(unreadable_lines(events), std::vector<std::string>{});
  // The events lost are counted in that one line, not said again.
  EXPECT_EQ(occurrences(cut.err, "File too large"), 1u) << cut.err;
  EXPECT_NE(cut.err.find(" event(s) not logged"), std::string::npos) << cut.err;
  EXPECT_EQ(cut.err.find("Event log flush failed"), std::string::npos) << cut.err;

  const auto next = run({"--continue", "and again"}, "");
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(unreadable_lines(events), std::vector<std::string>{});
  EXPECT_NE(read_file(events).find("and again"), std::string::npos);

  // The last line of a run cut short: no later write of that run reopens the log and
  // mends its tail, so only the cut at once keeps it whole. A run like the one measured
  // writes lines as long, and its last one meets the limit half way.
  const size_t before = fs::file_size(events);
  const auto measured = run({"--continue", "once more"}, "");
  ASSERT_EQ(measured.status, 0) << measured.err;
  const std::string grown = read_file(events).substr(before);
  ASSERT_GT(grown.size(), 2u);
  const size_t last_line = grown.size() - 1 - grown.rfind('\n', grown.size() - 2);
  ASSERT_GT(last_line, 100u);
  const auto last_cut =
      run({"--continue", "once more"}, "", fs::file_size(events) + grown.size() - last_line / 2);
  EXPECT_NE(last_cut.err.find("File too large"), std::string::npos) << last_cut.err;
  EXPECT_EQ(unreadable_lines(events), std::vector<std::string>{});
}

// A batch of calls that ran, one with an effect, whose results the disk refuses (the
// conversation cannot take their line): the run ends 1 naming the file, and the next
// `--continue` tells the model that the calls ran and their results were lost, never that
// they did not complete.
TEST_F(FullDiskTest, CallsWhoseResultsTheDiskRefusedAreSaidToHaveRun) {
  Reply calls = Reply::sse();
  calls.tool_call(0, "call_effect", "Bash",
                  nlohmann::json{{"command", "echo ran >> effect.txt"}}.dump());
  for (int i = 1; i <= 60; ++i) {
    const std::string name = fmt::format("f{:02}.txt", i);
    write_file(work_ / name, fmt::format("file {:02} ", i) + std::string(2000, 'x') + "\n");
    calls.tool_call(i, fmt::format("call_{}", i), "Read", nlohmann::json{{"path", name}}.dump());
  }
  server_.reply(calls.finish("tool_calls").done());
  const auto full = run({"do it"}, "", 60'000);
  EXPECT_EQ(full.status, 1) << full.err;
  EXPECT_NE(full.err.find("conversation.jsonl: File too large"), std::string::npos) << full.err;
  EXPECT_EQ(read_file(work_ / "effect.txt"), "ran\n");

  const size_t before = server_.request_count();
  const auto next = run({"--continue", "go on"}, "");
  ASSERT_EQ(next.status, 0) << next.err;
  ASSERT_EQ(server_.request_count(), before + 1);
  const std::string body = server_.request(before).body;
  EXPECT_EQ(body.find("did not complete"), std::string::npos);
  const nlohmann::json messages = server_.request(before).body_json()["messages"];
  size_t lost = 0;
  for (const nlohmann::json& m : messages) {
    if (m["role"] != "tool") continue;
    const std::string content = m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
    EXPECT_NE(content.find("this tool call ran, but its result could not be stored"),
              std::string::npos)
        << content;
    EXPECT_NE(content.find("File too large"), std::string::npos) << content;
    ++lost;
  }
  EXPECT_EQ(lost, 61u) << body.substr(0, 2000);
}

// The model of the free-space runs: "do it" answers 120 Bash calls, each adding its
// number to effects.txt; a request after which calls were said not to have completed runs
// those again (as a model does); any other is answered "done".
Reply one_hundred_twenty_commands(const testing::RecordedRequest& r) {
  const nlohmann::json messages = r.body_json()["messages"];
  const nlohmann::json& last = messages.back();
  const std::string asked = last["content"].is_string() ? last["content"].get<std::string>() : "";
  if (last["role"] == "user" && asked.find("do it") != std::string::npos) {
    Reply calls = Reply::sse();
    for (int i = 0; i < 120; ++i) {
      calls.tool_call(i, fmt::format("call_{}", i), "Bash",
                      nlohmann::json{{"command", fmt::format("echo {} >> effects.txt", i)}}.dump());
    }
    return calls.finish("tool_calls").done();
  }
  if (last["role"] != "user") return Reply::answer("done");
  std::map<std::string, std::string> arguments;  // by call id
  for (const nlohmann::json& m : messages) {
    if (m["role"] != "assistant" || !m.contains("tool_calls")) continue;
    for (const nlohmann::json& c : m["tool_calls"]) {
      arguments[c["id"].get<std::string>()] = c["function"]["arguments"].get<std::string>();
    }
  }
  Reply again = Reply::sse();
  int n = 0;
  for (const nlohmann::json& m : messages) {
    if (m["role"] != "tool" || m["content"].dump().find("did not complete") == std::string::npos) continue;
    const std::string id = m["tool_call_id"].get<std::string>();
    again.tool_call(n++, "again_" + id, "Bash", arguments[id]);
  }
  return n == 0 ? Reply::answer("done") : again.finish("tool_calls").done();
}

// 120 Bash calls on a data home with little free space (a file system of its own, a file
// filling all but 16 to 88 KB of it), then the space freed and `--continue`. Wherever
// the disk fills (the start-up's files, the answer, the statistics before the calls, the
// results after them), no call is run twice: the calls that ran are never said not to
// have completed. Each "[tool]" line of the first run shows a call that ran, and a run
// that got calls it did not run says how many. Every failure says what to do, once, and
// the session's files stay whole lines.
TEST_F(FullDiskTest, CallsThatRanAreSaidSoAtAnyFreeSpace) {
  if (!can_mount_a_file_system()) {
    GTEST_SKIP() << "bwrap cannot mount a file system on this machine";
  }
  server_.set_fallback(one_hundred_twenty_commands);
  constexpr size_t kDisk = 4 << 20;
  const fs::path out = root_.path() / "runs";
  // Inside the sandbox: the filler, the run, the space freed, the run continued; the
  // outputs and the session's files copied out.
  const std::string script =
      "home=$1; out=$2; shift 2; head -c \"$(( " + std::to_string(kDisk) +
      " - $FREE ))\" /dev/zero > \"$home/filler\" || exit 90; "
      "\"$@\" 'do it' > \"$out/first.out\" 2> \"$out/first.err\"; echo $? > \"$out/first.rc\"; "
      "cp effects.txt \"$out/effects.first\" 2>/dev/null; rm \"$home/filler\"; "
      "\"$@\" --continue 'go on' > \"$out/second.out\" 2> \"$out/second.err\"; "
      "echo $? > \"$out/second.rc\"; cp -r \"$home/.vesk\" \"$out/data\"; exit 0";
  const std::string what_to_do = "; free space, then resume with --continue";
  size_t ran_and_refused = 0;  // runs whose calls all ran and whose results the disk refused
  size_t none_ran = 0;         // runs that got the calls and ran none
  size_t not_started = 0;      // runs whose start-up the disk refused
  for (const size_t free_kb : {16, 40, 48, 56, 64, 72, 80, 88}) {
    SCOPED_TRACE(::testing::Message() << free_kb << " KB free");
    fs::remove_all(vesk_home_);
    fs::remove_all(out);
    fs::remove(work_ / "effects.txt");
    fs::create_directories(vesk_home_);
    fs::create_directories(out);
    auto vars = env();
    vars["FREE"] = std::to_string(free_kb * 1024);
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec bwrap \"$@\"", "sh", "--dev-bind", "/", "/",
                                     "--size", std::to_string(kDisk),
                                     "--tmpfs", vesk_home_.string(), "/bin/sh", "-c", script, "sh",
                                     vesk_home_.string(), out.string()};
    argv.push_back(test_support::vesk_binary());
    const size_t before = server_.request_count();
    const auto runs = run_program(argv, vars, "", work_);
    ASSERT_EQ(runs.status, 0) << runs.err;
    const std::string first_err = read_file(out / "first.err");
    const std::string first_out = read_file(out / "first.out");
    const int first_rc = std::stoi(read_file(out / "first.rc"));
    // The effects of the first run, and of both.
    const auto effects = [](const std::string& text) {
      std::vector<std::string> lines;
      std::istringstream in(text);
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      return lines;
    };
    const std::vector<std::string> first = effects(read_file(out / "effects.first"));
    std::vector<std::string> all = effects(read_file(work_ / "effects.txt"));
    const size_t shown = occurrences(first_out, "[tool] Bash");
    EXPECT_EQ(shown, first.size()) << first_out << first_err;
    // Whether the first run was given the calls.
    bool answered = false;
    bool asked = false;  // the first run sent a request
    for (size_t i = before; i < server_.request_count(); ++i) {
      const nlohmann::json last = server_.request(i).body_json()["messages"].back();
      if (last["content"].dump().find("go on") != std::string::npos) break;
      asked = true;
      if (last["content"].dump().find("do it") != std::string::npos) answered = true;
    }
    if (first_rc != 0) {
      EXPECT_EQ(occurrences(first_err, what_to_do), 1u) << first_err;
      if (answered && shown < 120) {
        const std::string not_run =
            shown == 0 ? "the answer's 120 tool calls were not run"
                       : fmt::format("{} of the answer's 120 tool calls were not run", 120 - shown);
        EXPECT_NE(first_err.find(not_run), std::string::npos) << first_err;
      }
      if (answered && shown == 0) ++none_ran;
      // The files a start-up writes: their failure is said as any other.
      if (!asked && (first_err.find("/session.json: ") != std::string::npos ||
                     first_err.find("/model-capabilities.json: ") != std::string::npos)) {
        EXPECT_EQ(first_err.find("runtime configuration failed"), std::string::npos) << first_err;
        ++not_started;
      }
      if (first.size() == 120 && first_err.find("conversation.jsonl") != std::string::npos) {
        ++ran_and_refused;
      }
    }
    EXPECT_EQ(read_file(out / "second.rc"), "0\n") << read_file(out / "second.err");
    // No effect twice: no call that ran was said not to have completed and run again.
    std::sort(all.begin(), all.end());
    const auto twice = std::adjacent_find(all.begin(), all.end());
    EXPECT_TRUE(twice == all.end()) << "ran twice: " << *twice;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(out / "data", ec)) {
      if (e.path().extension() == ".jsonl") {
        EXPECT_EQ(unreadable_lines(e.path()), std::vector<std::string>{}) << e.path();
      }
    }
  }
  // The sizes met the faults the test is about.
  EXPECT_GE(ran_and_refused, 1u);
  EXPECT_GE(none_ran, 1u);
  EXPECT_GE(not_started, 1u);
}

// A server with a window of 32,768 tokens that refuses longer requests as vLLM words it
// (for bodies over about 3.26 bytes a token); summary requests get a summary, a request
// answering tool results "read them all", any other the answer `calls`.
Reply small_window_server(const testing::RecordedRequest& r, const Reply& calls) {
  constexpr size_t kWindow = 32768;
  if (r.body.size() > kWindow * 160000 / 49152) {
    return Reply::json(400, nlohmann::json{{"object", "error"},
                                           {"message", fmt::format(
                                                           "This model's maximum context length "
                                                           "is {} tokens. However, your request "
                                                           "has {} input tokens.",
                                                           kWindow, r.body.size() / 3)},
                                           {"type", "BadRequestError"},
                                           {"code", 400}}
                                .dump());
  }
  if (test_support::is_summary_request(r)) return Reply::answer("Task focus: the files");
  const nlohmann::json body = r.body_json();
  if (body["messages"].back()["role"] == "tool") return Reply::answer("read them all");
  return calls;
}

// What the files under `dir` take on a file system of 4 KiB pages, but for the artifacts
// (the only ones made in those runs are the one measured and those after it).
size_t pages_under(const fs::path& dir) {
  size_t bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    if (e.path().parent_path().filename() == "artifacts" && e.path().extension() == ".txt") {
      continue;
    }
    bytes += (e.file_size() + 4095) / 4096 * 4096;
  }
  return bytes;
}

// An answer of many calls under a server whose window (32,768 tokens) the run learns from
// its refusal, where the disk fills while what keeps the calls within the window is
// written: the listing of 400 reads too small to cut (the results are stored whole), or
// the artifact of the calls a request cannot show (20 commands of long text). The run
// ends with the storage error, naming the file and the cause, never with advice about
// max_context. The data home is a file system of its own (a tmpfs bwrap mounts), as large
// as a run with room used before that artifact, and half of it.
TEST_F(FullDiskTest, AnArtifactAFullDiskRefusesIsTheTurnsError) {
  if (!can_mount_a_file_system()) {
    GTEST_SKIP() << "bwrap cannot mount a file system on this machine";
  }
  Reply reads = four_hundred_reads();
  Reply commands = Reply::sse();
  // Few commands, each of long text: every command is a process, which a loaded machine
  // starts slowly, while the answer's length alone makes the artifact.
  for (int i = 0; i < 20; ++i) {
    commands.tool_call(
        i, fmt::format("call_{}", i), "Bash",
        nlohmann::json{{"command", fmt::format(": {:03} {}", i, std::string(6400, 'c'))}}.dump());
  }
  reads.finish("tool_calls").done();
  commands.finish("tool_calls").done();
  struct Case {
    std::string what;
    const Reply* calls;
    std::string artifact;  // the start of the artifact's name
    std::string error;     // what the error says of it
  };
  const Case cases[] = {
      {"the listing", &reads, "read-",
       "tool results that a request cannot hold together was not stored: failed to write "},
      {"the calls left out", &commands, "calls-",
       "19 calls of one answer that a request cannot hold were not stored: failed to write "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server_.set_fallback(
        [&c](const testing::RecordedRequest& r) { return small_window_server(r, *c.calls); });
    auto vars = env();
    vars["LOG_EVENTS"] = "0";
    // With room: the artifact is made, and the run goes on.
    fs::remove_all(vesk_home_);
    fs::create_directories(vesk_home_);
    const auto roomy = run_program(vesk_argv({"do it"}), vars, "", work_);
    ASSERT_EQ(roomy.status, 0) << roomy.err;
    fs::path artifact;
    for (const auto& e : fs::directory_iterator(session_dir() / "artifacts")) {
      if (e.path().filename().string().starts_with(c.artifact) &&
          (artifact.empty() || e.path().filename() < artifact.filename())) {
        artifact = e.path();
      }
    }
    ASSERT_FALSE(artifact.empty());
    const size_t size = fs::file_size(artifact);
    ASSERT_GT(size, 40'000u);
    const size_t disk = pages_under(vesk_home_) + size / 2;

    fs::remove_all(vesk_home_);
    fs::create_directories(vesk_home_);
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec bwrap \"$@\"", "sh", "--dev-bind", "/",
                                     "/", "--size", std::to_string(disk), "--tmpfs",
                                     vesk_home_.string()};
    for (const std::string& a : vesk_argv({"do it"})) argv.push_back(a);
    const auto full = run_program(argv, vars, "", work_);
    EXPECT_EQ(full.status, 1) << full.err;
    EXPECT_NE(full.err.find(c.error + vesk_home_.string()), std::string::npos) << full.err;
    EXPECT_NE(full.err.find("/artifacts/" + c.artifact), std::string::npos) << full.err;
    EXPECT_NE(full.err.find(": No space left on device; continue the session once that is fixed"),
              std::string::npos)
        << full.err;
    EXPECT_EQ(full.err.find("max_context"), std::string::npos) << full.err;
  }
}

// A disk that fills at a 400-Read answer, with the event log on: what fails after the first
// failure (the event log's lines, the statistics, the shutdown's flushes) is the same cause,
// said once in one line that names the file and what to do, with the later consequences
// counted in it. The JSON modes carry it once too.
TEST_F(FullDiskTest, AFullDiskIsNamedOnceWithWhatToDo) {
  if (!can_mount_a_file_system()) {
    GTEST_SKIP() << "bwrap cannot mount a file system on this machine";
  }
  Reply reads = four_hundred_reads();
  reads.finish("tool_calls").done();
  server_.set_fallback(
      [&reads](const testing::RecordedRequest& r) { return small_window_server(r, reads); });
  const auto roomy = run({"do it"}, "");
  ASSERT_EQ(roomy.status, 0) << roomy.err;
  const size_t disk = pages_under(vesk_home_) / 2;

  struct Mode {
    std::vector<std::string> args;
    std::string input;
    bool json;  // a final JSON record ends the output, and carries the line as its error
  };
  const Mode modes[] = {
      {{"do it"}, "", false},
      {{"--print", "do it"}, "", true},
      {{"--agent-jsonl"}, R"({"prompt":"do it"})", true},
  };
  const std::string what_to_do = "; free space, then resume with --continue";
  for (const Mode& mode : modes) {
    SCOPED_TRACE(mode.args.front());
    fs::remove_all(vesk_home_);
    fs::create_directories(vesk_home_);
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec bwrap \"$@\"", "sh", "--dev-bind", "/",
                                     "/", "--size", std::to_string(disk), "--tmpfs",
                                     vesk_home_.string()};
    for (const std::string& a : vesk_argv(mode.args)) argv.push_back(a);
    const auto full = run_program(argv, env(), mode.input, work_);
    EXPECT_EQ(full.status, 1) << full.err;
    // One line on standard error, naming a session file of this run and the cause.
    EXPECT_EQ(occurrences(full.err, "No space left on device"), 1u) << full.err;
    EXPECT_EQ(occurrences(full.err, what_to_do), 1u) << full.err;
    EXPECT_EQ(occurrences(full.err, "\n"), 1u) << full.err;
    EXPECT_NE(full.err.find("Error: the disk refused the session's data: failed to write " +
                            vesk_home_.string()),
              std::string::npos)
        << full.err;
    if (!mode.json) continue;
    EXPECT_EQ(occurrences(full.out, what_to_do), 1u) << full.out;
    const size_t last = full.out.rfind('\n', full.out.size() - 2);
    const nlohmann::json final_record =
        nlohmann::json::parse(full.out.substr(last == std::string::npos ? 0 : last + 1));
    EXPECT_EQ(final_record["type"], "final");
    EXPECT_EQ("Error: " + final_record["error"].get<std::string>() + "\n", full.err);
  }
}

}  // namespace
}  // namespace vesk
