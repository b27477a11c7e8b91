/*
 * Validates sub-agent arguments and returns an empty output or the first error found. The prompt
 * is extracted from an array or through the field reader, then checked for being blank.
 */
#include "core/tools/sub_agent.h"

#include <nlohmann/json.hpp>

#include "core/base/json_fields.h"
#include "core/base/text.h"

namespace vesk::tools {
namespace {

// A text or null, as the reader's messages describe it.
Status check_optional(const nlohmann::json& v, bool boolean) {
  // Null passes for either type; otherwise `boolean` selects which type is required.
  if (v.is_null()) return {};
  if (boolean) {
    if (auto b = json::as_bool(v); !b) return fail(std::move(b.error()));
  } else if (auto s = json::as_string(v); !s) {
    return fail(std::move(s.error()));
  }
  return {};
}

Result<std::string> read_prompt(const nlohmann::json& args) {
  if (args.is_array()) {
    // Positions carry the meaning here, so all three are required and null stands for an omitted
    // option.
    if (args.size() != 3) return fail(json::invalid_length(args.size(), "struct Args with 3 elements"));
    auto prompt = json::as_string(args[0]);
    if (!prompt) return fail(std::move(prompt.error()));
    if (auto ok = check_optional(args[1], false); !ok) return fail(std::move(ok.error()));
    if (auto ok = check_optional(args[2], true); !ok) return fail(std::move(ok.error()));
    return std::move(*prompt);
  }
  const json::FieldReader f(args, "Args");
  auto prompt = f.string("prompt");
  if (!prompt) return fail(std::move(prompt.error()));
  // The description and fork are read for their type errors alone; their values are dropped.
  if (auto d = f.opt_string("description"); !d) return fail(std::move(d.error()));
  if (auto k = f.opt_boolean("fork"); !k) return fail(std::move(k.error()));
  return std::move(*prompt);
}

}  // namespace

Result<ToolOutput> run_sub_agent(const nlohmann::json& args) {
  auto prompt = read_prompt(args);
  if (!prompt) return fail(std::move(prompt.error()));
  // Trimming serves the check alone, so a prompt of blanks fails like an empty one.
  if (text::trim(*prompt).empty()) return fail("Error: sub-agent prompt is required");
  return ToolOutput{};
}

}  // namespace vesk::tools
