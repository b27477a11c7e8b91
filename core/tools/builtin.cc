#include "core/tools/builtin.h"

#include <array>

namespace vesk::tools {
namespace {

using E = ToolEffect;
using R = ResultKind;

ToolSpec spec(std::string_view name, bool mutating, bool storm_exempt, bool delegates, E effect,
              R kind) {
  return ToolSpec{std::string(name), mutating, storm_exempt, delegates, false, effect, kind};
}

const std::array<ToolSpec, 14>& specs() {
  static const std::array<ToolSpec, 14> kSpecs = {
      spec("Read", false, false, false, E::ReadOnly, R::FileRead),
      spec("Write", true, false, false, E::Mutate, R::FileWrite),
      spec("Edit", true, false, false, E::Mutate, R::Edit),
      spec("Bash", true, false, false, E::Execute, R::Command),
      spec("Glob", false, false, false, E::ReadOnly, R::Search),
      spec("Grep", false, false, false, E::ReadOnly, R::Search),
      spec("TodoRead", false, false, false, E::ReadOnly, R::Text),
      spec("TodoWrite", true, true, false, E::Mutate, R::Control),
      spec("TodoAdvance", true, true, false, E::Mutate, R::Control),
      spec("PlanDraft", true, true, false, E::Mutate, R::Control),
      spec("PlanConfirm", true, true, false, E::Mutate, R::Control),
      spec("PlanClear", true, true, false, E::Mutate, R::Control),
      spec("Python", true, true, false, E::Execute, R::Command),
      spec("SubAgent", false, true, true, E::Execute, R::SubAgent),
  };
  return kSpecs;
}

}  // namespace

std::span<const ToolSpec> builtin_tool_specs() { return specs(); }

const ToolSpec* find_builtin_spec(std::string_view name) {
  for (const ToolSpec& s : specs()) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

}  // namespace vesk::tools
