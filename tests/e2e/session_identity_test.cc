// Which session a run opens when names and ids are not unique on disk, or not there:
// two runs that name one new session at the same moment, a copy of a session directory
// left beside it, two sessions that carry one alias, and a name this directory has no
// session of.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/command_runs.h"
#include "tests/support/files.h"
#include "tests/support/run_program.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::read_file;
using test_support::run_program;
using test_support::SpawnedProgram;
using test_support::write_file;
using testing::Reply;

// Whether the child `pid` has ended (and waits to be reaped): its state is "Z".
bool has_ended(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close == std::string::npos || (close + 2 < stat.size() && stat[close + 2] == 'Z');
}

class SessionIdentityTest : public test_support::CommandRunTest {
 protected:
  test_support::ProgramResult run(const std::vector<std::string>& args,
                                  const fs::path& cwd = {}) {
    return run_program(vesk_argv(args), env(), "", cwd.empty() ? work_ : cwd);
  }

  void answer_everything() {
    server_.set_fallback([](const testing::RecordedRequest&) { return Reply::answer("ok"); });
  }

  // The session directories of the project, each with its session.json.
  std::map<fs::path, json> sessions() const {
    std::map<fs::path, json> out;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(vesk_home_ / ".vesk" / "projects", ec)) {
      if (e.path().filename() == "session.json") {
        out[e.path().parent_path()] = json::parse(read_file(e.path()));
      }
    }
    return out;
  }

  // The one session directory whose session.json carries `alias`.
  fs::path session_named(const std::string& alias) const {
    std::vector<fs::path> found;
    for (const auto& [dir, meta] : sessions()) {
      if (meta.value("alias", "") == alias) found.push_back(dir);
    }
    EXPECT_EQ(found.size(), 1u) << alias;
    return found.empty() ? fs::path() : found[0];
  }
};

TEST_F(SessionIdentityTest, TwoRunsNamingOneNewSessionAtOnceMakeOneSession) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const std::string name = "mytask" + std::to_string(round);
    // Every answer is held until both runs have really started: each has asked the
    // model (two sessions were made), or one of them has ended (it was turned away).
    auto gate = std::make_shared<testing::Gate>();
    server_.set_fallback([gate](const testing::RecordedRequest&) {
      return Reply::sse().wait_for(gate).text("ok").finish("stop").usage(10, 5).done();
    });
    const size_t asked = server_.request_count();
    std::vector<fs::path> outputs;
    for (const char* who : {"a", "b"}) {
      outputs.push_back(root_.path() / ("out-" + std::to_string(round) + who));
      fs::create_directories(outputs.back());
    }
    SpawnedProgram a(vesk_argv({"--session", name, "hi 0"}), env(), work_, outputs[0]);
    SpawnedProgram b(vesk_argv({"--session", name, "hi 1"}), env(), work_, outputs[1]);
    const auto started = std::chrono::steady_clock::now();
    while (server_.request_count() < asked + 2 && !has_ended(a.pid()) && !has_ended(b.pid())) {
      ASSERT_LT(std::chrono::steady_clock::now() - started, 120s);
      std::this_thread::sleep_for(10ms);
    }
    gate->open();
    const int status[] = {a.wait(), b.wait()};
    const std::string err[] = {a.err(), b.err()};

    // One session carries the name; each run either had its turn in it or was turned
    // away, saying that the session is in use.
    const fs::path dir = session_named(name);
    ASSERT_FALSE(dir.empty());
    const std::string conversation = read_file(dir / "conversation.jsonl");
    int ran = 0;
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(err[i]);
      if (status[i] == 0) {
        ++ran;
        EXPECT_NE(conversation.find("hi " + std::to_string(i)), std::string::npos);
      } else {
        EXPECT_EQ(status[i], 1);
        EXPECT_NE(err[i].find("is in use by another vesk"), std::string::npos);
      }
    }
    EXPECT_GE(ran, 1);
  }
  // Nothing is left of the creation lock.
  for (const auto& e : fs::recursive_directory_iterator(vesk_home_ / ".vesk")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".name-")) << e.path();
  }
}

TEST_F(SessionIdentityTest, ACopyOrATwiceUsedNameStopsOnlyTheReferencesToIt) {
  answer_everything();
  ASSERT_EQ(run({"--session", "other", "first"}).status, 0);
  ASSERT_EQ(run({"--session", "mytask", "second"}).status, 0);
  const fs::path other = session_named("other");
  const fs::path mine = session_named("mytask");
  const std::string mine_id = mine.filename().string();

  // A backup left beside the session: the same session.json, another directory name.
  const fs::path copy = mine.parent_path() / (mine_id + ".snap");
  fs::copy(mine, copy, fs::copy_options::recursive);
  fs::remove(copy / "session.lock");
  const std::string copied = read_file(copy / "conversation.jsonl");
  const std::string warning = "skipping " + copy.string() + ": a copy of session " + mine_id;

  auto listed = run({"--list-sessions"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("mytask"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("other"), std::string::npos) << listed.out;
  EXPECT_NE(listed.err.find(warning), std::string::npos) << listed.err;

  // --continue takes the session, not its copy, and says which copy it passed by.
  auto resumed = run({"--continue", "third"});
  EXPECT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_NE(resumed.err.find(warning), std::string::npos) << resumed.err;
  EXPECT_NE(read_file(mine / "conversation.jsonl").find("third"), std::string::npos);
  EXPECT_EQ(read_file(copy / "conversation.jsonl"), copied);
  for (const std::string& ref : {std::string("other"), mine_id, std::string("mytask")}) {
    auto r = run({"--session", ref, "by " + ref});
    EXPECT_EQ(r.status, 0) << ref << ": " << r.err;
  }
  EXPECT_NE(read_file(mine / "conversation.jsonl").find("by " + mine_id), std::string::npos);

  // A second session under the name "mytask" (as two runs that both made one would
  // leave): only that name is ambiguous.
  json meta = json::parse(read_file(other / "session.json"));
  meta["alias"] = "mytask";
  write_file(other / "session.json", meta.dump(2) + "\n");
  auto by_name = run({"--session", "mytask", "fourth"});
  EXPECT_EQ(by_name.status, 1);
  EXPECT_NE(by_name.err.find("session alias 'mytask' is ambiguous: "), std::string::npos)
      << by_name.err;
  EXPECT_EQ(run({"--list-sessions"}).status, 0);
  EXPECT_EQ(run({"--continue", "fifth"}).status, 0);
  auto by_id = run({"--session", mine_id, "sixth"});
  EXPECT_EQ(by_id.status, 0) << by_id.err;
  EXPECT_NE(read_file(mine / "conversation.jsonl").find("sixth"), std::string::npos);
}

TEST_F(SessionIdentityTest, ANameWithoutASessionHereIsSaidBeforeTheTurn) {
  const std::string notice = "no session 'feature' in this directory; starting a new one";
  auto gate = std::make_shared<testing::Gate>();
  server_.reply(Reply::sse().wait_for(gate).text("ok").finish("stop").done());
  const fs::path out = root_.path() / "out";
  fs::create_directories(out);
  {
    SpawnedProgram first(vesk_argv({"--session", "feature", "hi"}), env(), work_, out);
    ASSERT_TRUE(gate->wait_reached(120s));  // the turn has begun and waits for its answer
    EXPECT_NE(first.err().find(notice), std::string::npos) << first.err();
    gate->open();
    EXPECT_EQ(first.wait(), 0) << first.err();
  }

  answer_everything();
  auto again = run({"--session", "feature", "again"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err.find("no session"), std::string::npos) << again.err;

  // The same name one directory away (a resume hint pasted in a subdirectory).
  fs::create_directories(work_ / "src");
  auto elsewhere = run({"--session", "feature", "hi"}, work_ / "src");
  EXPECT_EQ(elsewhere.status, 0) << elsewhere.err;
  EXPECT_NE(elsewhere.err.find(notice), std::string::npos) << elsewhere.err;
}

// A session another run holds: the message says so, and what to do.
TEST_F(SessionIdentityTest, ASessionInUseIsSaidToBeAnotherVesksWithWhatToDo) {
  answer_everything();
  ASSERT_EQ(run({"--session", "busy", "first"}).status, 0);
  const fs::path dir = session_named("busy");
  // Held as a running vesk holds it.
  const int fd = ::open((dir / "session.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  auto refused = run({"--session", "busy", "second"});
  ::close(fd);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("session " + dir.filename().string() + " is in use by another vesk ("),
            std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("is locked); end that vesk first, or leave out --continue and "
                             "--session to start a new session\n"),
            std::string::npos)
      << refused.err;
}

// What a start-up cut off before its first message left (an empty directory, one
// holding only a temporary of its session.json, a session.json and nothing stored, a
// hidden directory of an unfinished making) is neither taken by --continue nor listed,
// and is cleared; a session without a message that a run holds is kept. --continue that
// finds no session says so, as a name that finds none does.
TEST_F(SessionIdentityTest, ContinueTakesOnlyASessionWithMessagesAndSaysWhenThereIsNone) {
  answer_everything();
  ASSERT_EQ(run({"--session", "mine", "the real task"}).status, 0);
  const fs::path mine = session_named("mine");
  const fs::path project = mine.parent_path();

  const fs::path empty = project / "29991231T000000-empty";
  const fs::path temporary = project / "29991231T000000-temporary";
  const fs::path unstarted = project / "29991231T000000-unstarted";
  const fs::path unfinished = project / ".new-session-29991231T000000-1-0";
  fs::create_directories(empty);
  write_file(temporary / ".session.json.tmp-4242-0", "{");
  json record = json::parse(read_file(mine / "session.json"));
  record["id"] = unstarted.filename().string();
  record.erase("alias");
  record.erase("title");
  record.erase("first_prompt");
  const fs::path held = project / "29991231T000000-held";
  write_file(unstarted / "session.json", record.dump(2) + "\n");
  write_file(unstarted / "conversation.jsonl", "");
  write_file(unstarted / "events.jsonl", "{}\n");
  write_file(unstarted / "artifacts" / "index.jsonl", "");
  write_file(unfinished / "session.json", record.dump(2) + "\n");
  write_file(unfinished / "session.lock", "");
  record["id"] = held.filename().string();
  write_file(held / "session.json", record.dump(2) + "\n");
  // Held as a running vesk that has not stored its first message holds it.
  const int fd = ::open((held / "session.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);

  auto listed = run({"--list-sessions"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find(mine.filename().string()), std::string::npos) << listed.out;
  EXPECT_EQ(listed.out.find("29991231"), std::string::npos) << listed.out;
  for (const fs::path& gone : {empty, temporary, unfinished, unstarted}) {
    EXPECT_FALSE(fs::exists(gone)) << gone;
  }
  EXPECT_TRUE(fs::exists(held / "session.json"));

  fs::create_directories(empty);
  // Cleared by --continue's own look too.
  record["id"] = unstarted.filename().string();
  write_file(unstarted / "session.json", record.dump(2) + "\n");
  auto resumed = run({"--continue", "next step"});
  EXPECT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_EQ(resumed.err.find("no session"), std::string::npos) << resumed.err;
  EXPECT_NE(read_file(mine / "conversation.jsonl").find("next step"), std::string::npos);
  EXPECT_FALSE(fs::exists(empty));
  EXPECT_FALSE(fs::exists(unstarted));
  EXPECT_TRUE(fs::exists(held / "session.json"));
  ::close(fd);
  // Let go of, it goes at the next listing.
  EXPECT_EQ(run({"--list-sessions"}).status, 0);
  EXPECT_FALSE(fs::exists(held));
  // Nothing is left beside them under a hidden name.
  for (const auto& e : fs::directory_iterator(project)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
  }

  // The resume hint pasted one directory away.
  fs::create_directories(work_ / "src");
  auto elsewhere = run({"--continue", "hi"}, work_ / "src");
  EXPECT_EQ(elsewhere.status, 0) << elsewhere.err;
  EXPECT_NE(elsewhere.err.find("[vesk] Warning: no session to continue in this directory; "
                               "starting a new one\n"),
            std::string::npos)
      << elsewhere.err;
}

// The resume hint pasted whole after the program's name ("--session ID  or
// --continue"): refused, naming both options, before anything is asked of the server
// or stored.
TEST_F(SessionIdentityTest, SessionAndContinueTogetherAreRefusedNamingBoth) {
  answer_everything();
  ASSERT_EQ(run({"--session", "mine", "first"}).status, 0);
  const fs::path mine = session_named("mine");
  const std::string conversation = read_file(mine / "conversation.jsonl");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--session", "mine", "or", "--continue"},
        std::vector<std::string>{"--continue", "--session=mine", "next"}}) {
    auto pasted = run(args);
    EXPECT_NE(pasted.status, 0);
    EXPECT_EQ(pasted.err,
              "Error: --session and --continue cannot be used together: --session opens the "
              "session it names, --continue the most recent one; give one of them\n");
  }
  EXPECT_EQ(server_.request_count(), 1u);
  EXPECT_EQ(read_file(mine / "conversation.jsonl"), conversation);
  EXPECT_EQ(sessions().size(), 1u);
}

}  // namespace
}  // namespace vesk
