/*
 * Tests the artifact store against real files in a temporary directory, with file-operation
 * wrappers that inject errors or watch calls. The first groups check the pure pieces: index lines,
 * id numbers, ids and the head and tail cut. The store tests then run the counter's start from an
 * index on disk, and the spill tests go the whole way from a long text to a file, an index line
 * and a cut text, then back through lookup and reading. The fixtures only work out paths and build
 * objects, so a test that needs an index writes it first or lets next_artifact_id create it.
 */
#include "core/tools/artifacts.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "core/base/time.h"
#include "tests/support/failing_file_ops.h"
#include "tests/support/forwarding_file_ops.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace vesk::tools {
namespace {

namespace fs = std::filesystem;
using test_support::FailingFileOps;
using test_support::FileOp;
using test_support::read_file;
using test_support::write_file;

// Builds one index line with its newline, so that calls can be joined with + into a whole index.
// Only the id and the path made from it vary.
std::string line(std::string_view id) {
  return write_artifact_record({.id = std::string(id),
                                .tool = "Bash",
                                .path = std::string(id) + ".txt",
                                .bytes = 3,
                                .created_at = "2026-01-01T00:00:00Z",
                                .description = "full tool output"}) +
         "\n";
}

// The artifacts directory lies two levels below the temporary root and is not made by SetUp. Tests
// of a fresh session depend on that: they check that the code creates it, or that it leaves the
// disk alone.
class ArtifactsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    dir_ = root_ / "session" / "artifacts";
  }

  void write_index(std::string_view text) { write_file(dir_ / "index.jsonl", text); }

  test_support::TempDir tmp_{"vesk-artifacts"};
  fs::path root_, dir_;
  std::shared_ptr<FailingFileOps> ops_ = std::make_shared<FailingFileOps>();
};

TEST(ArtifactRecordTest, LineFormAndReading) {
  EXPECT_EQ(line("bash-0001"),
            R"({"id":"bash-0001","tool":"Bash","path":"bash-0001.txt","bytes":3,)"
            R"("created_at":"2026-01-01T00:00:00Z","description":"full tool output"})"
            "\n");
  // The array form has no keys, so position alone decides the field: the fourth value is the byte
  // count and the empty fifth one is created_at. An empty string is accepted there.
  auto positional =
      parse_artifact_record(R"(["grep-0002","Grep","grep-0002.txt",9,"","full tool output"])");
  ASSERT_TRUE(positional) << positional.error().full();
  EXPECT_EQ(positional->id, "grep-0002");
  EXPECT_EQ(positional->bytes, 9u);
  // Three refusals: an object without all its keys, an array of five values where six are needed,
  // and an object that has all six keys but repeats "id".
  EXPECT_FALSE(parse_artifact_record(R"({"id":"a-1"})"));
  EXPECT_FALSE(parse_artifact_record(R"(["a-1","Bash","a-1.txt",1,""])"));
  EXPECT_FALSE(parse_artifact_record(
      R"({"id":"a-1","id":"a-2","tool":"","path":"","bytes":1,"created_at":"","description":""})"));
}

TEST(ArtifactRecordTest, NumberAtTheEndOfAnId) {
  // Only what follows the last dash counts, so "bash--1" gives 1. One leading plus is dropped
  // before the digits are parsed; the second one in "x-++5" is left for from_chars, which refuses
  // it. The two long numbers are the largest 64-bit value and one more, which overflows and gives
  // nullopt.
  const std::pair<const char*, std::optional<uint64_t>> cases[] = {
      {"bash-0012", 12},
      {"my-tool-7", 7},
      {"x-+5", 5},
      {"bash-", std::nullopt},
      {"bash", std::nullopt},
      {"bash-1a", std::nullopt},
      {"bash-18446744073709551615", UINT64_MAX},
      {"bash-18446744073709551616", std::nullopt},
      {"bash--1", 1},
      {"bash-+", std::nullopt},
      {"x-++5", std::nullopt},
  };
  for (const auto& [id, n] : cases) EXPECT_EQ(artifact_id_number(id), n) << id;
}

TEST_F(ArtifactsTest, FreshStoreCreatesDirectoryAndIndexAndStartsAtOne) {
  auto store = new_artifact_store(dir_, base::SecretMask());
  EXPECT_EQ(store->index_path, dir_ / "index.jsonl");
  ASSERT_TRUE(next_artifact_id(*store, *ops_));
  // No record was found, so the highest number stays 0 and the counter becomes 0 + 1. A counter of
  // 0 is kept to mean "index not read yet".
  EXPECT_EQ(store->next_id.load(), 1u);
  EXPECT_EQ(read_file(dir_ / "index.jsonl"), "");
  struct stat st {};
  ASSERT_EQ(stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(ArtifactsTest, CounterContinuesFromTheHighestRecordedNumber) {
  // Only 7 and 12 count, so the counter becomes 13. "not json" does not parse, the ids "odd-" and
  // "weird-x9" parse as records but have no number after the dash, and the blank line is passed
  // over. The last piece has no newline, which marks it as torn.
  write_index(line("grep-0007") + line("bash-0012") + "not json\n" + line("odd-") +
              line("weird-x9") + "\n   \n" + R"({"id":"bash-00)");
  auto store = new_artifact_store(dir_, base::SecretMask());
  ASSERT_TRUE(next_artifact_id(*store, *ops_));
  EXPECT_EQ(store->next_id.load(), 13u);
  // The torn last line was cut off before the scan.
  EXPECT_TRUE(read_file(dir_ / "index.jsonl").ends_with(line("weird-x9") + "\n   \n"));

  // Once set, the counter is not read again.
  store->next_id.store(40);
  // The index still gives 13, so a counter that stays at 40 shows that the call returned before
  // the scan. Setting it back would hand out numbers already taken.
  ASSERT_TRUE(next_artifact_id(*store, *ops_));
  EXPECT_EQ(store->next_id.load(), 40u);
}

TEST_F(ArtifactsTest, OutlandishNumbersAreSkippedAndFileErrors) {
  // A line whose number would run the counter out does not stop the session: it is
  // skipped like a line that does not parse, and the counter goes on from the others.
  write_index(line("x-18446744073709551615") + line("bash-0003") +
              line(fmt::format("y-{}", kMaxArtifactNumber + 1)));
  auto store = new_artifact_store(dir_, base::SecretMask());
  ASSERT_TRUE(next_artifact_id(*store, *ops_));
  EXPECT_EQ(store->next_id.load(), 4u);
  // The bound itself is still accepted, so the counter goes one past it. A new store is needed,
  // because the first one has its counter set and would not scan the changed index.
  write_index(line(fmt::format("z-{}", kMaxArtifactNumber)));
  auto at_ceiling = new_artifact_store(dir_, base::SecretMask());
  ASSERT_TRUE(next_artifact_id(*at_ceiling, *ops_));
  EXPECT_EQ(at_ceiling->next_id.load(), kMaxArtifactNumber + 1);

  // Whichever step fails, its error comes back with its errno and the counter stays 0, so a later
  // call on the same store would scan the index again.
  for (FileOp op : {FileOp::kCreateDirs, FileOp::kOpen, FileOp::kReadFile}) {
    ops_->reset();
    ops_->fail_always(op, EACCES);
    auto fresh = new_artifact_store(root_ / "other" / "artifacts", base::SecretMask());
    auto failed = next_artifact_id(*fresh, *ops_);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().os_error(), EACCES);
    EXPECT_EQ(fresh->next_id.load(), 0u);
  }
}

// The index lock lets one thread at a time scan and set the counter. The first stores 41 + 1, and
// the others find it nonzero and leave it.
TEST_F(ArtifactsTest, ConcurrentInitialisationsAgree) {
  write_index(line("bash-0041"));
  auto store = new_artifact_store(dir_, base::SecretMask());
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] { EXPECT_TRUE(next_artifact_id(*store, *ops_)); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(store->next_id.load(), 42u);
}

TEST(TruncateHeadTail, KeepsWholeLinesAtBothEndsAroundTheMarker) {
  std::string text;
  // Each line is 4 + 95 + 1 = 100 bytes, so line starts fall on multiples of 100 and the cuts can
  // be worked out by hand.
  for (int i = 0; i < 2500; ++i) text += fmt::format("{:04}", i) + std::string(95, 'x') + "\n";
  ASSERT_EQ(text.size(), 250000u);
  const std::string out = truncate_head_tail(text, 100000);
  const std::string marker =
      "\n\n[... truncated: original token count: 62500 (250000 bytes); showing first/last "
      "portions ...]\n\n";
  const size_t at = out.find(marker);
  ASSERT_NE(at, std::string::npos);
  const std::string head = out.substr(0, at);
  const std::string tail = out.substr(at + marker.size());
  // A quarter of the budget is 25000, so the tail may start at byte 225000. The newline search
  // begins one byte earlier and finds the one at 224999, which keeps the line starting exactly
  // there.
  EXPECT_EQ(tail, text.substr(250000 - 25000));  // the last 250 whole lines
  // Head: whole lines within 100000 - (25000 + marker + 20).
  const size_t head_budget = 100000 - (25000 + marker.size() + 20);
  // The marker is 96 bytes, so the head may take 100000 - 25116 = 74884 bytes, which is cut back
  // to 748 whole lines, 74800 bytes.
  EXPECT_EQ(head, text.substr(0, head_budget / 100 * 100));
  EXPECT_EQ(truncate_head_tail(text, 250000), text);
}

TEST(TruncateHeadTail, CutsInsideOneLongLineAtCharacterBoundaries) {
  // The single "a" puts the two-byte characters at odd offsets. With 801 bytes and a budget of 406
  // the tail may take 101 bytes and would start at 700, inside a character, so it moves on to 701
  // and keeps 100.
  std::string text = "a";
  for (int i = 0; i < 400; ++i) text += "\u00e9";  // two bytes each, no newline
  const std::string out = truncate_head_tail(text, 406);
  const size_t at = out.find("\n\n[... truncated: original token count: 201 (801 bytes)");
  ASSERT_NE(at, std::string::npos);
  const std::string tail = out.substr(out.rfind("...]\n\n") + 6);
  EXPECT_EQ(tail.size(), 100u);  // whole characters within 406 / 4 bytes
  EXPECT_TRUE(text.ends_with(tail));
  const std::string head = out.substr(0, at);
  // A head that ends between characters has the "a" plus whole pairs, so its length is odd. Here
  // it is 406 - (100 + 91 + 20) = 195 bytes, the 91 being the marker.
  EXPECT_EQ(head.size() % 2, 1u);
  EXPECT_GT(head.size(), 100u);
  EXPECT_TRUE(text.starts_with(head));
}

TEST(ArtifactIdTest, SlugAndPadding) {
  EXPECT_EQ(make_artifact_id("Bash", 1), "bash-0001");
  EXPECT_EQ(make_artifact_id("my_Tool-2", 12), "my_tool-2-0012");
  // Bytes outside ASCII are dropped, not transliterated, so only the "t" is left. When nothing is
  // left, as in the next case, the slug falls back to "artifact".
  EXPECT_EQ(make_artifact_id("\u00c9t\u00e9", 3), "t-0003");
  EXPECT_EQ(make_artifact_id("\u00c9\u00e9!", 3), "artifact-0003");
  // Four digits are a minimum width, so a longer number is written in full.
  EXPECT_EQ(make_artifact_id("Grep", 10000), "grep-10000");
}

// Adds a store that masks nothing and whose counter is still 0, so a test's first spill also
// creates the directory and the index.
class SpillTest : public ArtifactsTest {
 protected:
  void SetUp() override {
    ArtifactsTest::SetUp();
    store_ = new_artifact_store(dir_, base::SecretMask());
  }
  // Splits the index at its newlines and expects the last line to end in one, as spilled records
  // do.
  std::vector<std::string> index_lines() {
    std::vector<std::string> lines;
    const std::string text = read_file(dir_ / "index.jsonl");
    for (size_t start = 0; start < text.size();) {
      const size_t nl = text.find('\n', start);
      lines.push_back(text.substr(start, nl - start));
      start = nl + 1;
    }
    return lines;
  }
  std::shared_ptr<ArtifactStore> store_;
};

TEST_F(SpillTest, TextWithinTheBudgetStoresNothing) {
  // The text is exactly as long as the budget, which still counts as fitting. The spill returns
  // before next_artifact_id, so not even the directory appears.
  const SpilledText out = spill_to_artifact("Bash", "short", 5, *store_, *ops_);
  EXPECT_EQ(out.text, "short");
  EXPECT_TRUE(out.artifacts.empty());
  EXPECT_FALSE(fs::exists(dir_));
}

TEST_F(SpillTest, FirstSpillOfAFreshSessionIsBash0001WithOneIndexLine) {
  const std::string text(5000, 'o');
  const SpilledText out = spill_to_artifact("Bash", text, 1000, *store_, *ops_);
  EXPECT_EQ(read_file(dir_ / "bash-0001.txt"), text);
  const auto lines = index_lines();
  ASSERT_EQ(lines.size(), 1u);
  auto record = parse_artifact_record(lines[0]);
  ASSERT_TRUE(record) << record.error().full();
  EXPECT_EQ(record->id, "bash-0001");
  EXPECT_EQ(record->tool, "Bash");
  EXPECT_EQ(record->path, "bash-0001.txt");
  EXPECT_EQ(record->bytes, 5000u);
  EXPECT_EQ(record->description, "full tool output");
  EXPECT_TRUE(timeutil::parse_rfc3339(record->created_at).has_value());
  ASSERT_EQ(out.artifacts.size(), 1u);
  EXPECT_EQ(out.artifacts[0], (ArtifactRef{"bash-0001", "Bash", 5000, "full tool output"}));
  const std::string note = "\n\n[Full output: artifact://bash-0001]";
  EXPECT_TRUE(out.text.ends_with(note));
  // The note is 37 bytes and is taken off the budget before the cut, so the text is cut to 963.
  EXPECT_EQ(out.text, truncate_head_tail(text, 1000 - note.size()) + note);

  // The next spill takes the next number; a file left by someone else is skipped.
  write_file(dir_ / "grep-0002.txt", "foreign");
  // The exclusive create of grep-0002.txt fails with EEXIST, so the loop takes number 3. Number 2
  // is used up without an index line.
  const SpilledText next = spill_to_artifact("Grep", text, 1000, *store_, *ops_);
  ASSERT_EQ(next.artifacts.size(), 1u);
  EXPECT_EQ(next.artifacts[0].id, "grep-0003");
  EXPECT_EQ(read_file(dir_ / "grep-0002.txt"), "foreign");
  EXPECT_EQ(index_lines().size(), 2u);
  auto found = find_artifact(*store_, *ops_, "grep-0003");
  ASSERT_TRUE(found) << found.error().full();
  EXPECT_EQ(read_artifact(*store_, *found), text);
}

TEST_F(SpillTest, NoteThatDoesNotFitIsLeftOut) {
  const std::string text(500, 'z');
  const std::string note = "\n\n[Full output: artifact://bash-0001]";
  // The note is added only when its size plus one is below the budget. Here the two are equal at
  // 38, the largest budget that still leaves it out.
  const SpilledText out = spill_to_artifact("Bash", text, note.size() + 1, *store_, *ops_);
  ASSERT_EQ(out.artifacts.size(), 1u);  // stored all the same
  EXPECT_EQ(out.text, truncate_head_tail(text, note.size() + 1));
}

TEST_F(SpillTest, FailedIndexAppendRemovesTheFileAndSaysSo) {
  ASSERT_TRUE(next_artifact_id(*store_, *ops_));
  ops_->fail_nth(FileOp::kWriteAll, 2, ENOSPC);  // the file's write passes, the index's fails
  const std::string text(5000, 'q');
  const SpilledText out = spill_to_artifact("Bash", text, 1000, *store_, *ops_);
  EXPECT_TRUE(out.artifacts.empty());
  // After the failed append the id is looked up in the index. It is not listed there, so the file
  // already written is unlinked.
  EXPECT_FALSE(fs::exists(dir_ / "bash-0001.txt"));
  EXPECT_EQ(read_file(dir_ / "index.jsonl"), "");
  const std::string prefix = "\n\n[Output truncated; artifact storage failed: ";
  const size_t at = out.text.rfind(prefix);
  ASSERT_NE(at, std::string::npos);
  // The note carries the system's error text, so its length is measured from the output below
  // instead of being written out here.
  EXPECT_NE(out.text.find(std::strerror(ENOSPC), at), std::string::npos);
  EXPECT_TRUE(out.text.ends_with("]"));
  const std::string note = out.text.substr(at);
  EXPECT_EQ(out.text, truncate_head_tail(text, 1000 - note.size()) + note);

  // A failure before the file exists leaves nothing behind either.
  ops_->reset();
  ops_->fail_always(FileOp::kOpen, EACCES);
  const SpilledText denied = spill_to_artifact("Bash", text, 1000, *store_, *ops_);
  EXPECT_TRUE(denied.artifacts.empty());
  EXPECT_NE(denied.text.find("artifact storage failed: "), std::string::npos);
}

// Fails the index append and notes whether the index lock is held whenever the index is
// read: looking up the id after the failure must not hold up other calls' appends.
class IndexLockWatch final : public test_support::ForwardingFileOps {
 public:
  explicit IndexLockWatch(ArtifactStore& store) : store_(store) {}
  Status write_all(int fd, std::string_view data) override {
    // Tells the two writes apart by their end: an index line closes its JSON object and adds a
    // newline, while the artifact text in this test is all "q".
    if (data.ends_with("}\n")) return fail(Error::from_errno("append", ENOSPC));
    return ForwardingFileOps::write_all(fd, data);
  }
  Result<std::string> read_file(const std::string& path, size_t max_bytes) override {
    if (path == store_.index_path.string()) {
      ++index_reads;
      const bool free = store_.index_mu.try_lock();
      if (free) store_.index_mu.unlock();
      // Stays true once set, so a later read without the lock cannot hide an earlier one under it.
      read_under_lock = read_under_lock || !free;
    }
    return ForwardingFileOps::read_file(path, max_bytes);
  }
  int index_reads = 0;
  bool read_under_lock = false;

 private:
  ArtifactStore& store_;
};

TEST_F(SpillTest, FailedAppendLooksTheIdUpOutsideTheIndexLock) {
  // With the counter set, the spill's own next_artifact_id call returns before reading the index.
  // The single read counted below is then the lookup made after the failed append.
  ASSERT_TRUE(next_artifact_id(*store_, *ops_));  // the counter is ready
  IndexLockWatch watch(*store_);
  const SpilledText out = spill_to_artifact("Bash", std::string(5000, 'q'), 1000, *store_, watch);
  EXPECT_TRUE(out.artifacts.empty());
  EXPECT_EQ(watch.index_reads, 1);
  EXPECT_FALSE(watch.read_under_lock);
  EXPECT_FALSE(fs::exists(dir_ / "bash-0001.txt"));
}

TEST_F(SpillTest, FindArtifactRefusesBadIdsAndBadIndexLines) {
  write_index(line("bash-0001") + "\n" + "{broken\n" + line("bash-0002"));
  auto store = new_artifact_store(dir_, base::SecretMask());
  auto first = find_artifact(*store, *ops_, "bash-0001");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->path, "bash-0001.txt");
  const std::pair<const char*, const char*> failures[] = {
      {"", "Error: invalid artifact id: "},
      {"a..b", "Error: invalid artifact id: a..b"},
      {"a/b", "Error: invalid artifact id: a/b"},
      {"a b", "Error: invalid artifact id: a b"},
      {"bash-0002", "Error: invalid artifact index at line 3: "},  // behind the bad line
  };
  for (const auto& [id, want] : failures) {
    auto r = find_artifact(*store, *ops_, id);
    ASSERT_FALSE(r) << id;
    EXPECT_TRUE(r.error().message().starts_with(want)) << r.error().message();
  }

  write_index(line("bash-0001"));
  auto missing = find_artifact(*store, *ops_, "bash-0009");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Error: artifact not found: bash-0009");

  // A missing index reads as an empty one, so the caller gets "not found" for the id and not a
  // file system error.
  auto fresh = new_artifact_store(root_ / "none" / "artifacts", base::SecretMask());
  auto none = find_artifact(*fresh, *ops_, "bash-0001");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "Error: artifact not found: bash-0001");
}

TEST_F(SpillTest, ReadArtifactOnlyReadsPlainFilesOfTheDirectory) {
  write_file(root_ / "outside.txt", "secret");
  write_file(dir_ / "ok.txt", "stored");
  ASSERT_EQ(::symlink((root_ / "outside.txt").c_str(), (dir_ / "link.txt").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir_ / "pipe.txt").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((dir_ / "sub").c_str(), 0700), 0);
  // Reading uses only the path and, for messages, the id, so the other fields keep their defaults.
  auto rec = [](std::string path) {
    return ArtifactRecord{.id = "x-0001", .tool = "X", .path = std::move(path)};
  };
  EXPECT_EQ(read_artifact(*store_, rec("ok.txt")), "stored");
  // The empty name, the dots and the paths with a slash are refused by name alone, even
  // "sub/../ok.txt", which leads to a good file. The link, the pipe and the directory have plain
  // names and are refused for what they are on disk.
  for (std::string bad :
       {(root_ / "outside.txt").string(), std::string("../outside.txt"), std::string(".."),
        std::string("."), std::string("sub/../ok.txt"), std::string(""), std::string("link.txt"),
        std::string("pipe.txt"), std::string("sub")}) {
    auto r = read_artifact(*store_, rec(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "Error: invalid artifact path for x-0001: " + bad);
  }
  // A plain name with no file behind it is not a bad path, so the read error is passed on and the
  // caller can tell a lost artifact from a refused one.
  auto missing = read_artifact(*store_, rec("gone.txt"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found());
}

}  // namespace
}  // namespace vesk::tools
