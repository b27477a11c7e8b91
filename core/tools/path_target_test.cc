/*
 * Pins exact results and error texts of the path target functions, mostly through tables whose
 * rows are looped over with the input streamed into the failure message. Parsing is tried on plain
 * text first; a parsed target then goes through the registry, where a recording handler keeps the
 * request so the test can compare it field by field. Virtual and tool path cases work on text
 * alone, while the last test builds a real directory and a symlink because its results depend on
 * canonical paths. Errors are compared whole, so rewording a message breaks a test.
 */
#include "core/tools/path_target.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/tools/tool.h"
#include "tests/support/results.h"
#include "tests/support/temp_dir.h"

namespace vesk::tools {
namespace {

namespace fs = std::filesystem;

// Expected where stripping leaves no path at all: the empty text, a lone marker (":raw", "raw:")
// and a lone selector (":12").
constexpr std::string_view kNoPath =
    "Error: no path provided; a line selector must be appended to a path (e.g. 'a.md:45-50')";

// Markers go before the selector is looked for: "a.md:raw:10-20" first becomes "a.md:10-20", then
// splits at the last colon. A suffix with other characters, as in "notes:final", stays part of the
// path, and so does an empty one ("a.md:").
TEST(PathSelectorTest, Grammar) {
  const struct {
    std::string target;
    std::string path;
    // A range includes both ends and is stored as start and count: "45-50" gives 50 - 45 + 1 = 6
    // lines, "45-45" gives 1. Without an end ("45" or "45-") the count is absent.
    std::optional<LineSelector> selector;
    bool raw;
  } ok[] = {
      {"a.md", "a.md", std::nullopt, false},
      {"a.md:45-50", "a.md", LineSelector{45, 6}, false},
      {"a.md:45+3", "a.md", LineSelector{45, 3}, false},
      {"a.md:45", "a.md", LineSelector{45, std::nullopt}, false},
      {"a.md:45-", "a.md", LineSelector{45, std::nullopt}, false},
      {"a.md:45-45", "a.md", LineSelector{45, 1}, false},
      {"a.md:5++3", "a.md", LineSelector{5, 3}, false},
      {"a.md:007", "a.md", LineSelector{7, std::nullopt}, false},
      {"a.md:raw", "a.md", std::nullopt, true},
      {"raw:a.md", "a.md", std::nullopt, true},
      {"a.md:raw:10-20", "a.md", LineSelector{10, 11}, true},
      {"raw:a.md:raw", "a.md", std::nullopt, true},
      {"a:raw:b:raw:c", "a:b:raw:c", std::nullopt, true},  // only the first inner marker
      {"dir:with:colons/f.txt:3", "dir:with:colons/f.txt", LineSelector{3, std::nullopt}, false},
      {"notes:final", "notes:final", std::nullopt, false},
      {"C:\\src\\a.rs", "C:\\src\\a.rs", std::nullopt, false},
      {"a.md:", "a.md:", std::nullopt, false},
      {"raw", "raw", std::nullopt, false},
  };
  for (const auto& c : ok) {
    auto got = parse_path_selector(c.target);
    ASSERT_TRUE(got) << c.target << ": " << got.error().message();
    EXPECT_EQ(*got, (PathTarget{c.path, c.selector, c.raw})) << c.target;
  }

  // Some rows fix which error wins: "3-0" is reported as a zero, not as a reversed range. The
  // value 18446744073709551616 is 2^64, one past the largest uint64_t; it must be refused as
  // invalid, since wrapping would turn it into 0 and give the other message.
  const struct {
    std::string target;
    std::string error;
  } bad[] = {
      {"a.md:0", "Error: line selectors are 1-indexed; got 0"},
      {"a.md:0-3", "Error: line selectors are 1-indexed; got 0"},
      {"a.md:3-0", "Error: line selectors are 1-indexed; got 0"},
      {"a.md:3+0", "Error: line selector count must be >= 1"},
      {"a.md:9-3", "Error: line selector range ends before it starts: 9-3"},
      {"a.md:+3", "Error: invalid line selector: +3"},
      {"a.md:-3", "Error: invalid line selector: -3"},
      {"a.md:3-4-5", "Error: invalid line selector: 3-4-5"},
      {"a.md:3+4+5", "Error: invalid line selector: 3+4+5"},
      {"a.md:3-4+5", "Error: invalid line selector: 3-4+5"},
      {"a.md:5+++3", "Error: invalid line selector: 5+++3"},
      {"a.md:5-+7", "Error: invalid line selector: 5-+7"},  // a "+" splits first
      {"a.md:1234567890123456789012345", "Error: invalid line selector: 1234567890123456789012345"},
      {"a.md:18446744073709551616", "Error: invalid line selector: 18446744073709551616"},
      {"", std::string(kNoPath)},
      {":raw", std::string(kNoPath)},
      {"raw:", std::string(kNoPath)},
      {":12", std::string(kNoPath)},
  };
  for (const auto& c : bad) {
    auto got = parse_path_selector(c.target);
    ASSERT_FALSE(got) << c.target;
    EXPECT_EQ(got.error().message(), c.error) << c.target;
  }
  // The largest uint64_t is still accepted as a start line, which puts the limit exactly between
  // this value and the refused one in the table.
  EXPECT_EQ(test_support::value_of(
                test_support::value_of(parse_path_selector("a.md:18446744073709551615")).selector)
                .start_line,
            UINT64_MAX);
}

TEST(ResourceUrlTest, Split) {
  const struct {
    std::string text, scheme, target, sub;
  } ok[] = {
      {"skill://review", "skill", "review", ""},
      {"skill://review//refs/guide.md", "skill", "review", "refs/guide.md"},
      {"session://current", "session", "current", ""},
      {"skill:///x", "skill", "/x", ""},
      {"x://", "x", "", ""},
      {"a://b://c", "a", "b:", "c"},
      {"a+b.c-d://y", "a+b.c-d", "y", ""},
  };
  for (const auto& c : ok) {
    auto url = split_resource_url(c.text);
    ASSERT_TRUE(url) << c.text;
    // The parts are views into c.text, which the table keeps alive through these comparisons.
    EXPECT_EQ(url->text, c.text);
    EXPECT_EQ(url->scheme, c.scheme) << c.text;
    EXPECT_EQ(url->target, c.target) << c.text;
    EXPECT_EQ(url->sub, c.sub) << c.text;
  }
  // Refused in turn: upper case, a leading digit, an empty scheme, an underscore, a text without
  // "://", and upper case throughout.
  for (const char* no :
       {"Skill://x", "1x://y", "://y", "my_scheme://y", "plain/path", "SKILL://x"}) {
    EXPECT_FALSE(split_resource_url(no)) << no;
  }
}

// Answers every read with the request it received, so tests can see what was passed.
class EchoHandler final : public ResourceHandler {
 public:
  explicit EchoHandler(std::string scheme) : scheme_(std::move(scheme)) {}
  std::string scheme() const override { return scheme_; }
  Result<ResourceContent> read(const ResourceRequest& r, const ToolContext&) const override {
    // The authority "fail" selects the error path and returns before the request is recorded, so
    // `last` keeps the previous one.
    if (r.authority == "fail") return fail("Error: no such thing");
    last = r;
    return ResourceContent{r.uri, "body"};
  }
  // Mutable because read() is const in the interface yet has to record its request.
  mutable ResourceRequest last;

 private:
  std::string scheme_;
};

TEST(ResourceUrlTest, RegistryLookupAndRead) {
  ResourceRegistry registry;
  // The test keeps its own shared pointer beside the registered one, so it can look at `last`
  // after a read.
  auto skill = std::make_shared<EchoHandler>("skill");
  ASSERT_TRUE(register_resource_handler(registry, skill, false));

  EXPECT_TRUE(is_registered_resource_url(registry, "skill://x"));
  EXPECT_FALSE(is_registered_resource_url(registry, "session://current"));
  EXPECT_FALSE(is_registered_resource_url(registry, "SKILL://x"));
  EXPECT_FALSE(is_registered_resource_url(registry, "skill"));

  PathTarget target = *parse_path_selector("skill://review//refs/a.md:raw:1-5");
  auto got = read_resource(registry, target, ToolContext{});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text, "body");
  EXPECT_EQ(skill->last.uri, "skill://review//refs/a.md");
  EXPECT_EQ(skill->last.scheme, "skill");
  EXPECT_EQ(skill->last.authority, "review");
  EXPECT_EQ(skill->last.path, "refs/a.md");
  EXPECT_EQ(skill->last.start_line, 1u);
  EXPECT_EQ(skill->last.line_count, 5u);
  EXPECT_TRUE(skill->last.raw);

  EXPECT_EQ(test_support::error_of(read_resource(registry, {.path = "skill://fail"}, {})).message(),
            "Error: no such thing");
  EXPECT_EQ(test_support::error_of(read_resource(registry, {.path = "nosuch://x"}, {})).message(),
            "Error: unknown resource scheme: nosuch");
  EXPECT_EQ(test_support::error_of(read_resource(registry, {.path = "a.txt"}, {})).message(),
            "Error: not a resource URL: a.txt");

  // A registered scheme wins whether or not the session has a virtual file system; that flag
  // decides between Virtual and Local only for texts that are not URLs.
  EXPECT_EQ(classify_read_target({.path = "skill://x"}, registry, false), ReadTargetKind::Resource);
  EXPECT_EQ(classify_read_target({.path = "skill://x"}, registry, true), ReadTargetKind::Resource);
  // The same unknown scheme gives a text without the "Error: " prefix here, unlike read_resource
  // above.
  EXPECT_EQ(test_support::error_of(classify_read_target({.path = "nosuch://x"}, registry, false))
                .message(),
            "unknown resource scheme: nosuch");
  // A colon without "//" after it does not make a URL, so this is an ordinary file name.
  EXPECT_EQ(classify_read_target({.path = "notes:alpha"}, registry, false), ReadTargetKind::Local);
  EXPECT_EQ(classify_read_target({.path = "docs/a.md"}, registry, true), ReadTargetKind::Virtual);
}

TEST(VirtualPathTest, Normalise) {
  const struct {
    std::string text, normal;
  } ok[] = {
      {" ./src//lib/../main.rs ", "src/main.rs"},
      {"a\\b", "a/b"},
      {"/", ""},
      {".", ""},
      {"a/..", ""},
      {"/a/b/", "a/b"},
  };
  for (const auto& c : ok) EXPECT_EQ(normalize_virtual_path(c.text), c.normal) << c.text;
  // The message quotes the text before trimming, hence the two spaces after the colon.
  EXPECT_EQ(test_support::error_of(normalize_virtual_path(" ../x")).message(),
            "virtual path may not escape its root:  ../x");
  // The first ".." cancels "a" and the second would climb above the root. "a/.." in the table
  // stops exactly at the root and is accepted.
  EXPECT_EQ(test_support::error_of(normalize_virtual_path("a/../../x")).message(),
            "virtual path may not escape its root: a/../../x");
  // The length 3 is given because a string built from the bare literal would end at the NUL and
  // test just "a".
  EXPECT_EQ(test_support::error_of(normalize_virtual_path(std::string("a\0b", 3))).message(),
            "virtual path contains a NUL byte");
}

TEST(ToolPathTest, ResolveAndDisplay) {
  const fs::path cwd = "/srv/proj";
  EXPECT_EQ(resolve_tool_path(cwd, "src/./a.rs"), fs::path("/srv/proj/src/a.rs"));
  EXPECT_EQ(resolve_tool_path(cwd, "../other/x"), fs::path("/srv/other/x"));
  // An absolute path ignores cwd. The first ".." removes "etc"; the second finds nothing above the
  // root and has no effect, leaving "/tmp/f".
  EXPECT_EQ(resolve_tool_path(cwd, "/etc//../../tmp/f"), fs::path("/tmp/f"));
  EXPECT_EQ(test_support::error_of(resolve_tool_path(cwd, "")).message(),
            "Error: no path provided");
  // The system would end the path at the NUL and write another file.
  auto nul = resolve_tool_path(cwd, std::string_view("nul.txt\0.bak", 12));
  // The view's length of 12 covers 7 bytes of name, the NUL and 4 bytes of suffix.
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message(), "Error: path contains a NUL byte");

  EXPECT_EQ(invalid_regex_message("(", "missing )"), "Error: invalid regex pattern '(': missing )");
  EXPECT_EQ(invalid_glob_message("[", "bad"), "Error: invalid glob '[': bad");
  EXPECT_EQ(invalid_glob_pattern_message("[", "bad"), "Error: invalid glob pattern '[': bad");
}

TEST(ToolPathTest, DisplayPathAndAppendOnNewLine) {
  // Just a leading "./" goes; the one inside "src/./a" stays. The byte 0xFF never occurs in UTF-8
  // and becomes U+FFFD, three bytes long. The literals are split before "b" because it would
  // otherwise be read as another hex digit of the escape.
  const std::pair<std::string_view, std::string> shown[] = {
      {"./src/a.rs", "src/a.rs"},
      {".", "."},
      {"./", ""},
      {"src/./a", "src/./a"},
      {".hidden", ".hidden"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
  };
  for (const auto& [path, want] : shown) EXPECT_EQ(display_path(path), want) << path;

  const std::pair<std::string, std::string> appended[] = {
      {"", "x"}, {"a\n", "a\nx"}, {"a", "a\nx"}, {"a\n\n", "a\n\nx"}};
  for (const auto& [buffer, want] : appended) {
    // The function edits its buffer in place and the table is const, so each row works on a copy.
    std::string b = buffer;
    append_on_new_line(b, "x");
    EXPECT_EQ(b, want) << buffer;
  }
}

TEST(ToolPathTest, RelativeDisplayPath) {
  test_support::TempDir tmp("vesk-reldisplay");
  // Canonical first, because the temporary directory may itself lie behind a symlink, and `real`
  // has to match the canonical form of `link`.
  const fs::path real = fs::canonical(tmp.path()) / "real";
  fs::create_directory(real);
  fs::create_directory_symlink(real, tmp.path() / "link");
  const fs::path link = tmp.path() / "link";

  EXPECT_EQ(relative_display_path(link, real / "src/a.rs"), "src/a.rs");  // via canonical cwd
  EXPECT_EQ(relative_display_path(link, link / "b.rs"), "b.rs");          // via cwd as given
  EXPECT_EQ(relative_display_path(real, real), "");
  // "realx/f" shares the text prefix of `real` but not its last component, so it is not below it
  // and is shown whole.
  EXPECT_EQ(relative_display_path(real, real.string() + "x/f"), real.string() + "x/f");
  // This cwd does not exist and has no canonical form, so the comparison falls back to the path as
  // given.
  EXPECT_EQ(relative_display_path("/nonexistent-vesk/w", "/nonexistent-vesk/w/a"), "a");
}

}  // namespace
}  // namespace vesk::tools
