// The real program searching trees with files too large to show: an 8 TiB sparse file,
// and lines longer than a search result holds. Grep finishes in both edit modes, shows
// every file it found with its line, and the process stays up.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/tools/snapshot_text.h"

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

// What the model is shown by one Grep call in `mode`, then by the calls of `next` (a
// second response's tool calls, when given), over the files of `work`.
struct GrepRun {
  std::string grep;
  std::vector<std::string> after;
};

GrepRun run_grep(const fs::path& home, const fs::path& work, const char* mode,
                 std::string_view pattern, std::optional<Reply> next = std::nullopt) {
  ScriptedServer server;
  server.reply(Reply::sse()
                   .tool_call(0, "g1", "Grep", json{{"pattern", pattern}}.dump())
                   .finish("tool_calls")
                   .done());
  if (next) server.reply(std::move(*next));
  server.reply(Reply::sse().text("done").finish("stop").done());
  auto r = test_support::run_program(
      {test_support::vesk_binary(), "--edit-mode", mode, "--edit-enforce-seen-lines", "true",
       "search"},
      {{"VESK_HOME", home.string()},
       {"HOME", home.string()},
       {"DEEPSEEK_API_KEY", "k"},
       {"DEEPSEEK_BASE_URL", server.base_url()}},
      "", work);
  EXPECT_EQ(r.status, 0) << mode << ": " << r.err;
  GrepRun out;
  if (server.request_count() < 2) return out;
  out.grep = server.request(1).body_json()["messages"].back()["content"].get<std::string>();
  if (next && server.request_count() >= 3) {
    const json body = server.request(2).body_json();
    for (const json& m : body["messages"]) {
      if (m["role"] == "tool") out.after.push_back(m["content"].get<std::string>());
    }
    if (!out.after.empty()) out.after.erase(out.after.begin());  // the Grep's own result
  }
  return out;
}

size_t count_of(std::string_view text, std::string_view part) {
  size_t n = 0;
  for (size_t p = text.find(part); p != std::string_view::npos; p = text.find(part, p + 1)) ++n;
  return n;
}

constexpr std::string_view kUnseen =
    "... truncated: additional matches were not shown and are not marked seen";

// A minified bundle between two small files: its one 160 KB line holds the match. Every
// file is named with its matching line; the bundle's line is shown cut, so it neither
// hides the files after it nor fills the result.
TEST(BigFileSearchTest, AMatchOnALineTooLongToShowIsCutAndTheSearchGoesOn) {
  test_support::TempDir home("vesk-e2e-home");
  const fs::path work = home.path() / "work";
  std::string bundle(160000, 'y');
  bundle.replace(80000, 6, "TARGET");
  for (const char* mode : {"hashline", "replace"}) {
    SCOPED_TRACE(mode);
    test_support::write_file(work / "src" / "a.txt", "alpha TARGET\n");
    test_support::write_file(work / "src" / "m.min.js", bundle + "\n");
    test_support::write_file(work / "src" / "z.txt", "zeta\nzeta TARGET\n");
    const bool hashline = std::string_view(mode) == "hashline";
    // In Hashline mode the rows shown whole are seen: an edit of z.txt's row goes
    // through without a Read, while the bundle's cut line is no anchor.
    std::optional<Reply> edits;
    if (hashline) {
      Reply r = Reply::sse();
      r.tool_call(0, "e1", "Edit",
                  json{{"input", "[src/z.txt#" + tools::snapshot_tag("zeta\nzeta TARGET\n") +
                                     "]\nPUT 2:\n+zeta DONE"}}
                      .dump());
      r.tool_call(1, "e2", "Edit",
                  json{{"input", "[src/m.min.js#" + tools::snapshot_tag(bundle + "\n") +
                                     "]\nPUT 1:\n+gone"}}
                      .dump());
      edits = std::move(r.finish("tool_calls").done());
    }
    const GrepRun run = run_grep(home.path(), work, mode, "TARGET", std::move(edits));
    const std::string& shown = run.grep;
    EXPECT_LT(shown.size(), size_t{20000}) << shown.substr(0, 300);
    EXPECT_EQ(shown.find(kUnseen), std::string::npos) << shown.substr(0, 300);
    EXPECT_EQ(shown.find("truncated: output"), std::string::npos) << shown.substr(0, 300);
    const std::string cut = "yyy\u2026 [line cut after ";
    EXPECT_EQ(count_of(shown, cut), 1u) << shown.substr(0, 300);
    if (hashline) {
      for (const char* row : {"[src/a.txt#", "\n1:alpha TARGET", "[src/m.min.js#", "\n1:yyy",
                              "[src/z.txt#", "\n2:zeta TARGET"}) {
        EXPECT_NE(shown.find(row), std::string::npos) << row << "\n" << shown.substr(0, 300);
      }
      ASSERT_EQ(run.after.size(), 2u);
      EXPECT_NE(run.after[0].find("updated"), std::string::npos) << run.after[0].substr(0, 300);
      EXPECT_EQ(test_support::read_file(work / "src" / "z.txt"), "zeta\nzeta DONE\n");
      EXPECT_NE(run.after[1].find("not shown by Read/Grep"), std::string::npos)
          << run.after[1].substr(0, 300);
      EXPECT_EQ(test_support::read_file(work / "src" / "m.min.js"), bundle + "\n");
    } else {
      for (const char* row : {"src/a.txt:1:alpha TARGET\n", "src/m.min.js:1:yyy",
                              "src/z.txt:2:zeta TARGET\n"}) {
        EXPECT_NE(shown.find(row), std::string::npos) << row << "\n" << shown.substr(0, 300);
      }
    }
  }
}

// A file whose only match lies on one long line, within and beyond the size a Hashline
// snapshot takes and the length a line is kept by: the result names the file and the
// line, and shows the line cut.
TEST(BigFileSearchTest, AFileWhoseOnlyMatchIsOnALongLineIsNamedWithThatLine) {
  test_support::TempDir home("vesk-e2e-home");
  const fs::path work = home.path() / "work";
  for (const size_t size : {size_t{150000}, size_t{9} << 20}) {
    std::string line(size, 'y');
    line.replace(size / 2, 6, "TARGET");
    test_support::write_file(work / "data.json", "{\n" + line + "\n}\n");
    for (const char* mode : {"hashline", "replace"}) {
      SCOPED_TRACE(std::string(mode) + " " + std::to_string(size));
      const std::string shown = run_grep(home.path(), work, mode, "TARGET").grep;
      EXPECT_LT(shown.size(), size_t{20000}) << shown.substr(0, 300);
      EXPECT_EQ(shown.find("truncated"), std::string::npos) << shown.substr(0, 300);
      const bool framed = std::string_view(mode) == "hashline" && size < (size_t{4} << 20);
      const std::string row = framed ? "]\n2:yyy" : "data.json:2:yyy";
      EXPECT_NE(shown.find(row), std::string::npos) << shown.substr(0, 300);
      EXPECT_NE(shown.find("yyy\u2026 [line cut after "), std::string::npos)
          << shown.substr(0, 300);
    }
  }
}

}  // namespace
}  // namespace vesk
