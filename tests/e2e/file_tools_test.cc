// Runs the built program against a scripted model server on 127.0.0.1 to check what the
// file tools do to the user's files: a rollback undoes only the agent's own writes and
// gives files back byte for byte; arguments with a repeated key or a NUL byte run no
// tool at all; Write keeps what a file was and leaves alone what it must not replace;
// Read and Write say once what they could not show; a fuzzy replace-all rewrites every
// window in place.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/tools/snapshot_text.h"
#include "tests/support/files.h"
#include "tests/support/jsonl_file.h"
#include "tests/support/run_program.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Reply;

class FileToolsTest : public ::testing::Test {
 protected:
  FileToolsTest() { fs::create_directories(work_); }

  test_support::ProgramResult vesk(const std::string& prompt,
                                   std::vector<std::string> options = {}) {
    std::vector<std::string> argv = {test_support::vesk_binary()};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(prompt);
    return test_support::run_program(argv,
                                     {{"VESK_HOME", home_.path().string()},
                                      {"DEEPSEEK_API_KEY", "test-key"},
                                      {"DEEPSEEK_BASE_URL", server_.base_url()}},
                                     "", work_);
  }

  // The events of the only session.
  std::vector<json> events() {
    for (const auto& e : fs::recursive_directory_iterator(home_.path() / ".vesk" / "projects")) {
      if (e.path().filename() == "events.jsonl") return test_support::read_jsonl(e.path());
    }
    ADD_FAILURE() << "no events.jsonl";
    return {};
  }

  // The tool results the model was shown in request `n`, in call order.
  std::vector<std::string> results_shown(size_t n) {
    std::vector<std::string> out;
    const json body = server_.request(n).body_json();
    for (const json& m : body["messages"]) {
      if (m["role"] == "tool") out.push_back(m["content"].get<std::string>());
    }
    return out;
  }

  test_support::TempDir home_{"vesk-e2e-files"};
  fs::path work_ = home_.path() / "work";
  testing::ScriptedServer server_;
};

// One batch drives the reliability belief below the rollback threshold: seven failed
// Reads, then the agent writes two files and another process (a command standing in for
// the user) changes one of them. The rollback restores the file only the agent changed,
// with its mixed line breaks and lone CR exactly as read, and keeps the user's edit.
TEST_F(FileToolsTest, RollbackUndoesOnlyTheAgentsWritesAndRestoresExactBytes) {
  const std::string mixed = "a\r\nb\nc\rd\n";
  test_support::write_file(work_ / "mixed.txt", mixed);
  Reply batch = Reply::sse();
  int64_t index = 0;
  for (int i = 0; i < 7; ++i) {
    batch.tool_call(index++, "miss" + std::to_string(i), "Read",
                    json{{"path", "missing" + std::to_string(i) + ".txt"}}.dump());
  }
  batch.tool_call(index++, "read", "Read", R"({"path":"mixed.txt"})");
  batch.tool_call(index++, "write", "Write", R"({"path":"user.txt","content":"agent\n"})");
  const std::string edit =
      json{{"input", "[mixed.txt#" + tools::snapshot_tag(mixed) + "]\nPUT 2:\n+B"}}.dump();
  batch.tool_call(index++, "edit", "Edit", edit);
  batch.tool_call(index++, "user", "Bash", R"({"command":"printf 'user\\n' > user.txt"})");
  server_.reply(batch.finish("tool_calls").usage(100, 10).done());
  server_.reply(Reply::sse().text("done").finish("stop").usage(120, 5).done());

  auto r = vesk("change two files");
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(results_shown(1).size(), 11u);
  EXPECT_NE(results_shown(1)[9].find("updated"), std::string::npos) << results_shown(1)[9];

  EXPECT_EQ(test_support::read_file(work_ / "mixed.txt"), mixed);
  EXPECT_EQ(test_support::read_file(work_ / "user.txt"), "user\n");
  std::vector<json> restored, kept;
  for (const json& e : events()) {
    if (e["type"] == "signal_rollback") restored.push_back(e);
    if (e["type"] == "signal_rollback_error") kept.push_back(e);
  }
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_EQ(restored[0]["files"],
            json::parse(R"([{"path":")" + (work_ / "mixed.txt").string() + R"(","to_tag":")" +
                        tools::snapshot_tag(mixed) + R"("}])"));
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]["path"], (work_ / "user.txt").string());
  EXPECT_EQ(kept[0]["error"], "changed since the agent last wrote it; kept as it is");
  EXPECT_NE((r.out + r.err)
                .find("Signal rollback: kept 1 file(s) changed since the agent last "
                      "wrote them: " +
                      (work_ / "user.txt").string()),
            std::string::npos)
      << r.out << r.err;
}

TEST_F(FileToolsTest, ArgumentsWithARepeatedKeyOrANulByteRunNothing) {
  server_.reply(
      Reply::sse()
          .tool_call(0, "c1", "Bash", R"({"command":"touch first","command":"touch second"})")
          .tool_call(1, "c2", "Write", R"({"path":"dup1.txt","content":"x","path":"dup2.txt"})")
          .tool_call(2, "c3", "Write", R"({"path":"nul.txt\u0000.bak","content":"x"})")
          .finish("tool_calls")
          .done());
  server_.reply(Reply::sse().text("done").finish("stop").done());
  auto r = vesk("try it");
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* name : {"first", "second", "dup1.txt", "dup2.txt", "nul.txt"}) {
    EXPECT_FALSE(fs::exists(work_ / name)) << name;
  }
  const std::vector<std::string> shown = results_shown(1);
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_TRUE(shown[0].ends_with("tool execution failed: duplicate field `command`")) << shown[0];
  EXPECT_TRUE(shown[1].ends_with("tool execution failed: duplicate field `path`")) << shown[1];
  EXPECT_TRUE(shown[2].ends_with("tool execution failed: argument `path` contains a NUL byte"))
      << shown[2];
}

TEST_F(FileToolsTest, WriteKeepsTheOwnerAndLeavesFifosAndReadOnlyFilesAlone) {
  const bool root = ::geteuid() == 0;
  test_support::write_file(work_ / "owned.sh", "old");
  if (root) {
    ASSERT_EQ(::chown((work_ / "owned.sh").c_str(), 1000, 1000), 0);
  }
  ASSERT_EQ(::chmod((work_ / "owned.sh").c_str(), 04755), 0);
  ASSERT_EQ(::mkfifo((work_ / "pipe").c_str(), 0644), 0);
  test_support::write_file(work_ / "frozen.txt", "keep");
  ASSERT_EQ(::chmod((work_ / "frozen.txt").c_str(), 0444), 0);
  const std::string long_name(NAME_MAX, 'n');
  server_.reply(Reply::sse()
                    .tool_call(0, "c1", "Write", R"({"path":"owned.sh","content":"new"})")
                    .tool_call(1, "c2", "Write", R"({"path":"pipe","content":"x"})")
                    .tool_call(2, "c3", "Write", R"({"path":"frozen.txt","content":"x"})")
                    .tool_call(3, "c4", "Write", json{{"path", long_name}, {"content", "y"}}.dump())
                    .finish("tool_calls")
                    .done());
  server_.reply(Reply::sse().text("done").finish("stop").done());
  auto r = vesk("write them");
  ASSERT_EQ(r.status, 0) << r.err;

  struct stat st {};
  ASSERT_EQ(::stat((work_ / "owned.sh").c_str(), &st), 0);
  EXPECT_EQ(test_support::read_file(work_ / "owned.sh"), "new");
  EXPECT_EQ(st.st_mode & 07777, 04755u);
  if (root) {
    EXPECT_EQ(st.st_uid, 1000u);
  }
  EXPECT_TRUE(fs::is_fifo(work_ / "pipe"));
  EXPECT_EQ(test_support::read_file(work_ / "frozen.txt"), "keep");
  EXPECT_EQ(test_support::read_file(work_ / long_name), "y");
  const std::vector<std::string> shown = results_shown(1);
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_TRUE(shown[1].ends_with("refusing to replace " + (work_ / "pipe").string() +
                                 ": not a regular file"))
      << shown[1];
  EXPECT_TRUE(shown[2].ends_with("refusing to replace " + (work_ / "frozen.txt").string() +
                                 ": the file is read-only"))
      << shown[2];
}

// What Read and Write say about what they could not show: a path longer than the system
// accepts fails both with the system's reason, and the result names that path once; the
// view of a one-line file over the read limit says it shows that one line.
TEST_F(FileToolsTest, ReadAndWriteNameWhatTheyShowOnce) {
  std::string path;
  while (path.size() <= PATH_MAX) path += "abcdefghij/";
  path += "f.txt";
  test_support::write_file(work_ / "one.json", std::string(150000, 'x') + "\n");
  server_.reply(Reply::sse()
                    .tool_call(0, "c1", "Read", json{{"path", path}}.dump())
                    .tool_call(1, "c2", "Write", json{{"path", path}, {"content", "x"}}.dump())
                    .tool_call(2, "c3", "Read", R"({"path":"one.json"})")
                    .finish("tool_calls")
                    .done());
  server_.reply(Reply::sse().text("done").finish("stop").done());
  auto r = vesk("read and write it");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> shown = results_shown(1);
  ASSERT_EQ(shown.size(), 3u);
  for (size_t i = 0; i < 2; ++i) {
    const std::string& text = shown[i];
    EXPECT_TRUE(text.ends_with(": File name too long")) << text.substr(0, 200);
    size_t named = 0;
    for (size_t p = text.find(path); p != std::string::npos; p = text.find(path, p + 1)) ++named;
    EXPECT_EQ(named, 1u) << text.substr(0, 200);
  }
  EXPECT_FALSE(fs::exists(work_ / "abcdefghij"));
  EXPECT_NE(shown[2].find("(file too large: 150001 bytes / 1 lines; showing first 1 lines)\n1:"),
            std::string::npos)
      << shown[2].substr(0, 200);
}

// Replacing every near match: the windows are found best first (here the later line),
// and the file is rebuilt from them in the order they stand in it.
TEST_F(FileToolsTest, AFuzzyReplaceAllRewritesEveryWindowInPlace) {
  test_support::write_file(work_ / "calc.py",
                           "a = 1\n"
                           "total = compute_total(alpha, beta, gammx, zzzzz)\n"
                           "b = 2\n"
                           "total = compute_total(alpha, beta, gamma, delte)\n"
                           "c = 3\n");
  const json edit = {{"path", "calc.py"},
                     {"edits", json::array({{{"old_text",
                                              "total = compute_total(alpha, beta, gamma, delta)"},
                                             {"new_text", "total = 0"},
                                             {"all", true}}})}};
  server_.reply(
      Reply::sse().tool_call(0, "e1", "Edit", edit.dump()).finish("tool_calls").done());
  server_.reply(Reply::sse().text("done").finish("stop").done());
  auto r = vesk("edit it", {"--edit-mode", "replace", "--edit-fuzzy-threshold", "0.8"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> shown = results_shown(1);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_NE(shown[0].find("matchCount: 2\n"), std::string::npos) << shown[0];
  EXPECT_EQ(test_support::read_file(work_ / "calc.py"),
            "a = 1\ntotal = 0\nb = 2\ntotal = 0\nc = 3\n");
}

}  // namespace
}  // namespace vesk
