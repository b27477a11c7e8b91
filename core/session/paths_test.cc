/*
 * Pins the path and id rules of sessions to literal expectations, so that a change which would
 * send a running program to other files fails here. Keys and layouts are mostly tested on
 * directories that do not exist, which keeps links on the machine out of the result; one test
 * builds a real link to cover resolution. The id tests bracket the clock and then race several
 * threads. The home directory test changes the process environment, and its guard puts each
 * variable back at the end of every case.
 */
#include "core/session/paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/base/hash.h"
#include "tests/support/temp_dir.h"

namespace vesk::session {
namespace {

namespace fs = std::filesystem;

// Searches from the right because a slug may itself end in "-": in "a---53fb" the last "--" starts
// at index 2, so the slug is "a-". The hex digits after it hold no dash.
std::string slug_of(const std::string& key) { return key.substr(0, key.rfind("--")); }

// Whole keys are spelled out, so both the slug and the hashed text are fixed. A change to either
// would give a directory a new key, and sessions stored under the old one would no longer be
// found.
TEST(ProjectKey, KnownKeysOfDirectoriesThatDoNotExist) {
  struct Case {
    const char* cwd;
    const char* key;
  };
  const Case cases[] = {
      {"/", "root--8a5edab282632443"},
      {"/home/dev/My Project", "home-dev-My-Project--153b90dca8dc25e1"},
      {"/srv/app_v2.1", "srv-app_v2.1--53fb3c0ce4db04a2"},
  };
  for (const Case& c : cases) EXPECT_EQ(project_key(c.cwd), c.key) << c.cwd;
}

// In the first path "/" and the letter after it both turn into "-" and collapse to one. The
// literal is split in two because "c" is a hex digit and would otherwise be read as part of the
// escape before it.
TEST(ProjectKey, SlugRules) {
  // Non-ASCII characters become "-" and runs of "-" collapse.
  EXPECT_EQ(slug_of(project_key("/data/\xc3\x9cn\xc3\xaf"
                                "code dir")),
            "data-n-code-dir");
  // The 48-character cut comes after the trim, so a slug may end with "-".
  const std::string key = project_key("/" + std::string(47, 'a') + "/b");
  // The slug before the cut is 47 letters, "-" and "b", 49 characters; cutting to 48 drops the "b"
  // and leaves the dash at the end.
  EXPECT_EQ(slug_of(key), std::string(47, 'a') + "-");
  // The dash left by the cut meets the "--" separator, which gives three in a row.
  EXPECT_NE(key.find("a---"), std::string::npos);
  // Long paths keep only 48 characters of slug; the digits tell them apart.
  const std::string long_a = project_key("/x/" + std::string(80, 'q') + "/one");
  const std::string long_b = project_key("/x/" + std::string(80, 'q') + "/two");
  // Both slugs are "x-" and 46 times "q", so the part that differs lies beyond the cut.
  EXPECT_EQ(slug_of(long_a).size(), 48u);
  EXPECT_EQ(slug_of(long_a), slug_of(long_b));
  EXPECT_NE(long_a, long_b);
}

// Comparing whole keys shows that the backslash is turned into a slash before hashing, not only in
// the slug.
TEST(ProjectKey, BackslashesHashLikeSlashes) {
  EXPECT_EQ(project_key("/no-such-vesk-dir/a\\b"), project_key("/no-such-vesk-dir/a/b"));
}

// A ".." that was kept counts as a component, so the next ".." removes it: "/.." stays, yet
// "/../.." becomes "/". The standard library's lexically_normal gives "/" for both, so it cannot
// stand in here.
TEST(NormalizePathLexically, ComponentRules) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a/./b//c/", "/a/b/c"}, {"/a/b/../c", "/a/c"},  {"/..", "/.."},
      {"/a/../..", "/.."},      {"/../..", "/"},        {"/../../x", "/x"},
      {"a/../../b", "../b"},    {"./a/.", "a"},         {"/", "/"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_path_lexically(in), fs::path(out)) << in;
}

// In the second check the first ".." removes the directory name and the next one stays, so the
// hashed text is "/.." and the slug is "..".
TEST(ProjectKey, UnresolvablePathsAreNormalisedLexically) {
  EXPECT_EQ(project_key("/no-such-vesk-dir/x/./y/../z/"), project_key("/no-such-vesk-dir/x/z"));
  // A ".." with nothing left to remove stays.
  EXPECT_EQ(project_key("/no-such-vesk-dir/../.."), "..--" + hash::sha256_hex("/..").substr(0, 16));
  // Relative paths are taken against the current directory.
  const fs::path cwd = fs::current_path();
  EXPECT_EQ(project_key("no-such-vesk-dir"), project_key(cwd / "no-such-vesk-dir"));
}

// Without resolution the two names would give different slugs and digits, and a project opened
// through a link would get a second set of sessions.
TEST(ProjectKey, SymbolicLinksResolveToTheirTarget) {
  test_support::TempDir tmp("vesk-paths");
  const fs::path& base = tmp.path();
  fs::create_directory(base / "real");
  fs::create_directory_symlink(base / "real", base / "link");
  EXPECT_EQ(project_key(base / "link"), project_key(base / "real"));
  EXPECT_EQ(project_key(base / "real" / ".." / "real"), project_key(base / "real"));
}

// Of the four layouts, only the project layout puts the key into the path. The isolated one leaves
// the id out of the path but still records it in the result.
TEST(SessionPaths, LayoutsPlaceTheDirectory) {
  const fs::path home = "/h";
  const fs::path cwd = "/no-such-vesk-dir/proj";
  const std::string key = project_key(cwd);
  struct Case {
    SessionLayout layout;
    fs::path root;
    fs::path dir;
  };
  const Case cases[] = {
      {SessionLayout::Project, home / ".vesk/projects" / key, home / ".vesk/projects" / key / "S1"},
      {SessionLayout::Home, "/h/.vesk/sessions", "/h/.vesk/sessions/S1"},
      {SessionLayout::Direct, "/h", "/h/S1"},
      {SessionLayout::Isolated, "/h", "/h"},
  };
  for (const Case& c : cases) {
    const SessionPaths p = build_session_paths(home, cwd, "S1", c.layout);
    EXPECT_EQ(p.id, "S1");
    EXPECT_EQ(p.root, c.root) << session_layout_name(c.layout);
    EXPECT_EQ(p.dir, c.dir) << session_layout_name(c.layout);
    EXPECT_EQ(p.conversation_path, c.dir / "conversation.jsonl");
  }
}

TEST(SessionPaths, FileSet) {
  const SessionPaths p = session_file_set("id", "/r", "/r/id");
  EXPECT_EQ(p.conversation_path, "/r/id/conversation.jsonl");
  EXPECT_EQ(p.events_path, "/r/id/events.jsonl");
  EXPECT_EQ(p.summary_path, "/r/id/summary.txt");
  EXPECT_EQ(p.metadata_path, "/r/id/session.json");
  EXPECT_EQ(p.plan_path, "/r/id/plan.md");
  EXPECT_EQ(p.plan_draft_path, "/r/id/plan.draft");
  EXPECT_EQ(p.todos_path, "/r/id/todos.json");
  EXPECT_EQ(p.stats_path, "/r/id/stats.json");
  EXPECT_EQ(p.usage_path, "/r/id/usage.jsonl");
  EXPECT_EQ(p.artifacts_dir, "/r/id/artifacts");
}

// The trailing slash needs care: parent_path() of "/h/.vesk/sessions/S1/" only drops the slash,
// which would make the session its own root. "abc" has an empty parent and "/" is its own, so both
// serve as root themselves.
TEST(SessionPaths, FromKnownDirectory) {
  struct Case {
    fs::path dir;
    fs::path root;
  };
  const Case cases[] = {
      {"/h/.vesk/sessions/S1", "/h/.vesk/sessions"},
      {"/h/.vesk/sessions/S1/", "/h/.vesk/sessions"},
      {"abc", "abc"},
      {"rel/abc", "rel"},
      {"/", "/"},
  };
  for (const Case& c : cases) {
    const SessionPaths p = session_paths_from_dir("S1", c.dir);
    EXPECT_EQ(p.root, c.root) << c.dir;
    // The directory comes back as given: paths compare by component, and a trailing slash counts
    // as an empty last one.
    EXPECT_EQ(p.dir, c.dir);
    EXPECT_EQ(p.usage_path, c.dir / "usage.jsonl");
  }
}

TEST(SessionLayoutNames, RoundTrip) {
  for (SessionLayout l : {SessionLayout::Project, SessionLayout::Home, SessionLayout::Direct,
                          SessionLayout::Isolated}) {
    EXPECT_EQ(parse_session_layout(session_layout_name(l)), l);
  }
  EXPECT_EQ(session_layout_name(SessionLayout::Isolated), "isolated");
  EXPECT_EQ(parse_session_layout("Home"), std::nullopt);
  EXPECT_EQ(parse_session_layout(""), std::nullopt);
}

// The stamp is 15 characters of fixed width, largest unit first, so comparing text compares time.
// The hex part starts at index 16, after the second dash.
TEST(TimeId, FormatAndClock) {
  const std::regex form("^[0-9]{8}-[0-9]{6}-[0-9a-f]{8}$");
  auto stamp = [](std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    return std::string(buf);
  };
  // The precise clock: std::time() may read a coarse clock that lags by a tick.
  const auto now = [] { return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()); };
  const std::string before = stamp(now());
  const std::string id = make_time_id();
  const std::string after = stamp(now());
  // Stops the test on a malformed id, since the substr and stoul calls below would throw on a
  // short one.
  ASSERT_TRUE(std::regex_match(id, form)) << id;
  EXPECT_GE(id.substr(0, 15), before);
  EXPECT_LE(id.substr(0, 15), after);
  // Nanoseconds within a second end at 999,999,999, which is 3b9ac9ff in hex, so eight digits are
  // enough.
  EXPECT_LT(std::stoul(id.substr(16), nullptr, 16), 1'000'000'000u);
}

// Sub-agents launched in one batch, and fresh sessions of one process, each get an id of
// their own, also when they ask at the same moment from several threads.
TEST(TimeId, NoTwoIdsOfOneProcessAgree) {
  constexpr int kThreads = 4;
  constexpr int kEach = 20'000;
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, t] {
      // Each thread writes to its own inner vector, and the outer one has its full size before the
      // first thread starts, so no lock is needed.
      made[t].reserve(kEach);
      for (int i = 0; i < kEach; ++i) made[t].push_back(make_time_id());
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& ids : made) all.insert(ids.begin(), ids.end());
  // The set drops duplicates, so a single repeated id would bring the size below 80,000.
  EXPECT_EQ(all.size(), size_t{kThreads} * kEach);
}

// Sets or unsets environment variables for one test and restores them after.
class EnvGuard {
 public:
  // A null value unsets the variable, which differs from setting it to "".
  void set(const char* name, const char* value) {
    remember(name);
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // Entries are put back in the order they were saved, which suits one set() per name and guard.
  ~EnvGuard() {
    for (auto& [name, old] : saved_) {
      if (old) {
        setenv(name.c_str(), old->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  // The old value is copied because a later setenv may invalidate the pointer from getenv. The
  // optional keeps unset apart from empty.
  void remember(const char* name) {
    const char* v = getenv(name);
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(HomeBaseDir, PrefersVeskHomeThenHomeThenDot) {
  struct Case {
    const char* vesk_home;
    const char* home;
    fs::path expected;
  };
  const Case cases[] = {
      {"/v", "/h", "/v"},         {"", "/h", "/h"},          // an empty value counts as unset
      {nullptr, "/h", "/h"},      {"/bad\xff", "/h", "/h"},  // not valid UTF-8: skipped
      {nullptr, "/bad\xff", "."}, {nullptr, nullptr, "."},
      {"", "", "."},              {nullptr, "", "."},
  };
  for (const Case& c : cases) {
    // Built inside the loop, so each case ends with the original environment restored.
    EnvGuard env;
    env.set("VESK_HOME", c.vesk_home);
    env.set("HOME", c.home);
    EXPECT_EQ(home_base_dir(), c.expected)
        << (c.vesk_home ? c.vesk_home : "(unset)") << " / " << (c.home ? c.home : "(unset)");
    // "." given by name is a home base; "." by default is none.
    EXPECT_EQ(home_base_named(), c.expected != ".")
        << (c.vesk_home ? c.vesk_home : "(unset)") << " / " << (c.home ? c.home : "(unset)");
  }
}

}  // namespace
}  // namespace vesk::session
