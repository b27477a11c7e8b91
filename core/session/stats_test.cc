/*
 * Checks the JSON form, the loading rules, the recording arithmetic and the publish states of the
 * statistics store, mostly against real files in a temporary directory. File operations that fail,
 * block or count calls stand in where a test needs a disk error, a write stopped halfway or proof
 * that a sync took place. The concurrency tests do not rely on fixed sleeps: they wait until a
 * thread has reached a known point, look at the state, and then let it go on.
 */
#include "core/session/stats.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "core/async/blocking_pool.h"
#include "core/base/time.h"
#include "core/session/state_file.h"
#include "tests/support/deadline.h"
#include "tests/support/failing_file_ops.h"
#include "tests/support/files.h"
#include "tests/support/forwarding_file_ops.h"
#include "tests/support/gated_file_ops.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thread_state.h"

namespace vesk::session {
namespace {

namespace fs = std::filesystem;
using test_support::FailingFileOps;
using test_support::FileOp;
using test_support::read_file;
using test_support::write_file;

constexpr uint64_t kMax64 = std::numeric_limits<uint64_t>::max();

// Written out by hand rather than built from the key table, so that a renamed or reordered key
// fails the test. It has no newline; the publisher adds that.
constexpr std::string_view kNewSessionText =
    R"({"current_turn_count":0,"agent_request_count":0,"compact_request_count":0,)"
    R"("sub_agent_request_count":0,"total_input_tokens":0,"total_output_tokens":0,)"
    R"("total_cache_read_tokens":0,"total_cache_creation_tokens":0,"current_context_tokens":0,)"
    R"("last_updated":""})";

// Each test gets its own directory and a path inside it. The file itself does not exist until a
// test writes or publishes it, which several tests rely on.
class StatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    path_ = dir_ / "stats.json";
  }

  test_support::TempDir tmp_{"vesk-stats"};
  fs::path dir_;
  fs::path path_;
};

TEST_F(StatsTest, NewSessionFileIsExactlyTheZeroRecord) {
  EXPECT_EQ(write_stats_json(Stats{}), kNewSessionText);
  EXPECT_EQ(kNewSessionText.size(), 254u);
  StatsStore store(Stats{}, path_);
  ASSERT_TRUE(store.publish_stats());
  std::string expected(kNewSessionText);
  expected += '\n';
  EXPECT_EQ(read_file(path_), expected);
}

// Each field has a different value, so two swapped members would show up in the comparison. The
// largest uint64_t also takes the 20-digit path through the number buffer.
TEST_F(StatsTest, WrittenRecordReadsBackUnchanged) {
  Stats s{.current_turn_count = 1,
          .agent_request_count = 2,
          .compact_request_count = 3,
          .sub_agent_request_count = 4,
          .total_input_tokens = kMax64,
          .total_output_tokens = 6,
          .total_cache_read_tokens = 7,
          .total_cache_creation_tokens = 8,
          .current_context_tokens = 9,
          .last_updated = "2026-12-14T08:17:13.5Z"};
  const std::string text = write_stats_json(s);
  // No value here holds a space, so one found in the text could only come from the formatting.
  EXPECT_EQ(text.find(' '), std::string::npos);
  Result<Stats> back = read_stats_json(text);
  ASSERT_TRUE(back) << back.error().full();
  EXPECT_EQ(*back, s);
}

// Each row is loaded from a real file. An error row gives only the start of the message, so the
// position that the parser appends need not be spelled out.
TEST_F(StatsTest, LoadingTable) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    std::optional<Stats> stats;          // nullopt: an error starting with `error`
    std::string error;
  };
  // Includes the path, so the rows also check that the message names the file.
  const std::string corrupt = "corrupt stats " + path_.native() + ": ";
  const std::vector<Case> cases = {
      {"missing", std::nullopt, Stats{}, ""},
      {"empty", "", Stats{}, ""},
      {"white space", " \n\t\r\n ", Stats{}, ""},
      {"one key", R"({"current_turn_count":3})", Stats{.current_turn_count = 3}, ""},
      {"unknown key skipped", R"({"extra":[1,{"a":2}],"current_turn_count":3} )",
       Stats{.current_turn_count = 3}, ""},
      {"largest u64", R"({"total_input_tokens":18446744073709551615})",
       Stats{.total_input_tokens = kMax64}, ""},
      {"duplicate key", R"({"current_turn_count":1,"current_turn_count":2})", std::nullopt,
       corrupt + "duplicate field `current_turn_count` at line 1 column"},
      {"negative", R"({"current_turn_count":-1})", std::nullopt,
       corrupt + "invalid value: integer `-1`, expected u64"},
      {"fraction", R"({"current_turn_count":1.5})", std::nullopt,
       corrupt + "invalid type: floating point `1.5`, expected u64"},
      {"too large", R"({"current_turn_count":18446744073709551616})", std::nullopt, corrupt},
      {"last_updated not a string", R"({"last_updated":5})", std::nullopt,
       corrupt + "invalid type: integer `5`, expected a string"},
      {"lone brace", "{", std::nullopt, corrupt + "EOF while parsing an object"},
      {"not an object", "[]", std::nullopt, corrupt + "invalid type: sequence"},
      {"trailing text", "{} x", std::nullopt, corrupt + "trailing characters"},
      {"not UTF-8", "{\xff}", std::nullopt,
       "failed to read stats " + path_.native() + ": stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the file of the previous row; otherwise a row without content would load old text.
    fs::remove(path_);
    if (c.content) write_file(path_, *c.content);
    Result<Stats> loaded = load_stats(path_, *base::real_file_ops());
    if (c.stats) {
      ASSERT_TRUE(loaded) << loaded.error().full();
      EXPECT_EQ(*loaded, *c.stats);
    } else {
      ASSERT_FALSE(loaded);
      EXPECT_TRUE(loaded.error().message().starts_with(c.error)) << loaded.error().message();
      // Holds for the row that is not UTF-8 as well: its message begins with "failed to read
      // stats", but its kind is the same as that of the parser errors.
      EXPECT_EQ(loaded.error().kind(), ErrorKind::Corruption);
    }
  }
}

TEST_F(StatsTest, AFileThatCannotBeExaminedOrReadStopsTheLoad) {
  // Starting from zeros would overwrite the session's counters at the next publish.
  write_file(dir_ / "plain", "");
  // A regular file stands where a directory is needed, so the examination fails with ENOTDIR
  // rather than ENOENT. Only a file that is not found may give zeros, so this has to be an error.
  Result<Stats> loaded = load_stats(dir_ / "plain" / "stats.json", *base::real_file_ops());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "failed to read stats " + (dir_ / "plain").native() +
                                          "/stats.json: cannot examine the file: Not a directory");

  write_file(path_, "{}");
  FailingFileOps ops;
  // Only the read fails. The examination before it succeeds, so the error comes from the second
  // step of the load.
  ops.fail_always(FileOp::kReadFile, EIO);
  loaded = load_stats(path_, ops);
  ASSERT_FALSE(loaded);
  // The file is named once, with the system's reason.
  EXPECT_EQ(loaded.error().message(),
            "failed to read stats " + path_.native() + ": Input/output error");
  EXPECT_EQ(loaded.error().os_error(), EIO);

  // A file past the bound: the reason, and again the file named once.
  ops.reset();
  // The file now holds "{}" followed by zero bytes, which would not parse either. The expected
  // message shows that the size bound is applied before the text is looked at.
  fs::resize_file(path_, kMaxStateFileBytes + 1);  // sparse: nothing is written
  loaded = load_stats(path_, *base::real_file_ops());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), fmt::format("failed to read stats {}: file is larger than {} bytes",
                                                  path_.native(), kMaxStateFileBytes));

  // The examination itself goes through the file operations, so its failure is injectable.
  ops.reset();
  // The file is still over the bound, but the load stops at the examination and does not get as
  // far as its size.
  ops.fail_always(FileOp::kStat, EACCES);
  loaded = load_stats(path_, ops);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "failed to read stats " + path_.native() +
                                          ": cannot examine the file: Permission denied");
}

// Follows one store through all four recordings. The snapshot halfway fixes the context size, so
// the second half can show that a compaction and a sub-agent run leave it alone.
TEST_F(StatsTest, RecordingOperations) {
  StatsStore store(Stats{}, path_);
  EXPECT_FALSE(store.dirty());
  store.record_turn_start();
  store.record_agent_request(TokenUsage{.input_tokens = 100,
                                        .cache_read_tokens = 30,
                                        .cache_creation_tokens = 5,
                                        .output_tokens = 20});
  Stats s = store.stats_snapshot();
  EXPECT_EQ(s.current_turn_count, 1u);
  EXPECT_EQ(s.agent_request_count, 1u);
  // 100 input, 30 cache read, 5 cache creation and 20 output tokens.
  EXPECT_EQ(s.current_context_tokens, 155u);
  EXPECT_TRUE(timeutil::parse_rfc3339(s.last_updated)) << s.last_updated;
  EXPECT_TRUE(s.last_updated.ends_with("Z"));

  store.record_compaction_request(TokenUsage{.input_tokens = 1, .output_tokens = 2});
  // The arguments are the request count, then input, output, cache read and cache creation tokens.
  store.record_sub_agent_request(4, 10, 20, 30, 40);
  s = store.stats_snapshot();
  EXPECT_EQ(s.compact_request_count, 1u);
  EXPECT_EQ(s.sub_agent_request_count, 1u);
  // One request recorded directly and four from the sub-agent run.
  EXPECT_EQ(s.agent_request_count, 5u);
  EXPECT_EQ(s.current_context_tokens, 155u);
  // The totals add up all three sources: 100 + 1 + 10 here, 20 + 2 + 20 for output, 30 + 0 + 30
  // for cache reads and 5 + 0 + 40 for cache creation.
  EXPECT_EQ(s.total_input_tokens, 111u);
  EXPECT_EQ(s.total_output_tokens, 42u);
  EXPECT_EQ(s.total_cache_read_tokens, 60u);
  EXPECT_EQ(s.total_cache_creation_tokens, 45u);
  EXPECT_TRUE(store.dirty());
  // One for each recording call, however many counters the call changed.
  EXPECT_EQ(store.change_count(), 4u);
}

// Starts the counters at or just below the limit. A wrapped addition would give a small number, so
// equality with the largest value tells the two apart.
TEST_F(StatsTest, CountersSaturateAtTheLargestValue) {
  Stats full{.current_turn_count = kMax64,
             .agent_request_count = kMax64 - 1,
             .compact_request_count = kMax64,
             .sub_agent_request_count = kMax64,
             .total_input_tokens = kMax64 - 5,
             .total_output_tokens = kMax64,
             .total_cache_read_tokens = kMax64,
             .total_cache_creation_tokens = 0};
  StatsStore store(full, path_);
  store.record_turn_start();
  store.record_agent_request(TokenUsage{.input_tokens = 10,
                                        .cache_read_tokens = kMax64,
                                        .cache_creation_tokens = 1,
                                        .output_tokens = 1});
  store.record_compaction_request(TokenUsage{.output_tokens = 7});
  store.record_sub_agent_request(kMax64, 1, 1, 1, 1);
  const Stats s = store.stats_snapshot();
  EXPECT_EQ(s.current_turn_count, kMax64);
  EXPECT_EQ(s.agent_request_count, kMax64);
  EXPECT_EQ(s.compact_request_count, kMax64);
  EXPECT_EQ(s.sub_agent_request_count, kMax64);
  EXPECT_EQ(s.total_input_tokens, kMax64);
  EXPECT_EQ(s.total_output_tokens, kMax64);
  EXPECT_EQ(s.total_cache_read_tokens, kMax64);
  // 0 at the start, 1 from the agent request, 0 from the compaction and 1 from the sub-agent run.
  EXPECT_EQ(s.total_cache_creation_tokens, 2u);  // the others still grow
  // The cache-read count alone is already the largest value, so the sum of the four has to
  // saturate as well.
  EXPECT_EQ(s.current_context_tokens, kMax64);
}

TEST_F(StatsTest, DirtyFlagFollowsPublishes) {
  auto ops = std::make_shared<FailingFileOps>();
  StatsStore store(Stats{}, path_, ops);
  store.publish_stats_if_dirty();  // clean: nothing written
  EXPECT_FALSE(fs::exists(path_));

  store.record_turn_start();
  // The rename is what puts the new content in place, so when it fails there is still no file
  // under the final name.
  ops->fail_nth(FileOp::kRename, 1, EIO);
  store.publish_stats_if_dirty();  // fails quietly
  EXPECT_TRUE(store.dirty());
  EXPECT_FALSE(fs::exists(path_));

  store.publish_stats_if_dirty();  // tries again
  EXPECT_FALSE(store.dirty());
  Result<Stats> on_disk = read_stats_json(read_file(path_));
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(*on_disk, store.stats_snapshot());

  // The number counts calls from the start of the test, so the calls made so far plus one means
  // the next rename.
  ops->fail_nth(FileOp::kRename, ops->calls(FileOp::kRename) + 1, ENOSPC);
  store.record_turn_start();
  Status st = store.publish_stats();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().os_error(), ENOSPC);
  EXPECT_TRUE(store.dirty());
  // A rename that went through but whose directory sync failed is an error as well.
  ops->fail_nth(FileOp::kSyncDir, ops->calls(FileOp::kSyncDir) + 1, EIO);
  st = store.publish_stats();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("content was published but the directory sync"));
  // The new content is already in place at this point. The flag stays set all the same, because a
  // durable publish counts only once the directory is synced.
  EXPECT_TRUE(store.dirty());
}

// Between round trips the file is replaced whole but nothing is synced; the end of
// the turn syncs once: the file and its directory when nothing changed since, a
// durable publish when something did.
TEST_F(StatsTest, UnsyncedPublishesAreMadeDurableOnce) {
  auto ops = std::make_shared<FailingFileOps>();
  StatsStore store(Stats{}, path_, ops);
  // Counts file syncs and directory syncs separately, since a durable result needs both.
  const auto syncs = [&] {
    return std::pair(ops->calls(FileOp::kFsync), ops->calls(FileOp::kSyncDir));
  };
  store.record_turn_start();
  // The store is dirty here, yet nothing is written: only an earlier unsynced publish gives
  // sync_stats work to do.
  ASSERT_TRUE(store.sync_stats());  // no unsynced publish yet: nothing to do
  EXPECT_FALSE(fs::exists(path_));

  ASSERT_TRUE(store.publish_stats_unsynced());
  EXPECT_FALSE(store.dirty());
  // The flag is clear although nothing has been synced. Whether a sync is owed is tracked apart
  // from the dirty flag.
  EXPECT_EQ(syncs(), std::pair(0, 0));
  EXPECT_EQ(read_file(path_), write_stats_json(store.stats_snapshot()) + "\n");
  const std::string published = read_file(path_);

  // The directory sync fails: reported, and the next call tries again.
  ops->fail_nth(FileOp::kSyncDir, 1, EIO);
  Status st = store.sync_stats();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("content was published but the directory sync"));
  ASSERT_TRUE(store.sync_stats());
  // The failed attempt counts as well: two calls of sync_stats, each with one file sync and one
  // directory sync.
  EXPECT_EQ(syncs(), std::pair(2, 2));
  EXPECT_EQ(read_file(path_), published);  // synced, not rewritten
  ASSERT_TRUE(store.sync_stats());          // already durable
  EXPECT_EQ(syncs(), std::pair(2, 2));

  // A change after the unsynced publish is published durably.
  ASSERT_TRUE(store.publish_stats_unsynced());
  // Positional values follow the field order of TokenUsage: 7 input, no cache tokens, 1 output.
  store.record_agent_request(TokenUsage{7, 0, 0, 1});
  ASSERT_TRUE(store.sync_stats());
  EXPECT_FALSE(store.dirty());
  // One more of each: the durable publish does its own syncing, so no separate sync follows it.
  EXPECT_EQ(syncs(), std::pair(3, 3));
  EXPECT_EQ(read_stats_json(read_file(path_))->total_input_tokens, 7u);
}

// The publishing thread is not a worker of the pool. With a single worker, a publish made from a
// pool job would wait for a write that could never start.
TEST_F(StatsTest, PublishesOnTheBlockingPool) {
  async::BlockingPool pool(1, "stats-test");
  StatsStore store(Stats{}, path_, base::real_file_ops(), &pool);
  store.record_turn_start();
  ASSERT_TRUE(store.publish_stats());
  EXPECT_FALSE(store.dirty());
  EXPECT_EQ(read_stats_json(read_file(path_))->current_turn_count, 1u);
  // After the shutdown the pool runs no more jobs, so the next publish gets no result and has to
  // report that itself.
  pool.shutdown();
  store.record_turn_start();
  Status st = store.publish_stats();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "statistics publish did not complete");
  EXPECT_TRUE(store.dirty());
}

// The closed gate stops the publish in the middle of its write, with the read lock held. The
// recording has to wait for it and must then set the flag again after the publish has cleared it.
TEST_F(StatsTest, RecordingWaitsForAPublishInProgressAndStaysDirty) {
  auto ops = std::make_shared<test_support::GatedFileOps>();
  ops->close_gate();
  StatsStore store(Stats{}, path_, ops);
  store.record_turn_start();

  std::thread publisher([&] { EXPECT_TRUE(store.publish_stats()); });
  // From here on the publisher is known to be inside a file operation, so its text was built with
  // a count of 1.
  ASSERT_TRUE(ops->wait_arrived(1));
  std::atomic<bool> recorded{false};
  // Lets the test watch the recorder's thread state, which tells a thread asleep on the lock from
  // one that has not run yet.
  std::atomic<pid_t> recorder_id{0};
  std::thread recorder([&] {
    recorder_id = test_support::current_thread_id();
    store.record_turn_start();
    recorded = true;
  });
  // The publish holds the read lock while the file is written: the recorder goes to
  // sleep on it rather than get through.
  EXPECT_TRUE(test_support::wait_until([&] { return recorder_id.load() != 0; }));
  test_support::wait_until_done_or_asleep(recorder_id, [&] { return recorded.load(); });
  EXPECT_FALSE(recorded.load());
  ops->open_gate();
  publisher.join();
  recorder.join();
  EXPECT_TRUE(recorded.load());
  // The file has the count from before the recording and memory the one after it. The difference
  // between 1 and 2 is what the dirty flag stands for.
  EXPECT_EQ(read_stats_json(read_file(path_))->current_turn_count, 1u);
  EXPECT_EQ(store.stats_snapshot().current_turn_count, 2u);
  EXPECT_TRUE(store.dirty());
}

// Holds the first directory sync (a durable publish that has renamed its file into
// place) until released, and counts the file syncs.
class HeldDirSync final : public test_support::ForwardingFileOps {
 public:
  // Only the first call waits; `held_` is never reset, so later syncs pass straight through. The
  // real sync runs after the mutex is released.
  Status sync_dir(const std::string& dir) override {
    {
      std::unique_lock lock(mu_);
      if (!held_) {
        held_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return released_; });
      }
    }
    return inner().sync_dir(dir);
  }
  Status fsync(int fd) override {
    ++fsyncs;
    return inner().fsync(fd);
  }
  // Returns at once when the hold has already begun, because the flag stays set; a notification
  // sent before this call is not lost.
  void wait_held() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return held_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Atomic because the publishing threads raise it while the test reads it.
  std::atomic<int> fsyncs{0};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  bool released_ = false;
};

// An unsynced publish that comes while a durable one finishes must not leave the
// store believing the file synced: the turn's end would then skip the sync.
TEST_F(StatsTest, AnUnsyncedPublishDuringADurableOneIsStillSyncedAtTheEnd) {
  auto ops = std::make_shared<HeldDirSync>();
  StatsStore store(Stats{}, path_, ops);
  store.record_turn_start();
  std::thread durable([&] { EXPECT_TRUE(store.publish_stats()); });
  ops->wait_held();  // renamed into place, the directory not yet synced
  std::atomic<bool> unsynced_done{false};
  std::thread unsynced([&] {
    EXPECT_TRUE(store.publish_stats_unsynced());
    unsynced_done = true;
  });
  // The unsynced publish either replaces the file now or waits for the durable one.
  EXPECT_TRUE(test_support::wait_until(
      [&] { return unsynced_done.load() || store.publishes_queued_for_test() != 0; }));
  // Must come before the joins: the durable publish cannot finish while it is held, and the
  // unsynced one may be queued behind it.
  ops->release();
  durable.join();
  unsynced.join();

  // The last replacement was not synced: syncing now syncs the file, once.
  const int before = ops->fsyncs.load();
  ASSERT_TRUE(store.sync_stats());
  EXPECT_EQ(ops->fsyncs.load(), before + 1);
  ASSERT_TRUE(store.sync_stats());
  // The sync before this one settled the debt, so a second call finds nothing to do and the count
  // stays.
  EXPECT_EQ(ops->fsyncs.load(), before + 1);
}

}  // namespace
}  // namespace vesk::session
