/*
 * Exercises the plan draft, confirm and clear tools against real files in a temporary session
 * directory, checking plan.md, plan.draft and the transaction journal after calls. Most tests call
 * a tool function directly; those that need a journal entry bound to a tool call go through the
 * built-in executor. Failures are injected by replacing the context's file operations, while the
 * inspection helpers keep reading with the real ones. The last test kills a whole tool batch
 * before a chosen file operation, then replays the journal and repairs the conversation, in that
 * order, before comparing files, journal and messages.
 */
#include "core/tools/plan.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "core/base/json_writer.h"
#include "core/session/messages.h"
#include "core/session/jsonl.h"
#include "core/session/pairing.h"
#include "core/session/plan_recovery.h"
#include "core/tools/builtin.h"
#include "core/tools/runner.h"
#include "tests/support/forwarding_file_ops.h"
#include "tests/support/failing_file_ops.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_context.h"

namespace vesk::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::FileOp;
using test_support::read_file;
using test_support::write_file;

// Compared word for word, so it must match the tools' message exactly. Direct calls return it
// bare; calls through the executor put "Error: tool execution failed: " in front.
constexpr std::string_view kPending =
    "an unfinished plan transition must be recovered before another plan mutation";

// (plan.md, plan.draft); nullopt: absent.
using PlanFiles = std::pair<std::optional<std::string>, std::optional<std::string>>;

// Members are initialised in declaration order, so tmp_ must stay first: session_ and ctx_ are
// both built from its path.
class PlanToolsTest : public ::testing::Test {
 protected:
  PlanToolsTest() {
    fs::create_directories(session_);
    ctx_.plans = session::new_plan_journal_store(session_ / "plan.md", session_ / "plan.draft", {});
    ctx_.file_ops = base::real_file_ops();
  }

  // Runs the tool without the executor, so no binding takes place. An empty string is a valid
  // argument and means cancelling the draft.
  Result<ToolOutput> draft(std::string content) {
    return run_plan_draft(json{{"content", std::move(content)}}, ctx_);
  }
  // Calling confirm or clear directly leaves a successful transaction unbound in the journal; use
  // call() when a test needs the bound phase.
  Result<ToolOutput> confirm() { return run_plan_confirm(json::object(), ctx_); }
  Result<ToolOutput> clear() { return run_plan_clear(json::object(), ctx_); }
  // A call through the built-in executor, binding included.
  Result<ToolResult> call(std::string name, json input = json::object()) {
    // The lookup must come before the next statement, which moves `name` away.
    const Tool* tool = find_builtin_tool(name);
    return execute_builtin_tool(test_support::make_tool_call(std::move(name), std::move(input)),
                                ctx_, tool);
  }

  // Keeps an absent file apart from an empty one: nullopt against an empty string.
  PlanFiles files() const {
    auto get = [](const fs::path& p) -> std::optional<std::string> {
      if (!fs::exists(p)) return std::nullopt;
      return read_file(p);
    };
    return {get(ctx_.plans->plan_path), get(ctx_.plans->draft_path)};
  }
  // Both files are removed first, so one left by an earlier table row cannot survive into a row
  // that expects it absent. Removing a file that does not exist is not an error here.
  void put_files(const PlanFiles& f) const {
    fs::remove(ctx_.plans->plan_path);
    fs::remove(ctx_.plans->draft_path);
    if (f.first) write_file(ctx_.plans->plan_path, *f.first);
    if (f.second) write_file(ctx_.plans->draft_path, *f.second);
  }
  // Loads with the real file operations, so failures injected into ctx_.file_ops cannot disturb
  // the check. A journal that fails to load yields an empty list, but the EXPECT has already
  // failed the test by then.
  std::vector<session::PlanTransaction> journal() const {
    auto j = session::load_plan_journal(*ctx_.plans, *base::real_file_ops());
    EXPECT_TRUE(j) << j.error().full();
    return j ? j->transactions : std::vector<session::PlanTransaction>{};
  }
  // A call that unexpectedly succeeds gives a marker text, so a comparison with the expected error
  // fails readably instead of reading the error of a successful result.
  static std::string error_of(const Result<ToolOutput>& r) {
    return r ? std::string("<succeeded>") : r.error().message();
  }

  test_support::TempDir tmp_{"vesk-plan-tools"};
  fs::path session_ = tmp_.path() / "session";
  ToolContext ctx_ = test_support::make_tool_context(tmp_.path());
};

TEST_F(PlanToolsTest, DraftSavesReplacesAndCancels) {
  // The limit is inclusive: the 4 bytes of "abcd" are saved, the 5 bytes of "abcde" are refused.
  ctx_.settings.file_write_max_bytes = 4;
  auto saved = draft("abcd");
  ASSERT_TRUE(saved) << error_of(saved);
  EXPECT_EQ(saved->text, "Plan draft saved.");
  EXPECT_EQ(saved->plan_operation, PlanOperation::Draft);
  EXPECT_TRUE(saved->success);
  ASSERT_TRUE(saved->payload);
  EXPECT_EQ(*saved->payload,
            (json{{"kind", "plan"}, {"data", {{"transition", "draft_saved"}, {"content", "abcd"}}}}));
  EXPECT_EQ(error_of(draft("abcde")), "plan draft is too large: 5 bytes exceeds limit of 4 bytes");
  ASSERT_TRUE(draft("   "));  // only spaces is a draft, but not one that can be confirmed
  EXPECT_EQ(files(), PlanFiles(std::nullopt, "   "));
  EXPECT_EQ(error_of(confirm()), "no plan draft found to confirm");

  for (int i = 0; i < 2; ++i) {  // a second cancel without a draft answers the same
    auto cancelled = draft("");
    ASSERT_TRUE(cancelled) << error_of(cancelled);
    EXPECT_EQ(cancelled->text, "Plan draft cancelled.");
    // The content of a cancellation is an explicit JSON null, neither a missing key nor an empty
    // string.
    EXPECT_EQ((*cancelled->payload)["data"],
              (json{{"transition", "draft_cancelled"}, {"content", nullptr}}));
    EXPECT_EQ(files(), PlanFiles(std::nullopt, std::nullopt));
  }
  EXPECT_TRUE(journal().empty());  // drafting is never journaled
  // Stronger than an empty journal: drafting must not even create the journal file.
  EXPECT_FALSE(fs::exists(ctx_.plans->journal_path));
}

TEST_F(PlanToolsTest, ArgumentsAreReadBeforeAnythingElse) {
  // Plants a transaction still in its started phase. A call that gets past its arguments is then
  // bound to answer kPending, so an argument error in the table shows that arguments were checked
  // first.
  write_file(ctx_.plans->journal_path,
             R"({"version":1,"transactions":[["1","clear","started","UA==",null,null,null,null,null]]})");
  struct Case {
    Result<ToolOutput> (*run)(const json&, const ToolContext&);
    json args;
    std::string error;
  };
  // The last three rows are the counterpart of the first four: their arguments are accepted, so
  // the planted entry refuses them. That includes an empty confirm argument given as an array, and
  // a draft cancellation although there is no draft to remove.
  const Case cases[] = {
      {run_plan_confirm, json{{"x", 1}}, "unknown field `x`, there are no fields"},
      {run_plan_clear, json{{"x", 1}}, "unknown field `x`, there are no fields"},
      {run_plan_draft, json::object(), "missing field `content`"},
      {run_plan_draft, json{{"content", "a"}, {"y", 1}}, "unknown field `y`, expected `content`"},
      // Valid arguments reach the journal check.
      {run_plan_confirm, json::array(), std::string(kPending)},
      {run_plan_clear, json::object(), std::string(kPending)},
      {run_plan_draft, json{{"content", ""}}, std::string(kPending)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(error_of(c.run(c.args, ctx_)), c.error);
  }
}

// Follows one plan through its life: the confirm stays in the journal as a bound entry and blocks
// other plan calls, finishing the batch removes the entry, and from then on plan.md itself is what
// refuses a new draft or a second confirm, until a clear removes it.
TEST_F(PlanToolsTest, ConfirmAndClearThroughTheExecutorAreBoundAndBlockLaterPlanCalls) {
  ASSERT_TRUE(draft("P\n"));
  auto confirmed = call("PlanConfirm");
  ASSERT_TRUE(confirmed) << confirmed.error().full();
  EXPECT_EQ(confirmed->content, "Plan confirmed and locked in.");
  EXPECT_EQ(confirmed->plan_operation, PlanOperation::Confirm);
  EXPECT_EQ((*confirmed->presentation)["data"],
            (json{{"transition", "confirmed"}, {"content", "P\n"}}));
  EXPECT_EQ(files(), PlanFiles("P\n", std::nullopt));
  auto entries = journal();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].phase, session::PlanPhase::Bound);
  EXPECT_EQ(entries[0].tool_use_id, "call_1");
  EXPECT_EQ(entries[0].prior_plan, std::nullopt);
  EXPECT_EQ(entries[0].prior_draft, "P\n");
  ASSERT_TRUE(confirmed->metadata);
  // The transaction id travels in the result's metadata; it is what ties the stored tool result to
  // its journal entry.
  EXPECT_EQ(*confirmed->metadata, (json{{"plan_transaction_id", entries[0].id}}));

  // Until the batch finished the entry, every plan call of the batch is refused.
  for (const char* name : {"PlanDraft", "PlanClear", "PlanConfirm"}) {
    // PlanDraft needs its content here: without it the call would stop at the missing field and
    // never reach the journal check.
    auto refused = call(name, std::string_view(name) == "PlanDraft" ? json{{"content", "x"}}
                                                                    : json::object());
    // A tool's own failure comes back from the executor as a successful Result whose text holds
    // the error, with no plan operation set.
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->content, "Error: tool execution failed: " + std::string(kPending));
    EXPECT_EQ(refused->plan_operation, PlanOperation::None);
  }
  session::ConversationStore conversation((session_ / "conversation.jsonl").string(), {});
  write_file(conversation.path(), "");
  // The id must be that of the journaled call, which entries[0] above showed to be call_1.
  const session::PlanBinding binding[] = {{"call_1", session::PlanOperation::Confirm}};
  ASSERT_TRUE(session::complete_plan_bindings(*ctx_.plans, conversation, *ctx_.file_ops, binding));
  EXPECT_TRUE(journal().empty());

  EXPECT_EQ(error_of(draft("new")), "cannot create a plan draft while a confirmed plan exists");
  // Written by hand because the tool has just refused to make a draft beside a confirmed plan.
  // With a draft present, the refusal below can only come from the existing plan, and the clear
  // further down has two files to remove and record.
  write_file(ctx_.plans->draft_path, "stale");
  EXPECT_EQ(error_of(confirm()), "a confirmed plan already exists");

  auto cleared = call("PlanClear");
  ASSERT_TRUE(cleared) << cleared.error().full();
  EXPECT_EQ(cleared->content, "Plan cleared.");
  EXPECT_EQ((*cleared->presentation)["data"],
            (json{{"transition", "cleared"}, {"content", nullptr}}));
  EXPECT_EQ(files(), PlanFiles(std::nullopt, std::nullopt));
  entries = journal();
  // Only the clear is listed, since the confirm's entry was taken out when its binding was
  // completed.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].operation, session::PlanOperation::Clear);
  EXPECT_EQ(entries[0].prior_plan, "P\n");
  EXPECT_EQ(entries[0].prior_draft, "stale");
  EXPECT_EQ(entries[0].plan_content, std::nullopt);
}

TEST_F(PlanToolsTest, BindingFailureIsTheExecutorsError) {
  // A confirm result without a journaled transaction cannot be bound.
  class UnjournaledConfirm final : public Tool {
   public:
    ToolSpec spec() const override { return *find_builtin_spec("PlanConfirm"); }
    // Claims a confirm in its result without touching the journal, so the executor finds no
    // started transaction to bind.
    Result<ToolOutput> run(const json&, const ToolContext&) const override {
      ToolOutput out;
      out.text = "Plan confirmed and locked in.";
      out.plan_operation = PlanOperation::Confirm;
      return out;
    }
  } tool;
  auto r = execute_builtin_tool(test_support::make_tool_call("PlanConfirm", json::object()), ctx_,
                                &tool);
  // Unlike a tool's own failure, which arrives as result text, a failed binding makes the
  // executor's Result itself fail.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "missing started plan transaction for Confirm");
}

TEST_F(PlanToolsTest, FailuresAfterJournalingRollBackOrStayForRecovery) {
  auto failing = std::make_shared<test_support::FailingFileOps>();
  ctx_.file_ops = failing;
  session::ConversationStore conversation((session_ / "conversation.jsonl").string(), {});
  write_file(conversation.path(), "");
  // Recovery runs on the real operations, since the failing ones may still be set to refuse later
  // calls. The ASSERT inside leaves only this lambda; the checks after the call still run.
  auto recover = [&] {
    ASSERT_TRUE(session::replay_plan_journal(*ctx_.plans, conversation, *base::real_file_ops()));
  };
  struct Case {
    const char* name;
    PlanFiles before;
    bool confirm;  // else clear
    FileOp op;
    int nth;
    bool from;  // fail every later call too (the rollback then fails as well)
    // An empty prefix accepts every message, for rows where only the files and the journal matter.
    std::string error_prefix;
    size_t left;  // journal entries left for recovery
  };
  const std::string plan = (session_ / "plan.md").string();
  // Take "confirm rename": rename 1 publishes the journal, rename 2 (draft over plan.md) fails,
  // and as later renames work the rollback succeeds and leaves 0 entries. With `from` set, the
  // renames after the second fail too, so the rollback cannot finish and 1 entry stays.
  const Case cases[] = {
      // The journal's publish renames first; the draft's rename over plan.md is second.
      {"confirm rename", {std::nullopt, "P"}, true, FileOp::kRename, 2, false,
       "cannot commit plan draft atomically: ", 0},
      {"confirm rename and rollback", {std::nullopt, "P"}, true, FileOp::kRename, 2, true,
       "cannot commit plan draft atomically: ", 1},
      {"confirm directory", {std::nullopt, "P"}, true, FileOp::kCreateDirs, 2, false, "", 1},
      {"confirm journal", {std::nullopt, "P"}, true, FileOp::kRename, 1, false, "", 0},
      {"clear draft removal", {"P", "D"}, false, FileOp::kUnlink, 1, false,
       "cannot remove stale plan draft before clearing confirmed plan: ", 0},
      {"clear plan removal", {"P", "D"}, false, FileOp::kUnlink, 2, false,
       "cannot clear confirmed plan: ", 0},
      {"clear plan removal and rollback", {"P", "D"}, false, FileOp::kUnlink, 2, true,
       "cannot clear confirmed plan: ", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put_files(c.before);
    // Drops the previous row's failures, so that `nth` applies to this row's own calls.
    failing->reset();
    if (c.from) {
      failing->fail_from(c.op, c.nth, EIO);
      // Failing unlinks alone would not stop a clear from being undone, because putting a removed
      // file back ends in a rename. Rename 1 is left to work: it publishes the started entry,
      // without which there would be nothing to recover.
      if (c.op == FileOp::kUnlink) failing->fail_from(FileOp::kRename, 2, EIO);
    } else {
      failing->fail_nth(c.op, c.nth, EIO);
    }
    auto r = c.confirm ? confirm() : clear();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.error_prefix)) << r.error().message();
    // Checks both directions: the rollback suffix must appear when `from` is set and be absent
    // otherwise. "confirm directory" shows that an entry can stay behind without that suffix.
    EXPECT_EQ(r.error().message().find("; transaction rollback failed: ") != std::string::npos,
              c.from);
    EXPECT_EQ(journal().size(), c.left);
    // While an entry is left the files may be halfway between two states, so they are compared
    // only after recovery. With no entry left, the rollback must already have restored them.
    if (c.left == 0) {
      EXPECT_EQ(files(), c.before);
    }
    // Also runs for rows that left no entry, where the replay must change nothing.
    recover();
    EXPECT_TRUE(journal().empty());
    EXPECT_EQ(files(), c.before);
  }
  (void)plan;
}

TEST_F(PlanToolsTest, CancellingSyncsTheDirectoryAndAnUnprovenRemovalLatchesTheFault) {
  auto failing = std::make_shared<test_support::FailingFileOps>();
  ctx_.file_ops = failing;
  ASSERT_TRUE(draft("D"));
  const int synced = failing->calls(FileOp::kSyncDir);
  ASSERT_TRUE(draft(""));
  // Exactly one more sync: a cancellation publishes no journal, so the removal of the draft
  // accounts for all of it.
  EXPECT_EQ(failing->calls(FileOp::kSyncDir), synced + 1);

  ASSERT_TRUE(draft("D"));
  failing->reset();
  failing->fail_nth(FileOp::kSyncDir, 1, EIO);
  const std::string fault = "session state persistence fault at " + ctx_.plans->draft_path.string();
  // The streamed second call runs only if the expectation fails, so a passing test makes a single
  // cancellation here.
  EXPECT_TRUE(error_of(draft("")).starts_with(fault)) << error_of(draft(""));
  // The draft is gone although the call reported a fault: the removal happened, only its sync did
  // not.
  EXPECT_EQ(files(), PlanFiles(std::nullopt, std::nullopt));
  // Just the first sync was set to fail, so this refusal comes from the latched fault and not from
  // another failing operation.
  EXPECT_TRUE(error_of(draft("E")).starts_with(fault));  // every later change refuses
}

TEST_F(PlanToolsTest, ClearingSyncsTheDirectoryAfterItsRemovals) {
  auto failing = std::make_shared<test_support::FailingFileOps>();
  ctx_.file_ops = failing;
  put_files({"P", "D"});
  // The journal's publish syncs first; the removals' sync is the second.
  failing->fail_nth(FileOp::kSyncDir, 2, EIO);
  const std::string fault = "session state persistence fault at " + ctx_.plans->plan_path.string();
  EXPECT_TRUE(error_of(clear()).starts_with(fault)) << error_of(clear());
  // Both files stay removed: a failed sync after the removals is reported as a fault, not rolled
  // back.
  EXPECT_EQ(files(), PlanFiles(std::nullopt, std::nullopt));
  // One sync for the journal and one shared by both removals; a rollback that published files
  // again would be expected to raise the count.
  EXPECT_EQ(failing->calls(FileOp::kSyncDir), 2);
}

TEST_F(PlanToolsTest, LatchedFaultAndInvalidUtf8) {
  // The six bytes are "plan" at 0 to 3, 0xC3 at 4 and "(" at 5. 0xC3 opens a two-byte sequence
  // that "(" cannot continue, hence the index 4 in the error.
  const std::string bad("plan\xc3(", 6);
  put_files({std::nullopt, bad});
  EXPECT_EQ(error_of(confirm()), "plan draft is not valid UTF-8: invalid utf-8 sequence from index 4");
  // A plan with such bytes (written outside the tools) is still cleared, journaled exactly.
  put_files({bad, std::nullopt});
  auto cleared = call("PlanClear");
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->content, "Plan cleared.");
  ASSERT_EQ(journal().size(), 1u);
  EXPECT_EQ(journal()[0].prior_plan, bad);

  // The clear above is bound but never finished. Its journal is removed so that the refusal below
  // comes from the latched fault and not from a pending transaction.
  fs::remove(ctx_.plans->journal_path);
  (void)session::latch_persistence_fault(*ctx_.plans->fault, ctx_.plans->plan_path, "sync failed");
  EXPECT_EQ(error_of(draft("x")), "session state persistence fault at " +
                                      ctx_.plans->plan_path.string() +
                                      ": sync failed; restart the session before continuing");
}

// ---- Crash matrix ------------------------------------------------------------------------

// Thrown by KillSwitchFileOps: the process "dies" before the chosen file operation.
struct Killed {};

// Forwards to the real operations and kills the run right before the `nth` call of `op`
// whose target file name is `file` (write_all is matched through the path opened).
class KillSwitchFileOps final : public test_support::ForwardingFileOps {
 public:
  enum class Op { Rename, Unlink, Write };
  KillSwitchFileOps(Op op, std::string file, int nth) : op_(op), file_(std::move(file)), nth_(nth) {}
  bool killed() const { return killed_; }

  Result<int> open(const std::string& path, int flags, mode_t mode) override {
    auto fd = real_->open(path, flags, mode);
    // write_all gets only a descriptor, so the name is remembered here. A descriptor number used
    // again after a close is overwritten by its next open.
    if (fd) paths_[*fd] = fs::path(path).filename().string();
    return fd;
  }
  Status write_all(int fd, std::string_view data) override {
    // A temporary file of the publisher counts as its target.
    std::string name = paths_[fd];
    // Writes to temporary files pass through uncounted. A file published by way of a temporary one
    // is therefore killed at its rename, and Op::Write hits only files written in place, such as
    // the conversation.
    if (name.starts_with(".") && name.find(".tmp-") != std::string::npos) return real_->write_all(fd, data);
    check(Op::Write, name);
    return real_->write_all(fd, data);
  }
  Status rename(const std::string& from, const std::string& to) override {
    // Matched by the target, so publishing the journal counts under the journal's name whatever
    // the temporary file is called.
    check(Op::Rename, fs::path(to).filename().string());
    return real_->rename(from, to);
  }
  Status unlink(const std::string& path) override {
    check(Op::Unlink, fs::path(path).filename().string());
    return real_->unlink(path);
  }

 private:
  void check(Op op, const std::string& name) {
    // The tests run left to right, so seen_ grows only for calls that match both operation and
    // file. With nth_ 2 the first match makes it 1 and passes, the second makes it 2 and kills.
    // Once killed, later calls go straight through, so clean-up during unwinding does not throw
    // again.
    if (killed_ || op != op_ || name != file_ || ++seen_ < nth_) return;
    killed_ = true;
    // Killed has no std::exception base, so a handler for standard exceptions on the way up cannot
    // turn the simulated death into an ordinary error.
    throw Killed{};
  }
  std::shared_ptr<base::FileOps> real_ = base::real_file_ops();
  Op op_;
  std::string file_;
  int nth_;
  int seen_ = 0;
  bool killed_ = false;
  std::map<int, std::string> paths_;
};

// The metadata must be copied along: it carries the plan transaction id that the crash test later
// looks for in the stored result block.
session::ToolResult conversation_result(const ToolResult& r) {
  session::ToolResult out;
  out.tool_use_id = r.tool_use_id;
  out.content = r.content;
  out.metadata = r.metadata;
  return out;
}

// Every row of the crash tables of a confirm and a clear: the run is killed right before
// one step, the session is then restarted (journal replay, then the pairing repair, as
// start-up does), and plan files, journal and conversation must tell the same story:
// either the call never happened (files as before, the call answered by a synthetic
// result, no transition) or it happened completely (files changed, its real result and
// one transition message).
TEST_F(PlanToolsTest, CrashAtEveryStepRecoversToOneConsistentStory) {
  using Op = KillSwitchFileOps::Op;
  // The kill switch compares bare file names, so these must equal the last path component that the
  // stores really use.
  constexpr const char* kJournal = "plan-transaction.json";
  constexpr const char* kConversation = "conversation.jsonl";
  struct Row {
    const char* crash_point;
    const char* tool;
    PlanFiles before, after;
    std::optional<Op> op;  // nullopt: no crash
    const char* file;
    int nth;
    bool forward;  // the call took effect after recovery
  };
  const PlanFiles draft_only{std::nullopt, "P\n"};
  const PlanFiles plan_only{"P\n", std::nullopt};
  const PlanFiles plan_and_draft{"P\n", "D\n"};
  const PlanFiles none{std::nullopt, std::nullopt};
  // A full run renames the journal three times (started, bound, finished) and writes the
  // conversation twice (results, transition). The second journal rename is the turning point: a
  // kill before it completes, such as kJournal with nth 2, must restore the old files, while any
  // later kill must end with the call done.
  const Row rows[] = {
      {"confirm: before the started entry is saved", "PlanConfirm", draft_only, plan_only,
       Op::Rename, kJournal, 1, false},
      {"confirm: after journaling, before the rename", "PlanConfirm", draft_only, plan_only,
       Op::Rename, "plan.md", 1, false},
      {"confirm: after the rename, before binding is saved", "PlanConfirm", draft_only, plan_only,
       Op::Rename, kJournal, 2, false},
      {"confirm: after binding, before the results are appended", "PlanConfirm", draft_only,
       plan_only, Op::Write, kConversation, 1, true},
      {"confirm: after the results, before the transition", "PlanConfirm", draft_only, plan_only,
       Op::Write, kConversation, 2, true},
      {"confirm: after the transition, before finishing", "PlanConfirm", draft_only, plan_only,
       Op::Rename, kJournal, 3, true},
      {"confirm: no crash", "PlanConfirm", draft_only, plan_only, std::nullopt, "", 0, true},
      {"clear: before the started entry is saved", "PlanClear", plan_and_draft, none, Op::Rename,
       kJournal, 1, false},
      {"clear: after journaling, before the draft removal", "PlanClear", plan_and_draft, none,
       Op::Unlink, "plan.draft", 1, false},
      {"clear: after the draft removal, before the plan removal", "PlanClear", plan_and_draft,
       none, Op::Unlink, "plan.md", 1, false},
      {"clear without draft: after the draft removal, before the plan removal", "PlanClear",
       plan_only, none, Op::Unlink, "plan.md", 1, false},
      {"clear: after both removals, before binding is saved", "PlanClear", plan_and_draft, none,
       Op::Rename, kJournal, 2, false},
      {"clear: after binding, before the results are appended", "PlanClear", plan_and_draft, none,
       Op::Write, kConversation, 1, true},
      {"clear: after the results, before the transition", "PlanClear", plan_and_draft, none,
       Op::Write, kConversation, 2, true},
      {"clear: after the transition, before finishing", "PlanClear", plan_and_draft, none,
       Op::Rename, kJournal, 3, true},
      {"clear: no crash", "PlanClear", plan_and_draft, none, std::nullopt, "", 0, true},
  };
  const fs::path conversation_path = session_ / kConversation;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.crash_point);
    put_files(row.before);
    fs::remove(ctx_.plans->journal_path);
    // The second, unrelated call shows that recovery also leaves the rest of the batch answered
    // exactly once.
    const json assistant = session::assistant_message(
        "", "", {session::tool_use_block("call_1", json::object(), row.tool),
                 session::tool_use_block("call_2", json::object(), "Read")});
    write_file(conversation_path, vesk::json::dump(assistant) + "\n");

    // One tool batch, killed before the chosen step.
    auto kill_switch = std::make_shared<KillSwitchFileOps>(row.op.value_or(Op::Write),
                                                           row.op ? row.file : "-", row.nth);
    // Plan tools and conversation share one kill switch, so a single count covers the batch. The
    // row without a crash uses the file name "-", which no operation here matches.
    ctx_.file_ops = kill_switch;
    // A new store for each row, so that nothing latched in memory by an earlier row, such as a
    // persistence fault, carries over.
    ctx_.plans = session::new_plan_journal_store(session_ / "plan.md", session_ / "plan.draft", {});
    session::ConversationStore conversation(conversation_path.string(), {}, kill_switch);
    try {
      // The batch runs in a lambda so that an early return or a failed ASSERT ends only the batch,
      // and the restart and its checks still follow.
      [&] {
        auto plan_result = call(row.tool);
        if (!plan_result) return;
        ToolResult read_result;
        read_result.tool_use_id = "call_2";
        read_result.content = "ok";
        const std::vector<session::ToolResult> results{conversation_result(*plan_result),
                                                       conversation_result(read_result)};
        if (!conversation.append_conversation_line(session::build_tool_results_message(results),
                                                   true)) {
          return;
        }
        const session::PlanBinding binding[] = {
            {"call_1", row.tool == std::string_view("PlanConfirm")
                           ? session::PlanOperation::Confirm
                           : session::PlanOperation::Clear}};
        ASSERT_TRUE(
            session::complete_plan_bindings(*ctx_.plans, conversation, *kill_switch, binding) ||
            kill_switch->killed());
      }();
    } catch (const Killed&) {
    }
    // Guards the table itself: a row whose step is never reached fails here instead of passing as
    // a run without a crash.
    EXPECT_EQ(kill_switch->killed(), row.op.has_value());

    // Restart: a fresh store and conversation, the replay, then the pairing repair.
    auto restarted = session::new_plan_journal_store(session_ / "plan.md", session_ / "plan.draft", {});
    session::ConversationStore reopened(conversation_path.string(), {});
    // The replay must precede the pairing repair. In the row killed after binding but before the
    // append, the conversation holds no answer yet; repairing first would give call_1 a synthetic
    // result where the real one is expected.
    auto replayed = session::replay_plan_journal(*restarted, reopened, *base::real_file_ops());
    ASSERT_TRUE(replayed) << replayed.error().full();
    ASSERT_TRUE(session::repair_tool_pairing(reopened));

    EXPECT_TRUE(journal().empty());
    EXPECT_EQ(files(), row.forward ? row.after : row.before);
    const auto messages =
        session::read_jsonl_lossy(conversation_path, read_file(conversation_path));
    std::map<std::string, std::vector<json>> answers;  // tool_use_id -> its result blocks
    std::vector<size_t> transitions;
    std::optional<size_t> plan_result_at;
    for (size_t i = 0; i < messages.size(); ++i) {
      const json& m = messages[i];
      // Only a marker on the message itself counts as a transition; the one inside a plan result
      // block is checked separately below.
      if (m.contains("_vesk")) transitions.push_back(i);
      if (!m["content"].is_array()) continue;
      for (const json& block : m["content"]) {
        if (block.value("type", "") != "tool_result") continue;
        answers[block["tool_use_id"]].push_back(block);
        if (block["tool_use_id"] == "call_1") plan_result_at = i;
      }
    }
    // Looking up an id that was never answered creates an empty list, so a missing answer fails on
    // the size just as a duplicate does.
    ASSERT_EQ(answers["call_1"].size(), 1u);
    ASSERT_EQ(answers["call_2"].size(), 1u);
    const json& plan_block = answers["call_1"][0];
    if (row.forward) {
      ASSERT_EQ(transitions.size(), 1u);
      EXPECT_GT(transitions[0], *plan_result_at);
      ASSERT_TRUE(plan_block.contains("_vesk"));
      // The result and the transition message must name the same transaction, which shows that
      // both belong to this one call.
      EXPECT_EQ(plan_block["_vesk"]["plan_transaction_id"],
                messages[transitions[0]]["_vesk"]["plan_transaction_id"]);
      EXPECT_NE(plan_block["content"], session::kSyntheticToolResultText);
    } else {
      // A call that was rolled back may leave no trace but its synthetic answer, otherwise the
      // conversation would report a change the files do not show.
      EXPECT_TRUE(transitions.empty());
      EXPECT_EQ(plan_block["content"], session::kSyntheticToolResultText);
    }
  }
}

}  // namespace
}  // namespace vesk::tools
