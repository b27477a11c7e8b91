/*
 * Runs the edit engine against real files in a temporary directory and checks its answers, its
 * refusal texts, the bytes left on disk and the count of changed files. Most tests follow one
 * path: put() writes a file and records its snapshot, the returned TAG goes into a section header,
 * and edit_text() or edit_error() runs the call. A test makes a snapshot stale by writing the file
 * again behind the session's back. File state and its snapshots live in the fixture's context, so
 * calls within one test build on each other and their order matters. File operations pass through
 * a wrapper that can count calls and make a chosen one fail.
 */
#include "core/tools/hashline_engine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/tools/file_state.h"
#include "core/tools/read.h"
#include "core/tools/snapshot.h"
#include "tests/support/capped_memory.h"
#include "tests/support/failing_file_ops.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_context.h"

namespace vesk::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::FailingFileOps;
using test_support::FileOp;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// Gives each test a fresh directory, file state and file-operation wrapper. Nothing carries over
// between tests, but tags, seen lines, registers and no-op counts do carry over between the calls
// inside one test.
class HashlineEngineTest : public testing::Test {
 protected:
  // Reads dir_ in the initializer and ops_ in the body, so both have to be declared before ctx_;
  // members are built in declaration order, whatever this list says.
  HashlineEngineTest() : ctx_(test_support::make_tool_context(dir_.path())) {
    ctx_.file_ops = ops_;
    ctx_.file_state = std::make_shared<FileState>();
  }

  // Joins with the filesystem `/` operator, so a `rel` that is itself absolute replaces the
  // directory instead of being appended to it.
  std::string abs(std::string_view rel) const { return (dir_.path() / rel).string(); }

  // Writes `content` and records it as a snapshot with lines 1..`seen` shown (all by
  // default); returns the TAG.
  std::string put(std::string_view rel, const std::string& content,
                  std::optional<uint64_t> seen = std::nullopt) {
    // Writes the raw bytes, while the snapshot below gets the text with normalized newlines. A
    // CRLF file therefore keeps its line breaks on disk and still has a tag made from normalized
    // content.
    write_file(abs(rel), content);
    // The snapshot history is part of the shared file state, so it is touched under its mutex. The
    // guard ends with this function, which leaves the lock free for the engine, since that takes
    // it for itself.
    std::lock_guard lock(ctx_.file_state->mu);
    // Counts lines after normalization, so the default seen range is 1..n in the numbering that
    // the snapshot uses. A smaller `seen` leaves the tail unseen for the guard tests.
    const uint64_t n = split_normalized_lines(content).size();
    return snapshot_history(*ctx_.file_state)
        .record_snapshot(abs(rel), normalize_newlines(content), LineSet::range(1, seen.value_or(n)),
                         true)
        .tag;
  }

  // Wraps the text in the object form of the arguments; the array form is exercised separately by
  // calling the engine directly.
  Result<ToolOutput> edit(const std::string& input) {
    return run_hashline_edit(json{{"input", input}}, ctx_);
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After an
  // unexpected success it reports the edit's text and returns an empty string, so the caller's own
  // comparisons then fail as well.
  std::string edit_error(const std::string& input) {
    auto r = edit(input);
    EXPECT_FALSE(r.has_value()) << (r ? r->text : "");
    return r ? "" : r.error().message();
  }
  // The counterpart for calls that must succeed. A no-change answer counts as success here, so
  // tests that care about the difference also look at the text, the `no_change` mark or changes().
  std::string edit_text(const std::string& input) {
    auto r = edit(input);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r ? r->text : "";
  }
  // Rises by one for each committed file, not for each call: a batch that writes two files adds 2,
  // and a refused or no-change call adds 0.
  uint64_t changes() const { return ctx_.file_change_counter->load(); }

  // Declaration order is part of the setup: the context is built from the directory's path, so the
  // directory has to exist first and, being destroyed in reverse order, outlives the context.
  TempDir dir_;
  std::shared_ptr<FailingFileOps> ops_ = std::make_shared<FailingFileOps>();
  ToolContext ctx_;
};

TEST_F(HashlineEngineTest, ReadThenEditAnswersWithNewHeaderAndDiff) {
  write_file(abs("a.txt"), "one\ntwo\nthree\n");
  auto read = ReadTool().run(json{{"path", "a.txt"}}, ctx_);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  // The tag is computed from the content alone, which lets the test predict the header that Read
  // must print.
  const std::string tag = snapshot_tag("one\ntwo\nthree\n");
  ASSERT_NE(read->text.find("[a.txt#" + tag + "]"), std::string::npos) << read->text;

  const std::string out = edit_text("[a.txt#" + tag + "]\nPUT 2:\n+TWO");
  const std::string new_tag = snapshot_tag("one\nTWO\nthree\n");
  // Everything before the diff is compared exactly, including the header with the tag of the new
  // content. The diff itself is only searched for the new text, so its layout can change without
  // breaking this test.
  EXPECT_EQ(out.substr(0, out.find("\nDiff:\n")),
            "Edit(a.txt): updated\n[a.txt#" + new_tag +
                "]\n1:one\n2:TWO\n3:three\nfirstChangedLine: 2\nlinesAdded: 1\nlinesRemoved: 1");
  EXPECT_NE(out.find("TWO", out.find("\nDiff:\n")), std::string::npos);
  EXPECT_EQ(read_file(abs("a.txt")), "one\nTWO\nthree\n");
  EXPECT_EQ(changes(), 1u);

  // The returned header is good for the next edit at once.
  edit_text("[a.txt#" + new_tag + "]\nPUT 3:\n+THREE");
  EXPECT_EQ(read_file(abs("a.txt")), "one\nTWO\nTHREE\n");
  EXPECT_EQ(changes(), 2u);
}

TEST_F(HashlineEngineTest, ArgumentsAndTagsAreChecked) {
  auto bad = run_hashline_edit(json{{"path", "a.txt"}, {"input", "x"}}, ctx_);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("Error: Hashline Edit accepts only {\"input\""))
      << bad.error().message();
  EXPECT_NE(bad.error().message().find("unknown field `path`"), std::string::npos);

  const std::string tag = put("a.txt", "one\ntwo\n");
  // Lower-case TAG matches; an array of one element is accepted.
  std::string lower = tag;
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF, and plain char may be signed.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto ok = run_hashline_edit(json::array({"[a.txt#" + lower + "]\nPUT 1:\n+ONE"}), ctx_);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();

  // The earlier edit has already changed the file, so the diagnostic hash must be that of
  // "ONE\ntwo\n" and not of the recorded snapshot. The range 2.=9 also reaches past the two lines
  // that exist.
  const std::string unknown = edit_error("[a.txt#0000]\nPUT 2.=9:\n+x");
  EXPECT_TRUE(unknown.starts_with("Error: snapshot tag #0000 for a.txt is unknown")) << unknown;
  EXPECT_NE(unknown.find("Current content hash (diagnostic only): #" + snapshot_tag("ONE\ntwo\n")),
            std::string::npos);
  EXPECT_TRUE(unknown.ends_with(
      "[Anchor context truncated to safety limits; use Read/Grep for complete current context.]"))
      << unknown;
}

TEST_F(HashlineEngineTest, MissingPathIsMatchedByFilenameAndTag) {
  // The header names a directory that does not exist. File name and tag together pick out x/a.txt,
  // the one session path with both, and the answer tells the model which file was really edited.
  const std::string tag = put("x/a.txt", "a\n");
  const std::string out = edit_text("[gone/a.txt#" + tag + "]\nPUT 1:\n+A");
  EXPECT_NE(out.find("path gone/a.txt does not exist; matched its filename and snapshot tag #" +
                     tag + " to x/a.txt"),
            std::string::npos)
      << out;
  EXPECT_EQ(read_file(abs("x/a.txt")), "A\n");

  put("x/b.txt", "b\n");
  // Equal content gives equal tags, so x/b.txt and y/b.txt agree in both file name and tag. With
  // two candidates the engine refuses instead of choosing one.
  const std::string tb = put("y/b.txt", "b\n");
  const std::string err = edit_error("[gone/b.txt#" + tb + "]\nPUT 1:\n+B");
  EXPECT_TRUE(err.starts_with("Error: gone/b.txt does not exist and snapshot tag #" + tb +
                              " is ambiguous across 2 session paths: "))
      << err;
}

TEST_F(HashlineEngineTest, ResultShowsTwelveLinesAroundTheChangeAndMarksOnlyThoseSeen) {
  ctx_.settings.edit_enforce_seen_lines = true;
  std::string content;
  for (int i = 1; i <= 100; ++i) content += "l" + std::to_string(i) + "\n";
  const std::string tag = put("a.txt", content);
  const std::string out = edit_text("[a.txt#" + tag + "]\nPUT 50:\n+fifty");
  const std::string view = out.substr(0, out.find("\nfirstChangedLine"));
  EXPECT_NE(view.find("]\n38:l38\n"), std::string::npos) << view;
  EXPECT_TRUE(view.ends_with("\n62:l62")) << view;
  // Searching for "l50\n" with its newline finds the whole line, but only three characters are
  // replaced, so the newline stays. `content` then equals the edited file and yields its tag.
  const std::string new_tag = snapshot_tag(content.replace(content.find("l50\n"), 3, "fifty"));
  EXPECT_EQ(edit_error("[a.txt#" + new_tag + "]\nPUT 37:\n+x"),
            "Error: hashline anchors were not shown by Read/Grep for a.txt: 37\n37:l37");
  edit_text("[a.txt#" + new_tag + "]\nPUT 62:\n+x");
}

TEST_F(HashlineEngineTest, AnchorContextDiagnostics) {
  // Three cases give a sentence instead of rows: no numbered anchors, an empty file, and anchors
  // that all lie past the end. The last one names the valid range, here 1..=2.
  EXPECT_EQ(anchor_context_diagnostics("a\n", {}),
            "\nAnchor context: unavailable (the section has no numbered anchors).");
  EXPECT_EQ(anchor_context_diagnostics("", {3}),
            "\nAnchor context from current content: (file is empty).");
  EXPECT_EQ(anchor_context_diagnostics("a\nb\n", {7}),
            "\nAnchor context from current content: unavailable (requested anchors are outside "
            "1..=2).");
  std::string text;
  for (int i = 1; i <= 20; ++i) text += "l" + std::to_string(i) + "\n";
  // Each anchor brings two lines on either side, clipped at the start of the file: anchor 1 gives
  // 1 to 3 and anchor 10 gives 8 to 12. The gap between the two groups becomes a single ellipsis
  // row.
  EXPECT_EQ(anchor_context_diagnostics(text, {1, 10}),
            "\nAnchor context from current content (diagnostic only; this does not mark lines as "
            "seen or authorize a tag):\n* 1:l1\n  2:l2\n  3:l3\n  \u2026\n  8:l8\n  9:l9\n* 10:l10"
            "\n  11:l11\n  12:l12");
}

TEST_F(HashlineEngineTest, ExternallyInsertedBlockIsRecoveredThroughStaleTag) {
  std::string before;
  for (int i = 1; i <= 10; ++i) before += "line " + std::to_string(i) + "\n";
  const std::string tag = put("a.txt", before);
  write_file(abs("a.txt"), "new a\nnew b\nnew c\n" + before);

  const std::string out = edit_text("[a.txt#" + tag + "]\nPUT 5:\n+five");
  EXPECT_NE(out.find("recovered stale snapshot #" + tag + " with a uniform +3 line offset"),
            std::string::npos)
      << out;
  const std::string after = read_file(abs("a.txt"));
  EXPECT_NE(after.find("line 4\nfive\nline 6\n"), std::string::npos) << after;
  EXPECT_TRUE(after.starts_with("new a\n"));
}

TEST_F(HashlineEngineTest, StaleSectionWithChangedAnchorIsRefused) {
  const std::string tag = put("a.txt", "a\nb\nc\nd\ne\n");
  write_file(abs("a.txt"), "a\nb\nC\nd\ne\n");
  const std::string err = edit_error("[a.txt#" + tag + "]\nPUT 3:\n+x");
  EXPECT_TRUE(err.starts_with("Error: stale snapshot #" + tag +
                              " for a.txt could not be recovered unambiguously."))
      << err;
  EXPECT_NE(err.find("The last known snapshot [a.txt#" + tag + "] predates"), std::string::npos);
  // The marked row shows the current "C", not the "c" of the snapshot, so the model can see what
  // changed.
  EXPECT_NE(err.find("* 3:C"), std::string::npos) << err;
  EXPECT_EQ(read_file(abs("a.txt")), "a\nb\nC\nd\ne\n");

  // Insertions at head or tail apply to the current content.
  const std::string out = edit_text("[a.txt#" + tag + "]\nPUT >$:\n+z");
  EXPECT_NE(out.find("HEAD/TAIL-only operations were applied"), std::string::npos);
  EXPECT_EQ(read_file(abs("a.txt")), "a\nb\nC\nd\ne\nz\n");
}

TEST_F(HashlineEngineTest, SeenLineGuardRefusesUnseenAnchorThenPassesRetry) {
  ctx_.settings.edit_enforce_seen_lines = true;
  const std::string tag = put("a.txt", "one\ntwo\nthree\nfour\nfive\n", 2);
  const std::string input = "[a.txt#" + tag + "]\nPUT 4:\n+FOUR";
  EXPECT_EQ(edit_error(input),
            "Error: hashline anchors were not shown by Read/Grep for a.txt: 4\n4:four");
  EXPECT_EQ(read_file(abs("a.txt")), "one\ntwo\nthree\nfour\nfive\n");
  edit_text(input);
  EXPECT_EQ(read_file(abs("a.txt")), "one\ntwo\nthree\nFOUR\nfive\n");
}

TEST_F(HashlineEngineTest, SeenLineGuardDoesNotMarkMoreThan200Lines) {
  ctx_.settings.edit_enforce_seen_lines = true;
  std::string content;
  for (int i = 1; i <= 210; ++i) content += "x" + std::to_string(i) + "\n";
  const std::string tag = put("a.txt", content, 1);
  // The range 2.=202 covers 201 unseen lines, one more than the limit. Were the first refusal to
  // mark them all, the repeat would go through; it is refused again.
  const std::string input = "[a.txt#" + tag + "]\nPUT 2.=202:\n+y";
  EXPECT_TRUE(edit_error(input).starts_with("Error: hashline anchors were not shown"));
  EXPECT_TRUE(edit_error(input).starts_with("Error: hashline anchors were not shown"));
}

// The file is measured before it is read: one above file_write_max_bytes is refused
// without a read, and what cannot be read is named once, with the system's words.
TEST_F(HashlineEngineTest, OversizedAndUnreadableFilesAreRefusedBeforeAnyRead) {
  ctx_.settings.file_write_max_bytes = 5;
  const std::string tag = put("a.txt", "0123456789\n");
  const std::string canonical = fs::canonical(abs("a.txt")).string();
  // Ten digits and a newline make 11 bytes, over the limit of 5. The two call counts below show
  // that the refusal came from the size alone, with no read through the file operations.
  EXPECT_EQ(edit_error("[a.txt#" + tag + "]\nPUT 1:\n+x"),
            "Error: file too large for Edit (11 bytes > 5 bytes): " + canonical);
  EXPECT_EQ(ops_->calls(FileOp::kRead), 0);
  EXPECT_EQ(ops_->calls(FileOp::kReadFile), 0);

  // The limit goes up again so that size cannot be the reason for the next refusals. Opening a
  // FIFO for reading normally blocks until a writer appears, so the kind of file has to be found
  // out before it is opened.
  ctx_.settings.file_write_max_bytes = 1 << 20;
  ASSERT_EQ(::mkfifo(abs("fifo").c_str(), 0600), 0);
  fs::create_directory(abs("dir"));
  const std::string root = fs::canonical(dir_.path()).string();
  // The tag belongs to a.txt and does not matter here: the kind of file is refused before any
  // question about the snapshot is answered.
  EXPECT_EQ(edit_error("[fifo#" + tag + "]\nPUT 1:\n+x"),
            "Error: cannot read " + root + "/fifo: not a regular file");
  EXPECT_EQ(edit_error("[dir#" + tag + "]\nPUT 1:\n+x"),
            "Error: cannot read " + root + "/dir: Is a directory");
}

// A header path longer than the system takes is a path that does not exist.
TEST_F(HashlineEngineTest, OverlongPathIsRefusedForItsLength) {
  // 1,500 times "dir/" plus the name is 6,005 bytes, above the 4,096 that Linux accepts for a
  // path.
  std::string path;
  for (int i = 0; i < 1500; ++i) path += "dir/";
  path += "a.txt";
  const std::string error = edit_error("[" + path + "#ABCD]\nPUT 1:\n+x");
  // The message contains the whole path, so the checks look at its start and end only and print
  // just the first 80 bytes on failure.
  EXPECT_TRUE(error.starts_with("Error: /")) << error.substr(0, 80);
  EXPECT_TRUE(error.ends_with("/" + path + ": File name too long")) << error.substr(0, 80);
}

// Stale recovery accepts one uniform offset only, each anchor confirmed by an unchanged
// neighbour; otherwise the section is refused and nothing is written.
TEST_F(HashlineEngineTest, StaleRecoveryNeedsOneOffsetAndAConfirmingNeighbour) {
  // `current` is what the file holds when the edit arrives; `ops` is written against the line
  // numbers of the older text in `before`.
  struct Case {
    const char* name;
    std::string current;
    std::string ops;
  };
  const std::string before = "l1\nl2\nl3\nl4\nl5\nl6\nl7\nl8\nl9\nl10\n";
  const Case cases[] = {
      // Line 2 stays where it was, line 8 moved down by two.
      {"anchors shifted by 0 and +2", "l1\nl2\nl3\nl4\nl5\nnew\nnew\nl6\nl7\nl8\nl9\nl10\n",
       "PUT 2:\n+x\nPUT 8:\n+y"},
      // Line 5 moved down by one, both its neighbours changed.
      {"no confirming neighbour", "top\nl1\nl2\nl3\nL4\nl5\nL6\nl7\nl8\nl9\nl10\n",
       "PUT 5:\n+x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every round first restores and records the old text and then overwrites it, so each case
    // begins with a tag that has just become stale.
    const std::string tag = put("a.txt", before);
    write_file(abs("a.txt"), c.current);
    const std::string err = edit_error("[a.txt#" + tag + "]\n" + c.ops);
    EXPECT_TRUE(err.starts_with("Error: stale snapshot #" + tag +
                                " for a.txt could not be recovered unambiguously."))
        << err;
    EXPECT_EQ(read_file(abs("a.txt")), c.current);
  }
}

// A line over 500 bytes is shown in the refusal but never marked as seen, so the retry
// is refused again.
TEST_F(HashlineEngineTest, SeenLineGuardNeverMarksLongLines) {
  ctx_.settings.edit_enforce_seen_lines = true;
  // 600 bytes are above the 500-byte limit for marking. The loop of refusal and retry that works
  // for short lines therefore never opens this line for editing.
  const std::string long_line(600, 'x');
  const std::string tag = put("a.txt", "one\ntwo\n" + long_line + "\n", 2);
  const std::string input = "[a.txt#" + tag + "]\nPUT 3:\n+short";
  const std::string refusal =
      "Error: hashline anchors were not shown by Read/Grep for a.txt: 3\n3:" + long_line;
  EXPECT_EQ(edit_error(input), refusal);
  EXPECT_EQ(edit_error(input), refusal);
  EXPECT_EQ(read_file(abs("a.txt")), "one\ntwo\n" + long_line + "\n");

  // A line longer than a result holds is shown cut, and the rows after it still are.
  const std::string huge(150000, 'y');
  const std::string huge_tag = put("b.txt", "one\n" + huge + "\nthree\n", 1);
  EXPECT_EQ(edit_error("[b.txt#" + huge_tag + "]\nPUT 2:\n+a\nPUT 3:\n+b"),
            "Error: hashline anchors were not shown by Read/Grep for b.txt: 2, 3\n2:" +
                std::string(2000, 'y') + "\u2026 [line cut after 2000 bytes]\n3:three");
}

TEST_F(HashlineEngineTest, SectionsMeetingAtOnePathAreRefused) {
  const std::string ta = put("a.txt", "a\n");
  const std::string tb = put("b.txt", "b\n");
  fs::create_symlink(abs("a.txt"), abs("link.txt"));
  // The two headers spell different paths, but the symlink resolves to a.txt. The comparison uses
  // the canonical path, otherwise two sections would rewrite one file from the same old content.
  EXPECT_EQ(edit_error("[a.txt#" + ta + "]\nPUT 1:\n+A\n[link.txt#" + ta + "]\nPUT 1:\n+B"),
            "Error: multiple hashline sections resolve to the same canonical path " +
                fs::canonical(abs("a.txt")).string());
  // The destination does not exist yet, so its canonical form is that of the directory plus the
  // new name. The clash is found before the commit, so neither source is moved.
  EXPECT_EQ(edit_error("[a.txt#" + ta + "]\nMV c.txt\n[b.txt#" + tb + "]\nMV c.txt"),
            "Error: multiple Hashline sections move to the same destination " +
                fs::canonical(dir_.path()).string() + "/c.txt");
  EXPECT_EQ(read_file(abs("a.txt")), "a\n");
  EXPECT_EQ(read_file(abs("b.txt")), "b\n");
  EXPECT_FALSE(fs::exists(abs("c.txt")));
  EXPECT_EQ(changes(), 0u);
}

// Register rows pasted past the write limit end the section with the limit's message
// before the text is built: with the address space capped far below what 2,000 pastes of
// an 800 KB register make, the call is refused and writes nothing. The limit's messages
// stay those of the last operation, and a removed file's text is never checked.
TEST_F(HashlineEngineTest, PastesPastTheWriteLimitAreRefusedBeforeTheTextIsBuilt) {
  std::string big;
  for (int i = 0; i < 20000; ++i) big += "line " + std::to_string(i) + " of the register\n";
  const std::string ta = put("a.txt", big);
  const std::string tb = put("b.txt", "b\n");
  std::string input = "[a.txt#" + ta + "]\nCUT 1.=20000 @r\n[b.txt#" + tb + "]\n";
  for (int i = 0; i < 2000; ++i) input += "PUT >$ @r\n";
  // Both conditions have to hold: the call fails, and it fails with the limit's own message. A
  // refusal for some other reason must not pass as success.
  const auto refused = [&] {
    auto out = edit(input);
    return !out && out.error().message() == "Error: edited file would exceed file_write_max_bytes";
  };
  // The death test runs the call in a child process, so the memory cap does not affect the rest of
  // the tests. The full text would need more than 1 GB against a cap of 768 MiB, so building it
  // first could not succeed. The disk is shared with the child, so the check of a.txt below still
  // sees whatever the child wrote.
  EXPECT_EXIT(test_support::exit_with_capped_memory(768u << 20, refused),
              ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(read_file(abs("a.txt")), big);

  // The limit of 12 admits one paste and not two: the cut empties the 11-byte file, the paste in
  // `head` brings it back to 11, and the second paste would make 22. What follows decides the
  // outcome: nothing more gives the edit message, MV the move message, and REM is accepted because
  // no text is written.
  ctx_.settings.file_write_max_bytes = 12;
  const std::string tc = put("c.txt", "0123456789\n");
  const std::string head = "[c.txt#" + tc + "]\nCUT 1 @r\nPUT >$ @r\n";
  EXPECT_EQ(edit_error(head + "PUT >$ @r"),
            "Error: edited file would exceed file_write_max_bytes");
  EXPECT_EQ(edit_error(head + "PUT >$ @r\nMV d.txt"),
            "Error: moved file would exceed file_write_max_bytes");
  EXPECT_EQ(read_file(abs("c.txt")), "0123456789\n");
  edit_text(head + "PUT >$ @r\nREM");
  EXPECT_FALSE(fs::exists(abs("c.txt")));
}

// A result without lines is shown as the new header alone.
TEST_F(HashlineEngineTest, RemovingEveryLineShowsTheHeaderAlone) {
  const std::string tag = put("a.txt", "a\nb\n");
  const std::string out = edit_text("[a.txt#" + tag + "]\nCUT 1.=2");
  EXPECT_TRUE(out.starts_with("Edit(a.txt): updated\n[a.txt#" + snapshot_tag("") +
                              "]\nfirstChangedLine: 1\nlinesAdded: 0\nlinesRemoved: 2\nDiff:\n"))
      << out;
  EXPECT_EQ(read_file(abs("a.txt")), "");
}

// `expected` also selects the outcome: a value that starts with "Error:" or "`PUT" is the
// beginning of a refusal, anything else is the complete new file. An empty `note` on a successful
// case means that warnings are not checked.
struct RepairCase {
  const char* name;
  std::string file;
  std::string ops;
  std::string expected;  // the new file, or the start of the refusal
  std::string note;      // a piece of the result's warnings; empty for a refusal
};

TEST_F(HashlineEngineTest, RepairTable) {
  // The body of the auto-indent case comes flush left, while the lines it replaces are indented by
  // four spaces; the expected file has those four spaces back.
  const std::string fn = "fn a() {\n    x();\n    y();\n    z();\n}\n";
  const std::vector<RepairCase> cases = {
      {"both echoes dropped", "l1\nl2\nl3\nl4\nl5\nl6\nl7\nl8\n", "PUT 5.=6:\n+l4\n+A\n+B\n+l7",
       "l1\nl2\nl3\nl4\nA\nB\nl7\nl8\n", "dropped 1 leading and 1 trailing"},
      {"kept closer", "fn a() {\n    if x {\n        y();\n    }\n}\n",
       "PUT 2.=4:\n+    if z {\n+        w();", "fn a() {\n    if z {\n        w();\n    }\n}\n",
       "kept 1 structural closing line(s)"},
      {"closer at own indentation", "fn a() {\n    if x {\n        y();\n    }\n}\n",
       "PUT 3.=4:\n+    w();", "`PUT 3.=4:` rejected: replacing a structural closer", ""},
      {"one line short refused", "a\nb\nc\nd\n", "PUT 2.=3:\n+a\n+B",
       "`PUT 2.=3:` rejected: the body opens by restating the 1 line(s) just above", ""},
      {"one line short repaired", "a\nb\nc\nd\n", "PUT 2.=3:\n+a\n+B\n+C", "a\nB\nC\nd\n",
       "dropped 1 leading payload line(s) identical to the surviving line(s) just above"},
      {"auto-indent", fn, "PUT 2.=4:\nx();\ny2();\nz();",
       "fn a() {\n    x();\n    y2();\n    z();\n}\n", "Auto-indented a replacement body"},
      {"duplicated trailing closer", "call(\n  a\n)\nend\n", "PUT 2:\n+  b\n+)",
       "call(\n  b\n)\nend\n",
       "dropped 1 duplicated trailing payload line(s) already present below"},
      {"overlapping ranges", "1\n2\n3\n4\n5\n6\n7\n", "PUT 3.=5:\n+x\nPUT 5.=7:\n+y",
       "Error: anchor line 5 is already targeted by another hunk", ""},
      {"two unlabeled cuts", "1\n2\n3\n4\n", "CUT 1\nCUT 2\nPUT >$",
       "Error: anonymous PUT is ambiguous after multiple CUT operations; name the register", ""},
      {"cut paste cut paste", "1\n2\n3\n4\n", "CUT 1\nPUT >2\nCUT 3\nPUT >$", "2\n1\n4\n3\n", ""},
      {"unknown register", "1\n", "PUT >1 @nope", "Error: unknown Hashline register @nope", ""},
      {"range outside", "1\n2\n", "PUT 2.=4:\n+x", "Error: range 2.=4 is outside a.txt (2 lines)",
       ""},
      {"range one past the last line", "1\n2\n", "PUT 2.=3:\n+x",
       "Error: range 2.=3 is outside a.txt (2 lines)", ""},
      {"no final newline kept off", "a\nb", "PUT 2:\n+c", "a\nc", ""},
      {"delete everything", "a\nb\n", "PUT 1.=2:", "", ""},
      // One empty row is a line: the file keeps it, with its line break.
      {"one empty row", "a\n", "PUT 1:\n+", "\n", ""},
      {"landing shifted to a closer", "a {\n  b();\n  }\n", "PUT >2:\n+x();",
       "a {\n  b();\n  }\nx();\n", "shifted PUT > landing from line 2 to structural closer line 3"},
  };
  for (const RepairCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Recorded anew for each case because successful cases rewrite a.txt. Only the file and its
    // snapshot are renewed; the session itself is shared by the whole table.
    const std::string tag = put("a.txt", c.file);
    auto r = edit("[a.txt#" + tag + "]\n" + c.ops);
    const bool refusal = c.expected.starts_with("Error:") || c.expected.starts_with("`PUT");
    // A failed ASSERT leaves the whole test, so the cases after it do not run; the EXPECT checks
    // let the loop go on.
    if (refusal) {
      ASSERT_FALSE(r.has_value()) << r->text;
      EXPECT_TRUE(r.error().message().starts_with(c.expected)) << r.error().message();
      EXPECT_EQ(read_file(abs("a.txt")), c.file);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(read_file(abs("a.txt")), c.expected);
    if (!c.note.empty()) {
      EXPECT_NE(r->text.find(c.note), std::string::npos) << r->text;
    }
  }
}

TEST_F(HashlineEngineTest, CrlfAndBomArePreserved) {
  const std::string tag = put("a.txt", "\xEF\xBB\xBFone\r\ntwo\r\n");
  // The rows arrive with plain line feeds. Both the replaced row and the added one must be written
  // with the file's own CRLF, and the byte order mark must stay in front.
  edit_text("[a.txt#" + tag + "]\nPUT 2:\n+TWO\n+three");
  EXPECT_EQ(read_file(abs("a.txt")), "\xEF\xBB\xBFone\r\nTWO\r\nthree\r\n");
}

TEST_F(HashlineEngineTest, InvalidUtf8IsRefusedNotConverted) {
  // The byte E9 opens a three-byte sequence in UTF-8, but a newline follows it, so the text is
  // malformed.
  const std::string bytes = "caf\xE9\nx\n";
  write_file(abs("a.txt"), bytes);
  {
    // The inner block releases the lock before the edit, which takes it again. The snapshot is
    // recorded from the raw bytes, so the tag matches and the refusal is due to the encoding
    // alone.
    std::lock_guard lock(ctx_.file_state->mu);
    snapshot_history(*ctx_.file_state)
        .record_snapshot(abs("a.txt"), bytes, LineSet::range(1, 2), true);
  }
  const std::string err = edit_error("[a.txt#" + snapshot_tag(bytes) + "]\nPUT 2:\n+y");
  EXPECT_NE(err.find("not valid UTF-8"), std::string::npos) << err;
  EXPECT_EQ(read_file(abs("a.txt")), bytes);
}

TEST_F(HashlineEngineTest, NoChangeAnswers) {
  const std::string tag = put("a.txt", "a\nb\n");
  // Replacing a line with its own text counts as already applied and succeeds with the `no_change`
  // mark.
  auto idem = edit("[a.txt#" + tag + "]\nPUT 2:\n+b");
  ASSERT_TRUE(idem.has_value());
  EXPECT_TRUE(idem->no_change);
  EXPECT_TRUE(idem->text.starts_with("Edit(a.txt): already applied (idempotent)"));

  const std::string noop = "[a.txt#" + tag + "]\nCUT 1\nPUT <1";
  // These three calls depend on their order: the session counts identical payloads without effect,
  // answers the first two softly and turns the third into an error.
  EXPECT_TRUE(edit_text(noop).starts_with("Edit(a.txt): no changes (soft no-op 1/2)"));
  EXPECT_TRUE(edit_text(noop).starts_with("Edit(a.txt): no changes (soft no-op 2/2)"));
  EXPECT_TRUE(edit_error(noop).starts_with(
      "Error: identical Hashline payload produced no changes three consecutive times for a.txt"));
  // Another payload starts the count again.
  EXPECT_TRUE(edit_text("[a.txt#" + tag + "]\nCUT 2\nPUT >1")
                  .starts_with("Edit(a.txt): no changes (soft no-op 1/2)"));
  EXPECT_EQ(changes(), 0u);
}

TEST_F(HashlineEngineTest, BatchRefusalWritesNothing) {
  const std::string ta = put("a.txt", "a\n");
  const std::string tb = put("b.txt", "b\n");
  const std::string err =
      edit_error("[a.txt#" + ta + "]\nPUT 1:\n+A\n[b.txt#" + tb + "]\nPUT 1:\n+b");
  EXPECT_TRUE(err.starts_with("Error: Hashline batch preflight found a no-op section for b.txt"));
  EXPECT_EQ(read_file(abs("a.txt")), "a\n");
  const std::string twice =
      edit_error("[a.txt#" + ta + "]\nPUT 1:\n+A\n[" + abs("a.txt") + "#" + ta + "]\nPUT 1:\n+B");
  EXPECT_TRUE(
      twice.starts_with("Error: multiple hashline sections resolve to the same canonical path"));
  EXPECT_EQ(read_file(abs("a.txt")), "a\n");

  // The old tags still work because the two refused calls wrote nothing. Each file gets its own
  // result block, separated by an empty line.
  const std::string two =
      edit_text("[a.txt#" + ta + "]\nPUT 1:\n+A\n[b.txt#" + tb + "]\nPUT 1:\n+B");
  EXPECT_NE(two.find("\n\nEdit(b.txt): updated\n"), std::string::npos) << two;
  EXPECT_EQ(changes(), 2u);
}

TEST_F(HashlineEngineTest, FailedSecondWriteReportsCommittedFailedAndNotCommitted) {
  const std::string ta = put("a.txt", "a\n");
  const std::string tb = put("b.txt", "b\n");
  const std::string tc = put("c.txt", "c\n");
  // Each file written in place is finished by a rename, so the second rename belongs to b.txt:
  // a.txt is already in place by then and c.txt has not been started.
  ops_->fail_nth(FileOp::kRename, 2, EIO);
  const std::string err = edit_error("[a.txt#" + ta + "]\nPUT 1:\n+A\n[b.txt#" + tb +
                                     "]\nPUT 1:\n+B\n[c.txt#" + tc + "]\nPUT 1:\n+C");
  EXPECT_TRUE(
      err.starts_with("Error: multi-file Hashline commit stopped; committed [a.txt]; "
                      "failed b.txt: "))
      << err;
  // The system's words for the error stand between the two checked parts, so only the beginning
  // and the end are compared.
  EXPECT_TRUE(err.ends_with("; not committed [c.txt]")) << err;
  // Nothing is rolled back: a.txt keeps its new content and counts as one change, while the other
  // two files stay as they were.
  EXPECT_EQ(read_file(abs("a.txt")), "A\n");
  EXPECT_EQ(read_file(abs("b.txt")), "b\n");
  EXPECT_EQ(read_file(abs("c.txt")), "c\n");
  EXPECT_EQ(changes(), 1u);
}

TEST_F(HashlineEngineTest, RegistersSurviveCommittedCalls) {
  const std::string ta = put("a.txt", "keep\nmove me\n");
  const std::string tb = put("b.txt", "b\n");
  // The line leaves a.txt in this call and is pasted into b.txt by the next one, so the named
  // register has to live in the session and not in a single call.
  edit_text("[a.txt#" + ta + "]\nCUT 2 @r");
  EXPECT_EQ(read_file(abs("a.txt")), "keep\n");
  edit_text("[b.txt#" + tb + "]\nPUT >1 @r");
  EXPECT_EQ(read_file(abs("b.txt")), "b\nmove me\n");
}

TEST_F(HashlineEngineTest, MoveAndRemove) {
  const std::string ta = put("a.txt", "a\n");
  ::chmod(abs("a.txt").c_str(), 0640);
  // A pure move keeps the content and therefore the tag; only the path in the header changes. The
  // missing directories sub/dir are created on the way.
  const std::string out = edit_text("[a.txt#" + ta + "]\nMV sub/dir/b.txt");
  EXPECT_TRUE(out.starts_with("Edit(a.txt): moved -> sub/dir/b.txt\n[sub/dir/b.txt#" + ta +
                              "]\n1:a\nfirstChangedLine: none"))
      << out;
  EXPECT_TRUE(out.ends_with("Diff:\n(no content changes; path moved)"));
  EXPECT_FALSE(fs::exists(abs("a.txt")));
  EXPECT_EQ(read_file(abs("sub/dir/b.txt")), "a\n");
  EXPECT_EQ(fs::status(abs("sub/dir/b.txt")).permissions() & fs::perms::all, fs::perms(0640));

  // The moved snapshot is editable under its new name; a move with edits keeps the bits.
  edit_text("[sub/dir/b.txt#" + ta + "]\nPUT 1:\n+A\nMV c.txt");
  EXPECT_EQ(read_file(abs("c.txt")), "A\n");
  EXPECT_EQ(fs::status(abs("c.txt")).permissions() & fs::perms::all, fs::perms(0640));

  const std::string td = put("d.txt", "d\n");
  // The tag is that of the content written by the previous edit, so the section itself is valid
  // and the existing destination is the only reason to refuse. d.txt stays intact and is removed
  // through its own tag below.
  EXPECT_EQ(edit_error("[c.txt#" + snapshot_tag("A\n") + "]\nMV d.txt"),
            "Error: MV destination already exists: " + fs::canonical(abs("d.txt")).string());

  const std::string removed = edit_text("[d.txt#" + td + "]\nREM");
  EXPECT_TRUE(
      removed.starts_with("Edit(d.txt): removed\nfirstChangedLine: 1\nlinesAdded: 0\n"
                          "linesRemoved: 1"))
      << removed;
  EXPECT_FALSE(fs::exists(abs("d.txt")));
}

// A move with edits writes a new file: it keeps the owner, group and set-id bits of
// the file it replaces, as a write in place does, rather than becoming a set-id
// program of this process.
TEST_F(HashlineEngineTest, AMoveWithEditsKeepsTheOwner) {
  // Giving a file to another user needs root, so without it the test is skipped instead of failing
  // in its setup.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  const std::string tag = put("tool", "#!/bin/sh\n");
  // The owner is set before the mode because chown may clear the set-user-ID and set-group-ID
  // bits.
  ASSERT_EQ(::chown(abs("tool").c_str(), 1000, 1000), 0);
  ASSERT_EQ(::chmod(abs("tool").c_str(), 06755), 0);
  edit_text("[tool#" + tag + "]\nPUT 1:\n+#!/bin/bash\nMV moved");
  struct stat st {};
  ASSERT_EQ(::stat(abs("moved").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1000u);
  EXPECT_EQ(st.st_gid, 1000u);
  // The mask removes the file type and keeps the permission, sticky and set-ID bits, so 06755 is
  // compared in full.
  EXPECT_EQ(st.st_mode & 07777, 06755u);
}

TEST_F(HashlineEngineTest, RemoveAndMoveOfSymlinkActOnTheLink) {
  const std::string tag = put("target.txt", "t\n");
  fs::create_symlink(abs("target.txt"), abs("link.txt"));
  // The snapshot was recorded for the target, and the link is accepted with the same tag. Content
  // is found by following the link, but the removal applies to the link itself.
  edit_text("[link.txt#" + tag + "]\nREM");
  EXPECT_FALSE(fs::is_symlink(abs("link.txt")));
  EXPECT_EQ(read_file(abs("target.txt")), "t\n");

  fs::create_symlink(abs("target.txt"), abs("link2.txt"));
  edit_text("[link2.txt#" + tag + "]\nMV moved.txt");
  // The move carries the link and not a copy of its content. The link stores an absolute target,
  // so it still resolves under the new name.
  EXPECT_TRUE(fs::is_symlink(abs("moved.txt")));
  // symlink_status does not follow links, so a link left behind would be noticed here whatever had
  // become of its target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(abs("link2.txt"))));
  EXPECT_EQ(read_file(abs("target.txt")), "t\n");
  // The target keeps its snapshots.
  edit_text("[target.txt#" + tag + "]\nPUT 1:\n+T");
  EXPECT_EQ(read_file(abs("target.txt")), "T\n");
}

}  // namespace
}  // namespace vesk::tools
