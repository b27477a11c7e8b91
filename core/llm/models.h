// Model aliases: the short names users give ("flash", "pro") and the provider ids
// behind them. The table is rebuilt from the settings wherever a name is resolved.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::llm {

// Alias to model id, exact and case-sensitive, ordered by the key bytes.
using ModelAliases = std::map<std::string, std::string, std::less<>>;

// A user-given model name after alias resolution.
struct ResolvedModel {
  std::string requested;             // the trimmed name; "flash" when it was blank
  std::string model;                 // the id sent to the provider
  std::string display;               // what the user is shown; always `requested`
  std::optional<std::string> alias;  // `requested`, when the name was an alias

  bool operator==(const ResolvedModel&) const = default;
};

// The built-in aliases ("flash" -> "deepseek-v4-flash", "pro" -> "deepseek-v4-pro"),
// then each configured entry in key order with key and value trimmed of Unicode
// white space: skipped when either is empty, else added or replacing the entry of
// the same alias. Never fails.
ModelAliases build_model_aliases(const std::map<std::string, std::string>& configured);

// Trims `name` ("flash" when nothing remains) and looks it up once, exactly; a name
// that is no alias is its own model id. Never fails.
ResolvedModel resolve_model_alias(const ModelAliases& aliases, std::string_view name);

}  // namespace vesk::llm
