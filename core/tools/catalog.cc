/*
 * Joins three sources into one tool catalogue: the JSON schema text, the descriptors of the
 * built-in tools and the declarations of feature-gated tools. build_catalog checks them against
 * each other in both directions and gives either a complete catalogue or the first mismatch.
 * builtin_tool_catalog does this once for the built-in data and hands out the shared result.
 * Settings are then validated against a catalogue by name, through the same lookup that
 * catalog_entry offers.
 */
#include "core/tools/catalog.h"

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include <fmt/format.h>

#include "core/base/json_parser.h"
#include "core/tools/builtin.h"

namespace vesk::tools {
namespace {

// The schemas of every tool, in catalogue order. The descriptions of Read, Grep, Write
// and Edit are rebuilt for the session's edit mode by the surface, so the texts stored
// here for them reach nobody.
constexpr std::string_view kSchemaText = R"JSON([
{"name":"Read","description":"Read a local path or registered resource.","input_schema":{"type":"object","properties":{"path":{"type":"string","description":"File path or registered resource URL to read. Supports local paths, artifact://<id>, skill://list, skill://list/all, skill://<name>, skill://<name>/<relative-path>, rule://<name>, and session://current resources including session://current/history. Append path selectors such as :10-20, :10+5, or :raw for ranges/raw output."}},"required":["path"],"additionalProperties":false}},
{"name":"Glob","description":"Discover paths through the configured filesystem backend with ripgrep-style rg --files -g semantics. Patterns are passed as a single rg -g override glob: *.rs matches recursively by file name, src/*.rs matches one level under src, src/**/*.rs matches recursively, and !pattern excludes matches. Use multiple calls for independent patterns. Results over the output cap end with ... truncated: N files shown; a scan that stops after {{CAP_MAX_SEARCH_FILES}} files ends with ... search truncated. Use a narrower glob to converge.","input_schema":{"type":"object","properties":{"pattern":{"type":"string","description":"A single rg -g override glob, for example *.rs, **/*.rs, **/*.docx, **/*.*, src/**/*.ts, or !target/**. Bare file-name globs such as *.rs match recursively like ripgrep."},"path":{"type":"string","description":"Optional directory to search from. Defaults to ."}},"required":["pattern"],"additionalProperties":false}},
{"name":"Grep","description":"Search local content or registered resources.","input_schema":{"type":"object","properties":{"pattern":{"type":"string","description":"Regular expression in RE2 syntax (close to ripgrep's). Simple names usually work directly for literal symbols; escape metacharacters such as ( [ { . * + ? | with a backslash when needed."},"path":{"type":"string","description":"File, directory, or registered resource URL to search. Defaults to ."},"glob":{"type":"string","description":"A single rg -g override glob to filter files (e.g. \"*.rs\", \"**/*.docx\", \"src/**/*.ts\", \"*.{ts,tsx}\", or \"!target/**\"). Bare file-name globs such as *.rs match recursively like ripgrep."},"context":{"type":"integer","description":"Number of lines before and after each match. In Hashline mode, each editable local file group includes its own [PATH#TAG] and only complete displayed match/context lines become seen; Replace and read-only backends retain ordinary search output."}},"required":["pattern"],"additionalProperties":false}},
{"name":"Write","description":"Create or fully overwrite a local file.","input_schema":{"type":"object","properties":{"path":{"type":"string","description":"Path to the file to write"},"content":{"type":"string","description":"Content to write to the file"}},"required":["path","content"],"additionalProperties":false}},
{"name":"Edit","description":"Edit existing local files.","input_schema":{"type":"object","properties":{"input":{"type":"string","description":"Hashline patch input"}},"required":["input"],"additionalProperties":false}},
{"name":"Bash","description":"Execute a focused shell command in the current session working directory for build, test, version-control, package-manager, server, or other shell-only tasks. Returns stdout and stderr. The result starts with Exit code: N and Wall time: lines when the process reports an exit code. A command killed by its timeout ends with [... truncated, command timed out ...]. Outputs over {{CAP_TOOL_RESULT_MAX_BYTES}} bytes are truncated and end with [Full output: artifact://<id>]; read them back with Read artifact://<id>. Commands classified as ordinary file reading, content search, or path discovery may be rejected by runtime policy.","input_schema":{"type":"object","properties":{"command":{"type":"string","description":"The focused shell command to execute."},"timeout":{"type":"integer","description":"Timeout in seconds. If the command exceeds this duration, it will be killed. Only set this for commands expected to need a non-default duration (e.g. build, test, server start). Default: global tool timeout from configuration, clamped to 5 seconds up to the configured tool_timeout_max (default 600)."}},"required":["command"],"additionalProperties":false}},
{"name":"Python","description":"Execute Python code directly on the host system with network, subprocess, filesystem, and C-extension access. Returns stdout and stderr. Suitable for data processing, analysis, or helper scripts that require the host Python ecosystem.","input_schema":{"type":"object","properties":{"script":{"type":"string","description":"Inline Python code to execute."},"script_file":{"type":"string","description":"Path to a Python file to execute. Provide either 'script' or 'script_file', not both."},"timeout":{"type":"integer","description":"Timeout in seconds. If the script exceeds this duration, it will be killed. Only set this for scripts expected to need a non-default duration. Default: global tool timeout from configuration, clamped to 5 seconds up to the configured tool_timeout_max (default 600)."}},"additionalProperties":false}},
{"name":"TodoRead","description":"Read the persisted task list for the current session, including its revision and stable item IDs. Completed items are omitted by default.","input_schema":{"type":"object","properties":{"include_completed":{"type":"boolean","description":"Whether to include completed items in the result. Defaults to false."}},"additionalProperties":false}},
{"name":"TodoWrite","description":"Apply an atomic incremental update to the persisted task list for the current session. Updates use the current revision and stable item IDs to prevent stale writes.","input_schema":{"type":"object","properties":{"base_revision":{"type":"integer","minimum":0,"description":"The revision on which this update is based."},"add":{"type":"array","description":"New items to append. Every new item starts pending.","items":{"type":"object","properties":{"id":{"type":"string","description":"Ignored: stable IDs are system-assigned (T####) and must not be included."},"content":{"type":"string","description":"A short, concrete, actionable task description."}},"required":["content"],"additionalProperties":false}},"update":{"type":"array","description":"Content replacements for existing non-completed items identified by stable ID.","items":{"type":"object","properties":{"id":{"type":"string","description":"Stable task ID."},"content":{"type":"string","description":"Replacement task description."}},"required":["id","content"],"additionalProperties":false}},"remove":{"type":"array","description":"Stable IDs of non-active items to delete. Pause or complete active items first.","items":{"type":"string"}}},"required":["base_revision"],"additionalProperties":false}},
{"name":"TodoAdvance","description":"Atomically transition persisted todo progress. Complete or pause active items, activate pending items, or reopen completed items. Multiple related items may transition together.","input_schema":{"type":"object","properties":{"base_revision":{"type":"integer","minimum":0,"description":"The revision on which these transitions are based."},"complete":{"type":"array","items":{"type":"string"},"description":"In-progress item IDs whose outcomes have been verified."},"activate":{"type":"array","items":{"type":"string"},"description":"Pending item IDs to make part of the active batch."},"pause":{"type":"array","items":{"type":"string"},"description":"In-progress item IDs to return to pending."},"reopen":{"type":"array","items":{"type":"string"},"description":"Completed item IDs to return to pending."}},"required":["base_revision"],"additionalProperties":false}},
{"name":"PlanDraft","description":"Create, replace, or cancel the current plan draft. Use this for the complete proposed plan and for every revision before explicit user confirmation. Pass an empty content string when the user explicitly cancels or abandons planning. This tool does not confirm the plan.","input_schema":{"type":"object","properties":{"content":{"type":"string","description":"The complete plan draft in Markdown. Pass an empty string to cancel the unconfirmed draft."}},"required":["content"],"additionalProperties":false}},
{"name":"PlanConfirm","description":"Confirm and lock in the current plan draft. Call this ONLY when the user explicitly confirms the plan. Do NOT call this during drafting or when the user requests changes — only on explicit confirmation.","input_schema":{"type":"object","properties":{},"additionalProperties":false}},
{"name":"PlanClear","description":"Clear the current plan. Call this when the current plan is fully completed and all tasks are done. After calling this, the system prompt will no longer include the plan section.","input_schema":{"type":"object","properties":{},"additionalProperties":false}},
{"name":"SubAgent","description":"Launches a sub-agent that runs independently. The sub-agent executes the given prompt as an isolated agent session. Results are batched: ALL sub-agents complete before results are presented together. Use this for delegating sub-tasks that can run in parallel.\n\nFork mode: pass fork=true to inherit parent session context (conversation history, plan, skills). Default is a fresh independent session.","input_schema":{"type":"object","properties":{"prompt":{"type":"string","description":"The prompt/task to delegate to the sub-agent"},"description":{"type":"string","description":"Short description of the sub-agent task (for logging)"},"fork":{"type":"boolean","description":"Set to true to inherit parent session context (conversation history, plan, skills). Default is false for a fresh independent session."}},"required":["prompt"],"additionalProperties":false}},
{"name":"PythonSandbox","description":"Execute Python code in a CPython WASI sandbox with restricted permissions — only specific directories have read/write access. No subprocess, no network, no C extensions. Full CPython standard library available (json/csv/re/math/datetime/xml etc.). Use this for safe execution of untrusted or sensitive Python code.","input_schema":{"type":"object","properties":{"script":{"type":"string","description":"Inline Python code to execute."},"script_file":{"type":"string","description":"Path to a Python file to execute. Provide either 'script' or 'script_file', not both."},"timeout":{"type":"integer","description":"Timeout in seconds (default: 30, min: 5, max: 300)."}},"additionalProperties":false}}
])JSON";

// This build has no WASI runtime, so the sandboxed Python tool is declared but gated.
constexpr FeatureDeclaration kFeatures[] = {{"PythonSandbox", "python-sandbox", true}};

}  // namespace

namespace detail {

// Each schema must be matched by an executor or a feature declaration, and each executor and
// declaration must have a schema. The entries follow the order of the schema text, not that of
// executors: Write is at position 1 in the built-in table but 3 in the catalogue, so positions
// must not be exchanged between the two. Names, descriptors and feature names are copied, so the
// inputs may go away after the call.
Result<ToolCatalog> build_catalog(std::string_view schema_text, std::span<const ToolSpec> executors,
                                  std::span<const FeatureDeclaration> features) {
  auto parsed = json::parse_strict(schema_text);
  if (!parsed) return fail(parsed.error().message());
  // Iterating a JSON object would visit its values, so any other top-level type is turned away
  // before the loop.
  if (!parsed->is_array()) return fail("tool schema text is not a JSON array");

  // Working copies of the descriptors, erased as schemas claim them; whatever is left after the
  // loop has no schema. The map is sorted, so a message naming the leftovers lists them
  // alphabetically.
  std::map<std::string, ToolSpec, std::less<>> unclaimed;
  for (const ToolSpec& s : executors) {
    // emplace leaves the map alone when the name is taken and reports it through `second`, so two
    // executors with one name fail before any schema is read.
    if (!unclaimed.emplace(s.name, s).second) {
      return failf("duplicate executor registration for '{}'", s.name);
    }
  }
  // Borrows names and addresses from `features`, which is fine because the map does not outlive
  // the call. If two declarations name one tool, emplace keeps the first.
  std::map<std::string_view, const FeatureDeclaration*> declared;
  for (const FeatureDeclaration& f : features) declared.emplace(f.tool, &f);

  ToolCatalog catalog;
  // The elements are taken by mutable reference because each one is moved into its entry further
  // down.
  for (nlohmann::json& element : *parsed) {
    // The order of the tests matters: operator[] throws on a value that is neither object nor
    // null, and on a mutable object it would insert a null "name" when the key is absent.
    if (!element.is_object() || !element.contains("name") || !element["name"].is_string()) {
      return fail("tool schema is missing a string name");
    }
    // A copy, since the element it comes from is moved away before the name is last used.
    std::string name = element["name"].get<std::string>();
    // Has to come before the executor lookup. The first schema for a tool erases its executor from
    // `unclaimed`, so a second one would otherwise be reported as having no executor at all.
    if (catalog.index.contains(name)) return failf("duplicate schema for tool '{}'", name);
    CatalogEntry entry;
    entry.name = name;
    const auto feature = declared.find(name);
    // An executor wins over a feature declaration: when a tool has both, the entry takes the
    // descriptor and `feature` is left unset, so the declaration serves only for the comparison
    // below.
    if (auto executor = unclaimed.find(name); executor != unclaimed.end()) {
      // Both sources state explicit_only. With an executor saying false and a declaration saying
      // true there would be two answers for one tool, so the build fails and picks neither.
      if (feature != declared.end() &&
          feature->second->explicit_only != executor->second.explicit_only) {
        return failf("explicit_only mismatch between metadata and feature gate for '{}'", name);
      }
      entry.explicit_only = executor->second.explicit_only;
      // The descriptor is moved out first and the map node erased after it, because erasing
      // invalidates the iterator `executor`.
      entry.spec = std::move(executor->second);
      unclaimed.erase(executor);
    } else if (feature != declared.end()) {
      // Declared but without an executor: the entry records which feature is needed and gets no
      // descriptor. PythonSandbox takes this path in the built-in data, with the feature
      // "python-sandbox" and explicit_only set, and check_tool_name later uses the recorded
      // feature in its message.
      entry.feature = std::string(feature->second->feature);
      entry.explicit_only = feature->second->explicit_only;
    } else {
      return failf("schema for '{}' has no compiled executor or feature declaration", name);
    }
    // Empties `element`, so nothing may read it after this. The schema is kept as parsed,
    // including placeholders such as {{CAP_MAX_SEARCH_FILES}}, which are not replaced here. Copies
    // of an entry share this one immutable object.
    entry.schema = std::make_shared<const nlohmann::json>(std::move(element));
    // The size before the push is the position the entry is about to get, so these two lines must
    // stay in this order. The first tool is stored under 0, the second under 1.
    catalog.index.emplace(name, catalog.entries.size());
    catalog.entries.push_back(std::move(entry));
  }
  // Only executors that no schema claimed remain. If the schemas of Edit and Bash were both
  // removed, the message would end in "Bash, Edit". The views in `names` point into `unclaimed`,
  // which is still alive while the message is formatted.
  if (!unclaimed.empty()) {
    std::vector<std::string_view> names;
    for (const auto& [name, spec] : unclaimed) names.push_back(name);
    return failf("compiled executors missing schemas: {}", fmt::join(names, ", "));
  }
  // The same check for declarations. Without it a misspelt tool name in a declaration would go
  // unnoticed whenever the real tool has an executor, since the loop above only looks declarations
  // up by schema name.
  for (const FeatureDeclaration& f : features) {
    if (!catalog.index.contains(std::string(f.tool))) {
      return failf("feature declaration references unknown tool '{}'", f.tool);
    }
  }
  return catalog;
}

}  // namespace detail

Result<std::shared_ptr<const ToolCatalog>> builtin_tool_catalog() {
  // Built by the first call, with threads that arrive meanwhile waiting for it. A failure is
  // cached just like a success, so later calls return the same error without parsing again.
  static const Result<std::shared_ptr<const ToolCatalog>> kCatalog =
      []() -> Result<std::shared_ptr<const ToolCatalog>> {
    // Of the fifteen schemas, fourteen are claimed by the descriptor table and the last,
    // PythonSandbox, by its feature declaration.
    auto built = detail::build_catalog(kSchemaText, builtin_tool_specs(), kFeatures);
    if (!built) return failf("invalid built-in tool catalog: {}", built.error().message());
    // The catalogue is moved into a const object, so callers that share it cannot alter it for one
    // another.
    return std::make_shared<const ToolCatalog>(std::move(*built));
  }();
  return kCatalog;
}

// The pointer refers into catalog.entries, so it is valid only while that catalogue exists and its
// entries are not changed. An unknown name gives null, which check_tool_name turns into an error.
const CatalogEntry* catalog_entry(const ToolCatalog& catalog, std::string_view name) {
  const auto it = catalog.index.find(std::string(name));
  return it == catalog.index.end() ? nullptr : &catalog.entries[it->second];
}

namespace {

// `context` says where the name was found and appears in both messages, so a user can tell a bad
// enabled_tools item from a bad approval override.
Status check_tool_name(const ToolCatalog& catalog, const std::string& name,
                       std::string_view context) {
  const CatalogEntry* entry = catalog_entry(catalog, name);
  if (entry == nullptr) {
    // Lists the names in catalogue order. Gated tools are included, so a name offered here can
    // still be refused by the next check.
    std::vector<std::string_view> known;
    for (const CatalogEntry& e : catalog.entries) known.push_back(e.name);
    return failf("unknown tool '{}' in {}; known tools: {}", name, context, fmt::join(known, ", "));
  }
  // Being in the catalogue is not enough: PythonSandbox has an entry, but enabling it gives "tool
  // 'PythonSandbox' in enabled_tools requires the 'python-sandbox' feature in this build".
  if (entry->feature_gated()) {
    return failf("tool '{}' in {} requires the '{}' feature in this build", name, context,
                 entry->feature);
  }
  return {};
}

}  // namespace

// Stops at the first problem, with enabled_tools checked before the approval overrides. It only
// reports and changes nothing in the settings.
Status validate_enabled_tools(const ToolCatalog& catalog, const config::ToolSettings& settings) {
  // An unset list skips these checks, and a list that is set but empty passes them.
  if (settings.enabled_tools) {
    // Holds views of the strings in `settings`, which outlive the set.
    std::set<std::string_view> seen;
    for (const std::string& name : *settings.enabled_tools) {
      // Repetition is tested before the name itself, so ["Read", "Read"] fails as a duplicate at
      // the second item, while ["Foo", "Foo"] already fails at the first as unknown.
      if (!seen.insert(name).second) return failf("duplicate enabled tool '{}'", name);
      if (auto ok = check_tool_name(catalog, name, "enabled_tools"); !ok) return ok;
    }
  }
  // Runs whether or not enabled_tools is set. An override may name a tool that is absent from that
  // list, as only the catalogue is consulted, and the decision itself is not examined.
  for (const auto& [name, decision] : settings.approval) {
    if (auto ok = check_tool_name(catalog, name, "tool approval override"); !ok) return ok;
  }
  return {};
}

}  // namespace vesk::tools
