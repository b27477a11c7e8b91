/*
 * Tests how journaled plan changes reach the conversation, with real files in a temporary
 * directory. A typical test journals a started entry, binds it to a result of call_1, prepares the
 * conversation and runs the apply, replay or batch step; it then checks the messages and what the
 * journal still holds. The assistant message used throughout makes two calls, so the tests also
 * show what happens to the call that has nothing to do with the plan. Special file layers make
 * writes fail or count reads where real files cannot show the behaviour.
 */
#include "core/session/plan_recovery.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/base/json_writer.h"
#include "core/session/jsonl.h"
#include "core/session/pairing.h"
#include "tests/support/failing_file_ops.h"
#include "tests/support/files.h"
#include "tests/support/forwarding_file_ops.h"
#include "tests/support/results.h"
#include "tests/support/temp_dir.h"

namespace vesk::session {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

// Without metadata the result's pointer stays null, which binding treats like an empty object.
ToolResult result_of(std::string id, std::string content, Json* metadata = nullptr) {
  ToolResult r;
  r.tool_use_id = std::move(id);
  r.content = std::move(content);
  if (metadata) r.metadata = std::make_shared<const Json>(*metadata);
  return r;
}

// The order of the members matters: dir_ comes from tmp_, and the store and the conversation path
// come from dir_, so each must be initialised before the next.
class PlanRecoveryTest : public ::testing::Test {
 protected:
  test_support::TempDir tmp_{"vesk-plan-recovery"};
  fs::path dir_ = tmp_.path();
  std::shared_ptr<PlanStore> store_ = new_plan_journal_store(dir_ / "plan.md", dir_ / "plan.draft", {});
  std::shared_ptr<base::FileOps> ops_ = base::real_file_ops();
  std::string conversation_path_ = (dir_ / "conversation.jsonl").string();
  ConversationStore conversation_{conversation_path_, base::SecretMask()};

  // Binding answers only call_1, which leaves call_2 for the pairing repair to answer.
  static Json assistant_calls() {
    return assistant_message("", "", {tool_use_block("call_1", Json::object(), "PlanConfirm"),
                                      tool_use_block("call_2", Json::object(), "Read")});
  }
  void write_conversation(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    write_file(conversation_path_, text);
  }
  std::vector<Json> conversation() {
    return read_jsonl_lossy(conversation_path_, read_file(conversation_path_));
  }
  // A started entry of `op`, as the tool journals it.
  PlanTransaction journal_started(std::string id, PlanOperation op) {
    PlanTransaction tx;
    tx.id = std::move(id);
    tx.operation = op;
    // A confirm records the draft and the plan it turns into, here the same text; a clear records
    // the plan it takes away. Fields left unset stand for absent files or content.
    if (op == PlanOperation::Confirm) {
      tx.prior_draft = "P";
      tx.plan_content = "P";
    } else {
      tx.prior_plan = "P";
    }
    EXPECT_TRUE(journal_plan_transaction(*store_, *ops_, tx));
    return tx;
  }
  // Binds the newest started entry of `op` to a result of call_1 and returns it.
  PlanTransaction bind(PlanOperation op) {
    ToolResult result = result_of("call_1", "Plan confirmed and locked in.");
    EXPECT_TRUE(bind_plan_transaction(*store_, *ops_, op, result));
    auto journal = load_plan_journal(*store_, *ops_);
    for (const auto& tx : test_support::value_of(journal).transactions) {
      // Takes the first bound entry in journal order, which is the one just bound only as long as
      // a test binds a single entry.
      if (tx.phase == PlanPhase::Bound) return tx;
    }
    ADD_FAILURE() << "nothing bound";
    return {};
  }
};

// Two confirms stand around a clear. The search runs from the back and stops at new, index 2, so
// old and other at indexes 0 and 1 must stay started.
TEST_F(PlanRecoveryTest, BindingRecordsResultAndTransitionInTheNewestStartedEntry) {
  journal_started("old", PlanOperation::Confirm);
  journal_started("other", PlanOperation::Clear);
  journal_started("new", PlanOperation::Confirm);
  Json keep = {{"keep", 1}};
  ToolResult result = result_of("call_1", "Plan confirmed and locked in.", &keep);
  ASSERT_TRUE(bind_plan_transaction(*store_, *ops_, PlanOperation::Confirm, result));
  ASSERT_TRUE(result.metadata);
  // The id is added beside the caller's own key and does not replace it.
  EXPECT_EQ(*result.metadata, (Json{{"keep", 1}, {"plan_transaction_id", "new"}}));

  auto journal = load_plan_journal(*store_, *ops_);
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->transactions[0].phase, PlanPhase::Started);
  EXPECT_EQ(journal->transactions[1].phase, PlanPhase::Started);
  const PlanTransaction& tx = journal->transactions[2];
  EXPECT_EQ(tx.phase, PlanPhase::Bound);
  EXPECT_EQ(tx.tool_use_id, "call_1");
  ASSERT_TRUE(tx.tool_result && tx.transition);
  // By now result is the tagged copy, so a message built from it must equal the recorded one, id
  // included.
  EXPECT_EQ(*tx.tool_result, build_tool_results_message(std::span(&result, 1)));
  // Comparing the dumped text also pins the id's place: under _vesk on the message itself, where
  // the search for a transition looks.
  EXPECT_EQ(json::dump(*tx.transition),
            R"({"_vesk":{"plan_transaction_id":"new"},"content":"<plan-transition state=\"confirmed\">\n)"
            R"(The latest successful PlanDraft is now authoritative. Follow it until a later plan )"
            R"(transition clears it.\n</plan-transition>","internal":true,"role":"user"})");
}

TEST_F(PlanRecoveryTest, BindingRefusalsLeaveTheJournalAlone) {
  // Only a confirm is journaled, so binding a clear finds no entry even though a started one
  // exists.
  journal_started("c", PlanOperation::Confirm);
  const std::string before = read_file(store_->journal_path);
  ToolResult result = result_of("call_1", "Plan cleared.");
  auto r = bind_plan_transaction(*store_, *ops_, PlanOperation::Clear, result);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "missing started plan transaction for Clear");
  // An array cannot take the id as a key. The confirm entry is found this time, so the call gets
  // as far as the metadata check.
  result.metadata = std::make_shared<const Json>(Json::array());
  r = bind_plan_transaction(*store_, *ops_, PlanOperation::Confirm, result);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "plan tool state metadata must be a JSON object");
  EXPECT_EQ(read_file(store_->journal_path), before);
}

TEST_F(PlanRecoveryTest, ApplicationAppendsOnlyWhatTheConversationLacks) {
  journal_started("c", PlanOperation::Confirm);
  const PlanTransaction tx = bind(PlanOperation::Confirm);
  const std::string call = json::dump(assistant_calls());
  const std::string result = json::dump(*tx.tool_result);
  // Only call_2 gets a synthetic answer, because the recorded result of call_1 is in the file
  // before the repair runs.
  const std::string synthetic =
      json::dump(Json{{"content", synthetic_tool_results(std::vector<std::string>{"call_2"})},
                     {"role", "user"}});
  const std::string transition = json::dump(*tx.transition);
  struct Case {
    const char* name;
    std::vector<std::string> before;
    std::vector<std::string> after;
  };
  // The junk line is absent from the expected list because conversation() skips unparsable lines
  // as well. The last row is a repeated run and must add nothing.
  const Case cases[] = {
      {"nothing yet", {call}, {call, result, synthetic, transition}},
      {"junk line skipped", {call, "not json"}, {call, result, synthetic, transition}},
      {"result present", {call, result, synthetic}, {call, result, synthetic, transition}},
      {"both present", {call, result, synthetic, transition}, {call, result, synthetic, transition}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_conversation(c.before);
    // A new store for each case, so that nothing remembered from the previous file carries over to
    // the rewritten one.
    conversation_ = ConversationStore(conversation_path_, {});
    ASSERT_TRUE(apply_bound_plan_transaction(conversation_, *ops_, tx));
    std::vector<std::string> lines;
    for (const Json& m : conversation()) lines.push_back(json::dump(m));
    EXPECT_EQ(lines, c.after);
  }

  PlanTransaction incomplete = tx;
  incomplete.transition = nullptr;
  EXPECT_EQ(test_support::error_of(apply_bound_plan_transaction(conversation_, *ops_, incomplete))
                .message(),
            "bound plan transaction c lacks transition");
  // Now both messages are missing, and the error names the tool result because that check comes
  // first.
  incomplete.tool_result = nullptr;
  EXPECT_EQ(test_support::error_of(apply_bound_plan_transaction(conversation_, *ops_, incomplete))
                .message(),
            "bound plan transaction c lacks tool result");
}

TEST_F(PlanRecoveryTest, ReplayFinishesEntriesInJournalOrderAndKeepsWhatFailed) {
  // A started clear (files untouched) and then a bound confirm of a later call.
  write_file(store_->plan_path, "P");
  journal_started("k", PlanOperation::Clear);
  PlanTransaction confirm = journal_started("c", PlanOperation::Confirm);
  confirm = bind(PlanOperation::Confirm);
  write_conversation({json::dump(assistant_calls())});

  // A conversation append that fails ends the replay; the bound entry stays.
  auto failing = std::make_shared<test_support::FailingFileOps>(ops_);
  // Writes fail only in the layer under the broken store. The journal and plan files go through
  // ops_, so the replay rolls back k, carries c forward on disk and stops at the first append.
  failing->fail_always(test_support::FileOp::kWriteAll, EIO);
  ConversationStore broken(conversation_path_, {}, failing);
  ASSERT_FALSE(replay_plan_journal(*store_, broken, *ops_));
  auto left = load_plan_journal(*store_, *ops_);
  // The entry k was settled before the failure and is gone; c is still there because its removal
  // comes after the appends.
  ASSERT_EQ(left->transactions.size(), 1u);
  EXPECT_EQ(left->transactions[0].id, "c");

  // The bound confirm needs "P" as plan.md: the rolled-back clear restored exactly that.
  ASSERT_TRUE(replay_plan_journal(*store_, conversation_, *ops_));
  EXPECT_TRUE(test_support::value_of(load_plan_journal(*store_, *ops_)).transactions.empty());
  EXPECT_EQ(read_file(store_->plan_path), "P");
  const auto messages = conversation();
  // These are the two calls, the recorded result, the synthetic answer to call_2 and the
  // transition, in that order.
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[1], *confirm.tool_result);
  EXPECT_EQ(messages[3], *confirm.transition);
}

TEST_F(PlanRecoveryTest, BatchStepCompletesEachBindingOrFailsOnAMissingOne) {
  journal_started("c", PlanOperation::Confirm);
  const PlanTransaction tx = bind(PlanOperation::Confirm);
  // The tagged result stays inside bind(), so the tag is set by hand here. Without it the search
  // by id would miss the result and append a second one.
  Json tag = {{"plan_transaction_id", "c"}};
  ToolResult bound = result_of("call_1", "Plan confirmed and locked in.", &tag);
  ToolResult other = result_of("call_2", "ok");
  const std::vector<ToolResult> results{bound, other};
  // The file is written directly and not through conversation_, so the store does not count the
  // result as its own append and the batch step has to read the file.
  write_conversation({json::dump(assistant_calls()), json::dump(build_tool_results_message(results))});

  // No entry is bound to call_9, so the step fails before it reaches the conversation, and c stays
  // bound for the second half.
  const PlanBinding missing[] = {{"call_9", PlanOperation::Confirm}};
  auto r = complete_plan_bindings(*store_, conversation_, *ops_, missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "missing bound plan transaction for tool use call_9");

  const PlanBinding bindings[] = {{"call_1", PlanOperation::Confirm}};
  ASSERT_TRUE(complete_plan_bindings(*store_, conversation_, *ops_, bindings));
  EXPECT_TRUE(test_support::value_of(load_plan_journal(*store_, *ops_)).transactions.empty());
  const auto messages = conversation();
  ASSERT_EQ(messages.size(), 3u);  // the batch's own results message was found
  EXPECT_EQ(messages[2], *tx.transition);
}

// Counts the reads of one file: opens for reading and whole-file reads.
struct CountingReads final : test_support::ForwardingFileOps {
  Result<int> open(const std::string& p, int flags, mode_t mode) override {
    // The access mode is a number and not a set of separate flags, so it is masked out and
    // compared; opens for writing or appending do not count.
    if (p == watched && (flags & O_ACCMODE) == O_RDONLY) ++reads;
    return ForwardingFileOps::open(p, flags, mode);
  }
  Result<std::string> read_file(const std::string& p, size_t max_bytes) override {
    if (p == watched) ++reads;
    return ForwardingFileOps::read_file(p, max_bytes);
  }
  std::string watched;
  int reads = 0;
};

// The batch's own results message went through this store: the plan step appends the
// transition without reading the conversation again.
TEST_F(PlanRecoveryTest, BatchStepReadsNothingItJustAppended) {
  auto counting = std::make_shared<CountingReads>();
  counting->watched = conversation_path_;
  ConversationStore appended_here(conversation_path_, {}, counting);
  journal_started("c", PlanOperation::Confirm);
  const PlanTransaction tx = bind(PlanOperation::Confirm);
  Json tag = {{"plan_transaction_id", "c"}};
  const std::vector<ToolResult> results{result_of("call_1", "Plan confirmed and locked in.", &tag),
                                        result_of("call_2", "ok")};
  // Both messages go through appended_here, so it can report the plan result as its own append.
  // That is what lets the step do without the file.
  ASSERT_TRUE(appended_here.append_conversation_line(assistant_calls(), false));
  ASSERT_TRUE(appended_here.append_conversation_line(build_tool_results_message(results), false));
  // Whatever the store read while appending is not of interest; counting starts with the plan
  // step.
  counting->reads = 0;

  const PlanBinding bindings[] = {{"call_1", PlanOperation::Confirm}};
  // The counting layer serves both the store and the step, so a read of the conversation by either
  // would show.
  ASSERT_TRUE(complete_plan_bindings(*store_, appended_here, *counting, bindings));
  EXPECT_EQ(counting->reads, 0);
  EXPECT_TRUE(test_support::value_of(load_plan_journal(*store_, *ops_)).transactions.empty());
  const auto messages = conversation();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[2], *tx.transition);
}

}  // namespace
}  // namespace vesk::session
