#include "core/session/jsonl.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/base/send_signal.h"
#include "tests/support/failing_file_ops.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace vesk::session {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::FailingFileOps;
using test_support::FileOp;
using test_support::read_file;
using test_support::write_file;

class JsonlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    file_ = dir_ / "conversation.jsonl";
  }

  std::vector<json> read_back() {
    Result<std::vector<json>> r = read_jsonl_file_lossy(ops_, file_);
    EXPECT_TRUE(r) << r.error().full();
    return r ? *r : std::vector<json>{};
  }

  test_support::TempDir tmp_{"vesk-jsonl"};
  fs::path dir_;
  fs::path file_;
  FailingFileOps ops_;
};

TEST_F(JsonlTest, TailRepairTable) {
  const std::string huge_torn = "{\"k\":\"" + std::string(30'000, 'x');
  const std::string huge_whole = "\"" + std::string(30'000, 'y') + "\"";
  const std::string far_newline = "{\"a\":1234}\n" + std::string(20'000, 'z');
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  };
  const Case cases[] = {
      {"empty file", "", ""},
      {"only a newline", "\n", "\n"},
      {"clean end", "{\"a\":1}\n", "{\"a\":1}\n"},
      {"complete object without newline", "{\"a\":1}\n{\"b\":2}", "{\"a\":1}\n{\"b\":2}\n"},
      {"complete string without newline", "\"s\"", "\"s\"\n"},
      {"complete number without newline", "{}\n42", "{}\n42\n"},
      {"white space after the value", "{\"a\":1} \r", "{\"a\":1} \r\n"},
      {"unfinished after a complete line", "{\"a\":1}\n{\"b\":", "{\"a\":1}\n"},
      {"only an unfinished object", "{\"b\":[1,", ""},
      {"two values on the last line", "{\"a\":1}\n{} {}", "{\"a\":1}\n"},
      {"blank torn tail", "{}\n   ", "{}\n"},
      {"torn line longer than the scan window", "{}\n" + huge_torn, "{}\n"},
      {"torn line with no newline anywhere", huge_torn, ""},
      {"complete line longer than the scan window", "[]\n" + huge_whole,
       "[]\n" + huge_whole + "\n"},
      {"newline three windows back", far_newline, "{\"a\":1234}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(file_, c.before);
    ASSERT_TRUE(repair_jsonl_tail(ops_, file_));
    EXPECT_EQ(read_file(file_), c.after);
  }
}

TEST_F(JsonlTest, RepairOfMissingFileCreatesNothing) {
  ASSERT_TRUE(repair_jsonl_tail(ops_, file_));
  EXPECT_FALSE(fs::exists(file_));
}

TEST_F(JsonlTest, AppendRepairsBeforeWriting) {
  const mode_t old_umask = ::umask(022);
  ASSERT_TRUE(append_jsonl_record(ops_, file_, "{\"n\":1}\n", false, base::SecretMask()));
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // 0666 less the umask
  ::umask(old_umask);

  // A complete record that lost its newline keeps it; a torn one goes.
  write_file(file_, read_file(file_) + "{\"n\":2}");
  ASSERT_TRUE(append_jsonl_record(ops_, file_, "{\"n\":3}\n", false, base::SecretMask()));
  write_file(file_, read_file(file_) + "{\"n\":");
  ASSERT_TRUE(append_jsonl_record(ops_, file_, "{\"n\":4}\n", false, base::SecretMask()));
  EXPECT_EQ(read_file(file_), "{\"n\":1}\n{\"n\":2}\n{\"n\":3}\n{\"n\":4}\n");
}

TEST_F(JsonlTest, ARecordTooLongToBeReadBackIsRefusedUnwritten) {
  write_file(file_, "{\"n\":1}\n");
  std::string huge = "\"" + std::string(kMaxJsonlLineBytes, 'x') + "\"\n";
  const Status st = append_jsonl_record(ops_, file_, huge, false, base::SecretMask());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("cannot be read back: longer than"), std::string::npos);
  EXPECT_EQ(read_file(file_), "{\"n\":1}\n");
}

// A journal planted as a sparse file of terabytes without a line feed: the repair gives
// up once the last line is longer than any record could be, without reading on towards
// the start, and leaves the file as it is.
TEST_F(JsonlTest, ALastLineOfTerabytesIsLeftUnrepaired) {
  write_file(file_, "");
  constexpr off_t kPlanted = off_t{8} << 40;
  ASSERT_EQ(::truncate(file_.c_str(), kPlanted), 0);
  const Status st = repair_jsonl_tail(ops_, file_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), fmt::format("cannot repair {}: its last line is longer than {} bytes",
                                              file_.native(), kMaxJsonlLineBytes));
  EXPECT_LE(ops_.calls(FileOp::kPread), static_cast<int>(kMaxJsonlLineBytes / kTailScanWindow) + 3);
  EXPECT_EQ(fs::file_size(file_), static_cast<uintmax_t>(kPlanted));
}

TEST_F(JsonlTest, SyncFlagDecidesTheFsync) {
  ASSERT_TRUE(append_jsonl_record(ops_, file_, "{}\n", false, base::SecretMask()));
  EXPECT_EQ(ops_.calls(FileOp::kFsync), 0);
  ASSERT_TRUE(append_jsonl_record(ops_, file_, "{}\n", true, base::SecretMask()));
  EXPECT_EQ(ops_.calls(FileOp::kFsync), 1);
}

TEST_F(JsonlTest, FailedAppendsAreReportedAndHealedByTheNext) {
  struct Case {
    FileOp op;
    int nth;  // which call of `op` fails
    int err;
    size_t partial;
  };
  const Case cases[] = {
      {FileOp::kWriteAll, 1, ENOSPC, 5},  // a torn record reaches the file
      {FileOp::kWriteAll, 1, EIO, 0},
      {FileOp::kFsync, 1, EIO, 0},
      {FileOp::kOpen, 1, EACCES, 0},  // the one open, for the repair and the append
      {FileOp::kFtruncate, 1, EIO, 0},
      {FileOp::kClose, 1, EIO, 0},  // a late write error surfaces on close
      {FileOp::kFstat, 1, EIO, 0},  // the repair's length
      {FileOp::kPread, 2, EIO, 0},  // the repair's read of the last line
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("op {} errno {}", static_cast<int>(c.op), c.err));
    write_file(file_, "{\"n\":1}\n{\"n\":");  // a torn tail for the repair to cut
    ops_.reset();
    ops_.fail_nth(c.op, c.nth, c.err, c.partial);
    Status st = append_jsonl_record(ops_, file_, "{\"n\":2}\n", true, base::SecretMask());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().os_error(), c.err);

    ops_.reset();
    ASSERT_TRUE(append_jsonl_record(ops_, file_, "{\"n\":3}\n", true, base::SecretMask()));
    const std::string text = read_file(file_);
    // Whatever the failure left, every line of the file is a whole record now.
    std::vector<json> values = read_back();
    size_t lines = 0;
    for_each_jsonl_line(text, [&](size_t, std::string_view) { ++lines; });
    EXPECT_EQ(values.size(), lines) << text;
    ASSERT_GE(values.size(), 2u) << text;
    EXPECT_EQ(values.front(), json({{"n", 1}}));
    EXPECT_EQ(values.back(), json({{"n", 3}}));
  }
}

TEST_F(JsonlTest, AWriteCutShortIsCutBackAtOnceAndNamesTheJournal) {
  write_file(file_, "{\"n\":1}\n");
  ops_.fail_nth(FileOp::kWriteAll, 1, ENOSPC, 5);  // a full disk after five bytes
  Status st = append_jsonl_record(ops_, file_, "{\"n\":2,\"text\":\"a longer record\"}\n", true, base::SecretMask());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to write " + file_.string() + ": No space left on device");
  EXPECT_EQ(st.error().os_error(), ENOSPC);
  // Nothing of the record is left for a reader or the next run to meet.
  EXPECT_EQ(read_file(file_), "{\"n\":1}\n");
}

// The appender masks what it writes, whatever its caller did: a key as plain text in a
// record and a key that a JSON string escapes both reach the file as the mark.
TEST_F(JsonlTest, TheAppenderMasksTheKeyItIsHandedInEitherForm) {
  const std::string key = "sk-journal\"0123456789";
  const base::SecretMask secrets({key});
  const std::string line = json{{"text", "say " + key}, {"raw", 1}}.dump() + "\n";
  ASSERT_NE(line.find("sk-journal\\\"0123456789"), std::string::npos);  // escaped in the line
  ASSERT_TRUE(append_jsonl_record(ops_, file_, line, false, secrets));
  const std::string plain = "{\"note\":\"sk-plain-0123456789\"}\n";
  ASSERT_TRUE(
      append_jsonl_record(ops_, file_, plain, false, base::SecretMask({"sk-plain-0123456789"})));
  EXPECT_EQ(read_file(file_), "{\"raw\":1,\"text\":\"say [redacted]\"}\n{\"note\":\"[redacted]\"}\n");
}

TEST_F(JsonlTest, ALinkOrAFifoInPlaceOfTheJournalIsNeitherRepairedNorWritten) {
  const fs::path outside = dir_ / "outside";
  write_file(outside, "echo hi\n{\"torn");  // a repair would cut its last line
  fs::create_symlink(outside, file_);
  const std::string link_error =
      "failed to open " + file_.string() + ": not a regular file (a symbolic link)";
  Status appended = append_jsonl_record(ops_, file_, "{\"n\":1}\n", true, base::SecretMask());
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().message(), link_error);
  Status repaired = repair_jsonl_tail(ops_, file_);
  ASSERT_FALSE(repaired);
  EXPECT_EQ(repaired.error().message(), link_error);
  EXPECT_EQ(read_file(outside), "echo hi\n{\"torn");

  fs::remove(file_);
  ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0);
  appended = append_jsonl_record(ops_, file_, "{\"n\":1}\n", true, base::SecretMask());
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().message(), "failed to open " + file_.string() + ": not a regular file");
}

TEST_F(JsonlTest, EveryTruncationKeepsEveryCompleteRecord) {
  // A small journal with escaped newlines, non-ASCII text and nesting; each
  // record is an object, so no proper prefix of one parses.
  const std::vector<std::string> records = {
      R"({"role":"user","content":"hi\nthere"})",
      R"({"a":[1,2,{"b":null}],"t":"\u00e9t\u00e9 \ud83d\ude00"})",
      R"({"s":"ünï ☃","n":-1.5e3})",
      R"({})",
      R"({"last":true})",
  };
  std::string journal;
  std::vector<size_t> ends;  // offset just after each record's text (before its "\n")
  for (const std::string& r : records) {
    journal += r;
    ends.push_back(journal.size());
    journal += '\n';
  }
  for (size_t cut = 0; cut <= journal.size(); ++cut) {
    SCOPED_TRACE(fmt::format("cut at {}", cut));
    write_file(file_, journal.substr(0, cut));
    size_t complete = 0;
    while (complete < ends.size() && ends[complete] <= cut) ++complete;

    // Reading the torn file never fails and yields every complete record.
    std::vector<json> torn = read_back();
    ASSERT_EQ(torn.size(), complete);

    ASSERT_TRUE(append_jsonl_record(ops_, file_, "{\"next\":1}\n", false, base::SecretMask()));
    std::vector<json> after = read_back();
    ASSERT_EQ(after.size(), complete + 1);
    for (size_t i = 0; i < complete; ++i) EXPECT_EQ(after[i], json::parse(records[i]));
    EXPECT_EQ(after.back(), json({{"next", 1}}));
    const std::string text = read_file(file_);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), static_cast<long>(complete + 1));
  }
}

// A writer killed at an arbitrary instant: every record it was told was written
// must be read back, and the next append must leave a clean journal.
TEST_F(JsonlTest, WriterKilledMidAppendLosesNoReportedRecord) {
  std::shared_ptr<base::FileOps> real = base::real_file_ops();
  const std::string pad(48 * 1024, 'p');  // large records: a kill can land inside a write
  size_t total_acked = 0;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipefd[0]);
      // Bounded, so a parent that fails before the kill cannot fill the disk.
      for (uint32_t i = 0; i < 400; ++i) {
        const std::string line =
            fmt::format("{{\"round\":{},\"i\":{},\"pad\":\"{}\"}}\n", round, i, pad);
        if (!append_jsonl_record(*real, file_, line, false, base::SecretMask())) ::_exit(3);
        if (::write(pipefd[1], &i, sizeof i) != sizeof i) ::_exit(4);
      }
      // Wait for the kill: on a loaded machine the parent may come late, and a
      // writer that ended on its own would not be the case under test. The alarm
      // ends it should the parent never send the kill.
      ::alarm(60);
      for (;;) ::pause();
    }
    ::close(pipefd[1]);
    // Let it write a few records, then kill it without warning.
    uint32_t acked = 0;
    uint32_t got = 0;
    while (acked < 5 + static_cast<uint32_t>(round) * 3) {
      ASSERT_EQ(::read(pipefd[0], &got, sizeof got), static_cast<ssize_t>(sizeof got));
      acked = got + 1;
    }
    base::send_signal(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    while (::read(pipefd[0], &got, sizeof got) == static_cast<ssize_t>(sizeof got)) acked = got + 1;
    ::close(pipefd[0]);

    // Every acknowledged record of this round is there, in order.
    std::vector<json> values = read_back();
    std::vector<uint32_t> mine;
    for (const json& v : values) {
      if (v.contains("round") && v["round"] == round) mine.push_back(v["i"].get<uint32_t>());
    }
    ASSERT_GE(mine.size(), acked);
    for (uint32_t i = 0; i < mine.size(); ++i) ASSERT_EQ(mine[i], i);
    total_acked += mine.size();
    // The next append heals whatever the kill left.
    ASSERT_TRUE(append_jsonl_record(*real, file_, fmt::format("{{\"end\":{}}}\n", round), false, base::SecretMask()));
  }
  const std::string text = read_file(file_);
  ASSERT_TRUE(text.ends_with("{\"end\":3}\n"));
  std::vector<json> values = read_back();
  size_t lines = 0;
  for_each_jsonl_line(text, [&](size_t, std::string_view) { ++lines; });
  EXPECT_EQ(values.size(), lines);  // no torn line anywhere
  EXPECT_EQ(values.size(), total_acked + 4);
}

TEST(JsonlLossyRead, SkipsBlankAndBrokenLines) {
  const std::string text = "{\"a\":1}\n\n  \nplain words\n[1,2]\n";
  std::vector<size_t> numbers;
  for_each_jsonl_line(text, [&](size_t n, std::string_view) { numbers.push_back(n); });
  EXPECT_EQ(numbers, (std::vector<size_t>{1, 2, 3, 4, 5}));
  const std::vector<json> values = read_jsonl_lossy("x.jsonl", text);
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0], json({{"a", 1}}));
  EXPECT_EQ(values[1], json::array({1, 2}));
}

TEST(JsonlLossyRead, LineEndingsAndTornTail) {
  std::vector<std::string> lines;
  for_each_jsonl_line("a\r\nb\n\nc", [&](size_t, std::string_view l) { lines.emplace_back(l); });
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "", "c"}));
  // A complete last record without its newline counts; a torn one is dropped.
  EXPECT_EQ(read_jsonl_lossy("x", "{\"a\":1}\r\n{\"b\":2}").size(), 2u);
  EXPECT_EQ(read_jsonl_lossy("x", "{\"a\":1}\n{\"b\":").size(), 1u);
  EXPECT_TRUE(read_jsonl_lossy("x", "").empty());
}

TEST_F(JsonlTest, ReadingAMissingJournalGivesNothing) {
  EXPECT_TRUE(read_back().empty());
  ops_.fail_always(FileOp::kOpen, EACCES);
  Result<std::vector<json>> r = read_jsonl_file_lossy(ops_, file_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_error(), EACCES);
}

}  // namespace
}  // namespace vesk::session
