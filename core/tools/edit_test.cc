/*
 * Runs the tool on real files in a temporary directory and checks both the reply and the bytes
 * left on disk. Tests start in Replace mode and steer the tool by changing the shared context: its
 * mode, limits, fuzzy settings, file state or file operations. Within a test the order of steps
 * matters, because later calls see the file and the context that earlier ones left. Many replies
 * are compared word for word, so a change of wording in either protocol shows up here.
 */
#include "core/tools/edit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/base/hash.h"
#include "core/tools/builtin.h"
#include "core/tools/diff.h"
#include "core/tools/file_state.h"
#include "core/tools/result.h"
#include "core/tools/snapshot.h"
#include "tests/support/capped_memory.h"
#include "tests/support/failing_file_ops.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace vesk::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// GoogleTest builds a new fixture for each test, so a mode, limit or file_ops set in ctx_ by one
// test does not reach the next.
class EditToolTest : public testing::Test {
 protected:
  EditToolTest() {
    // Relative paths in the arguments, such as a.txt, resolve against this directory.
    ctx_.cwd = dir_.path();
    ctx_.settings.edit_mode = config::EditMode::Replace;
  }

  // Each call gets a new EditTool, so no state in the tool object can link two calls of a test.
  Result<ToolOutput> edit(const json& args) { return EditTool().run(args, ctx_); }
  static json entry(std::string old_text, std::string new_text, bool all = false) {
    return json{{"old_text", std::move(old_text)}, {"new_text", std::move(new_text)}, {"all", all}};
  }
  fs::path file(std::string_view rel) const { return dir_.path() / rel; }

  TempDir dir_;
  ToolContext ctx_;
};

TEST_F(EditToolTest, IsRegisteredBetweenWriteAndBash) {
  const auto tools = builtin_tools();
  // Must stay an ASSERT: the indexing below would run past the end of a shorter list.
  ASSERT_GE(tools.size(), 4u);
  EXPECT_EQ(tools[1]->spec().name, "Write");
  EXPECT_EQ(tools[2]->spec().name, "Edit");
  EXPECT_EQ(tools[3]->spec().name, "Bash");
}

// Each protocol is handed the other's arguments: Hashline gets path and edits, Replace gets input.
TEST_F(EditToolTest, ModeDecidesTheProtocol) {
  write_file(file("a.txt"), "one\n");
  const json replace_args = {{"path", "a.txt"}, {"edits", json::array({entry("one", "two")})}};
  ctx_.settings.edit_mode = config::EditMode::Hashline;
  auto hashline = edit(replace_args);
  ASSERT_FALSE(hashline);
  // The Hashline engine answers with its own refusal, not the Replace protocol's.
  EXPECT_EQ(hashline.error().message().find("Replace Edit requires"), std::string::npos);
  EXPECT_EQ(read_file(file("a.txt")), "one\n");

  ctx_.settings.edit_mode = config::EditMode::Replace;
  auto refused = edit(json{{"input", "[a.txt#1234]"}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with(
      "Error: Replace Edit requires path and edits with old_text/new_text/all; legacy patch "
      "inputs are unsupported: unknown field `input`"))
      << refused.error().message();
  // An empty edits array has the right shape, so it earns its own message instead of the one about
  // required fields.
  auto empty = edit(json{{"path", "a.txt"}, {"edits", json::array()}});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "Error: edits must contain at least one entry");

  // The array forms of the arguments and of an entry.
  auto done = edit(json::array({"a.txt", json::array({json::array({"one", "two"})})}));
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(read_file(file("a.txt")), "two\n");
  EXPECT_FALSE(done->no_change);
  // The .1 in the header is the entry's position in edits, counted from one. The expected diff is
  // built with unified_diff, so this test pins where the diff stands in the reply but not its
  // format.
  EXPECT_EQ(done->text,
            "Edit(a.txt).1: updated\nfirstChangedLine: 1\nmatchStrategy: exact\nmatchCount: "
            "1\nlinesAdded: 1\nlinesRemoved: 1\nDiff:\n" +
                unified_diff("a.txt", "one\n", "two\n").text);
}

// A rollback undoes an edit only while the file holds what the edit wrote: both
// protocols note their writes with the file's rollback baseline.
TEST_F(EditToolTest, BothProtocolsNoteWhatTheyWroteForTheRollback) {
  ctx_.file_state = std::make_shared<FileState>();
  // CRLF endings make the bytes on disk differ from the LF text the model works with, so a hash
  // taken over the wrong form would be noticed.
  const std::string read = "one\r\ntwo\r\n";
  write_file(file("a.txt"), read);
  // Looks the snapshot up afresh under the lock on every use, since each edit changes
  // written_sha256. The lock is released before the next edit() call.
  const auto baseline = [&] {
    std::lock_guard lock(ctx_.file_state->mu);
    return snapshot_history(*ctx_.file_state).snapshot_for_path(file("a.txt"));
  };
  {
    // Recorded with true, these bytes become the baseline: the last check still finds them after
    // newer content has been recorded with false.
    std::lock_guard lock(ctx_.file_state->mu);
    snapshot_history(*ctx_.file_state)
        .record_snapshot(file("a.txt"), read, LineSet::range(1, 2), true);
  }
  ASSERT_TRUE(edit({{"path", "a.txt"}, {"edits", json::array({entry("two", "TWO")})}}));
  EXPECT_EQ(baseline()->written_sha256, hash::sha256_hex(read_file(file("a.txt"))));

  ctx_.settings.edit_mode = config::EditMode::Hashline;
  // The tag is computed over the LF form of the text, although the file holds CRLF; the hash
  // checked after the edit covers the raw CRLF bytes.
  const std::string input = "[a.txt#" + snapshot_tag("one\nTWO\n") + "]\nPUT 1:\n+ONE";
  {
    std::lock_guard lock(ctx_.file_state->mu);
    snapshot_history(*ctx_.file_state)
        .record_snapshot(file("a.txt"), read_file(file("a.txt")), LineSet::range(1, 2), false);
  }
  auto edited = edit({{"input", input}});
  ASSERT_TRUE(edited) << edited.error().message();
  EXPECT_EQ(read_file(file("a.txt")), "ONE\r\nTWO\r\n");
  EXPECT_EQ(baseline()->written_sha256, hash::sha256_hex("ONE\r\nTWO\r\n"));
  EXPECT_EQ(baseline()->bytes, read);  // edits leave the baseline itself alone
}

TEST_F(EditToolTest, AmbiguousOldTextIsRefusedAndClassifiedAsAmbiguousMatch) {
  write_file(file("a.txt"), "x = 1\ny\nx = 1\n");
  auto refused = edit(json{{"path", "a.txt"}, {"edits", json::array({entry("x = 1", "x = 2")})}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Error: found 2 occurrences in a.txt\n\n  1 | x = 1\n  2 | y\n  3 | x = 1\n  4 | \n\n\n"
            "  1 | x = 1\n  2 | y\n  3 | x = 1\n  4 | \n\nAdd more context lines to disambiguate.");
  // The classifier is given the message text and no further detail, so rewording the refusal can
  // change the failure kind.
  EXPECT_EQ(classify_tool_failure(refused.error().message(), std::nullopt),
            ToolFailureKind::AmbiguousMatch);
  EXPECT_EQ(read_file(file("a.txt")), "x = 1\ny\nx = 1\n");

  // The same entry with all set is no longer ambiguous and replaces both occurrences.
  auto all = edit(json{{"path", "a.txt"}, {"edits", json::array({entry("x = 1", "x = 2", true)})}});
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_NE(all->text.find("matchCount: 2\n"), std::string::npos);
  EXPECT_EQ(read_file(file("a.txt")), "x = 2\ny\nx = 2\n");
}

TEST_F(EditToolTest, IdempotentEntryKeepsTheFileAndItsModificationTime) {
  write_file(file("a.txt"), "keep me\n");
  // Moving the modification time five hours back makes any write visible: rewriting even identical
  // bytes would give the file a new time.
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(5);
  fs::last_write_time(file("a.txt"), old_time);
  // The two entries differ only in all, so both the single and the replace-all path must recognise
  // equal old and new text.
  auto out = edit(json{{"path", "a.txt"},
                       {"edits", json::array({entry("keep me", "keep me"),
                                              entry("keep me", "keep me", true)})}});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->text,
            "Edit(a.txt).1: already applied (idempotent)\nThe requested final content is already "
            "present; no change was made.\n\nEdit(a.txt).2: already applied (idempotent)\nThe "
            "requested final content is already present; no change was made.");
  EXPECT_TRUE(out->no_change);
  EXPECT_EQ(fs::last_write_time(file("a.txt")), old_time);
}

// Entries are applied in order and each is committed before the next is tried, so a failure does
// not undo the earlier ones. The closest match quoted is ALPHA, not alpha, because the third entry
// is compared with the already edited text.
TEST_F(EditToolTest, FailureOnTheThirdEntryReportsTheTwoCommitted) {
  write_file(file("a.txt"), "alpha\nbeta\n");
  auto out = edit(json{{"path", "a.txt"},
                       {"edits", json::array({entry("alpha", "ALPHA"), entry("beta", "BETA"),
                                              entry("zzzzzzzzzzzzzzzz", "q")})}});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(),
            "Could not find a close enough match in a.txt.\n\nClosest match (0% similar) at line "
            "1:\n  - zzzzzzzzzzzzzzzz\n  + ALPHA\nClosest match was below the 95% similarity "
            "threshold.\n2 earlier edit(s) in this call were already committed");
  EXPECT_EQ(read_file(file("a.txt")), "ALPHA\nBETA\n");
}

TEST_F(EditToolTest, EightSpaceRegionAcceptsFourSpaceOldTextAndReindentsNewText) {
  write_file(file("m.py"), "class A:\n        def f(self):\n            return 1\n");
  // The old text is indented by 4 and 8 spaces where the file has 8 and 12. The difference of 4 is
  // added to the new text as well, so its return line moves from 8 to 12.
  auto out = edit(json{{"path", "m.py"},
                       {"edits", json::array({entry("    def f(self):\n        return 1",
                                                    "    def f(self):\n        return 2")})}});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_NE(out->text.find("matchStrategy: fuzzy\n"), std::string::npos);
  EXPECT_EQ(read_file(file("m.py")), "class A:\n        def f(self):\n            return 2\n");

  // Replace-all whose only (near) window already holds the adapted replacement.
  ctx_.settings.edit_fuzzy_threshold = 0.85;
  // The misspelt retrun rules out an exact match but is near enough for the lowered threshold. The
  // new text, shifted by 4 spaces, equals what the file already holds, and that is reported as an
  // error.
  auto unchanged = edit(json{{"path", "m.py"},
                             {"edits", json::array({entry("    def f(self):\n        retrun 2",
                                                          "    def f(self):\n        return 2",
                                                          true)})}});
  ASSERT_FALSE(unchanged);
  EXPECT_EQ(unchanged.error().message(), "Error: edit to m.py resulted in no changes");

  // With fuzzy matching off the same block is only reported.
  ctx_.settings.edit_fuzzy_match = false;
  // This old text differs from the file's block only in indentation, which the 100% similarity
  // disregards; it is still refused because an exact match is now required.
  auto off = edit(json{{"path", "m.py"},
                       {"edits", json::array({entry("    def f(self):\n        return 2", "x")})}});
  ASSERT_FALSE(off);
  EXPECT_NE(off.error().message().find("(100% similar) at line 2"), std::string::npos);
}

TEST_F(EditToolTest, CrlfAndByteOrderMarkSurvive) {
  write_file(file("w.txt"), "\xEF\xBB\xBFone\r\ntwo\r\n");
  // The old text has a bare LF and no byte order mark, yet it matches; the replacement is written
  // back with the file's own CRLF.
  auto out = edit(json{{"path", "w.txt"}, {"edits", json::array({entry("one\ntwo", "one\n2")})}});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(read_file(file("w.txt")), "\xEF\xBB\xBFone\r\n2\r\n");
  // The reply, diff included, uses LF even for a CRLF file.
  EXPECT_EQ(out->text.find('\r'), std::string::npos);
}

TEST_F(EditToolTest, PathSuffixLookup) {
  write_file(file("src/deep/one.txt"), "v\n");
  // No one.txt lies directly in the working directory, so the file is found by the end of its
  // path, and the reply names the path found rather than the one asked for.
  auto out = edit(json{{"path", "one.txt"}, {"edits", json::array({entry("v", "w")})}});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(read_file(file("src/deep/one.txt")), "w\n");
  EXPECT_TRUE(out->text.starts_with("Edit(src/deep/one.txt).1: updated"));

  // A second file with the same ending makes the suffix ambiguous. The candidates are listed in
  // sorted order: lib comes first although it was created last.
  write_file(file("lib/deep/one.txt"), "v\n");
  auto ambiguous = edit(json{{"path", "deep/one.txt"}, {"edits", json::array({entry("v", "w")})}});
  ASSERT_FALSE(ambiguous);
  EXPECT_EQ(ambiguous.error().message(),
            "Error: path suffix deep/one.txt is ambiguous: lib/deep/one.txt, src/deep/one.txt");
  auto missing = edit(json{{"path", "none.txt"}, {"edits", json::array({entry("v", "w")})}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Error: file not found: none.txt");
}

// At most 6 candidates are named, however many files end with the suffix.
TEST_F(EditToolTest, AmbiguousSuffixNamesSixCandidates) {
  for (int i = 1; i <= 8; ++i) write_file(file("d" + std::to_string(i) + "/x.txt"), "v\n");
  auto out = edit(json{{"path", "x.txt"}, {"edits", json::array({entry("v", "w")})}});
  ASSERT_FALSE(out);
  const std::string message = out.error().message();
  const std::string prefix = "Error: path suffix x.txt is ambiguous: ";
  ASSERT_TRUE(message.starts_with(prefix)) << message;
  std::vector<std::string> named;
  // Splits the list at each comma. For the last name find returns npos, which min clamps to the
  // message size, so at becomes size + 2 and the loop ends.
  for (size_t at = prefix.size(); at <= message.size();) {
    const size_t comma = std::min(message.find(", ", at), message.size());
    named.push_back(message.substr(at, comma - at));
    at = comma + 2;
  }
  EXPECT_EQ(named.size(), 6u) << message;
  EXPECT_TRUE(std::is_sorted(named.begin(), named.end())) << message;
  // Every listed name must be a real file, so a cut-off name or a trailing remark about further
  // candidates would fail here.
  for (const std::string& name : named) EXPECT_TRUE(fs::exists(file(name))) << name;
}

// ".." beyond the root stays at the root, so such a path still names the file.
TEST_F(EditToolTest, ParentComponentsAboveTheRootStayThere) {
  write_file(file("a.txt"), "v\n");
  std::string path;
  // Adds one ../ for each directory on the canonical path, skipping the root component itself. For
  // /tmp/t that is ../../, which reaches the root.
  for (const auto& part : fs::canonical(dir_.path())) {
    if (part != "/") path += "../";
  }
  // Two more ../ climb past the root, and substr(1) drops the leading slash so that the whole path
  // stays relative.
  path += "../../" + fs::canonical(file("a.txt")).string().substr(1);
  auto out = edit(json{{"path", path}, {"edits", json::array({entry("v", "w")})}});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(read_file(file("a.txt")), "w\n");
}

// Non-overlapping occurrences only: "aa" occurs once in "aaa".
TEST_F(EditToolTest, OverlappingOccurrencesCountOnce) {
  // With all false this also shows that the overlapping match at offset 1 does not count as an
  // ambiguity. The search goes on after the first match, where only one a is left, so aaa becomes
  // ba.
  for (const bool all : {false, true}) {
    SCOPED_TRACE(all);
    write_file(file("a.txt"), "aaa\n");
    auto out = edit(json{{"path", "a.txt"}, {"edits", json::array({entry("aa", "b", all)})}});
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_NE(out->text.find("matchStrategy: exact\nmatchCount: 1\n"), std::string::npos);
    EXPECT_EQ(read_file(file("a.txt")), "ba\n");
  }
}

// The target is measured before it is read, and what cannot be read is named once with
// the system's words; a path longer than the system takes is simply not found.
TEST_F(EditToolTest, TargetIsMeasuredBeforeItIsReadAndFailuresNameItOnce) {
  // The test keeps its own pointer so that it can count calls and inject failures after handing
  // the object to the context.
  auto ops = std::make_shared<test_support::FailingFileOps>();
  ctx_.file_ops = ops;
  write_file(file("a.txt"), "0123456789");
  // The write limit also bounds what may be read for an edit: the file's 10 bytes exceed 5.
  ctx_.settings.file_write_max_bytes = 5;
  const json args = {{"path", "a.txt"}, {"edits", json::array({entry("0", "1")})}};
  auto large = edit(args);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().message(), "Error: file too large for Edit");
  EXPECT_EQ(ops->calls(test_support::FileOp::kRead), 0);
  EXPECT_EQ(ops->calls(test_support::FileOp::kReadFile), 0);

  ctx_.settings.file_write_max_bytes = 1 << 20;
  ops->fail_always(test_support::FileOp::kOpen, EACCES);
  auto denied = edit(args);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message(),
            "Error: cannot read " + fs::canonical(file("a.txt")).string() + ": Permission denied");

  std::string overlong;
  // This makes 6,000 bytes of directories, more than the 4,096 Linux accepts for a path. Open is
  // still set to fail with EACCES, so the different error expected below shows that the path is
  // refused before it is opened.
  for (int i = 0; i < 1500; ++i) overlong += "dir/";
  overlong += "a.txt";
  auto missing = edit(json{{"path", overlong}, {"edits", json::array({entry("0", "1")})}});
  ASSERT_FALSE(missing);
  // A path longer than the system accepts is refused for that, naming it once.
  EXPECT_EQ(missing.error().message(),
            "Error: " + (fs::path(ctx_.cwd) / overlong).string() + ": File name too long");
}

TEST_F(EditToolTest, EditedFileAboveTheWriteLimitIsNotWritten) {
  write_file(file("a.txt"), "0123456789");
  // The 10-byte file passes the check before reading; replacing 9 by 9abc makes it 13 bytes, one
  // over the limit, so only the check on the result can refuse it.
  ctx_.settings.file_write_max_bytes = 12;
  auto out = edit(json{{"path", "a.txt"}, {"edits", json::array({entry("9", "9abc")})}});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "Error: edited file would exceed file_write_max_bytes");
  EXPECT_EQ(read_file(file("a.txt")), "0123456789");
}

// Replacing every occurrence of a short text by a long one stops once the result is past
// the limit: with the address space capped far below the whole result (100,000
// occurrences of 20,000 bytes), the entry still fails with the limit's message.
TEST_F(EditToolTest, ReplacingEveryOccurrenceStopsAtTheWriteLimit) {
  write_file(file("a.txt"), std::string(100000, 'a'));
  const json args = {{"path", "a.txt"},
                     {"edits", json::array({entry("a", std::string(20000, 'b'), true)})}};
  const auto refused = [&] {
    auto out = edit(args);
    // The result is tested first because error() may be read only when the call failed.
    return !out && out.error().message() == "Error: edited file would exceed file_write_max_bytes";
  };
  // The whole result would take 2,000,000,000 bytes against a cap of 805,306,368. EXPECT_EXIT runs
  // the statement in a child process, so the cap does not bind the other tests, while a write by
  // the child would still show in the file read below.
  EXPECT_EXIT(test_support::exit_with_capped_memory(768u << 20, refused),
              ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(read_file(file("a.txt")), std::string(100000, 'a'));
}

}  // namespace
}  // namespace vesk::tools
