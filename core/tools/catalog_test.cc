/*
 * Pins down four stages of the tool machinery: the catalogue joined from its sources, the errors
 * raised when those sources disagree, the tool definitions resolved from settings, and the
 * validation of host-supplied tools. The failure tests are tables of inputs and exact messages, so
 * rewording an error in the code under test breaks a row here. The builder is called directly with
 * inconsistent input, while the other tests go through the built-in catalogue or a resolved
 * surface.
 */
#include "core/tools/catalog.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/base/text.h"
#include "core/tools/builtin.h"
#include "core/tools/custom_tools.h"
#include "core/tools/definitions.h"
#include "core/tools/surface.h"
#include "tests/support/files.h"
#include "tests/support/results.h"

namespace vesk::tools {
namespace {

using nlohmann::json;

TEST(CatalogTest, BuiltinCatalogJoinsSchemasSpecsAndTheGatedFeature) {
  auto catalog = builtin_tool_catalog();
  ASSERT_TRUE(catalog) << catalog.error().full();
  const auto& entries = (*catalog)->entries;
  ASSERT_EQ(entries.size(), 15u);
  // Entries keep schema order, so this holds only while the gated tool's schema is the last one.
  EXPECT_EQ(entries.back().name, "PythonSandbox");
  EXPECT_TRUE(entries.back().feature_gated());
  EXPECT_EQ(entries.back().feature, "python-sandbox");
  EXPECT_TRUE(entries.back().explicit_only);
  for (const CatalogEntry& e : entries) {
    const json& schema = *e.schema;
    EXPECT_EQ(schema.size(), 3u) << e.name;  // name, description, input_schema
    EXPECT_EQ(schema["input_schema"]["type"], "object") << e.name;
    EXPECT_EQ(schema["input_schema"]["additionalProperties"], false) << e.name;
    // A gated entry has an empty `spec`, and dereferencing it would be undefined behaviour.
    if (!e.feature_gated()) {
      EXPECT_EQ(e.spec->name, e.name);
    }
  }
  const CatalogEntry* bash = catalog_entry(**catalog, "Bash");
  ASSERT_NE(bash, nullptr);
  EXPECT_TRUE(bash->spec->mutating);
  // Lookup is case-sensitive: "Bash" is found and "bash" is not.
  EXPECT_EQ(catalog_entry(**catalog, "bash"), nullptr);
}

TEST(CatalogTest, InconsistentSourcesFailTheBuild) {
  const ToolSpec read{.name = "Read"};
  const ToolSpec grep{.name = "Grep"};
  const std::vector<ToolSpec> one = {read};
  const std::vector<ToolSpec> twice = {read, read};
  const std::vector<ToolSpec> extra = {read, grep};
  const FeatureDeclaration gated[] = {{"Sandbox", "sandbox", true}};
  const FeatureDeclaration stray[] = {{"Ghost", "ghost", false}};
  const FeatureDeclaration mismatch[] = {{"Read", "x", true}};
  const std::string read_schema = R"({"name":"Read","description":"","input_schema":{}})";
  // The spans borrow the vectors and arrays above, which therefore have to outlive the table.
  struct Case {
    std::string text;
    std::span<const ToolSpec> executors;
    std::span<const FeatureDeclaration> features;
    std::string error;
  };
  // The nameless schema in the second row also leaves the `Read` executor without a schema. Its
  // expected text thus fixes an order: names are checked before missing schemas are reported.
  const Case cases[] = {
      {"[" + read_schema + "]", twice, {}, "duplicate executor registration for 'Read'"},
      {R"([{"description":""}])", one, {}, "tool schema is missing a string name"},
      {"[" + read_schema + "," + read_schema + "]", one, {}, "duplicate schema for tool 'Read'"},
      {"[" + read_schema + "]", one, mismatch,
       "explicit_only mismatch between metadata and feature gate for 'Read'"},
      {R"([{"name":"Other"}])", {}, {},
       "schema for 'Other' has no compiled executor or feature declaration"},
      {"[" + read_schema + "]", extra, {}, "compiled executors missing schemas: Grep"},
      {"[" + read_schema + "]", one, stray, "feature declaration references unknown tool 'Ghost'"},
  };
  for (const Case& c : cases) {
    auto built = detail::build_catalog(c.text, c.executors, c.features);
    // A build that succeeds by mistake ends the test here, because the next line may read
    // `error()` only from a failed result.
    ASSERT_FALSE(built) << c.error;
    EXPECT_EQ(built.error().message(), c.error);
  }
  // A feature declaration can take the place of an executor: with no specs at all, the schema
  // still yields an entry, which is gated.
  auto ok = detail::build_catalog(R"([{"name":"Sandbox"}])", {}, gated);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->entries[0].feature_gated());
}

// The definitions the model reads, in both edit modes, byte for byte.
TEST(DefinitionsTest, GoldenDefinitionsPerEditMode) {
  // Both modes are compared because the definitions depend on the edit mode; each has its own
  // golden file.
  for (const auto mode : {config::EditMode::Hashline, config::EditMode::Replace}) {
    config::ToolSettings settings;
    settings.edit_mode = mode;
    auto r = resolve_tool_surface(settings, false, false, {});
    ASSERT_TRUE(r);
    json all = json::array();
    for (const SurfaceTool& t : r->surface->tools) all.push_back(t.definition.get());
    const std::string name = mode == config::EditMode::Hashline ? "hashline" : "replace";
    const std::string golden = test_support::read_file(std::string(VESK_SOURCE_DIR) +
                                               "/core/tools/testdata/definitions_" + name + ".json");
    // The golden file must match the two-space indent and the final newline. This JSON type sorts
    // object keys, so the order in which the code sets them doesn't matter.
    EXPECT_EQ(all.dump(2) + "\n", golden) << name;
  }
}

TEST(DefinitionsTest, LimitsAndModeSettingsReachTheDescriptions) {
  config::ToolSettings s;
  s.edit_mode = config::EditMode::Replace;
  s.edit_fuzzy_threshold = 0.95;
  // Captures `s` by reference and resolves a new surface on each call, so a setting changed
  // between two checks shows up in the second. The text is returned as a copy because the surface
  // may die with the call.
  auto text = [&](std::string_view tool) {
    auto r = resolve_tool_surface(s, false, false, {});
    const auto& surface = test_support::value_of(r).surface;
    return surface->tools[surface->index.at(std::string(tool))]
        .definition.get()["description"]
        .get<std::string>();
  };
  EXPECT_NE(text("Bash").find("Outputs over 100000 bytes are truncated"), std::string::npos);
  EXPECT_NE(text("Grep").find("Results truncate at 1000 matches"), std::string::npos);
  EXPECT_NE(text("Glob").find("stops after 5000 files"), std::string::npos);
  // The threshold is printed with three decimals: 0.95 becomes 0.950.
  EXPECT_NE(text("Edit").find("Fuzzy matching is enabled at threshold 0.950."), std::string::npos);
  // Turning fuzzy matching off changes the wording but keeps the threshold in the text.
  s.edit_fuzzy_match = false;
  s.max_search_results = 7;
  EXPECT_NE(text("Edit").find("Fuzzy matching is disabled at threshold 0.950."), std::string::npos);
  EXPECT_NE(text("Grep").find("Results truncate at 7 matches"), std::string::npos);
  // From here Edit's description comes from the other mode, which speaks of seen lines.
  s.edit_mode = config::EditMode::Hashline;
  EXPECT_NE(text("Edit").find("Seen-line enforcement is disabled."), std::string::npos);
  s.edit_enforce_seen_lines = true;
  EXPECT_NE(text("Edit").find("Seen-line enforcement is enabled."), std::string::npos);

  // A placeholder that occurs twice is filled in both places.
  EXPECT_EQ(fill_description_placeholders("{{CAP_MAX_SEARCH_FILES}}/{{CAP_MAX_SEARCH_FILES}}", s),
            "5000/5000");
  // An unknown placeholder ends the process. The expected text is a regular expression, hence the
  // escaped braces.
  EXPECT_DEATH(fill_description_placeholders("a {{CAP_OTHER}} b", s),
               "unknown description template placeholder in tool description: "
               "\\{\\{CAP_OTHER\\}\\}; whitelist: \\{CAP_TOOL_RESULT_MAX_BYTES\\}");
}

TEST(CustomToolsTest, ValidationRules) {
  const json good = {{"type", "object"}, {"additionalProperties", false}};
  // Builds a definition that is valid apart from its name, so each row below can break one rule at
  // a time.
  auto def = [&](std::string name) {
    CustomToolDefinition d;
    d.name = std::move(name);
    d.input_schema = good;
    return d;
  };
  struct Case {
    std::vector<CustomToolDefinition> defs;
    std::string error;  // empty: valid
  };
  std::vector<Case> cases;
  // A name made only of spaces counts as empty.
  cases.push_back({{def("  ")}, "custom tool name must not be empty"});
  cases.push_back({{def("Read")}, "custom tool 'Read' cannot override a built-in"});
  // A gated tool reserves its name too, although this build cannot run it.
  cases.push_back({{def("PythonSandbox")}, "custom tool 'PythonSandbox' cannot override a built-in"});
  cases.push_back({{def("a"), def("a")}, "duplicate custom tool 'a'"});
  // Surrounding spaces are accepted: trimming serves only the emptiness test.
  cases.push_back({{def(" padded ")}, ""});
  {
    // Each row stores a copy of `d`, so changing it afterwards leaves earlier rows alone.
    auto d = def("arr");
    d.input_schema = json{{"type", "array"}, {"additionalProperties", false}};
    cases.push_back({{d}, "custom tool 'arr' schema must be an object"});
    // A missing `additionalProperties` and an explicit true fail with the same message.
    d.input_schema = json{{"type", "object"}};
    cases.push_back({{d}, "custom tool 'arr' schema must set additionalProperties:false"});
    d.input_schema = json{{"type", "object"}, {"additionalProperties", true}};
    cases.push_back({{d}, "custom tool 'arr' schema must set additionalProperties:false"});
  }
  {
    auto d = def("m");
    d.mutating = true;
    d.execution = CustomExecutionMode::Concurrent;
    cases.push_back({{d}, "mutating custom tool 'm' must be Sequential"});
    // Concurrent execution is refused only together with `mutating`; alone it passes.
    d.mutating = false;
    cases.push_back({{d}, ""});
    d.offers = {{.priority = 0}};
    cases.push_back({{d}, "custom tool 'm' capability priority must be nonzero"});
  }
  {
    auto a = def("b_tool");
    auto b = def("a_tool");
    // A built-in tool may be named as a dependency without being among the definitions.
    a.dependencies = {"Bash"};
    cases.push_back({{a}, ""});
    a.dependencies = {"ghost"};
    cases.push_back({{a}, "custom tool 'b_tool' requires missing tool 'ghost'"});
    a.dependencies = {"a_tool"};
    b.dependencies = {"b_tool"};
    // The message names `a_tool` although `b_tool` comes first in the list: the walk starts in
    // name order, goes from `a_tool` to `b_tool`, and meets `a_tool` again.
    cases.push_back({{a, b}, "custom tool dependency cycle includes 'a_tool'"});
    a.dependencies = {"b_tool"};
    // A tool that depends on itself is the shortest cycle.
    cases.push_back({{a}, "custom tool dependency cycle includes 'b_tool'"});
  }
  for (const Case& c : cases) {
    const auto result = validate_custom_tools(c.defs);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.defs[0].name << ": " << result.error().full();
    } else {
      ASSERT_FALSE(result) << c.error;
      EXPECT_EQ(result.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace vesk::tools
