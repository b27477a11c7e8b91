/*
 * Checks the alias table and the lookup in it separately: first how configured entries merge with
 * the built-in ones, then what a user-given name resolves to. Whole tables and whole results are
 * compared, so an unexpected extra entry or a wrong field fails as well.
 */
#include "core/llm/models.h"

#include <gtest/gtest.h>

namespace vesk::llm {
namespace {

TEST(ModelAliases, BuiltInsAndConfiguredEntries) {
  EXPECT_EQ(build_model_aliases({}),
            (ModelAliases{{"flash", "deepseek-v4-flash"}, {"pro", "deepseek-v4-pro"}}));
  // Keys and values trimmed; blank ones skipped (the built-in target stays); of two
  // keys that trim alike the greater untrimmed key, visited last, wins.
  const ModelAliases table = build_model_aliases({{"flash", " other-flash "},
                                                  {"pro", "\u3000"},
                                                  {" ", "x"},
                                                  {" fast", "first"},
                                                  {"fast ", "second"},
                                                  {"chain", "pro"}});
  // Six configured entries leave four. U+3000 is white space, so the "pro" override is blank and
  // ignored; " fast" sorts before "fast " because a space is less than "f", so "second" is written
  // last.
  EXPECT_EQ(table, (ModelAliases{{"chain", "pro"},
                                 {"fast", "second"},
                                 {"flash", "other-flash"},
                                 {"pro", "deepseek-v4-pro"}}));
}

TEST(ModelAliases, Resolution) {
  const ModelAliases table = build_model_aliases({{"chain", "pro"}});
  struct Case {
    const char* name;
    // Initialised in the order requested, model, display, alias.
    ResolvedModel want;
  };
  const Case cases[] = {
      {"", {"flash", "deepseek-v4-flash", "flash", "flash"}},
      {" \t\n", {"flash", "deepseek-v4-flash", "flash", "flash"}},
      {" pro ", {"pro", "deepseek-v4-pro", "pro", "pro"}},
      {"Pro", {"Pro", "Pro", "Pro", std::nullopt}},
      {" gpt-4o ", {"gpt-4o", "gpt-4o", "gpt-4o", std::nullopt}},
      {"chain", {"chain", "pro", "chain", "chain"}},  // resolved once, not followed
  };
  for (const Case& c : cases) {
    // The quotes make blank names visible in a failure message.
    EXPECT_EQ(resolve_model_alias(table, c.name), c.want) << '"' << c.name << '"';
  }
}

}  // namespace
}  // namespace vesk::llm
