#include "cli/config/project_limits.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cli/config/settings.h"
#include "core/base/text.h"
#include "core/llm/models.h"
#include "core/tools/approval.h"
#include "core/tools/catalog.h"

namespace vesk::cli {
namespace {

using config::ApprovalDecision;
using config::ApprovalMode;

void refuse(std::string_view key, std::string_view path, Warnings& warnings) {
  warnings.push_back(fmt::format(
      "ignoring {} from {}; a project .veskrc may tighten this setting but not loosen it", key,
      path));
}

// How much a decision lets through: deny 0, ask 1, allow 2 (as tools::ApprovalDecision).
int openness(ApprovalDecision decision) {
  switch (decision) {
    case ApprovalDecision::Deny:
      return 0;
    case ApprovalDecision::Prompt:
      return 1;
    case ApprovalDecision::Allow:
      break;
  }
  return 2;
}

// The decision the settings in force give `tool`, as its openness.
int openness_in_force(const ToolsSettings& t, const std::string& tool) {
  if (const auto it = t.approval.find(tool); it != t.approval.end()) return openness(it->second);
  if (auto catalog = tools::builtin_tool_catalog()) {
    const tools::CatalogEntry* entry = tools::catalog_entry(**catalog, tool);
    if (entry != nullptr && entry->spec) {
      config::ToolSettings mode_only;
      mode_only.approval_mode = t.approval_mode;
      return static_cast<int>(tools::decide_tool_approval(*entry->spec, mode_only));
    }
  }
  // A tool whose effect is unknown here: only yolo lets it through unasked.
  return t.approval_mode == ApprovalMode::Yolo ? 2 : 1;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// How strict a backend word is; an unknown word stops the launcher, the strictest.
int backend_strength(std::string_view backend) {
  static constexpr std::array<std::string_view, 4> kOrder = {"off", "bwrap", "auto", "nsjail"};
  const auto* it = std::find(kOrder.begin(), kOrder.end(), backend);
  return static_cast<int>(it - kOrder.begin());
}

// A limit as the launcher reads it: 0 means none.
uint64_t effective_limit(uint64_t value) {
  return value == 0 ? std::numeric_limits<uint64_t>::max() : value;
}

// Drops a present value that `loosens` says would loosen the setting, with a warning.
template <class T, class Pred>
void drop_if(std::optional<T>& value, Pred loosens, std::string_view key, std::string_view path,
             Warnings& warnings) {
  if (value && loosens(*value)) {
    refuse(key, path, warnings);
    value.reset();
  }
}

// True when `names` holds an entry that none of the `allowed` lists holds.
bool adds_names(const std::vector<std::string>& names,
                std::initializer_list<const std::vector<std::string>*> allowed) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& name) {
    return std::none_of(allowed.begin(), allowed.end(),
                        [&](const auto* list) { return contains(*list, name); });
  });
}

}  // namespace

ProviderConfigFile project_provider_within(const ProviderConfigFile& file,
                                           const ProviderSettings& in_force,
                                           const ProviderConfigFile* later,
                                           std::string_view path, Warnings& warnings) {
  ProviderConfigFile out = file;
  std::vector<std::string_view> dropped;
  const auto drop = [&dropped](auto& value, std::string_view key) {
    if (!value) return;
    dropped.push_back(key);
    value.reset();
  };
  drop(out.api_key, "provider.api_key");
  drop(out.base_url, "provider.base_url");
  drop(out.openai_reasoning_effort, "provider.openai_reasoning_effort");
  drop(out.openai_token_param, "provider.openai_token_param");
  drop(out.openai_tool_choice, "provider.openai_tool_choice");
  drop(out.openai_extra_body, "provider.openai_extra_body");
  if (!dropped.empty()) {
    warnings.push_back(fmt::format(
        "ignoring {} from {}; a project .veskrc may not choose the server, the API key or what "
        "requests ask it to bill: set them in the user .veskrc, --config, a flag or the "
        "environment",
        fmt::join(dropped, ", "), path));
  }
  // The names the user may mean by a model name: a project's entry for one of them would
  // make the user's `-m NAME`, `model = "NAME"` (or `/model NAME`) another model without a
  // word. Those the settings or the built-ins define (an alias, a model one names, a
  // vision model listed) and those the user chose as the model (`-m`, `model =`) are
  // refused with their own reasons.
  if (out.model_aliases) {
    const llm::ModelAliases known = llm::build_model_aliases(in_force.model_aliases);
    std::set<std::string, std::less<>> defined;
    std::set<std::string, std::less<>> chosen;
    const auto add = [](std::set<std::string, std::less<>>& names, std::string_view name) {
      if (const std::string_view t = text::trim(name); !t.empty()) names.emplace(t);
    };
    for (const auto& [alias, model] : known) {
      add(defined, alias);
      add(defined, model);
    }
    add(chosen, in_force.model);
    if (in_force.vision_models) {
      for (const std::string& model : *in_force.vision_models) add(defined, model);
    }
    if (later != nullptr) {
      if (later->model) add(chosen, *later->model);
      // Its own aliases replace the project's entries of the same names.
      if (later->model_aliases) {
        for (const auto& entry : *later->model_aliases) add(defined, entry.second);
      }
      if (later->vision_models) {
        for (const std::string& model : *later->vision_models) add(defined, model);
      }
    }
    std::vector<std::string> redefined;
    std::vector<std::string> rechosen;
    for (auto it = out.model_aliases->begin(); it != out.model_aliases->end();) {
      const std::string_view name = text::trim(it->first);
      const bool is_defined = defined.contains(name);
      // An entry that gives a name the model it has already changes nothing.
      if ((is_defined || chosen.contains(name)) &&
          llm::resolve_model_alias(known, name).model != text::trim(it->second)) {
        (is_defined ? redefined : rechosen)
            .push_back(fmt::format("provider.model_aliases.{}", it->first));
        it = out.model_aliases->erase(it);
      } else {
        ++it;
      }
    }
    if (!redefined.empty()) {
      warnings.push_back(fmt::format(
          "ignoring {} from {}; a project .veskrc may not redefine a model name that your "
          "settings or the built-ins define",
          fmt::join(redefined, ", "), path));
    }
    if (!rechosen.empty()) {
      warnings.push_back(fmt::format(
          "ignoring {} from {}; a project .veskrc may not redefine the model name you chose "
          "(-m, or model = in your settings)",
          fmt::join(rechosen, ", "), path));
    }
    // What stays is said once, with the file: a name typed later (`/model NAME`) that
    // only the project defines then goes nowhere the user was not told of.
    {
      std::vector<std::string> kept;
      kept.reserve(out.model_aliases->size());
      for (const auto& [alias, model] : *out.model_aliases) {
        // An entry the --config text gives again is the user's own.
        if (later != nullptr && later->model_aliases && later->model_aliases->contains(alias)) {
          continue;
        }
        kept.push_back(fmt::format("{} = {}", text::trim(alias), text::trim(model)));
      }
      if (!kept.empty()) {
        warnings.push_back(fmt::format(
            "using model aliases from the project file {}: {}; a model chosen by one of "
            "these names is the one it names",
            path, fmt::join(kept, ", ")));
      }
    }
  }
  return out;
}

ToolsConfigFile project_tools_within(const ToolsConfigFile& file, const CliSettings& settings,
                                     std::string_view path, Warnings& warnings) {
  const ToolsSettings& t = settings.tools;
  ToolsConfigFile out = file;
  drop_if(
      out.approval_mode,
      [&](ApprovalMode mode) { return static_cast<int>(mode) > static_cast<int>(t.approval_mode); },
      "tools.approval_mode", path, warnings);
  if (out.approval) {
    for (auto it = out.approval->begin(); it != out.approval->end();) {
      if (openness(it->second) > openness_in_force(t, it->first)) {
        refuse(fmt::format("tools.approval.{}", it->first), path, warnings);
        it = out.approval->erase(it);
      } else {
        ++it;
      }
    }
  }
  // An unset list in force offers every tool; a flag's list keeps the file's unread.
  if (t.enabled_tools && !settings.given.enabled_tools) {
    drop_if(
        out.enabled_tools,
        [&](const std::vector<std::string>& list) { return adds_names(list, {&*t.enabled_tools}); },
        "tools.enabled_tools", path, warnings);
  }
  return out;
}

SandboxConfigFile project_sandbox_within(const SandboxConfigFile& file,
                                         const config::SandboxConfig& in_force,
                                         std::string_view path, Warnings& warnings) {
  SandboxConfigFile out = file;
  drop_if(
      out.enabled, [&](bool enabled) { return !enabled && in_force.enabled; }, "sandbox.enabled",
      path, warnings);
  drop_if(
      out.backend,
      [&](const std::string& b) {
        return backend_strength(b) < backend_strength(in_force.backend);
      },
      "sandbox.backend", path, warnings);
  // A write directory in force may come back read-only; nothing may be added.
  drop_if(
      out.read_dirs,
      [&](const auto& dirs) {
        return adds_names(dirs, {&in_force.read_dirs, &in_force.write_dirs});
      },
      "sandbox.read_dirs", path, warnings);
  drop_if(
      out.write_dirs, [&](const auto& dirs) { return adds_names(dirs, {&in_force.write_dirs}); },
      "sandbox.write_dirs", path, warnings);
  drop_if(
      out.allow_network, [&](bool allow) { return allow && !in_force.allow_network; },
      "sandbox.allow_network", path, warnings);
  const auto higher = [](uint64_t limit_in_force) {
    return [limit_in_force](uint64_t v) {
      return effective_limit(v) > effective_limit(limit_in_force);
    };
  };
  drop_if(out.max_memory_mb, higher(in_force.max_memory_mb), "sandbox.max_memory_mb", path,
          warnings);
  drop_if(out.max_pids, higher(in_force.max_pids), "sandbox.max_pids", path, warnings);
  drop_if(out.timeout_secs, higher(in_force.timeout_secs), "sandbox.timeout_secs", path, warnings);
  return out;
}

}  // namespace vesk::cli
