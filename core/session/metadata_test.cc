/*
 * Checks the session record from its JSON text up to the exit-time refresh. The plain tests call
 * the pure functions (writer, reader, title cut, name check) on tables of inputs. The fixture
 * tests lay out files in a temporary directory, run one step on them, then compare the returned
 * record and the bytes left on disk. Several scenarios run a second step on the file the first one
 * left or on a hand-written replacement, so the order of statements inside a test matters.
 * Failures are set up with real obstacles, such as a directory in place of a file, or with file
 * operations told to return an error.
 */
#include "core/session/metadata.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "tests/support/failing_file_ops.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace vesk::session {
namespace {

namespace fs = std::filesystem;
using test_support::FailingFileOps;
using test_support::FileOp;
using test_support::read_file;
using test_support::write_file;

constexpr const char* kNow = "2026-12-14T09:00:00Z";

class MetadataTest : public ::testing::Test {
 protected:
  test_support::TempDir tmp_{"vesk-metadata"};
  // Initialised from tmp_, so it must stay declared after it: members are built in declaration
  // order.
  fs::path base_ = tmp_.path();
  std::shared_ptr<base::FileOps> ops_ = base::real_file_ops();
};

// An absent optional leaves no key at all, not a null. The text ends at the brace because the
// final newline belongs to the file and not to the writer.
TEST(SessionMetadataJson, MinimalRecordHasFourKeysInOrder) {
  const SessionMetadata m = new_session_metadata("s1", "/home/u/p", "2026-01-02T03:04:05Z");
  EXPECT_EQ(write_session_metadata_json(m),
            "{\n"
            "  \"id\": \"s1\",\n"
            "  \"created_at\": \"2026-01-02T03:04:05Z\",\n"
            "  \"updated_at\": \"2026-01-02T03:04:05Z\",\n"
            "  \"cwd\": \"/home/u/p\"\n"
            "}");
}

// The optional fields are set in the reverse of their declared order, so the order checked below
// can come from the struct alone.
TEST(SessionMetadataJson, FullRecordKeepsDeclaredOrderAndRoundTrips) {
  SessionMetadata m = new_session_metadata("s1", "/p", kNow);
  m.summary = "sum";
  m.first_prompt = "fp";
  m.parent = "par";
  m.title = "t";
  m.alias = "a";
  // "zeta" stands before "extra" so that a writer sorting the unknown keys would fail. The nested
  // value is compact text, the form the reader has to give back.
  m.other_fields = {{"zeta", "1"}, {"extra", R"({"b":[true,null]})"}};
  const std::string text = write_session_metadata_json(m);
  const std::string order[] = {"\"id\"",         "\"alias\"", "\"title\"",  "\"created_at\"",
                               "\"updated_at\"", "\"cwd\"",   "\"parent\"", "\"first_prompt\"",
                               "\"summary\"",    "\"zeta\"",  "\"extra\""};
  // Each search starts where the last key was found, so a key written too early is not found
  // again. The quotes in the search strings keep them from matching inside longer names.
  size_t pos = 0;
  for (const std::string& key : order) {
    const size_t at = text.find(key, pos);
    ASSERT_NE(at, std::string::npos) << key << " in\n" << text;
    pos = at;
  }
  auto back = read_session_metadata_json(text);
  ASSERT_TRUE(back) << back.error().full();
  // The comparison covers other_fields too: the nested value is spread over lines by the writer
  // and must come back as the same compact text, in the same order.
  EXPECT_EQ(*back, m);
}

TEST(SessionMetadataJson, ReaderRules) {
  // The four required keys without braces, so that a case can add more keys, a duplicate or
  // trailing text around them.
  const std::string base_keys = R"("id":"x","created_at":"c","updated_at":"u","cwd":"/w")";
  struct Case {
    std::string text;
    std::string error;  // empty: must parse
  };
  const Case cases[] = {
      {"{" + base_keys + R"(,"title":null,"alias":null})", ""},
      {R"({"cwd":"/w","updated_at":"u","id":"x","created_at":"c"})", ""},
      {"{" + base_keys + R"(,"unknown":{"deep":[1,2]}})", ""},
      {"{" + base_keys + "}\n \n", ""},
      {R"({"id":"x","created_at":"c","updated_at":"u"})", "missing field `cwd`"},
      {"{" + base_keys + R"(,"id":"y"})", "duplicate field `id`"},
      {"{" + base_keys + R"(,"title":5})", "invalid type: integer `5`, expected a string"},
      {R"({"id":7,"created_at":"c","updated_at":"u","cwd":"/w"})",
       "invalid type: integer `7`, expected a string"},
      {"[1]", "invalid type: sequence, expected struct SessionMetadata"},
      {"{" + base_keys + "} x", "trailing characters"},
  };
  for (const Case& c : cases) {
    auto m = read_session_metadata_json(c.text);
    if (c.error.empty()) {
      // The accepted cases share id "x" and cwd "/w" and have title and alias either null or left
      // out, so one set of checks serves them: both spellings must read as nullopt.
      ASSERT_TRUE(m) << c.text << ": " << m.error().full();
      EXPECT_EQ(m->id, "x");
      EXPECT_EQ(m->cwd, "/w");
      EXPECT_FALSE(m->title);
      EXPECT_FALSE(m->alias);
    } else {
      ASSERT_FALSE(m) << c.text;
      EXPECT_NE(m.error().full().find(c.error), std::string::npos)
          << c.text << " gave " << m.error().full();
    }
  }
}

// The result has two layers: the outer one fails when the file cannot be used, the inner one is
// empty when there is no record yet. A missing file and a blank one are both successes with an
// empty inner value.
TEST_F(MetadataTest, ReadingTheFile) {
  const fs::path p = base_ / "session.json";
  auto missing = read_session_metadata(*ops_, p);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  write_file(p, "  \n\t\n");
  auto blank = read_session_metadata(*ops_, p);
  ASSERT_TRUE(blank);
  EXPECT_FALSE(blank->has_value());

  write_file(p, write_session_metadata_json(new_session_metadata("s", "/w", kNow)) + "\n");
  auto good = read_session_metadata(*ops_, p);
  ASSERT_TRUE(good && good->has_value());
  EXPECT_EQ((*good)->id, "s");

  // A directory in place of the file is an error, reported by its cause alone.
  fs::remove(p);
  fs::create_directory(p);
  auto dir = read_session_metadata(*ops_, p);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().full(), "Is a directory");

  // Far larger than any record (here sparse: nothing on disk): refused unread, where
  // holding it whole ended the process.
  fs::remove(p);
  write_file(p, "");
  // The size becomes 2^40 bytes (1 TiB) against a limit of 64 * 1024 * 1024 = 67108864, the number
  // in the expected message.
  fs::resize_file(p, uintmax_t{1} << 40);
  auto huge = read_session_metadata(*ops_, p);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().full(), "file is larger than 67108864 bytes");
}

TEST(FirstLineTitle, Cases) {
  struct Case {
    std::string text;
    std::optional<std::string> title;
  };
  // 80 characters of two bytes each, 160 bytes. With one more the text has 81 characters, and the
  // cut must give back these 160 bytes: a limit counted in bytes would stop after 40 characters.
  const std::string two_byte_80 = [] {
    std::string s;
    for (int i = 0; i < 80; ++i) s += "\xc3\xa9";
    return s;
  }();
  const Case cases[] = {
      {"\n\n   Fix the parser  \nmore\n", "Fix the parser"},
      {"title\r\nrest", "title"},
      {" \t\n \r\n  ", std::nullopt},
      {"", std::nullopt},
      {std::string(100, 'x'), std::string(80, 'x')},
      {two_byte_80 + "\xc3\xa9", two_byte_80},
  };
  for (const Case& c : cases) EXPECT_EQ(first_line_title(c.text), c.title) << c.text;
}

// The steps run in order: "  My Session!  " is trimmed to "My Session!", becomes "My-Session-",
// then loses its last "-". The name of two accented letters turns into "--", of which stripping
// leaves nothing, so it is refused.
TEST(ValidateSessionName, Cases) {
  struct Case {
    const char* name;
    std::optional<std::string> result;
  };
  const Case cases[] = {
      {"  My Session!  ", "My-Session"},
      {"release_2.0-beta", "release_2.0-beta"},
      {"caf\xc3\xa9 bar", "caf--bar"},  // one "-" per character, not per byte
      {"--x--", "x"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"a..b", std::nullopt},
      {"a/b", std::nullopt},
      {"a\\b", std::nullopt},
      {"\xc3\xa9\xc3\xa8", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(validate_session_name(c.name), c.result) << c.name;
}

// Walks one directory per layout through its states. The home layout refuses a directory as soon
// as it exists without session.json; the isolated one still takes it as new while it is empty or
// holds just the lock.
TEST_F(MetadataTest, MetadataPresenceCheck) {
  const fs::path home = base_ / "home";
  const SessionPaths direct = build_session_paths(home, "/w", "s1", SessionLayout::Home);
  EXPECT_TRUE(check_session_metadata_present(direct, SessionLayout::Home));  // no directory

  fs::create_directories(direct.dir);
  auto refused = check_session_metadata_present(direct, SessionLayout::Home);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full(),
            "session metadata missing for existing session " + direct.metadata_path.string());

  // Only the presence of the file counts here, not its content. Preparation later treats a blank
  // record like a missing one, so letting it pass does not block the start.
  write_file(direct.metadata_path, "");  // present, even blank: start-up rewrites it
  EXPECT_TRUE(check_session_metadata_present(direct, SessionLayout::Home));

  const fs::path sub = base_ / "sub";
  const SessionPaths iso = build_session_paths(sub, "/w", "x", SessionLayout::Isolated);
  fs::create_directories(sub);
  EXPECT_TRUE(check_session_metadata_present(iso, SessionLayout::Isolated));  // empty
  write_file(sub / "session.lock", "");
  EXPECT_TRUE(check_session_metadata_present(iso, SessionLayout::Isolated));  // lock only
  // One file besides the lock is enough to make the directory an existing session whose record is
  // missing.
  write_file(sub / "conversation.jsonl", "");
  EXPECT_FALSE(check_session_metadata_present(iso, SessionLayout::Isolated));
}

TEST_F(MetadataTest, PrepareCreatesANewRecord) {
  const SessionPaths p = build_session_paths(base_ / "h", "/w", "s1", SessionLayout::Home);
  // Leading blank lines and the spaces around the text are there to be dropped: the summary taken
  // is the first non-blank line, trimmed.
  write_file(p.summary_path, "\n  \n  First summary line  \nsecond\n");
  auto m = prepare_session_metadata(*ops_, p, "s1", "/w", "name", std::nullopt, "do it", kNow, base::SecretMask());
  ASSERT_TRUE(m) << m.error().full();
  EXPECT_EQ(m->id, "s1");
  EXPECT_EQ(m->alias, "name");
  EXPECT_EQ(m->title, std::nullopt);  // none given: the alias does not stand in here
  EXPECT_EQ(m->first_prompt, "do it");
  EXPECT_EQ(m->summary, "First summary line");
  EXPECT_EQ(m->created_at, kNow);
  EXPECT_EQ(m->updated_at, kNow);
  // The returned record and the file must agree, and the file has exactly one newline after the
  // JSON.
  EXPECT_EQ(read_file(p.metadata_path), write_session_metadata_json(*m) + "\n");

  // Directories made for a session are private.
  const SessionPaths q = build_session_paths(base_ / "h2", "/w", "s2", SessionLayout::Home);
  // A second session, with no file written beforehand, so that its directories are made by the
  // preparation itself and their modes are the ones it chooses.
  ASSERT_TRUE(prepare_session_metadata(*ops_, q, "s2", "/w", {}, "T", {}, kNow, base::SecretMask()));
  for (const fs::path& d : {q.dir, q.root}) {
    struct stat st {};
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: full access for the owner,
    // none for group and others.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
}

TEST_F(MetadataTest, PrepareKeepsWhatIsThereAndUnknownKeys) {
  const SessionPaths p = build_session_paths(base_ / "h", "/w", "s1", SessionLayout::Home);
  // An empty id or cwd counts as missing and is filled, while the stored alias and first prompt
  // win over the arguments "other" and "new". The title is absent, so the given one is taken.
  // "future" comes first here but is written after the known keys.
  write_file(p.metadata_path, R"({"future":{"k":[1,2.5]},"id":"","cwd":"","created_at":"old",)"
                              R"("updated_at":"old","alias":"mine","first_prompt":"orig"})");
  auto m = prepare_session_metadata(*ops_, p, "s1", "/w", "other", "Given title", "new", kNow, base::SecretMask());
  ASSERT_TRUE(m) << m.error().full();
  EXPECT_EQ(m->id, "s1");   // empty id filled
  EXPECT_EQ(m->cwd, "/w");  // empty cwd filled
  EXPECT_EQ(m->alias, "mine");
  EXPECT_EQ(m->title, "Given title");
  EXPECT_EQ(m->first_prompt, "orig");
  EXPECT_FALSE(m->summary);  // no summary.txt
  EXPECT_EQ(m->created_at, "old");
  EXPECT_EQ(m->updated_at, kNow);
  const std::string text = read_file(p.metadata_path);
  // The unknown value is kept as compact text, yet it is indented like the rest when written, with
  // its numbers unchanged.
  EXPECT_NE(text.find("\"future\": {\n    \"k\": [\n      1,\n      2.5"), std::string::npos)
      << text;
  EXPECT_LT(text.find("\"first_prompt\""), text.find("\"future\""));
  auto again = read_session_metadata(*ops_, p.metadata_path);
  ASSERT_TRUE(again && again->has_value());
  // A full round trip: what was returned equals what the next start will read, unknown key
  // included.
  EXPECT_EQ(**again, *m);
}

TEST_F(MetadataTest, FirstPromptsAreKeptAsShortAsTitles) {
  const SessionPaths p = build_session_paths(base_ / "h", "/w", "s1", SessionLayout::Home);
  // A piped prompt of a few MB: the record holds its first 80 characters.
  const std::string prompt = "\u00e9" + std::string(79, 'p') + std::string(3 << 20, 'q');
  // One accented letter and 79 "p" make exactly 80 characters (81 bytes), so the cut falls right
  // before the first "q".
  auto m = prepare_session_metadata(*ops_, p, "s1", "/w", {}, {}, prompt, kNow, base::SecretMask());
  ASSERT_TRUE(m) << m.error().full();
  EXPECT_EQ(m->first_prompt, "\u00e9" + std::string(79, 'p'));
  // The size of the file shows that the megabytes of prompt did not end up in any other field
  // either.
  EXPECT_LT(fs::file_size(p.metadata_path), 1000u);
  // An older record holding a long one is cut at its next start.
  write_file(p.metadata_path, R"({"id":"s1","created_at":"c","updated_at":"u","cwd":"/w","first_prompt":")" +
                                  std::string(200, 'o') + "\"}");
  m = prepare_session_metadata(*ops_, p, "s1", "/w", {}, {}, "new", kNow, base::SecretMask());
  ASSERT_TRUE(m) << m.error().full();
  // The stored prompt still wins over "new", but it is cut from 200 to 80 characters.
  EXPECT_EQ(m->first_prompt, std::string(80, 'o'));
}

// A title, a first prompt and a summary's line are cut from longer texts: one that ends in
// the start of a key ends in the mark, where it is given and where it is taken from the
// conversation.
TEST_F(MetadataTest, CutTextsEndingInTheStartOfAKeyEndInTheMark) {
  const std::string key = "sk-title-0123456789abcdefghijklmnopq";
  const base::SecretMask secrets({key});
  const SessionPaths p = build_session_paths(base_ / "h", "/w", "s1", SessionLayout::Home);
  // The three texts end in 10, 9 and 30 characters of a 36-character key. None holds the whole
  // key, so a search for the full key alone would leave these pieces in the record.
  write_file(p.summary_path, "Summary ends " + key.substr(0, 10) + "\nsecond\n");
  auto m = prepare_session_metadata(*ops_, p, "s1", "/w", {}, "T " + key.substr(0, 9),
                                    "P " + key.substr(0, 30), kNow, secrets);
  ASSERT_TRUE(m) << m.error().full();
  EXPECT_EQ(m->title, "T [redacted]");
  EXPECT_EQ(m->first_prompt, "P [redacted]");
  EXPECT_EQ(m->summary, "Summary ends [redacted]");
  // The shortest piece used, 9 characters, is also the start of the other two, so this one search
  // covers all three fields.
  EXPECT_EQ(read_file(p.metadata_path).find(key.substr(0, 9)), std::string::npos);

  // Taken from the first message, whose first 80 characters end in 12 bytes of the key.
  write_file(p.metadata_path, R"({"id":"s1","created_at":"c","updated_at":"u","cwd":"/w"})");
  // 68 + 12 = 80, so the cut drops "more" and leaves the text ending in the piece of the key. In
  // the uncut message that piece is followed by other text, so it is a key's start at the end of
  // the text only once the cut is made.
  const std::string opening = std::string(68, 'x') + key.substr(0, 12);
  write_file(p.conversation_path,
             nlohmann::json{{"role", "user"}, {"content", opening + "more"}}.dump() + "\n");
  ASSERT_TRUE(update_session_metadata_on_exit(*ops_, p, kNow, secrets));
  auto read = read_session_metadata(*ops_, p.metadata_path);
  ASSERT_TRUE(read && read->has_value());
  EXPECT_EQ((*read)->title, std::string(68, 'x') + "[redacted]");
  EXPECT_EQ((*read)->first_prompt, std::string(68, 'x') + "[redacted]");
}

TEST_F(MetadataTest, ConversationOpeningsComeFromABoundedPrefix) {
  const fs::path conv = base_ / "conversation.jsonl";
  const std::string filler = R"({"content":"x","role":"assistant"})" "\n";
  const std::string user = R"({"content":"the task","role":"user"})";
  // SessionOpening has no equality operator, so the two strings are put in a pair that can be
  // compared with the expected one, or with nullopt.
  const auto opening = [&]() -> std::optional<std::pair<std::string, std::string>> {
    auto o = conversation_opening(*ops_, conv);
    if (!o) return std::nullopt;
    return std::pair(o->title, o->first_prompt);
  };
  using Opening = std::pair<std::string, std::string>;
  // Found after many other lines, and in a last line without its newline.
  std::string text;
  while (text.size() < (900u << 10)) text += filler;
  // The user line begins a little past 900 KiB, inside the first 1024 KiB, and ends with the file
  // instead of a newline.
  write_file(conv, text + user);
  EXPECT_EQ(opening(), Opening("the task", "the task"));
  // A line that begins past the first MiB is not read.
  while (text.size() < (1100u << 10)) text += filler;
  // The same line now begins past 1100 KiB, beyond the bound, so it is not reached although it is
  // a valid user message.
  write_file(conv, text + user + "\n");
  EXPECT_EQ(opening(), std::nullopt);
  // A first message longer than that (a long prompt): its text is taken from its first
  // MiB, escapes and all, when its end shows it is a user's.
  const std::string escaped = R"(\n \t\"Fix\" the caf\u00e9 \ud83d\ude00 parser\n)";
  const std::string decoded = "\n \t\"Fix\" the caf\u00e9 \U0001F600 parser\n";
  const std::string rest = std::string(2 << 20, 'a');
  // The first line is over 2 MiB, so the short user line after it begins out of reach: the opening
  // can come from the long line alone.
  write_file(conv, R"({"content":")" + escaped + rest + R"(","role":"user"})" "\n" + user);
  // The decoded start is 27 characters, counting both newlines and the emoji as one, so 53 "a"
  // fill the prompt up to 80. The title skips the blank first line and is trimmed; the prompt
  // keeps its leading white space.
  EXPECT_EQ(opening(), Opening("\"Fix\" the caf\u00e9 \U0001F600 parser",
                               decoded + std::string(80 - 27, 'a')));
  // One that is not a user's is passed over, and a line after it lies past the bound.
  write_file(conv, R"({"content":")" + rest + R"(","role":"assistant"})" "\n" + user);
  EXPECT_EQ(opening(), std::nullopt);
  // Not a regular file (a FIFO is in the listing's tests).
  EXPECT_EQ(conversation_opening(*ops_, base_), std::nullopt);
}

TEST_F(MetadataTest, PrepareFailures) {
  const SessionPaths p = build_session_paths(base_ / "h", "/w", "s1", SessionLayout::Home);
  // Valid JSON with an id but no created_at, the first required key found missing, which the
  // message names.
  write_file(p.metadata_path, R"({"id":"s1"})");
  auto corrupt = prepare_session_metadata(*ops_, p, "s1", "/w", {}, {}, {}, kNow, base::SecretMask());
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().full(), "corrupt session metadata " + p.metadata_path.string() +
                                        ": missing field `created_at`");
  EXPECT_EQ(corrupt.error().kind(), ErrorKind::Corruption);
  // A record that does not parse is left as it was, not replaced by a new one.
  EXPECT_EQ(read_file(p.metadata_path), R"({"id":"s1"})");

  fs::remove(p.metadata_path);
  // With session.json removed, the summary is the one obstacle left. A directory at its path gives
  // a read error other than not-found, which must fail the preparation instead of counting as no
  // summary.
  fs::create_directories(p.summary_path);  // unreadable summary.txt
  EXPECT_FALSE(prepare_session_metadata(*ops_, p, "s1", "/w", {}, {}, {}, kNow, base::SecretMask()));
  fs::remove(p.summary_path);

  FailingFileOps failing;
  // A record that cannot be read is reported under the same words, but keeps the
  // kind of its read failure: nothing says the file is damaged.
  write_file(p.metadata_path, R"({"id":"s1"})");
  // The content would not parse either, so the IO kind checked below shows that the failed read is
  // what gets reported, not a parse of nothing.
  failing.fail_always(FileOp::kRead, EIO);
  auto unread = prepare_session_metadata(failing, p, "s1", "/w", {}, {}, {}, kNow, base::SecretMask());
  ASSERT_FALSE(unread);
  EXPECT_TRUE(unread.error().message().starts_with("corrupt session metadata "));
  EXPECT_EQ(unread.error().kind(), ErrorKind::IO);
  fs::remove(p.metadata_path);
  failing.reset();

  // Publishing ends in a rename onto the final name. When that fails, the error reaches the caller
  // and no session.json appears.
  failing.fail_always(FileOp::kRename, EIO);
  auto unpublished = prepare_session_metadata(failing, p, "s1", "/w", {}, {}, {}, kNow, base::SecretMask());
  ASSERT_FALSE(unpublished);
  EXPECT_FALSE(fs::exists(p.metadata_path));
}

TEST_F(MetadataTest, TitleRefreshKeepsEveryOtherKey) {
  const fs::path p = base_ / "session.json";
  // The unknown keys stand between and after the known ones, one of them null, so that a rewrite
  // which reorders or drops keys would show.
  write_file(p, R"({"id":"s","zz":[1],"created_at":"c","updated_at":"u","cwd":"/w","aa":null})");
  // Counts the calls of the callback, which may scan a whole conversation and so must not run when
  // nothing is missing.
  int asked = 0;
  auto wrote = refresh_session_title(
      *ops_, p,
      [&] {
        ++asked;
        return std::optional<SessionOpening>({"Fix it", "Fix it, please"});
      },
      kNow, base::SecretMask());
  ASSERT_TRUE(wrote) << wrote.error().full();
  EXPECT_TRUE(*wrote);
  EXPECT_EQ(asked, 1);
  // The new title goes in just before "created_at", after the unknown "zz", and the first prompt
  // goes to the end, after "aa". Keys already there do not move, and the null one stays.
  EXPECT_EQ(read_file(p),
            "{\n"
            "  \"id\": \"s\",\n"
            "  \"zz\": [\n    1\n  ],\n"
            "  \"title\": \"Fix it\",\n"
            "  \"created_at\": \"c\",\n"
            "  \"updated_at\": \"2026-12-14T09:00:00Z\",\n"
            "  \"cwd\": \"/w\",\n"
            "  \"aa\": null,\n"
            "  \"first_prompt\": \"Fix it, please\"\n"
            "}\n");

  // A title and a first prompt are there now: nothing is asked or written.
  auto again = refresh_session_title(
      *ops_, p,
      [&] {
        ++asked;
        return std::optional<SessionOpening>({"other", "other"});
      },
      "later", base::SecretMask());
  // Having nothing to do is a success holding false. The callback count stays at 1 and its "other"
  // texts are not used.
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(asked, 1);

  // Text that does not parse, a value that is not an object and an empty file stop the refresh
  // without an error, and the bytes on disk stay the same.
  for (const char* bad : {"not json", "[1]", ""}) {
    write_file(p, bad);
    auto r = refresh_session_title(
        *ops_, p, [] { return std::optional<SessionOpening>({"t", "t"}); }, kNow,
        base::SecretMask());
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r) << bad;
    EXPECT_EQ(read_file(p), bad);
  }
}

TEST_F(MetadataTest, ExitUpdateTakesTheFirstUserMessageWithATitle) {
  const SessionPaths p = build_session_paths(base_ / "h", "/w", "s1", SessionLayout::Home);
  // An empty title counts as missing, so it is replaced.
  write_file(p.metadata_path,
             R"({"id":"s1","title":"","created_at":"c","updated_at":"u","cwd":"/w"})");
  // Passed over in turn: a blank line, one that does not parse, a system message, a user message
  // whose content is an array, and one whose text is all white space. The next user message gives
  // the opening, so "later" is not used.
  write_file(p.conversation_path,
             "\n"
             "{not json\n"
             R"({"role":"system","content":"sys"})"
             "\n"
             R"({"role":"user","content":[{"type":"text","text":"blocks"}]})"
             "\n"
             R"(  {"role":"user","content":"  \n  "}  )"
             "\n"
             R"({"role":"user","content":"\n  Refactor the lexer\nplease"})"
             "\n"
             R"({"role":"user","content":"later"})"
             "\n");
  auto wrote = update_session_metadata_on_exit(*ops_, p, kNow, base::SecretMask());
  ASSERT_TRUE(wrote && *wrote);
  auto m = read_session_metadata(*ops_, p.metadata_path);
  ASSERT_TRUE(m && m->has_value());
  EXPECT_EQ((*m)->title, "Refactor the lexer");
  // The prompt is the message's raw text, with its first newline and its second line, as it is
  // shorter than 80 characters. Only the title is trimmed to one line.
  EXPECT_EQ((*m)->first_prompt, "\n  Refactor the lexer\nplease");
  EXPECT_EQ((*m)->updated_at, kNow);
  // A title of the user's own is kept; the first prompt is what is missing.
  write_file(p.metadata_path,
             R"({"id":"s1","title":"Mine","created_at":"c","updated_at":"u","cwd":"/w"})");
  ASSERT_TRUE(update_session_metadata_on_exit(*ops_, p, kNow, base::SecretMask()));
  m = read_session_metadata(*ops_, p.metadata_path);
  ASSERT_TRUE(m && m->has_value());
  EXPECT_EQ((*m)->title, "Mine");
  // The two fields are filled independently: the user's title does not stop the prompt from being
  // taken from the same message.
  EXPECT_EQ((*m)->first_prompt, "\n  Refactor the lexer\nplease");

  // No user message yields a title: nothing is written.
  write_file(p.metadata_path, R"({"id":"s1","created_at":"c","updated_at":"u","cwd":"/w"})");
  write_file(p.conversation_path, R"({"role":"assistant","content":"hi"})"
                                  "\n");
  auto none = update_session_metadata_on_exit(*ops_, p, kNow, base::SecretMask());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // The file is compared byte for byte, so even updated_at must still be "u" when no opening was
  // found.
  EXPECT_EQ(read_file(p.metadata_path),
            R"({"id":"s1","created_at":"c","updated_at":"u","cwd":"/w"})");
}

}  // namespace
}  // namespace vesk::session
