#include "core/llm/models.h"

#include "core/base/text.h"

namespace vesk::llm {

ModelAliases build_model_aliases(const std::map<std::string, std::string>& configured) {
  ModelAliases table{{"flash", "deepseek-v4-flash"}, {"pro", "deepseek-v4-pro"}};
  // Visited in ascending key order, so of two keys that trim to the same alias the
  // greater untrimmed key wins.
  for (const auto& [key, value] : configured) {
    const std::string_view alias = text::trim(key);
    const std::string_view target = text::trim(value);
    if (alias.empty() || target.empty()) continue;
    table.insert_or_assign(std::string(alias), std::string(target));
  }
  return table;
}

ResolvedModel resolve_model_alias(const ModelAliases& aliases, std::string_view name) {
  std::string_view requested = text::trim(name);
  if (requested.empty()) requested = "flash";
  ResolvedModel resolved;
  resolved.requested = requested;
  resolved.display = requested;
  if (const auto it = aliases.find(requested); it != aliases.end()) {
    resolved.model = it->second;
    resolved.alias = std::string(requested);
  } else {
    resolved.model = requested;
  }
  return resolved;
}

}  // namespace vesk::llm
