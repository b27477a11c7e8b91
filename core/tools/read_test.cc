#include "core/tools/read.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "core/base/fileops.h"
#include "core/tools/file_state.h"
#include "core/tools/snapshot.h"
#include "core/tools/vfs.h"
#include "tests/support/files.h"
#include "tests/support/read_calls.h"
#include "tests/support/results.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_context.h"

namespace vesk::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::write_file;

std::string numbered(int from, int to, std::string_view prefix = "line") {
  std::string out;
  for (int i = from; i <= to; ++i) out += fmt::format("{}{}\n", prefix, i);
  return out;
}

class ReadToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cwd_ = fs::canonical(tmp_.path());
    ctx_ = test_support::make_tool_context(cwd_);
    ctx_.file_state = std::make_shared<FileState>();
  }

  Result<ToolOutput> read(std::string_view target) {
    return test_support::read_target(ctx_, target);
  }
  std::string text(std::string_view target) { return test_support::read_text(ctx_, target); }
  std::string error(std::string_view target) { return test_support::read_error(ctx_, target); }

  // Reads and hands the observation to the ledger, as result shaping does.
  std::string read_and_record(std::string_view target) {
    auto out = read(target);
    if (!out) return "FAILED: " + out.error().message();
    if (out->observation) record_read_observation(*out->observation, ctx_);
    return out->text;
  }

  std::vector<FileSnapshot> snapshots(const fs::path& path) {
    std::lock_guard lock(ctx_.file_state->mu);
    return snapshot_history(*ctx_.file_state).snapshots_for(resolve_path_lenient(path));
  }

  void use_replace_mode() { ctx_.settings.edit_mode = config::EditMode::Replace; }

  test_support::TempDir tmp_{"vesk-read"};
  fs::path cwd_;
  ToolContext ctx_;
};

TEST_F(ReadToolTest, Spec) {
  const ToolSpec spec = ReadTool().spec();
  EXPECT_EQ(spec.name, "Read");
  EXPECT_TRUE(spec.may_share_group());
  EXPECT_FALSE(spec.mutating || spec.storm_exempt || spec.delegates || spec.explicit_only);
  EXPECT_EQ(spec.result_kind, ResultKind::FileRead);
}

TEST_F(ReadToolTest, ArgumentDecoding) {
  ReadTool tool;
  write_file(cwd_ / "a.txt", "x\n");
  EXPECT_TRUE(tool.run(json::array({"a.txt"}), ctx_));
  const struct {
    json args;
    std::string error;
  } bad[] = {
      {json::object(), "missing field `path`"},
      {json{{"path", "a.txt"}, {"mode", 1}}, "unknown field `mode`, expected `path`"},
      {json{{"path", 5}}, "invalid type: integer `5`, expected a string"},
      {json::array(), "invalid length 0, expected struct Args with 1 element"},
      {json::array({"a.txt", "b"}), "invalid length 2, expected struct Args with 1 element"},
      {json("a.txt"), "invalid type: string \"a.txt\", expected struct Args"},
  };
  for (const auto& c : bad) {
    auto got = tool.run(c.args, ctx_);
    ASSERT_FALSE(got) << c.args.dump();
    EXPECT_EQ(got.error().message(), c.error) << c.args.dump();
  }
}

TEST_F(ReadToolTest, HashlineViewRecordsSnapshotAndObservation) {
  write_file(cwd_ / "a.txt", "alpha\nbeta\n");
  auto out = read("a.txt");
  ASSERT_TRUE(out) << out.error().message();
  const std::string tag = snapshot_tag("alpha\nbeta\n");
  EXPECT_EQ(out->text, "[a.txt#" + tag + "]\n1:alpha\n2:beta");
  EXPECT_TRUE(out->success);
  EXPECT_FALSE(out->no_change);
  ASSERT_TRUE(out->observation);
  // The observation carries the file as Read found it: the ledger and the result's
  // header take it from there instead of reading the file again.
  struct stat st {};
  ASSERT_EQ(::stat((cwd_ / "a.txt").c_str(), &st), 0);
  EXPECT_EQ(*out->observation,
            (ReadObservation{(cwd_ / "a.txt").native(), std::nullopt, std::nullopt, kReadModeView,
                             ObservedFile{.size = 11,
                                          .modified_secs = st.st_mtim.tv_sec,
                                          .modified_nanos = static_cast<uint32_t>(st.st_mtim.tv_nsec),
                                          .content_hash = hash_text("alpha\nbeta\n"),
                                          .lines = 2}}));
  const auto snaps = snapshots(cwd_ / "a.txt");
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0].tag, tag);
  EXPECT_EQ(snaps[0].seen_lines, LineSet::range(1, 2));
  std::lock_guard lock(ctx_.file_state->mu);
  EXPECT_TRUE(snapshot_history(*ctx_.file_state).snapshot_for_path(cwd_ / "a.txt"));
}

TEST_F(ReadToolTest, RangeHeaderKeepsThePathAsWritten) {
  write_file(cwd_ / "src/a.rs", numbered(1, 9));
  auto out = read("./src/a.rs:5-6");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->text, "[./src/a.rs#" + snapshot_tag(numbered(1, 9)) + "]\n5:line5\n6:line6");
  EXPECT_EQ(out->observation->first_line, 5u);
  EXPECT_EQ(out->observation->last_line, 6u);
  EXPECT_EQ(snapshots(cwd_ / "src/a.rs")[0].seen_lines, LineSet::range(5, 6));

  // A count running past the end shows what there is; the observation ends at the last line.
  auto tail = read("src/a.rs:8+5");
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->text.substr(tail->text.find('\n')), "\n8:line8\n9:line9");
  EXPECT_EQ(tail->observation->last_line, 9u);
  auto open_end = read("src/a.rs:9");
  ASSERT_TRUE(open_end);
  EXPECT_EQ(open_end->observation->first_line, 9u);
  EXPECT_FALSE(open_end->observation->last_line);
}

TEST_F(ReadToolTest, ReplaceModeShowsNumberedLinesAndStillRecords) {
  use_replace_mode();
  write_file(cwd_ / "a.txt", "alpha\nbeta\ngamma\n");
  EXPECT_EQ(text("a.txt:2"), "2:beta\n3:gamma");
  EXPECT_EQ(snapshots(cwd_ / "a.txt")[0].seen_lines, LineSet::range(2, 3));
}

TEST_F(ReadToolTest, RawShowsBytesAndRecordsNothing) {
  write_file(cwd_ / "a.txt", "one\r\ntwo\r\nthree\r\n");
  auto out = read("a.txt:raw:2");
  ASSERT_TRUE(out);
  // The bytes of the lines, breaks between them kept, the last one's break left off.
  EXPECT_EQ(out->text, "two\r\nthree");
  EXPECT_EQ(out->observation->mode, kReadModeRaw);
  EXPECT_EQ(out->observation->first_line, 2u);
  EXPECT_TRUE(snapshots(cwd_ / "a.txt").empty());
  use_replace_mode();
  EXPECT_EQ(text("raw:a.txt"), "one\r\ntwo\r\nthree\r\n");
}

TEST_F(ReadToolTest, CrlfAndBomFiles) {
  write_file(cwd_ / "crlf.txt", "a\r\nb\r\n");
  EXPECT_EQ(text("crlf.txt"), "[crlf.txt#" + snapshot_tag("a\nb\n") + "]\n1:a\n2:b");
  EXPECT_TRUE(snapshots(cwd_ / "crlf.txt")[0].used_crlf);

  write_file(cwd_ / "bom.txt",
             "\xEF\xBB\xBF"
             "x\r\ny\r\n");
  EXPECT_EQ(text("bom.txt:2"), "[bom.txt#" + snapshot_tag("x\ny\n") + "]\n2:y");
  const auto bom = snapshots(cwd_ / "bom.txt");
  EXPECT_EQ(bom[0].content, "x\ny\n");
  EXPECT_TRUE(bom[0].had_bom);
  EXPECT_TRUE(bom[0].used_crlf);

  use_replace_mode();
  EXPECT_EQ(text("crlf.txt"), "1:a\n2:b");
}

TEST_F(ReadToolTest, HashlineRangesCountLinesLikeTheSnapshot) {
  // A lone CR ends a line for the snapshot and the edit engine, so line 2 is "b".
  write_file(cwd_ / "cr.txt", "a\rb\nc\n");
  const std::string header = "[cr.txt#" + snapshot_tag("a\nb\nc\n") + "]";
  EXPECT_EQ(text("cr.txt:2"), header + "\n2:b\n3:c");
  EXPECT_EQ(text("cr.txt:2-2"), header + "\n2:b");
  EXPECT_EQ(split_normalized_lines(snapshots(cwd_ / "cr.txt")[0].content)[1], "b");
  EXPECT_EQ(error("cr.txt:4"),
            fmt::format("Error: offset 4 exceeds total lines 3 in {}", (cwd_ / "cr.txt").native()));
}

TEST_F(ReadToolTest, SelectorsAtTheEdges) {
  write_file(cwd_ / "two.txt", "a\nb\n");
  EXPECT_EQ(error("two.txt:3-4"), fmt::format("Error: offset 3 exceeds total lines 2 in {}",
                                              (cwd_ / "two.txt").native()));
  write_file(cwd_ / "empty.txt", "");
  EXPECT_EQ(text("empty.txt:1"), "[empty.txt#5D05]");
  EXPECT_EQ(text("empty.txt"), "[empty.txt#5D05]");
  use_replace_mode();
  EXPECT_EQ(text("empty.txt:1"), "");
  EXPECT_EQ(error("two.txt:3"), fmt::format("Error: offset 3 exceeds total lines 2 in {}",
                                            (cwd_ / "two.txt").native()));
}

TEST_F(ReadToolTest, OversizedWholeFileView) {
  // 100,001 bytes over 400 lines of 250 bytes and one more byte.
  std::string body;
  for (int i = 1; i <= 400; ++i) body += fmt::format("{:<249}\n", fmt::format("row{}", i));
  body += "z";
  ASSERT_EQ(body.size(), 100001u);
  write_file(cwd_ / "big.txt", body);

  auto out = read("big.txt");
  ASSERT_TRUE(out);
  const std::string& view = out->text;
  EXPECT_TRUE(view.starts_with(
      "(file too large: 100001 bytes / more than 200 lines; showing first 200 lines)\n1:row1 "))
      << view.substr(0, 120);
  EXPECT_NE(view.find("\n200:row200 "), std::string::npos);
  EXPECT_EQ(view.find("\n201:"), std::string::npos);
  EXPECT_NE(view.find("\n...\n\u2026:row397 "), std::string::npos);
  EXPECT_TRUE(view.ends_with(fmt::format(
      "\u2026:z\n[Full file exceeds the read limit (100000 bytes). Use 'path:start-end' to read a "
      "line range, e.g. '{}:1-200'.]",
      (cwd_ / "big.txt").native())))
      << view.substr(view.size() - 300);
  EXPECT_FALSE(out->observation);
  EXPECT_TRUE(snapshots(cwd_ / "big.txt").empty());

  // A range of the same file is shown normally.
  auto range = read("big.txt:1-50");
  ASSERT_TRUE(range) << range.error().message();
  EXPECT_TRUE(range->text.starts_with("[big.txt#"));
  EXPECT_NE(range->text.find("\n50:row50"), std::string::npos);
}

TEST_F(ReadToolTest, OversizedShortFileNumbersItsTail) {
  ctx_.settings.tool_result_max_bytes = 1000;
  const std::string w(20, 'w');
  write_file(cwd_ / "wide.txt", numbered(1, 150, w));
  const std::string view = text("wide.txt");
  // The count is exact, so the tail is numbered; the first lines stop where the view
  // would outgrow the limit, and the head says how many are shown.
  EXPECT_LE(view.size(), 1000u);
  const std::string head = " bytes / 150 lines; showing first ";
  const size_t at = view.find(head);
  ASSERT_NE(at, std::string::npos) << view;
  const int shown = std::stoi(view.substr(at + head.size()));
  EXPECT_GT(shown, 5);
  EXPECT_LT(shown, 150);
  EXPECT_NE(view.find(fmt::format("\n{}:{}{}\n...\n146:", shown, w, shown)), std::string::npos)
      << view;
  EXPECT_NE(view.find(fmt::format("\n150:{}150\n[Full file exceeds the read limit (1000 bytes).", w)),
            std::string::npos);

  // Exactly at the limit is no oversized file.
  write_file(cwd_ / "exact.txt", std::string(999, 'e') + "\n");
  use_replace_mode();
  EXPECT_EQ(text("exact.txt"), "1:" + std::string(999, 'e'));
}

TEST_F(ReadToolTest, OversizedViewCountsUpTo200Lines) {
  // Lines of 520 bytes, so that 200 of them are over the limit; each is shown cut.
  const auto lines = [](int n) {
    std::string out;
    for (int i = 1; i <= n; ++i) out += fmt::format("{:<519}\n", fmt::format("row{}", i));
    return out;
  };
  const std::string marker = "\u2026 [line cut after 390 bytes]";
  const struct {
    int lines;
    std::string count;
    std::string tail;
  } cases[] = {
      {200, "200 lines", "\n...\n196:row196 "},
      {201, "more than 200 lines", "\n...\n\u2026:row197 "},
  };
  for (const auto& c : cases) {
    write_file(cwd_ / "rows.txt", lines(c.lines));
    const std::string view = text("rows.txt");
    EXPECT_TRUE(view.starts_with(fmt::format(
        "(file too large: {} bytes / {}; showing first 200 lines)\n1:row1 ", c.lines * 520,
        c.count)))
        << view.substr(0, 120);
    EXPECT_NE(view.find(fmt::format("\n200:row200{}{}", std::string(384, ' '), marker)),
              std::string::npos);
    EXPECT_EQ(view.find("\n201:"), std::string::npos);
    EXPECT_NE(view.find(c.tail), std::string::npos) << c.lines;
    EXPECT_LE(view.size(), 100000u);
  }
}

TEST_F(ReadToolTest, LongLinesAreCutAndReadingStopsAtTheLimit) {
  ctx_.settings.file_write_max_bytes = 1024;  // nothing here is read whole for a snapshot
  // One line of 3 MB: the view shows its start, cut, and the end of its last 8 KiB; the
  // head names the one line it shows.
  write_file(cwd_ / "one.txt", std::string(3 << 20, 'x'));
  const std::string cut = std::string(390, 'x') + "\u2026 [line cut after 390 bytes]";
  EXPECT_EQ(text("one.txt"),
            fmt::format("(file too large: {} bytes / 1 lines; showing first 1 lines)\n1:{}"
                        "\n...\n1:{}\n[Full file exceeds the read limit (100000 bytes). Use "
                        "'path:start-end' to read a line range, e.g. '{}:1-200'.]",
                        3 << 20, cut, cut, (cwd_ / "one.txt").native()));

  // A file of 1 GiB without a line break: the first lines are looked for in its first
  // 4 MiB only, so the count stays open.
  {
    base::UniqueFd fd(::open((cwd_ / "sparse.bin").c_str(), O_WRONLY | O_CREAT, 0600));
    ASSERT_EQ(::ftruncate(fd.get(), (1ll << 30) + 4096), 0);
  }
  // Its view would be NUL bytes: the file is said to be binary.
  EXPECT_EQ(error("sparse.bin"), fmt::format("Error: cannot read {}: binary file (found \"\\0\" "
                                             "byte)",
                                             (cwd_ / "sparse.bin").native()));
  // A line longer than those bytes is shown cut, and counted as shown.
  write_file(cwd_ / "long.txt", std::string(kHeadScanBytes + 4096, 'a'));
  const std::string long_view = text("long.txt");
  EXPECT_TRUE(long_view.starts_with(fmt::format(
      "(file too large: {} bytes / at least 1 lines; showing first 1 lines)\n1:aaa",
      kHeadScanBytes + 4096)))
      << long_view.substr(0, 100);
  EXPECT_LE(long_view.size(), 2000u);
  // The start of a range is looked for in the first GiB only.
  EXPECT_EQ(error("sparse.bin:2"),
            fmt::format("Error: line 2 is not within the first 1073741824 bytes of {} (1 lines "
                        "there); Read looks no further for the start of a range",
                        (cwd_ / "sparse.bin").native()));

  // A streamed range: the long line is shown cut and the rows stop there, naming where
  // to go on; its raw text is refused with its size.
  const std::string body = "short\n" + std::string(2 << 20, 'y') + "\nend\n";
  write_file(cwd_ / "mixed.txt", body);
  const std::string row = text("mixed.txt:1-3");
  EXPECT_EQ(row, "1:short\n[Read stopped at the read limit (100000 bytes) after line 1. Continue "
                 "with 'mixed.txt:2-3'.]");
  const std::string alone = text("mixed.txt:2");
  EXPECT_TRUE(alone.starts_with("2:yyyy")) << alone.substr(0, 40);
  EXPECT_TRUE(alone.ends_with(" bytes]\n[Read stopped at the read limit (100000 bytes) after "
                              "line 2. Continue with 'mixed.txt:3'.]"))
      << alone.substr(alone.size() - 200);
  EXPECT_LE(alone.size(), 100000u);
  EXPECT_EQ(error("mixed.txt:raw:2-2"),
            "Error: selected Read output is too large (2097152 bytes > 100000 bytes); request "
            "a narrower line range");
  EXPECT_EQ(text("mixed.txt:3"), "3:end");

  // A range of a file read whole stops at the limit the same way, and the ledger learns
  // only the lines shown: the same request is not answered as unchanged.
  use_replace_mode();
  ctx_.settings.file_write_max_bytes = 4 << 20;
  write_file(cwd_ / "wide.txt", numbered(1, 100, std::string(2000, 'w')));
  auto wide = read("wide.txt:1-100");
  ASSERT_TRUE(wide);
  EXPECT_LE(wide->text.size(), 100000u);
  const size_t stop = wide->text.find("\n[Read stopped at the read limit (100000 bytes) after line ");
  ASSERT_NE(stop, std::string::npos);
  const uint64_t last = std::stoull(wide->text.substr(stop + 59));
  EXPECT_GT(last, 40u);
  EXPECT_TRUE(wide->text.ends_with(fmt::format("Continue with 'wide.txt:{}-100'.]", last + 1)));
  EXPECT_EQ(wide->observation->last_line, last);
  record_read_observation(*wide->observation, ctx_);
  EXPECT_TRUE(text("wide.txt:1-100").starts_with("1:www"));
  EXPECT_TRUE(text("wide.txt:2-3").starts_with("Read(wide.txt): unchanged"));
}

TEST_F(ReadToolTest, LineNumbersAgreeWhateverEndsTheLines) {
  use_replace_mode();
  write_file(cwd_ / "cr.txt", "a\rb\r\nc\nd");
  EXPECT_EQ(text("cr.txt"), "1:a\n2:b\n3:c\n4:d");
  EXPECT_EQ(text("cr.txt:2"), "2:b\n3:c\n4:d");
  EXPECT_EQ(text("cr.txt:raw:2-3"), "b\r\nc");
  // The oversized view counts the same lines.
  ctx_.settings.tool_result_max_bytes = 7;
  const std::string view = text("cr.txt");
  EXPECT_TRUE(view.starts_with("(file too large: 8 bytes / 4 lines; showing first ")) << view;
  EXPECT_NE(view.find("\n...\n1:a\n2:b\n3:c\n4:d\n"), std::string::npos) << view;
}

TEST_F(ReadToolTest, OversizedViewWithBytesThatAreNotUtf8) {
  std::string body;
  for (int i = 1; i <= 300; ++i) body += fmt::format("{:<399}\n", fmt::format("line{}", i));
  // A bad byte near the end is shown as U+FFFD; one in the first lines fails the view.
  std::string tail_bad = body;
  tail_bad[tail_bad.size() - 100] = '\xff';
  write_file(cwd_ / "tail.txt", tail_bad);
  const std::string view = text("tail.txt");
  EXPECT_TRUE(view.starts_with("(file too large: 120000 bytes / more than 200 lines;")) << view;
  EXPECT_NE(view.find("\u2026:line300" + std::string(293, ' ') + "\ufffd"), std::string::npos);

  std::string head_bad = body;
  head_bad[10] = '\xff';
  write_file(cwd_ / "head.txt", head_bad);
  EXPECT_EQ(error("head.txt"), fmt::format("Error: cannot read {}: stream did not contain valid "
                                           "UTF-8",
                                           (cwd_ / "head.txt").native()));

  // The first lines are looked for in the first 4 MiB: a character that the end of
  // those bytes cuts in two is no bad byte.
  std::string cut_char(kHeadScanBytes - 3, 'a');
  cut_char += "\nx\u00e9\n";  // the two bytes of the last character lie either side of the end
  write_file(cwd_ / "cut.txt", cut_char);
  const std::string cut_view = text("cut.txt");
  EXPECT_TRUE(cut_view.starts_with(fmt::format(
      "(file too large: {} bytes / at least 2 lines; showing first 2 lines)\n1:aaa",
      cut_char.size())))
      << cut_view.substr(0, 120);
  EXPECT_NE(cut_view.find("\n2:x\n...\n"), std::string::npos) << cut_view.substr(0, 600);
}

TEST_F(ReadToolTest, SelectedOutputOverTheLimitIsRefused) {
  ctx_.settings.tool_result_max_bytes = 100;
  write_file(cwd_ / "a.txt", numbered(1, 40));
  EXPECT_TRUE(
      error("a.txt:1-40").starts_with("Error: selected Hashline Read output is too large ("))
      << error("a.txt:1-40");
  EXPECT_TRUE(snapshots(cwd_ / "a.txt").empty());
  // A view of 68 bytes fits the limit, but not with the header shaping puts in front:
  // cut there, it would have recorded lines the model never saw.
  EXPECT_EQ(error("a.txt:1-7"),
            "Error: selected Hashline Read output is too large (68 bytes > 50 bytes); request a "
            "narrower line range");
  EXPECT_TRUE(snapshots(cwd_ / "a.txt").empty());
  EXPECT_EQ(error("a.txt:raw:1-40"),
            "Error: selected Read output is too large (270 bytes > 100 bytes); request a narrower "
            "line range");
  EXPECT_TRUE(read("a.txt:1-3"));
  use_replace_mode();
  EXPECT_TRUE(read("a.txt:1-40"));  // numbered output is not checked
}

TEST_F(ReadToolTest, MissingFilesAndUnreadableText) {
  const fs::path missing = cwd_ / "x/a.txt";
  const std::string message = fmt::format(
      "Error: file not found or unreadable: {}. Use Glob(pattern='{}/*') to discover existing "
      "files.",
      missing.native(), (cwd_ / "x").native());
  EXPECT_EQ(error("x/a.txt"), message);
  EXPECT_EQ(error("x/a.txt:1-2"), "No such file or directory");
  use_replace_mode();
  EXPECT_EQ(error("x/a.txt:1-2"), message);
  EXPECT_EQ(missing_file_message("/a.txt"),
            "Error: file not found or unreadable: /a.txt. Use Glob(pattern='//*') to discover "
            "existing files.");

  write_file(cwd_ / "bin.dat", "ok\n\xff\xfe\n");
  EXPECT_EQ(error("bin.dat"),
            fmt::format("Error: file not found or unreadable: {}", (cwd_ / "bin.dat").native()));
  ctx_.settings.edit_mode = config::EditMode::Hashline;
  EXPECT_EQ(error("bin.dat"), fmt::format("Error: cannot read {}: stream did not contain valid "
                                          "UTF-8",
                                          (cwd_ / "bin.dat").native()));
  // A directory, and a named pipe that nobody writes to, are refused rather than read.
  fs::create_directory(cwd_ / "dir");
  ASSERT_EQ(::mkfifo((cwd_ / "pipe").c_str(), 0600), 0);
  for (const char* name : {"dir", "pipe"}) {
    const std::string path = (cwd_ / name).native();
    EXPECT_EQ(error(name), fmt::format("Error: cannot read {}: not a regular file", path));
  }
  use_replace_mode();
  EXPECT_EQ(error("pipe"), "Error: file not found or unreadable: " + (cwd_ / "pipe").native());
}

TEST_F(ReadToolTest, LargeFileRangesStream) {
  // Above 1 MiB and above the editable limit, so the range is found by streaming. A lone
  // CR ends a line here too.
  ctx_.settings.file_write_max_bytes = 1024;
  std::string body = "first\r\nsecond\rstill second\n";
  while (body.size() < 1100000) body += "filler line of text\n";
  body += "last line";
  write_file(cwd_ / "huge.txt", body);
  const uint64_t lines = 4 + (body.size() - 27 - 9) / 20;
  EXPECT_EQ(text("huge.txt:raw:1-2"), "first\r\nsecond");
  EXPECT_EQ(text("huge.txt:raw:1+1"), "first");
  EXPECT_EQ(text("huge.txt:raw:3+1"), "still second");
  EXPECT_EQ(error("huge.txt:raw:2"),
            fmt::format("Error: selected Read output is too large ({} bytes > 100000 bytes); "
                        "request a narrower line range",
                        body.size() - 7));
  EXPECT_EQ(error("huge.txt:raw:2-50000"),
            fmt::format("Error: selected Read output is too large ({} bytes > 100000 bytes); "
                        "request a narrower line range",
                        20 + 49997 * 20 - 1));
  EXPECT_EQ(text(fmt::format("huge.txt:{}", lines)), fmt::format("{}:last line", lines));
  EXPECT_EQ(text("huge.txt:3+2"), "3:still second\n4:filler line of text");
  EXPECT_EQ(error(fmt::format("huge.txt:{}-{}", lines + 1, lines + 2)),
            fmt::format("Error: offset {} exceeds total lines {} in {}", lines + 1, lines,
                        (cwd_ / "huge.txt").native()));
  EXPECT_TRUE(snapshots(cwd_ / "huge.txt").empty());
}

TEST_F(ReadToolTest, UnchangedReRead) {
  write_file(cwd_ / "a.txt", "alpha\nbeta\n");
  const std::string first = read_and_record("a.txt");
  const std::string notice = fmt::format(
      "Read(a.txt): unchanged, no edits since. Reuse that content. If the file changed or you "
      "need a different range, read again with a selector. Current snapshot: [a.txt#{}]. Use "
      "that header for edits.",
      snapshot_tag("alpha\nbeta\n"));
  auto again = read("a.txt");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->text, notice);
  EXPECT_FALSE(again->observation);
  EXPECT_EQ(text("a.txt:1-2"), notice);  // a range inside what was shown

  EXPECT_EQ(text("a.txt:raw"), "alpha\nbeta\n");  // another mode

  ctx_.file_change_counter->fetch_add(1);  // an edit happened somewhere
  EXPECT_EQ(text("a.txt"), first);
  read_and_record("a.txt");
  EXPECT_EQ(text("a.txt"), notice);

  ctx_.compaction_counter->fetch_add(1);  // the conversation was compacted
  EXPECT_EQ(text("a.txt"), first);
  read_and_record("a.txt");

  write_file(cwd_ / "a.txt", "alpha\nbeta!\n");  // the file changed
  EXPECT_TRUE(text("a.txt").starts_with("[a.txt#"));
}

TEST_F(ReadToolTest, UnchangedCheckComparesTheContent) {
  write_file(cwd_ / "a.txt", "one\n");
  read_and_record("a.txt");
  // Same size, same modification time, other bytes: only the digest tells.
  struct stat st {};
  ASSERT_EQ(::stat((cwd_ / "a.txt").c_str(), &st), 0);
  write_file(cwd_ / "a.txt", "two\n");
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (cwd_ / "a.txt").c_str(), times, 0), 0);
  EXPECT_EQ(text("a.txt"), "[a.txt#" + snapshot_tag("two\n") + "]\n1:two");

  // A file of /proc tells no size and keeps its modification time while its content
  // changes: here the name of this thread.
  const fs::path comm = fmt::format("/proc/self/task/{}/comm", ::gettid());
  char name[16] = {};
  ASSERT_EQ(::prctl(PR_GET_NAME, name), 0);
  ASSERT_EQ(::prctl(PR_SET_NAME, "vesk-before"), 0);
  use_replace_mode();
  EXPECT_EQ(read_and_record(comm.native()), "1:vesk-before");
  ASSERT_EQ(::prctl(PR_SET_NAME, "vesk-after"), 0);
  EXPECT_EQ(text(comm.native()), "1:vesk-after");
  read_and_record(comm.native());
  EXPECT_TRUE(text(comm.native()).starts_with("Read(" + comm.native() + "): unchanged"));
  ::prctl(PR_SET_NAME, name);
}

TEST_F(ReadToolTest, UnchangedCoverage) {
  write_file(cwd_ / "a.txt", numbered(1, 30));
  read_and_record("a.txt:10-20");
  EXPECT_TRUE(text("a.txt").starts_with("[a.txt#"));
  EXPECT_TRUE(text("a.txt:5-12").starts_with("[a.txt#"));
  EXPECT_TRUE(text("a.txt:12-15").starts_with("Read(a.txt): unchanged"));
  EXPECT_TRUE(text("a.txt:10-20").starts_with("Read(a.txt): unchanged"));
  EXPECT_TRUE(text("a.txt:12-21").starts_with("[a.txt#"));
  EXPECT_TRUE(text("a.txt:12").starts_with("[a.txt#"));  // to the end: more than was shown

  read_and_record("a.txt:25");
  EXPECT_TRUE(text("a.txt:27-28").starts_with("Read(a.txt): unchanged"));
  EXPECT_TRUE(text("a.txt:26").starts_with("Read(a.txt): unchanged"));

  // Without any snapshot (raw reads record none) the notice has no header sentence.
  write_file(cwd_ / "b.txt", "b\n");
  read_and_record("b.txt:raw");
  EXPECT_EQ(text("b.txt:raw"),
            "Read(b.txt): unchanged, no edits since. Reuse that content. If the file changed or "
            "you need a different range, read again with a selector.");

  // A whole-file read covers every range.
  read_and_record("a.txt");
  EXPECT_TRUE(text("a.txt:1-3").starts_with("Read(a.txt): unchanged"));
}

TEST_F(ReadToolTest, UnchangedNoticeOutsideTheWorkingDirectory) {
  test_support::TempDir other("vesk-read-other");
  const fs::path file = fs::canonical(other.path()) / "f.txt";
  write_file(file, "x\n");
  read_and_record(file.native());
  EXPECT_TRUE(text(file.native()).starts_with("Read(" + file.native() + "): unchanged"));
  EXPECT_NE(text(file.native()).find("[" + file.native() + "#"), std::string::npos);
}

// A resource handler of the test's own: each resource's text is its target name repeated
// on five numbered lines.
class LinesHandler final : public ResourceHandler {
 public:
  std::string scheme() const override { return "skill"; }
  Result<ResourceContent> read(const ResourceRequest& r, const ToolContext&) const override {
    if (r.authority == "missing") return fail("Error: skill not found: missing");
    std::string text;
    for (int i = 1; i <= 5; ++i) text += fmt::format("{} {}\n", r.authority, i);
    return ResourceContent{r.uri, text};
  }
};

TEST_F(ReadToolTest, ResourcesThroughTheRegistry) {
  auto registry = std::make_shared<ResourceRegistry>();
  ASSERT_TRUE(register_resource_handler(*registry, std::make_shared<LinesHandler>(), false));
  ctx_.resources = registry;

  auto whole = read("skill://x");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->text, "x 1\nx 2\nx 3\nx 4\nx 5\n");
  EXPECT_FALSE(whole->observation);
  EXPECT_EQ(text("skill://x:2-3"), "x 2\nx 3");
  EXPECT_EQ(error("skill://x:9"), "Error: offset 9 exceeds total lines 5 in skill://x");
  EXPECT_EQ(error("skill://missing"), "Error: skill not found: missing");
  EXPECT_EQ(error("nosuch://x"), "unknown resource scheme: nosuch");

  write_file(cwd_ / "notes:alpha", "local\n");
  EXPECT_EQ(text("notes:alpha"), "[notes:alpha#" + snapshot_tag("local\n") + "]\n1:local");
}

class FakeVfs final : public ReadOnlyVfs {
 public:
  Result<VirtualReadResult> read_virtual(const VirtualReadRequest& request) const override {
    last = request;
    if (request.path == "missing") return fail("no such virtual file: missing");
    return result;
  }
  VirtualReadResult result;
  mutable VirtualReadRequest last;
};

TEST_F(ReadToolTest, VirtualFiles) {
  auto vfs = std::make_shared<FakeVfs>();
  vfs->result = {.content = "a\r\nb\n", .total_lines = 2, .total_bytes = 5};
  ctx_.vfs = vfs;

  EXPECT_EQ(text("docs/a.md:2+1"), "[read-only virtual file: docs/a.md]\n2:a\n3:b");
  EXPECT_EQ(vfs->last.path, "docs/a.md");
  EXPECT_EQ(vfs->last.start_line, 2u);
  EXPECT_EQ(vfs->last.line_count, 1u);
  EXPECT_EQ(vfs->last.max_bytes, 100000u);
  EXPECT_EQ(text("docs/a.md:raw"), "a\r\nb\n");
  EXPECT_EQ(error("missing"), "no such virtual file: missing");
  EXPECT_TRUE(snapshots("docs/a.md").empty());

  std::string content;
  for (int i = 1; i <= 203; ++i) content += fmt::format("v{}\r\n", i);
  vfs->result = {.content = content, .total_lines = 0, .total_bytes = 200000};
  const std::string view = text("docs/big.md");
  EXPECT_TRUE(
      view.starts_with("(file too large: 200000 bytes / more than 200 lines; showing first 200 "
                       "lines)\n1:v1\n2:v2\n"));
  EXPECT_NE(view.find("\n200:v200\n\n...\n\u2026:v199\n\u2026:v200\n\u2026:v201\n\u2026:v202\n"
                      "\u2026:v203\n[Full file exceeds the read limit (100000 bytes). Use "
                      "'path:start-end' to read a line range, e.g. 'docs/big.md:1-200'.]"),
            std::string::npos)
      << view.substr(view.size() - 300);
  vfs->result.total_lines = 203;
  vfs->result.content = "v1\nv2\n";
  EXPECT_EQ(text("docs/big.md"),
            "(file too large: 200000 bytes / 203 lines; showing first 2 lines)\n1:v1\n2:v2\n"
            "[Full file exceeds the read limit (100000 bytes). Use 'path:start-end' to read a line "
            "range, e.g. 'docs/big.md:1-200'.]");
  // A long line is cut as in a local file's view, so the lines after it are still shown.
  vfs->result.content = std::string(150000, 'w') + "\nv2\n";
  EXPECT_EQ(text("docs/big.md"),
            "(file too large: 200000 bytes / 203 lines; showing first 2 lines)\n1:" +
                std::string(390, 'w') +
                "\u2026 [line cut after 390 bytes]\n2:v2\n[Full file exceeds the read limit "
                "(100000 bytes). Use 'path:start-end' to read a line range, e.g. "
                "'docs/big.md:1-200'.]");
}

TEST(ReadHelpersTest, ObservationCoverage) {
  ObservationEntry base;
  base.size = 10;
  base.modified_secs = 5;
  base.modified_nanos = 6;
  ObservationQuery whole;
  whole.size = 10;
  whole.modified_secs = 5;
  whole.modified_nanos = 6;
  auto entry = [&](std::optional<uint64_t> first, std::optional<uint64_t> last) {
    ObservationEntry e = base;
    e.first_line = first;
    e.last_line = last;
    return e;
  };
  auto query = [&](std::optional<uint64_t> first, std::optional<uint64_t> last) {
    ObservationQuery q = whole;
    q.first_line = first;
    q.last_line = last;
    return q;
  };
  const struct {
    ObservationEntry e;
    ObservationQuery q;
    bool covered;
  } cases[] = {
      {entry({}, {}), query({}, {}), true}, {entry({}, 9), query({}, {}), false},
      {entry(1, {}), query({}, {}), false}, {entry({}, {}), query(3, 4), true},
      {entry({}, 9), query(3, 9), true},    {entry({}, 9), query(3, 10), false},
      {entry(3, 9), query(3, {}), false},   {entry(3, {}), query(4, {}), true},
      {entry(4, {}), query(3, 5), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(observation_covers(c.e, c.q), c.covered)
        << c.q.first_line.value_or(0) << "-" << c.q.last_line.value_or(0);
  }
  // Any difference in the file's state, the counters or the mode is no match.
  for (auto change :
       {+[](ObservationQuery& q) { q.size++; }, +[](ObservationQuery& q) { q.modified_secs++; },
        +[](ObservationQuery& q) { q.modified_nanos++; },
        +[](ObservationQuery& q) { q.context_counter++; },
        +[](ObservationQuery& q) { q.mutation_counter++; },
        +[](ObservationQuery& q) { q.mode = kReadModeRaw; }}) {
    ObservationQuery q = whole;
    change(q);
    EXPECT_FALSE(observation_covers(base, q));
  }
}

TEST(ReadHelpersTest, LineRangesAndRendering) {
  EXPECT_EQ(select_line_range(5, std::nullopt, "p"), (LineIndexRange{0, 5}));
  EXPECT_EQ(select_line_range(5, LineSelector{2, 2}, "p"), (LineIndexRange{1, 3}));
  EXPECT_EQ(select_line_range(5, LineSelector{4, UINT64_MAX}, "p"), (LineIndexRange{3, 5}));
  EXPECT_EQ(select_line_range(0, LineSelector{1, 3}, "p"), (LineIndexRange{0, 0}));
  EXPECT_EQ(test_support::error_of(select_line_range(0, LineSelector{2, 3}, "p")).message(),
            "Error: offset 2 exceeds total lines 0 in p");
  // A lone CR does not end a line here, and a CR before LF stays in its line.
  EXPECT_EQ(apply_resource_selector("a\rb\r\nc\n", LineSelector{1, 1}, "p"), "a\rb\r");
  EXPECT_EQ(apply_resource_selector("a\rb\r\nc\n", std::nullopt, "p"), "a\rb\r\nc\n");

  EXPECT_EQ(render_numbered_lines(7, "x\ny\n"), "7:x\n8:y");
  EXPECT_EQ(render_numbered_lines(1, ""), "");
  EXPECT_EQ(render_tail_lines({}, true, 9), "");
  EXPECT_EQ(render_tail_lines({"a", "b"}, true, 9), "\n...\n8:a\n9:b\n");
  EXPECT_EQ(render_tail_lines({"a", "b"}, true, 1), "\n...\n1:a\n2:b\n");
  EXPECT_EQ(render_tail_lines({"a"}, false, 0), "\n...\n\u2026:a\n");
}

}  // namespace
}  // namespace vesk::tools

namespace vesk::tools {
namespace {

TEST_F(ReadToolTest, AFileWhoseViewWouldHoldNulBytesIsBinary) {
  write_file(cwd_ / "nul.txt", std::string("ab\n\0\0\0\nc\n", 9));
  const std::string want = fmt::format(
      "Error: cannot read {}: binary file (found \"\\0\" byte around offset 3)",
      (cwd_ / "nul.txt").native());
  EXPECT_EQ(error("nul.txt"), want);
  EXPECT_EQ(error("nul.txt:1-1"), want);  // the whole text is in hand: its first NUL
  ctx_.settings.edit_mode = config::EditMode::Hashline;
  EXPECT_EQ(error("nul.txt"), want);
  EXPECT_EQ(text("nul.txt:raw").find('\0'), std::string::npos);
}

}  // namespace
}  // namespace vesk::tools
