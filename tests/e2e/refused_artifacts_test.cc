// Runs the built program where the disk has no room for the artifact that would keep a
// text whole while a request holds only its head and tail (a preloaded library refuses
// to create it, for root as for anyone): a compaction summary, or a Read result cut when
// its batch is stored. Nothing is cut that no file keeps whole: the run ends with the
// storage error, and the session goes on once there is room.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/compaction_runs.h"
#include "tests/support/files.h"
#include "tests/support/run_program.h"
#include "tests/support/scripted_server.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using test_support::is_summary_request;
using testing::RecordedRequest;
using testing::Reply;

class RefusedArtifactsTest : public test_support::CompactionSessionTest {
 protected:
  // Runs `args` on a disk with no room for artifacts whose names start with `prefix`.
  test_support::ProgramResult vesk_without_room_for(std::string_view prefix,
                                                    std::vector<std::string> args) {
    const fs::path shim = fs::path(test_support::vesk_binary()).parent_path() /
                          "libvesk_full_artifacts.so";
    EXPECT_TRUE(fs::exists(shim)) << shim;
    std::map<std::string, std::string> vars = env();
    // By name, found on the library path: LD_PRELOAD parts its list at spaces, which a
  // checkout's path may hold.
  vars["LD_LIBRARY_PATH"] = shim.parent_path().string();
  vars["LD_PRELOAD"] = shim.filename().string();
    vars["ASAN_OPTIONS"] = "verify_asan_link_order=0";
    vars["VESK_TEST_FULL_ARTIFACTS"] = std::string(prefix);
    return test_support::run_program(argv(std::move(args)), vars, "", project_.path());
  }

  std::string conversation() { return test_support::read_file(session_dir() / "conversation.jsonl"); }
};

// A session over the 40,000-token window compacts, and the summary is longer than the
// requests keep of one: where its artifact cannot be made, the run ends with the storage
// error, nothing is compacted and no summary is stored; with room, the summary is kept
// cut, its artifact holding it whole.
TEST_F(RefusedArtifactsTest, ASummaryWhoseArtifactTheDiskRefusesIsNotCut) {
  start_session();
  append_messages(test_support::exchanges(12, 5000));
  settings(test_support::kSmallContextSettings);
  std::string summary = "Task focus: the start ";
  for (int i = 0; summary.size() < 60000; ++i) summary += fmt::format("step {:05} done; ", i);
  summary += "the end";
  server_.set_fallback([summary](const RecordedRequest& r) {
    return Reply::answer(is_summary_request(r) ? summary : std::string("continued"));
  });

  const auto full = vesk_without_room_for("summary-", {"--continue", "go on"});
  EXPECT_EQ(full.status, 1) << full.err;
  EXPECT_NE(full.err.find(fmt::format("the compaction summary of {} bytes that a request cannot "
                                      "hold whole was not stored as an artifact: ",
                                      summary.size())),
            std::string::npos)
      << full.err;
  EXPECT_NE(full.err.find("No space left on device"), std::string::npos) << full.err;
  EXPECT_EQ(full.out.find("continued"), std::string::npos) << full.out;
  for (const char* file : {"summary.txt", "compaction.json", "conversation.jsonl"}) {
    if (!fs::exists(session_dir() / file)) continue;
    EXPECT_EQ(test_support::read_file(session_dir() / file).find("step 00000 done"),
              std::string::npos)
        << file;
  }

  const auto roomy = vesk({"--continue", "go on"});
  ASSERT_EQ(roomy.status, 0) << roomy.err;
  EXPECT_NE(roomy.out.find("continued"), std::string::npos) << roomy.out;
  const std::string kept = test_support::read_file(session_dir() / "summary.txt");
  EXPECT_TRUE(kept.starts_with("Task focus: the start")) << kept.substr(0, 200);
  EXPECT_LT(kept.size(), summary.size());
  const size_t ref = kept.find("artifact://");
  ASSERT_NE(ref, std::string::npos) << kept.substr(kept.size() > 400 ? kept.size() - 400 : 0);
  const std::string id = kept.substr(ref + 11, kept.find(']', ref) - ref - 11);
  EXPECT_EQ(test_support::read_file(session_dir() / "artifacts" / (id + ".txt")), summary);
}

// Four files of 42 KB read in one answer under the 40,000-token window: each result is
// over its share of the batch's room and is cut when the batch is stored. Where the
// artifact of a cut cannot be made, the run ends with the storage error: the results are
// stored whole, no head and tail of them is sent, and the next run goes on.
TEST_F(RefusedArtifactsTest, AReadResultWhoseArtifactTheDiskRefusesEndsTheTurn) {
  settings(std::string(test_support::kSmallContextSettings) + "[signal]\npolicy = \"off\"\n");
  for (int i = 1; i <= 4; ++i) {
    std::string lines;
    for (int n = 0; n < 700; ++n) {
      lines += fmt::format("file {} line {:04} {}\n", i, n, std::string(40, 'x'));
    }
    test_support::write_file(project_.path() / fmt::format("f{}.txt", i), lines);
  }
  auto asked = std::make_shared<std::atomic<int>>(0);
  server_.set_fallback([asked](const RecordedRequest& r) {
    if (is_summary_request(r)) return Reply::answer("Task focus: reading the files");
    if (++*asked > 1) return Reply::answer("all read");
    Reply reply = Reply::sse();
    for (int i = 1; i <= 4; ++i) {
      reply.tool_call(i - 1, fmt::format("call_{}", i), "Read",
                      fmt::format(R"({{"path":"f{}.txt"}})", i));
    }
    return reply.finish("tool_calls").done();
  });

  const auto full = vesk_without_room_for("read-", {"read the four files"});
  EXPECT_EQ(full.status, 1) << full.err;
  EXPECT_NE(full.err.find("the Read result of "), std::string::npos) << full.err;
  EXPECT_NE(full.err.find(" bytes that a request cannot hold whole was not stored as an "
                          "artifact: "),
            std::string::npos)
      << full.err;
  EXPECT_NE(full.err.find("No space left on device"), std::string::npos) << full.err;
  EXPECT_EQ(server_.request_count(), 1u) << "the turn went on";
  const std::string stored = conversation();
  EXPECT_EQ(stored.find("artifact storage failed"), std::string::npos);
  for (int i = 1; i <= 4; ++i) {
    EXPECT_NE(stored.find(fmt::format("file {} line 0699", i)), std::string::npos) << i;
  }

  const auto roomy = vesk({"--continue", "go on"});
  ASSERT_EQ(roomy.status, 0) << roomy.err;
  EXPECT_NE(roomy.out.find("all read"), std::string::npos) << roomy.out;
}

// A command's output over the result limit is cut to its head and tail where it is
// shaped, its whole text kept as an artifact. Where the disk refuses that artifact, the
// output is kept whole in the conversation and the run ends with the storage error once
// the batch is stored, as for a cut Read: no request is sent after it.
TEST_F(RefusedArtifactsTest, ACommandOutputWhoseArtifactTheDiskRefusesEndsTheTurn) {
  start_session();
  server_.reply(Reply::sse()
                    .tool_call(0, "call_seq", "Bash", R"({"command":"seq 1 100000"})")
                    .finish("tool_calls")
                    .done());
  server_.set_fallback([](const RecordedRequest&) { return Reply::answer("seen"); });
  const size_t before = server_.request_count();
  const auto full = vesk_without_room_for("bash-", {"--continue", "count"});
  EXPECT_EQ(full.status, 1) << full.err;
  EXPECT_NE(full.err.find("No space left on device"), std::string::npos) << full.err;
  EXPECT_EQ(server_.request_count(), before + 1) << "the turn went on";
  const std::string stored = conversation();
  EXPECT_EQ(stored.find("artifact storage failed"), std::string::npos);
  EXPECT_NE(stored.find("49999\\n50000\\n50001"), std::string::npos) << "the output is not whole";
}

}  // namespace
}  // namespace vesk
