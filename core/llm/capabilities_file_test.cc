/*
 * Tests the capability file at three levels: the exact text written, what the parser accepts or
 * refuses and with which message, and the decision taken when a session is loaded. One complete
 * sample file and its matching record serve as the base, and most cases are small edits of them.
 * The loading tests work on real files in a temporary directory and rely on the order of their
 * steps, since one load can leave a file that the next one reads.
 */
#include "core/llm/capabilities_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "core/config/agent_config.h"
#include "tests/support/failing_file_ops.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace vesk::llm {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

// Both fingerprints are spelled out, not computed, so a change in how they are calculated fails
// here. Such a change would also make load refuse snapshots already on disk.
constexpr char kDefaultFingerprint[] =
    "43b8a699554e178fb314e01589f29c9a4979c16552147e7fe1b8702ede095474";
constexpr char kUnsupportedFingerprint[] =
    "211ac15d8a97d85c7155485536b519a71fb50a4c88ee589ecc11cb7f1a16e9a3";
constexpr char kVisionModel[] = "deepseek-v4-flash-vision-exp";

constexpr char kDefaultFile[] = R"({
  "version": 1,
  "initial_model": "deepseek-v4-flash-vision-exp",
  "image_input": {
    "kind": "open_ai_chat_image_url",
    "detail": "high",
    "wire_protocol": "open_ai_chat_image_url",
    "token_estimator": "open_ai_tile",
    "allowed_mime": [
      "png",
      "jpeg",
      "gif",
      "webp"
    ],
    "max_images_per_request": 600,
    "max_image_bytes_per_request": 16777216,
    "max_image_bytes": 16777216,
    "max_dimension": 16384,
    "max_pixels": 16000000
  },
  "capability_fingerprint": "43b8a699554e178fb314e01589f29c9a4979c16552147e7fe1b8702ede095474"
})";

SessionModelCapabilities default_record() {
  return {1, kVisionModel,
          ImageInputCapability::open_ai_chat_image_url(config::default_image_url_limits()),
          kDefaultFingerprint};
}

// Changes the first occurrence only. The assertion makes an edit that finds nothing fail, so a
// case cannot pass on unchanged text, but it leaves just this helper: the calling test goes on.
void replace_once(std::string& s, std::string_view from, std::string_view to) {
  const size_t at = s.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  s.replace(at, from.size(), to);
}

TEST(ModelCapabilitiesText, ExactForm) {
  EXPECT_EQ(model_capabilities_text(default_record()), kDefaultFile);
  SessionModelCapabilities empty = default_record();
  // The fingerprint no longer fits the emptied list, which does not matter here because the writer
  // copies it unchecked. An empty array stays on one line as [], unlike a filled one.
  empty.image_input.limits.allowed_mime.clear();
  EXPECT_NE(model_capabilities_text(empty).find("\"allowed_mime\": [],\n"), std::string::npos);
  // The blanks around the name must survive: the writer does not trim it.
  EXPECT_EQ(model_capabilities_text(
                {1, " flash ", ImageInputCapability::unsupported(), kUnsupportedFingerprint}),
            "{\n  \"version\": 1,\n  \"initial_model\": \" flash \",\n  \"image_input\": {\n"
            "    \"kind\": \"unsupported\"\n  },\n  \"capability_fingerprint\": "
            "\"211ac15d8a97d85c7155485536b519a71fb50a4c88ee589ecc11cb7f1a16e9a3\"\n}");
}

TEST(ParseModelCapabilities, AcceptsWhatTheReaderAllows) {
  auto round = parse_model_capabilities(kDefaultFile);
  ASSERT_TRUE(round) << round.error().full();
  EXPECT_EQ(*round, default_record());

  // Other keys are skipped, the version is not checked, "kind" may come last, and
  // an unsupported capability ignores every other key.
  auto loose = parse_model_capabilities(
      R"( {"extra":[1,{"x":null}],"capability_fingerprint":"f","version":2,
          "image_input":{"detail":7,"kind":"unsupported"},"initial_model":"m"} )");
  ASSERT_TRUE(loose) << loose.error().full();
  EXPECT_EQ(*loose, (SessionModelCapabilities{2, "m", ImageInputCapability::unsupported(), "f"}));

  std::string unsorted = kDefaultFile;
  // Puts webp, png, webp in front of the remaining jpeg, gif, webp. All six must come back in that
  // order, which shows that the reader neither sorts nor drops repeats.
  replace_once(unsorted, R"("png",)", R"("webp","png","webp",)");
  auto list = parse_model_capabilities(unsorted);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->image_input.limits.allowed_mime,
            (std::vector<ImageMime>{ImageMime::Webp, ImageMime::Png, ImageMime::Webp,
                                    ImageMime::Jpeg, ImageMime::Gif, ImageMime::Webp}));
}

// Every field of the limits is written in its own member and read back into its own
// field: a record that differs from the defaults in one field alone (each row changes
// one, to a value no other field holds) shows that value under the field's name and
// reads back as itself.
TEST(ParseModelCapabilities, EachFieldIsWrittenAndReadInItsOwnMember) {
  using Limits = OpenAiChatImageUrlLimits;
  // The lambdas capture nothing, so they convert to the plain function pointer in `change`.
  // `shown` includes the key and what follows the value; max_pixels has no comma because it is the
  // last member.
  const struct {
    const char* member;
    void (*change)(Limits&);
    const char* shown;
  } fields[] = {
      {"detail", [](Limits& l) { l.detail = ImageDetail::Low; }, "\"detail\": \"low\",\n"},
      {"allowed_mime", [](Limits& l) { l.allowed_mime = {ImageMime::Webp}; },
       "\"allowed_mime\": [\n      \"webp\"\n    ],\n"},
      {"max_images_per_request", [](Limits& l) { l.max_images_per_request = 101; },
       "\"max_images_per_request\": 101,\n"},
      {"max_image_bytes_per_request", [](Limits& l) { l.max_image_bytes_per_request = 102; },
       "\"max_image_bytes_per_request\": 102,\n"},
      {"max_image_bytes", [](Limits& l) { l.max_image_bytes = 103; },
       "\"max_image_bytes\": 103,\n"},
      {"max_dimension", [](Limits& l) { l.max_dimension = 104; }, "\"max_dimension\": 104,\n"},
      {"max_pixels", [](Limits& l) { l.max_pixels = 105; }, "\"max_pixels\": 105\n"},
  };
  for (const auto& f : fields) {
    SCOPED_TRACE(f.member);
    SessionModelCapabilities record = default_record();
    f.change(record.image_input.limits);
    // The change leaves the default fingerprint behind, so it is computed again. That it must then
    // differ from the default shows that the changed field takes part in the fingerprint; a field
    // left out of it could change without load noticing.
    record.capability_fingerprint = image_capability_fingerprint(record.image_input);
    ASSERT_NE(record.capability_fingerprint, kDefaultFingerprint);
    const std::string text = model_capabilities_text(record);
    EXPECT_NE(text.find(f.shown), std::string::npos) << text;
    auto read = parse_model_capabilities(text);
    ASSERT_TRUE(read) << read.error().full();
    EXPECT_EQ(*read, record);
  }
}

TEST(ParseModelCapabilities, RefusesMalformedRecords) {
  struct Case {
    std::string from, to;  // an edit of the default file; `from` empty: `to` is the text
    std::string message;
  };
  const Case cases[] = {
      {"", "", "EOF while parsing a value at line 1 column 0"},
      {"", " \n ", "EOF while parsing a value at line 2 column 1"},
      {"", "[1]", "invalid type: sequence, expected struct SessionModelCapabilities"},
      {"\"version\": 1,", "\"version\": 1, \"version\": 1,",
       "duplicate field `version` at line 2 column 25"},
      {"\"detail\": \"high\",", "\"detail\": \"high\", \"detail\": \"low\",",
       "duplicate field `detail` at line 6 column 30"},
      {"\"version\": 1,", "", "missing field `version`"},
      {"\"version\": 1,", "\"version\": -1,", "invalid value: integer `-1`, expected u32"},
      {"\"initial_model\": \"deepseek-v4-flash-vision-exp\",", "\"initial_model\": null,",
       "invalid type: null, expected a string"},
      {"\"kind\": \"open_ai_chat_image_url\",", "\"kind\": \"Unsupported\",",
       "unknown variant `Unsupported`, expected `unsupported` or `open_ai_chat_image_url`"},
      {"\"kind\": \"open_ai_chat_image_url\",", "", "missing field `kind`"},
      {"\"detail\": \"high\"", "\"detail\": \"HIGH\"",
       "unknown variant `HIGH`, expected `low` or `high`"},
      {"\"token_estimator\": \"open_ai_tile\",", "\"token_estimator\": \"tile\",",
       "unknown variant `tile`, expected `open_ai_tile`"},
      {"\"png\",", "\"bmp\",",
       "unknown variant `bmp`, expected one of `png`, `jpeg`, `gif`, `webp`"},
      {"\"max_dimension\": 16384", "\"max_dimension\": 4294967296",
       "invalid value: integer `4294967296`, expected u32"},
      {"\"max_pixels\": 16000000", "\"max_pixels\": 1.5",
       "invalid type: floating point `1.5`, expected u64"},
      {"\"max_image_bytes\": 16777216,", "", "missing field `max_image_bytes`"},
      {"\n}", "\n} x", "trailing characters at line 22 column 3"},
  };
  for (const Case& c : cases) {
    std::string text = c.to;
    if (!c.from.empty()) {
      // Each case starts again from the full default text, so edits do not add up.
      text = kDefaultFile;
      replace_once(text, c.from, c.to);
    }
    auto parsed = parse_model_capabilities(text);
    ASSERT_FALSE(parsed) << text;
    // The parser's bare message, without a path: load_model_capabilities adds the file's name as
    // context.
    EXPECT_EQ(parsed.error().message(), c.message) << text;
  }
}

// Gives each test its own session directory, which holds neither a snapshot nor a history until
// the test writes one. Tests change settings_ and then call load(), as a restart with other
// settings would.
class LoadModelCapabilities : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    paths_ = session::session_paths_from_dir("s", dir_);
    file_ = model_capabilities_path(paths_);
    settings_.model = "flash";
  }

  Result<std::shared_ptr<const SessionModelCapabilities>> load(base::FileOps& ops) {
    // Reads settings_ when it is called, so changes a test makes between two loads take effect. It
    // captures `this`, which is fine because the lambda is used only during the call below.
    const DefaultImageCapability provider = [this](std::string_view id) {
      return vision_model_image_capability(settings_.vision_models, id);
    };
    return load_model_capabilities(ops, settings_, provider, paths_);
  }
  Result<std::shared_ptr<const SessionModelCapabilities>> load() {
    return load(*base::real_file_ops());
  }

  test_support::TempDir tmp_{"vesk-capabilities"};
  fs::path dir_;
  session::SessionPaths paths_;
  fs::path file_;
  config::AgentConfig settings_;
};

// The first load finds no file, so it decides and writes; the second takes the reading path. Both
// must give the same record, and the second must leave the file's bytes alone.
TEST_F(LoadModelCapabilities, NewSessionIsResolvedWrittenAndReloaded) {
  settings_.model = kVisionModel;
  auto first = load();
  ASSERT_TRUE(first) << first.error().full();
  EXPECT_EQ(**first, default_record());
  EXPECT_EQ(read_file(file_), kDefaultFile);

  auto again = load();
  ASSERT_TRUE(again) << again.error().full();
  EXPECT_EQ(**again, default_record());
  EXPECT_EQ(read_file(file_), kDefaultFile);
}

TEST_F(LoadModelCapabilities, LegacySessionsAreFrozenWithoutImages) {
  struct Case {
    const char* conversation;  // null: no file
    const char* events;
    bool legacy;
  };
  // The second row shows that white space is no history, the fourth that the marker counts inside
  // a message text, and the fifth that "prefix" alone is not the marker.
  const Case cases[] = {
      {nullptr, nullptr, false},
      {"\n \n\t\n", "", false},
      {"\n{\"role\":\"user\"}\n", nullptr, true},
      {"", R"({"type":"x","text":"see prefix_snapshot here"})", true},
      {nullptr, R"({"type":"prefix"})", false},
  };
  // The blanks tell the two paths apart: a legacy session stores the name as configured, while a
  // new one stores the resolved "deepseek-v4-flash". The capability cannot do so, as it is
  // unsupported in every row.
  settings_.model = " flash ";
  for (const Case& c : cases) {
    // testing::Message prints a null C string as "(null)"; sending one straight to a standard
    // stream would be undefined behaviour.
    SCOPED_TRACE(testing::Message() << c.conversation << " / " << c.events);
    // Without this the snapshot left by the previous row would be read back and the history not
    // looked at. Removing a file that does not exist is no error.
    fs::remove(file_);
    fs::remove(paths_.conversation_path);
    fs::remove(paths_.events_path);
    if (c.conversation) write_file(paths_.conversation_path, c.conversation);
    if (c.events) write_file(paths_.events_path, c.events);
    auto record = load();
    ASSERT_TRUE(record) << record.error().full();
    EXPECT_EQ((*record)->initial_model, c.legacy ? " flash " : "deepseek-v4-flash");
    EXPECT_EQ((*record)->image_input, ImageInputCapability::unsupported());
    EXPECT_EQ((*record)->capability_fingerprint, kUnsupportedFingerprint);
    ASSERT_TRUE(fs::exists(file_));
  }
}

TEST_F(LoadModelCapabilities, StoredSnapshotIsChecked) {
  const std::string shown = file_.string();
  struct Case {
    std::string text;
    std::string message;
  };
  std::string edited = kDefaultFile;
  // Still valid JSON with a valid number, so it passes the parser and only the fingerprint check
  // can refuse it.
  replace_once(edited, "\"max_pixels\": 16000000", "\"max_pixels\": 16000001");
  std::string upper = kDefaultFile;
  // Spells the same hex number in capitals, which shows that fingerprints are compared as text.
  replace_once(upper, "43b8a699554e178fb", "431CDB96845EB129C");
  const Case cases[] = {
      {"", "invalid model capabilities snapshot at " + shown +
               ": EOF while parsing a value at line 1 column 0"},
      {"{\"version\":1,\"version\":1}", "invalid model capabilities snapshot at " + shown +
                                            ": duplicate field `version` at line 1 column 22"},
      {"\xff", "failed to read " + shown + ": stream did not contain valid UTF-8"},
      {edited, "model capabilities snapshot fingerprint mismatch at " + shown},
      {upper, "model capabilities snapshot fingerprint mismatch at " + shown},
  };
  // The configured model is the one the sample was made for, so a refusal can come only from the
  // file's content.
  settings_.model = kVisionModel;
  for (const Case& c : cases) {
    write_file(file_, c.text);
    auto record = load();
    ASSERT_FALSE(record) << c.text;
    EXPECT_EQ(record.error().full(), c.message);
    // The refused file must stay as it was: load may not put a fresh snapshot in its place.
    EXPECT_EQ(read_file(file_), c.text);
  }
}

TEST_F(LoadModelCapabilities, ResumingWithAnotherModel) {
  write_file(file_, kDefaultFile);
  // The leading blank reappears in the message as two blanks after "model", which shows that the
  // name is quoted as configured, not as resolved.
  settings_.model = " flash";
  auto refused = load();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "model  flash is incompatible with this session's frozen image capability "
            "43b8a699554e178fb314e01589f29c9a4979c16552147e7fe1b8702ede095474; start a new "
            "session to use that model");

  // Another model whose capability resolves to the same limits is accepted.
  settings_.model = "eye";
  // The alias leads to the model of the snapshot, so the fingerprints agree although the
  // configured name is not the stored initial_model.
  settings_.model_aliases = {{"eye", kVisionModel}};
  ASSERT_TRUE(load());

  // A stored list in another order passes the fingerprint check, but no model
  // resolves to it (resolution sorts the list).
  std::string unsorted = kDefaultFile;
  const SessionModelCapabilities record = [] {
    SessionModelCapabilities r = default_record();
    r.image_input.limits.allowed_mime = {ImageMime::Webp, ImageMime::Png};
    // Computed for the changed list, so the record passes the mismatch check and is refused only
    // when compared with the configured model.
    r.capability_fingerprint = image_capability_fingerprint(r.image_input);
    return r;
  }();
  write_file(file_, model_capabilities_text(record));
  auto reordered = load();
  ASSERT_FALSE(reordered);
  EXPECT_TRUE(reordered.error().message().starts_with("model eye is incompatible"))
      << reordered.error().message();

  // A session frozen without images accepts any model and keeps taking none.
  write_file(file_, model_capabilities_text({1, "flash", ImageInputCapability::unsupported(),
                                             kUnsupportedFingerprint}));
  // The configured model takes images, yet the stored record wins: the session still takes none
  // and keeps "flash" as its initial model.
  settings_.model = kVisionModel;
  auto unsupported = load();
  ASSERT_TRUE(unsupported);
  EXPECT_FALSE((*unsupported)->image_input.supported());
  EXPECT_EQ((*unsupported)->initial_model, "flash");
}

TEST_F(LoadModelCapabilities, FileErrorsAreReturned) {
  test_support::FailingFileOps ops;
  // A failing rename makes the write fail. Load must pass that error on instead of returning a
  // record that no file holds.
  ops.fail_always(test_support::FileOp::kRename, EIO);
  auto unwritten = load(ops);
  ASSERT_FALSE(unwritten);
  EXPECT_EQ(unwritten.error().os_error(), EIO);
  EXPECT_FALSE(fs::exists(file_));

  // Read errors other than a missing file, for the snapshot and the history files.
  fs::create_directory(paths_.conversation_path);
  // The snapshot is still missing after the failed write above, so load goes on to the history.
  // Reading a directory gives EISDIR, which is not a missing file and must not pass for an empty
  // conversation.
  auto history = load();
  ASSERT_FALSE(history);
  EXPECT_EQ(history.error().os_error(), EISDIR) << history.error().full();
  // Now the snapshot's own path is a directory too. It exists, so load reports the read error and
  // does not try to create a record.
  fs::create_directory(file_);
  auto snapshot = load();
  ASSERT_FALSE(snapshot);
  EXPECT_EQ(snapshot.error().os_error(), EISDIR) << snapshot.error().full();
}

}  // namespace
}  // namespace vesk::llm
