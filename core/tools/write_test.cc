/*
 * Drives the write tool through a fixture that gives each test an empty directory, a fresh file
 * state and file operations that can be told to fail. The tests compare the answer text with what
 * is on disk and, for some, with the history kept in the file state. Reading that history requires
 * its lock, which must be released before the next tool call because recording a write takes the
 * same lock.
 */
#include "core/tools/write.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "core/base/hash.h"
#include "core/tools/file_state.h"
#include "core/tools/hashline_engine.h"
#include "core/tools/snapshot.h"
#include "tests/support/failing_file_ops.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace vesk::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::FailingFileOps;
using test_support::FileOp;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

class WriteToolTest : public testing::Test {
 protected:
  WriteToolTest() {
    ctx_.cwd = dir_.path();
    // The context shares this object with the fixture, so a failure set on ops_ later in a test
    // reaches the tool.
    ctx_.file_ops = ops_;
    ctx_.file_state = std::make_shared<FileState>();
  }

  Result<ToolOutput> write(const json& args) { return WriteTool().run(args, ctx_); }
  std::string abs(std::string_view rel) const { return (dir_.path() / rel).string(); }
  // Lists one level only, hidden entries and directories included, so a temporary file left beside
  // the target would show up.
  std::set<std::string> names(const fs::path& d) const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(d)) out.insert(e.path().filename().string());
    return out;
  }

  TempDir dir_;
  std::shared_ptr<FailingFileOps> ops_ = std::make_shared<FailingFileOps>();
  ToolContext ctx_;
};

TEST_F(WriteToolTest, Spec) {
  const ToolSpec spec = WriteTool().spec();
  EXPECT_EQ(spec.name, "Write");
  EXPECT_TRUE(spec.mutating);
  EXPECT_FALSE(spec.storm_exempt || spec.delegates || spec.explicit_only);
  EXPECT_EQ(spec.effect, ToolEffect::Mutate);
  EXPECT_EQ(spec.result_kind, ResultKind::FileWrite);
  EXPECT_FALSE(spec.may_share_group());
}

TEST_F(WriteToolTest, RelativePathCreatesParentsAndAnswersWithHeader) {
  // The `src/..` part is resolved before any directory is made, so `src` never comes into being.
  // The first line of the answer shows the resolved path, the header the path as it was given.
  auto out = write({{"path", "./src/../lib/a.txt"}, {"content", "abc"}});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->text, "OK: wrote 3 bytes to " + abs("lib/a.txt") + "\n[./src/../lib/a.txt#53FF]");
  EXPECT_EQ(read_file(abs("lib/a.txt")), "abc");
  EXPECT_FALSE(fs::exists(abs("src")));
  EXPECT_EQ(names(abs("lib")), std::set<std::string>{"a.txt"});
}

TEST_F(WriteToolTest, RecordsTheWrittenContentAsSnapshotAndBaseline) {
  ctx_.settings.edit_mode = config::EditMode::Replace;  // recorded in either mode
  ASSERT_TRUE(write({{"path", "s.txt"}, {"content", "one\r\ntwo\r\nthree\r\n"}}));
  std::lock_guard lock(ctx_.file_state->mu);
  SnapshotHistory& history = snapshot_history(*ctx_.file_state);
  // The snapshot keeps the text with LF breaks and a flag for CRLF, while the baseline below keeps
  // the exact bytes. Both come from the same call.
  const auto snaps = history.snapshots_for(resolve_path_lenient(abs("s.txt")));
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0].content, "one\ntwo\nthree\n");
  EXPECT_EQ(snaps[0].seen_lines, LineSet::range(1, 3));
  EXPECT_TRUE(snaps[0].used_crlf);
  const auto baseline = history.snapshot_for_path(abs("s.txt"));
  ASSERT_TRUE(baseline);
  EXPECT_EQ(baseline->bytes, "one\r\ntwo\r\nthree\r\n");
  // What a rollback may undo: the bytes written.
  EXPECT_EQ(baseline->written_sha256, hash::sha256_hex("one\r\ntwo\r\nthree\r\n"));
}

TEST_F(WriteToolTest, EveryWrittenLineIsSeen) {
  struct Case {
    std::string content;
    LineSet seen;
  };
  const Case cases[] = {
      {"", LineSet{}},
      {"a\n", LineSet::range(1, 1)},
      {"a\nb", LineSet::range(1, 2)},     // the last line has no line break
      {"a\rb\rc", LineSet::range(1, 3)},  // lone CRs break lines too
      {"a\r\n\r\nb\n", LineSet::range(1, 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    // Each case rewrites the same path, so the history grows and index 0 must be the newest
    // snapshot for the check below to hold.
    ASSERT_TRUE(write({{"path", "s.txt"}, {"content", c.content}}));
    std::lock_guard lock(ctx_.file_state->mu);
    const auto snaps =
        snapshot_history(*ctx_.file_state).snapshots_for(resolve_path_lenient(abs("s.txt")));
    ASSERT_FALSE(snaps.empty());
    EXPECT_EQ(snaps[0].seen_lines, c.seen);
  }

  // So a Hashline edit may anchor on the last line of a write without a final break.
  ctx_.settings.edit_enforce_seen_lines = true;
  ASSERT_TRUE(write({{"path", "e.txt"}, {"content", "a\nb"}}));
  // PUT 2 replaces the second line, which has no line break of its own, and the result must not
  // gain one: "a\nb" becomes "a\nB".
  auto edited =
      run_hashline_edit({{"input", "[e.txt#" + snapshot_tag("a\nb") + "]\nPUT 2:\n+B"}}, ctx_);
  ASSERT_TRUE(edited) << edited.error().message();
  EXPECT_EQ(read_file(abs("e.txt")), "a\nB");
}

TEST_F(WriteToolTest, APathWithANulByteIsRefused) {
  // The length of 12 counts 7 characters, the NUL and 4 more. Without it the string would end at
  // the NUL, and the tool would get the valid name "nul.txt".
  auto out = write({{"path", std::string("nul.txt\0.bak", 12)}, {"content", "x"}});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "Error: path contains a NUL byte");
  EXPECT_EQ(names(dir_.path()), std::set<std::string>{});
}

// Counts the descriptors the process has open.
size_t open_descriptors() {
  // The iterator holds a descriptor of its own while counting. It is in both counts, so it cancels
  // out when they are compared.
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST_F(WriteToolTest, LeavesNoDescriptorOpen) {
  write_file(abs("f.txt"), "old");
  // Counted after the setup write, so only the two tool calls lie between the counts: one replaces
  // an existing file, the other creates one.
  const size_t before = open_descriptors();
  ASSERT_TRUE(write({{"path", "f.txt"}, {"content", "new"}}));
  ASSERT_TRUE(write({{"path", "g.txt"}, {"content", "new"}}));
  EXPECT_EQ(open_descriptors(), before);
}

TEST_F(WriteToolTest, TagsFollowTheContent) {
  struct Case {
    std::string content;
    std::string tag;
  };
  // Trailing blanks and line-break style do not change a TAG; a final line break does.
  const Case cases[] = {{"", "5D05"},
                        {"abc", "53FF"},
                        {"abc\n", "3E6C"},
                        {"abc  \n", "3E6C"},
                        {"abc\r\n", "3E6C"},
                        {"\xEF\xBB\xBF"
                         "abc",
                         "53FF"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    auto out = write({{"path", "t.txt"}, {"content", c.content}});
    ASSERT_TRUE(out.has_value());
    // The byte count follows the raw content, not the normalized text: "abc\n" and "abc\r\n" share
    // a TAG but report 4 and 5 bytes.
    EXPECT_EQ(out->text, fmt::format("OK: wrote {} bytes to {}\n[t.txt#{}]", c.content.size(),
                                     abs("t.txt"), c.tag));
    EXPECT_EQ(read_file(abs("t.txt")), c.content);
  }
}

TEST_F(WriteToolTest, AbsolutePathArrayArgumentsAndReplaceMode) {
  ctx_.settings.edit_mode = config::EditMode::Replace;
  // Array arguments go by position, path first. The snapshot is still recorded in this mode; only
  // the header is missing from the answer.
  auto out = write(json::array({abs("x/y.txt"), "a\r\nb\r\n"}));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->text, "OK: wrote 6 bytes to " + abs("x/y.txt"));
  EXPECT_EQ(read_file(abs("x/y.txt")), "a\r\nb\r\n");
}

TEST_F(WriteToolTest, SizeLimits) {
  ctx_.settings.file_write_max_bytes = 10;
  auto refused = write({{"path", "big/f.txt"}, {"content", std::string(11, 'x')}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "Error: content too large for write_file (11 bytes > 10 bytes)");
  // The size check comes before the parent directories are created, so a refused write leaves no
  // trace of `big`.
  EXPECT_FALSE(fs::exists(abs("big")));
  auto at_limit = write({{"path", "f.txt"}, {"content", std::string(10, 'x')}});
  ASSERT_TRUE(at_limit.has_value());
  EXPECT_TRUE(at_limit->text.ends_with("]"));

  // Between the editable limit and a larger write limit: written, but no header.
  ctx_.settings.file_write_max_bytes = kMaxEditableBytes + 10;
  // One byte over the editable limit and nine below the write limit: the size check passes, but no
  // snapshot is asked for.
  const std::string large(kMaxEditableBytes + 1, 'y');
  auto out = write({{"path", "large.txt"}, {"content", large}});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->text, fmt::format("OK: wrote {} bytes to {}", large.size(), abs("large.txt")));
  EXPECT_EQ(fs::file_size(abs("large.txt")), large.size());
}

TEST_F(WriteToolTest, ArgumentRefusals) {
  struct Case {
    json args;
    std::string message;
  };
  const Case cases[] = {
      {{{"path", ""}, {"content", "x"}}, "Error: no path provided"},
      {{{"path", "a"}}, "missing field `content`"},
      {{{"content", "x"}}, "missing field `path`"},
      {{{"path", "a"}, {"content", 5}}, "invalid type: integer `5`, expected a string"},
      {{{"path", "a"}, {"content", "x"}, {"mode", "w"}},
       "unknown field `mode`, expected `path` or `content`"},
      {json::array({"a"}), "invalid length 1, expected struct Args with 2 elements"},
      {json("a"), "invalid type: string \"a\", expected struct Args"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto out = write(c.args);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message(), c.message);
  }
  // Checked once after the loop: the directory started empty, so a file made by any of the refused
  // calls would still be here.
  EXPECT_EQ(names(dir_.path()), std::set<std::string>{});
}

TEST_F(WriteToolTest, FailuresNameTheSystemErrorAndLeaveNoTemporaryFile) {
  write_file(abs("keep.txt"), "old");
  // The sync fails before the new content takes the target's place, so the old content must
  // survive and the temporary file must be gone.
  ops_->fail_always(FileOp::kFsync, EIO);
  auto out = write({{"path", "keep.txt"}, {"content", "new"}});
  ASSERT_FALSE(out.has_value());
  // Only the start and the end are compared, because the descriptor part between them is not
  // fixed.
  EXPECT_TRUE(out.error().message().starts_with("failed to sync descriptor"))
      << out.error().message();
  EXPECT_TRUE(out.error().message().ends_with(": Input/output error")) << out.error().message();
  EXPECT_EQ(read_file(abs("keep.txt")), "old");
  EXPECT_EQ(names(dir_.path()), std::set<std::string>{"keep.txt"});

  // Clears the forced failure, so that the next error comes from the real file system.
  ops_->reset();
  write_file(abs("plain"), "a file, not a directory");
  // The parent of the target is a regular file, so creating the directories fails and the atomic
  // write is never reached. That is why the message names `plain` and not `x.txt`.
  auto below_file = write({{"path", "plain/x.txt"}, {"content", "x"}});
  ASSERT_FALSE(below_file.has_value());
  EXPECT_EQ(below_file.error().message(),
            "failed to create directory " + abs("plain") + ": Not a directory");
}

}  // namespace
}  // namespace vesk::tools
