/*
 * Holds the descriptor table of the built-in tools and the list of objects that run them, both
 * created on first use and kept for the rest of the process. Lookups scan the table or the list by
 * exact name and hand out pointers into that static storage, so callers own nothing and need not
 * copy. Table and list are written out separately and have to be kept in the same order by hand.
 */
#include "core/tools/builtin.h"

#include <array>

#include "core/tools/bash.h"
#include "core/tools/edit.h"
#include "core/tools/plan.h"
#include "core/tools/python.h"
#include "core/tools/read.h"
#include "core/tools/search.h"
#include "core/tools/sub_agent.h"
#include "core/tools/todo.h"
#include "core/tools/write.h"

namespace vesk::tools {
namespace {

// Fills a row with explicit_only fixed to false, which build_catalog compares with a feature
// declaration when one names the same tool.
ToolSpec spec(std::string_view name, bool mutating, bool storm_exempt, bool delegates,
              ToolEffect effect, ResultKind kind) {
  return ToolSpec{.name = std::string(name),
                  .mutating = mutating,
                  .storm_exempt = storm_exempt,
                  .delegates = delegates,
                  .explicit_only = false,
                  .effect = effect,
                  .result_kind = kind};
}

const std::array<ToolSpec, 14>& spec_table() {
  using E = ToolEffect;
  using K = ResultKind;
  // A row added here also needs a schema in the catalogue text, since build_catalog fails when an
  // executor is left without one. It needs an object in builtin_tools as well, whose own spec()
  // must equal the row. Being a function-local static, the table is initialised once even when
  // threads race to the first call.
  static const std::array<ToolSpec, 14> kSpecs = {
      spec("Read", false, false, false, E::ReadOnly, K::FileRead),
      spec("Write", true, false, false, E::Mutate, K::FileWrite),
      spec("Edit", true, false, false, E::Mutate, K::Edit),
      spec("Bash", true, false, false, E::Execute, K::Command),
      spec("Glob", false, false, false, E::ReadOnly, K::Search),
      spec("Grep", false, false, false, E::ReadOnly, K::Search),
      spec("TodoRead", false, false, false, E::ReadOnly, K::Text),
      spec("TodoWrite", true, true, false, E::Mutate, K::Control),
      spec("TodoAdvance", true, true, false, E::Mutate, K::Control),
      spec("PlanDraft", true, true, false, E::Mutate, K::Control),
      spec("PlanConfirm", true, true, false, E::Mutate, K::Control),
      spec("PlanClear", true, true, false, E::Mutate, K::Control),
      spec("Python", true, true, false, E::Execute, K::Command),
      spec("SubAgent", false, true, true, E::Execute, K::SubAgent),
  };
  return kSpecs;
}

}  // namespace

std::span<const ToolSpec> builtin_tool_specs() { return spec_table(); }

// The comparison is case-sensitive, so "read" finds nothing. The result is the address of the
// table row itself and stays valid after the call.
const ToolSpec* find_builtin_spec(std::string_view name) {
  for (const ToolSpec& s : spec_table()) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

// Makes new objects on each call; builtin_tool_list keeps one such result for sharing.
std::vector<std::shared_ptr<const Tool>> builtin_tools() {
  std::vector<std::shared_ptr<const Tool>> tools;
  tools.reserve(spec_table().size());
  // One line per tool object, in the order of the descriptor table. A tool whose object is
  // not listed here is unknown to the runner: calling it fails like any unknown name.
  tools.push_back(std::make_shared<ReadTool>());
  tools.push_back(std::make_shared<WriteTool>());
  tools.push_back(std::make_shared<EditTool>());
  tools.push_back(std::make_shared<BashTool>());
  tools.push_back(std::make_shared<GlobTool>());
  tools.push_back(std::make_shared<GrepTool>());
  tools.push_back(std::make_shared<TodoReadTool>());
  tools.push_back(std::make_shared<TodoWriteTool>());
  tools.push_back(std::make_shared<TodoAdvanceTool>());
  tools.push_back(std::make_shared<PlanDraftTool>());
  tools.push_back(std::make_shared<PlanConfirmTool>());
  tools.push_back(std::make_shared<PlanClearTool>());
  tools.push_back(std::make_shared<PythonTool>());
  tools.push_back(std::make_shared<SubAgentTool>());
  return tools;
}

// Returns a reference to the one static list, so the raw pointers that find_builtin_tool takes
// from it do not dangle once the call returns.
const std::vector<std::shared_ptr<const Tool>>& builtin_tool_list() {
  static const std::vector<std::shared_ptr<const Tool>> kList = builtin_tools();
  return kList;
}

const Tool* find_builtin_tool(std::string_view name) {
  for (const auto& tool : builtin_tool_list()) {
    // spec() returns a descriptor by value, so each step of the scan builds one, which lives just
    // long enough for the comparison. The list keeps ownership of the tool whose pointer is
    // returned.
    if (tool->spec().name == name) return tool.get();
  }
  return nullptr;
}

}  // namespace vesk::tools
