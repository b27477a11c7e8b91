// Runs the built program against a scripted model server that asks to read a file of
// 8 TiB (sparse: two short lines, one of zeros, and a last line): every Read answers
// with a bounded text, and the run ends normally, within a memory limit far below the
// file's size.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "core/base/fileops.h"
#include "tests/support/run_program.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"

namespace vesk {
namespace {

using testing::Reply;

constexpr off_t kFileSize = off_t{8} << 40;

TEST(BigFileReadTest, ReadsOfAn8TiBFileAreBounded) {
  test_support::TempDir home("vesk-e2e-big");
  const std::filesystem::path work = home.path() / "work";
  std::filesystem::create_directories(work);
  {
    base::UniqueFd fd(::open((work / "huge.log").c_str(), O_WRONLY | O_CREAT, 0600));
    ASSERT_GE(fd.get(), 0);
    if (::ftruncate(fd.get(), kFileSize) != 0) GTEST_SKIP() << "no sparse file of 8 TiB here";
    const std::string head = "first line\nsecond line\n";
    const std::string last = "\nlast line\n";
    ASSERT_EQ(::pwrite(fd.get(), head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    ASSERT_EQ(::pwrite(fd.get(), last.data(), last.size(), kFileSize - 11), 11);
  }

  testing::ScriptedServer server;
  server.reply(Reply::sse()
                   .tool_call(0, "r0", "Read", R"({"path":"huge.log"})")
                   .tool_call(1, "r1", "Read", R"({"path":"huge.log:1-2"})")
                   .tool_call(2, "r2", "Read", R"({"path":"huge.log:raw:3"})")
                   .finish("tool_calls")
                   .done());
  server.reply(Reply::sse().text("read").finish("stop").done());
  // An address-space limit of 8 GiB: a Read that loaded the file, or a line of it,
  // would fail here instead of filling the machine's memory.
  const std::vector<std::string> argv = {"/usr/bin/prlimit", "--as=8589934592",
                                         test_support::vesk_binary(), "read huge.log"};
  auto r = test_support::run_program(argv,
                                     {{"VESK_HOME", home.path().string()},
                                      {"DEEPSEEK_API_KEY", "k"},
                                      {"DEEPSEEK_BASE_URL", server.base_url()}},
                                     "", work);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(server.request_count(), 2u);

  const nlohmann::json messages = server.request(1).body_json()["messages"];
  std::map<std::string, std::string> results;
  for (const nlohmann::json& m : messages) {
    if (m.value("role", "") == "tool") results[m["tool_call_id"]] = m["content"];
  }
  ASSERT_EQ(results.size(), 3u) << messages.dump().substr(0, 2000);

  // The view of its first lines would show the NUL bytes of its third: it is said to be
  // binary instead.
  const std::string size = std::to_string(kFileSize);
  EXPECT_EQ(results["r0"], "Read(huge.log) [" + size + " bytes]\nError: tool execution failed: "
                           "cannot read " + (work / "huge.log").string() +
                               ": binary file (found \"\\0\" byte)");

  EXPECT_EQ(results["r1"], "Read(huge.log:1-2)\n1:first line\n2:second line");
  EXPECT_EQ(results["r2"], "Read(huge.log:raw:3)\nError: tool execution failed: selected Read "
                           "output is too large (" +
                               std::to_string(kFileSize - 23 - 1) +
                               " bytes > 100000 bytes); request a narrower line range");
}

}  // namespace
}  // namespace vesk
