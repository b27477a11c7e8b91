/*
 * Checks the read ledger: how content is hashed, what an observation stores, and when entries are
 * replaced or evicted. The fixture gives each test a fresh temporary directory and tool context;
 * tests create files there, record observations through that context, then inspect its ledger
 * directly. A file must exist before it is recorded, or no entry results. The hash tests come
 * first because later ones use hash_text as the expected value for stored entries.
 */
#include "core/tools/read_ledger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "core/tools/tool.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_context.h"

namespace vesk::tools {
namespace {

namespace fs = std::filesystem;
using test_support::write_file;

class ReadLedgerTest : public ::testing::Test {
 protected:
  // An empty first or last leaves that end of the range open. Relative paths are resolved against
  // the context, which is built on the temporary directory.
  void record(std::string path, std::optional<uint64_t> first, std::optional<uint64_t> last,
              uint8_t mode = 0) {
    record_read_observation({std::move(path), first, last, mode}, ctx_);
  }

  // Entries are keyed by canonical path, so the file must exist and already have an entry:
  // fs::canonical and at() both throw otherwise. The reference points into the live ledger, so
  // fetch it again after recording.
  const std::vector<ObservationEntry>& entries_of(const std::string& name) {
    return ctx_.read_ledger->entries.at(fs::canonical(tmp_.path() / name).string());
  }

  // Must stay declared before ctx_, whose initializer uses its path.
  test_support::TempDir tmp_{"vesk-ledger"};
  ToolContext ctx_ = test_support::make_tool_context(tmp_.path());
};

TEST(HashText, LengthPrefixedSipHash) {
  // SipHash-1-3 with zero keys over the length as 8 little-endian bytes and the text,
  // computed apart from this code (a big-endian prefix would give 0x34cc9e8af2107158).
  EXPECT_EQ(hash_text("abc"), 0x4aa3e4b34416e6c9u);
  EXPECT_EQ(hash_text("hello\n"), 0x05b5107a8b28a0a7u);
  EXPECT_EQ(hash_text(""), 0xbd60acb658c79e45u);
  EXPECT_NE(hash_text(""), hash_text(std::string(1, '\0')));
}

TEST_F(ReadLedgerTest, HashFileStreamsTheSameDigestAsHashText) {
  std::string big(200000, 'x');
  // Varied letters, one every 97 bytes, make the digest depend on the order in which pieces are
  // hashed; a run of equal bytes would hide a swap.
  for (size_t i = 0; i < big.size(); i += 97) big[i] = static_cast<char>('a' + i % 26);
  for (const std::string& content : {std::string(), std::string("one line\n"), big}) {
    write_file(tmp_.path() / "f.txt", content);
    EXPECT_EQ(hash_file(tmp_.path() / "f.txt"), hash_text(content)) << content.size();
  }
  EXPECT_EQ(hash_file(tmp_.path() / "missing"), std::nullopt);
  EXPECT_EQ(hash_file(tmp_.path()), std::nullopt);  // a directory
  ASSERT_EQ(::mkfifo((tmp_.path() / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(hash_file(tmp_.path() / "pipe"), std::nullopt);  // refused, not waited on
}

TEST_F(ReadLedgerTest, EntryRecordsTheFileStateAndCounters) {
  write_file(tmp_.path() / "a.txt", "hello\n");
  // Distinct counter values, 7 and 3, expose a mix-up between the two fields.
  ctx_.file_change_counter->store(7);
  ctx_.compaction_counter->store(3);
  record("a.txt", 1, 50, 2);
  const auto& list = entries_of("a.txt");
  ASSERT_EQ(list.size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat((tmp_.path() / "a.txt").c_str(), &st), 0);
  EXPECT_EQ(list[0].first_line, 1u);
  EXPECT_EQ(list[0].last_line, 50u);
  EXPECT_EQ(list[0].content_hash, hash_text("hello\n"));
  EXPECT_EQ(list[0].size, 6u);
  EXPECT_EQ(list[0].modified_secs, st.st_mtim.tv_sec);
  EXPECT_EQ(list[0].modified_nanos, static_cast<uint32_t>(st.st_mtim.tv_nsec));
  EXPECT_EQ(list[0].mutation_counter, 7u);
  EXPECT_EQ(list[0].context_counter, 3u);
  EXPECT_EQ(list[0].mode, 2);

  // Another spelling of the same file shares its key.
  record(tmp_.path().string() + "/./a.txt", 1, 50, 2);
  EXPECT_EQ(entries_of("a.txt").size(), 1u);
  EXPECT_EQ(ctx_.read_ledger->total, 1u);
}

TEST_F(ReadLedgerTest, SameViewIsReplacedOtherViewsAreKept) {
  write_file(tmp_.path() / "a.txt", "x\n");
  record("a.txt", 1, 50);
  record("a.txt", 1, 50);
  EXPECT_EQ(entries_of("a.txt").size(), 1u);
  record("a.txt", 51, 100);
  record("a.txt", 1, 50, 1);  // another mode
  record("a.txt", 1, std::nullopt);
  record("a.txt", std::nullopt, 50);
  // A view is the range plus the mode: 1-50 in modes 0 and 1, 51-100, 1 to the end, and the start
  // to 50 make five.
  ASSERT_EQ(entries_of("a.txt").size(), 5u);
  record("a.txt", 51, 100);  // replaced and moved to the end
  const auto& list = entries_of("a.txt");
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list.back().first_line, 51u);
  EXPECT_EQ(list.front().first_line, 1u);
  EXPECT_EQ(list.front().last_line, 50u);
  EXPECT_EQ(ctx_.read_ledger->total, 5u);
}

TEST_F(ReadLedgerTest, EntryBeyondTheLimitEvictsTheLeastRecentPathWhole) {
  write_file(tmp_.path() / "old.txt", "o\n");
  write_file(tmp_.path() / "mid.txt", "m\n");
  write_file(tmp_.path() / "new.txt", "n\n");
  for (uint64_t i = 1; i <= 200; ++i) record("old.txt", i, i);
  for (uint64_t i = 1; i <= 56; ++i) record("mid.txt", i, i);
  EXPECT_EQ(ctx_.read_ledger->total, 256u);
  // 200 + 56 + 1 = 257 exceeds the limit by one, yet all 200 entries of "old" go, leaving 57.
  record("new.txt", 1, 1);  // the 257th
  const auto& ledger = *ctx_.read_ledger;
  EXPECT_EQ(ledger.total, 57u);
  EXPECT_FALSE(ledger.entries.contains(fs::canonical(tmp_.path() / "old.txt").string()));
  EXPECT_EQ(entries_of("mid.txt").size(), 56u);
  EXPECT_EQ(entries_of("new.txt").size(), 1u);
  EXPECT_EQ(ledger.recency.size(), 2u);

  // Recording moves a path to the recent end: "mid" is now newer than "new".
  for (uint64_t i = 1; i <= 199; ++i) record("new.txt", i + 1, i + 1);
  EXPECT_EQ(ledger.total, 256u);
  record("mid.txt", 1000, 1000);
  EXPECT_EQ(ledger.total, 57u);
  EXPECT_FALSE(ledger.entries.contains(fs::canonical(tmp_.path() / "new.txt").string()));
}

TEST_F(ReadLedgerTest, MissingFileRecordsNothingUnreadableFileHasNoHash) {
  record("gone.txt", 1, 2);
  // Looks at the map directly because entries_of would throw for a path that does not exist.
  EXPECT_TRUE(ctx_.read_ledger->entries.empty());
  EXPECT_EQ(ctx_.read_ledger->total, 0u);

  // A named pipe has metadata but no content to hash (and must not block the reader).
  ASSERT_EQ(::mkfifo((tmp_.path() / "pipe").c_str(), 0600), 0);
  record("pipe", 1, 1);
  ASSERT_EQ(entries_of("pipe").size(), 1u);
  EXPECT_EQ(entries_of("pipe")[0].content_hash, std::nullopt);
  EXPECT_EQ(ctx_.read_ledger->total, 1u);
}

// A multi-gigabyte file is hashed in pieces: with the address space capped far below
// the file's size, recording it still yields its content hash.
TEST_F(ReadLedgerTest, HugeFileIsHashedAsAStream) {
  const fs::path big = tmp_.path() / "huge.bin";
  // The shift is done in off_t because 1 << 31 does not fit a 32-bit int.
  const off_t size = (off_t{1} << 31) + 12345;  // sparse: takes no disk space
  {
    const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  }
  // Runs in the child process of EXPECT_EXIT, so the lowered limit does not reach other tests.
  // Exit code 3 means the limit could not be set, 1 that the entry was wrong.
  const auto record_capped = [&] {
    // 768 MiB is 805306368 bytes against a file of 2147495993, so mapping or loading it whole
    // would fail.
    rlimit limit{.rlim_cur = 768u << 20, .rlim_max = 768u << 20};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(3);
    record("huge.bin", std::nullopt, std::nullopt);
    const auto& list = entries_of("huge.bin");
    const bool ok = list.size() == 1 && list[0].content_hash.has_value() &&
                    list[0].size == static_cast<uint64_t>(size);
    std::_Exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(record_capped(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vesk::tools
