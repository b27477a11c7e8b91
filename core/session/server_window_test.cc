#include "core/session/server_window.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/base/fileops.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace vesk::session {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

class ServerWindowTest : public ::testing::Test {
 protected:
  std::shared_ptr<LearnedWindow> open(const fs::path& path, std::string server = {},
                                      std::shared_ptr<LearnedWindow> run = nullptr) {
    return open_learned_window(path, base::real_file_ops(), std::move(server), std::move(run));
  }

  test_support::TempDir tmp_{"vesk-server-window"};
  const fs::path file_ = tmp_.path() / std::string(kServerWindowFileName);
};

// The window only falls on refusals and only rises on evidence once one is learned; every
// change is kept and read back by the next opening, for the same server and model only.
TEST_F(ServerWindowTest, TheWindowIsKeptAndReadBackForItsServer) {
  auto first = open(file_);
  EXPECT_EQ(first->tokens(), 0u);
  EXPECT_FALSE(first->raise(50'000)) << "an accepted request taught a window";
  EXPECT_TRUE(first->lower(40'000));
  EXPECT_FALSE(first->lower(50'000));
  EXPECT_FALSE(first->lower(0));
  EXPECT_TRUE(first->lower(16'384));
  EXPECT_EQ(open(file_)->tokens(), 16'384u);
  EXPECT_FALSE(first->raise(16'000));
  EXPECT_TRUE(first->raise(32'768));
  EXPECT_EQ(open(file_)->tokens(), 32'768u);

  const std::string other = learned_window_server("http://127.0.0.1:1/v1/chat/completions", "m");
  EXPECT_NE(other, learned_window_server("http://127.0.0.1:1/v1/chat/completions", "n"));
  auto elsewhere = open(file_, other);
  EXPECT_EQ(elsewhere->tokens(), 0u);
  EXPECT_TRUE(elsewhere->lower(900'000));
  EXPECT_EQ(open(file_, other)->tokens(), 900'000u);
  EXPECT_EQ(open(file_)->tokens(), 0u);
}

// A sub-agent shares its run's window: it starts from it, lowered to what its own file
// knows (a forked session's copy), and what it learns holds for the run and is kept in the
// run's file.
TEST_F(ServerWindowTest, ASubAgentSharesItsRunsWindowLoweredToItsOwn) {
  auto run = open(file_);
  ASSERT_TRUE(run->lower(32'768));
  const fs::path child_dir = tmp_.path() / "child";
  fs::create_directories(child_dir);
  const fs::path child_file = child_dir / std::string(kServerWindowFileName);

  auto fresh = open(child_file, {}, run);
  EXPECT_EQ(fresh.get(), run.get());
  EXPECT_EQ(run->tokens(), 32'768u);

  ASSERT_TRUE(open(child_file)->lower(20'000));
  auto forked = open(child_file, {}, run);
  EXPECT_EQ(forked->tokens(), 20'000u);
  EXPECT_EQ(run->tokens(), 20'000u);
  EXPECT_TRUE(forked->lower(18'000));
  EXPECT_EQ(open(file_)->tokens(), 18'000u);
  // A child's file that knows a larger one leaves the run's as it is.
  ASSERT_TRUE(open(child_file)->raise(30'000));
  EXPECT_EQ(open(child_file, {}, run)->tokens(), 18'000u);
}

// The file is a hint: one that says nothing sane, that is older than the window's
// lifetime or from the future, or that is not a regular file (a link, a FIFO, a
// directory) is passed over, without waiting on it and never as an error.
TEST_F(ServerWindowTest, AnyOtherFileIsPassedOver) {
  const auto now = system_clock::now();
  const auto at = [&](system_clock::duration ago) {
    return std::chrono::duration_cast<std::chrono::seconds>((now - ago).time_since_epoch()).count();
  };
  const auto record = [](int64_t learned_at) {
    return nlohmann::json{{"server", ""}, {"server_window", 20'000}, {"learned_at", learned_at}}
        .dump();
  };
  EXPECT_EQ(read_server_window_json(record(at(std::chrono::minutes(59))), "", now), 20'000u);
  for (const std::string& text :
       {std::string(), std::string("garbage"), std::string("[20000]"),
        std::string(R"({"server":"","server_window":-5,"learned_at":1})"),
        std::string(R"({"server":"","server_window":20000})"),
        std::string(R"({"server":"","server_window":"20000","learned_at":1})"),
        std::string(R"({"server_window":20000,"learned_at":1})"),
        record(at(std::chrono::minutes(61))), record(at(-std::chrono::minutes(5)))}) {
    EXPECT_EQ(read_server_window_json(text, "", now), 0u) << text;
  }
  EXPECT_EQ(read_server_window_json(record(at({})), "x", now), 0u);

  const fs::path elsewhere = tmp_.path() / "elsewhere.json";
  test_support::write_file(elsewhere, record(at({})));
  fs::create_symlink(elsewhere, file_);
  EXPECT_EQ(open(file_)->tokens(), 0u);
  fs::remove(file_);
  ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0);
  auto fifo = open(file_);
  EXPECT_EQ(fifo->tokens(), 0u);
  EXPECT_TRUE(fifo->lower(20'000)) << "a window is learned all the same";
  EXPECT_EQ(open(file_)->tokens(), 20'000u) << "the FIFO was not replaced by the learned window";
  fs::remove(file_);
  fs::create_directory(file_);
  auto directory = open(file_);
  EXPECT_EQ(directory->tokens(), 0u);
  EXPECT_TRUE(directory->lower(20'000));
  EXPECT_EQ(directory->tokens(), 20'000u);
}

// A cut is found again only under the kind, text and detail it was kept with; texts of
// one length that differ in a single byte are two texts.
TEST(WindowCutsTest, ACutIsFoundOnlyByItsOwnKindTextAndDetail) {
  const std::string text(100'000, 'a');
  std::string other = text;
  other[77'777] = 'b';
  WindowCuts cuts;
  cuts.keep(WindowCuts::key("cut", text, 4096), "kept");
  EXPECT_EQ(cuts.find(WindowCuts::key("cut", text, 4096)), "kept");
  const struct {
    const char* what;
    std::string key;
  } misses[] = {
      {"another text of the same length", WindowCuts::key("cut", other, 4096)},
      {"another share", WindowCuts::key("cut", text, 4095)},
      {"another kind", WindowCuts::key("listing", text, 4096)},
      {"the text's start",
       WindowCuts::key("cut", std::string_view(text).substr(0, text.size() - 1), 4096)},
  };
  for (const auto& miss : misses) EXPECT_EQ(cuts.find(miss.key), std::nullopt) << miss.what;
}

}  // namespace
}  // namespace vesk::session
