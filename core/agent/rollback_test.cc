/*
 * Runs rollback_edited_files on real files in a temporary directory and checks the bytes on disk,
 * the events, the notices and the counters it leaves behind. A test writes a file as it stands
 * now, registers a baseline for it, and passes the path as a candidate. Baselines come either from
 * a plain map, which lets a test choose the recorded digest and size freely, or from a real
 * FileState history behind FileStateRollbackBaselines. File operations go through an object that
 * can be told to fail, so publish errors are covered as well.
 */
#include "core/agent/rollback.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/base/hash.h"
#include "core/tools/file_state.h"
#include "core/tools/snapshot.h"
#include "tests/support/agent_fakes.h"
#include "tests/support/failing_file_ops.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace vesk::agent {
namespace {

namespace fs = std::filesystem;
using test_support::FailingFileOps;
using test_support::FileOp;
using test_support::RecordingEngineSink;

// The members are what target() points to, so they must live until the rollback returns. As gtest
// builds a new fixture for each test, counters, sink and fault latch start out fresh.
class RollbackTest : public ::testing::Test {
 protected:
  // Returned by value, so a test can swap in another baseline source on its own copy without
  // touching the fixture.
  RollbackTarget target() {
    return RollbackTarget{.file_ops = ops.get(),
                          .cwd = dir.path(),
                          .baselines = &baselines,
                          .persistence_fault = latch.get(),
                          .rollback_restores = &restores,
                          .file_change_counter = &changes};
  }
  // Gives the same absolute text that the rollback builds from cwd and a relative candidate, which
  // is why it serves both as map key and as expected path.
  std::string path(std::string_view name) const { return (dir.path() / name).string(); }

  test_support::TempDir dir{"vesk-rollback"};
  std::shared_ptr<FailingFileOps> ops = std::make_shared<FailingFileOps>();
  test_support::MapRollbackBaselines baselines;
  session::PersistenceFaultLatch latch = session::new_persistence_fault_latch();
  std::atomic<uint64_t> restores{0}, changes{0};
  RecordingEngineSink sink;
};

// A baseline whose file the tools last wrote with `written`.
RollbackBaseline baseline(std::string tag, std::string bytes, std::string_view written) {
  // Digest and size both come from `written`, so they agree with each other. The baseline's own
  // path stays empty, which makes the rollback publish to the candidate's path.
  return RollbackBaseline{.tag = std::move(tag),
                          .bytes = std::move(bytes),
                          .written_sha256 = hash::sha256_hex(written),
                          .written_size = written.size()};
}

TEST_F(RollbackTest, RestoresTheBytesTheSessionHistoryRecordedExactly) {
  // Mixed CRLF and LF breaks, a lone CR and a byte-order mark come back as they were.
  const std::string read = "\xEF\xBB\xBFone\r\ntwo\nthree\rfour\n";
  // The baseline is recorded under the absolute path, while the candidate below is the relative
  // "b.txt".
  const std::string file = path("b.txt");
  test_support::write_file(file, "edited\n");
  auto state = std::make_shared<tools::FileState>();
  {
    // The lock ends with this block because snapshot_for_path takes the same mutex during the
    // rollback.
    std::lock_guard lock(state->mu);
    tools::snapshot_history(*state).record_snapshot(file, read, {}, true);
    // The edit snapshot is newer than the read, yet the rollback must go back to the read bytes.
    // note_written supplies the digest that shows "edited\n" to be the tools' own work.
    tools::snapshot_history(*state).record_edit_snapshot(file, "edited\n", {});
    tools::snapshot_history(*state).note_written(file, "edited\n");
  }
  const FileStateRollbackBaselines history(state);
  RollbackTarget t = target();
  t.baselines = &history;
  // The second candidate has no baseline and is passed over without an event.
  const std::vector<std::string> candidates{"b.txt", "never-read.txt"};
  auto restored = rollback_edited_files(t, candidates, sink);
  ASSERT_TRUE(restored) << restored.error().full();
  ASSERT_EQ(restored->size(), 1u);
  EXPECT_EQ((*restored)[0].to_tag, tools::snapshot_tag(read));
  EXPECT_EQ(test_support::read_file(file), read);
  // A history with nothing recorded yields no baseline, even though the file exists.
  EXPECT_FALSE(
      FileStateRollbackBaselines(std::make_shared<tools::FileState>()).snapshot_for_path(file));
}

// A path the user replaced by a link to another file of the agent's: the bytes read
// through the link are that file's, so that file is restored and the link stays.
TEST_F(RollbackTest, APathReplacedByALinkRestoresTheFileItNames) {
  // Only real.txt is recorded in the history. The lookup for link.txt has to arrive at that
  // baseline, whose own path then decides where the bytes are published.
  const std::string real = path("real.txt");
  test_support::write_file(real, "agent\n");
  auto state = std::make_shared<tools::FileState>();
  {
    std::lock_guard lock(state->mu);
    tools::snapshot_history(*state).record_snapshot(real, "read\n", {}, true);
    tools::snapshot_history(*state).note_written(real, "agent\n");
  }
  fs::create_symlink(real, path("link.txt"));
  const FileStateRollbackBaselines history(state);
  RollbackTarget t = target();
  t.baselines = &history;
  const std::vector<std::string> candidates{"link.txt"};
  auto restored = rollback_edited_files(t, candidates, sink);
  ASSERT_TRUE(restored) << restored.error().full();
  ASSERT_EQ(restored->size(), 1u);
  // A rename onto link.txt would have replaced the link itself, so this shows that the publish
  // went to its target.
  EXPECT_TRUE(fs::is_symlink(path("link.txt")));
  EXPECT_EQ(test_support::read_file(real), "read\n");
}

TEST_F(RollbackTest, RestoresBaselineBytesAndLogsCriticalEvent) {
  const std::string file = path("a.txt");
  test_support::write_file(file, "edited\n");
  // 0640 differs from the 0644 that a new file gets under the common umask 022, so the mode check
  // below cannot pass by chance.
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  baselines.map[file] = baseline("53FF", "one\r\ntwo\r\n", "edited\n");

  // Given relative to the working directory.
  const std::vector<std::string> candidates{"a.txt"};
  auto restored = rollback_edited_files(target(), candidates, sink);
  ASSERT_TRUE(restored) << restored.error().full();
  ASSERT_EQ(restored->size(), 1u);
  EXPECT_EQ(test_support::read_file(file), "one\r\ntwo\r\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(restores.load(), 1u);
  EXPECT_EQ(changes.load(), 1u);  // a later Read must not answer "unchanged"

  const auto events = sink.of<session::SignalRollbackEvent>(sink.critical_events);
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(events[0].files.size(), 1u);
  // The event carries the resolved absolute path, although the candidate was relative.
  EXPECT_EQ(events[0].files[0].get(), (nlohmann::json{{"path", file}, {"to_tag", "53FF"}}));
  EXPECT_EQ(sink.notices, std::vector<std::string>{
                              "Signal rollback: restored 1 file(s) to their last read snapshot"});
}

// The restore is a new file of this process: the user's file stays the user's, owner
// and group each, and a program of another user must not come back as a set-user-ID
// program of this one.
TEST_F(RollbackTest, ARestoredFileKeepsItsOwnerAndGroupButNotAnotherUsersSetIdBits) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user and group needs root";
  const std::string file = path("a.txt");
  test_support::write_file(file, "edited\n");
  // The order matters: changing the owner can clear the set-ID bits, so chmod has to follow chown.
  // Different numbers for user and group would expose a mix-up of the two.
  ASSERT_EQ(::chown(file.c_str(), 1000, 1001), 0);
  ASSERT_EQ(::chmod(file.c_str(), 06755), 0);
  baselines.map[file] = baseline("53FF", "one\n", "edited\n");
  const std::vector<std::string> candidates{file};
  auto restored = rollback_edited_files(target(), candidates, sink);
  ASSERT_TRUE(restored) << restored.error().full();
  ASSERT_EQ(restored->size(), 1u);
  EXPECT_EQ(test_support::read_file(file), "one\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask 07777 keeps the set-ID bits in view. restored_mode drops 04000 and 02000 from 06755,
  // since neither owner nor group is this process's, and 0755 remains.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, 1000u);
  EXPECT_EQ(st.st_gid, 1001u);
}

TEST_F(RollbackTest, KeepsFilesChangedSinceTheAgentLastWroteThem) {
  // The user edited a file after the agent's write; another file changed with no write
  // of the agent known at all; a third still holds what the agent wrote.
  test_support::write_file(path("user.txt"), "the user's edit\n");
  // The file has 16 bytes, the baseline 5 and the agent's write 17, so the size alone rules it out
  // and it is not read.
  baselines.map[path("user.txt")] = baseline("0001", "read\n", "the agent's edit\n");
  // The same length as the agent's write: only the bytes tell them apart.
  test_support::write_file(path("same.txt"), "the user's edit!\n");
  // Both texts are 17 bytes long, so the size check passes and the digest has to find the
  // difference.
  baselines.map[path("same.txt")] = baseline("0005", "read\n", "the agent's edit\n");
  test_support::write_file(path("foreign.txt"), "changed elsewhere\n");
  // Without a recorded digest there is no proof that the agent wrote the current bytes, so the
  // file is kept.
  baselines.map[path("foreign.txt")] = {.tag = "0002", .bytes = "read\n"};
  test_support::write_file(path("agent.txt"), "the agent's edit\n");
  baselines.map[path("agent.txt")] = baseline("0003", "read\n", "the agent's edit\n");
  // A file the agent wrote that has grown past any memory since (sparse here) is
  // kept without being read.
  test_support::write_file(path("grown.log"), "");
  // off_t{1} makes the shift 64 bits wide where off_t is, as shifting a 32-bit int by 42 is
  // undefined. The result is 4 TiB, neither the baseline's 0 bytes nor the 8 of "started\n".
  ASSERT_EQ(::truncate(path("grown.log").c_str(), off_t{1} << 42), 0);
  baselines.map[path("grown.log")] = baseline("0004", "", "started\n");

  const std::vector<std::string> candidates{path("user.txt"), path("same.txt"),
                                            path("foreign.txt"), path("agent.txt"),
                                            path("grown.log")};
  auto restored = rollback_edited_files(target(), candidates, sink);
  ASSERT_TRUE(restored) << restored.error().full();
  ASSERT_EQ(restored->size(), 1u);
  EXPECT_EQ((*restored)[0].path, path("agent.txt"));
  EXPECT_EQ(test_support::read_file(path("agent.txt")), "read\n");
  EXPECT_EQ(test_support::read_file(path("user.txt")), "the user's edit\n");
  EXPECT_EQ(test_support::read_file(path("same.txt")), "the user's edit!\n");
  EXPECT_EQ(test_support::read_file(path("foreign.txt")), "changed elsewhere\n");
  EXPECT_EQ(restores.load(), 1u);

  // The restore event sits in the same critical list, so it is filtered out by type. The kept
  // files are reported in candidate order, with the restored agent.txt left out.
  const auto kept = sink.of<session::SignalRollbackErrorEvent>(sink.critical_events);
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_EQ(kept[0].path, path("user.txt"));
  EXPECT_EQ(kept[0].error, "changed since the agent last wrote it; kept as it is");
  EXPECT_EQ(kept[1].path, path("same.txt"));
  EXPECT_EQ(kept[1].error, "changed since the agent last wrote it; kept as it is");
  EXPECT_EQ(kept[2].path, path("foreign.txt"));
  EXPECT_EQ(kept[3].path, path("grown.log"));
  // The notice about restored files comes before the one about kept files, and the latter names
  // its paths in candidate order.
  EXPECT_EQ(sink.notices,
            (std::vector<std::string>{
                "Signal rollback: restored 1 file(s) to their last read snapshot",
                "Signal rollback: kept 4 file(s) changed since the agent last wrote them: " +
                    path("user.txt") + ", " + path("same.txt") + ", " + path("foreign.txt") +
                    ", " + path("grown.log")}));
}

TEST_F(RollbackTest, SkipsWithoutEventWhenNothingToRestore) {
  const std::string same = path("same.txt");
  test_support::write_file(same, "\xEF\xBB\xBFx\r\ny\r\n");
  // The recorded write does not match the file, but its bytes equal the baseline's. That
  // comparison comes before the digest check, so the file counts as already restored and not as
  // changed.
  baselines.map[same] = baseline("0001", "\xEF\xBB\xBFx\r\ny\r\n", "other");
  // A file deleted since the edit is not brought back: the read reports it as not found and the
  // candidate is dropped.
  baselines.map[path("deleted.txt")] = baseline("0002", "gone\n", "edited\n");
  test_support::write_file(path("untracked.txt"), "z");

  const std::vector<std::string> candidates{same, path("deleted.txt"), path("untracked.txt")};
  auto restored = rollback_edited_files(target(), candidates, sink);
  ASSERT_TRUE(restored);
  EXPECT_TRUE(restored->empty());
  EXPECT_TRUE(sink.critical_events.empty());
  EXPECT_TRUE(sink.notices.empty());
  EXPECT_FALSE(fs::exists(path("deleted.txt")));
  EXPECT_EQ(changes.load(), 0u);
}

TEST_F(RollbackTest, PublishFailureIsReportedAndLaterFilesStillRestored) {
  test_support::write_file(path("a"), "bad a");
  test_support::write_file(path("b"), "bad b");
  baselines.map[path("a")] = baseline("AAAA", "good a", "bad a");
  baselines.map[path("b")] = baseline("BBBB", "good b", "bad b");
  // Publishing moves the new content into place with a rename. Failing the first one hits "a" and
  // leaves its old bytes whole, while the rename for "b" goes through.
  ops->fail_nth(FileOp::kRename, 1, EIO);

  const std::vector<std::string> candidates{path("a"), path("b")};
  auto restored = rollback_edited_files(target(), candidates, sink);
  ASSERT_TRUE(restored);
  ASSERT_EQ(restored->size(), 1u);
  EXPECT_EQ((*restored)[0].path, path("b"));
  EXPECT_EQ(test_support::read_file(path("a")), "bad a");
  EXPECT_EQ(test_support::read_file(path("b")), "good b");

  const auto errors = sink.of<session::SignalRollbackErrorEvent>(sink.critical_events);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].path, path("a"));
  EXPECT_FALSE(errors[0].error.empty());
  EXPECT_EQ(sink.of<session::SignalRollbackEvent>(sink.critical_events).size(), 1u);
}

TEST_F(RollbackTest, LatchedFaultRefusesEveryFile) {
  session::latch_persistence_fault(*latch, path("todos.json"), "sync failed");
  test_support::write_file(path("a"), "bad");
  baselines.map[path("a")] = baseline("AAAA", "good", "bad");
  const std::vector<std::string> candidates{path("a")};
  auto restored = rollback_edited_files(target(), candidates, sink);
  ASSERT_TRUE(restored);
  EXPECT_TRUE(restored->empty());
  const auto errors = sink.of<session::SignalRollbackErrorEvent>(sink.critical_events);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].error.find("session state persistence fault"), std::string::npos);
  EXPECT_EQ(test_support::read_file(path("a")), "bad");
}

TEST_F(RollbackTest, UnwritableCriticalEventFailsTheRollback) {
  test_support::write_file(path("a"), "bad");
  baselines.map[path("a")] = baseline("AAAA", "good", "bad");
  // "a" is published before the signal_rollback event is logged, so the failure comes after the
  // file was restored. The error is returned ahead of the notice, which is therefore never shown.
  sink.fail_critical = "event log closed";
  const std::vector<std::string> candidates{path("a")};
  auto restored = rollback_edited_files(target(), candidates, sink);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().message(), "event log closed");
  EXPECT_TRUE(sink.notices.empty());
}

}  // namespace
}  // namespace vesk::agent
