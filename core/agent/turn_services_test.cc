#include "core/agent/turn_services.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/base/send_signal.h"
#include "core/session/messages.h"
#include "core/runtime/session_init.h"
#include "core/session/todo.h"
#include "core/tools/builtin.h"
#include "tests/support/jsonl_file.h"
#include "tests/support/recording_console.h"
#include "tests/support/scripted_session.h"
#include "tests/support/stub_turn_services.h"
#include "tests/support/temp_dir.h"

namespace vesk::agent {
namespace {

using nlohmann::json;

// The session's services; the tool batch and the decision are not used here.
using Services = test_support::StubTurnServices;

// The todo projection at turn start, on a real session directory that is opened, closed
// and opened again as a resumed session would be.
class TodoProjectionTest : public ::testing::Test {
 protected:
  void TearDown() override { close(); }

  void open() {
    config::AgentConfig config;
    config.model = "test-model";
    auto r =
        runtime::init_session(test_support::home_session_options(config, tmp_.path(), console_));
    ASSERT_TRUE(r) << r.error().full();
    session_ = r->context;
    ctx_ = derive_child_context(session_,
                                llm::ResolvedModel{"test-model", "test-model", "test-model", {}});
  }
  void close() {
    ctx_.reset();
    session_.reset();
  }

  // What the turn loop does at a turn start: load the active conversation, then sync.
  Result<bool> turn_start(session::MessageList& messages) {
    auto loaded = services_.load_active_conversation(*ctx_);
    if (!loaded) return fail(std::move(loaded.error()));
    messages = std::move(*loaded);
    return services_.append_turn_message(*ctx_, messages);
  }

  std::vector<json> conversation_file() {
    return test_support::read_jsonl(session_->paths.conversation_path);
  }

  test_support::TempDir tmp_{"vesk-todo-projection"};
  std::shared_ptr<test_support::RecordingConsole> console_ =
      std::make_shared<test_support::RecordingConsole>();
  runtime::SessionContextRef session_;
  std::unique_ptr<AgentContext> ctx_;
  Services services_;
};

TEST_F(TodoProjectionTest, KillBetweenFileWriteAndConversationAppendIsReconciled) {
  open();
  session::MessageList messages;
  auto first = turn_start(messages);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_FALSE(*first);  // a new session: revision 0 on both sides

  // The tool commits revision 1 to todos.json; the process dies before the batch could
  // append the result that carries the revision to the conversation.
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    const tools::Tool* write = tools::find_builtin_tool("TodoWrite");
    auto out = write->run(json{{"base_revision", 0}, {"add", {{{"content", "survive the kill"}}}}},
                          session_tool_context(*session_));
    if (!out) _exit(3);
    base::send_signal(::getpid(), SIGKILL);
    _exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  close();

  // Resumed: the file is newer than the conversation, so one sync message states it.
  open();
  EXPECT_EQ(session::snapshot_todo_state(*session_->todos).revision, 1u);
  auto synced = turn_start(messages);
  ASSERT_TRUE(synced) << synced.error().message();
  EXPECT_TRUE(*synced);
  ASSERT_EQ(messages.size(), 1u);
  const json expected = session::todo_sync_message(
      1,
      "<todo-sync revision=\"1\">\nThe persisted todo state is newer than the active "
      "conversation. This appended projection is authoritative.\n</todo-sync>\n\n"
      "<current-todos revision=\"1\" pending=\"1\" in_progress=\"0\" completed=\"0\">\n"
      "Pending todo items exist, but none are active. Call TodoRead before selecting the next "
      "batch.\n</current-todos>");
  EXPECT_EQ(messages[0]->value(), expected);
  EXPECT_EQ(conversation_file(), std::vector<json>{expected});

  // The next turn finds revision 1 on both sides.
  auto again = turn_start(messages);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(conversation_file().size(), 1u);
}

TEST_F(TodoProjectionTest, ConversationNewerThanTheFileStopsTheTurn) {
  open();
  // A todo result of revision 5 reached the conversation, but todos.json was replaced by
  // an older copy (here: removed, revision 0).
  session::ToolResult result;
  result.tool_use_id = "call_1";
  result.content = "ok";
  result.metadata = std::make_shared<const json>(session::todo_result_metadata(5, "structure"));
  ASSERT_TRUE(session_->conversation.append_conversation_line(
      session::build_tool_results_message(std::span(&result, 1)), false));
  close();
  open();
  // The turn fails before the user's message is appended.
  auto r = run_turn_loop(*ctx_, "go on", nullptr, services_);
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().message(),
      "todo conversation revision 5 is newer than persisted revision 0; refusing to continue");
  EXPECT_EQ(conversation_file().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(session_->paths.todos_path));
}

}  // namespace
}  // namespace vesk::agent
