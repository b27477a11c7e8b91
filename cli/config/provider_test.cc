/*
 * Feeds small TOML texts through read_provider_section and merge_provider_section and checks the
 * error text, the warnings and the resulting settings. The ProviderSection tests stop after the
 * reader, mostly through read(), which strips the key and the position from an error. The
 * ProviderMerge tests go on through merge(), which applies one snippet to a CliSettings and hands
 * back the warnings of that call alone. Several merges into one CliSettings stand for
 * configuration files loaded one after another, so their order inside a test decides what is
 * expected.
 */
#include "cli/config/provider.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "cli/config/settings.h"
#include "cli/config/toml_sections.h"

namespace vesk::cli {
namespace {

// Reads the `[provider]` of a TOML snippet; the error text without its position.
struct ProviderRead {
  // Set on success, when `error` is empty; nullopt when the reader failed and `error` holds its
  // text.
  std::optional<ProviderConfigFile> file;
  std::string error;
};

ProviderRead read(std::string_view toml_text) {
  const toml::table doc = toml::parse(toml_text);
  const toml::node* node = doc.get("provider");
  // A text without `[provider]` counts as an empty section: a record with no key set, and no
  // error.
  if (node == nullptr) return {ProviderConfigFile{}, ""};
  auto r = read_provider_section(TomlValue{*node});
  if (r) return {std::move(*r), ""};
  std::string msg = r.error().message();
  // find() gives npos, the largest value, for an absent marker, so min() picks the earliest marker
  // that is present; with neither present, substr() keeps the whole message.
  return {std::nullopt, msg.substr(0, std::min(msg.find(" for key `"), msg.find(" at line ")))};
}

// Merges one snippet into `s` and returns its warnings.
Warnings merge(CliSettings& s, std::string_view toml_text) {
  auto r = read(toml_text);
  // Non-fatal, because the ASSERT macros return void and cannot be used in a function that returns
  // Warnings. The `if` below then keeps a failed read from being dereferenced.
  EXPECT_TRUE(r.file.has_value()) << r.error;
  Warnings w;
  if (r.file) merge_provider_section(*r.file, s, w);
  return w;
}

// A value of the wrong TOML type gives "invalid type", an integer outside the field's range gives
// "invalid value": for max_dimension, 4294967296 is one above the u32 maximum, while 1.5 for
// max_images_per_request is a type error. The lists of expected names fix the order of the keys as
// well as their set, so a new key changes these texts.
TEST(ProviderSection, ReaderErrors) {
  const struct {
    const char* toml;
    const char* error;
  } cases[] = {
      {"[provider]\ntemperature = 1",
       "unknown field `temperature`, expected one of `api_key`, `base_url`, `model`, "
       "`model_aliases`, `openai_reasoning_effort`, `openai_include_usage`, "
       "`openai_token_param`, `openai_tool_choice`, `openai_extra_body`, `image_input`, "
       "`vision_models`, `image`"},
      {"[provider.image]\nwidth = 1",
       "unknown field `width`, expected one of `detail`, `max_images_per_request`, "
       "`max_image_bytes_per_request`, `max_image_bytes`, `max_dimension`, `max_pixels`"},
      {"provider = 5", "invalid type: integer `5`, expected struct ProviderConfigFile"},
      {"[provider]\nimage = \"x\"", "invalid type: string \"x\", expected struct ImageConfigFile"},
      {"[provider]\nimage_input = true", "invalid type: boolean `true`, expected a string"},
      {"[provider.image]\nmax_image_bytes = 5000000",
       "invalid type: integer `5000000`, expected a string"},
      {"[provider.image]\nmax_dimension = -1", "invalid value: integer `-1`, expected u32"},
      {"[provider.image]\nmax_dimension = 4294967296",
       "invalid value: integer `4294967296`, expected u32"},
      {"[provider.image]\nmax_images_per_request = -1",
       "invalid value: integer `-1`, expected usize"},
      {"[provider.image]\nmax_images_per_request = 1.5",
       "invalid type: floating point `1.5`, expected usize"},
      {"[provider]\nmodel = 1.0", "invalid type: floating point `1.0`, expected a string"},
      {"[provider]\nbase_url = [1]", "invalid type: sequence, expected a string"},
      {"[provider]\nmodel = {a = 1}", "invalid type: map, expected a string"},
      {"[provider]\nopenai_include_usage = \"yes\"",
       "invalid type: string \"yes\", expected a boolean"},
      {"[provider]\nvision_models = \"a\"", "invalid type: string \"a\", expected a sequence"},
      {"[provider]\nvision_models = [\"a\", 2]", "invalid type: integer `2`, expected a string"},
      {"[provider]\nmodel_aliases = [\"a\"]", "invalid type: sequence, expected a map"},
      {"[provider.model_aliases]\nfast = true", "invalid type: boolean `true`, expected a string"},
      {"[provider]\nopenai_extra_body = 1", "invalid type: integer `1`, expected a map"},
  };
  // A snippet that reads without error yields "" and so fails the comparison as well.
  for (const auto& c : cases) EXPECT_EQ(read(c.toml).error, c.error) << c.toml;
}

TEST(ProviderSection, StringValuesAreQuotedAndEscapedInMessages) {
  auto r = read("[provider]\nopenai_include_usage = 'a \"b\" \\ c'");
  EXPECT_EQ(r.error, "invalid type: string \"a \\\"b\\\" \\\\ c\", expected a boolean");
}

TEST(ProviderSection, ErrorsCarryThePosition) {
  const toml::table doc = toml::parse("[provider]\nmodel = \"m\"\n  bogus = 1\n");
  // Calls the reader directly, because read() would cut off the position. `bogus` stands on the
  // third line after two spaces, and both numbers count from 1.
  auto r = read_provider_section(TomlValue{*doc.get("provider")});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("unknown field `bogus`"));
  EXPECT_TRUE(r.error().message().ends_with(" at line 3 column 3")) << r.error().message();
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
}

TEST(ProviderSection, FirstErrorInDocumentOrderWins) {
  // toml++ keeps keys sorted; the reader must still report the first key written.
  auto r = read("[provider]\nzzz = 1\naaa = 2\n");
  EXPECT_TRUE(r.error.starts_with("unknown field `zzz`")) << r.error;
  // Both keys have a wrong type. In sorted order api_key would come first and the message would
  // expect a string, so the text about a sequence proves that vision_models was reported.
  r = read("[provider]\nvision_models = 1\napi_key = 2\n");
  EXPECT_TRUE(r.error.starts_with("invalid type: integer `1`, expected a sequence")) << r.error;
}

// For other keys the message shows a wrong scalar, as in `1.0` for model. For api_key it gives the
// type word alone, so a key written without quotes does not reach the error text.
TEST(ProviderSection, AKeyOfTheWrongTypeIsNotQuotedInTheMessage) {
  EXPECT_EQ(read("[provider]\napi_key = 123456789").error,
            "invalid type: integer, expected a string");
  EXPECT_EQ(read("[provider]\napi_key = ['sk-secret']").error,
            "invalid type: sequence, expected a string");
}

TEST(ProviderSection, ToolChoiceAndExtraBodyBecomeJson) {
  auto r = read(
      "[provider]\nopenai_tool_choice = 'required'\n"
      "[provider.openai_extra_body]\nb = {x = [1, 2.5, true]}\na = 'y'\n");
  ASSERT_TRUE(r.file.has_value()) << r.error;
  // The first `*` opens the optional, the second the SharedJson. The map values below are
  // SharedJson themselves and need just one.
  EXPECT_EQ(**r.file->openai_tool_choice, nlohmann::json("required"));
  const auto& body = *r.file->openai_extra_body;
  ASSERT_EQ(body.size(), 2u);
  EXPECT_EQ(*body.at("a"), nlohmann::json("y"));
  EXPECT_EQ(*body.at("b"), nlohmann::json::parse(R"({"x":[1,2.5,true]})"));
  // A table is accepted for openai_tool_choice as well as a plain string.
  EXPECT_TRUE(read("[provider.openai_tool_choice]\ntype = 'function'").file.has_value());
}

// Surrounding spaces go but the case stays, so ' High ' becomes "High". The words that switch the
// effort off match in any case and, like a blank value, clear the field. Each case starts from
// fresh settings holding "max", so nullopt shows that the default was really removed.
TEST(ProviderMerge, ReasoningEffortIsTrimmedOrUnset) {
  const struct {
    const char* value;
    std::optional<std::string> expected;
  } cases[] = {{" High ", "High"},     {"OFF", std::nullopt},   {"Disabled", std::nullopt},
               {"none", std::nullopt}, {"false", std::nullopt}, {"   ", std::nullopt},
               {"low", "low"}};
  for (const auto& c : cases) {
    CliSettings s = default_cli_settings();
    merge(s, fmt::format("[provider]\nopenai_reasoning_effort = '{}'", c.value));
    EXPECT_EQ(s.provider.openai_reasoning_effort, c.expected) << c.value;
  }
  // An absent key is not the same as a blank one: nothing is cleared and the default stays.
  CliSettings s = default_cli_settings();
  merge(s, "[provider]\nmodel = 'x'");
  EXPECT_EQ(s.provider.openai_reasoning_effort, "max");
}

// One CliSettings runs through all the merges, so the check after a warning shows that the
// rejected value left the earlier one in place. Accepted words may differ in case, use hyphens or
// have spaces around them.
TEST(ProviderMerge, TokenParamWordsAndWarning) {
  CliSettings s = default_cli_settings();
  EXPECT_TRUE(merge(s, "[provider]\nopenai_token_param = 'Max-Completion-Tokens'").empty());
  EXPECT_EQ(s.provider.openai_token_param, config::TokenParam::MaxCompletionTokens);
  EXPECT_EQ(merge(s, "[provider]\nopenai_token_param = 'tokens'"),
            Warnings{"ignoring openai_token_param=tokens"});
  EXPECT_EQ(s.provider.openai_token_param, config::TokenParam::MaxCompletionTokens);
  // An empty string is a present value, not an absent key, so it is warned about too.
  EXPECT_EQ(merge(s, "[provider]\nopenai_token_param = ''"),
            Warnings{"ignoring openai_token_param="});
  EXPECT_TRUE(merge(s, "[provider]\nopenai_token_param = ' max_tokens_param '").empty());
  EXPECT_EQ(s.provider.openai_token_param, config::TokenParam::MaxTokens);
}

TEST(ProviderMerge, ImageInputWarningKeepsTheSetting) {
  CliSettings s = default_cli_settings();
  EXPECT_TRUE(merge(s, "[provider]\nimage_input = 'off'").empty());
  EXPECT_EQ(s.provider.image_input, config::ImageInputOverride::off());
  // The warning shows the value twice: `Yes` as the file wrote it, then `yes` in the reason, after
  // lowercasing.
  EXPECT_EQ(merge(s, "[provider]\nimage_input = 'Yes'"),
            Warnings{"ignoring image_input=Yes: invalid image_input yes: expected \"on\" or "
                     "\"off\""});
  EXPECT_EQ(s.provider.image_input, config::ImageInputOverride::off());
  merge(s, "[provider]\nimage_input = ' On '");
  EXPECT_EQ(s.provider.image_input.kind, config::ImageInputOverride::Kind::On);
}

TEST(ProviderMerge, ImageBlockIsAllOrNothingPerFile) {
  CliSettings s = default_cli_settings();
  // The valid max_images_per_request is dropped together with the bad detail, so `image` stays
  // unset instead of holding half a block.
  EXPECT_EQ(merge(s, "[provider.image]\ndetail = 'medium'\nmax_images_per_request = 4"),
            Warnings{"ignoring [provider.image]: invalid image.detail medium: expected \"high\" "
                     "or \"low\""});
  EXPECT_FALSE(s.provider.image.has_value());

  EXPECT_EQ(merge(s, "[provider.image]\nmax_pixels = 'plenty'\ndetail = 'low'"),
            Warnings{"ignoring [provider.image]: invalid image.max_pixels plenty: expected a "
                     "byte count"});
  EXPECT_FALSE(s.provider.image.has_value());

  // An empty block leaves the record unset.
  EXPECT_TRUE(merge(s, "[provider.image]\n").empty());
  EXPECT_FALSE(s.provider.image.has_value());

  // Layers merge member by member; a bad later block keeps the earlier members.
  merge(s, "[provider.image]\ndetail = ' LOW '\nmax_image_bytes = '5m'");
  // Zero is an explicit value here and is stored, not taken as "unset".
  merge(s, "[provider.image]\nmax_dimension = 1024\nmax_images_per_request = 0");
  // '1.5k' is not accepted as a byte count, so max_dimension = 7 is discarded with it and the 1024
  // of the block before remains.
  merge(s, "[provider.image]\nmax_dimension = 7\nmax_image_bytes_per_request = '1.5k'");
  config::ImageLimitOverrides expected;
  expected.detail = config::ImageDetail::Low;
  // The suffix in '5m' is decimal: 5 * 1000 * 1000, not 5 * 1024 * 1024.
  expected.max_image_bytes = 5000000;
  expected.max_dimension = 1024;
  expected.max_images_per_request = 0;
  EXPECT_EQ(s.provider.image, expected);
}

// The second merge plays the later file. In both tables `a` survives it and `b` takes the new
// value, while vision_models ends as just ['c'], because lists are not joined.
TEST(ProviderMerge, TablesGrowListsAndScalarsReplace) {
  CliSettings s = default_cli_settings();
  merge(s,
        "[provider]\nvision_models = ['a', 'b']\n"
        "[provider.model_aliases]\na = 'user-a'\nb = 'user-b'\n"
        "[provider.openai_extra_body]\na = 1\nb = 2\n");
  merge(s,
        "[provider]\nvision_models = ['c']\n"
        "[provider.model_aliases]\nb = 'project-b'\n"
        "[provider.openai_extra_body]\nb = 3\n");
  EXPECT_EQ(s.provider.model_aliases,
            (std::map<std::string, std::string>{{"a", "user-a"}, {"b", "project-b"}}));
  EXPECT_EQ(*s.provider.openai_extra_body.at("a"), nlohmann::json(1));
  EXPECT_EQ(*s.provider.openai_extra_body.at("b"), nlohmann::json(3));
  EXPECT_EQ(s.provider.vision_models, (std::vector<std::string>{"c"}));
  // An empty list is still a present key, so it empties the setting; leaving the key out would
  // keep ['c'].
  merge(s, "[provider]\nvision_models = []");
  EXPECT_EQ(s.provider.vision_models, std::vector<std::string>{});
}

TEST(ProviderMerge, CommandLineMarksProtectModelKeyAndBaseUrl) {
  CliSettings s = default_cli_settings();
  s.provider.model = "x";
  s.provider.api_key = "flag-key";
  // These marks protect a field, not the fact that it already has a value. base_url has no mark
  // here and so takes the file's value.
  s.given.model = s.given.api_key = true;
  merge(s, "[provider]\nmodel = 'y'\napi_key = 'file-key'\nbase_url = 'http://u'");
  EXPECT_EQ(s.provider.model, "x");
  EXPECT_EQ(s.provider.api_key, "flag-key");
  EXPECT_EQ(s.provider.base_url, "http://u");

  CliSettings t = default_cli_settings();
  merge(t, "[provider]\nmodel = ''\napi_key = ''");
  EXPECT_EQ(t.provider.model, "");  // kept as written; "flash" comes at the end of loading
  EXPECT_EQ(t.provider.api_key, "");
}

}  // namespace
}  // namespace vesk::cli
