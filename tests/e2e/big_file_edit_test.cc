// An Edit of a file far larger than the editable limit, through the built program: the
// file is measured, not read, so the model gets the refusal at once and the program
// goes on with its turn.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/files.h"
#include "tests/support/run_program.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Reply;

TEST(BigFileEdit, SparseFileOfEightTebibytesIsRefusedWithoutBeingRead) {
  const test_support::TempDir home("vesk-e2e-home");
  const fs::path work = home.path() / "work";
  fs::create_directories(work);
  test_support::write_file(work / "big.bin", "");
  const uint64_t size = uint64_t{8} << 40;
  if (::truncate((work / "big.bin").c_str(), static_cast<off_t>(size)) != 0) {
    GTEST_SKIP() << "the file system here holds no sparse 8 TiB file";
  }

  testing::ScriptedServer server;
  const std::string edit = json{{"input", "[big.bin#ABCD]\nPUT 1:\n+x"}}.dump();
  server.reply(Reply::sse().tool_call(0, "e1", "Edit", edit).finish("tool_calls").done());
  server.reply(Reply::sse().text("too big").finish("stop").done());
  const auto r = test_support::run_program({test_support::vesk_binary(), "edit big.bin"},
                                           {{"VESK_HOME", home.path().string()},
                                            {"DEEPSEEK_API_KEY", "k"},
                                            {"DEEPSEEK_BASE_URL", server.base_url()}},
                                           "", work);
  ASSERT_EQ(r.status, 0) << r.err;
  std::string shown;
  const json second = server.request(1).body_json();
  for (const json& m : second["messages"]) {
    if (m["role"] == "tool") shown = m["content"].get<std::string>();
  }
  EXPECT_NE(shown.find("Error: file too large for Edit (" + std::to_string(size) +
                       " bytes > 1048576 bytes): " + fs::canonical(work / "big.bin").string()),
            std::string::npos)
      << shown;
  EXPECT_EQ(fs::file_size(work / "big.bin"), size);
}

}  // namespace
}  // namespace vesk
