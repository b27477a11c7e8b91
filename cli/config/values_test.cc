/*
 * Checks the setting parsers with tables of accepted and refused texts and compares error messages
 * word for word, so changing a message in a parser means changing it here. Loops that dereference
 * a result or read its error first assert which of the two it holds, so a wrong outcome stops the
 * test before the missing half is read; the text is streamed to identify the failing row. The
 * environment reader gets a lookup built from a map, so the variables of the test process play no
 * part.
 */
#include "cli/config/values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/support/results.h"

namespace vesk::cli {
namespace {

using config::EditMode;
using config::ImageInputOverride;
using config::SignalPolicy;

TEST(TakeFlagValue, TakesTheNextArgumentUnlessItLooksLikeAFlag) {
  // Indexes count the program name: "--model" is 1, "--edit-fuzzy-threshold" 3, "--mission" 5, and
  // the lone "-" is 6.
  const std::vector<std::string> args = {"vesk", "--model",   "x", "--edit-fuzzy-threshold",
                                         "-0.5", "--mission", "-"};
  EXPECT_EQ(take_flag_value(args, 1).value(), "x");
  EXPECT_EQ(test_support::error_of(take_flag_value(args, 3)).message(),
            "missing value for --edit-fuzzy-threshold");
  EXPECT_EQ(take_flag_value(args, 5).value(), "-");  // a lone "-" is a value
  // Index 6 is the last argument, so nothing follows it, and the message names whatever stands at
  // the index, here the dash.
  EXPECT_EQ(test_support::error_of(take_flag_value(args, 6)).message(), "missing value for -");
  const std::vector<std::string> last = {"vesk", "--api-key"};
  EXPECT_EQ(test_support::error_of(take_flag_value(last, 1)).message(),
            "missing value for --api-key");
}

TEST(ParseBoolSetting, AcceptsTheWordsTrimmedAndFolded) {
  const struct {
    const char* text;
    bool value;
  } ok[] = {
      {"1", true},      {"true", true}, {" YES ", true},    {"On", true},       {"0", false},
      {"FALSE", false}, {"no", false},  {"\toff\n", false}, {"\u00a0yes", true}};  // Unicode white
                                                                                   // space is
                                                                                   // trimmed too
  for (const auto& c : ok) {
    auto v = parse_bool_setting("--edit-fuzzy-match", c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(*v, c.value) << c.text;
  }
  // "y" shows that abbreviations are refused, and the blank texts are trimmed to nothing, which is
  // no accepted word either.
  for (const char* bad : {"maybe", "", "  ", "y", "2", "tru e"}) {
    auto v = parse_bool_setting("--edit-fuzzy-match", bad);
    ASSERT_FALSE(v.has_value()) << bad;
    EXPECT_EQ(v.error().message(), "--edit-fuzzy-match requires true or false");
  }
  EXPECT_EQ(test_support::error_of(parse_bool_setting("VESK_EDIT_FUZZY_MATCH", "x")).message(),
            "VESK_EDIT_FUZZY_MATCH requires true or false");
}

TEST(ParseSize, DecimalSuffixesAndStrictDigits) {
  const struct {
    const char* text;
    uint64_t value;
  } ok[] = {{"10k", 10000},
            {"2M", 2000000},
            {"1g", 1000000000},
            {"+5", 5},
            {"0", 0},
            {"200K", 200000},
            {"10\u212a", 10000},  // the Kelvin sign lower-cases to "k"
            {"18446744073709551615", std::numeric_limits<uint64_t>::max()},
            {"18446744073g", 18446744073000000000ull}};
  for (const auto& c : ok) {
    auto v = parse_size(c.text);
    // The streamed error is evaluated only when the assertion fails, so error() is not called on a
    // success.
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().message();
    EXPECT_EQ(*v, c.value) << c.text;
  }
  // The last two overflow at different places: 20000000000g is a valid count whose product is too
  // large, while 18446744073709551616 is one past the maximum and already fails while its digits
  // are read.
  for (const char* bad : {"1.5k", " 10k", "10k ", "-5", "k", "+", "+k", "1e3", "1_000", "10kb",
                          "++5", "0x10", "20000000000g", "18446744073709551616"}) {
    EXPECT_FALSE(parse_size(bad).has_value()) << bad;
  }
  EXPECT_EQ(test_support::error_of(parse_size("")).message(), "empty size");
  EXPECT_EQ(test_support::error_of(parse_size("20000000000g")).message(),
            "number too large to fit in target type");
}

TEST(ParseEditMode, WordsFoldedMessageKeepsTheText) {
  EXPECT_EQ(parse_edit_mode("Replace").value(), EditMode::Replace);
  EXPECT_EQ(parse_edit_mode(" HASHLINE ").value(), EditMode::Hashline);
  EXPECT_EQ(test_support::error_of(parse_edit_mode("diff")).message(),
            "invalid edit_mode diff; expected 'hashline' or 'replace'");
  // The doubled space comes from the input: the comparison uses the folded word, the message the
  // text as given.
  EXPECT_EQ(test_support::error_of(parse_edit_mode(" Diff ")).message(),
            "invalid edit_mode  Diff ; expected 'hashline' or 'replace'");
}

TEST(ParseImageInput, OnCarriesTheDefaultLimits) {
  for (const char* on : {" ON ", "1", "true"}) {
    auto v = parse_image_input(on);
    ASSERT_TRUE(v.has_value()) << on;
    EXPECT_EQ(v->kind, ImageInputOverride::Kind::On);
    EXPECT_EQ(v->limits, config::default_image_url_limits());
  }
  for (const char* off : {"off", "0", "FALSE"}) {
    EXPECT_EQ(parse_image_input(off).value(), ImageInputOverride::off()) << off;
  }
  // Here the message holds the folded word, unlike the one for the edit mode.
  EXPECT_EQ(test_support::error_of(parse_image_input("Maybe")).message(),
            "invalid image_input maybe: expected \"on\" or \"off\"");
  EXPECT_EQ(test_support::error_of(parse_image_input("yes")).message(),
            "invalid image_input yes: expected \"on\" or \"off\"");
  // A blank text folds to nothing, which leaves a space before the colon.
  EXPECT_EQ(test_support::error_of(parse_image_input(" ")).message(),
            "invalid image_input : expected \"on\" or \"off\"");
}

TEST(ParseEnabledToolsList, SplitsTrimsAndRefusesEmptyPieces) {
  EXPECT_EQ(parse_enabled_tools_list(" Read , Grep ").value(),
            (std::vector<std::string>{"Read", "Grep"}));
  EXPECT_EQ(parse_enabled_tools_list("Read,Read").value(),
            (std::vector<std::string>{"Read", "Read"}));
  EXPECT_TRUE(parse_enabled_tools_list("NONE").value().empty());
  EXPECT_TRUE(parse_enabled_tools_list(" none ").value().empty());
  // These cover an empty piece at the end, the start and the middle, and a text with no name at
  // all, which is one empty piece and not an empty list.
  for (const char* bad : {"Read,", ",Read", "Read,,Grep", "", "   ", "Read, ,Grep"}) {
    auto v = parse_enabled_tools_list(bad);
    ASSERT_FALSE(v.has_value()) << bad;
    EXPECT_EQ(v.error().message(), "--enabled-tools requires comma-separated tool names or 'none'");
  }
}

TEST(ReadEnvUsize, IgnoresAnythingButPlainDigits) {
  // "E" has twenty nines, above the 64-bit maximum of 18446744073709551615, and "F" is a byte that
  // cannot occur in UTF-8.
  const auto env = env_from_map({{"A", "0"},
                                 {"B", " 10"},
                                 {"C", "ten"},
                                 {"D", "+7"},
                                 {"E", "99999999999999999999"},
                                 {"F", "\xff"}});
  // Zero is a real value and must be told apart from nullopt.
  EXPECT_EQ(read_env_usize(env, "A"), 0u);
  EXPECT_EQ(read_env_usize(env, "B"), std::nullopt);
  EXPECT_EQ(read_env_usize(env, "C"), std::nullopt);
  EXPECT_EQ(read_env_usize(env, "D"), 7u);
  EXPECT_EQ(read_env_usize(env, "E"), std::nullopt);
  EXPECT_EQ(read_env_usize(env, "F"), std::nullopt);
  EXPECT_EQ(read_env_usize(env, "UNSET"), std::nullopt);
}

TEST(ParseFloatSetting, StandardLiteralsOnly) {
  const struct {
    const char* text;
    double value;
  } ok[] = {{"0.95", 0.95}, {"1", 1.0},          {"+0.5", 0.5},     {"-0.1", -0.1},
            {"1.5", 1.5},   {".5", 0.5},         {"5.", 5.0},       {"1e-1", 0.1},
            {"2E0", 2.0},   {"1e400", INFINITY}, {"inf", INFINITY}, {"-Infinity", -INFINITY},
            {"1e-400", 0.0}};
  for (const auto& c : ok) {
    auto v = parse_float_setting("--edit-fuzzy-threshold", c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    // Exact comparison works because both sides are the double nearest to the same decimal; 1e400
    // becomes infinity and 1e-400 zero.
    EXPECT_EQ(*v, c.value) << c.text;
  }
  // Out of range through the mantissa: the value decides, not the exponent's sign.
  const std::string huge = "1" + std::string(400, '0') + "e-10";
  // The value of huge is 10^390, above the double range of about 1.8 * 10^308 despite its negative
  // exponent; tiny is 10^-391, below the smallest positive double despite its positive one.
  const std::string tiny = "0." + std::string(400, '0') + "1e+10";
  EXPECT_EQ(parse_float_setting("x", huge).value(), INFINITY);
  EXPECT_EQ(parse_float_setting("x", "-" + huge).value(), -INFINITY);
  EXPECT_EQ(parse_float_setting("x", tiny).value(), 0.0);
  // NaN equals nothing, itself included, so these need isnan; the sign of "-nan" is not checked.
  EXPECT_TRUE(std::isnan(parse_float_setting("x", "NaN").value()));
  EXPECT_TRUE(std::isnan(parse_float_setting("x", "-nan").value()));
  // Several of these pass the character filter and fail later: "1e" and "0.5.5" leave text unread,
  // "." and "e5" do not begin with a number, and "+-1" has a second sign.
  for (const char* bad : {"", " 0.5", "0.5 ", "abc", "0x1p0", "1,5", "+-1", "--1", ".", "e5", "1e",
                          "nan(1)", "infinit", "1.0f", "0.5.5"}) {
    auto v = parse_float_setting("--edit-fuzzy-threshold", bad);
    ASSERT_FALSE(v.has_value()) << bad;
    EXPECT_EQ(v.error().message(), "--edit-fuzzy-threshold requires a number in 0.0..=1.0");
  }
  EXPECT_EQ(test_support::error_of(parse_float_setting("VESK_EDIT_FUZZY_THRESHOLD", "x")).message(),
            "VESK_EDIT_FUZZY_THRESHOLD requires a number in 0.0..=1.0");
}

TEST(ParseSignalPolicy, WordsFoldedBothStateOpsSpellings) {
  const struct {
    const char* text;
    SignalPolicy value;
  } ok[] = {{"off", SignalPolicy::Off},
            {"Evidence", SignalPolicy::Evidence},
            {"State-Ops", SignalPolicy::StateOps},
            {" state_ops ", SignalPolicy::StateOps},
            {"RESTART", SignalPolicy::Restart},
            {"full", SignalPolicy::Full}};
  for (const auto& c : ok) EXPECT_EQ(parse_signal_policy(c.text).value(), c.value) << c.text;
  EXPECT_EQ(test_support::error_of(parse_signal_policy("")).message(),
            "invalid signal policy ; expected off, evidence, state_ops, restart, or full");
  // The leading blank of the text survives in the message, hence the two spaces.
  EXPECT_EQ(test_support::error_of(parse_signal_policy(" Bogus")).message(),
            "invalid signal policy  Bogus; expected off, evidence, state_ops, restart, or full");
}

TEST(ParseLogEvents, OnlyThreeExactWordsTurnLoggingOff) {
  for (const char* off : {"false", "no", "0"}) EXPECT_FALSE(parse_log_events(off)) << off;
  // "off", "FALSE" and " 0" keep logging on because this parser neither folds nor trims and does
  // not know "off".
  for (const char* on : {"off", "FALSE", "", " 0", "true", "No"}) {
    EXPECT_TRUE(parse_log_events(on)) << on;
  }
}

TEST(ParseVisionModels, DropsEmptyPieces) {
  // The blank between the commas and the missing piece after the last one are both dropped.
  EXPECT_EQ(parse_vision_models(" a, ,b,"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(parse_vision_models("").empty());
  EXPECT_TRUE(parse_vision_models(" , ").empty());
  EXPECT_EQ(parse_vision_models("Model-X"), (std::vector<std::string>{"Model-X"}));
}

TEST(SetPositiveSetting, KeepsTheOldValueAndWarns) {
  int32_t field = 600;
  Warnings w;
  set_positive_setting(field, 0, "tool_timeout", w);
  set_positive_setting(field, -5, "sub_agent_timeout", w);
  EXPECT_EQ(field, 600);
  // 1 is the smallest value accepted and adds no warning, so the list below holds just the two
  // earlier refusals, in call order.
  set_positive_setting(field, 1, "tool_timeout", w);
  EXPECT_EQ(field, 1);
  EXPECT_EQ(w, (Warnings{"ignoring tool_timeout=0; must be greater than 0",
                         "ignoring sub_agent_timeout=-5; must be greater than 0"}));
}

}  // namespace
}  // namespace vesk::cli
