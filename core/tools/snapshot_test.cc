/*
 * Checks the text helpers, lenient path resolution, line sets and the per-path snapshot history.
 * In the history tests, record_snapshot feeds two stores: a list of normalised contents per path
 * and, when its last argument is true, one baseline of the exact bytes. The two stores have
 * separate order lists, so a path can lose its snapshots and still have a baseline. Tags issued by
 * edits and no-op counts go when the path's snapshots are evicted. Expected sizes and orders
 * depend on the exact sequence of calls in each test.
 */
#include "core/tools/snapshot.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/base/hash.h"
#include "core/base/text.h"
#include "tests/support/temp_dir.h"

namespace vesk::tools {
namespace {

namespace fs = std::filesystem;

// The TAG vectors and the text rules themselves are tested beside snapshot_text; these
// are the cases the snapshot history relies on besides.
TEST(SnapshotTagTest, LoneCarriageReturnsAndFinalLineBreaks) {
  // A lone CR is turned into LF before hashing, so both sides hash the same text.
  EXPECT_EQ(snapshot_tag("a\rb"), snapshot_tag("a\nb"));
  // The final LF stays in the hashed text, so adding or dropping it changes the tag.
  EXPECT_NE(snapshot_tag("a\nb\n"), snapshot_tag("a\nb"));
  EXPECT_EQ(snapshot_tag("x \ny\t\n"), snapshot_tag("x\ny\n"));
}

// The crlf flag is false when a CR LF stands beside a bare LF, since restoring with CR LF
// throughout would alter such a text. Two of the three BOM bytes do not count as a BOM.
TEST(NewlineTest, DetectAndRestore) {
  const struct {
    std::string bytes;
    bool bom, crlf;
  } flags[] = {
      {"a\r\nb\r\n", false, true},
      {"a\r\nb\n", false, false},
      {"a\rb", false, false},  // no "\n" at all
      {"\n", false, false},
      {"\xEF\xBB\xBF"
       "a\r\n",
       true, true},
      {"\xEF\xBB", false, false},
  };
  for (const auto& f : flags) {
    const BomCrlf got = detect_bom_crlf(f.bytes);
    EXPECT_EQ(got.had_bom, f.bom) << f.bytes;
    EXPECT_EQ(got.used_crlf, f.crlf) << f.bytes;
  }

  // The BOM is put back in front and the inner LF becomes CR LF; no line break is added after "b".
  EXPECT_EQ(restore_line_endings(true, true, "a\nb"),
            "\xEF\xBB\xBF"
            "a\r\nb");
  EXPECT_EQ(restore_line_endings(false, false, "a\nb\n"), "a\nb\n");
}

TEST(HashlineViewTest, RowsAndWarnings) {
  // Numbering starts at the given 7, and the final LF opens no row 9.
  EXPECT_EQ(render_hashline_view("p", "0A1B", 7, "x\ny\n"), "[p#0A1B]\n7:x\n8:y");
  EXPECT_EQ(render_hashline_view("p", "0A1B", 1, ""), "[p#0A1B]");
  // The view normalises its input, so CR LF and a lone CR each end a row.
  EXPECT_EQ(render_hashline_view("p", "0A1B", 1, "a\r\nb\rc"), "[p#0A1B]\n1:a\n2:b\n3:c");
  EXPECT_EQ(render_warnings_block({}), "");
  // The block starts with its own line break, so it can follow a view that ends without one.
  EXPECT_EQ(render_warnings_block({"one", "two"}), "\nWarnings:\none\ntwo");
  EXPECT_EQ(editable_size_limit(1048576), 1048576u);
  // A size below the cap comes back unchanged, as above; a larger one comes back as the cap.
  EXPECT_EQ(editable_size_limit(10'000'000), kMaxEditableBytes);
}

TEST(LenientPathTest, ExistingAncestorsLinksAndUnresolvable) {
  test_support::TempDir tmp("vesk-lenient");
  // The temporary directory may itself lie behind a symlink. Without canonical() here the expected
  // paths below could differ from the resolved ones.
  const fs::path root = fs::canonical(tmp.path());
  fs::create_directory(root / "a");
  fs::create_directory(root / "real");
  fs::create_directory_symlink(root / "real", root / "link");

  EXPECT_EQ(resolve_path_lenient(root / "a"), root / "a");
  // Only root/a exists; the missing tail b/c is put back after the resolved ancestor.
  EXPECT_EQ(resolve_path_lenient(root / "a/b/c"), root / "a/b/c");
  // The link is followed although new.txt does not exist, so a file about to be created gets the
  // same path through either name.
  EXPECT_EQ(resolve_path_lenient(root / "link/new.txt"), root / "real/new.txt");
  EXPECT_EQ(resolve_path_lenient(root / "a/./b//c"), root / "a/b/c");
  // Nothing to canonicalise, or no final component to set aside: unchanged.
  EXPECT_EQ(resolve_path_lenient("no-such-dir-xyz/f"), fs::path("no-such-dir-xyz/f"));
  EXPECT_EQ(resolve_path_lenient(root / "gone/.."), root / "gone/..");

  // The key is built from the text alone: doubled slashes, inner "." parts and a trailing slash
  // go, while a leading "./" stays.
  EXPECT_EQ(snapshot_path_key("/x//y/./z/"), "/x/y/z");
  EXPECT_EQ(snapshot_path_key("./a/./b"), "./a/b");
}

TEST(LineSetTest, MergesTouchingAndOverlappingRanges) {
  LineSet set = LineSet::range(1, 10);
  set.insert_range(20, 30);
  set.insert(0);  // never stored
  EXPECT_EQ(set.ranges(), (std::map<uint64_t, uint64_t>{{1, 10}, {20, 30}}));
  // 11 touches the end of 1-10 and extends it. 15-19 then touches 20-30 from below, while 12 to 14
  // remain a gap, so two ranges are left.
  set.insert(11);
  set.insert_range(15, 19);
  EXPECT_EQ(set.ranges(), (std::map<uint64_t, uint64_t>{{1, 11}, {15, 30}}));
  // 5 lies inside 1-11 and 40 lies past 30, so the new range bridges the gap and absorbs both
  // entries.
  set.insert_range(5, 40);
  EXPECT_EQ(set.ranges(), (std::map<uint64_t, uint64_t>{{1, 40}}));
  EXPECT_TRUE(set.contains(40));
  EXPECT_FALSE(set.contains(41));
  EXPECT_FALSE(set.contains(0));
}

// Gives the history tests made-up paths and passes contents in as strings, so they need no files
// on disk.
class SnapshotHistoryTest : public ::testing::Test {
 protected:
  // Paths below a directory that does not exist resolve to themselves.
  static fs::path p(std::string_view name) { return fs::path("/nonexistent-vesk") / name; }

  // Built anew for each test, so byte totals, order lists and counts start empty.
  SnapshotHistory history_;
};

// Both contents normalise to "x\ny\n", so the second call extends the existing snapshot's seen
// lines instead of adding an entry.
TEST_F(SnapshotHistoryTest, SameContentMergesSeenLinesAndFlags) {
  const auto first = history_.record_snapshot(p("a"), "x\r\ny\r\n", LineSet::range(1, 10), true);
  const auto again = history_.record_snapshot(p("a"), "x\ny\n", LineSet::range(20, 30), true);
  EXPECT_EQ(first.tag, again.tag);
  EXPECT_TRUE(first.used_crlf);
  EXPECT_FALSE(again.used_crlf);  // written back in LF form
  const auto all = history_.snapshots_for(p("a"));
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].seen_lines.ranges(), (std::map<uint64_t, uint64_t>{{1, 10}, {20, 30}}));
  EXPECT_EQ(all[0].content, "x\ny\n");
  // The four bytes are the one normalised content; the baseline, also four bytes by now, is not
  // counted.
  EXPECT_EQ(history_.retained_bytes(), 4u);
  // The baseline follows the latest read, so the earlier CR LF bytes are gone.
  EXPECT_EQ(history_.snapshot_for_path(p("a"))->bytes, "x\ny\n");
}

TEST_F(SnapshotHistoryTest, RecordingAnOlderContentAgainMakesItTheNewest) {
  const std::string a = history_.record_snapshot(p("a"), "A", {}, false).tag;
  const std::string b = history_.record_snapshot(p("a"), "B", {}, false).tag;
  // Recording "A" again moves its entry to the front instead of adding a third one.
  EXPECT_EQ(history_.record_snapshot(p("a"), "A", {}, false).tag, a);
  EXPECT_EQ(history_.latest_tag(p("a")), a);
  // B is now the oldest, so it is the first to go.
  for (const char* next : {"C", "D", "E"}) history_.record_snapshot(p("a"), next, {}, false);
  // With room for four contents, D fills the list as D, C, A, B, and E then pushes out B.
  EXPECT_TRUE(history_.snapshots_with_tag(p("a"), b).empty());
  EXPECT_EQ(history_.snapshots_with_tag(p("a"), a).size(), 1u);
}

TEST_F(SnapshotHistoryTest, BaselinesKeepExactBytesAndTheLastWrite) {
  // Mixed line breaks and a lone CR: the snapshot is normalised, the baseline is not.
  const std::string mixed =
      "\xEF\xBB\xBF"
      "a\r\nb\nc\rd";
  history_.record_snapshot(p("m"), mixed, {}, true);
  EXPECT_EQ(history_.snapshots_for(p("m"))[0].content, "a\nb\nc\nd");
  auto baseline = history_.snapshot_for_path(p("m"));
  ASSERT_TRUE(baseline);
  EXPECT_EQ(baseline->bytes, mixed);
  // snapshot_tag normalises its input, so the raw bytes give the same tag as the stored content.
  EXPECT_EQ(baseline->tag, snapshot_tag(mixed));
  EXPECT_FALSE(baseline->written_sha256);

  // A write is noted with the baseline, survives a new baseline and moves with it.
  history_.note_written(p("m"), "written");
  // The new read replaces the baseline's bytes but must carry over the hash of the last write.
  history_.record_snapshot(p("m"), "read again", {}, true);
  baseline = history_.snapshot_for_path(p("m"));
  EXPECT_EQ(baseline->bytes, "read again");
  EXPECT_EQ(baseline->written_sha256, hash::sha256_hex("written"));
  history_.move_path_state(p("m"), p("moved"));
  EXPECT_EQ(history_.snapshot_for_path(p("moved"))->written_sha256, hash::sha256_hex("written"));

  // Without a baseline there is nothing a rollback could restore: nothing is noted.
  history_.note_written(p("unread"), "written");
  EXPECT_FALSE(history_.snapshot_for_path(p("unread")));
}

TEST_F(SnapshotHistoryTest, KeepsFourContentsPerPathAndFindsTagsIgnoringCase) {
  std::vector<std::string> tags;
  for (int i = 0; i < 5; ++i) {
    tags.push_back(history_.record_snapshot(p("a"), "v" + std::to_string(i), {}, false).tag);
  }
  // v0 to v4 are five contents for four places, so the first is gone.
  EXPECT_TRUE(history_.snapshots_with_tag(p("a"), tags[0]).empty());
  EXPECT_EQ(history_.snapshots_with_tag(p("a"), text::ascii_lower(tags[4])).size(), 1u);
  EXPECT_EQ(history_.snapshots_for(p("a")).size(), 4u);
  // Four contents of two bytes each, "v1" to "v4".
  EXPECT_EQ(history_.retained_bytes(), 8u);
  EXPECT_EQ(history_.latest_tag(p("a")), tags[4]);
  EXPECT_FALSE(history_.snapshot_for_path(p("a")));  // no baseline without the flag
}

// The tag ignores blanks at line ends but stored contents are compared exactly. One tag can
// therefore stand for several snapshots, and a lookup by tag has to return a list.
TEST_F(SnapshotHistoryTest, TrailingBlanksShareATagButNotASnapshot) {
  history_.record_snapshot(p("a"), "x\n", {}, false);
  const auto padded = history_.record_snapshot(p("a"), "x  \n", {}, false);
  const auto both = history_.snapshots_with_tag(p("a"), padded.tag);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].content, "x  \n");  // newest first
  EXPECT_EQ(both[1].content, "x\n");
}

TEST_F(SnapshotHistoryTest, EvictionDropsTheOldestPathButKeepsItsBaseline) {
  history_.record_snapshot(p("f0"), "zero", {}, true);
  history_.count_noop_repeat(p("f0"), "payload");
  history_.record_edit_snapshot(p("f0"), "zero edited", {});
  // Adds 29 paths, which with f0 makes exactly the 30 allowed; the next new path forces an
  // eviction.
  for (int i = 1; i < 30; ++i) history_.record_snapshot(p("f" + std::to_string(i)), "c", {}, false);
  EXPECT_EQ(history_.history_order().size(), 30u);
  EXPECT_EQ(history_.history_order().front(), p("f0").native());

  history_.record_snapshot(p("f30"), "c", {}, false);
  EXPECT_EQ(history_.history_order().size(), 30u);
  EXPECT_TRUE(history_.snapshots_for(p("f0")).empty());
  EXPECT_FALSE(history_.tag_issued_by_edit(p("f0"), snapshot_tag("zero edited")));
  EXPECT_EQ(history_.count_noop_repeat(p("f0"), "payload"), 1);  // its record went too
  ASSERT_TRUE(history_.snapshot_for_path(p("f0")));
  // The edit snapshot did not touch the baseline, so it still holds the bytes of the read.
  EXPECT_EQ(history_.snapshot_for_path(p("f0"))->bytes, "zero");
  // Thirty paths with one byte each; neither the evicted contents of f0 nor its baseline count.
  EXPECT_EQ(history_.retained_bytes(), 30u);
}

TEST_F(SnapshotHistoryTest, EvictionByRetainedBytes) {
  // Three contents of 17 MiB make 51 MiB and fit. Equal contents under different paths are counted
  // once per path.
  const std::string big(17u * 1024 * 1024, 'x');
  for (int i = 0; i < 3; ++i) history_.record_snapshot(p("b" + std::to_string(i)), big, {}, false);
  EXPECT_EQ(history_.history_order().size(), 3u);
  history_.record_snapshot(p("b3"), big + "y", {}, false);  // 68 MiB > 64 MiB
  EXPECT_EQ(history_.history_order(),
            (std::vector<std::string>{p("b1").native(), p("b2").native(), p("b3").native()}));
  // The extra byte shows that the total includes b3's own content, not just three equal sizes.
  EXPECT_EQ(history_.retained_bytes(), 3 * big.size() + 1);
}

TEST_F(SnapshotHistoryTest, RecentlyRecordedPathsStayLongest) {
  for (int i = 0; i < 30; ++i) history_.record_snapshot(p("f" + std::to_string(i)), "c", {}, false);
  history_.record_snapshot(p("f0"), "c", {}, false);  // a re-read refreshes recency
  history_.record_snapshot(p("new"), "c", {}, false);
  EXPECT_FALSE(history_.snapshots_for(p("f0")).empty());
  // The re-read moved f0 to the recent end, leaving f1 as the oldest when the 31st path arrived.
  EXPECT_TRUE(history_.snapshots_for(p("f1")).empty());
}

TEST_F(SnapshotHistoryTest, BaselinesKeepTheThirtyMostRecentPaths) {
  for (int i = 0; i < 31; ++i) history_.record_snapshot(p("f" + std::to_string(i)), "c", {}, true);
  // Baselines have a limit of thirty paths in their own order list, so the first of these 31 is
  // dropped.
  EXPECT_EQ(history_.baseline_order().size(), 30u);
  EXPECT_FALSE(history_.snapshot_for_path(p("f0")));
  EXPECT_TRUE(history_.snapshot_for_path(p("f1")));
  // An edit does not move the baseline.
  history_.record_edit_snapshot(p("f1"), "edited", {});
  EXPECT_EQ(history_.snapshot_for_path(p("f1"))->bytes, "c");
}

TEST_F(SnapshotHistoryTest, EditTagsFollowRetainedSnapshots) {
  const auto e1 = history_.record_edit_snapshot(p("a"), "e1", {});
  EXPECT_TRUE(history_.tag_issued_by_edit(p("a"), e1.tag));
  // With e1 in the list, r0 to r2 fill the four places and r3 pushes e1 out; e2 then takes the
  // place of r0.
  for (int i = 0; i < 4; ++i) history_.record_snapshot(p("a"), "r" + std::to_string(i), {}, false);
  const auto e2 = history_.record_edit_snapshot(p("a"), "e2", {});
  EXPECT_FALSE(history_.tag_issued_by_edit(p("a"), e1.tag));  // e1 is no longer retained
  EXPECT_TRUE(history_.tag_issued_by_edit(p("a"), text::ascii_lower(e2.tag)));
}

TEST_F(SnapshotHistoryTest, MarkLinesSeenNeedsTagAndContent) {
  const auto s = history_.record_snapshot(p("a"), "x\ny\nz\n", LineSet::range(1, 1), false);
  history_.mark_lines_seen(p("a"), s.tag, "other", LineSet::range(2, 2));
  history_.mark_lines_seen(p("a"), text::ascii_lower(s.tag), "x\ny\nz\n", LineSet::range(3, 3));
  EXPECT_EQ(history_.snapshots_for(p("a"))[0].seen_lines.ranges(),
            (std::map<uint64_t, uint64_t>{{1, 1}, {3, 3}}));
}

TEST_F(SnapshotHistoryTest, NoopRepeatsCountAndClear) {
  EXPECT_EQ(history_.count_noop_repeat(p("a"), "x"), 1);
  EXPECT_EQ(history_.count_noop_repeat(p("a"), "x"), 2);
  EXPECT_EQ(history_.count_noop_repeat(p("a"), "x"), 3);
  // A different payload starts its count at 1.
  EXPECT_EQ(history_.count_noop_repeat(p("a"), "y"), 1);
  // These calls would bring the count to 301, but it stops at 255 instead of growing or wrapping.
  for (int i = 0; i < 300; ++i) history_.count_noop_repeat(p("a"), "y");
  EXPECT_EQ(history_.count_noop_repeat(p("a"), "y"), 255);
  history_.clear_noop_repeat(p("a"), "y");  // the same payload stays
  EXPECT_EQ(history_.count_noop_repeat(p("a"), "y"), 255);
  // A payload other than the recorded one drops the record, so "y" starts over.
  history_.clear_noop_repeat(p("a"), "z");
  EXPECT_EQ(history_.count_noop_repeat(p("a"), "y"), 1);
  // Without a payload the record is dropped whatever it holds; otherwise the next count would be
  // 2.
  history_.clear_noop_repeat(p("a"));
  EXPECT_EQ(history_.count_noop_repeat(p("a"), "y"), 1);
}

TEST_F(SnapshotHistoryTest, MoveMergesSnapshotsAndCarriesBaselineAndTags) {
  history_.record_snapshot(p("new"), "shared", {}, false);
  history_.record_snapshot(p("new"), "only-new", {}, false);
  history_.record_snapshot(p("old"), "shared", LineSet::range(1, 1), true);
  history_.record_edit_snapshot(p("old"), "edited", {});
  history_.count_noop_repeat(p("old"), "x");

  // The old path's list is edited, shared and the new path's is only-new, shared. The moved
  // entries go first and the duplicate "shared" is dropped, giving edited, shared, only-new.
  history_.move_path_state(p("old"), p("new"));
  const auto list = history_.snapshots_for(p("new"));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].content, "edited");
  EXPECT_EQ(list[1].content, "shared");
  EXPECT_EQ(list[1].seen_lines, LineSet::range(1, 1));  // the moved copy of "shared" won
  EXPECT_EQ(list[2].content, "only-new");
  for (const auto& s : list) EXPECT_EQ(s.path, p("new"));
  EXPECT_TRUE(history_.snapshots_for(p("old")).empty());
  EXPECT_EQ(history_.history_order(), (std::vector<std::string>{p("new").native()}));
  EXPECT_TRUE(history_.tag_issued_by_edit(p("new"), snapshot_tag("edited")));
  EXPECT_EQ(history_.count_noop_repeat(p("old"), "x"), 1);
  EXPECT_EQ(history_.snapshot_for_path(p("new"))->path, p("new"));
  EXPECT_FALSE(history_.snapshot_for_path(p("old")));
  // 6 + 6 + 8 = 20 bytes: the dropped duplicate must leave the total as well.
  EXPECT_EQ(history_.retained_bytes(), std::string("editedsharedonly-new").size());
}

TEST_F(SnapshotHistoryTest, MoveOntoAPathWithABaselineKeepsOneOrderEntry) {
  history_.record_snapshot(p("old"), "o", {}, true);
  history_.record_snapshot(p("mid"), "m", {}, true);
  history_.record_snapshot(p("new"), "n", {}, true);
  // The baseline order before the move is old, mid, new.
  history_.move_path_state(p("old"), p("new"));
  // The moved baseline takes the old path's place; the new path's own entry goes.
  EXPECT_EQ(history_.baseline_order(),
            (std::vector<std::string>{p("new").native(), p("mid").native()}));
  EXPECT_EQ(history_.snapshot_for_path(p("new"))->bytes, "o");
  // With one entry per path, thirty further paths push it out cleanly.
  for (int i = 0; i < 29; ++i) history_.record_snapshot(p("f" + std::to_string(i)), "c", {}, true);
  // new, mid and the 29 fillers make 31 paths, one too many, and the moved entry stands first in
  // the order.
  EXPECT_FALSE(history_.snapshot_for_path(p("new")));
  EXPECT_EQ(history_.baseline_order().size(), 30u);
}

TEST_F(SnapshotHistoryTest, CandidatesShareFileNameAndTag) {
  const auto s = history_.record_snapshot(p("x/a.rs"), "body", {}, false);
  history_.record_snapshot(p("y/a.rs"), "body", {}, false);
  history_.record_snapshot(p("z/b.rs"), "body", {}, false);
  history_.record_snapshot(p("w/a.rs"), "other", {}, false);
  // The asked path itself is left out, z/b.rs fails on the file name and w/a.rs on the tag.
  EXPECT_EQ(history_.candidates_by_filename_and_tag(p("x/a.rs"), text::ascii_lower(s.tag)),
            (std::vector<fs::path>{p("y/a.rs")}));
}

TEST(SnapshotHistoryKeyTest, RecordsUnderTheCanonicalPath) {
  test_support::TempDir tmp("vesk-snapkey");
  const fs::path root = fs::canonical(tmp.path());
  fs::create_directory(root / "real");
  fs::create_directory_symlink(root / "real", root / "link");
  SnapshotHistory history;
  // Recorded through the symlink and a "." part, yet found below under the real directory,
  // although f.txt is never created.
  history.record_snapshot(root / "link/./f.txt", "x", {}, true);
  EXPECT_EQ(history.snapshots_for(root / "real/f.txt").size(), 1u);
  EXPECT_TRUE(history.snapshot_for_path(root / "real//f.txt"));
  EXPECT_EQ(history.latest_tag(root / "link/f.txt"), snapshot_tag("x"));
}

}  // namespace
}  // namespace vesk::tools
