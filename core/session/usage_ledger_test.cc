/*
 * Exercises the usage ledger end to end: contexts are made from a ledger, handed to request and
 * stream guards, and end up as JSON lines in a journal file that is then read back and compared. A
 * request guard holds a context until a stream guard takes it over or a finishing call empties it;
 * a context still held when its guard dies is written as unreported. Billing turns are state on
 * the ledger: beginning one stamps its id on contexts made afterwards, and reading it back sums
 * its records and ends it. File failures are injected through a fake set of file operations, and
 * warnings are caught by a recording console. The fixture gives a test its own path and console,
 * so ledgers opened in one test share both unless the console is replaced.
 */
#include "core/session/usage_ledger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/time.h"
#include "tests/support/failing_file_ops.h"
#include "tests/support/files.h"
#include "tests/support/recording_console.h"
#include "tests/support/temp_dir.h"

namespace vesk::session {
namespace {

namespace fs = std::filesystem;
using test_support::FailingFileOps;
using test_support::FileOp;
using test_support::read_file;
using test_support::write_file;

// Used as a token count that any further addition would overflow.
constexpr uint64_t kMax64 = std::numeric_limits<uint64_t>::max();

// Every line of the journal as a record; a line that does not parse fails the test.
std::vector<UsageRecord> journal(const fs::path& p) {
  // Bad lines are left out of the result as well as failing the test, so a size check in the
  // caller fails too. The expectation is non-fatal and reading goes on to later lines.
  std::vector<UsageRecord> out;
  std::istringstream in(read_file(p));
  for (std::string line; std::getline(in, line);) {
    Result<UsageRecord> r = read_usage_record_json(line);
    EXPECT_TRUE(r) << line << ": " << (r ? "" : r.error().full());
    if (r) out.push_back(*r);
  }
  return out;
}

// The sequence number at the end of an operation id.
uint64_t sequence_of(const std::string& id) { return std::stoull(id.substr(id.rfind('-') + 1)); }

class UsageLedgerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    path_ = dir_ / "usage.jsonl";
  }

  // Builds the ledger directly, without the start-up check of read_usage_journal, so a broken
  // journal on disk causes no warning at this point. The default uses real file operations; tests
  // that inject failures pass their own and keep a pointer to count calls.
  UsageLedgerHandle open(std::shared_ptr<base::FileOps> ops = base::real_file_ops()) {
    return std::make_shared<UsageLedger>(path_, base::SecretMask(), std::move(ops), console_);
  }

  // Opens a ledger with read_usage_journal and returns what it printed on its console.
  std::string open_checked() {
    // A fresh recorder keeps earlier output out of the returned text. Ledgers opened before this
    // call still hold the previous recorder, so their later warnings no longer show up in
    // stderr_text().
    console_ = std::make_shared<test_support::RecordingConsole>();
    UsageLedgerHandle ledger = read_usage_journal(path_, {}, base::real_file_ops(), console_);
    EXPECT_EQ(ledger->path(), path_);
    EXPECT_FALSE(ledger->current_turn());
    return stderr_text();
  }

  // What the ledgers of this test wrote to their console's standard error.
  std::string stderr_text() const {
    std::string out;
    for (const std::string& line : console_->err()) out += line;
    return out;
  }

  // Must be set before open() runs, because the ledger receives the pointer at construction.
  std::shared_ptr<test_support::RecordingConsole> console_ =
      std::make_shared<test_support::RecordingConsole>();

  test_support::TempDir tmp_{"vesk-ledger"};
  fs::path dir_;
  fs::path path_;
};

TEST(OperationIdTest, PrefixNanosecondsAndOneSequenceForAllPrefixes) {
  // The two clock readings bracket the calls, so the time embedded in the id must lie between
  // them.
  const int64_t before = timeutil::now_unix_nanos();
  const std::string a = make_operation_id("turn");
  const std::string b = make_operation_id("request");
  const std::string c = make_operation_id("operation");
  const int64_t after = timeutil::now_unix_nanos();

  ASSERT_TRUE(a.starts_with("turn-")) << a;
  ASSERT_TRUE(b.starts_with("request-")) << b;
  ASSERT_TRUE(c.starts_with("operation-")) << c;
  // "turn-" is 5 characters long, so this takes what lies between the first dash and the last. For
  // "turn-123-7" the last dash is at 8, and substr(5, 3) gives "123".
  const std::string middle = a.substr(5, a.rfind('-') - 5);
  const int64_t nanos = std::stoll(middle);
  EXPECT_GE(nanos, before);
  EXPECT_LE(nanos, after);
  EXPECT_GE(sequence_of(a), 1u);
  // Exact steps of one hold only while no other thread makes ids; the prefix has no counter of its
  // own.
  EXPECT_EQ(sequence_of(b), sequence_of(a) + 1);
  EXPECT_EQ(sequence_of(c), sequence_of(b) + 1);
}

TEST(OperationIdTest, IdsMadeConcurrentlyAreDistinct) {
  // Sized before the threads start, so the references they capture stay valid. Each thread appends
  // to its own vector and needs no lock.
  std::vector<std::vector<std::string>> made(4);
  std::vector<std::thread> threads;
  for (auto& ids : made) {
    threads.emplace_back([&ids] {
      for (int i = 0; i < 500; ++i) ids.push_back(make_operation_id("request"));
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& ids : made) all.insert(ids.begin(), ids.end());
  // 4 threads times 500 ids; a duplicate would collapse in the set and lower the count.
  EXPECT_EQ(all.size(), 2000u);
}

// Every way a request can end leaves exactly one outcome line (and at most the
// one extra-usage notice), whatever happens to the guards afterwards.
struct Outcome {
  // One expected journal line. The reason is empty for a reported line and must match the whole
  // text for an unreported one.
  UsageStatus status;
  uint32_t attempts;
  std::optional<std::string> reason;
};
struct OutcomeCase {
  const char* name;
  std::function<void(RequestUsageGuard&)> run;  // drives the request; guards die at the end
  std::vector<Outcome> lines;
};

TEST_F(UsageLedgerTest, EveryWayARequestEndsLeavesExactlyOneOutcomeLine) {
  // The four counts differ, so fields swapped on the way through the journal would fail the
  // comparison.
  const TokenUsage tokens{
      .input_tokens = 10, .cache_read_tokens = 2, .cache_creation_tokens = 3, .output_tokens = 4};
  const auto reported = [](uint32_t n) { return Outcome{UsageStatus::Reported, n, std::nullopt}; };
  const auto unreported = [](uint32_t n, std::string reason) {
    return Outcome{UsageStatus::Unreported, n, std::move(reason)};
  };
  const std::vector<OutcomeCase> cases = {
      {"usage then end",
       [&](RequestUsageGuard& slot) {
         // Takes the context out of the slot, so the slot's destructor has nothing left to write.
         // The attempt count given here is the one that lands in the line.
         StreamUsageGuard stream(slot, 2);
         stream.on_usage(tokens);
         stream.on_stream_end();
       },
       {reported(2)}},
      {"open failed after retries",
       [](RequestUsageGuard& slot) {
         finish_pending_usage_unreported(slot, 3, request_failed_reason("HTTP 503"));
         // The first call consumed the context, so "again" must not appear in the journal.
         finish_pending_usage_unreported(slot, 3, request_failed_reason("again"));  // empty now
       },
       {unreported(3, "request_failed: HTTP 503")}},
      {"abandoned before the stream existed",
       [](RequestUsageGuard&) {},
       {unreported(1, "request_cancelled_before_usage")}},
      {"compaction interrupted while opening",
       [](RequestUsageGuard& slot) {
         // No attempt count is passed on this path, and the line records 1.
         finish_pending_usage_with_reason(slot, kReasonCompactionInterrupted);
       },
       {unreported(1, "compaction_interrupted")}},
      {"negative count",
       [](RequestUsageGuard& slot) {
         StreamUsageGuard stream(slot, 1);
         // on_usage accepts an error in place of counts. The request is still settled, with the
         // error text placed after "invalid_provider_usage: ".
         stream.on_usage(fail("negative provider cache_read_input_tokens: -5"));
         stream.on_stream_end();
       },
       {unreported(1, "invalid_provider_usage: negative provider cache_read_input_tokens: -5")}},
      {"usage missing, then released",
       [](RequestUsageGuard& slot) {
         StreamUsageGuard stream(slot, 1);
         stream.on_usage_missing();
         stream.on_stream_end();
       },
       {unreported(1, "provider_usage_missing")}},
      {"failure in place of an event",
       [&](RequestUsageGuard& slot) {
         StreamUsageGuard stream(slot, 4);
         // The first event to settle the request decides its reason; the two calls after it add no
         // line.
         stream.on_stream_failure("connection reset");
         stream.on_usage_missing();
         stream.on_stream_end();
       },
       {unreported(4, "stream_error: connection reset")}},
      {"stream ended without usage",
       [](RequestUsageGuard& slot) {
         StreamUsageGuard stream(slot, 1);
         stream.on_stream_end();
         stream.on_stream_end();
       },
       {unreported(1, "stream_ended_without_usage")}},
      {"stream dropped after some text",
       [](RequestUsageGuard& slot) { StreamUsageGuard stream(slot, 2); },
       {unreported(2, "stream_dropped_before_usage")}},
      {"usage three times",
       [&](RequestUsageGuard& slot) {
         // The first usage writes the reported line, the second writes the extra-usage notice, and
         // the third writes nothing, which gives two lines for three events.
         StreamUsageGuard stream(slot, 1);
         stream.on_usage(tokens);
         stream.on_usage(tokens);
         stream.on_usage(tokens);
       },
       {reported(1), unreported(1, "provider_sent_extra_usage_event")}},
      {"usage after usage-missing is an extra event",
       [&](RequestUsageGuard& slot) {
         StreamUsageGuard stream(slot, 1);
         // A missing usage settles the request just as a real one does. The counts that arrive
         // later are dropped, and only the notice is written.
         stream.on_usage_missing();
         stream.on_usage(tokens);
       },
       {unreported(1, "provider_usage_missing"), unreported(1, "provider_sent_extra_usage_event")}},
      {"guards moved around",
       [&](RequestUsageGuard& slot) {
         // The context passes through four guards. The moved-from ones must stay silent when they
         // die, otherwise the journal would hold more than one line.
         RequestUsageGuard moved(std::move(slot));
         StreamUsageGuard first(moved, 1);
         StreamUsageGuard second(std::move(first));
         StreamUsageGuard third = std::move(second);
         third.on_usage(tokens);
       },
       {reported(1)}},
  };

  // One ledger serves all cases although the journal is deleted between them. This relies on an
  // append finding the file by its path again; a descriptor kept open would go on writing to the
  // deleted file.
  UsageLedgerHandle ledger = open();
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path_);
    std::string request_id;
    {
      RequestUsageGuard slot(new_usage_context(ledger, UsageKind::Agent, "sess-1", "m-1"));
      // Copied before the case runs, because running it can move the context out of the slot.
      request_id = slot.context()->request_id;
      c.run(slot);
    }
    const std::vector<UsageRecord> lines = journal(path_);
    // Fatal on purpose: the loop below indexes both lists with the same counter.
    ASSERT_EQ(lines.size(), c.lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].request_id, request_id);
      EXPECT_EQ(lines[i].model, "m-1");
      EXPECT_EQ(lines[i].origin_session_id, "sess-1");
      EXPECT_EQ(lines[i].status, c.lines[i].status);
      EXPECT_EQ(lines[i].attempt_count, c.lines[i].attempts);
      EXPECT_EQ(lines[i].reason, c.lines[i].reason);
      // A reported line has a cost, here zero, while an unreported one has no cost and no tokens
      // at all. Unknown usage therefore stays distinguishable from free usage.
      if (lines[i].status == UsageStatus::Reported) {
        EXPECT_EQ(lines[i].tokens, tokens);
        EXPECT_EQ(lines[i].cost_nano_cny, 0u);
      } else {
        EXPECT_FALSE(lines[i].tokens);
        EXPECT_FALSE(lines[i].cost_nano_cny);
      }
      EXPECT_TRUE(timeutil::parse_rfc3339(lines[i].completed_at)) << lines[i].completed_at;
    }
  }
}

TEST_F(UsageLedgerTest, TransferringAnEmptyRequestGuardIsAProgrammingError) {
  RequestUsageGuard empty;
  // The statement runs in a child process, so the abort doesn't end the test run; the second
  // argument is matched against what the child prints to standard error.
  EXPECT_DEATH({ StreamUsageGuard stream(empty, 1); }, "usage guard transferred exactly once");
}

TEST_F(UsageLedgerTest, AFailedReportedAppendFallsBackToOneUnreportedLine) {
  auto ops = std::make_shared<FailingFileOps>();
  // Only the first write fails. The second, which carries the fallback line, goes through.
  ops->fail_nth(FileOp::kWriteAll, 1, ENOSPC);
  UsageLedgerHandle ledger = open(ops);
  {
    StreamUsageGuard stream(new_usage_context(ledger, UsageKind::Agent, "s", "m"), 1);
    stream.on_usage(TokenUsage{.input_tokens = 1});
    stream.on_stream_end();
  }
  const std::vector<UsageRecord> lines = journal(path_);
  // The failed append leaves no partial line, and the on_stream_end() after it adds none.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].status, UsageStatus::Unreported);
  ASSERT_TRUE(lines[0].reason);
  EXPECT_TRUE(lines[0].reason->starts_with("invalid_provider_usage: failed to write"))
      << *lines[0].reason;
  // The system's own error text travels inside the reason, so the journal tells why the counts are
  // absent.
  EXPECT_NE(lines[0].reason->find("No space left on device"), std::string::npos);
}

TEST_F(UsageLedgerTest, AnUnwritableJournalOnlyWarns) {
  auto ops = std::make_shared<FailingFileOps>();
  ops->fail_always(FileOp::kWriteAll, EIO);
  UsageLedgerHandle ledger = open(ops);
  {
    StreamUsageGuard stream(new_usage_context(ledger, UsageKind::Agent, "s", "m"), 1);
    stream.on_usage(TokenUsage{});
  }
  { RequestUsageGuard slot(new_usage_context(ledger, UsageKind::Agent, "s", "m")); }
  const std::string err = stderr_text();
  // The reported line and its fallback, then the abandoned request: three
  // attempts, two warnings (the reported append's failure goes into the fallback).
  EXPECT_EQ(ops->calls(FileOp::kWriteAll), 3);
  const std::string warning = "[vesk] Warning: failed to record LLM usage: failed to write";
  size_t count = 0;
  // Counts the occurrences by restarting the search one character past each hit.
  for (size_t at = err.find(warning); at != std::string::npos; at = err.find(warning, at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 2u) << err;
  EXPECT_EQ(read_file(path_), "");
}

TEST_F(UsageLedgerTest, BillingTurnsGroupRequestsAndEndOnTheirOwnReadBack) {
  UsageLedgerHandle ledger = open();
  // Any read error reported during this test fails it.
  const ErrorReport no_errors = [](std::string_view e) { ADD_FAILURE() << e; };

  // Between turns a request is billed to an operation of its own.
  UsageContext before = new_usage_context(ledger, UsageKind::Compaction, "parent", "m");
  EXPECT_TRUE(before.billing_turn_id.starts_with("operation-")) << before.billing_turn_id;
  // Ids share one sequence, so the larger number shows that the billing id was made before the
  // request id.
  EXPECT_GT(sequence_of(before.request_id), sequence_of(before.billing_turn_id));

  const std::string turn = begin_billing_turn(*ledger);
  EXPECT_TRUE(turn.starts_with("turn-"));
  EXPECT_EQ(ledger->current_turn(), turn);

  // A request that started before the turn keeps its operation id.
  record_unreported_usage_with_reason(before, 1, "stream_ended_without_usage");
  {
    StreamUsageGuard agent(new_usage_context(ledger, UsageKind::Agent, "parent", "m"), 1);
    agent.on_usage(TokenUsage{.input_tokens = 5, .output_tokens = 1});
  }
  {
    // A sub-agent shares the parent's ledger and is billed to the parent's turn.
    StreamUsageGuard sub(new_usage_context(ledger, UsageKind::SubAgent, "child", "m"), 2);
    sub.on_usage(TokenUsage{.input_tokens = 7, .cache_read_tokens = 3});
  }

  // Two records match the turn: attempts 1 + 2 = 3, input 5 + 7 = 12, cache reads 3, output 1. The
  // line for the earlier request carries an operation id and stays out of these sums.
  TurnUsage usage = read_turn_usage_records(*ledger, no_errors, turn);
  ASSERT_EQ(usage.records.size(), 2u);
  EXPECT_EQ(usage.records[0].kind, UsageKind::Agent);
  EXPECT_EQ(usage.records[1].kind, UsageKind::SubAgent);
  EXPECT_EQ(usage.records[1].origin_session_id, "child");
  EXPECT_EQ(usage.summary.request_count, 2u);
  EXPECT_EQ(usage.summary.reported_request_count, 2u);
  EXPECT_EQ(usage.summary.attempt_count, 3u);
  EXPECT_EQ(usage.summary.tokens,
            (TokenUsage{.input_tokens = 12, .cache_read_tokens = 3, .output_tokens = 1}));
  EXPECT_FALSE(ledger->current_turn());

  // A read-back of an older turn leaves a newer current turn alone.
  const std::string next = begin_billing_turn(*ledger);
  // Reading back does not consume records, so the same turn yields both of them again.
  EXPECT_TRUE(read_turn_usage_records(*ledger, no_errors, turn).records.size() == 2);
  EXPECT_EQ(ledger->current_turn(), next);
  // begin replaces a turn that was never read back.
  const std::string third = begin_billing_turn(*ledger);
  EXPECT_EQ(ledger->current_turn(), third);

  // A turn without records: nothing, the zero summary, and the turn is over.
  usage = read_turn_usage_records(*ledger, no_errors, third);
  EXPECT_TRUE(usage.records.empty());
  EXPECT_EQ(usage.summary, UsageSummary{});
  EXPECT_FALSE(ledger->current_turn());
}

TEST_F(UsageLedgerTest, ReadBackMatchesIdsExactlyAndSkipsBadLinesAnywhere) {
  UsageLedgerHandle ledger = open();
  UsageContext ctx = new_usage_context(ledger, UsageKind::Agent, "s", "m");
  // Makes a journal line with a chosen turn id and input count. It overwrites the id in the shared
  // context, so nothing is billed through the ledger's current turn.
  const auto line = [&](std::string id, uint64_t input) {
    ctx.billing_turn_id = std::move(id);
    UsageRecord r = build_usage_record(ctx, 1, UsageStatus::Reported,
                                       TokenUsage{.input_tokens = input}, true, std::nullopt);
    return write_usage_record_json(r) + "\n";
  };
  // "turn-1-12" begins with the wanted id, so a prefix match would wrongly include it. The inputs
  // 1, 2, 4, 8 and 16 differ, so the results show which lines were kept.
  std::string text = line("turn-1-12", 1) + "not json\n" + line("turn-1-1", 2) + "\n   \n" +
                     line("turn-1-1", kMax64) + line("other", 4);
  // The same id written with an escape is the same id.
  std::string escaped = line("turn-1-1", 8);
  escaped.replace(escaped.find("\"turn-1-1\""), 10, "\"\\u0074urn-1-1\"");
  text += escaped + "\r\n";
  text += line("turn-1-1", 16).substr(0, 40);  // torn tail
  write_file(path_, text);

  TurnUsage usage = read_turn_usage_records(*ledger, nullptr, "turn-1-1");
  ASSERT_EQ(usage.records.size(), 3u);
  EXPECT_EQ(usage.records[0].tokens->input_tokens, 2u);
  EXPECT_EQ(usage.records[1].tokens->input_tokens, kMax64);
  EXPECT_EQ(usage.records[2].tokens->input_tokens, 8u);
  // Totals saturate instead of wrapping.
  EXPECT_EQ(usage.summary.tokens.input_tokens, kMax64);
  EXPECT_EQ(usage.summary.request_count, 3u);
}

TEST_F(UsageLedgerTest, ReadBackWithoutJournalOrWithAReadFailure) {
  auto ops = std::make_shared<FailingFileOps>();
  UsageLedgerHandle ledger = open(ops);
  std::vector<std::string> errors;
  const ErrorReport collect = [&](std::string_view e) { errors.emplace_back(e); };

  // No journal exists yet. That counts as having no records, so no error is reported, yet the turn
  // still ends.
  std::string turn = begin_billing_turn(*ledger);
  TurnUsage usage = read_turn_usage_records(*ledger, collect, turn);
  EXPECT_TRUE(usage.records.empty());
  EXPECT_TRUE(errors.empty());
  EXPECT_FALSE(ledger->current_turn());

  // The file must exist for the injected read failure to be reached; without it the previous case
  // would simply repeat.
  write_file(path_, "");
  ops->fail_always(FileOp::kRead, EIO);
  turn = begin_billing_turn(*ledger);
  usage = read_turn_usage_records(*ledger, collect, turn);
  EXPECT_TRUE(usage.records.empty());
  EXPECT_EQ(usage.summary, UsageSummary{});
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("Failed to read usage records for turn " + turn + ": "))
      << errors[0];
  EXPECT_NE(errors[0].find("Input/output error"), std::string::npos) << errors[0];
  // A failed read ends the turn too, so later requests are not billed to it.
  EXPECT_FALSE(ledger->current_turn());

  // Bytes that are not UTF-8 are a read failure too.
  ops->reset();
  // The byte 0xff cannot occur in UTF-8. The injected failure was cleared first, so this error
  // comes from the content alone.
  write_file(path_, "\xff\n");
  turn = begin_billing_turn(*ledger);
  usage = read_turn_usage_records(*ledger, collect, turn);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors[1].find("stream did not contain valid UTF-8"), std::string::npos);
}

TEST_F(UsageLedgerTest, StartUpCheckWarnsOnlyForABrokenJournal) {
  // Needed only to make contexts; the records are turned into text here and nothing is appended
  // through this ledger.
  UsageLedgerHandle writer = open();
  std::string good;
  for (int i = 0; i < 3; ++i) {
    UsageContext ctx = new_usage_context(writer, UsageKind::Agent, "s", "m");
    good += write_usage_record_json(
                build_usage_record(ctx, 1, UsageStatus::Unreported, std::nullopt, false, "r")) +
            "\n";
  }
  // The 30 bytes removed include the final newline, leaving two whole lines and an unfinished
  // third.
  const std::string torn = good.substr(0, good.size() - 30);  // cut inside the last record
  const std::string first_line = good.substr(0, good.find('\n') + 1);
  const std::string rest = good.substr(first_line.size());
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no journal
    std::string warning;                 // empty: none expected
  };
  const std::string prefix = "[vesk] Warning: usage journal " + path_.native() + " unreadable (";
  const std::vector<Case> cases = {
      {"missing", std::nullopt, ""},
      {"empty", "", ""},
      {"complete", good, ""},
      {"blank lines and CRLF", "\n  \n" + first_line.substr(0, first_line.size() - 1) + "\r\n", ""},
      {"torn tail", torn, ""},
      {"broken line in the middle", first_line + "{\"version\":1,\n" + rest,
       prefix + "line 2: EOF while parsing"},
      {"broken last line with its newline", good + "{oops\n", prefix + "line 4: "},
      {"valid JSON that is not a record", first_line + "{}\n", prefix + "line 2: missing field"},
      {"not UTF-8", first_line + "\xc3\x28\n", prefix + "stream did not contain valid UTF-8)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path_);
    if (c.content) write_file(path_, *c.content);
    const std::string err = open_checked();
    if (c.warning.empty()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_TRUE(err.starts_with(c.warning)) << err;
      // Together with the prefix check this pins both ends of the message while leaving the
      // parser's exact wording free.
      EXPECT_TRUE(err.ends_with("); recovering salvageable records\n")) << err;
    }
  }
  // A journal that cannot be read at all is named once, with the reason: the system's,
  // or the file operation's own.
  fs::remove(path_);
  fs::create_directory(path_);
  EXPECT_EQ(open_checked(), prefix + "Is a directory); recovering salvageable records\n");
  fs::remove(path_);
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here. The
  // check has to refuse it without waiting, or the test would hang.
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  EXPECT_EQ(open_checked(), prefix + "not a regular file); recovering salvageable records\n");
}

TEST_F(UsageLedgerTest, BrokenJournalStillServesItsGoodRecordsAndAppendsRepairTheTail) {
  UsageLedgerHandle ledger = open();
  const std::string turn = begin_billing_turn(*ledger);
  record_unreported_usage_with_reason(new_usage_context(ledger, UsageKind::Agent, "s", "m"), 1,
                                      "a");
  // The garbage ends in a newline, so it is a complete line; later appends leave it in place and
  // reading skips it.
  std::string text = read_file(path_) + "garbage in the middle\n";
  write_file(path_, text);
  record_unreported_usage_with_reason(new_usage_context(ledger, UsageKind::Agent, "s", "m"), 1,
                                      "b");
  // A crash mid-append: the last line is cut short.
  text = read_file(path_);
  // Adds the first 25 bytes of the journal without a newline, which looks like a record whose
  // write was interrupted.
  write_file(path_, text + text.substr(0, 25));
  record_unreported_usage_with_reason(new_usage_context(ledger, UsageKind::Agent, "s", "m"), 1,
                                      "c");

  TurnUsage usage = read_turn_usage_records(*ledger, nullptr, turn);
  // Without the repair, "c" would be glued to the torn piece, the joined line would not parse, and
  // only two records would come back.
  ASSERT_EQ(usage.records.size(), 3u);
  EXPECT_EQ(usage.records[2].reason, "c");
  // The torn piece was cut off before "c" was appended.
  const std::string now = read_file(path_);
  // The four lines are "a", the garbage, "b" and "c". Closing the torn piece with a newline
  // instead of removing it would give five.
  EXPECT_EQ(std::count(now.begin(), now.end(), '\n'), 4);
}

TEST_F(UsageLedgerTest, ConcurrentRequestsEachLeaveOneWholeLine) {
  UsageLedgerHandle ledger = read_usage_journal(path_, {});
  const std::string turn = begin_billing_turn(*ledger);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop changes it; the ledger can be
    // captured by reference because the threads are joined before it goes away.
    threads.emplace_back([&ledger, t] {
      for (int i = 0; i < 50; ++i) {
        RequestUsageGuard slot(
            new_usage_context(ledger, t % 2 ? UsageKind::SubAgent : UsageKind::Agent, "s", "m"));
        // Leaving the iteration destroys the slot while it still holds its context, which writes
        // an unreported line. Odd values of i give 25 such lines per thread, so 100 of the 200
        // lines are reported.
        if (i % 2) continue;  // abandoned
        StreamUsageGuard stream(slot, 1);
        stream.on_usage(TokenUsage{.output_tokens = 1});
      }
    });
  }
  for (auto& t : threads) t.join();
  TurnUsage usage = read_turn_usage_records(*ledger, nullptr, turn);
  // Checks more than the count: two appends mixed into one line would fail to parse inside
  // journal().
  EXPECT_EQ(journal(path_).size(), 200u);
  EXPECT_EQ(usage.records.size(), 200u);
  EXPECT_EQ(usage.summary.reported_request_count, 100u);
  EXPECT_EQ(usage.summary.tokens.output_tokens, 100u);
  std::set<std::string> ids;
  for (const UsageRecord& r : usage.records) ids.insert(r.request_id);
  EXPECT_EQ(ids.size(), 200u);
}

TEST_F(UsageLedgerTest, FlushSyncsTheJournal) {
  auto ops = std::make_shared<FailingFileOps>();
  UsageLedgerHandle ledger = open(ops);
  // A journal that does not exist has nothing to sync, so this succeeds without an fsync call.
  EXPECT_TRUE(flush_usage_ledger(*ledger));  // no journal yet
  EXPECT_EQ(ops->calls(FileOp::kFsync), 0);

  record_unreported_usage_with_reason(new_usage_context(ledger, UsageKind::Agent, "s", "m"), 1,
                                      "x");
  // Durability is left to an explicit flush, so code that needs the records on disk must call it.
  EXPECT_EQ(ops->calls(FileOp::kFsync), 0);  // appends never sync
  EXPECT_TRUE(flush_usage_ledger(*ledger));
  EXPECT_EQ(ops->calls(FileOp::kFsync), 1);

  ops->fail_always(FileOp::kFsync, EIO);
  Status st = flush_usage_ledger(*ledger);
  ASSERT_FALSE(st);
  // The system error code survives in the status, so callers can tell failures apart without
  // reading the text.
  EXPECT_EQ(st.error().os_error(), EIO);
  ops->reset();
  // The reset clears the fsync failure, so the error can come only from opening. Unlike a missing
  // journal, one that cannot be opened makes the flush fail.
  ops->fail_always(FileOp::kOpen, EACCES);
  st = flush_usage_ledger(*ledger);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().os_error(), EACCES);
}

}  // namespace
}  // namespace vesk::session
