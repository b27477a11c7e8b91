// Kills the built program with SIGKILL at instants spread over a session that runs
// commands, writes and edits files, then resumes it with --continue and checks that
// nothing acknowledged was lost and nothing was left half done: journals hold only
// whole lines and keep every line that was whole at the kill, state files parse,
// edited files hold their old or their new content, every tool result the model had
// been sent is still in the conversation, and every tool call is answered.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>

#include "core/base/send_signal.h"
#include "core/session/pairing.h"
#include "core/tools/snapshot_text.h"
#include "tests/support/files.h"
#include "tests/support/run_program.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Reply;
using testing::ScriptedServer;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

constexpr std::string_view kJournals[] = {"conversation.jsonl", "usage.jsonl",
                                          "artifacts/index.jsonl"};
constexpr std::string_view kStateFiles[] = {"session.json", "stats.json", "context-state.json",
                                            "todos.json", "plan-transaction.json"};

// `n` numbered lines, each starting with `word`.
std::string numbered_lines(std::string_view word, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += fmt::format("{} line {:06}\n", word, i);
  return out;
}

const std::string kOldWrite = numbered_lines("old", 4000);
const std::string kNewWrite = numbered_lines("new", 12000);
const std::string kOldEdit = "one\ntwo\nthree\n";
const std::string kNewEdit = "one\nTWO\nthree\n";

// The session the killed run plays: a batch of a command with a long output (spilled
// into an artifact) and a Write, then Read and a Hashline Edit, then a command that
// sleeps, then the answer.
void script_session(ScriptedServer& server) {
  const std::string write = json{{"path", "w.txt"}, {"content", kNewWrite}}.dump();
  server.reply(Reply::sse()
                   .reasoning("Start.")
                   .tool_call(0, "call_seq", "Bash", R"({"command":"seq 1 30000"})")
                   .tool_call(1, "call_write", "Write", write)
                   .finish("tool_calls")
                   .usage(100, 10)
                   .done());
  server.reply(Reply::sse()
                   .tool_call(0, "call_read", "Read", R"({"path":"a.txt"})")
                   .finish("tool_calls")
                   .usage(110, 10)
                   .done());
  const std::string tag = tools::snapshot_tag(kOldEdit);
  const std::string edit = json{{"input", "[a.txt#" + tag + "]\nPUT 2:\n+TWO"}}.dump();
  server.reply(Reply::sse()
                   .tool_call(0, "call_edit", "Edit", edit)
                   .finish("tool_calls")
                   .usage(120, 10)
                   .done());
  server.reply(
      Reply::sse()
          .tool_call(0, "call_sleep", "Bash", R"({"command":"echo running > cmd.flag; sleep 0.3"})")
          .finish("tool_calls")
          .usage(130, 10)
          .done());
  server.reply(Reply::sse().text("All done.").finish("stop").usage(140, 5).done());
}
constexpr size_t kSessionRequests = 5;

// Bytes of every file under `dir`, by path relative to it.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) {
      out[fs::relative(e.path(), dir).string()] = test_support::read_file(e.path());
    }
  }
  return out;
}

// The session directories under the home's project layout.
std::vector<fs::path> session_dirs(const fs::path& home) {
  std::vector<fs::path> out;
  const fs::path projects = home / ".vesk" / "projects";
  if (!fs::exists(projects)) return out;
  for (const auto& key : fs::directory_iterator(projects)) {
    // A hidden directory is a session still being made, not yet one.
    for (const auto& dir : fs::directory_iterator(key.path())) {
      if (dir.path().filename().string().rfind('.', 0) != 0) out.push_back(dir.path());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The text up to and including its last line feed.
std::string whole_lines(const std::string& text) {
  const size_t nl = text.rfind('\n');
  return nl == std::string::npos ? std::string() : text.substr(0, nl + 1);
}

// Parses every line of a text of whole lines; a test failure names the first bad one.
std::vector<json> parse_lines(const std::string& text, const std::string& what) {
  std::vector<json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    json j = json::parse(line, nullptr, /*allow_exceptions=*/false);
    EXPECT_FALSE(j.is_discarded()) << what << ": a line is not JSON: " << line.substr(0, 200);
    out.push_back(std::move(j));
  }
  return out;
}

// A result's content: the text itself, or the JSON text of any other value.
std::string text_of(const json& content) {
  return content.is_string() ? content.get<std::string>() : content.dump();
}

// (tool_use_id, content) of every tool result of a conversation file, in order.
std::vector<std::pair<std::string, std::string>> conversation_results(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const json& m : parse_lines(text, "conversation.jsonl")) {
    if (!m.is_object() || !m.contains("content") || !m["content"].is_array()) continue;
    for (const json& b : m["content"]) {
      if (b.value("type", "") != "tool_result") continue;
      out.emplace_back(b.value("tool_use_id", ""), text_of(b.value("content", json())));
    }
  }
  return out;
}

// The ids of every tool call of a conversation file, in order.
std::vector<std::string> conversation_calls(const std::string& text) {
  std::vector<std::string> out;
  for (const json& m : parse_lines(text, "conversation.jsonl")) {
    if (!m.is_object() || !m.contains("content") || !m["content"].is_array()) continue;
    for (const json& b : m["content"]) {
      if (b.value("type", "") == "tool_use") out.push_back(b.value("id", ""));
    }
  }
  return out;
}

// (tool_call_id, content) of every tool message of a request body, in order.
std::vector<std::pair<std::string, std::string>> request_results(const json& body) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!body.is_object() || !body.contains("messages")) return out;
  for (const json& m : body["messages"]) {
    if (m.value("role", "") != "tool") continue;
    out.emplace_back(m.value("tool_call_id", ""), text_of(m.value("content", json())));
  }
  return out;
}

// Starts vesk with `args` in `cwd` (output to files in `logs`); returns its pid.
pid_t spawn_vesk(const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env, const fs::path& cwd,
                 const fs::path& logs) {
  std::vector<std::string> argv = {test_support::vesk_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  const test_support::ChildArgs child(argv, env);
  const std::string out = (logs / "killed.out").string();
  const std::string err = (logs / "killed.err").string();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, child.argv()[0], &fa, test_support::SpawnAttributes().get(),
                             child.argv(), child.envp());
  posix_spawn_file_actions_destroy(&fa);
  EXPECT_EQ(rc, 0);
  return pid;
}

// Waits until `ready()` holds or the program `pid` ends; returns the wait status when
// the program ended first (it is reaped then). A long wait is noted on standard error as
// it goes, so that a slow start shows; a program neither ready nor ended after three
// minutes (far beyond a loaded machine's start, even with the minute a kernel may leave a
// busy processor's other tasks unrun) fails the test, and is left to the caller's kill.
constexpr auto kPatience = std::chrono::minutes(3);
template <class Ready>
std::optional<int> wait_until_or_ended(pid_t pid, std::string_view what, Ready ready) {
  const auto start = Clock::now();
  auto next_note = start + std::chrono::seconds(10);
  while (!ready()) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    if (Clock::now() - start >= kPatience) {
      ADD_FAILURE() << "the program was neither ready nor ended after three minutes: waiting for "
                    << what;
      return std::nullopt;
    }
    if (Clock::now() >= next_note) {
      std::fprintf(stderr, "still waiting for %.*s after %lld s: a slow start\n",
                   static_cast<int>(what.size()), what.data(),
                   static_cast<long long>(
                       std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start)
                           .count()));
      next_note += std::chrono::seconds(10);
    }
    std::this_thread::sleep_for(Millis(1));
  }
  return std::nullopt;
}

// How the instant of a kill is chosen.
enum class KillAt {
  StartUp,       // within milliseconds of the session directory's creation
  AnyInstant,    // a delay drawn over the whole length of an uncut session
  AfterRequest,  // as soon as the server has received request k
  InCommand,     // while the sleeping command runs
};

// What the loop saw, printed at the end.
struct Counts {
  int kills = 0;
  int resumes = 0;
  int exited_before_kill = 0;
  int startup_dirs = 0;  // a session directory without session.json at the kill
  int torn_lines = 0;    // journals whose last line was cut at the kill
  int torn_added = 0;    // journals given a cut last line by the test
  int synthetic_results = 0;
  int write_old = 0, write_new = 0, edit_old = 0, edit_new = 0;
  int in_command = 0;         // kills while the sleeping command ran
  int stray_temporaries = 0;  // a Write or Edit temporary file left beside its target
};

class CrashTest : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env(const ScriptedServer& server) const {
    // HOME too: the commands run in a login shell, which must not read the real profile.
    return {{"VESK_HOME", home_->path().string()},
            {"HOME", home_->path().string()},
            {"DEEPSEEK_API_KEY", "test-key"},
            {"DEEPSEEK_BASE_URL", server.base_url()}};
  }
  void fresh_home() {
    home_.emplace("vesk-crash-home");
    work_ = home_->path() / "work";
    logs_ = home_->path() / "logs";
    fs::create_directories(work_);
    fs::create_directories(logs_);
    test_support::write_file(work_ / "w.txt", kOldWrite);
    test_support::write_file(work_ / "a.txt", kOldEdit);
  }

  // One kill at the chosen instant and the checks after the resume.
  // `tear` names a journal that gets a cut record appended after the kill (see below).
  void kill_and_resume(KillAt at, int64_t param, std::string_view tear, Counts& counts);

  std::optional<test_support::TempDir> home_;
  fs::path work_;
  fs::path logs_;
};

void CrashTest::kill_and_resume(KillAt at, int64_t param, std::string_view tear, Counts& counts) {
  fresh_home();
  std::map<std::string, std::string> before;  // session files at the kill
  std::optional<fs::path> killed_dir;         // the session directory with a record
  bool unfinished_start = false;              // a session directory without one
  std::vector<std::pair<std::string, std::string>> sent_results;
  {
    ScriptedServer server;
    script_session(server);
    const pid_t pid = spawn_vesk({"do the work"}, env(server), work_, logs_);
    ASSERT_GT(pid, 0);
    // Set when the program ended before the instant of the kill came.
    std::optional<int> ended;
    switch (at) {
      case KillAt::StartUp: {
        // From the moment the session directory appears: the start-up's own steps.
        ended = wait_until_or_ended(pid, "the session directory",
                                    [&] { return !session_dirs(home_->path()).empty(); });
        EXPECT_FALSE(ended) << "the program ended before making its session directory: "
                            << test_support::read_file(logs_ / "killed.err");
        if (!ended) std::this_thread::sleep_for(std::chrono::microseconds(param));
        break;
      }
      case KillAt::AnyInstant:
        std::this_thread::sleep_for(std::chrono::microseconds(param));
        break;
      case KillAt::AfterRequest:
        ended = wait_until_or_ended(pid, fmt::format("request {}", param), [&] {
          return server.request_count() >= static_cast<size_t>(param);
        });
        EXPECT_FALSE(ended) << "the program ended before request " << param << ": "
                            << test_support::read_file(logs_ / "killed.err");
        break;
      case KillAt::InCommand: {
        ended = wait_until_or_ended(pid, "the command's flag file",
                                    [&] { return fs::exists(work_ / "cmd.flag"); });
        EXPECT_FALSE(ended) << "the program ended before its command ran: "
                            << test_support::read_file(logs_ / "killed.err");
        if (!ended) std::this_thread::sleep_for(std::chrono::microseconds(param));
        break;
      }
    }
    int status = ended.value_or(0);
    if (!ended) {
      base::send_signal(pid, SIGKILL);
      status = test_support::wait_for_child(pid, "the killed program");
    }
    ++counts.kills;
    if (!WIFSIGNALED(status)) ++counts.exited_before_kill;
    if (at == KillAt::InCommand) ++counts.in_command;

    // The state at the kill, before anything reads or repairs it.
    const std::vector<fs::path> dirs = session_dirs(home_->path());
    ASSERT_LE(dirs.size(), 1u);
    if (!dirs.empty()) {
      before = snapshot(dirs[0]);
      // A session is one once its first message is stored; before that it is a start-up
      // that did not finish, which a later run passes over.
      const auto conversation = before.find("conversation.jsonl");
      if (before.count("session.json") && conversation != before.end() &&
          !conversation->second.empty()) {
        killed_dir = dirs[0];
      } else {
        unfinished_start = true;
        ++counts.startup_dirs;
      }
    }
    const std::vector<testing::RecordedRequest> requests = server.requests();
    if (!requests.empty()) sent_results = request_results(requests.back().body_json());

    const std::string w = test_support::read_file(work_ / "w.txt");
    EXPECT_TRUE(w == kOldWrite || w == kNewWrite) << "w.txt holds " << w.size() << " bytes";
    (w == kNewWrite ? counts.write_new : counts.write_old)++;
    const std::string a = test_support::read_file(work_ / "a.txt");
    EXPECT_TRUE(a == kOldEdit || a == kNewEdit) << "a.txt holds " << a;
    (a == kNewEdit ? counts.edit_new : counts.edit_old)++;
    for (const auto& e : fs::directory_iterator(work_)) {
      const std::string name = e.path().filename().string();
      if (name.find(".vesk-write-") != std::string::npos ||
          name.find(".vesk-edit-") != std::string::npos) {
        ++counts.stray_temporaries;
      }
    }
  }

  // Every line whole at the kill parses; state files that exist parse.
  for (std::string_view name : kJournals) {
    auto it = before.find(std::string(name));
    if (it == before.end()) continue;
    parse_lines(whole_lines(it->second), std::string(name) + " at the kill");
    if (whole_lines(it->second) != it->second) ++counts.torn_lines;
  }
  // A kill in the middle of a long append (a write the kernel cuts at a page) leaves
  // the first part of a record; such writes are too short to hit often, so some kills
  // add one as that kill would have left it.
  if (killed_dir && before.count(std::string(tear))) {
    const std::string cut = R"({"role":"user","content":[{"type":"text","text":"cut off he)";
    std::FILE* f = std::fopen((*killed_dir / tear).c_str(), "ab");
    ASSERT_NE(f, nullptr);
    std::fputs(cut.c_str(), f);
    std::fclose(f);
    before[std::string(tear)] += cut;
    ++counts.torn_added;
  }
  for (std::string_view name : kStateFiles) {
    auto it = before.find(std::string(name));
    if (it == before.end()) continue;
    EXPECT_TRUE(json::accept(it->second)) << name << " at the kill: " << it->second;
  }

  // The resume.
  ScriptedServer server;
  server.set_fallback(
      [](const testing::RecordedRequest&) { return Reply::answer("Resumed and finished."); });
  const auto r = test_support::run_program({test_support::vesk_binary(), "--continue", "carry on"},
                                           env(server), "", work_);
  ASSERT_EQ(r.status, 0) << r.err;
  ++counts.resumes;
  if (unfinished_start) {
    // The unfinished start-up is no session, and does not block the listing either.
    const auto listed = test_support::run_program({test_support::vesk_binary(), "--list-sessions"},
                                                  env(server), "", work_);
    EXPECT_EQ(listed.status, 0) << listed.err;
  }
  ASSERT_GE(server.request_count(), 1u);

  // The pairing: every call in the first request is answered by a tool message.
  const json first = server.request(0).body_json();
  std::set<std::string> answered;
  for (const auto& [id, content] : request_results(first)) answered.insert(id);
  for (const json& m : first["messages"]) {
    if (m.value("role", "") != "assistant" || !m.contains("tool_calls")) continue;
    for (const json& call : m["tool_calls"]) {
      EXPECT_TRUE(answered.count(call.value("id", ""))) << "unanswered call " << call.dump();
    }
  }
  EXPECT_NE(first["messages"].back().dump().find("carry on"), std::string::npos)
      << first["messages"].back().dump();

  // The resumed session is the killed one when that one had its record.
  const std::vector<fs::path> dirs = session_dirs(home_->path());
  std::vector<fs::path> with_record;
  for (const fs::path& d : dirs) {
    std::error_code ec;
    const auto bytes = fs::file_size(d / "conversation.jsonl", ec);
    if (fs::exists(d / "session.json") && !ec && bytes > 0) with_record.push_back(d);
  }
  ASSERT_EQ(with_record.size(), 1u);
  const fs::path dir = with_record[0];
  if (killed_dir) {
    EXPECT_EQ(dir, *killed_dir);
  }
  const std::map<std::string, std::string> after = snapshot(dir);
  if (!killed_dir) before.clear();

  // Journals: whole lines only, and every line whole at the kill kept byte for byte.
  for (std::string_view name : kJournals) {
    auto it = after.find(std::string(name));
    if (it == after.end()) continue;
    const std::string& now = it->second;
    EXPECT_EQ(whole_lines(now), now) << name << " ends in a cut line";
    parse_lines(now, std::string(name) + " after the resume");
    auto old = before.find(std::string(name));
    if (old != before.end()) {
      const std::string kept = whole_lines(old->second);
      EXPECT_TRUE(now.starts_with(kept)) << name << " lost lines that were whole at the kill";
    }
  }
  for (std::string_view name : kStateFiles) {
    auto it = after.find(std::string(name));
    if (it == after.end()) continue;
    EXPECT_TRUE(json::accept(it->second)) << name << " after the resume: " << it->second;
  }

  // The pairing on disk: every call in the conversation has its result there.
  const std::string conversation =
      after.count("conversation.jsonl") ? after.at("conversation.jsonl") : std::string();
  const auto kept_results = conversation_results(conversation);
  std::set<std::string> results_on_disk;
  for (const auto& [id, content] : kept_results) {
    results_on_disk.insert(id);
    if (content == session::kSyntheticToolResultText || content == session::kStartedToolResultText) {
      ++counts.synthetic_results;
    }
  }
  for (const std::string& id : conversation_calls(conversation)) {
    EXPECT_TRUE(results_on_disk.count(id)) << "no result on disk for call " << id;
  }

  // Every tool result the model was sent is in the conversation, in order.
  ASSERT_GE(kept_results.size(), sent_results.size());
  for (size_t i = 0; i < sent_results.size(); ++i) {
    EXPECT_EQ(kept_results[i].first, sent_results[i].first) << "result " << i;
    EXPECT_EQ(kept_results[i].second, sent_results[i].second) << "result " << i;
  }

  // At most one usage line per request.
  if (after.count("usage.jsonl")) {
    std::map<std::string, int> per_request;
    for (const json& u : parse_lines(after.at("usage.jsonl"), "usage.jsonl")) {
      EXPECT_EQ(++per_request[u.value("request_id", "")], 1) << u.dump();
    }
  }
}

TEST_F(CrashTest, KillAtAnyInstantThenContinueLosesNothing) {
  const auto started = Clock::now();
  // One uncut session: checks the script and measures how long a session lasts.
  fresh_home();
  int64_t session_us = 0;
  {
    ScriptedServer server;
    script_session(server);
    const auto t0 = Clock::now();
    const auto r = test_support::run_program({test_support::vesk_binary(), "do the work"},
                                             env(server), "", work_);
    session_us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(server.request_count(), kSessionRequests);
    ASSERT_EQ(test_support::read_file(work_ / "w.txt"), kNewWrite);
    ASSERT_EQ(test_support::read_file(work_ / "a.txt"), kNewEdit);
    const std::string results = server.request(kSessionRequests - 1).body_json().dump();
    ASSERT_NE(results.find("artifact://"), std::string::npos) << "the long output was not spilled";
  }

  // VESK_CRASH_SEED picks other instants when hunting for a fault.
  const char* seed_text = std::getenv("VESK_CRASH_SEED");
  const unsigned seed =
      seed_text ? static_cast<unsigned>(std::strtoul(seed_text, nullptr, 10)) : 46;
  std::mt19937 rng(seed);
  constexpr int kKills = 32;
  Counts counts;
  for (int i = 0; i < kKills && !HasFatalFailure(); ++i) {
    KillAt at = KillAt::AnyInstant;
    int64_t param = 0;
    switch (i % 4) {
      case 0:
        at = KillAt::StartUp;
        param = std::uniform_int_distribution<int64_t>(0, 4000)(rng);
        break;
      case 1:
        at = KillAt::AnyInstant;
        param = std::uniform_int_distribution<int64_t>(0, session_us)(rng);
        break;
      case 2:
        at = KillAt::AfterRequest;
        param = std::uniform_int_distribution<int64_t>(1, kSessionRequests)(rng);
        break;
      case 3:
        at = KillAt::InCommand;
        param = std::uniform_int_distribution<int64_t>(0, 250000)(rng);
        break;
    }
    SCOPED_TRACE(fmt::format("kill {} (mode {}, parameter {})", i, i % 4, param));
    const std::string_view tear = i % 2 == 1 ? kJournals[(i / 2) % 3] : std::string_view();
    kill_and_resume(at, param, tear, counts);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::printf(
      "crash loop (seed %u, uncut session %.0f ms): %d kills (%d had already exited), %d resumes, "
      "%.1f s\n"
      "  start-up directories without session.json: %d\n"
      "  torn journal tails: %d at the kill, %d added by the test\n"
      "  synthetic results for unanswered calls: %d\n"
      "  kills while a command ran: %d\n"
      "  w.txt old/new: %d/%d, a.txt old/new: %d/%d, temporaries left beside them: %d\n",
      seed, session_us / 1000.0, counts.kills, counts.exited_before_kill, counts.resumes, seconds,
      counts.startup_dirs, counts.torn_lines, counts.torn_added, counts.synthetic_results,
      counts.in_command, counts.write_old, counts.write_new, counts.edit_old, counts.edit_new,
      counts.stray_temporaries);
  EXPECT_GE(counts.resumes, 1);
}

// Some servers number the calls of every answer from "call_0". A call killed while it
// runs is answered on the resume although an earlier call of its id was answered, so the
// request the resume sends answers each call once; as its answer was recorded as run, it
// is said to have started (its effects may stay), not to have never run.
TEST_F(CrashTest, ACallKilledWhileItRunsIsAnsweredThoughAnEarlierCallHadItsId) {
  fresh_home();
  ScriptedServer server;
  server.reply(Reply::sse()
                   .tool_call(0, "call_0", "Bash", R"({"command":"echo first result"})")
                   .finish("tool_calls")
                   .done());
  server.reply(Reply::answer("First done."));
  server.reply(Reply::sse()
                   .tool_call(0, "call_0", "Bash",
                              R"({"command":"echo running > cmd.flag; sleep 60"})")
                   .finish("tool_calls")
                   .done());
  server.reply(Reply::answer("Went on."));
  const auto first =
      test_support::run_program({test_support::vesk_binary(), "first"}, env(server), "", work_);
  ASSERT_EQ(first.status, 0) << first.err;
  const pid_t pid = spawn_vesk({"--continue", "second"}, env(server), work_, logs_);
  ASSERT_GT(pid, 0);
  const std::optional<int> ended = wait_until_or_ended(
      pid, "the command to start", [&] { return fs::exists(work_ / "cmd.flag"); });
  if (!ended) {
    base::send_signal(pid, SIGKILL);
    test_support::wait_for_child(pid, "the killed program");
  }
  ASSERT_FALSE(ended) << "the run ended before its command was killed";
  const auto resumed = test_support::run_program(
      {test_support::vesk_binary(), "--continue", "go on"}, env(server), "", work_);
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  ASSERT_EQ(server.request_count(), 4u);
  const json body = server.request(3).body_json();
  size_t calls = 0;
  for (const json& m : body["messages"]) {
    if (m.value("role", "") == "assistant" && m.contains("tool_calls")) {
      calls += m["tool_calls"].size();
    }
  }
  const auto results = request_results(body);
  EXPECT_EQ(calls, 2u);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].first, "call_0");
  EXPECT_NE(results[0].second.find("first result"), std::string::npos) << results[0].second;
  EXPECT_EQ(results[1].first, "call_0");
  EXPECT_NE(results[1].second.find(session::kStartedToolResultText), std::string::npos)
      << results[1].second;
}

// Starts killed at instants spread over their start-up (0 to 120 ms after they began,
// and the moment their session directory appears) leave sessions in which no message
// was stored. None of them is titled after the prompt it never stored, and a listing
// clears every one of them, hidden ones of an unfinished making too: what is left are
// the sessions with a message.
TEST_F(CrashTest, StartUpsKilledBeforeTheirFirstMessageAreClearedByAListing) {
  fresh_home();
  ScriptedServer server;
  // A run that gets as far as its request waits there until it is killed.
  auto gate = std::make_shared<testing::Gate>();
  server.set_fallback([gate](const testing::RecordedRequest&) {
    return Reply::sse().wait_for(gate).text("ok").finish("stop").done();
  });
  const char* seed_text = std::getenv("VESK_CRASH_SEED");
  const unsigned seed =
      seed_text ? static_cast<unsigned>(std::strtoul(seed_text, nullptr, 10)) : 77;
  std::mt19937 rng(seed);
  const std::string prompt = "a task that was never stored";
  constexpr int kStarts = 30;
  for (int i = 0; i < kStarts && !HasFatalFailure(); ++i) {
    const pid_t pid = spawn_vesk({prompt}, env(server), work_, logs_);
    ASSERT_GT(pid, 0);
    std::optional<int> ended;
    if (i % 3 == 0) {
      const size_t before = session_dirs(home_->path()).size();
      ended = wait_until_or_ended(pid, "its session directory", [&] {
        return session_dirs(home_->path()).size() > before;
      });
    } else {
      std::this_thread::sleep_for(
          std::chrono::microseconds(std::uniform_int_distribution<int64_t>(0, 120'000)(rng)));
    }
    if (!ended) {
      base::send_signal(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }
  gate->open();

  const auto stored = [](const fs::path& dir) {
    std::error_code ec;
    return fs::file_size(dir / "conversation.jsonl", ec) > 0 && !ec;
  };
  int unstored = 0;
  std::vector<fs::path> with_message;
  for (const fs::path& dir : session_dirs(home_->path())) {
    if (stored(dir)) {
      with_message.push_back(dir);
      continue;
    }
    ++unstored;
    EXPECT_EQ(test_support::read_file(dir / "session.json").find(prompt), std::string::npos)
        << dir;
  }
  std::printf("start-up kills (seed %u): %d starts, %d sessions without a message, %zu with one\n",
              seed, kStarts, unstored, with_message.size());
  ASSERT_GE(unstored, 1) << "no start was cut off between its session's making and its message";

  const auto listed = test_support::run_program(
      {test_support::vesk_binary(), "--list-sessions"}, env(server), "", work_);
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(session_dirs(home_->path()), with_message);
  // Hidden ones too: nothing but the sessions with a message is left.
  for (const auto& key : fs::directory_iterator(home_->path() / ".vesk" / "projects")) {
    for (const auto& dir : fs::directory_iterator(key.path())) {
      EXPECT_TRUE(stored(dir.path())) << dir.path();
    }
  }
}

}  // namespace
}  // namespace vesk
