#include "core/tools/artifacts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "tests/support/failing_file_ops.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace vesk::tools {
namespace {

namespace fs = std::filesystem;
using test_support::FailingFileOps;
using test_support::FileOp;
using test_support::read_file;
using test_support::write_file;

std::string line(std::string_view id) {
  return write_artifact_record({.id = std::string(id),
                                .tool = "Bash",
                                .path = std::string(id) + ".txt",
                                .bytes = 3,
                                .created_at = "2026-01-01T00:00:00Z",
                                .description = "full tool output"}) +
         "\n";
}

class ArtifactsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    dir_ = root_ / "session" / "artifacts";
  }

  void write_index(std::string_view text) { write_file(dir_ / "index.jsonl", text); }

  test_support::TempDir tmp_{"vesk-artifacts"};
  fs::path root_, dir_;
  std::shared_ptr<FailingFileOps> ops_ = std::make_shared<FailingFileOps>();
};

TEST(ArtifactRecordTest, LineFormAndReading) {
  EXPECT_EQ(line("bash-0001"),
            R"({"id":"bash-0001","tool":"Bash","path":"bash-0001.txt","bytes":3,)"
            R"("created_at":"2026-01-01T00:00:00Z","description":"full tool output"})"
            "\n");
  auto positional =
      parse_artifact_record(R"(["grep-0002","Grep","grep-0002.txt",9,"","full tool output"])");
  ASSERT_TRUE(positional) << positional.error().full();
  EXPECT_EQ(positional->id, "grep-0002");
  EXPECT_EQ(positional->bytes, 9u);
  EXPECT_FALSE(parse_artifact_record(R"({"id":"a-1"})"));
  EXPECT_FALSE(parse_artifact_record(R"(["a-1","Bash","a-1.txt",1,""])"));
  EXPECT_FALSE(parse_artifact_record(
      R"({"id":"a-1","id":"a-2","tool":"","path":"","bytes":1,"created_at":"","description":""})"));
}

TEST(ArtifactRecordTest, NumberAtTheEndOfAnId) {
  const std::pair<const char*, std::optional<uint64_t>> cases[] = {
      {"bash-0012", 12},
      {"my-tool-7", 7},
      {"x-+5", 5},
      {"bash-", std::nullopt},
      {"bash", std::nullopt},
      {"bash-1a", std::nullopt},
      {"bash-18446744073709551615", UINT64_MAX},
      {"bash-18446744073709551616", std::nullopt},
      {"bash--1", 1},
      {"bash-+", std::nullopt},
      {"x-++5", std::nullopt},
  };
  for (const auto& [id, n] : cases) EXPECT_EQ(artifact_id_number(id), n) << id;
}

TEST_F(ArtifactsTest, FreshStoreCreatesDirectoryAndIndexAndStartsAtOne) {
  auto store = new_artifact_store(dir_);
  EXPECT_EQ(store->index_path, dir_ / "index.jsonl");
  ASSERT_TRUE(next_artifact_id(*store, *ops_));
  EXPECT_EQ(store->next_id.load(), 1u);
  EXPECT_EQ(read_file(dir_ / "index.jsonl"), "");
  struct stat st {};
  ASSERT_EQ(stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(ArtifactsTest, CounterContinuesFromTheHighestRecordedNumber) {
  write_index(line("grep-0007") + line("bash-0012") + "not json\n" + line("odd-") +
              line("weird-x9") + "\n   \n" + R"({"id":"bash-00)");
  auto store = new_artifact_store(dir_);
  ASSERT_TRUE(next_artifact_id(*store, *ops_));
  EXPECT_EQ(store->next_id.load(), 13u);
  // The torn last line was cut off before the scan.
  EXPECT_TRUE(read_file(dir_ / "index.jsonl").ends_with(line("weird-x9") + "\n   \n"));

  // Once set, the counter is not read again.
  store->next_id.store(40);
  ASSERT_TRUE(next_artifact_id(*store, *ops_));
  EXPECT_EQ(store->next_id.load(), 40u);
}

TEST_F(ArtifactsTest, ExhaustedCounterAndFileErrors) {
  write_index(line("bash-18446744073709551615"));
  auto store = new_artifact_store(dir_);
  auto r = next_artifact_id(*store, *ops_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "artifact id counter exhausted");
  EXPECT_EQ(store->next_id.load(), 0u);

  for (FileOp op : {FileOp::kCreateDirs, FileOp::kOpen, FileOp::kReadFile}) {
    ops_->reset();
    ops_->fail_always(op, EACCES);
    auto fresh = new_artifact_store(root_ / "other" / "artifacts");
    auto failed = next_artifact_id(*fresh, *ops_);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().os_error(), EACCES);
    EXPECT_EQ(fresh->next_id.load(), 0u);
  }
}

TEST_F(ArtifactsTest, ConcurrentInitialisationsAgree) {
  write_index(line("bash-0041"));
  auto store = new_artifact_store(dir_);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] { EXPECT_TRUE(next_artifact_id(*store, *ops_)); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(store->next_id.load(), 42u);
}

}  // namespace
}  // namespace vesk::tools
