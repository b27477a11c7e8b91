/*
 * Runs the two search tools end to end, against a temporary directory, a registered resource and a
 * fake virtual file system, and compares the complete answer text. A fixture holds the directory
 * and the tool context; tests change settings on that context between calls, so later expectations
 * in a test depend on the earlier assignments. Local tests write their files first and then search
 * them. Virtual tests plant canned results in the fake, call the tool, and then check both the
 * rendered text and the request the fake recorded.
 */
#include "core/tools/search.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/tools/file_state.h"
#include "core/tools/resource_registry.h"
#include "core/tools/snapshot.h"
#include "core/tools/vfs.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace vesk::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::TempDir;
using test_support::write_file;

// Serves notes whose content depends on the URL's authority: "missing" fails, "long" gives a first
// line of 150000 bytes, and any other name gives three short lines. The content carries the
// request's URI back unchanged.
class TextResource final : public ResourceHandler {
 public:
  std::string scheme() const override { return "notes"; }
  Result<ResourceContent> read(const ResourceRequest& r, const ToolContext&) const override {
    if (r.authority == "missing") return fail("Error: no such note");
    if (r.authority == "long") {
      // The short second line shows whether the search goes on after an oversized first one.
      return ResourceContent{r.uri, std::string(150000, 'x') + "\nalpha\n"};
    }
    return ResourceContent{r.uri, "alpha\nbeta\nalphabet\n"};
  }
};

// The context points into the directory, so `dir` is declared first: it is built before the
// constructor body asks for its path and destroyed after `ctx`.
struct Fixture {
  TempDir dir;
  ToolContext ctx;
  Fixture() {
    ctx.cwd = dir.path();
    auto registry = std::make_shared<ResourceRegistry>();
    EXPECT_TRUE(register_resource_handler(*registry, std::make_shared<TextResource>(), false));
    ctx.resources = registry;
  }
  std::string root() const { return dir.path().string(); }
  // The output text, or the failure's message.
  std::string grep(const json& args) const {
    // A fresh tool runs on each call, so anything carried from one search to the next lives in
    // `ctx`. Success and failure both come back as one string; an expectation therefore checks the
    // wording and not which of the two it was.
    auto out = GrepTool().run(args, ctx);
    return out ? out->text : out.error().message();
  }
  std::string glob(const json& args) const {
    auto out = GlobTool().run(args, ctx);
    return out ? out->text : out.error().message();
  }
};

TEST(GrepToolTest, SpecArgumentsAndFailures) {
  EXPECT_EQ(GrepTool().spec(), (ToolSpec{.name = "Grep", .result_kind = ResultKind::Search}));
  EXPECT_EQ(GlobTool().spec(), (ToolSpec{.name = "Glob", .result_kind = ResultKind::Search}));
  Fixture f;
  // The rows go from the shape of the arguments to their values: missing and unknown fields, wrong
  // types, positional arrays that need exactly four elements, then pattern, glob, line selectors
  // and resource paths. The last row shows a handler's own failure message passing through
  // unaltered.
  const std::pair<json, std::string> cases[] = {
      {json::object(), "missing field `pattern`"},
      {{{"pattern", "x"}, {"paths", "."}},
       "unknown field `paths`, expected one of `pattern`, `path`, `glob`, `context`"},
      {{{"pattern", 5}}, "invalid type: integer `5`, expected a string"},
      {json::array(), "invalid length 0, expected struct Args with 4 elements"},
      {json::array({"x", "."}), "invalid length 2, expected struct Args with 4 elements"},
      {{{"pattern", ""}}, "Error: no pattern provided"},
      {{{"pattern", "a(b"}}, "Error: invalid regex pattern 'a(b': missing ): a(b"},
      {{{"pattern", "a"}, {"glob", "[a"}},
       "Error: invalid glob '[a': unclosed character class; missing ']'"},
      {{{"pattern", "a"}, {"path", ""}},
       "Error: no path provided; a line selector must be appended to a path (e.g. 'a.md:45-50')"},
      {{{"pattern", "a"}, {"path", "a.md:0"}}, "Error: line selectors are 1-indexed; got 0"},
      {{{"pattern", "a"}, {"path", "a.md:3+0"}}, "Error: line selector count must be >= 1"},
      {{{"pattern", "a"}, {"path", "a.md:9-3"}},
       "Error: line selector range ends before it starts: 9-3"},
      {{{"pattern", "a"}, {"path", "a.md:3-4-5"}}, "Error: invalid line selector: 3-4-5"},
      {{{"pattern", "a"}, {"path", "notes://x:2-3"}},
       "Error: Grep resource paths do not accept line selectors; search the full resource and "
       "use the returned line numbers with Read"},
      {{{"pattern", "a"}, {"path", "notes://x"}, {"glob", "*.md"}},
       "Error: Grep glob filters apply only to local or virtual files"},
      {{{"pattern", "a"}, {"path", "notes://missing"}}, "Error: no such note"},
  };
  // Streaming `args` prints the JSON of the failing row, which the message alone would not
  // identify.
  for (const auto& [args, message] : cases) EXPECT_EQ(f.grep(args), message) << args;

  // A limit of zero comes from the settings and not from the arguments, and it fails the call
  // instead of giving an empty, truncated answer.
  f.ctx.settings.max_search_results = 0;
  EXPECT_EQ(f.grep({{"pattern", "a"}}), "Error: max search results must be greater than zero");
}

// Matches are written with ":" around the line number and context rows with "-". In the positional
// form the null stands for an absent glob; a real glob on a resource path would be refused.
TEST(GrepToolTest, ResourceSearch) {
  Fixture f;
  EXPECT_EQ(f.grep({{"pattern", "^alpha"}, {"path", "notes://x"}}),
            "notes://x:1:alpha\nnotes://x:3:alphabet\n");
  // A raw marker is accepted and the URL is shown as received; an array works too.
  EXPECT_EQ(f.grep(json::array({"beta", "notes://x:raw", nullptr, 1})),
            "notes://x:raw-1-alpha\nnotes://x:raw:2:beta\nnotes://x:raw-3-alphabet\n");
  // A long line is shown cut, and the lines after it still are.
  EXPECT_EQ(f.grep({{"pattern", "x|alpha"}, {"path", "notes://long"}}),
            "notes://long:1:" + std::string(2000, 'x') +
                "\u2026 [line cut after 2000 bytes]\nnotes://long:2:alpha\n");
  f.ctx.settings.max_search_results = 1;
  EXPECT_EQ(f.grep({{"pattern", "alpha"}, {"path", "notes://x"}}),
            "notes://x:1:alpha\n... truncated at 1 results");
  // An unregistered scheme is a local path.
  f.ctx.settings.edit_mode = config::EditMode::Replace;
  EXPECT_EQ(f.grep({{"pattern", "a"}, {"path", "other://x"}}),
            "... skipped 1 paths due to traversal errors");
}

// The default mode groups rows under a "[path#tag]" header with "--" between files, while Replace
// mode writes an absolute path on each row and ends it with a line break.
TEST(GrepToolTest, LocalSearchInBothEditModes) {
  Fixture f;
  write_file(f.dir.path() / "src/a.txt", "abc\nxyz\n");
  // The trailing spaces must survive into the output; trimming them would show the model text that
  // differs from the file.
  write_file(f.dir.path() / "b.md", "abc  \n");
  EXPECT_EQ(f.grep({{"pattern", "abc"}}), "[b.md#3E6C]\n1:abc  \n--\n[src/a.txt#80D9]\n1:abc");
  // A glob without a slash also matches in subdirectories, as src/a.txt shows. The context row
  // looks the same as the matching one in this format.
  EXPECT_EQ(f.grep({{"pattern", "abc"}, {"glob", "*.txt"}, {"context", 1}}),
            "[src/a.txt#80D9]\n1:abc\n2:xyz");
  // a.md does not exist. This mode answers with empty text, where Replace mode at the end of the
  // test reports a skipped path.
  EXPECT_EQ(f.grep({{"pattern", "abc"}, {"path", "a.md:3-5"}}), "");

  // Every shown group is the file's snapshot with exactly its rows seen.
  f.ctx.file_state = std::make_shared<FileState>();
  // The file state was created just before this call, so the history checked below can hold
  // nothing from the earlier searches.
  EXPECT_EQ(f.grep({{"pattern", "xyz"}, {"path", "src"}}), "[src/a.txt#80D9]\n2:xyz");
  {
    // The history belongs to the shared file state, so its mutex is held while reading. The
    // enclosing block releases it before the next search receives the same state.
    std::lock_guard lock(f.ctx.file_state->mu);
    const auto snaps = snapshot_history(*f.ctx.file_state)
                           .snapshots_for(resolve_path_lenient(f.dir.path() / "src/a.txt"));
    // Must be an ASSERT, since the lines below index the first element.
    ASSERT_EQ(snaps.size(), 1u);
    EXPECT_EQ(snaps[0].tag, "80D9");
    EXPECT_EQ(snaps[0].seen_lines, LineSet::range(2, 2));
  }

  f.ctx.settings.edit_mode = config::EditMode::Replace;
  EXPECT_EQ(f.grep({{"pattern", "abc"}}),
            fmt::format("{0}/b.md:1:abc  \n{0}/src/a.txt:1:abc\n", f.root()));
  // The leading "./" is dropped before the path is joined, so the row shows the cleaned absolute
  // path.
  EXPECT_EQ(f.grep({{"pattern", "z"}, {"path", "./src/a.txt"}}),
            fmt::format("{}/src/a.txt:2:xyz\n", f.root()));
  EXPECT_EQ(f.grep({{"pattern", "abc"}, {"path", "a.md:3-5"}}),
            "... skipped 1 paths due to traversal errors");
}

// src/gen.rs is left out through .gitignore and .hidden.rs through its leading dot, even though
// "*.rs" fits both names.
TEST(GlobToolTest, ListsMatchingFilesInWalkOrder) {
  Fixture f;
  const fs::path r = f.dir.path();
  fs::create_directory(r / ".git");
  write_file(r / ".gitignore", "gen.rs\n");
  for (const char* name : {"main.rs", "src/lib.rs", "src/x/deep.rs", "src/gen.rs", "README.md",
                           "src/notes.md", ".hidden.rs"})
    write_file(r / name, "");
  const std::string p = f.root();
  EXPECT_EQ(f.glob({{"pattern", "*.rs"}}),
            fmt::format("{0}/main.rs\n{0}/src/lib.rs\n{0}/src/x/deep.rs", p));
  // A slash ties the pattern to the search root, and "*" does not cross directories, so
  // src/x/deep.rs is not listed.
  EXPECT_EQ(f.glob({{"pattern", "src/*.rs"}}), fmt::format("{0}/src/lib.rs", p));
  // From src, the .gitignore above the root is not read.
  EXPECT_EQ(f.glob({{"pattern", "*.rs"}, {"path", "src"}}),
            fmt::format("{0}/src/gen.rs\n{0}/src/lib.rs\n{0}/src/x/deep.rs", p));
  // A leading "!" turns the pattern into an exclusion: what remains is the visible, unignored
  // files that are not Markdown.
  EXPECT_EQ(f.glob({{"pattern", "!*.md"}}),
            fmt::format("{0}/main.rs\n{0}/src/lib.rs\n{0}/src/x/deep.rs", p));
  EXPECT_EQ(f.glob({{"pattern", "**/*.{md,rs}"}, {"path", "src/x"}}),
            fmt::format("{0}/src/x/deep.rs", p));
  // Leading "../" steps move the root up.
  EXPECT_EQ(f.glob({{"pattern", "../*.md"}, {"path", "src"}}),
            fmt::format("{0}/README.md\n{0}/src/notes.md", p));

  // The limit counts matching files: README.md comes before the contents of src in the walk but
  // does not use up one of the two places.
  f.ctx.settings.max_search_files = 2;
  EXPECT_EQ(f.glob({{"pattern", "*.rs"}}),
            fmt::format("{0}/main.rs\n{0}/src/lib.rs\n... search truncated: scanned first 2 "
                        "files; results may be incomplete",
                        p));

  EXPECT_EQ(f.glob({{"pattern", ""}}), "Error: no pattern provided");
  // The positional form needs both elements, with null standing for an absent path.
  EXPECT_EQ(f.glob(json::array({"*.rs"})),
            "invalid length 1, expected struct Args with 2 elements");
  EXPECT_EQ(f.glob(json::array({"src/*.rs", nullptr})), fmt::format("{0}/src/lib.rs", p));
  // The leading "../" is taken off before the pattern is compiled, so the message quotes just the
  // rest.
  EXPECT_EQ(f.glob({{"pattern", "../{a"}}),
            "Error: invalid glob pattern '{a': unclosed alternate group; missing '}'");
  // A missing root gives the skip notice alone, without the no-match text or a directory listing.
  EXPECT_EQ(f.glob({{"pattern", "*"}, {"path", "missing"}}),
            "... skipped 1 paths due to traversal errors");
}

// Each line takes the root's length, a slash, 153 name bytes and a line break. With a root of 20
// bytes that is 175 bytes, so 571 lines fit in 100000. Even a very short root leaves lines of over
// 155 bytes, so 700 files overflow the cap wherever the directory lies.
TEST(GlobToolTest, OutputCap) {
  Fixture f;
  const std::string name(150, 'n');
  for (int i = 0; i < 700; ++i) write_file(f.dir.path() / fmt::format("{:03}{}", i, name), "");
  const std::string text = f.glob({{"pattern", "*"}});
  const std::string* out = &text;
  const size_t line = f.root().size() + 1 + 153 + 1;
  const size_t fit = 100000 / line;
  EXPECT_TRUE(
      out->ends_with(fmt::format("\n... truncated: {} files shown, output > 100000 bytes", fit)))
      << out->substr(out->size() - 80);
  // The breaks between the shown lines number one less than `fit`; the break before the notice
  // makes up the difference.
  EXPECT_EQ(std::count(out->begin(), out->end(), '\n'), static_cast<long>(fit));
}

TEST(GlobToolTest, NoMatchListsTheRoot) {
  Fixture f;
  for (int i = 0; i < 30; ++i) fs::create_directories(f.dir.path() / fmt::format("d{:02}", i));
  for (int i = 0; i < 30; ++i) write_file(f.dir.path() / fmt::format("f{:02}", i), "");
  // The link is listed without a slash and after the real directories, so it is not treated as
  // one. Its capital letter puts it ahead of the "f" names, which shows byte order.
  fs::create_directory_symlink(f.dir.path() / "d00", f.dir.path() / "Link");
  std::string want =
      fmt::format("... no files matched pattern '*.none'\n... search root '{}':", f.root());
  for (int i = 0; i < 30; ++i) want += fmt::format("\n...   d{:02}/", i);
  want += "\n...   Link";
  // The listing stops at 50 entries: 30 directories, the link and 19 files. Of the 61 present, 11
  // are left for the closing line.
  for (int i = 0; i < 19; ++i) want += fmt::format("\n...   f{:02}", i);
  want += "\n...   ... 11 more entries";
  EXPECT_EQ(f.glob({{"pattern", "*.none"}}), want);

  // A root that is no directory (nor a regular file, which would be listed itself).
  ASSERT_EQ(::mkfifo((f.dir.path() / "pipe").c_str(), 0644), 0);
  EXPECT_EQ(f.glob({{"pattern", "*.none"}, {"path", "pipe"}}),
            fmt::format("... no files matched pattern '*.none'\n... unable to list search root "
                        "'{}/pipe': Not a directory",
                        f.root()));
}

// The token is cancelled before the call, so the matching file is never reported. The answer is
// the ordinary no-match text and not an error; only its start is compared because a listing of the
// root may follow.
TEST(GlobToolTest, ACancelledCallStopsWalking) {
  Fixture f;
  write_file(f.dir.path() / "a/b.rs", "");
  f.ctx.cancel.cancel();
  EXPECT_TRUE(f.glob({{"pattern", "*.rs"}}).starts_with("... no files matched pattern '*.rs'"));
}

// A host's virtual file system: answers recorded requests with canned results.
class FakeVfs final : public ReadOnlyVfs {
 public:
  Result<VirtualReadResult> read_virtual(const VirtualReadRequest&) const override {
    // Neither search tool should read through the host, so a stray call would surface as this
    // message.
    return fail(std::string("not read here"));
  }
  Result<VirtualListResult> list_virtual(const VirtualListRequest& request) const override {
    // Recorded before the refusal check, so a refused request can be inspected too. The canned
    // result is copied out and stays in place for later calls.
    list_request = request;
    if (request.pattern == "fail") return fail(std::string("listing refused"));
    return list;
  }
  Result<VirtualSearchResult> search_virtual(const VirtualSearchRequest& request) const override {
    search_request = request;
    if (request.pattern == "fail") return fail(std::string("search refused"));
    return search;
  }
  VirtualListResult list;
  VirtualSearchResult search;
  // Mutable because the overridden methods are const. An empty optional means the host was not
  // asked yet, and each new call replaces the earlier record.
  mutable std::optional<VirtualListRequest> list_request;
  mutable std::optional<VirtualSearchRequest> search_request;
};

// The two limits differ, 7 and 9, so mixing them up would show both in the request and in the
// notices.
TEST(GrepToolTest, VirtualSearch) {
  Fixture f;
  // The test keeps its own pointer to the object in `ctx`, to change the canned results and read
  // the recorded request between calls.
  auto vfs = std::make_shared<FakeVfs>();
  f.ctx.vfs = vfs;
  f.ctx.settings.max_search_files = 7;
  f.ctx.settings.max_search_results = 9;
  // A local file of the same name is not what is searched.
  write_file(f.dir.path() / "docs/a.md", "alpha\n");
  vfs->search.records = {{.path = "docs/a.md", .line = 2, .text = "before"},
                         {.path = "docs/a.md", .line = 3, .text = "alpha", .is_match = true},
                         {.separator = true},
                         {.path = "docs/b.md", .line = 9, .text = "alpha", .is_match = true}};
  // With context requested, matches are marked "> " and other rows are indented by two spaces. The
  // second search asks for none and prints the same records without marks.
  EXPECT_EQ(f.grep({{"pattern", "alpha"}, {"path", "docs:raw"}, {"glob", "*.md"}, {"context", 1}}),
            "docs/a.md:2:  before\ndocs/a.md:3:> alpha\n--\ndocs/b.md:9:> alpha");
  // Stops the test before the optional is dereferenced below.
  ASSERT_TRUE(vfs->search_request);
  EXPECT_EQ(vfs->search_request->context, 1u);
  EXPECT_EQ(vfs->search_request->pattern, "alpha");
  // The path reaches the host as written, with ":raw" still on it.
  EXPECT_EQ(vfs->search_request->path, "docs:raw");
  EXPECT_EQ(vfs->search_request->glob, "*.md");
  EXPECT_EQ(vfs->search_request->max_search_files, 7u);
  EXPECT_EQ(vfs->search_request->max_search_results, 9u);
  EXPECT_EQ(f.grep({{"pattern", "alpha"}, {"context", 0}}),
            "docs/a.md:2:before\ndocs/a.md:3:alpha\n--\ndocs/b.md:9:alpha");
  // An omitted path is sent as "." and an omitted glob as an empty string.
  EXPECT_EQ(vfs->search_request->path, ".");
  EXPECT_EQ(vfs->search_request->glob, "");

  // The notices follow the host's flags, not a count of the records: four records still report
  // truncation at 9. They appear in the order results, files, skipped paths.
  vfs->search.skipped = 2;
  vfs->search.results_truncated = true;
  vfs->search.files_truncated = true;
  EXPECT_EQ(f.grep({{"pattern", "alpha"}}),
            "docs/a.md:2:before\ndocs/a.md:3:alpha\n--\ndocs/b.md:9:alpha\n... truncated at 9 "
            "results\n... search truncated: scanned first 7 files; results may be incomplete\n... "
            "skipped 2 paths due to traversal errors");
  // Resetting the whole result also clears the flags, which would otherwise add notices to the
  // no-match answer.
  vfs->search = {};
  EXPECT_EQ(f.grep({{"pattern", "zeta"}, {"path", "docs"}}),
            "No content matched pattern 'zeta' under docs");

  // Lines are kept while they and their line breaks fit in 100000 bytes.
  vfs->search.records.assign(50, {.path = "p", .line = 1, .text = std::string(1996, 'x')});
  // Each row is "p:1:" plus 1996 bytes plus a line break, 2001 in all. 49 rows take 98049 bytes; a
  // fiftieth would make 100050 and pass the cap.
  std::string kept;
  for (int i = 0; i < 49; ++i) kept += "p:1:" + std::string(1996, 'x') + "\n";
  EXPECT_EQ(f.grep({{"pattern", "x"}}), kept + "... truncated: output > 100000 bytes");
  // A longer line is shown cut, and the records after it still are.
  vfs->search.records = {{.path = "p", .line = 1, .text = std::string(150000, 'x')},
                         {.path = "q", .line = 2, .text = "after"}};
  // The cut comes before the output cap is applied; uncut, the first row alone would exceed the
  // cap and hide the second.
  EXPECT_EQ(f.grep({{"pattern", "x"}}),
            "p:1:" + std::string(2000, 'x') + "\u2026 [line cut after 2000 bytes]\nq:2:after");

  // The fake refuses just the pattern "fail", so the other messages arise before the host's answer
  // is used. The NUL row gives an explicit length because a plain literal would end at the NUL.
  const std::pair<json, std::string> failures[] = {
      {{{"pattern", "fail"}}, "search refused"},
      {{{"pattern", ""}}, "Error: no pattern provided"},
      {{{"pattern", "a(b"}}, "Error: invalid regex pattern 'a(b': missing ): a(b"},
      {{{"pattern", "a"}, {"glob", "{a"}},
       "Error: invalid glob '{a': unclosed alternate group; missing '}'"},
      {{{"pattern", "a"}, {"path", "../x"}}, "virtual path may not escape its root: ../x"},
      {{{"pattern", "a"}, {"path", std::string("a\0b", 3)}}, "virtual path contains a NUL byte"},
      {{{"pattern", "a"}, {"path", "a.md:0"}}, "Error: line selectors are 1-indexed; got 0"},
  };
  for (const auto& [args, message] : failures) EXPECT_EQ(f.grep(args), message) << args;
  // A registered resource is still searched through its handler.
  EXPECT_EQ(f.grep({{"pattern", "^beta"}, {"path", "notes://x"}}), "notes://x:2:beta\n");
}

// The local file matches the patterns but must not appear, since the listing comes from the host.
// The host's order is kept as it is, unsorted.
TEST(GlobToolTest, VirtualListing) {
  Fixture f;
  auto vfs = std::make_shared<FakeVfs>();
  f.ctx.vfs = vfs;
  f.ctx.settings.max_search_files = 3;
  write_file(f.dir.path() / "local.md", "");
  vfs->list.paths = {"docs/a.md", "b.md"};
  EXPECT_EQ(f.glob({{"pattern", "**/*.md"}, {"path", "docs"}}), "docs/a.md\nb.md");
  ASSERT_TRUE(vfs->list_request);
  EXPECT_EQ(vfs->list_request->pattern, "**/*.md");
  EXPECT_EQ(vfs->list_request->path, "docs");
  EXPECT_EQ(vfs->list_request->max_search_files, 3u);
  vfs->list.files_truncated = true;
  vfs->list.skipped = 1;
  EXPECT_EQ(f.glob({{"pattern", "*.md"}}),
            "docs/a.md\nb.md\n... search truncated: scanned first 3 files; results may be "
            "incomplete\n... skipped 1 paths due to traversal errors");
  EXPECT_EQ(vfs->list_request->path, ".");
  // The flags stay set, so the notices must follow the no-match text as well.
  vfs->list.paths.clear();
  EXPECT_EQ(f.glob({{"pattern", "*.md"}, {"path", "x"}}),
            "No files matched pattern '*.md' under x\n... search truncated: scanned first 3 "
            "files; results may be incomplete\n... skipped 1 paths due to traversal errors");

  vfs->list = {};
  // Each path takes 40000 bytes with its line break: two make 80000, and a third would reach
  // 120000.
  vfs->list.paths.assign(3, std::string(39999, 'p'));
  EXPECT_EQ(f.glob({{"pattern", "*"}}),
            std::string(39999, 'p') + "\n" + std::string(39999, 'p') +
                "\n... truncated: 2 files shown, output > 100000 bytes");

  // The last path enters one directory and climbs two, so it ends above the root.
  const std::pair<json, std::string> failures[] = {
      {{{"pattern", "fail"}}, "listing refused"},
      {{{"pattern", ""}}, "Error: no pattern provided"},
      {{{"pattern", "[a"}},
       "Error: invalid glob pattern '[a': unclosed character class; missing ']'"},
      {{{"pattern", "*"}, {"path", "a/../../x"}},
       "virtual path may not escape its root: a/../../x"},
  };
  for (const auto& [args, message] : failures) EXPECT_EQ(f.glob(args), message) << args;
}

// ".." stays because removing it as text would name another directory when the component before it
// is a symbolic link. For "/" the slash is the whole path and must survive the trimming.
TEST(SearchRootTest, JoinsAndCleans) {
  EXPECT_EQ(search_root("/w", "."), "/w");
  EXPECT_EQ(search_root("/w/", "./a//b/"), "/w/a/b");
  EXPECT_EQ(search_root("/w", "/abs/./x"), "/abs/x");
  EXPECT_EQ(search_root("/w", "../x"), "/w/../x");
  EXPECT_EQ(search_root("/", "."), "/");
}

}  // namespace
}  // namespace vesk::tools
