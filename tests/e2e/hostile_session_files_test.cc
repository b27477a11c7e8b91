// Session files that are damaged or planted: a sparse file of terabytes or a FIFO in
// place of one of the session's files. Resuming and listing end promptly with a clear
// error naming the file, or go on without it, and never crash on memory. (A journal of
// terabytes is read up to its longest line, a quarter of a gigabyte, before it is
// refused: that costs seconds of work, which the journal's own tests and the benchmark of
// such a resume measure, not this one.)
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/run_program.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using test_support::run_program;
using test_support::vesk_binary;
using testing::Reply;
using testing::ScriptedServer;

class HostileSessionFilesTest : public ::testing::Test {
 protected:
  HostileSessionFilesTest() { fs::create_directories(work_); }

  test_support::ProgramResult run(std::vector<std::string> args) {
    args.insert(args.begin(), vesk_binary());
    return run_program(args,
                       {{"VESK_HOME", home_.path().string()},
                        {"DEEPSEEK_API_KEY", "test-key"},
                        {"DEEPSEEK_BASE_URL", server_.base_url()}},
                       "", work_);
  }

  // The one session directory the first run made.
  fs::path session_dir() const {
    for (const auto& e : fs::recursive_directory_iterator(home_.path() / ".vesk")) {
      if (e.path().filename() == "session.json") return e.path().parent_path();
    }
    return {};
  }

  test_support::TempDir home_{"vesk-e2e-hostile"};
  fs::path work_ = home_.path() / "work";
  ScriptedServer server_;
};

// Replaces `path` with a sparse file of `size` bytes (nothing on disk, all NUL bytes).
void plant_sparse_file(const fs::path& path, off_t size) {
  fs::remove(path);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::ftruncate(fd, size), 0) << path;
  ::close(fd);
}

constexpr off_t kTerabytes = off_t{8} << 40;
constexpr off_t kMegabyte = off_t{1} << 20;

TEST_F(HostileSessionFilesTest, ResumeAndListingEndWithAClearErrorOrGoOn) {
  server_.set_fallback([](const testing::RecordedRequest&) { return Reply::answer("ok"); });
  struct Case {
    std::string file;
    off_t sparse_bytes;  // 0: a FIFO
    // Whether the resumed run may go on (the file is only checked, or rebuilt from
    // another: summary.txt from context-state.json; a journal's torn last line is cut
    // off); else it must fail with an error naming the file.
    bool may_go_on;
  };
  const std::vector<Case> cases = {
      {"conversation.jsonl", 0, false},          {"conversation.jsonl", kMegabyte, true},
      {"stats.json", kTerabytes, false},         {"summary.txt", kTerabytes, true},
      {"todos.json", kTerabytes, false},         {"context-state.json", kTerabytes, false},
      {"session.json", kTerabytes, false},       {"usage.jsonl", kMegabyte, true},
      {"usage.jsonl", 0, true},                  {"artifacts/index.jsonl", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + (c.sparse_bytes == 0 ? " (FIFO)" : " of " + std::to_string(c.sparse_bytes)));
    fs::remove_all(home_.path() / ".vesk");
    ASSERT_EQ(run({"first question"}).status, 0);
    const fs::path dir = session_dir();
    ASSERT_FALSE(dir.empty());
    const fs::path planted = dir / c.file;
    if (c.sparse_bytes == 0) {
      fs::remove(planted);
      ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0);
    } else {
      plant_sparse_file(planted, c.sparse_bytes);
    }

    auto resumed = run({"--continue", "second question"});
    EXPECT_EQ(resumed.err.find("bad_alloc"), std::string::npos) << resumed.err;
    // Nothing waits on the file: a wait would end only at a deadline, which says so.
    EXPECT_EQ(resumed.err.find("timed out"), std::string::npos) << resumed.err;
    EXPECT_TRUE(resumed.status == 0 || resumed.status == 1) << resumed.status << resumed.err;
    if (!c.may_go_on) {
      EXPECT_EQ(resumed.status, 1) << resumed.err;
      EXPECT_NE(resumed.err.find(c.file), std::string::npos) << resumed.err;
    }

    auto listed = run({"--list-sessions"});
    EXPECT_EQ(listed.err.find("bad_alloc"), std::string::npos) << listed.err;
    EXPECT_TRUE(listed.status == 0 || listed.status == 1) << listed.status << listed.err;
  }
}

}  // namespace
}  // namespace vesk
