/*
 * Checks that session files are opened and accepted only when they are what their names promise,
 * by planting links, FIFOs and directories in a scratch tree. The first test opens single paths
 * and compares the errors; the second rebuilds a session directory for each case, plants one
 * oddity and runs the start-up check over the whole set. Both end by reading a file outside the
 * session directory, which must still hold "keep" after links have pointed at it.
 */
#include "core/session/session_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include "tests/support/files.h"
#include "tests/support/results.h"
#include "tests/support/temp_dir.h"

namespace vesk::session {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

class SessionFileTest : public ::testing::Test {
 protected:
  test_support::TempDir tmp_{"vesk-session-file"};
  // Lies beside "root", not under it, so clearing "root" between cases leaves this link target and
  // its content in place.
  fs::path outside_ = tmp_.path() / "bashrc";
  SessionPaths paths_ = session_paths_from_dir("s1", tmp_.path() / "root" / "s1");
};

TEST_F(SessionFileTest, OnlyARegularFileOpens) {
  auto& ops = *base::real_file_ops();
  write_file(outside_, "keep");
  fs::create_directories(paths_.dir);
  write_file(paths_.conversation_path, "{}\n");
  auto fd = open_session_file(ops, paths_.conversation_path, O_RDONLY);
  ASSERT_TRUE(fd) << fd.error().full();
  ::close(*fd);

  fs::create_symlink(outside_, paths_.events_path);
  // Opened with the flags of an appending writer: were the link followed, the open would succeed
  // on the outside file.
  auto link = open_session_file(ops, paths_.events_path, O_RDWR | O_APPEND | O_CREAT, 0666);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().message(),
            "failed to open " + paths_.events_path.string() + ": not a regular file (a symbolic link)");
  EXPECT_EQ(link.error().kind(), ErrorKind::Corruption);
  ASSERT_EQ(::mkfifo(paths_.usage_path.c_str(), 0600), 0);
  auto fifo = open_session_file(ops, paths_.usage_path, O_RDONLY);  // returns at once
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(),
            "failed to open " + paths_.usage_path.string() + ": not a regular file");
  EXPECT_EQ(test_support::error_of(open_session_file(ops, paths_.dir, O_RDONLY)).os_error(),
            EISDIR);
  // Without O_CREAT a missing file stays an error, and one that callers can tell from a refused
  // file.
  EXPECT_TRUE(
      test_support::error_of(open_session_file(ops, paths_.todos_path, O_RDONLY)).is_not_found());
  EXPECT_EQ(read_file(outside_), "keep");
}

TEST_F(SessionFileTest, StartUpRefusesADirectoryHoldingAnythingButFilesAndDirectories) {
  write_file(outside_, "keep");
  // Starts from an empty "root" each time, since symlink and mkfifo fail on a name that an earlier
  // case left behind.
  const auto fresh = [&] {
    fs::remove_all(tmp_.path() / "root");
    fs::create_directories(paths_.artifacts_dir);
    write_file(paths_.conversation_path, "{}\n");
    write_file(paths_.artifacts_dir / "index.jsonl", "");
    fs::create_directories(paths_.dir / "subagents");
  };
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::string error;  // empty: accepted
  };
  // Shared by live and dangling links: the link itself is refused, whether or not its target
  // exists.
  const std::string link_suffix = ": a symbolic link, not a regular file";
  const Case cases[] = {
      {"files and directories", [] {}, ""},
      {"a journal linked out",
       [&] { fs::create_symlink(outside_, paths_.events_path); },
       "refusing session file " + paths_.events_path.string() + link_suffix},
      {"a dangling link",
       [&] { fs::create_symlink(tmp_.path() / "nowhere", paths_.usage_path); },
       "refusing session file " + paths_.usage_path.string() + link_suffix},
      {"a FIFO",
       [&] { ASSERT_EQ(::mkfifo(paths_.stats_path.c_str(), 0600), 0); },
       "refusing session file " + paths_.stats_path.string() + ": not a regular file"},
      {"the artifact index linked out",
       [&] {
         // The index written by `fresh` has to go first, as a symlink cannot replace an existing
         // name.
         fs::remove(paths_.artifacts_dir / "index.jsonl");
         fs::create_symlink(outside_, paths_.artifacts_dir / "index.jsonl");
       },
       "refusing session file " + (paths_.artifacts_dir / "index.jsonl").string() + link_suffix},
      {"the directory itself a link",
       [&] {
         // The moved directory stays complete and valid behind the link, so the link is the only
         // ground for refusal.
         fs::rename(paths_.dir, tmp_.path() / "elsewhere");
         fs::create_directory_symlink(tmp_.path() / "elsewhere", paths_.dir);
       },
       "refusing session directory " + paths_.dir.string() + ": a symbolic link, not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    c.plant();
    Status st = check_session_files(paths_);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().full();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
    }
    // `fresh` clears only "root", and remove_all deletes a link without following it, so the moved
    // directory is removed here; for the other cases this does nothing.
    fs::remove_all(tmp_.path() / "elsewhere");
  }
  fs::remove_all(tmp_.path() / "root");
  EXPECT_TRUE(check_session_files(paths_));  // a new session: nothing there yet
  EXPECT_EQ(read_file(outside_), "keep");
}

}  // namespace
}  // namespace vesk::session
