// The four skills built into the program, as embedded SKILL.md documents.
#pragma once

#include <span>
#include <string_view>

namespace vesk::capabilities {

struct BuiltinSkillText {
  std::string_view name;
  std::string_view description;
  std::string_view text;  // a whole SKILL.md document
};

// `debugging`, `pre-code-check`, `tdd`, `verification`, in this order.
std::span<const BuiltinSkillText> builtin_skill_texts();

}  // namespace vesk::capabilities
