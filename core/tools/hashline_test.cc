/*
 * Pins down what the hashline parser accepts, what it refuses and the exact wording of its
 * warnings and errors. Small builders spell the expected operations, two tables pair input with
 * outcome, and one loop per table parses each row and compares the result. Separate tests cover
 * the operation limit, input with several sections, header parsing on its own, and the paths
 * collected from a tool call's arguments. Since messages are compared in full, a reworded parser
 * message must be changed here too.
 */
#include "core/tools/hashline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/results.h"

namespace vesk::tools {
namespace {

using Op = HashlineOperation;
using Kind = GapPosition::Kind;

// The numbers in the two spacing warnings are fixed text, not taken from the input: `PUT5.=6:` is
// expected to report `PUT2.`, and `CUT5` to report `CUT5.` with its period.
constexpr std::string_view kPutSpace = "Normalized missing space: `PUT2.` parsed as `PUT 2.`";
constexpr std::string_view kCutSpace = "Normalized missing space: `CUT5.` parsed as `CUT 5.`";
constexpr std::string_view kCutColon = "Ignored trailing `:` on CUT; CUT takes no body rows.";
// Bullet rows survive when the body reads as a list: `- one`, `- two` passes, also with `+- one`
// as the first row. A `-two` or `+x` after `- one` makes the body an error instead, as the
// refusals table shows.
constexpr std::string_view kBullets =
    "Auto-prefixed bare `- ` bullet row(s) as literal content. `-` rows never remove lines — "
    "the range does that; always prefix literal body rows with `+`: `+- item`.";
constexpr std::string_view kMinusRows =
    "Ignored unified-diff `-old` row(s); the range already removes old content, so only `+new` "
    "rows were kept.";
constexpr std::string_view kBareRows =
    "Auto-prefixed bare body row(s) with `+`. Body rows must be `+TEXT` literal lines.";
// The result is still a Replace, with no rows, and not a Cut: `PUT 3:` expects replace(lines(3,
// 3), {}). Code that applies operations has to treat an empty Replace as a deletion.
constexpr std::string_view kEmptyPut =
    "Interpreted an empty `PUT` body as deletion. Use `CUT N.=M` or `CUT N*` for bodyless "
    "deletes.";

// Both ends are inclusive and one-based, so a single line is written with equal ends: `PUT 5:`
// expects lines(5, 5).
LineRange lines(uint64_t a, uint64_t b) { return {a, b}; }
// The same range type, holding anchor text in place of numbers. The outer quotes are gone but
// inner spaces count, so `" x "` is expected as an x with a space on either side.
LineRange anchors(std::string a, std::string b) { return {std::move(a), std::move(b)}; }
Op replace(LineRange r, std::vector<std::string> body) { return {Op::Replace{r, body}}; }
Op insert(GapPosition g, std::vector<std::string> body) { return {Op::Insert{g, body}}; }
Op cut(LineRange r, std::optional<std::string> reg = std::nullopt) { return {Op::Cut{r, reg}}; }
// The target is a gap for `PUT >7` and a range for `PUT 4.=6 @fn`. A nullopt register stands for a
// PUT that names none, which is accepted for a gap but refused for a range.
Op paste(std::variant<GapPosition, LineRange> t, std::optional<std::string> reg = std::nullopt) {
  return {Op::Paste{t, reg}};
}

// The single section of `body` under the header [a.txt#ABCD].
HashlineSection one_section(const std::string& body) {
  auto parsed = parse_hashline("[a.txt#ABCD]\n" + body);
  EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error().message());
  // Returning an empty section after recording the failure keeps front() from being called on an
  // error or an empty list, and lets the calling loop go on to its next row.
  if (!parsed || parsed->size() != 1) {
    ADD_FAILURE() << "expected one section";
    return {};
  }
  return std::move(parsed->front());
}

// Holds a body that must parse, without its header, and the operations and warnings it must give,
// in exact order. Warnings need not follow the order of the rows: `bare`, `-old`, `+x` reports the
// minus rows before the bare one.
struct Accepted {
  const char* body;
  std::vector<Op> ops;
  std::vector<std::string_view> warnings;
};

// Gap spellings collapse at the ends: `<1` becomes kHead with 0 and `>$` becomes kTail with 0,
// while `< 3` and `>7` keep their numbers as kBefore and kAfter. Keywords are accepted in lower
// case too, and several operations in one body come out in input order.
TEST(ParseHashline, Operations) {
  // Whether copied line numbers are stripped is decided for the body as a whole. `1: 2` with `2:
  // "a"` stays untouched because both remainders look like values. `1: 0x1p3` with `2: 5` loses
  // both prefixes, since one remainder fails that test, and the space after each colon stays in
  // the row.
  const std::vector<Accepted> cases = {
      {"PUT 5:\n+x", {replace(lines(5, 5), {"x"})}, {}},
      {"put 5:\n+x", {replace(lines(5, 5), {"x"})}, {}},
      {"PUT5.=6:\n+x", {replace(lines(5, 6), {"x"})}, {kPutSpace}},
      {"CUT 3.=4:", {cut(lines(3, 4))}, {kCutColon}},
      {"CUT5", {cut(lines(5, 5))}, {kCutSpace}},
      {"cut 2 @saved", {cut(lines(2, 2), "saved")}, {}},
      {"PUT >7", {paste(GapPosition{Kind::kAfter, 7})}, {}},
      {"PUT >7 @fn", {paste(GapPosition{Kind::kAfter, 7}, "fn")}, {}},
      {"PUT <1", {paste(GapPosition{Kind::kHead, 0})}, {}},
      {"PUT < 3", {paste(GapPosition{Kind::kBefore, 3})}, {}},
      {"PUT >$ @A_b-9", {paste(GapPosition{Kind::kTail, 0}, "A_b-9")}, {}},
      {"PUT 4.=6 @fn", {paste(lines(4, 6), "fn")}, {}},
      {"PUT 'fn a() {'..'}' @fn", {paste(anchors("fn a() {", "}"), "fn")}, {}},
      {"CUT \" x \"..'y'", {cut(anchors(" x ", "y"))}, {}},
      {"PUT >$:\n+tail", {insert(GapPosition{Kind::kTail, 0}, {"tail"})}, {}},
      {"PUT <1:\n+head", {insert(GapPosition{Kind::kHead, 0}, {"head"})}, {}},
      {"PUT >2:\n+a", {insert(GapPosition{Kind::kAfter, 2}, {"a"})}, {}},
      {"REM", {Op{Op::Remove{}}}, {}},
      {"mv 'new dir/b.txt'", {Op{Op::Move{"new dir/b.txt"}}}, {}},
      // Range spellings.
      {"CUT 10-11\nCUT 10..11\nCUT 10 11\nCUT 10\xE2\x80\xA6+11\nCUT 1.=100000",
       {cut(lines(10, 11)), cut(lines(10, 11)), cut(lines(10, 11)), cut(lines(10, 11)),
        cut(lines(1, 100000))},
       {}},
      // Body rows: blank rows inside a body stay, trailing ones go; a blank row of
      // spaces is empty, a "+" row of spaces keeps them.
      {"PUT 1:\n+a\n\n+b\n\n", {replace(lines(1, 1), {"a", "", "b"})}, {}},
      {"PUT 1:\n+a\n   \n+   ", {replace(lines(1, 1), {"a", "", "   "})}, {}},
      {"PUT 1:\n++x\n+[config]\n+cut 4", {replace(lines(1, 1), {"+x", "[config]", "cut 4"})}, {}},
      // An operation line ends a body, also without a blank line before it.
      {"PUT 1:\n+a\ncut 4", {replace(lines(1, 1), {"a"}), cut(lines(4, 4))}, {}},
      // Comments count only between operations.
      {"# note\nPUT 1:\n#x\n+y", {replace(lines(1, 1), {"#x", "y"})}, {kBareRows}},
      // Rows copied from Read output lose their numbers...
      {"PUT 12.=13:\n12:    let x = 1;\n13:    let y = 2;",
       {replace(lines(12, 13), {"    let x = 1;", "    let y = 2;"})},
       {kBareRows}},
      // ...unless every one of them reads like data.
      {"PUT 1.=2:\n1: 2\n2: \"a\"", {replace(lines(1, 2), {"1: 2", "2: \"a\""})}, {kBareRows}},
      {"PUT 1.=4:\n1: 1e5,\n2: -2.5\n3: inf\n4: 'x'",
       {replace(lines(1, 4), {"1: 1e5,", "2: -2.5", "3: inf", "4: 'x'"})},
       {kBareRows}},
      {"PUT 1.=2:\n1: 1.\n2: +Infinity",
       {replace(lines(1, 2), {"1: 1.", "2: +Infinity"})},
       {kBareRows}},
      {"PUT 1.=2:\n1: .5\n2: 1e", {replace(lines(1, 2), {" .5", " 1e"})}, {kBareRows}},
      // A hexadecimal float is no number here.
      {"PUT 1.=2:\n1: 0x1p3\n2: 5", {replace(lines(1, 2), {" 0x1p3", " 5"})}, {kBareRows}},
      // Markdown bullets.
      {"PUT 2:\n- one\n- two", {replace(lines(2, 2), {"- one", "- two"})}, {kBullets}},
      {"PUT 2:\n+- one\n- two", {replace(lines(2, 2), {"- one", "- two"})}, {kBullets}},
      {"PUT 2:\n-old\n+x\n-y", {replace(lines(2, 2), {"x"})}, {kMinusRows}},
      {"PUT 2:\nbare\n-old\n+x", {replace(lines(2, 2), {"bare", "x"})}, {kMinusRows, kBareRows}},
      // An empty body deletes.
      {"PUT 3:\nCUT 5", {replace(lines(3, 3), {}), cut(lines(5, 5))}, {kEmptyPut}},
      {"PUT 3:", {replace(lines(3, 3), {})}, {kEmptyPut}},
      // Reading stops at the end of an apply_patch envelope.
      {"CUT 1\n*** End Patch\nthis is [not parsed", {cut(lines(1, 1))}, {}},
      {"CUT 1\n*** Abort\nPUT 2:\n+x", {cut(lines(1, 1))}, {}},
  };
  for (const Accepted& c : cases) {
    // Prints the input along with a failure; without it a mismatch would not tell which row of the
    // table caused it.
    SCOPED_TRACE(c.body);
    const HashlineSection s = one_section(c.body);
    EXPECT_EQ(s.path, "a.txt");
    EXPECT_EQ(s.tag, "ABCD");
    EXPECT_EQ(s.operations, c.ops);
    // The views are copied into strings first, because vectors with different element types have
    // no operator== between them.
    EXPECT_EQ(s.warnings, std::vector<std::string>(c.warnings.begin(), c.warnings.end()));
  }
}

// Holds a complete input, header included where the case needs one, so the line numbers in the
// messages count from the first line of `text`.
struct Refused {
  std::string text;
  std::string message;
};

TEST(ParseHashline, Refusals) {
  const std::string h = "[a.txt#ABCD]\n";
  // Some rows sit just past a limit: `1.=100001` spans one line more than the 100000 accepted
  // above, and a register of 65 letters is one too long. Twenty nines exceed what 64 bits can hold
  // and are reported as no line number instead of wrapping round. A header without operations
  // yields no section, which is why two bare headers in a row are an error.
  const std::vector<Refused> cases = {
      {"", "Error: hashline input must not be empty"},
      {" \n\t\n", "Error: hashline input must not be empty"},
      {"PUT 1:\n+x", "Error: line 1: hashline input must begin with [PATH#TAG]"},
      {"\n\nnonsense", "Error: line 3: hashline input must begin with [PATH#TAG]"},
      {"@a.txt#ABCD\nCUT 1", "Error: legacy @PATH#TAG headers are unsupported; use [PATH#TAG]"},
      {"@@ -1 +1 @@", "Error: legacy @PATH#TAG headers are unsupported; use [PATH#TAG]"},
      {h + "@@ -1,2 +1,2 @@", "Error: line 2: unified-diff hunk header is not valid in hashline"},
      {h + "PUT 1:\n+x\n@@ -1 +1 @@",
       "Error: line 4: unified-diff hunk header is not valid in hashline"},
      {h + "*** Update File: a.txt",
       "Error: line 2: apply_patch/unified-diff syntax is not valid in hashline"},
      {h + "diff --git a/x b/x",
       "Error: line 2: apply_patch/unified-diff syntax is not valid in hashline"},
      {h + "diff --git",
       "Error: line 2: unknown hashline operation \"diff --git\"; expected PUT, "
       "CUT, REM, or MV"},
      {"[a.txt#ABCD", "Error: line 1: malformed [PATH#TAG] header"},
      {"[", "Error: line 1: malformed [PATH#TAG] header"},
      {"[a.txt]", "Error: line 1: header must include a four-hex snapshot tag"},
      {"[#ABCD]", "Error: line 1: header path is empty"},
      {"[ '' #ABCD]", "Error: line 1: header path is empty"},
      {"[a#b.txt#ABCD]", "Error: line 1: header path may not contain '#'"},
      {"[a.txt#ABC]",
       "Error: line 1: snapshot tag must contain exactly four hexadecimal characters"},
      {"[a.txt#ABCG]",
       "Error: line 1: snapshot tag must contain exactly four hexadecimal characters"},
      {"[a.txt# ABCD]",
       "Error: line 1: snapshot tag must contain exactly four hexadecimal characters"},
      // A TOML table name inside a body is taken for a header.
      {h + "PUT 1:\n+x\n[config]", "Error: line 4: header must include a four-hex snapshot tag"},
      {h + "MV", "Error: line 2: MV requires a destination path"},
      {h + "MV ''", "Error: line 2: MV requires a destination path"},
      {h + "PUT 7", "Error: line 2: span PUT without a body must name a register"},
      {h + "PUT >7:\nCUT 1", "Error: line 2: PUT insert promises body rows"},
      {h + "PUT >7:\n\n", "Error: line 2: PUT insert promises body rows"},
      {h + "PUT >7 @fn:\n+x", "Error: line 2: register PUT takes no body rows"},
      {h + "PUT 3 @fn:\n+x", "Error: line 2: register PUT takes no body rows"},
      {h + "CUT 3.=4:\n+x",
       "Error: line 3: payload line has no preceding hunk header; CUT/register/file operations "
       "take no body rows"},
      {h + "+x",
       "Error: line 2: payload line has no preceding hunk header; CUT/register/file operations "
       "take no body rows"},
      {h + "frobnicate 3",
       "Error: line 2: unknown hashline operation \"frobnicate 3\"; expected PUT, CUT, REM, or MV"},
      {h + "say \"hi\"\t\\x",
       "Error: line 2: unknown hashline operation \"say \\\"hi\\\"\\t\\\\x\"; expected PUT, CUT, "
       "REM, or MV"},
      {h + "REM now",
       "Error: line 2: unknown hashline operation \"REM now\"; expected PUT, CUT, REM, or MV"},
      {h + "PUT'a'..'b' @r",
       "Error: line 2: unknown hashline operation \"PUT'a'..'b' @r\"; expected PUT, CUT, REM, or "
       "MV"},
      {h + "CUT 3 @bad!",
       "Error: line 2: register names use 1-64 ASCII letters, digits, `_`, or `-`"},
      {h + "CUT 3 @" + std::string(65, 'r'),
       "Error: line 2: register names use 1-64 ASCII letters, digits, `_`, or `-`"},
      {h + "CUT 3 @", "Error: line 2: register names use 1-64 ASCII letters, digits, `_`, or `-`"},
      {h + "CUT 0", "Error: line 2: line numbers are one-based"},
      {h + "CUT 0-3", "Error: line 2: line numbers are one-based"},
      {h + "PUT <0:\n+x", "Error: line 2: line numbers are one-based"},
      {h + "PUT >-1", "Error: line 2: expected a positive line number, got \"-1\""},
      {h + "PUT:", "Error: line 2: expected a positive line number, got \"\""},
      {h + "CUT 1.=x", "Error: line 2: expected a positive line number, got \"x\""},
      {h + "CUT 4-", "Error: line 2: expected a positive line number, got \"\""},
      {h + "CUT >5", "Error: line 2: expected a positive line number, got \">5\""},
      {h + "CUT 99999999999999999999",
       "Error: line 2: expected a positive line number, got \"99999999999999999999\""},
      {h + "CUT 10x", "Error: line 2: invalid range \"10x\""},
      {h + "CUT 5.=3", "Error: line 2: range start 5 is after end 3"},
      {h + "CUT 1.=100001", "Error: line 2: range expands beyond 100000 lines"},
      {h + "CUT 'a'", "Error: line 2: anchor locator must be 'start'..'end' (got \"'a'\")"},
      {h + "CUT 'a'..'b'..'c'", "Error: line 2: anchor locator has more than one '..' separator"},
      {h + "CUT 'a'..'b", "Error: line 2: unterminated anchor locator \"'b\""},
      {h + "CUT 'a'..b", "Error: line 2: anchor locator must start with ' or \" (got \"b\")"},
      {h + "CUT ' '..'b'", "Error: line 2: anchor locator must not be empty"},
      {h + "PUT 1:\n- one\n-two",
       "Error: line 2: `-` rows are not valid hashline body rows; use `+- item` for Markdown "
       "bullets"},
      {h + "CUT 1\nPUT 2:\n- one\n+x",
       "Error: line 3: `-` rows are not valid hashline body rows; use `+- item` for Markdown "
       "bullets"},
      {h + "REM\nPUT 1:\n+x", "Error: REM or MV must be the final operation in section a.txt"},
      {h + "REM\nMV b.txt", "Error: section a.txt contains multiple file operations"},
      {h + "[b.txt#ABCD]", "Error: hashline input did not contain a [PATH#TAG] section"},
      {"*** Begin Patch\n*** End Patch",
       "Error: hashline input did not contain a [PATH#TAG] section"},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_hashline(c.text);
    // ASSERT rather than EXPECT, because error() must not be read from a successful result. A row
    // that parses therefore ends the test and leaves the later rows unchecked, whereas a wrong
    // message only marks its own row.
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().message(), c.message);
  }
}

// Checks the limit from both sides: 10000 operations pass and 10001 fail. Identical cuts are
// enough, since the parser neither merges nor refuses repeats.
TEST(ParseHashline, TooManyOperations) {
  std::string text = "[a.txt#ABCD]\n";
  for (int i = 0; i < 10000; ++i) text += "CUT 1\n";
  ASSERT_TRUE(parse_hashline(text).has_value());
  text += "CUT 1\n";
  auto parsed = parse_hashline(text);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().message(), "Error: too many hashline operations");
}

// Mixes `\r\n`, a lone `\r` and `\n`, each of which must end a line: if the `\r` after `+x`
// counted as text, the header behind it would be swallowed by the body. The headers also show the
// cleanup, where the file prefix and quotes leave the path and the tag is upper-cased, `a1b2` to
// `A1B2`.
TEST(ParseHashline, SectionsHeadersAndLineBreaks) {
  auto parsed = parse_hashline(
      "*** Begin Patch\r\n"
      "[*** Update File: 'my file.txt'#a1b2]\r\n"
      "PUT5:\r\n"
      "+x\r"
      "[empty.txt#0000]\n"
      "[ \"b.txt\" #ffff ]\n"
      "CUT 2:\n");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  // Three headers give two sections, because empty.txt has no operations and is left out. The size
  // is asserted first, as the indexing below could otherwise run past the end.
  ASSERT_EQ(parsed->size(), 2u);
  const HashlineSection& a = (*parsed)[0];
  EXPECT_EQ(a.path, "my file.txt");
  EXPECT_EQ(a.tag, "A1B2");
  EXPECT_EQ(a.operations, std::vector<Op>{replace(lines(5, 5), {"x"})});
  // Warnings stay with the section that caused them: the missing space with the first, the
  // trailing colon on CUT with the second.
  EXPECT_EQ(a.warnings, std::vector<std::string>{std::string(kPutSpace)});
  const HashlineSection& b = (*parsed)[1];
  EXPECT_EQ(b.path, "b.txt");
  EXPECT_EQ(b.tag, "FFFF");
  EXPECT_EQ(b.operations, std::vector<Op>{cut(lines(2, 2))});
  EXPECT_EQ(b.warnings, std::vector<std::string>{std::string(kCutColon)});
}

// The single-line form gives nullopt for `[no tag]`, although parse_hashline refuses the similar
// `[a.txt]` with a message. Prefixes are accepted in lower case too, and the space after their
// colon is optional.
TEST(ParseHashlineHeader, PrefixesAndNonHeaders) {
  const auto header = [](std::string_view line) { return parse_hashline_header_line(line); };
  EXPECT_EQ(header("  [src/a.rs#00ff]  "), (HashlineHeader{"src/a.rs", "00FF"}));
  EXPECT_EQ(header("[Add File: x.md#1234]"), (HashlineHeader{"x.md", "1234"}));
  EXPECT_EQ(header("[delete file:y#1234]"), (HashlineHeader{"y", "1234"}));
  EXPECT_EQ(header("[Move to: z#1234]"), (HashlineHeader{"z", "1234"}));
  EXPECT_EQ(header("[Update: \"w\"#1234]"), (HashlineHeader{"w", "1234"}));
  EXPECT_EQ(header("PUT 1:"), std::nullopt);
  EXPECT_EQ(header("[no tag]"), std::nullopt);

  // This form separates three outcomes: a header, a line that is no header (success holding an
  // empty optional) and a malformed header (an error). `x[a#ABCD]` does not start with a bracket
  // and is the second; `[a#ABCD` starts like a header but never closes, so it fails.
  auto not_header = parse_hashline_header("x[a#ABCD]", 3);
  ASSERT_TRUE(not_header.has_value());
  EXPECT_FALSE(not_header->has_value());
  // The 3 passed in is the caller's line number and comes back in the message.
  EXPECT_EQ(test_support::error_of(parse_hashline_header("[a#ABCD", 3)).message(),
            "Error: line 3: malformed [PATH#TAG] header");
}

// Which argument counts depends on the tool: Write looks at `path` alone, Edit prefers `path` and
// otherwise collects the headers in `input`, and Read yields nothing even when it has a path.
TEST(EditedPathsOfToolCall, WriteEditAndOthers) {
  EXPECT_EQ(edited_paths_of_tool_call("Write", {{"path", "a.txt"}, {"content", "x"}}),
            std::vector<std::string>{"a.txt"});
  EXPECT_EQ(edited_paths_of_tool_call("Edit", {{"path", "r.txt"}, {"input", "[x#ABCD]"}}),
            std::vector<std::string>{"r.txt"});
  // Headers are collected without requiring the whole input to parse: `[bad` is passed over
  // instead of failing the call, and `+[x]` is a body row. Repeats are kept in input order, so
  // a.txt appears twice.
  EXPECT_EQ(
      edited_paths_of_tool_call("Edit", {{"input",
                                          "[a.txt#ABCD]\nPUT 1:\n+[x]\n[bad\n[b.txt#0000]\r\nREM\n"
                                          "[a.txt#1111]\nCUT 1"}}),
      (std::vector<std::string>{"a.txt", "b.txt", "a.txt"}));
  EXPECT_EQ(edited_paths_of_tool_call("Read", {{"path", "a.txt"}}), std::vector<std::string>{});
  EXPECT_EQ(edited_paths_of_tool_call("Write", {{"input", "[a.txt#ABCD]"}}),
            std::vector<std::string>{});
  EXPECT_EQ(edited_paths_of_tool_call("Edit", {}), std::vector<std::string>{});
}

}  // namespace
}  // namespace vesk::tools
