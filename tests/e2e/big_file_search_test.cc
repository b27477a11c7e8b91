// The real program searching a tree that holds an 8 TiB sparse file: Grep finishes in
// both edit modes with the normal file's match, and the process stays up.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "tests/support/files.h"
#include "tests/support/run_program.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Reply;
using testing::ScriptedServer;

TEST(BigFileSearchTest, GrepOverAnEightTebibyteSparseFileFindsTheNormalFile) {
  test_support::TempDir home("vesk-e2e-home");
  const fs::path work = home.path() / "work";
  fs::create_directories(work);
  const fs::path huge = work / "disk.img";
  test_support::write_file(huge, "needle in the head of a huge file\n");
  ASSERT_EQ(::truncate(huge.c_str(), off_t{8} << 40), 0);
  test_support::write_file(work / "notes.txt", "first\nthe needle is here\n");

  for (const char* mode : {"hashline", "replace"}) {
    ScriptedServer server;
    server.reply(Reply::sse()
                     .tool_call(0, "g1", "Grep", R"({"pattern":"needle"})")
                     .finish("tool_calls")
                     .done());
    server.reply(Reply::sse().text("found it").finish("stop").done());
    auto r = test_support::run_program(
        {test_support::vesk_binary(), "--edit-mode", mode, "find the needle"},
        {{"VESK_HOME", home.path().string()},
         {"HOME", home.path().string()},
         {"DEEPSEEK_API_KEY", "k"},
         {"DEEPSEEK_BASE_URL", server.base_url()}},
        "", work);
    ASSERT_EQ(r.status, 0) << mode << ": " << r.err;
    const json second = server.request(1).body_json();
    const std::string shown = second["messages"].back()["content"].get<std::string>();
    EXPECT_NE(shown.find("the needle is here"), std::string::npos) << mode << ": " << shown;
    EXPECT_NE(shown.find("notes.txt"), std::string::npos) << mode << ": " << shown;
  }
}

}  // namespace
}  // namespace vesk
