/*
 * Turns the catalogue's JSON schemas into the tool definitions for one edit mode and one set of
 * limits. For an active entry, a copy of its JSON is taken, the mode-dependent parts are put in
 * its place, and then the placeholders are filled. That order matters, because the Read and Grep
 * texts chosen here carry placeholders themselves. The functions keep no state between calls, so a
 * changed setting takes effect only when the definitions are built again.
 */
#include "core/tools/definitions.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "core/base/panic.h"
#include "core/base/text.h"
#include "core/tools/surface.h"

namespace vesk::tools {
namespace {

using nlohmann::json;

// These texts are assigned as they stand and do not pass through fmt, so their double braces
// survive until fill_description_placeholders sees them. A new placeholder here must be one that
// function replaces, or building the definitions panics.
constexpr std::string_view kReadHashline =
    "Read a local path or registered resource. Editable local non-raw output uses [PATH#TAG] "
    "plus numbered lines and marks its actual range as seen; raw output omits the header and "
    "does not create a snapshot or advance seen-lines. Resource/VFS reads stay read-only and "
    "never mint tags. A whole file or resource over {{CAP_TOOL_RESULT_MAX_BYTES}} bytes shows "
    "its first 200 and last lines, long lines cut; a larger selected [PATH#TAG] view, raw range "
    "or resource range is rejected with an Error asking for a narrower line range, and other "
    "numbered ranges stop at the limit naming the line to continue from; line numbers anchor "
    "later Edit or Read ranges.";
constexpr std::string_view kReadReplace =
    "Read a local path or registered resource using ordinary numbered output. Resource/VFS "
    "reads remain read-only. A whole file or resource over {{CAP_TOOL_RESULT_MAX_BYTES}} bytes "
    "shows its first 200 and last lines, long lines cut; a numbered range stops at the limit "
    "naming the line to continue from, and a larger raw or resource range is rejected with an "
    "Error asking for a narrower line range; line numbers anchor later Edit or Read ranges.";
constexpr std::string_view kGrepHashline =
    "Search local content or registered resources. Editable local results are grouped per file "
    "under [PATH#TAG], and only complete displayed match/context lines become seen. Read-only "
    "results retain ordinary search formatting. Results truncate at {{CAP_MAX_SEARCH_RESULTS}} "
    "matches or the output cap and end with a \"... truncated\" notice; use a narrower glob to "
    "converge.";
constexpr std::string_view kGrepReplace =
    "Search local content or registered resources using ordinary ripgrep-style path:line "
    "output. Results truncate at {{CAP_MAX_SEARCH_RESULTS}} matches or the output cap and end "
    "with a \"... truncated\" notice; use a narrower glob to converge.";
constexpr std::string_view kWriteHashline =
    "Create or fully overwrite a local file. A successful editable-size write records a new "
    "Hashline version and returns its [PATH#TAG] header without discarding older history. "
    "Failures return an Error line stating the reason (missing path, size limit, or write "
    "error).";
constexpr std::string_view kWriteReplace =
    "Create or fully overwrite a local file while preserving the configured write-size and "
    "result-display protections. Failures return an Error line stating the reason (missing "
    "path, size limit, or write error).";

// Returns the whole definition, not just a description, because the input differs by mode:
// Hashline takes one string named input, the other mode a path and an array of edits. Both
// descriptions go through fmt::format, where single braces are format fields and a doubled brace
// comes out single. A {{CAP_...}} placeholder written here would therefore lose a brace on each
// side and would not be filled in later.
json edit_definition(const config::ToolSettings& settings) {
  if (settings.edit_mode == config::EditMode::Hashline) {
    return json{
        {"name", "Edit"},
        {"description",
         fmt::format(
             "Apply Hashline sections to existing local files. Each section starts with "
             "[PATH#TAG], where TAG comes from a current-session Read/Grep/Write or successful "
             "Edit response. PUT N.=M replaces original snapshot lines, gap PUT inserts, CUT "
             "deletes/captures, bodyless @register PUT pastes, REM removes, and MV moves. "
             "Literal body lines start with + and are final file content. Every successful "
             "content change returns a new tag for the next Edit. Unknown or ambiguous stale "
             "tags require a fresh Read/Grep header. Seen-line enforcement is {}. Failures "
             "return an Error line with structured diagnostics (stale tag, ambiguous anchors, "
             "or permission reasons) and never apply partial sections. Legacy path/patch inputs "
             "and syntactic-block locators are unsupported.",
             settings.edit_enforce_seen_lines ? "enabled" : "disabled")},
        {"input_schema",
         {{"type", "object"},
          {"properties",
           {{"input",
             {{"type", "string"},
              {"description",
               "Hashline patch containing one or more [PATH#TAG] sections. Example: "
               "[src/lib.rs#A1B2]\nPUT 10.=11:\n+new line"}}}}},
          {"required", {"input"}},
          {"additionalProperties", false}}}};
  }
  // nlohmann/json reads a nested list as an object only if each element is itself a pair that
  // starts with a string. So {"path", "edits"} under required becomes an array of two strings,
  // while the lists of pairs around it become objects. The threshold is printed with three
  // decimals, for example 0.9 as 0.900.
  return json{
      {"name", "Edit"},
      {"description",
       fmt::format("Replace content in one existing local file using ordered old_text/new_text "
                   "edits. Matching is unique by default; all=true replaces every occurrence. "
                   "Fuzzy matching is {} at threshold {:.3f}. Failures return an Error line with "
                   "structured diagnostics (ambiguous matches, missing file, or size limits) and "
                   "never apply partial edits.",
                   settings.edit_fuzzy_match ? "enabled" : "disabled",
                   settings.edit_fuzzy_threshold)},
      {"input_schema",
       {{"type", "object"},
        {"properties",
         {{"path", {{"type", "string"}, {"description", "Path to an existing file"}}},
          {"edits",
           {{"type", "array"},
            {"minItems", 1},
            {"items",
             {{"type", "object"},
              {"properties",
               {{"old_text", {{"type", "string"}}},
                {"new_text", {{"type", "string"}}},
                {"all", {{"type", "boolean"}, {"default", false}}}}},
              {"required", {"old_text", "new_text"}},
              {"additionalProperties", false}}}}}}},
        {"required", {"path", "edits"}},
        {"additionalProperties", false}}}};
}

}  // namespace

// Replaces the known placeholders one after another and then looks for what is left. The inserted
// values are decimal numbers, so they cannot bring in new braces. With a limit of 50000, "over
// {{CAP_TOOL_RESULT_MAX_BYTES}} bytes" becomes "over 50000 bytes".
std::string fill_description_placeholders(std::string_view text,
                                          const config::ToolSettings& settings) {
  std::string out = text::replace_all(text, "{{CAP_TOOL_RESULT_MAX_BYTES}}",
                                      std::to_string(settings.tool_result_max_bytes));
  out = text::replace_all(out, "{{CAP_MAX_SEARCH_RESULTS}}", std::to_string(settings.max_search_results));
  out = text::replace_all(out, "{{CAP_MAX_SEARCH_FILES}}", std::to_string(settings.max_search_files));
  // This must follow the replacements, since a known placeholder would otherwise be taken for a
  // leftover. Even an opening "{{" that is never closed ends up here, so a description cannot
  // contain a literal double brace.
  if (const size_t open = out.find("{{"); open != std::string::npos) {
    const size_t close = out.find("}}", open);
    // Cuts out the first leftover with its closing braces. In "a {{X}} b" the opening is at 2 and
    // the closing at 5, so 5 + 2 - 2 = 5 characters give "{{X}}". Without a closing, the rest of
    // the text is reported.
    const std::string placeholder =
        out.substr(open, close == std::string::npos ? std::string::npos : close + 2 - open);
    panic(fmt::format(
        "unknown description template placeholder in tool description: {}; whitelist: "
        "{{CAP_TOOL_RESULT_MAX_BYTES}}, {{CAP_MAX_SEARCH_RESULTS}}, {{CAP_MAX_SEARCH_FILES}}",
        placeholder));
  }
  return out;
}

// The result follows the catalogue and not the sorting of `active`. A name in `active` that the
// catalogue lacks adds nothing and raises no error.
std::vector<SurfaceTool> build_surface_definitions(const ToolCatalog& catalog,
                                                   const std::set<std::string>& active,
                                                   const config::ToolSettings& settings) {
  const bool hashline = settings.edit_mode == config::EditMode::Hashline;
  std::vector<SurfaceTool> out;
  for (const CatalogEntry& entry : catalog.entries) {
    // A feature-gated entry is left out even when its name is active.
    if (entry.feature_gated() || !active.contains(entry.name)) continue;
    // Works on a copy, so the changes for this session's settings do not reach the catalogue's own
    // schema.
    json definition = *entry.schema;
    if (entry.name == "Edit") {
      definition = edit_definition(settings);
    } else if (entry.name == "Read") {
      // Only the description is exchanged for Read, Grep and Write; their input schema stays the
      // catalogue's in both modes.
      definition["description"] = hashline ? kReadHashline : kReadReplace;
    } else if (entry.name == "Grep") {
      definition["description"] = hashline ? kGrepHashline : kGrepReplace;
    } else if (entry.name == "Write") {
      definition["description"] = hashline ? kWriteHashline : kWriteReplace;
    }
    // Runs for all tools, not only the four named above, so catalogue descriptions can use the
    // placeholders too. The checks come first because get_ref throws when the value is not a
    // string; a definition without a text description passes through unchanged.
    if (definition.is_object() && definition.contains("description") &&
        definition["description"].is_string()) {
      // The argument refers into the string being replaced. That works because the function
      // returns a new string before the assignment overwrites the old one.
      definition["description"] = fill_description_placeholders(
          definition["description"].get_ref<const std::string&>(), settings);
    }
    out.push_back(SurfaceTool{entry.name, session::JsonValue(std::move(definition)), *entry.spec});
  }
  return out;
}

}  // namespace vesk::tools
