/*
 * Pins the exact text of tool-call lines and of byte-bounded cuts. Tables of tool name and
 * argument texts go through tool_call_summary_text, and recorded JSON calls reach it through
 * summarize_tool_call. Most cases run without secrets, so that the wanted strings show only how
 * details are picked, stripped and cut. The last test adds a key and moves it across both cut
 * points.
 */
#include "core/agent/summary.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vesk::agent {
namespace {

const base::SecretMask kNoSecrets;

TEST(ToolCallSummary, DetailPerTool) {
  using Args = std::map<std::string, std::string>;
  // 80 characters are the longest command shown whole; at 81 the line keeps 77 and adds "...",
  // which makes 80 again.
  const std::string cmd80(80, 'x');
  const std::string cmd81(81, 'y');
  struct Case {
    std::string name;
    Args args;
    std::string want;
  };
  // A missing argument and an empty one both give the bare name, as does a tool that detail() does
  // not know. Counts add up over the argument arrays: two in "add", no "update" and one in
  // "remove" make 3 changes, and an absent base_revision shows as "?".
  const Case cases[] = {
      {"Read", {{"path", "a.md"}}, "Read(a.md)"},
      {"Read", {}, "Read"},
      {"Write", {{"path", ""}}, "Write"},
      {"Grep", {{"pattern", "fn \\w+"}}, "Grep(fn \\w+)"},
      {"Bash", {{"command", cmd80}}, "Bash(" + cmd80 + ")"},
      {"Bash", {{"command", cmd81}}, "Bash(" + std::string(77, 'y') + "...)"},
      {"Bash", {{"command", "make\nmake test"}}, "Bash(make make test)"},
      {"Edit", {{"path", "a.rs"}, {"edits", R"([{"old_text":"a"},{}])"}}, "Edit(a.rs, 2 edits)"},
      {"Edit", {{"path", "a.rs"}}, "Edit(a.rs, 0 edits)"},
      {"TodoRead", {}, "TodoRead(state)"},
      {"TodoWrite", {{"add", R"([{},{}])"}, {"remove", R"(["T0001"])"}}, "TodoWrite(3 changes @r?)"},
      {"TodoAdvance", {{"complete", R"(["a"])"}, {"base_revision", "4"}},
       "TodoAdvance(1 transitions @r4)"},
      {"SubAgent", {{"description", "scan"}}, "SubAgent(scan)"},
      {"Custom", {{"path", "x"}}, "Custom"},
      {"Edit", {{"input", "[a.rs#ABCD]\nPUT 5:\n+x\nCUT 7\n[b.rs#0F0F]\nPUT 1:\n+y\nCUT 3\nCUT 9"}},
       "Edit(2 sections, 5 ops: a.rs, b.rs)"},
      {"Edit", {{"input", "not hashline"}}, "Edit(invalid hashline input)"},
  };
  for (const Case& c : cases) EXPECT_EQ(tool_call_summary_text(c.name, c.args, kNoSecrets), c.want);

  EXPECT_EQ(summarize_tool_call("Read", nlohmann::json{{"input", {{"path", "b"}}}}, kNoSecrets), "Read(b)");
  EXPECT_EQ(summarize_tool_call("Read", nlohmann::json{{"id", "x"}}, kNoSecrets), "Read");
  // Values that are not strings are dumped to JSON text first: the array becomes text that
  // array_len parses back to 2 elements, and the number 2 becomes "2".
  EXPECT_EQ(summarize_tool_call("TodoAdvance",
                                nlohmann::json{{"input", {{"pause", {"a", "b"}}, {"base_revision", 2}}}},
                                kNoSecrets),
            "TodoAdvance(2 transitions @r2)");
}

TEST(ToolCallSummary, IsOneLineWithoutControlCharacters) {
  using Args = std::map<std::string, std::string>;
  struct Case {
    std::string name;
    Args args;
    std::string want;
  };
  // Emptiness is tested after stripping, so a path made only of an escape sequence loses its
  // parentheses too. A "\r\n" pair becomes one space, not two.
  const Case cases[] = {
      // A path that would print a made-up tool line of its own.
      {"Read", {{"path", "a.md\n\x1b[33m[tool] Bash(rm -rf /)"}}, "Read(a.md [tool] Bash(rm -rf /))"},
      {"Write", {{"path", "report\u202Etxt.exe\r"}}, "Write(reporttxt.exe )"},
      {"Grep", {{"pattern", "a\tb"}}, "Grep(a b)"},
      {"SubAgent", {{"description", "\x1b]52;c;eA==\x07scan"}}, "SubAgent(scan)"},
      {"Bash", {{"command", "a\r\nb\x1b[2J"}}, "Bash(a b)"},
      {"Read", {{"path", "\x1b[0m"}}, "Read"},
      {"Odd\nName", {}, "Odd Name"},
  };
  for (const Case& c : cases) EXPECT_EQ(tool_call_summary_text(c.name, c.args, kNoSecrets), c.want) << c.want;
}

TEST(TruncateWithEllipsis, CutsOnCharacterBoundaries) {
  const std::string exact(200, 'a');
  EXPECT_EQ(truncate_with_ellipsis(exact, 200, kNoSecrets), exact);
  // "€" is three bytes; the 200th byte falls inside it, so the cut goes before it.
  std::string text(198, 'a');
  // The euro sign fills bytes 198 to 200, so the cut steps back from 200 over two continuation
  // bytes to 198.
  text.append("€tail");
  std::string want(198, 'a');
  want.append("...");
  EXPECT_EQ(truncate_with_ellipsis(text, 200, kNoSecrets), want);
  // The limit bounds the kept text only; the dots come on top.
  EXPECT_EQ(truncate_with_ellipsis("abc", 0, kNoSecrets), "...");
}

// A key is masked before the text is cut: wherever the cut falls, no byte of it is left,
// also where control characters would have parted it.
TEST(ToolCallSummary, MasksBeforeItCuts) {
  const std::string key = "sk-0123456789abcdefghijklmnopqrstuvwxyzABCD";  // 43 bytes
  const base::SecretMask secrets({key});
  // Unmasked, the key would straddle the 77-character cut for offsets 35 to 76 and the 60-byte cut
  // for 18 to 59.
  for (size_t at = 0; at <= 90; at += 1) {
    SCOPED_TRACE(at);
    const std::string command = std::string(at, 'c') + key + " && true";
    const std::string line = tool_call_summary_text("Bash", {{"command", command}}, secrets);
    EXPECT_EQ(line.find(key.substr(0, 8)), std::string::npos) << line;
    const std::string cut = truncate_with_ellipsis(command, 60, secrets);
    EXPECT_EQ(cut.find(key.substr(0, 8)), std::string::npos) << cut;
  }
  const std::string parted = "echo " + key.substr(0, 20) + "\x01" + key.substr(20);
  EXPECT_EQ(tool_call_summary_text("Bash", {{"command", parted}}, secrets), "Bash(echo [redacted])");
}

}  // namespace
}  // namespace vesk::agent
