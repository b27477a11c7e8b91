// A session's files replaced by what vesk must not follow or wait on: a link to a file
// of the user's (as a command of an earlier run can leave one, also inside the sandbox,
// where the running session's directory is writable) or a FIFO. Continuing the session
// ends with an error naming the file, and the file a link leads to is left as it was:
// nothing is appended to it and no "torn tail" of it is cut. A write that a full disk
// cuts short leaves no torn record behind.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/command_runs.h"
#include "tests/support/files.h"
#include "tests/support/run_program.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::run_program;
using test_support::write_file;
using testing::Reply;

class SessionLinksTest : public test_support::CommandRunTest {
 protected:
  SessionLinksTest() {
    server_.set_fallback([](const testing::RecordedRequest&) { return Reply::answer("ok"); });
  }

  test_support::ProgramResult run(const std::vector<std::string>& args) {
    return run_program(vesk_argv(args), env(), "", work_);
  }
};

TEST_F(SessionLinksTest, AJournalLinkedToAFileOutsideIsRefusedAndTheFileStaysAsItWas) {
  // Its last line has no line feed: a tail repair through the link would cut it off.
  const std::string bashrc = "# the user's start-up file\nalias ll='ls -l'";
  for (const std::string file : {"events.jsonl", "conversation.jsonl", "usage.jsonl"}) {
    SCOPED_TRACE(file);
    fs::remove_all(vesk_home_ / ".vesk");
    ASSERT_EQ(run({"first question"}).status, 0);
    const fs::path dir = session_dir();
    write_file(home_ / ".bashrc", bashrc);
    fs::remove(dir / file);
    fs::create_symlink(home_ / ".bashrc", dir / file);
    const size_t requests = server_.request_count();

    auto resumed = run({"--continue", "second question"});
    EXPECT_EQ(resumed.status, 1) << resumed.err;
    EXPECT_NE(resumed.err.find("refusing session file " + (dir / file).string() +
                               ": a symbolic link, not a regular file"),
              std::string::npos)
        << resumed.err;
    EXPECT_EQ(read_file(home_ / ".bashrc"), bashrc);
    EXPECT_EQ(server_.request_count(), requests);  // the turn never began
    EXPECT_TRUE(fs::is_symlink(dir / file));
  }
}

// A FIFO would hang the run; a directory where a journal belongs would fail the turn
// half-way, after the prompt was stored. Both end the start-up, before the turn.
TEST_F(SessionLinksTest, AFifoOrADirectoryInPlaceOfAJournalEndsTheRunBeforeTheTurn) {
  struct Case {
    std::string file;
    bool fifo;  // else a directory
  };
  const Case cases[] = {{"events.jsonl", true},
                        {"usage.jsonl", true},
                        {"session.lock", true},
                        {"events.jsonl", false},
                        {"usage.jsonl", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + (c.fifo ? " (FIFO)" : " (directory)"));
    fs::remove_all(vesk_home_ / ".vesk");
    ASSERT_EQ(run({"first question"}).status, 0);
    const fs::path dir = session_dir();
    const std::string conversation = read_file(dir / "conversation.jsonl");
    fs::remove(dir / c.file);
    if (c.fifo) {
      ASSERT_EQ(::mkfifo((dir / c.file).c_str(), 0600), 0);
    } else {
      fs::create_directory(dir / c.file);
    }
    const size_t requests = server_.request_count();

    auto resumed = run({"--continue", "second question"});
    EXPECT_EQ(resumed.status, 1) << resumed.err;
    EXPECT_NE(resumed.err.find("refusing session file " + (dir / c.file).string() +
                               ": not a regular file"),
              std::string::npos)
        << resumed.err;
    EXPECT_EQ(server_.request_count(), requests);
    EXPECT_EQ(read_file(dir / "conversation.jsonl"), conversation);
  }
}

// A file-size limit stands in for a full disk: with SIGXFSZ ignored, a write past the
// limit writes what fits and then fails with EFBIG.
TEST_F(SessionLinksTest, AnAppendThatRunsOutOfSpaceLeavesNoTornRecord) {
  ASSERT_EQ(run({"first question"}).status, 0);
  const fs::path conversation = session_dir() / "conversation.jsonl";
  const std::string before = read_file(conversation);
  ASSERT_FALSE(before.empty());
  ASSERT_EQ(before.back(), '\n');

  const std::string limit = std::to_string(before.size() + 4096);
  const std::string prompt = "a long question " + std::string(64 * 1024, 'q');
  std::vector<std::string> argv = {"/bin/sh", "-c",
                                   "trap '' XFSZ; exec prlimit --fsize=" + limit + ":" + limit +
                                       " \"$@\"",
                                   "sh"};
  for (const std::string& a : vesk_argv({"--continue", prompt})) argv.push_back(a);
  auto r = run_program(argv, env(), "", work_);
  EXPECT_EQ(r.status, 1) << r.err;
  // The error names the journal whose write failed, and the journal ends as it did.
  EXPECT_NE(r.err.find("failed to write " + conversation.string() + ": File too large"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(read_file(conversation), before);
}

}  // namespace
}  // namespace vesk
