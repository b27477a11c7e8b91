/*
 * Tests the plan journal and the two ways of settling an entry, which are to undo its effect on
 * the plan files or to carry it through. Entries are saved and compared as raw text to pin the
 * file format, or loaded from handwritten text to pin what the loader accepts. The recovery cases
 * put the plan and the draft into states that an interrupted change or an outside edit can leave,
 * run one direction and compare both files and the journal. The last test lets renames and
 * directory syncs fail, to tell failures that leave the store usable from those that block it.
 */
#include "core/session/plan.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "tests/support/failing_file_ops.h"
#include "tests/support/files.h"
#include "tests/support/results.h"
#include "tests/support/temp_dir.h"

namespace vesk::session {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

class PlanJournalTest : public ::testing::Test {
 protected:
  test_support::TempDir tmp_{"vesk-plan"};
  fs::path dir_ = tmp_.path();
  std::shared_ptr<PlanStore> store_ = new_plan_journal_store(dir_ / "plan.md", dir_ / "plan.draft", {});
  std::shared_ptr<base::FileOps> ops_ = base::real_file_ops();
  // Spells out the path that the store derives for itself, so a test can read or replace the
  // journal without going through the store.
  std::string journal_ = (dir_ / "plan-transaction.json").string();

  // The last three arguments are the plan before, the draft before and the content a confirm puts
  // in place; nullopt records that there was none. The phase is not set here, so a test that needs
  // a bound entry sets it.
  static PlanTransaction tx(std::string id, PlanOperation op, std::optional<std::string> prior_plan,
                            std::optional<std::string> prior_draft,
                            std::optional<std::string> content) {
    PlanTransaction t;
    t.id = std::move(id);
    t.operation = op;
    t.prior_plan = std::move(prior_plan);
    t.prior_draft = std::move(prior_draft);
    t.plan_content = std::move(content);
    return t;
  }
};

TEST_F(PlanJournalTest, JournalBesidePlanFile) {
  EXPECT_EQ(store_->journal_path, dir_ / "plan-transaction.json");
  // Even with an empty last argument the store has a fault object, which the persistence test
  // below reads.
  EXPECT_TRUE(store_->fault);
  // A bare file name has no parent directory, so the journal lands in the current directory,
  // written with a leading dot.
  EXPECT_EQ(new_plan_journal_store("plan.md", "plan.draft", {})->journal_path,
            fs::path("./plan-transaction.json"));
}

TEST_F(PlanJournalTest, TransactionIdsAreUniqueTimePidCounter) {
  const std::string a = new_plan_transaction_id();
  const std::string b = new_plan_transaction_id();
  EXPECT_NE(a, b);
  // Only the middle number is checked by value: it must be this process's id, which keeps ids of
  // processes running side by side apart. The shape is that of 7-1-0 used below.
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9]+-" + std::to_string(::getpid()) + "-[0-9]+")))
      << a;
}

TEST_F(PlanJournalTest, WritesTheDeclaredShapeAndReadsItBackByteForByte) {
  PlanTransactionJournal journal;
  // The byte 0xff is never valid in UTF-8, so this plan could not be kept as a plain JSON string.
  // The journal stores file contents as base64 instead, where these six bytes take eight
  // characters. The length is given explicitly and counts the four letters, 0xff and the line
  // feed.
  PlanTransaction t = tx("7-1-0", PlanOperation::Clear, std::string("plan\xff\n", 6), std::nullopt,
                         std::nullopt);
  t.phase = PlanPhase::Bound;
  t.tool_use_id = "call_1";
  // The keys are given as role, a but come out as a, role, because nlohmann::json sorts object
  // keys. The journal's own fields keep a fixed order instead, with version ahead of transactions.
  t.transition = std::make_shared<const nlohmann::json>(nlohmann::json{{"role", "user"}, {"a", 1}});
  journal.transactions.push_back(t);
  ASSERT_TRUE(save_plan_journal(*store_, *ops_, journal));
  EXPECT_EQ(read_file(journal_),
            "{\n"
            "  \"version\": 1,\n"
            "  \"transactions\": [\n"
            "    {\n"
            "      \"id\": \"7-1-0\",\n"
            "      \"operation\": \"clear\",\n"
            "      \"phase\": \"bound\",\n"
            "      \"prior_plan\": \"cGxhbv8K\",\n"
            "      \"prior_draft\": null,\n"
            "      \"plan_content\": null,\n"
            "      \"tool_use_id\": \"call_1\",\n"
            "      \"tool_result\": null,\n"
            "      \"transition\": {\n"
            "        \"a\": 1,\n"
            "        \"role\": \"user\"\n"
            "      }\n"
            "    }\n"
            "  ]\n"
            "}\n");
  auto back = load_plan_journal(*store_, *ops_);
  ASSERT_TRUE(back) << back.error().full();
  ASSERT_EQ(back->transactions.size(), 1u);
  const PlanTransaction& r = back->transactions[0];
  EXPECT_EQ(r.operation, PlanOperation::Clear);
  EXPECT_EQ(r.phase, PlanPhase::Bound);
  EXPECT_EQ(r.prior_plan, t.prior_plan);
  EXPECT_EQ(r.prior_draft, std::nullopt);
  EXPECT_EQ(r.tool_use_id, "call_1");
  // A JSON null loads as a null pointer and not as a pointer to a null value, so callers can test
  // the pointer for a missing message.
  EXPECT_EQ(r.tool_result, nullptr);
  ASSERT_TRUE(r.transition);
  EXPECT_EQ(*r.transition, *t.transition);

  // Finishing the last entry leaves the file with an empty list, never deletes it.
  ASSERT_TRUE(finish_plan_transaction_locked(*store_, *ops_, "7-1-0"));
  EXPECT_EQ(read_file(journal_), "{\n  \"version\": 1,\n  \"transactions\": []\n}\n");
  // Removing an id that is not there rewrites the same journal.
  ASSERT_TRUE(remove_plan_transaction(*store_, *ops_, "nope"));
  EXPECT_EQ(read_file(journal_), "{\n  \"version\": 1,\n  \"transactions\": []\n}\n");
}

// A missing file loads as an empty journal, while an empty file is an error. Arrays are accepted
// in place of objects, with the values in field order, so one transaction takes nine of them. An
// unknown key is refused at the top level but ignored inside a transaction. The tool use id and
// the two messages may be left out; prior_draft may be null but not missing.
TEST_F(PlanJournalTest, LoadAcceptsOnlyWellFormedJournals) {
  // The refusals below share this prefix, except for an unsupported version, which has a message
  // of its own.
  const std::string invalid = "invalid plan transaction journal " + journal_ + ": ";
  // An entry cut off after prior_plan: each row adds the remaining fields, or leaves one out to
  // provoke the error.
  const std::string base =
      R"("id":"1","operation":"confirm","phase":"started","prior_plan":null,)";
  struct Case {
    std::optional<std::string> content;  // nullopt: no journal file
    std::string error;                   // empty: loads
    size_t transactions = 0;
  };
  // The last row shows that base64 is checked strictly. Two characters carry twelve bits for one
  // byte, so the last four bits must be zero. Q stands for 16, binary 010000, and YQ== loads; R
  // stands for 17, binary 010001, and YR== is refused.
  const Case cases[] = {
      {std::nullopt, ""},
      {R"({"version":1,"transactions":[]})", ""},
      {R"([1,[]])", ""},
      {R"({"version":1,"transactions":[{)" + base +
           R"("prior_draft":null,"plan_content":"YQ==","extra":true}]})",
       "", 1},
      {R"({"version":1,"transactions":[["1","clear","bound",null,null,null,null,null,null]]})", "",
       1},
      {"", invalid + "EOF while parsing a value at line 1 column 0"},
      {R"({"version":2,"transactions":[]})",
       "unsupported plan transaction journal version 2 in " + journal_},
      {R"({"version":1})", invalid + "missing field `transactions`"},
      {R"({"version":1,"transactions":[],"x":0})",
       invalid + "unknown field `x`, expected `version` or `transactions`"},
      {R"({"version":1,"transactions":[{)" + base + R"("plan_content":null}]})",
       invalid + "missing field `prior_draft`"},
      {R"({"version":1,"version":1,"transactions":[]})", invalid + "duplicate field `version` at line 1 column 22"},
      {R"({"version":1,"transactions":[{"id":"1","operation":"merge","phase":"started",)"
       R"("prior_plan":null,"prior_draft":null,"plan_content":null}]})",
       invalid + "unknown variant `merge`, expected `confirm` or `clear`"},
      {R"({"version":1,"transactions":[{"id":"1","operation":"clear","phase":"done",)"
       R"("prior_plan":null,"prior_draft":null,"plan_content":null}]})",
       invalid + "unknown variant `done`, expected `started` or `bound`"},
      {R"({"version":1,"transactions":[{)" + base + R"("prior_draft":"YR==","plan_content":null}]})",
       invalid + "invalid base64 value \"YR==\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.value_or("<none>"));
    // Without this, the row that has no journal would depend on what was there before it.
    fs::remove(journal_);
    if (c.content) write_file(journal_, *c.content);
    auto r = load_plan_journal(*store_, *ops_);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().full();
      EXPECT_EQ(r->transactions.size(), c.transactions);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // An extra key inside a transaction is dropped by the next save.
  write_file(journal_, R"({"version":1,"transactions":[{)" + base +
                           R"("prior_draft":null,"plan_content":"YQ==","extra":true}]})");
  // No entry is called other, so nothing is removed and the call only loads the journal and saves
  // it again.
  ASSERT_TRUE(remove_plan_transaction(*store_, *ops_, "other"));
  EXPECT_EQ(read_file(journal_).find("extra"), std::string::npos);
  // The entry itself survived that save, and as long as one is left no other plan change may
  // start.
  EXPECT_EQ(test_support::error_of(require_no_pending_plan_transition(*store_, *ops_)).message(),
            "an unfinished plan transition must be recovered before another plan mutation");
}

// Files as (plan.md, plan.draft); nullopt: absent.
using PlanFiles = std::pair<std::optional<std::string>, std::optional<std::string>>;

PlanFiles read_plan_files(const PlanStore& store) {
  auto get = [](const fs::path& p) -> std::optional<std::string> {
    // Asking for existence first keeps an absent file apart from an empty one, which the recovery
    // code must not confuse.
    if (!fs::exists(p)) return std::nullopt;
    return read_file(p);
  };
  return {get(store.plan_path), get(store.draft_path)};
}

void put_plan_files(const PlanStore& store, const PlanFiles& files) {
  auto put = [](const fs::path& p, const std::optional<std::string>& content) {
    // Removing first makes nullopt mean absent, whatever the previous case left behind.
    fs::remove(p);
    if (content) write_file(p, *content);
  };
  put(store.plan_path, files.first);
  put(store.draft_path, files.second);
}

TEST_F(PlanJournalTest, RollbackAndRollForwardReachTheirTargetFromEveryIntermediateState) {
  // The confirm starts with no plan and turns draft P into the plan. The first clear takes away
  // plan P and draft D, the second a plan that had no draft beside it.
  const auto confirm = tx("c", PlanOperation::Confirm, std::nullopt, "P", "P");
  const auto clear = tx("k", PlanOperation::Clear, "P", "D", std::nullopt);
  const auto clear_no_draft = tx("k2", PlanOperation::Clear, "P", std::nullopt, std::nullopt);
  struct Case {
    const char* name;
    PlanTransaction t;
    bool forward;  // apply_plan_transaction_files, else rollback
    PlanFiles before;
    std::optional<PlanFiles> after;  // nullopt: refused, files untouched
    std::string error = {};
  };
  const std::string plan = (dir_ / "plan.md").string();
  const std::string draft = (dir_ / "plan.draft").string();
  // A confirm moves the draft to the plan, so forward from (none, P) gives (P, none), and rollback
  // turns that into (none, P) again. A clear that stopped between its two removals leaves (P,
  // none), and rollback brings D back from the journal's copy. Where both files are gone, the
  // journal alone supplies the contents. X, Z and new are texts the journal does not know; they
  // are refused, so that an outside edit is neither overwritten nor deleted.
  const Case cases[] = {
      {"confirm journaled", confirm, false, {std::nullopt, "P"}, PlanFiles{std::nullopt, "P"}},
      {"confirm renamed", confirm, false, {"P", std::nullopt}, PlanFiles{std::nullopt, "P"}},
      {"confirm half undone", confirm, false, {std::nullopt, std::nullopt},
       PlanFiles{std::nullopt, "P"}},
      {"confirm plan edited", confirm, false, {"X", std::nullopt}, std::nullopt,
       "cannot recover confirmed plan: " + plan + " differs from the transaction journal"},
      {"clear journaled", clear, false, {"P", "D"}, PlanFiles{"P", "D"}},
      {"clear draft removed", clear, false, {"P", std::nullopt}, PlanFiles{"P", "D"}},
      {"clear both removed", clear, false, {std::nullopt, std::nullopt}, PlanFiles{"P", "D"}},
      {"clear plan edited", clear, false, {"X", "D"}, std::nullopt,
       "cannot roll back confirmed plan: " + plan + " differs from the transaction journal"},
      {"clear without draft", clear_no_draft, false, {std::nullopt, std::nullopt},
       PlanFiles{"P", std::nullopt}},
      {"clear draft appeared", clear_no_draft, false, {"P", "new"}, std::nullopt,
       "cannot recover plan draft: unexpected file exists at " + draft},
      {"forward confirm renamed", confirm, true, {"P", std::nullopt},
       PlanFiles{"P", std::nullopt}},
      {"forward confirm rename lost", confirm, true, {std::nullopt, "P"},
       PlanFiles{"P", std::nullopt}},
      {"forward confirm plan edited", confirm, true, {"X", std::nullopt}, std::nullopt,
       "cannot recover confirmed plan: " + plan + " differs from the transaction journal"},
      {"forward clear done", clear, true, {std::nullopt, std::nullopt},
       PlanFiles{std::nullopt, std::nullopt}},
      {"forward clear nothing done", clear, true, {"P", "D"}, PlanFiles{std::nullopt, std::nullopt}},
      {"forward clear draft edited", clear, true, {std::nullopt, "Z"}, std::nullopt,
       "cannot recover plan draft: " + draft + " differs from the transaction journal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlanTransactionJournal journal;
    journal.transactions.push_back(c.t);
    // The entry is journaled for both directions, so that the count at the end can show which of
    // them removes it.
    ASSERT_TRUE(save_plan_journal(*store_, *ops_, journal));
    put_plan_files(*store_, c.before);
    // Each accepted case runs this twice. The second rollback no longer finds its entry in the
    // journal and must succeed all the same.
    auto run = [&] {
      return c.forward ? apply_plan_transaction_files(*store_, *ops_, c.t)
                       : rollback_plan_transaction(*store_, *ops_, c.t);
    };
    auto r = run();
    if (!c.after) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      // A refusal has to come before the first change to either file. The entry stays too, so a
      // later attempt can still settle it.
      EXPECT_EQ(read_plan_files(*store_), c.before);
      EXPECT_EQ(test_support::value_of(load_plan_journal(*store_, *ops_)).transactions.size(), 1u);
      continue;
    }
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(read_plan_files(*store_), *c.after);
    // Rollback drops the entry; roll-forward leaves the journal to its caller.
    EXPECT_EQ(test_support::value_of(load_plan_journal(*store_, *ops_)).transactions.size(),
              c.forward ? 1u : 0u);
    // A second run after a crash part-way through reaches the same state.
    ASSERT_TRUE(run());
    EXPECT_EQ(read_plan_files(*store_), *c.after);
  }
}

TEST_F(PlanJournalTest, FailedSaveKeepsTheOldJournalAndLatchedFaultRefuses) {
  ASSERT_TRUE(journal_plan_transaction(*store_, *ops_, tx("a", PlanOperation::Clear, "P",
                                                          std::nullopt, std::nullopt)));
  const std::string before = read_file(journal_);
  test_support::FailingFileOps failing(ops_);
  // The rename is what puts a new journal in place. When it fails, the old file is untouched, so a
  // reader still finds entry a and not b.
  failing.fail_always(test_support::FileOp::kRename, EIO);
  EXPECT_FALSE(journal_plan_transaction(*store_, failing, tx("b", PlanOperation::Clear, "P",
                                                             std::nullopt, std::nullopt)));
  EXPECT_EQ(read_file(journal_), before);
  // The journal on disk is still known to be the old one, so the store stays usable and no fault
  // is set.
  EXPECT_FALSE(read_persistence_fault(*store_->fault));

  // A directory sync that fails twice after the rename latches the fault.
  failing.reset();
  failing.fail_always(test_support::FileOp::kSyncDir, EIO);
  // Here the new journal is already in place but not known to be durable. The call reports failure
  // although the file may have changed, which is why the store must stop trusting its state.
  EXPECT_FALSE(remove_plan_transaction(*store_, failing, "a"));
  ASSERT_TRUE(read_persistence_fault(*store_->fault));
  // This call uses the working file layer, so the refusal can only come from the latched fault.
  auto refused = remove_plan_transaction(*store_, *ops_, "a");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("session state persistence fault at "));
}

}  // namespace
}  // namespace vesk::session
