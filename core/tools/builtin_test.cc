/*
 * Pins the built-in tool table value by value and checks that the tool objects agree with it. The
 * expected rows are written out again on purpose of comparison, so a changed flag, effect or
 * position in the table has to be changed here too. Lookups are compared by address, which shows
 * that they return the shared rows and objects and not copies.
 */
#include "core/tools/builtin.h"

#include <gtest/gtest.h>

namespace vesk::tools {
namespace {

TEST(BuiltinToolSpecs, TheFourteenToolsInListOrder) {
  using E = ToolEffect;
  using K = ResultKind;
  struct Row {
    const char* name;
    bool mutating, storm_exempt, delegates;
    E effect;
    K kind;
  };
  const Row rows[] = {
      {"Read", false, false, false, E::ReadOnly, K::FileRead},
      {"Write", true, false, false, E::Mutate, K::FileWrite},
      {"Edit", true, false, false, E::Mutate, K::Edit},
      {"Bash", true, false, false, E::Execute, K::Command},
      {"Glob", false, false, false, E::ReadOnly, K::Search},
      {"Grep", false, false, false, E::ReadOnly, K::Search},
      {"TodoRead", false, false, false, E::ReadOnly, K::Text},
      {"TodoWrite", true, true, false, E::Mutate, K::Control},
      {"TodoAdvance", true, true, false, E::Mutate, K::Control},
      {"PlanDraft", true, true, false, E::Mutate, K::Control},
      {"PlanConfirm", true, true, false, E::Mutate, K::Control},
      {"PlanClear", true, true, false, E::Mutate, K::Control},
      {"Python", true, true, false, E::Execute, K::Command},
      {"SubAgent", false, true, true, E::Execute, K::SubAgent},
  };
  const auto specs = builtin_tool_specs();
  // Must stop the test on failure, because the loop below uses the table's size to index rows.
  ASSERT_EQ(specs.size(), std::size(rows));
  for (size_t i = 0; i < specs.size(); ++i) {
    const Row& r = rows[i];
    const ToolSpec want{.name = r.name,
                        .mutating = r.mutating,
                        .storm_exempt = r.storm_exempt,
                        .delegates = r.delegates,
                        .explicit_only = false,
                        .effect = r.effect,
                        .result_kind = r.kind};
    EXPECT_EQ(specs[i], want) << r.name;
    EXPECT_EQ(find_builtin_spec(r.name), &specs[i]);
  }
  // The lookup is case-sensitive. PythonSandbox has a schema in the catalogue but no descriptor
  // row, so it is not found either.
  EXPECT_EQ(find_builtin_spec("read"), nullptr);
  EXPECT_EQ(find_builtin_spec("PythonSandbox"), nullptr);
}

TEST(BuiltinToolSpecs, OnlyReadGlobGrepAndTodoReadShareAGroup) {
  std::vector<std::string> sharing;
  for (const ToolSpec& s : builtin_tool_specs()) {
    if (s.may_share_group()) sharing.push_back(s.name);
  }
  // The expected names are in table order, since the loop collects them in that order.
  EXPECT_EQ(sharing, (std::vector<std::string>{"Read", "Glob", "Grep", "TodoRead"}));
  // Python escapes the repeated-call check, Bash does not; SubAgent runs alone although
  // it changes nothing itself.
  EXPECT_TRUE(find_builtin_spec("Python")->storm_exempt);
  EXPECT_FALSE(find_builtin_spec("Bash")->storm_exempt);
  EXPECT_FALSE(find_builtin_spec("SubAgent")->mutating);
}

TEST(BuiltinToolList, ObjectsMatchTheirRowsInTableOrder) {
  const auto& list = builtin_tool_list();
  EXPECT_EQ(&list, &builtin_tool_list());  // built once
  const auto specs = builtin_tool_specs();
  // Carried across the whole loop and only ever increased, which is how the order is checked.
  // After Edit matches row 2 the search goes on from row 3, so a Write object coming later would
  // run off the end and fail. A row without an object is merely skipped.
  size_t row = 0;
  for (const auto& tool : list) {
    const ToolSpec spec = tool->spec();
    // Asks for the descriptor a second time to check that repeated calls agree.
    EXPECT_EQ(spec, tool->spec());
    while (row < specs.size() && specs[row].name != spec.name) ++row;
    // Has to be an ASSERT, as the next line reads specs[row].
    ASSERT_LT(row, specs.size()) << spec.name << " is not a built-in tool or out of order";
    EXPECT_EQ(spec, specs[row]);
    // Comparing addresses also rules out an earlier object with the same name, since the lookup
    // returns the first match.
    EXPECT_EQ(find_builtin_tool(spec.name), tool.get());
    // Moves past the matched row, so a second object for the same tool would fail as well.
    ++row;
  }
  EXPECT_EQ(find_builtin_tool("NoSuchTool"), nullptr);
}

}  // namespace
}  // namespace vesk::tools
