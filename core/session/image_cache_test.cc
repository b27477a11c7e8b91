#include "core/session/image_cache.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/failing_file_ops.h"
#include "tests/support/files.h"
#include "tests/support/forwarding_file_ops.h"
#include "tests/support/temp_dir.h"

namespace vesk::session {
namespace {

namespace fs = std::filesystem;
using test_support::FailingFileOps;
using test_support::FileOp;
using test_support::write_file;

constexpr std::string_view kEmptyDigest =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

class ImageStoreTest : public ::testing::Test {
 protected:
  test_support::TempDir tmp_{"vesk-images"};
  std::string home_ = tmp_.path().string();
};

TEST(ImageObjectId, FormAndPath) {
  EXPECT_EQ(image_object_id(""), "sha256:" + std::string(kEmptyDigest));
  EXPECT_TRUE(is_valid_image_object_id(image_object_id("x")));
  const std::string bad_ids[] = {
      "sha256:" + std::string(64, 'A'),  // uppercase
      "sha256:" + std::string(63, 'a'),  // too short
      "sha256:" + std::string(65, 'a'),  // too long
      "sha256:" + std::string(63, 'a') + "g", "sha512:" + std::string(64, 'a'), "",
  };
  for (const std::string& id : bad_ids) EXPECT_FALSE(is_valid_image_object_id(id)) << id;
  EXPECT_EQ(image_object_path("/o", "sha256:" + std::string(kEmptyDigest)),
            "/o/e3/" + std::string(kEmptyDigest));
}

TEST(ImageStoreDirs, JoinedUnderTheHomeLikeTheSessionPaths) {
  // An empty home is the working directory (as for the session directories), never "/".
  EXPECT_EQ(ImageStore("").objects_dir(), ".vesk/cache/images/v1/objects");
  EXPECT_EQ(ImageStore("").tmp_dir(), ".vesk/cache/images/v1/tmp");
  EXPECT_EQ(ImageStore("/h/").objects_dir(), "/h/.vesk/cache/images/v1/objects");
  EXPECT_EQ(ImageStore("/h").tmp_dir(), "/h/.vesk/cache/images/v1/tmp");
}

// The cache lies where sandboxed commands may write: a link one put in place of any of
// its directories is refused, and nothing is made or written where it leads.
TEST_F(ImageStoreTest, ALinkInPlaceOfACacheDirectoryIsRefused) {
  const std::string bytes = "picture";
  const std::string bucket = std::string(image_object_id(bytes).substr(7, 2));
  const std::string places[] = {"cache/images/v1", "cache/images/v1/objects",
                                "cache/images/v1/tmp", "cache/images/v1/objects/" + bucket};
  for (const std::string& place : places) {
    SCOPED_TRACE(place);
    test_support::TempDir tmp{"vesk-images-link"};
    const fs::path home = tmp.path() / "home", outside = tmp.path() / "outside";
    const fs::path link = home / ".vesk" / place;
    fs::create_directories(link.parent_path());
    fs::create_directories(outside);
    fs::create_directory_symlink(outside, link);
    ImageStore store(home);
    auto stored = store_image_object(store, bytes);
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().message(), "the image cache's directory " + link.string() +
                                            " is a link; no image is stored through a link");
    EXPECT_TRUE(fs::is_empty(outside));
  }
}

// Swaps the temporary directory for a link to `outside` when the store creates its
// temporary file: after the directory was held, before the file is made in it. Whether
// the create made anything where the link leads is seen at once (the store removes its
// temporary file later).
class SwapAtCreate final : public test_support::ForwardingFileOps {
 public:
  SwapAtCreate(fs::path tmp_dir, fs::path outside)
      : tmp_dir_(std::move(tmp_dir)), outside_(std::move(outside)) {}
  Result<int> open(const std::string& path, int flags, mode_t mode) override {
    if ((flags & O_CREAT) == 0 || swapped_) return ForwardingFileOps::open(path, flags, mode);
    swapped_ = true;
    fs::rename(tmp_dir_, tmp_dir_.string() + "-held");
    fs::create_directory_symlink(outside_, tmp_dir_);
    Result<int> created = ForwardingFileOps::open(path, flags, mode);
    made_outside_ = !fs::is_empty(outside_);
    return created;
  }
  bool swapped_ = false;
  bool made_outside_ = false;

 private:
  fs::path tmp_dir_, outside_;
};

// A link swapped in for the temporary directory once it was held leads nowhere: the
// temporary file is made in the directory held, and the object is stored.
TEST_F(ImageStoreTest, ATemporaryDirectorySwappedForALinkAfterItsHoldLeadsNowhere) {
  const fs::path outside = tmp_.path() / "outside";
  fs::create_directories(outside);
  ImageStore plain(home_);
  auto ops = std::make_shared<SwapAtCreate>(plain.tmp_dir(), outside);
  ImageStore store(home_, ops);
  const std::string bytes = "swapped picture";
  auto id = store_image_object(store, bytes);
  ASSERT_TRUE(ops->swapped_);
  ASSERT_TRUE(id) << id.error().full();
  EXPECT_FALSE(ops->made_outside_);
  EXPECT_TRUE(fs::is_empty(outside));
  auto read = open_image_object(store, *id, bytes.size());
  ASSERT_TRUE(read) << read.error().full();
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(**read, bytes);
}

TEST_F(ImageStoreTest, StoresOnceAndReadsBackVerified) {
  ImageStore store(home_);
  EXPECT_FALSE(fs::exists(home_ + "/.vesk"));  // creating the store touches nothing

  auto empty = store_image_object(store, "");
  ASSERT_TRUE(empty) << empty.error().full();
  const std::string empty_path = store.objects_dir() + "/e3/" + std::string(kEmptyDigest);
  EXPECT_EQ(fs::file_size(empty_path), 0u);

  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(1000, '\0');
  auto ops = std::make_shared<FailingFileOps>();
  ImageStore counted(home_, ops);
  auto id = store_image_object(counted, png);
  ASSERT_TRUE(id) << id.error().full();
  EXPECT_EQ(*id, image_object_id(png));
  EXPECT_EQ(ops->calls(FileOp::kLink), 1);
  const int writes = ops->calls(FileOp::kWriteAll);
  // The second store verifies the object (reading it through the same operations) and
  // writes nothing.
  auto again = store_image_object(counted, png);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *id);
  EXPECT_EQ(ops->calls(FileOp::kLink), 1);
  EXPECT_EQ(ops->calls(FileOp::kWriteAll), writes);
  EXPECT_GE(ops->calls(FileOp::kRead), 1);

  // A read that fails is the read error, naming the object's file.
  ops->fail_nth(FileOp::kRead, ops->calls(FileOp::kRead) + 1, EIO);
  auto unreadable = open_image_object(counted, *id, png.size());
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(
      unreadable.error().message(),
      "failed to read " + image_object_path(store.objects_dir(), *id) + ": Input/output error");

  // Directories are private; temporary files are gone.
  for (const std::string& dir :
       {store.objects_dir(), store.tmp_dir(),
        fs::path(image_object_path(store.objects_dir(), *id)).parent_path().string()}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
  EXPECT_TRUE(fs::is_empty(store.tmp_dir()));

  auto read = open_image_object(store, *id, png.size());  // exactly at the limit
  ASSERT_TRUE(read) << read.error().full();
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(**read, png);

  auto too_big = open_image_object(store, *id, png.size() - 1);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message(), "image object " + *id + " exceeds the " +
                                           std::to_string(png.size() - 1) + " byte limit");

  auto never = open_image_object(store, image_object_id("never stored"), 1 << 20);
  ASSERT_TRUE(never);
  EXPECT_FALSE(never->has_value());

  auto invalid = open_image_object(store, "sha256:" + std::string(64, 'A'), 1 << 20);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "invalid image object id: sha256:" + std::string(64, 'A'));
}

TEST_F(ImageStoreTest, CorruptObjectsAreRefused) {
  ImageStore store(home_);
  const std::string bytes(300, 'q');
  auto id = store_image_object(store, bytes);
  ASSERT_TRUE(id);
  const std::string path = image_object_path(store.objects_dir(), *id);

  struct Case {
    const char* name;
    std::string content;
    uint64_t limit;
    std::string store_error;
    std::string open_error;
  };
  const Case cases[] = {
      {"truncated", bytes.substr(0, 100), 1000,
       "image object " + *id + " exists with mismatched length (corruption)",
       "image object " + *id + " failed integrity verification"},
      {"truncated, small limit", bytes.substr(0, 100), 50,
       "image object " + *id + " exists with mismatched length (corruption)",
       "image object " + *id + " exceeds the 50 byte limit"},
      {"same length, other bytes", std::string(300, 'r'), 1000,
       "image object " + *id + " exists with mismatched content (corruption)",
       "image object " + *id + " failed integrity verification"},
  };
  for (const Case& c : cases) {
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add);
    write_file(path, c.content);
    auto stored = store_image_object(store, bytes);
    ASSERT_FALSE(stored) << c.name;
    EXPECT_EQ(stored.error().message(), c.store_error) << c.name;
    EXPECT_EQ(stored.error().kind(), ErrorKind::Corruption) << c.name;
    auto opened = open_image_object(store, *id, c.limit);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().message(), c.open_error) << c.name;
  }

  // A directory in place of the object.
  fs::remove(path);
  fs::create_directory(path);
  auto stored = store_image_object(store, bytes);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().message(),
            "image object " + *id + " exists but is not a regular file (corruption)");
  auto opened = open_image_object(store, *id, 1000);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "image object " + *id + " is not a regular file");
}

TEST_F(ImageStoreTest, SymlinkAtObjectPathIsNeverFollowed) {
  ImageStore store(home_);
  const std::string bytes = "real image bytes";
  auto id = store_image_object(store, bytes);
  ASSERT_TRUE(id);
  const std::string path = image_object_path(store.objects_dir(), *id);
  // A link to a file with exactly the right content is still refused.
  const std::string target = home_ + "/elsewhere";
  write_file(target, bytes);
  fs::remove(path);
  fs::create_symlink(target, path);

  auto opened = open_image_object(store, *id, 1 << 20);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().os_error(), ELOOP);

  auto stored = store_image_object(store, bytes);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().message(),
            "open existing image object " + path + ": Too many levels of symbolic links");
  EXPECT_EQ(stored.error().os_error(), ELOOP);
}

TEST_F(ImageStoreTest, FifoAtObjectPathIsRefusedWithoutBlocking) {
  ImageStore store(home_);
  const std::string bytes = "fifo image bytes";
  auto id = store_image_object(store, bytes);
  ASSERT_TRUE(id);
  const std::string path = image_object_path(store.objects_dir(), *id);
  fs::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);

  // Run in a thread so that a read that waits for a writer fails the test instead of
  // hanging it: after the deadline a writer is opened to release the reader.
  auto refused_in_time = [&](auto call) {
    std::packaged_task<void()> task(call);
    auto done = task.get_future();
    std::thread runner(std::move(task));
    const bool in_time = done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!in_time) {
      const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
    }
    runner.join();
    return in_time;
  };
  EXPECT_TRUE(refused_in_time([&] {
    auto opened = open_image_object(store, *id, 1 << 20);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), "image object " + *id + " is not a regular file");
  }));
  EXPECT_TRUE(refused_in_time([&] {
    auto stored = store_image_object(store, bytes);
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().message(),
              "image object " + *id + " exists but is not a regular file (corruption)");
  }));
}

TEST_F(ImageStoreTest, DirectorySyncFailures) {
  // fsync calls of a store: the temporary file, the bucket, the objects directory.
  auto ops = std::make_shared<FailingFileOps>();
  ImageStore store(home_, ops);
  for (int err : {EINVAL, EOPNOTSUPP}) {
    ops->reset();
    ops->fail_from(FileOp::kFsync, 2, err);
    auto id = store_image_object(store, "no dir sync " + std::to_string(err));
    EXPECT_TRUE(id) << id.error().full();
  }

  ops->reset();
  ops->fail_nth(FileOp::kFsync, 3, EIO);
  const std::string bytes = "durability unknown";
  auto failed = store_image_object(store, bytes);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "failed to sync directory " + store.objects_dir() +
                " (image object may be published but its durability is unconfirmed): "
                "Input/output error");
  EXPECT_EQ(failed.error().os_error(), EIO);
  // The object was published; a later store verifies it.
  ops->reset();
  auto again = store_image_object(store, bytes);
  ASSERT_TRUE(again) << again.error().full();
  EXPECT_EQ(ops->calls(FileOp::kLink), 0);

  // The bucket directory cannot even be opened for its sync (opens of a store: the
  // temporary file, the bucket, the objects directory).
  ops->reset();
  ops->fail_nth(FileOp::kOpen, 2, EACCES);
  const std::string other = "bucket not openable";
  auto unopened = store_image_object(store, other);
  ASSERT_FALSE(unopened);
  const std::string bucket =
      fs::path(image_object_path(store.objects_dir(), image_object_id(other))).parent_path();
  EXPECT_EQ(unopened.error().message(),
            "failed to open directory " + bucket +
                " for sync (image object may be published but its durability is unconfirmed): "
                "Permission denied");
  EXPECT_EQ(unopened.error().os_error(), EACCES);
}

TEST_F(ImageStoreTest, FailedWriteLeavesNoObjectAndNoTemporaryFile) {
  auto ops = std::make_shared<FailingFileOps>();
  ImageStore store(home_, ops);
  for (FileOp op : {FileOp::kWriteAll, FileOp::kFsync, FileOp::kLink}) {
    ops->reset();
    ops->fail_nth(op, 1, ENOSPC, 3);
    const std::string bytes = "bytes " + std::to_string(static_cast<int>(op));
    auto id = store_image_object(store, bytes);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().os_error(), ENOSPC);
    EXPECT_FALSE(fs::exists(image_object_path(store.objects_dir(), image_object_id(bytes))));
    EXPECT_TRUE(fs::is_empty(store.tmp_dir()));
  }
}

TEST_F(ImageStoreTest, ConcurrentStoresOfTheSameContentAgree) {
  // Two stores on one home stand for two processes: their locks do not exclude each
  // other, so a loser of the race verifies the winner's object.
  ImageStore first(home_);
  ImageStore second(home_);
  const std::string bytes(64 * 1024, 'z');
  std::vector<std::thread> threads;
  std::vector<Result<std::string>> ids(8, fail("not run"));
  for (size_t i = 0; i < ids.size(); ++i) {
    threads.emplace_back(
        [&, i] { ids[i] = store_image_object(i % 2 == 0 ? first : second, bytes); });
  }
  for (auto& t : threads) t.join();
  for (const auto& id : ids) {
    ASSERT_TRUE(id) << id.error().full();
    EXPECT_EQ(*id, image_object_id(bytes));
  }
  EXPECT_TRUE(fs::is_empty(first.tmp_dir()));
  auto read = open_image_object(second, *ids[0], bytes.size());
  ASSERT_TRUE(read && read->has_value());
  EXPECT_EQ(**read, bytes);
}

}  // namespace
}  // namespace vesk::session
