// Kills the built program with SIGKILL while it confirms and while it clears a plan, at
// each change of the plan files and of their journal (watched with inotify), then
// resumes with --continue and checks that the plan files and the conversation tell the
// same story: a confirm or clear is either wholly done (files changed, its result and
// its transition message in the conversation, once) or wholly undone (files as before,
// no result of its own and no transition), and the journal is empty.

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/send_signal.h"
#include "tests/e2e/command_runs.h"
#include "tests/support/files.h"
#include "tests/support/run_program.h"
#include "tests/support/wait_bound.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"

namespace vesk {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using testing::Reply;
using testing::ScriptedServer;
namespace fs = std::filesystem;

const std::string kPlan = "# Plan\n\n1. Read the parser.\n2. Fix the off-by-one.\n";
constexpr std::string_view kConfirmed = "<plan-transition state=\"confirmed\">";
constexpr std::string_view kCleared = "<plan-transition state=\"cleared\">";

// Every string inside `v`, one after another.
void collect_text(const json& v, std::string& out) {
  if (v.is_string()) {
    out += v.get<std::string>();
    out += '\n';
  } else if (v.is_structured()) {
    for (const json& item : v) collect_text(item, out);
  }
}

// What the conversation says about the plan.
struct Story {
  std::map<std::string, std::string> results;  // tool_use_id -> the result's text
  std::vector<std::string> calls;              // tool_use ids in order
  int confirmed_transitions = 0;
  int cleared_transitions = 0;
};

Story read_story(const std::string& conversation) {
  Story story;
  std::istringstream in(conversation);
  for (std::string line; std::getline(in, line);) {
    const json m = json::parse(line, nullptr, /*allow_exceptions=*/false);
    EXPECT_FALSE(m.is_discarded()) << "a conversation line is not JSON: " << line.substr(0, 200);
    if (!m.is_object() || !m.contains("content")) continue;
    std::string text;
    collect_text(m["content"], text);
    if (text.find(kConfirmed) != std::string::npos) ++story.confirmed_transitions;
    if (text.find(kCleared) != std::string::npos) ++story.cleared_transitions;
    if (!m["content"].is_array()) continue;
    for (const json& b : m["content"]) {
      if (b.value("type", "") == "tool_use") story.calls.push_back(b.value("id", ""));
      if (b.value("type", "") != "tool_result") continue;
      std::string result;
      collect_text(b.value("content", json()), result);
      story.results[b.value("tool_use_id", "")] = result;
    }
  }
  return story;
}

// The changes of the plan files and of the journal in the session directory, as inotify
// reports them: "plan.md+" (moved into place), "plan.md-" (removed), "journal" (the
// journal replaced). The kernel merges an event into the same one still unread before
// it, so on a loaded machine two journal replacements in a row may show as one: the
// watch tells the order of the changes and where to kill, never how many there were.
class PlanWatch {
 public:
  explicit PlanWatch(const fs::path& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_GE(::inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO | IN_DELETE), 0);
  }
  ~PlanWatch() { ::close(fd_); }
  PlanWatch(const PlanWatch&) = delete;
  PlanWatch& operator=(const PlanWatch&) = delete;

  // Waits up to `wait` for changes; returns those that came (none on time-out).
  std::vector<std::string> next(std::chrono::milliseconds wait) {
    std::vector<std::string> out;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return out;
    alignas(inotify_event) char buf[4096];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      const std::string name = e->len ? e->name : "";
      if (name == "plan.md") out.push_back((e->mask & IN_DELETE) ? "plan.md-" : "plan.md+");
      if (name == "plan-transaction.json" && (e->mask & IN_MOVED_TO)) out.push_back("journal");
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
    return out;
  }

 private:
  int fd_;
};

// What one run saw.
struct RunRecord {
  std::vector<std::string> changes;  // the plan changes seen before the kill (all, uncut)
  bool killed = false;
  std::string journal_at_kill;  // "", "started" or "bound" (the last entry's phase)
};

class PlanKillTest : public ::testing::Test {
 protected:
  void SetUp() override { fresh_tree(); }
  void fresh_tree() {
    root_.emplace("vesk-e2e-plan-kill");
    const fs::path root = fs::canonical(root_->path());
    home_ = root / "home";
    vesk_home_ = root / "vesk";
    work_ = root / "work";
    logs_ = root / "logs";
    for (const fs::path& d : {home_, vesk_home_, work_, logs_}) fs::create_directories(d);
  }

  std::map<std::string, std::string> env(const ScriptedServer& server) const {
    return {{"HOME", home_.string()},
            {"VESK_HOME", vesk_home_.string()},
            {"DEEPSEEK_API_KEY", "test-key"},
            {"DEEPSEEK_BASE_URL", server.base_url()}};
  }

  // The one session directory (the one holding session.json).
  std::optional<fs::path> session_dir() const {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(vesk_home_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().filename() == "session.json") return it->path().parent_path();
    }
    return std::nullopt;
  }

  // A session that drafts, confirms and clears a plan; killed at the `kill_at`-th plan
  // change (counted from 1; 0: not killed), `offset` after it.
  RunRecord run(size_t kill_at, std::chrono::microseconds offset);

  // Resumes the session and checks what it holds; returns the files' state:
  // "draft", "confirmed" or "cleared".
  std::string resume_and_check();

  std::optional<test_support::TempDir> root_;
  fs::path home_, vesk_home_, work_, logs_;
};

RunRecord PlanKillTest::run(size_t kill_at, std::chrono::microseconds offset) {
  RunRecord record;
  ScriptedServer server;
  auto go = std::make_shared<testing::Gate>();
  server.reply(Reply::sse()
                   .tool_call(0, "call_draft", "PlanDraft", json{{"content", kPlan}}.dump())
                   .finish("tool_calls")
                   .done());
  // Held until the test watches the session directory.
  server.reply(Reply::sse()
                   .wait_for(go)
                   .tool_call(0, "call_confirm", "PlanConfirm", "{}")
                   .finish("tool_calls")
                   .done());
  server.reply(
      Reply::sse().tool_call(0, "call_clear", "PlanClear", "{}").finish("tool_calls").done());
  server.reply(Reply::answer("The plan is done."));

  test_support::SpawnedProgram program({test_support::vesk_binary(), "plan the fix"}, env(server),
                                       work_, logs_);
  EXPECT_TRUE(server.wait_for_requests(2, test_support::kWaitBound));
  const std::optional<fs::path> dir = session_dir();
  EXPECT_TRUE(dir);
  if (!dir) return record;
  PlanWatch watch(*dir);
  go->open();

  const auto deadline = Clock::now() + test_support::kWaitBound;
  while (!record.killed && Clock::now() < deadline) {
    // Whether it has ended (left to be reaped below), asked before the changes are read:
    // once it has, every change it made is already queued, and the loop ends when they
    // are all read.
    siginfo_t info{};
    const bool exited = ::waitid(P_PID, static_cast<id_t>(program.pid()), &info,
                                 WEXITED | WNOHANG | WNOWAIT) == 0 &&
                        info.si_pid != 0;
    std::vector<std::string> changes =
        watch.next(exited ? std::chrono::milliseconds(0) : std::chrono::milliseconds(50));
    if (exited && changes.empty()) break;
    for (std::string& change : changes) {
      record.changes.push_back(std::move(change));
      if (record.changes.size() == kill_at) {
        if (offset.count() > 0) std::this_thread::sleep_for(offset);
        base::send_signal(program.pid(), SIGKILL);
        record.killed = true;
        break;
      }
    }
  }
  const int status = program.wait();
  // A run may end before the change it was to be killed at is seen: on a loaded machine
  // the watch has been seen to miss the last change. It then ended on its own, whole,
  // and the resume checks it like the others.
  if (!record.killed) {
    EXPECT_EQ(status, 0) << program.err();
  }
  // The journal as the kill left it.
  const std::string journal = test_support::read_file(*dir / "plan-transaction.json");
  const json j = json::parse(journal, nullptr, false);
  if (j.is_object() && j.contains("transactions") && !j["transactions"].empty()) {
    record.journal_at_kill = j["transactions"].back().value("phase", "");
  }
  return record;
}

std::string PlanKillTest::resume_and_check() {
  ScriptedServer server;
  server.set_fallback([](const testing::RecordedRequest&) { return Reply::answer("Resumed."); });
  const auto r = test_support::run_program({test_support::vesk_binary(), "--continue", "carry on"},
                                           env(server), "", work_);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::optional<fs::path> dir = session_dir();
  if (!dir) {
    ADD_FAILURE() << "no session directory";
    return "";
  }
  const Story story = read_story(test_support::read_file(*dir / "conversation.jsonl"));

  // Every call is answered.
  for (const std::string& id : story.calls) {
    EXPECT_TRUE(story.results.count(id)) << "no result for call " << id;
  }
  const auto succeeded = [&](const std::string& id, std::string_view text) {
    auto it = story.results.find(id);
    return it != story.results.end() && it->second.starts_with(text);
  };
  const bool confirmed = succeeded("call_confirm", "Plan confirmed and locked in.");
  const bool cleared = succeeded("call_clear", "Plan cleared.");
  EXPECT_TRUE(succeeded("call_draft", "Plan draft saved."));
  EXPECT_TRUE(confirmed || !cleared) << "a clear succeeded without a confirm";

  // Each operation's transition is there exactly when its result reports success.
  EXPECT_EQ(story.confirmed_transitions, confirmed ? 1 : 0);
  EXPECT_EQ(story.cleared_transitions, cleared ? 1 : 0);

  // The files agree with the conversation, and nothing is left journaled.
  const fs::path plan = *dir / "plan.md";
  const fs::path draft = *dir / "plan.draft";
  if (cleared) {
    EXPECT_FALSE(fs::exists(plan));
    EXPECT_FALSE(fs::exists(draft));
  } else if (confirmed) {
    EXPECT_TRUE(fs::exists(plan) && test_support::read_file(plan) == kPlan);
    EXPECT_FALSE(fs::exists(draft));
  } else {
    EXPECT_FALSE(fs::exists(plan));
    EXPECT_TRUE(fs::exists(draft) && test_support::read_file(draft) == kPlan);
  }
  const fs::path journal = *dir / "plan-transaction.json";
  if (fs::exists(journal)) {
    const json j = json::parse(test_support::read_file(journal), nullptr, false);
    EXPECT_TRUE(j.is_object() && j.value("transactions", json::array()).empty())
        << test_support::read_file(journal);
  }
  return cleared ? "cleared" : confirmed ? "confirmed" : "draft";
}

TEST_F(PlanKillTest, KilledWhileConfirmingOrClearingAPlanThenContinueAgrees) {
  // One uncut session: the plan changes it makes, and the state it ends in.
  // Confirm: journal started, plan.md in place, bound, finished; clear: the same with
  // plan.md removed.
  const std::vector<std::string> changes = {"journal", "plan.md+", "journal", "journal",
                                            "journal", "plan.md-", "journal", "journal"};
  const RunRecord uncut = run(0, {});
  ASSERT_FALSE(HasFailure());
  // The watch may see a run of equal changes as one (see PlanWatch): the order is
  // compared with each run of them taken once; what the session went through is what
  // its own records show after the resume.
  const auto distinct = [](std::vector<std::string> seen) {
    seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
    return seen;
  };
  const std::vector<std::string> seen = distinct(uncut.changes);
  const std::vector<std::string> expected = distinct(changes);
  ASSERT_LE(seen.size(), expected.size()) << fmt::format("{}", fmt::join(uncut.changes, " "));
  EXPECT_TRUE(std::equal(seen.begin(), seen.end(), expected.begin()))
      << fmt::format("{}", fmt::join(uncut.changes, " "));
  EXPECT_EQ(resume_and_check(), "cleared");

  // Each change, at once and a moment later (the instants spread by a fixed seed).
  std::mt19937 rng(7);
  std::map<std::string, int> journal_at_kill, after_resume;
  for (int round = 0; round < 2 && !HasFatalFailure(); ++round) {
    for (size_t k = 1; k <= changes.size() && !HasFatalFailure(); ++k) {
      const std::chrono::microseconds offset(
          round == 0 ? 0 : std::uniform_int_distribution<int64_t>(0, 3000)(rng));
      SCOPED_TRACE(fmt::format("kill at change {} seen ({}, or a later one) after {} us", k,
                               changes[k - 1], offset.count()));
      fresh_tree();
      const RunRecord killed = run(k, offset);
      ++journal_at_kill[!killed.killed                    ? "not killed"
                        : killed.journal_at_kill.empty() ? "empty"
                                                          : killed.journal_at_kill];
      ++after_resume[resume_and_check()];
    }
  }
  std::printf("plan kills: journal at the kill:");
  for (const auto& [phase, n] : journal_at_kill) std::printf(" %s %d", phase.c_str(), n);
  std::printf("; after the resume:");
  for (const auto& [state, n] : after_resume) std::printf(" %s %d", state.c_str(), n);
  std::printf("\n");
}

}  // namespace
}  // namespace vesk
