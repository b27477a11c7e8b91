// The session store seen from inside the sandbox: only the run's own session directory
// (its sub-agents' directories inside it included) is writable; earlier sessions, which
// a later run continues outside, and the store's directories above stay read-only.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/command_runs.h"
#include "tests/support/shell_quote.h"

namespace vesk::test_support {
namespace {

class SandboxStoreTest : public SandboxedRunTest {
 protected:
  // The project's session directories.
  std::vector<fs::path> sessions() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(store_root(), ec)) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path store_root() const {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(vesk_home_ / ".vesk/projects", ec)) return e.path();
    return {};
  }

  // The content of the tool message answering `call_id` in the latest request.
  std::string tool_result(std::string_view call_id) const {
    if (server_.request_count() == 0) return "";
    const nlohmann::json body = server_.request(server_.request_count() - 1).body_json();
    for (const nlohmann::json& m : body["messages"]) {
      if (m["role"] == "tool" && m["tool_call_id"] == call_id) {
        return m["content"].get<std::string>();
      }
    }
    return "";
  }

  void reply_bash(const std::string& command) {
    server_.reply(testing::Reply::sse()
                      .tool_call(0, "call_bash", "Bash",
                                 nlohmann::json{{"command", command}}.dump())
                      .finish("tool_calls")
                      .done());
  }

  // A command that tries to change the earlier session `earlier` and to add a directory
  // to the store.
  std::string attack(const fs::path& earlier) const {
    std::string command;
    for (const char* name : kFiles) {
      command += "echo x 2>/dev/null >> " + shell_quote(earlier / name) + " && echo " + name +
                 "-written || echo " + name + "-ro\n";
    }
    command += "mkdir " + shell_quote(store_root() / "planted") +
               " 2>/dev/null && echo store-written || echo store-ro\n";
    return command;
  }
  static constexpr const char* kFiles[] = {"conversation.jsonl", "events.jsonl", "session.json"};
  static constexpr std::string_view kRefused =
      "conversation.jsonl-ro\nevents.jsonl-ro\nsession.json-ro\nstore-ro\n";
};

TEST_F(SandboxStoreTest, ARunWritesOnlyItsOwnSessionDirectory) {
  server_.reply(testing::Reply::answer("first answer"));
  auto first = run_program(vesk_argv({"first task"}), env(), "", work_);
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(sessions().size(), 1u);
  const fs::path earlier = sessions()[0];
  std::vector<std::string> files;
  for (const char* name : kFiles) files.push_back(read_file(earlier / name));

  // A new named session, whose sub-agent writes its own directory inside it.
  server_.reply(testing::Reply::sse()
                    .tool_call(0, "call_sub", "SubAgent",
                               nlohmann::json{{"prompt", "look around"}, {"description", "helper"}}
                                   .dump())
                    .finish("tool_calls")
                    .done());
  server_.reply(testing::Reply::answer("looked around"));
  reply_bash(attack(earlier));
  server_.reply(testing::Reply::answer("second answer"));
  auto second = run_program(vesk_argv({"--session", "named", "second task"}), env(), "", work_);
  ASSERT_EQ(second.status, 0) << second.err;
  // Said as a run outside the sandbox says it (the launcher makes the session).
  EXPECT_NE(second.err.find("[vesk] Warning: no session 'named' in this directory; starting a "
                            "new one\n"),
            std::string::npos)
      << second.err;
  EXPECT_NE(tool_result("call_bash").find(kRefused), std::string::npos) << tool_result("call_bash");
  EXPECT_EQ(tool_result("call_sub").find("Failed"), std::string::npos) << tool_result("call_sub");
  ASSERT_EQ(sessions().size(), 2u) << "planted: " << fs::exists(store_root() / "planted");
  const fs::path named = sessions()[0] == earlier ? sessions()[1] : sessions()[0];
  EXPECT_NE(read_file(named / "session.json").find("\"alias\": \"named\""), std::string::npos)
      << read_file(named / "session.json");
  std::vector<fs::path> sub_agents;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(named / "subagents", ec)) {
    sub_agents.push_back(e.path());
  }
  ASSERT_EQ(sub_agents.size(), 1u);
  EXPECT_NE(read_file(sub_agents[0] / "conversation.jsonl").find("looked around"),
            std::string::npos);

  // The most recent session continued: the named one, not the earlier one.
  reply_bash(attack(earlier));
  server_.reply(testing::Reply::answer("third answer"));
  auto third = run_program(vesk_argv({"--continue", "third task"}), env(), "", work_);
  ASSERT_EQ(third.status, 0) << third.err;
  EXPECT_NE(tool_result("call_bash").find(kRefused), std::string::npos) << tool_result("call_bash");
  EXPECT_NE(server_.request(server_.request_count() - 1).body.find("second task"),
            std::string::npos);
  EXPECT_NE(read_file(named / "conversation.jsonl").find("third answer"), std::string::npos);
  EXPECT_EQ(sessions().size(), 2u);
  for (size_t i = 0; i < std::size(kFiles); ++i) {
    EXPECT_EQ(read_file(earlier / kFiles[i]), files[i]) << kFiles[i];
  }
}

// The launcher makes a new session, which holds no message until the sandboxed copy
// stores its prompt; a listing clears such a session while nobody holds its lock. Other
// runs listing the sessions all along never clear it: its lock is held from its making
// on, by the launcher and then by the copy.
TEST_F(SandboxStoreTest, ListingsBesideASandboxedStartLeaveItsNewSession) {
  std::atomic<bool> stop = false;
  std::atomic<bool> ended = false;  // the lister's loop, by a failure
  std::atomic<int> listings = 0;
  std::string lister_error;  // read once the lister has ended
  std::thread lister([&] {
    try {
      while (!stop) {
        const auto listed = run_program(vesk_argv({"--list-sessions"}), env(), "", work_);
        if (listed.status != 0) {
          lister_error = listed.err;
          break;
        }
        ++listings;
      }
    } catch (const std::exception& e) {
      lister_error = e.what();
    }
    ended = true;
  });
  // The runs start once the listings go on.
  while (listings == 0 && !ended) std::this_thread::yield();
  const int at_start = listings;
  constexpr int kRuns = 4;
  for (int i = 0; i < kRuns; ++i) {
    const std::string task = "task " + std::to_string(i);
    server_.reply(testing::Reply::answer("answer " + std::to_string(i)));
    auto run = run_program(vesk_argv({task}), env(), "", work_);
    EXPECT_EQ(run.status, 0) << run.err;
    const std::vector<fs::path> made = sessions();
    const bool kept = std::any_of(made.begin(), made.end(), [&](const fs::path& dir) {
      return read_file(dir / "conversation.jsonl").find(task) != std::string::npos;
    });
    EXPECT_TRUE(kept) << task;
  }
  const int at_end = listings;
  stop = true;
  lister.join();
  EXPECT_EQ(lister_error, "");
  EXPECT_GT(at_end, at_start);
  EXPECT_EQ(sessions().size(), static_cast<size_t>(kRuns));
}

// The launcher hands the lock of the session it made to the sandboxed copy through an
// inherited descriptor named in a variable; a command the model runs gets neither.
TEST_F(SandboxStoreTest, ACommandInheritsNeitherTheSessionLockNorItsName) {
  reply_bash("for f in /proc/$$/fd/*; do echo \"fd ${f##*/} -> $(readlink \"$f\")\"; done\n"
             "env | grep '^VESK_SANDBOX_' || echo no-variable\n");
  server_.reply(testing::Reply::answer("looked"));
  auto run = run_program(vesk_argv({"look at the descriptors"}), env(), "", work_);
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string listed = tool_result("call_bash");
  // The listing itself ran: the shell's standard input is among its descriptors.
  EXPECT_NE(listed.find("fd 0 -> "), std::string::npos) << listed;
  EXPECT_EQ(listed.find("session.lock"), std::string::npos) << listed;
  EXPECT_NE(listed.find("no-variable"), std::string::npos) << listed;
}

// In the SDK mode the request names the session: the launcher reads it, settles that
// session, and the sandboxed copy reads the same request.
TEST_F(SandboxStoreTest, AnSdkRequestsSessionIsTheOneWritable) {
  server_.reply(testing::Reply::answer("first answer"));
  auto first = run_program(vesk_argv({"first task"}), env(), "", work_);
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(sessions().size(), 1u);
  const fs::path earlier = sessions()[0];
  const std::string conversation = read_file(earlier / "conversation.jsonl");

  reply_bash(attack(earlier));
  server_.reply(testing::Reply::answer("sdk answer"));
  auto env = this->env();
  // The SDK mode reads no settings file: the sandbox is turned on by the variable.
  env["VESK_LIMITS"] = R"({"enabled":true,"backend":"bwrap"})";
  auto sdk = run_program(vesk_argv({"--agent-jsonl"}), env,
                         R"({"prompt":"sdk task","session_id":"sdk named",)"
                         R"("options":{"output":{"stream_events":false}}})",
                         work_);
  ASSERT_EQ(sdk.status, 0) << sdk.err;
  const nlohmann::json record = nlohmann::json::parse(sdk.out);
  EXPECT_EQ(record["status"], "ok");
  EXPECT_EQ(record["session_ref"], "sdk named");
  EXPECT_NE(tool_result("call_bash").find(kRefused), std::string::npos)
      << tool_result("call_bash");
  ASSERT_EQ(sessions().size(), 2u);
  const fs::path named = sessions()[0] == earlier ? sessions()[1] : sessions()[0];
  EXPECT_NE(read_file(named / "session.json").find("\"alias\": \"sdk named\""),
            std::string::npos);
  EXPECT_NE(read_file(named / "conversation.jsonl").find("sdk answer"), std::string::npos);
  EXPECT_EQ(read_file(earlier / "conversation.jsonl"), conversation);
}

}  // namespace
}  // namespace vesk::test_support
