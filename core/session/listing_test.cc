#include "core/session/listing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "core/session/session_lock.h"
#include "tests/support/files.h"
#include "tests/support/results.h"
#include "tests/support/temp_dir.h"

namespace vesk::session {
namespace {

namespace fs = std::filesystem;
using test_support::write_file;

struct Spec {
  std::string id;
  std::string cwd = "/w/proj";
  std::optional<std::string> alias = {};
  std::optional<std::string> title = {};
  std::optional<int64_t> events_mtime = {};  // seconds; no events.jsonl when absent
  bool messages = true;                      // a user message stored
};

class ListingTest : public ::testing::Test {
 protected:
  static void set_mtime(const fs::path& p, int64_t sec, long nsec = 0) {
    const timespec ts[2] = {{static_cast<time_t>(sec), nsec}, {static_cast<time_t>(sec), nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0) << p;
  }
  static void make(const fs::path& dir, const Spec& s) {
    SessionMetadata m = new_session_metadata(s.id, s.cwd, "2026-01-01T00:00:00Z");
    m.alias = s.alias;
    m.title = s.title;
    write_file(dir / "session.json", write_session_metadata_json(m) + "\n");
    if (s.messages) {
      write_file(dir / "conversation.jsonl", "{\"content\":\"hi\",\"role\":\"user\"}\n");
    }
    if (s.events_mtime) {
      write_file(dir / "events.jsonl", "");
      set_mtime(dir / "events.jsonl", *s.events_mtime);
    }
  }
  static std::vector<std::string> ids(const std::vector<SessionListing>& l) {
    std::vector<std::string> out;
    for (const auto& s : l) out.push_back(s.id);
    return out;
  }
  fs::path sessions() const { return home_ / ".vesk" / "sessions"; }

  // `prefix` and the given ids as the listing orders them (directory order).
  std::string ambiguity(const std::string& prefix, const std::vector<std::string>& matching) {
    auto listed = list_sessions(home_, cwd_, SessionLayout::Home);
    std::string out = prefix;
    bool first = true;
    for (const SessionListing& s : test_support::value_of(listed)) {
      if (std::find(matching.begin(), matching.end(), s.id) == matching.end()) continue;
      out += (first ? "" : ", ") + s.id;
      first = false;
    }
    return out;
  }

  test_support::TempDir tmp_{"vesk-listing"};
  fs::path home_ = tmp_.path();
  const fs::path cwd_ = "/w/proj";
};

TEST_F(ListingTest, ProjectLayoutListsKeyDirectoryThenOlderSlugDirectory) {
  const fs::path projects = home_ / ".vesk" / "projects";
  const fs::path key_dir = projects / project_key(cwd_);
  const fs::path slug_dir = projects / session_slug(cwd_);
  ASSERT_EQ(slug_dir.filename(), "-w-proj");
  make(key_dir / "k1", {.id = "k1"});
  make(key_dir / "k2", {.id = "k2", .cwd = "/w/proj/./"});  // same directory, lexically
  make(slug_dir / "old1", {.id = "old1", .cwd = "/w/x/../proj"});
  make(slug_dir / "other", {.id = "other", .cwd = "/w/elsewhere"});
  fs::create_directories(slug_dir / "no-record");  // skipped in the older directory
  write_file(slug_dir / "stray.txt", "x");

  auto listed = list_sessions(home_, cwd_, SessionLayout::Project);
  ASSERT_TRUE(listed) << listed.error().full();
  ASSERT_EQ(listed->size(), 3u);
  // Key directory first (its entries in directory order), then the older one.
  std::vector<std::string> first = {(*listed)[0].id, (*listed)[1].id};
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, (std::vector<std::string>{"k1", "k2"}));
  EXPECT_EQ((*listed)[2].id, "old1");
  EXPECT_EQ((*listed)[2].dir, slug_dir / "old1");

  // A directory without a record is a start-up cut off before session.json: skipped.
  fs::create_directories(key_dir / "broken");
  auto skipped = list_sessions(home_, cwd_, SessionLayout::Project);
  ASSERT_TRUE(skipped) << skipped.error().full();
  EXPECT_EQ(skipped->size(), 3u);
}

TEST_F(ListingTest, HomeLayoutFailuresNameTheFile) {
  EXPECT_TRUE(test_support::value_of(list_sessions(home_, cwd_, SessionLayout::Home))
                  .empty());  // no root yet
  make(sessions() / "a", {.id = "a"});
  write_file(sessions() / "notes.txt", "not a session");

  fs::create_directories(sessions() / "empty");
  auto unfinished = list_sessions(home_, cwd_, SessionLayout::Home);
  ASSERT_TRUE(unfinished) << unfinished.error().full();
  EXPECT_EQ(unfinished->size(), 1u);

  write_file(sessions() / "empty" / "session.json", R"({"id":"e"})");
  auto corrupt = list_sessions(home_, cwd_, SessionLayout::Home);
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().full(), "corrupt session metadata " +
                                        (sessions() / "empty" / "session.json").string() +
                                        ": missing field `created_at`");
  EXPECT_EQ(corrupt.error().kind(), ErrorKind::Corruption);

  fs::remove_all(sessions() / "empty");
  // Sessions of other directories count in this layout; a linked directory is followed.
  make(home_ / "elsewhere" / "b", {.id = "b", .cwd = "/other"});
  fs::create_directory_symlink(home_ / "elsewhere" / "b", sessions() / "b");
  auto ok = list_sessions(home_, cwd_, SessionLayout::Home);
  ASSERT_TRUE(ok) << ok.error().full();
  std::vector<std::string> got = ids(*ok);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
}

TEST_F(ListingTest, DirectLayoutSkipsWhatElseLivesInAHome) {
  make(home_ / "s1", {.id = "s1"});
  fs::create_directories(home_ / ".vesk" / "projects");
  fs::create_directories(home_ / ".cache" / "x");
  make(home_ / ".hidden", {.id = "hidden"});  // hidden directories are never sessions here
  fs::create_directories(home_ / "Documents");
  write_file(home_ / ".bashrc", "");
  auto listed = list_sessions(home_, cwd_, SessionLayout::Direct);
  ASSERT_TRUE(listed) << listed.error().full();
  EXPECT_EQ(ids(*listed), (std::vector<std::string>{"s1"}));

  // A FIFO or a directory named like the record is no session: skipped, never read
  // (reading the FIFO would block the listing for good).
  fs::create_directories(home_ / "pipe");
  ASSERT_EQ(::mkfifo((home_ / "pipe" / "session.json").c_str(), 0600), 0);
  fs::create_directories(home_ / "dir" / "session.json");
  listed = list_sessions(home_, cwd_, SessionLayout::Direct);
  ASSERT_TRUE(listed) << listed.error().full();
  EXPECT_EQ(ids(*listed), (std::vector<std::string>{"s1"}));

  // A record that does not parse is still an error.
  write_file(home_ / "Documents" / "session.json", "{");
  EXPECT_FALSE(list_sessions(home_, cwd_, SessionLayout::Direct));
}

TEST_F(ListingTest, IsolatedLayout) {
  const fs::path sub = home_ / "sub";
  fs::create_directories(sub);
  EXPECT_TRUE(test_support::value_of(list_sessions(sub, cwd_, SessionLayout::Isolated)).empty());
  EXPECT_TRUE(test_support::value_of(list_sessions(home_ / "absent", cwd_, SessionLayout::Isolated))
                  .empty());
  write_file(sub / "session.lock", "");
  EXPECT_TRUE(test_support::value_of(list_sessions(sub, cwd_, SessionLayout::Isolated)).empty());

  write_file(sub / "conversation.jsonl", "");
  EXPECT_TRUE(test_support::value_of(list_sessions(sub, cwd_, SessionLayout::Isolated))
                  .empty());  // unfinished start-up

  make(sub, {.id = "", .cwd = "/anywhere", .events_mtime = 1000});
  auto one = list_sessions(sub, cwd_, SessionLayout::Isolated);
  ASSERT_TRUE(one) << one.error().full();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].id, "isolated");
  EXPECT_EQ((*one)[0].dir, sub);
  EXPECT_EQ((*one)[0].last_activity, timeutil::SystemTime(std::chrono::seconds(1000)));
}

TEST_F(ListingTest, EntryIdAndLastActivity) {
  make(sessions() / "dir-name", {.id = "", .events_mtime = 1'700'000'000});
  set_mtime(sessions() / "dir-name" / "events.jsonl", 1'700'000'000, 123456789);
  make(sessions() / "no-events", {.id = "ne"});
  set_mtime(sessions() / "no-events", 1'600'000'000, 5);
  auto listed = list_sessions(home_, cwd_, SessionLayout::Home);
  ASSERT_TRUE(listed) << listed.error().full();
  ASSERT_EQ(listed->size(), 2u);
  for (const SessionListing& s : *listed) {
    if (s.dir.filename() == "dir-name") {
      EXPECT_EQ(s.id, "dir-name");
      EXPECT_EQ(timeutil::unix_nanos(s.last_activity), 1'700'000'000'123'456'789);
    } else {
      EXPECT_EQ(s.id, "ne");
      EXPECT_EQ(timeutil::unix_nanos(s.last_activity), 1'600'000'000'000'000'005);
    }
  }
  EXPECT_FALSE(session_last_activity(home_ / "absent"));
}

TEST_F(ListingTest, ADuplicateMakesOnlyTheReferencesToItAmbiguous) {
  // Two sessions that took one alias (two runs that named one new session at once).
  make(sessions() / "one", {.id = "one", .alias = "dup", .events_mtime = 100});
  make(sessions() / "two", {.id = "two", .alias = "dup", .events_mtime = 200});
  // A copy left beside a session (a backup): the directory named after the id is the
  // session, the copy is left out with a warning naming both. It is the newest here.
  make(sessions() / "three", {.id = "three", .events_mtime = 300});
  make(sessions() / "three.snap", {.id = "three", .events_mtime = 400});
  // An id claimed by two directories neither of which is named after it.
  make(sessions() / "x", {.id = "a", .events_mtime = 50});
  make(sessions() / "y", {.id = "a", .events_mtime = 60});

  std::vector<std::string> warnings;
  auto listed = list_sessions(home_, cwd_, SessionLayout::Home, &warnings);
  ASSERT_TRUE(listed) << listed.error().full();
  std::vector<std::string> found = ids(*listed);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"a", "a", "one", "three", "two"}));
  EXPECT_EQ(warnings, std::vector<std::string>{"skipping " + (sessions() / "three.snap").string() +
                                               ": a copy of session three (its own directory is " +
                                               (sessions() / "three").string() + ")"});
  ASSERT_NE(pick_newest_session(*listed), nullptr);
  EXPECT_EQ(pick_newest_session(*listed)->dir, sessions() / "three");

  // Every other reference goes on working; those to the duplicate fail, naming it.
  auto three = resolve_session_reference("three", home_, cwd_, SessionLayout::Home);
  ASSERT_TRUE(three && *three) << (three ? "none" : three.error().full());
  EXPECT_EQ((*three)->dir, sessions() / "three");
  auto one = resolve_session_reference("one", home_, cwd_, SessionLayout::Home);
  ASSERT_TRUE(one && *one);
  EXPECT_EQ((*one)->id, "one");
  auto dup = resolve_session_reference("dup", home_, cwd_, SessionLayout::Home);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), ambiguity("session alias 'dup' is ambiguous: ", {"one", "two"}));
  auto a = resolve_session_reference("a", home_, cwd_, SessionLayout::Home);
  ASSERT_FALSE(a);
  const std::string msg = a.error().message();
  EXPECT_TRUE(msg.starts_with("session identity 'a' is ambiguous across: ")) << msg;
  EXPECT_NE(msg.find((sessions() / "x").string()), std::string::npos) << msg;
  EXPECT_NE(msg.find((sessions() / "y").string()), std::string::npos) << msg;

  for (const SessionListing& s : *listed) {
    SCOPED_TRACE(s.dir);
    EXPECT_EQ(static_cast<bool>(check_unique_identity(*listed, s)), s.id != "a");
  }
}

TEST_F(ListingTest, ResolutionOrderAndAmbiguity) {
  make(sessions() / "d1", {.id = "20240101-aaa", .title = "Fix the parser"});
  make(sessions() / "d2", {.id = "20240101-aab", .alias = "20240101-aaa", .title = "Parser docs"});
  make(sessions() / "d3", {.id = "abc", .alias = "My-Session", .title = "Fix the lexer"});
  make(sessions() / "d4", {.id = "abcd", .alias = "other"});

  const std::vector<std::string> aaa_aab = {"20240101-aaa", "20240101-aab"};
  struct Case {
    const char* ref;
    std::optional<std::string> id;  // nullopt: no session
    std::string error = {};
  };
  const Case cases[] = {
      {"20240101-aaa", "20240101-aaa"},  // exact id beats another session's alias
      {"abc", "abc"},                    // exact id beats being a prefix of two ids
      {"  abc\t", "abc"},                // trimmed
      {"My-Session", "abc"},             // alias
      {"My Session!", "abc"},            // alias through the name normalisation
      {"other", "abcd"},
      {"abcd", "abcd"},
      {"2024", std::nullopt, ambiguity("session id prefix '2024' is ambiguous: ", aaa_aab)},
      {"20240101-aa", std::nullopt,
       ambiguity("session id prefix '20240101-aa' is ambiguous: ", aaa_aab)},
      {"Parser docs", "20240101-aab"},  // unique title substring
      {"lexer", "abc"},
      {"Fix the", std::nullopt,
       ambiguity("session title 'Fix the' is ambiguous: ", {"20240101-aaa", "abc"})},
      {"parser", "20240101-aaa"},  // case-sensitive: "Parser docs" does not match
      {"nothing", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = resolve_session_reference(c.ref, home_, cwd_, SessionLayout::Home);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.ref;
      EXPECT_EQ(r.error().full(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << c.ref << ": " << r.error().full();
    ASSERT_EQ(r->has_value(), c.id.has_value()) << c.ref;
    if (c.id) {
      EXPECT_EQ((*r)->id, *c.id) << c.ref;
    }
  }
}

TEST_F(ListingTest, AmbiguousAliasAndListingErrorsReachTheCaller) {
  make(sessions() / "d1", {.id = "s1", .alias = "My Name"});
  make(sessions() / "d2", {.id = "s2", .alias = "My-Name"});
  // "My Name" is one alias and "My-Name" its normalised form: both match.
  auto r = resolve_session_reference("My Name", home_, cwd_, SessionLayout::Home);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), ambiguity("session alias 'My Name' is ambiguous: ", {"s1", "s2"}));

  fs::create_directories(sessions() / "bare");
  auto past_unfinished = resolve_session_reference("s1", home_, cwd_, SessionLayout::Home);
  ASSERT_TRUE(past_unfinished) << past_unfinished.error().full();
  ASSERT_TRUE(*past_unfinished);
  EXPECT_EQ((*past_unfinished)->id, "s1");
  // A blank reference never lists.
  EXPECT_TRUE(resolve_session_reference(" ", home_, cwd_, SessionLayout::Home));
}

// A session in which no message was stored is cleared on the way, in the home and
// project layouts, unless a run holds it: then it is listed, marked as without messages.
// In the direct layout, among the user's own directories, it is only listed.
TEST_F(ListingTest, ASessionWithoutAMessageIsClearedUnlessARunHoldsIt) {
  make(sessions() / "kept", {.id = "kept"});
  make(sessions() / "unstored", {.id = "unstored", .messages = false});
  make(sessions() / "held", {.id = "held", .messages = false});
  auto lock = lock_session_dir(sessions() / "held", "held");
  ASSERT_TRUE(lock) << lock.error().full();
  auto listed = list_sessions(home_, cwd_, SessionLayout::Home);
  ASSERT_TRUE(listed) << listed.error().full();
  std::vector<std::string> got;
  for (const SessionListing& s : *listed) got.push_back(s.id + (s.has_messages ? "" : " (none)"));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"held (none)", "kept"}));
  EXPECT_FALSE(fs::exists(sessions() / "unstored"));
  lock->release();
  ASSERT_TRUE(list_sessions(home_, cwd_, SessionLayout::Home));
  EXPECT_FALSE(fs::exists(sessions() / "held"));

  make(home_ / "direct", {.id = "direct", .messages = false});
  ASSERT_TRUE(list_sessions(home_, cwd_, SessionLayout::Direct));
  EXPECT_TRUE(fs::exists(home_ / "direct" / "session.json"));
}

TEST(PickSessions, NewestAndOrder) {
  auto at = [](std::string id, int64_t sec, bool messages = true) {
    SessionListing s;
    s.id = std::move(id);
    s.last_activity = timeutil::SystemTime(std::chrono::seconds(sec));
    s.has_messages = messages;
    return s;
  };
  // The newest one never had a message: neither picked nor shown.
  const std::vector<SessionListing> list = {at("a", 5), at("b", 9), at("e", 20, false),
                                            at("c", 9), at("d", 1)};
  ASSERT_NE(pick_newest_session(list), nullptr);
  EXPECT_EQ(pick_newest_session(list)->id, "c");  // equal times: the later one
  EXPECT_EQ(pick_newest_session({}), nullptr);
  std::vector<std::string> order;
  for (const SessionListing* s : sessions_newest_first(list)) order.push_back(s->id);
  EXPECT_EQ(order, (std::vector<std::string>{"b", "c", "a", "d"}));
}

TEST(SessionSlug, Cases) {
  struct Case {
    const char* path;
    const char* slug;
  };
  const Case cases[] = {
      {"/home/user/my project", "-home-user-my-project"},
      {"/", ""},
      {"/a//b", "-a-b"},
      {"/srv/app_v2.1/", "-srv-app_v2.1"},
      {"/data/\xc3\x9cn", "-data--n"},  // one "-" per character; no collapse after mapping
      {"rel/dir", "-rel-dir"},
  };
  for (const Case& c : cases) EXPECT_EQ(session_slug(c.path), c.slug) << c.path;
}

}  // namespace
}  // namespace vesk::session
