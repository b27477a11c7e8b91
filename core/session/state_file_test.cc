/*
 * Drives the publish forms, the fault latch and the pool task against a real temporary directory
 * and judges them by what ends up on disk as well as by the status returned. In the fixture, calls
 * pass through a fault injector, then a recorder, then the real file operations, so a test can
 * make one step fail, count calls or compare the exact sequence. Tests with several cases reset
 * the injector before arming the next failure, because both its call counts and its armed failures
 * carry over otherwise. The latch tests build on the verified form: first which outcomes set it,
 * then that a set latch blocks later verified publishes, then that racing threads agree on one
 * fault.
 */
#include "core/session/state_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <future>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/async/blocking_pool.h"
#include "tests/support/failing_file_ops.h"
#include "tests/support/files.h"
#include "tests/support/results.h"
#include "tests/support/temp_dir.h"

namespace vesk::session {
namespace {

namespace fs = std::filesystem;
using test_support::FailingFileOps;
using test_support::FileOp;
using test_support::read_file;
using test_support::write_file;

// Forwards to the real file operations and writes down each call, so a test can
// see the exact sequence a publish runs and tamper with what a read returns.
class RecordingOps final : public base::FileOps {
 public:
  // One line per logged call, in call order. Each override appends before it forwards, so a call
  // that the real layer then rejects is on record too.
  std::vector<std::string> log;
  std::vector<std::string> opened;  // the path of each open, which may hold spaces
  // When set, it is asked first on each whole-file read: a value is returned as the file's content
  // without touching the disk, and nullopt falls through to the real read. The size limit is not
  // applied to a substituted value.
  std::function<std::optional<std::string>(const std::string&)> read_override;

  Result<int> open(const std::string& path, int flags, mode_t mode) override {
    log.push_back(fmt::format("open {} excl={} mode={:o}", path, (flags & O_EXCL) != 0, mode));
    opened.push_back(path);
    return real_->open(path, flags, mode);
  }
  Status write_all(int fd, std::string_view data) override {
    log.push_back(fmt::format("write {}", data));
    return real_->write_all(fd, data);
  }
  Status fsync(int fd) override {
    log.push_back("fsync");
    return real_->fsync(fd);
  }
  Status ftruncate(int fd, off_t size) override {
    log.push_back(fmt::format("ftruncate {}", size));
    return real_->ftruncate(fd, size);
  }
  Status close(int fd) override {
    log.push_back("close");
    return real_->close(fd);
  }
  Status rename(const std::string& from, const std::string& to) override {
    log.push_back(fmt::format("rename {} {}", from, to));
    return real_->rename(from, to);
  }
  Status link(const std::string& from, const std::string& to) override {
    log.push_back(fmt::format("link {} {}", from, to));
    return real_->link(from, to);
  }
  Status unlink(const std::string& path) override {
    log.push_back(fmt::format("unlink {}", path));
    return real_->unlink(path);
  }
  Result<std::string> read_file(const std::string& path, size_t max_bytes) override {
    log.push_back(fmt::format("read {}", path));
    if (read_override) {
      if (auto bytes = read_override(path)) return *bytes;
    }
    return real_->read_file(path, max_bytes);
  }
  // These four calls forward without a log line. The sequence test compares the exact number of
  // entries, so logging them here would change what it counts.
  Result<size_t> read(int fd, std::span<char> b) override { return real_->read(fd, b); }
  Result<size_t> pread(int fd, std::span<char> b, off_t o) override {
    return real_->pread(fd, b, o);
  }
  Result<struct stat> fstat(int fd) override { return real_->fstat(fd); }
  Result<struct stat> stat(const std::string& p) override { return real_->stat(p); }
  Status sync_dir(const std::string& dir) override {
    log.push_back(fmt::format("sync_dir {}", dir));
    return real_->sync_dir(dir);
  }
  Status create_dirs(const std::string& path, mode_t mode) override {
    log.push_back(fmt::format("create_dirs {} {:o}", path, mode));
    return real_->create_dirs(path, mode);
  }

 private:
  std::shared_ptr<base::FileOps> real_ = base::real_file_ops();
};

// Permission bits including setuid, setgid and sticky, without the file type. If stat fails, the
// expectation is recorded and the zeroed struct makes the result 0, so the caller's comparison
// still runs.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Names in `dir`, so a test can see that no temporary file is left behind.
std::vector<std::string> entries(const fs::path& dir) {
  // Hidden names are included, which matters because the publisher's temporaries start with a dot.
  // Directory iteration has no defined order, hence the sort before comparing.
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// Googletest builds a new fixture for each test, so the latch starts empty and the recorder's log
// starts blank every time.
class StateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    // The umask belongs to the whole process. Fixing it at 022 makes the mode expectations
    // independent of the environment, and TearDown puts the old value back even after a test has
    // changed it again or stopped at a fatal assertion.
    old_umask_ = ::umask(022);
  }
  void TearDown() override { ::umask(old_umask_); }

  test_support::TempDir tmp_{"vesk-state"};
  fs::path dir_;
  mode_t old_umask_ = 0;
  std::shared_ptr<RecordingOps> recorder_ = std::make_shared<RecordingOps>();
  // Built from recorder_, so it must stay declared after it: members are initialised in
  // declaration order.
  FailingFileOps ops_{recorder_};
  PersistenceFault latch_;
};

TEST_F(StateFileTest, WriteSequenceIsTempWriteFsyncRenameDirSync) {
  const fs::path target = dir_ / "state.json";
  write_file(target, "old");
  PublishOutcome out = publish_state_file_atomic(ops_, target, "new");
  ASSERT_EQ(out.kind, PublishOutcome::Kind::Published) << (out.error ? out.error->full() : "");
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"state.json"});

  const std::vector<std::string>& log = recorder_->log;
  // Fatal on a mismatch, because the lines below index the log directly.
  ASSERT_EQ(log.size(), 7u) << fmt::format("{}", fmt::join(log, "\n"));
  // The directories are requested even though the parent already exists; 700 is the default
  // dir_mode printed in octal.
  EXPECT_EQ(log[0], fmt::format("create_dirs {} 700", dir_.native()));
  // The sequence number at the end of the name depends on earlier publishes in this process, so
  // only the text before and after it is compared.
  const std::string prefix = fmt::format("open {}/.state.json.tmp-{}-", dir_.native(), ::getpid());
  ASSERT_TRUE(log[1].starts_with(prefix)) << log[1];
  EXPECT_TRUE(log[1].ends_with(" excl=true mode=666")) << log[1];
  ASSERT_EQ(recorder_->opened.size(), 1u);
  // Taken from the separate list, since a directory name with spaces would make the log line
  // impossible to split.
  const std::string temp = recorder_->opened[0];
  EXPECT_EQ(log[2], "write new");
  EXPECT_EQ(log[3], "fsync");
  EXPECT_EQ(log[4], fmt::format("rename {} {}", temp, target.native()));
  EXPECT_EQ(log[5], fmt::format("sync_dir {}", dir_.native()));
  // The descriptor stays open across the rename and the directory sync, and is closed last.
  EXPECT_EQ(log[6], "close");
}

TEST_F(StateFileTest, CreatesMissingParentsAsPrivateDirectories) {
  const fs::path target = dir_ / "a" / "b" / "stats.json";
  ASSERT_TRUE(publish_state_file(ops_, target, "{}\n", base::SecretMask()));
  EXPECT_EQ(read_file(target), "{}\n");
  EXPECT_EQ(mode_of(dir_ / "a"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "a" / "b"), 0700u);
  EXPECT_EQ(mode_of(target), 0644u);  // 0666 less the umask
}

TEST_F(StateFileTest, ExplicitBitsAreExactWhateverTheUmask) {
  ::umask(077);
  // With umask 077 a mode merely passed to open would come out as 0755 & ~077 = 0700. Reading back
  // 0755 shows that the mode is set explicitly after creation.
  const fs::path target = dir_ / "tree" / "run.sh";
  ASSERT_TRUE(verify_rollback_publish(ops_, target, "#!/bin/sh\n", 0755, latch_));
  EXPECT_EQ(mode_of(target), 0755u);
  // A restore into the user's tree recreates directories with ordinary bits.
  EXPECT_EQ(mode_of(dir_ / "tree"), 0700u);  // 0777 less umask 077
  ::umask(0);
  ASSERT_TRUE(verify_rollback_publish(ops_, dir_ / "tree2" / "x", "x", 0640, latch_));
  EXPECT_EQ(mode_of(dir_ / "tree2"), 0777u);
  EXPECT_EQ(mode_of(dir_ / "tree2" / "x"), 0640u);
}

// A name of NAME_MAX bytes leaves no room for the temporary name's suffix: the
// temporary name holds a shortened copy of it, cut between characters.
TEST_F(StateFileTest, ANameOfTheLongestLengthIsPublished) {
  // One single-byte letter followed by two-byte characters: 1 + 2 * 127 = 255 reaches an odd
  // NAME_MAX exactly, where two-byte characters alone would step from 254 to 256. It also puts
  // character boundaries at odd offsets, so a cut at an even byte count would split a character.
  std::string name = "a";
  while (name.size() < NAME_MAX) name += "\u00e9";
  ASSERT_EQ(name.size(), size_t{NAME_MAX});
  ASSERT_TRUE(verify_rollback_publish(ops_, dir_ / name, "restored", 0644, latch_));
  EXPECT_EQ(read_file(dir_ / name), "restored");
  // Exactly one entry means the temporary with the shortened name is gone as well.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(StateFileTest, BadTargetsFailBeforeTouchingTheDisk) {
  struct Case {
    fs::path target;
    std::string message;
  };
  const Case cases[] = {
      {"state.json", "state path has an empty parent: state.json"},
      {"/", "state path has no parent: /"},
      {"", "state path has no parent: "},
  };
  for (const Case& c : cases) {
    PublishOutcome out = publish_state_file_atomic(ops_, c.target, "x");
    ASSERT_EQ(out.kind, PublishOutcome::Kind::Failed);
    EXPECT_EQ(out.error->full(), c.message);
  }
  // The calls are counted over all three cases: the path is checked before any directory is
  // created or file opened.
  EXPECT_EQ(ops_.calls(FileOp::kCreateDirs), 0);
  EXPECT_EQ(ops_.calls(FileOp::kOpen), 0);

  // The first ends in a name that refers to a directory, the second holds a byte that never occurs
  // in UTF-8. Both have a parent, so they pass the two parent checks and fail on the name itself.
  const fs::path invalid[] = {dir_ / "..", dir_ / "bad\xff.json"};
  for (const fs::path& t : invalid) {
    PublishOutcome out = publish_state_file_atomic(ops_, t, "x");
    ASSERT_EQ(out.kind, PublishOutcome::Kind::Failed);
    EXPECT_TRUE(out.error->message().starts_with("invalid state path: ")) << out.error->full();
  }
  EXPECT_EQ(ops_.calls(FileOp::kOpen), 0);
}

TEST_F(StateFileTest, SixteenTakenTemporaryNamesFailTheOpen) {
  const fs::path target = dir_ / "todos.json";
  write_file(target, "old");
  // Learn the counter's position from one publish, then occupy the next 16 names.
  ASSERT_TRUE(publish_state_file(ops_, dir_ / "probe", "p", base::SecretMask()));
  ASSERT_FALSE(recorder_->opened.empty());
  const std::string& probe_open = recorder_->opened.front();
  // The number follows the last dash of the path. Searching from the end matters because the
  // directory name may contain dashes of its own.
  const uint64_t seq = std::stoull(probe_open.substr(probe_open.rfind('-') + 1));
  for (uint64_t n = seq + 1; n <= seq + 16; ++n) {
    write_file(dir_ / fmt::format(".todos.json.tmp-{}-{}", ::getpid(), n), "");
  }
  // Drops the open made for the probe from the count, so that the 16 expected below belong to one
  // publish.
  ops_.reset();
  PublishOutcome out = publish_state_file_atomic(ops_, target, "new");
  ASSERT_EQ(out.kind, PublishOutcome::Kind::Failed);
  // These collisions are real: the exclusive open meets the files created above. After 16 attempts
  // the publish gives up and returns the last EEXIST instead of looking further.
  EXPECT_EQ(out.error->os_error(), EEXIST);
  EXPECT_EQ(ops_.calls(FileOp::kOpen), 16);
  EXPECT_EQ(read_file(target), "old");
  // The 17th name is free: the next publish goes through.
  ASSERT_TRUE(publish_state_file(ops_, target, "new", base::SecretMask()));
  EXPECT_EQ(read_file(target), "new");
}

TEST_F(StateFileTest, FailuresBeforeTheRenameLeaveTargetAndNoTemporary) {
  struct Case {
    FileOp op;
    int err;
    // Handed to the injector along with the error. Only the write case uses it, so that the
    // failure comes after part of the data has gone out.
    size_t partial;
  };
  const Case cases[] = {
      {FileOp::kOpen, EACCES, 0}, {FileOp::kWriteAll, ENOSPC, 2},  // a torn write
      {FileOp::kFsync, EIO, 0},   {FileOp::kRename, EXDEV, 0},    {FileOp::kCreateDirs, EROFS, 0},
  };
  const fs::path target = dir_ / "plan.md";
  for (const Case& c : cases) {
    write_file(target, "old");
    ops_.reset();
    ops_.fail_from(c.op, 1, c.err, c.partial);
    PublishOutcome out = publish_state_file_atomic(ops_, target, "new content");
    ASSERT_EQ(out.kind, PublishOutcome::Kind::Failed);
    EXPECT_EQ(out.error->os_error(), c.err);
    EXPECT_EQ(read_file(target), "old");
    // Covers the torn write too: a temporary that already holds some bytes is removed just like an
    // empty one.
    EXPECT_EQ(entries(dir_), std::vector<std::string>{"plan.md"});
    // The plain form hands the same error on; the verified one does too, unlatched.
    ops_.reset();
    ops_.fail_always(c.op, c.err);
    Status plain = publish_state_file(ops_, target, "new content", base::SecretMask());
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().os_error(), c.err);
    // latch_ is shared by all the cases, so a fault latched by one of them would make the later
    // ones return the fault error in place of their own errno.
    Status verified = publish_state_file_verified(ops_, target, "new content", latch_, base::SecretMask());
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().os_error(), c.err);
    EXPECT_EQ(read_persistence_fault(latch_), std::nullopt);
    EXPECT_EQ(read_file(target), "old");
  }
}

TEST_F(StateFileTest, DirectorySyncFailureMeansPublishedUnsynced) {
  const fs::path target = dir_ / "session.json";
  ops_.fail_always(FileOp::kSyncDir, EIO);
  PublishOutcome out = publish_state_file_atomic(ops_, target, "v1");
  ASSERT_EQ(out.kind, PublishOutcome::Kind::PublishedUnsynced);
  EXPECT_EQ(out.error->os_error(), EIO);
  EXPECT_EQ(read_file(target), "v1");

  // The plain form reports it, and says the new content is already in place.
  Status st = publish_state_file(ops_, target, "v2", base::SecretMask());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "content was published but the directory sync failed; do not retry from the "
            "previous state");
  // Two links: the message about published content, then the sync error as its cause. os_error()
  // finds EIO through the chain.
  ASSERT_EQ(st.error().chain().size(), 2u);
  EXPECT_EQ(st.error().os_error(), EIO);
  // The status is a failure, yet the new content is in place. A caller must not take an error here
  // to mean that the old file is still there.
  EXPECT_EQ(read_file(target), "v2");
}

TEST_F(StateFileTest, DirectoriesThatCannotBeSyncedCountAsSynced) {
  // Some file systems cannot sync a directory and answer with one of these. Treating them as
  // failures would make every publish there end as PublishedUnsynced.
  for (int err : {EINVAL, EOPNOTSUPP}) {
    ops_.reset();
    ops_.fail_always(FileOp::kSyncDir, err);
    PublishOutcome out = publish_state_file_atomic(ops_, dir_ / "s", "x");
    EXPECT_EQ(out.kind, PublishOutcome::Kind::Published) << err;
  }
}

TEST_F(StateFileTest, PublishStateTextEndsWithOneNewline) {
  ASSERT_TRUE(publish_state_text(ops_, dir_ / "stats.json", "{\"a\":1}", base::SecretMask()));
  EXPECT_EQ(read_file(dir_ / "stats.json"), "{\"a\":1}\n");
}

// A named pipe put in place of a published file (by a command, say) is synced without
// waiting for a writer to come: the sync fails at once.
// Each form that writes the session's state files masks the key it is handed, as plain
// text and inside a JSON string that escapes it.
TEST_F(StateFileTest, EveryStateFileWriterMasksTheKeyItIsHanded) {
  // The quote makes the key's JSON form differ from its plain form: inside a JSON string it is
  // written with a backslash before the quote. A mask that looked only for the raw bytes would
  // miss the second copy.
  const std::string key = "sk-state\"0123456789";
  const base::SecretMask secrets({key});
  const std::string text = "plain " + key + " " + nlohmann::json(key).dump();
  // The quotes around the second mask are the JSON string's own delimiters, not part of the key,
  // so they survive and the document stays valid JSON.
  const std::string masked = "plain [redacted] \"[redacted]\"";
  struct Writer {
    std::string name;
    std::function<Status(const fs::path&)> write;
    std::string_view end;  // what the form puts after the text
  };
  const std::vector<Writer> writers = {
      {"publish_state_file",
       [&](const fs::path& p) { return publish_state_file(ops_, p, text, secrets); }, ""},
      {"publish_state_text",
       [&](const fs::path& p) { return publish_state_text(ops_, p, text, secrets); }, "\n"},
      {"publish_state_text_unsynced",
       [&](const fs::path& p) { return publish_state_text_unsynced(ops_, p, text, secrets); },
       "\n"},
      {"publish_state_file_verified",
       [&](const fs::path& p) {
         return publish_state_file_verified(ops_, p, text, latch_, secrets);
       },
       ""},
  };
  for (const Writer& w : writers) {
    SCOPED_TRACE(w.name);
    // Each form gets a file of its own, so content left by one writer cannot pass for the output
    // of the next.
    const fs::path target = dir_ / (w.name + ".json");
    ASSERT_TRUE(w.write(target));
    EXPECT_EQ(read_file(target), masked + std::string(w.end));
  }
}

TEST_F(StateFileTest, ANamedPipeInPlaceOfTheFileIsNotWaitedOn) {
  const fs::path target = dir_ / "stats.json";
  ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
  // On a thread of its own, so that a wait fails the test instead of holding it: after
  // the deadline (far beyond any delay of a loaded machine) a writer lets it go.
  auto synced = std::async(std::launch::async, [&] { return sync_state_file(ops_, target); });
  const bool in_time = synced.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!in_time) {
    // Opening a pipe for writing with O_NONBLOCK fails at once when nobody has it open for
    // reading, so this release step cannot hang itself. If the sync is stuck in its open, the
    // arrival of a writer lets it continue.
    const int writer = ::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
  }
  // Collected before the assertion, so the worker has finished using ops_ whichever way the test
  // ends.
  const Status st = synced.get();
  ASSERT_TRUE(in_time) << "the sync waited on the named pipe";
  EXPECT_FALSE(st);
}

TEST_F(StateFileTest, PublishStateTextTaskRunsOnThePool) {
  async::BlockingPool pool(1, "test-pool");
  auto rx = publish_state_text_task(pool, base::real_file_ops(), dir_ / "s" / "session.json", "{}",
                                    base::SecretMask());
  // Two layers of result: an empty optional means that the pool refused the job, while the Status
  // inside says whether the publish itself worked.
  std::optional<Status> st = rx.recv();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(*st);
  EXPECT_EQ(read_file(dir_ / "s" / "session.json"), "{}\n");
}

TEST_F(StateFileTest, AFailedPublishNamesItsTargetNotTheTemporary) {
  const fs::path target = dir_ / "stats.json";
  write_file(target, "old");
  // The four steps that work on the temporary file, where an error could easily carry its name
  // instead of the target's.
  for (FileOp op : {FileOp::kOpen, FileOp::kWriteAll, FileOp::kFsync, FileOp::kRename}) {
    SCOPED_TRACE(static_cast<int>(op));
    ops_.reset();
    ops_.fail_nth(op, 1, ENOSPC);
    Status st = publish_state_file(ops_, target, "new", base::SecretMask());
    ASSERT_FALSE(st);
    // The whole text is compared, so neither the temporary's name nor an extra link in the chain
    // can slip in.
    EXPECT_EQ(st.error().full(), "failed to write " + target.native() + ": " + std::strerror(ENOSPC));
    EXPECT_EQ(st.error().os_error(), ENOSPC);
    EXPECT_EQ(read_file(target), "old");
  }
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"stats.json"});
}

TEST_F(StateFileTest, VerifiedPublishRecoversWhenReadBackMatchesAndResyncWorks) {
  // Only the first directory sync fails. The publish then reads the target back, finds equal bytes
  // and syncs again, which gives the one read and two syncs counted below.
  ops_.fail_nth(FileOp::kSyncDir, 1, EIO);
  ASSERT_TRUE(publish_state_file_verified(ops_, dir_ / "todos.json", "[]\n", latch_, base::SecretMask()));
  EXPECT_EQ(read_file(dir_ / "todos.json"), "[]\n");
  EXPECT_EQ(ops_.calls(FileOp::kReadFile), 1);
  EXPECT_EQ(ops_.calls(FileOp::kSyncDir), 2);
  EXPECT_EQ(read_persistence_fault(latch_), std::nullopt);
  EXPECT_TRUE(check_persistence_fault(latch_));
}

TEST_F(StateFileTest, VerifiedPublishLatchesWhenDurabilityIsUnproven) {
  const fs::path target = dir_ / "context-state.json";
  // The injector's exact wording for a failed directory sync. The latched messages embed it, so it
  // is built once here and reused in each expected text.
  const std::string sync_error =
      fmt::format("failed to sync directory {} (injected): {}", dir_.native(), std::strerror(EIO));
  struct Case {
    const char* name;
    std::function<void(FailingFileOps&, RecordingOps&)> arrange;
    std::string message;
  };
  const Case cases[] = {
      {"read-back fails",
       [](FailingFileOps& o, RecordingOps&) {
         o.fail_always(FileOp::kSyncDir, EIO);
         o.fail_always(FileOp::kReadFile, EACCES);
       },
       // The read error keeps its reason: "failed to read" alone would not say why.
       fmt::format("cannot verify published content: failed to read {} (injected): {}; "
                   "original failure: {}",
                   target.native(), std::strerror(EACCES), sync_error)},
      {"read-back differs",
       [](FailingFileOps& o, RecordingOps& r) {
         o.fail_always(FileOp::kSyncDir, EIO);
         // The disk holds the right bytes, but the read-back reports others, as if another writer
         // had replaced the file between the rename and the check.
         r.read_override = [](const std::string&) { return std::string("someone else's"); };
       },
       fmt::format("published content does not match the expected snapshot: {}", sync_error)},
      {"re-sync fails",
       [](FailingFileOps& o, RecordingOps&) { o.fail_always(FileOp::kSyncDir, EIO); },
       fmt::format("published content verified but re-sync failed: {}; original failure: {}",
                   sync_error, sync_error)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A latch of its own for each case, because a set latch is never cleared and would refuse the
    // next case before it started.
    PersistenceFault latch;
    ops_.reset();
    // The override lives in the recorder, so resetting the injector does not remove it.
    recorder_->read_override = nullptr;
    c.arrange(ops_, *recorder_);
    Status st = publish_state_file_verified(ops_, target, "{\n}", latch, base::SecretMask());
    ASSERT_FALSE(st);
    const std::string fault = fmt::format(
        "session state persistence fault at {}: {}; restart the session before continuing",
        target.native(), c.message);
    EXPECT_EQ(st.error().full(), fault);
    EXPECT_EQ(read_persistence_fault(latch), (PersistenceFaultInfo{target, c.message}));

    // Every later state change refuses, whatever path it concerns, without writing.
    ops_.reset();
    recorder_->read_override = nullptr;
    Status next = publish_state_file_verified(ops_, dir_ / "todos.json", "[]", latch, base::SecretMask());
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().full(), fault);
    // With the injected failures gone, only the latch can cause this refusal, and it comes before
    // any temporary is opened.
    EXPECT_EQ(ops_.calls(FileOp::kOpen), 0);
    EXPECT_FALSE(fs::exists(dir_ / "todos.json"));
    ASSERT_FALSE(check_persistence_fault(latch));
    EXPECT_EQ(test_support::error_of(check_persistence_fault(latch)).full(), fault);
    // The plain form does not look at the latch.
    EXPECT_TRUE(publish_state_file(ops_, dir_ / "stats.json", "{}", base::SecretMask()));
  }
}

TEST(PersistenceFaultLatch, FirstFaultWinsAcrossPathsAndThreads) {
  PersistenceFaultLatch latch = new_persistence_fault_latch();
  EXPECT_TRUE(check_persistence_fault(*latch));
  std::vector<std::thread> threads;
  // Sized before the threads start, so each one writes to its own element and no lock or
  // reallocation is involved.
  std::vector<std::string> returned(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      returned[i] =
          latch_persistence_fault(*latch, fmt::format("/s/f{}", i), fmt::format("m{}", i)).full();
    });
  }
  for (auto& t : threads) t.join();
  const std::optional<PersistenceFaultInfo> info = read_persistence_fault(*latch);
  ASSERT_TRUE(info);
  // Which thread wins is not fixed, so the expected text is built from whatever pair was latched.
  // All eight calls must return that pair, including the seven whose own message was dropped.
  const std::string expected = persistence_fault_error(info->path, info->message).full();
  for (const std::string& r : returned) EXPECT_EQ(r, expected);

  // A later latch keeps the first pair and drops its own message.
  EXPECT_EQ(latch_persistence_fault(*latch, "/other", "later").full(), expected);
  EXPECT_EQ(read_persistence_fault(*latch), info);
  // A path may hold bytes that are not UTF-8. The message replaces the stray 0xff with U+FFFD (ef
  // bf bd), so the error text stays valid UTF-8.
  EXPECT_EQ(persistence_fault_error("/p/\xff", "m").message(),
            "session state persistence fault at /p/\xef\xbf\xbd: m; restart the session before "
            "continuing");
}

}  // namespace
}  // namespace vesk::session
