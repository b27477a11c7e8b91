#include "core/session/plan.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/temp_dir.h"

namespace vesk::session {
namespace {

namespace fs = std::filesystem;

TEST(PlanStoreTest, JournalBesidePlanFile) {
  auto store = new_plan_journal_store("/s/plan.md", "/s/plan.draft");
  EXPECT_EQ(store->journal_path, fs::path("/s/plan-transaction.json"));
  EXPECT_TRUE(store->fault);
  EXPECT_EQ(new_plan_journal_store("plan.md", "plan.draft")->journal_path,
            fs::path("./plan-transaction.json"));
}

TEST(PlanStoreTest, ReplaySettlesOnlyWhatNeedsNoPlanTools) {
  test_support::TempDir tmp("vesk-plan");
  const fs::path& dir = tmp.path();
  auto store = new_plan_journal_store(dir / "plan.md", dir / "plan.draft");
  ConversationStore conversation((dir / "conversation.jsonl").string());
  auto ops = base::real_file_ops();
  const std::string journal = (dir / "plan-transaction.json").string();

  struct Case {
    std::optional<std::string> content;  // nullopt: no journal
    std::string error;                   // empty: success
  };
  const Case cases[] = {
      {std::nullopt, ""},
      {"", ""},
      {R"({"version":1,"transactions":[]})", ""},
      {R"([1,[]])", ""},
      {R"({"version":3,"transactions":[]})",
       "unsupported plan transaction journal version 3 in " + journal},
      {R"({"version":1,"transactions":[{"id":"1-2-3"}]})",
       "plan transaction journal " + journal +
           " holds 1 pending transaction(s) that this build cannot recover"},
      {R"({"version":1})", "missing field `transactions`"},
      {R"({"version":1,"transactions":[],"x":0})",
       "unknown field `x`, expected `version` or `transactions`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.value_or("<none>"));
    fs::remove(journal);
    if (c.content) std::ofstream(journal) << *c.content;
    auto r = replay_plan_journal(*store, conversation, *ops);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().full();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace vesk::session
