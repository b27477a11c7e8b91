/*
 * Chooses which guidance blocks suit a session and writes them with the names of the tools that
 * serve it. The registry rows pair a requirement with a renderer; resolve_workflows checks the
 * table, tests each requirement against the session's facts, keeps one row per exclusive group and
 * returns pointers to the active rows plus a fingerprint. Rendering is a separate, later step: a
 * row's renderer expects the same resolution that made the row active, because it looks up
 * providers without reporting a missing one. The only lasting state is the registry, which is not
 * changed after it is built.
 */
#include "core/prompt/workflows.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "core/base/hash.h"
#include "core/base/text.h"

namespace vesk::prompt {
namespace {

using tools::CapabilityResolution;
using tools::OfferKind;
using tools::RequirementItemKind;
using tools::SemanticCapability;
using C = SemanticCapability;

// Facts are plain (kind, capability) pairs, so the same helper builds the conditions of the table
// rows and the references that a renderer reports.
WorkflowFact tool_cap(C c) { return {RequirementItemKind::ToolCapability, c}; }
// A different fact from tool_cap for the same capability: the provider routing row asks for this
// kind, since its advice weighs a specialized tool against a fallback.
WorkflowFact specialized(C c) { return {RequirementItemKind::SpecializedWithFallback, c}; }

// The primary provider of a capability the workflow's requirement guarantees.
const std::string& provider(const CapabilityResolution& r, C c) {
  // Static, so that the function can return a reference even when there is no binding. Callers
  // that can meet an absent capability test r.find first, as render_hashline does for
  // ContentSearch.
  static const std::string kNone;
  const tools::CapabilityBinding* b = r.find(c);
  return b ? b->primary.tool : kNone;
}

// Replaces "{{NAME}}" by the provider of `c`, noting the tool and the fact.
void fill(std::string& text, RenderedWorkflow& out, const CapabilityResolution& r,
          std::string_view placeholder, C c) {
  // The capability has to be one the row requires. For an unbound one the name is empty, and that
  // empty name would go both into the text and into tool_refs.
  const std::string& tool = provider(r, c);
  // In a fmt string a doubled brace stands for one brace, so with READ_PROVIDER the pattern gives
  // `{{READ_PROVIDER}}`. The `text::` prefix still means the namespace although a parameter is
  // called `text`, because lookup before `::` ignores variables.
  text = text::replace_all(text, fmt::format("{{{{{}}}}}", placeholder), tool);
  // Both collections are sets: if one tool serves search and reading, it is listed once here,
  // while the two capability facts stay separate.
  out.tool_refs.insert(tool);
  out.fact_refs.insert(tool_cap(c));
}

// Last step of each renderer. It takes both arguments by value so callers can move them in, and
// trims only once everything has been filled in, so a block never starts or ends with stray
// whitespace.
RenderedWorkflow finish(std::string text, RenderedWorkflow out) {
  out.content = std::string(text::trim(text));
  return out;
}

// ---- Fixed texts ------------------------------------------------------------------

constexpr std::string_view kSearchThenInspect =
    "Use {{SEARCH_PROVIDER}} to locate relevant content, then use {{READ_PROVIDER}} on the exact "
    "target paths and ranges it reports. Independent searches or reads may be issued together "
    "in one response.\n"
    "<critical>\n"
    "- MUST search before reading when the path is uncertain.\n"
    "- Read only the range needed for the current step.\n"
    "- Reuse an unchanged earlier read that covers the same range.\n"
    "- Re-read after mutations or when another range is needed.\n"
    "</critical>";

// Its row has the same two required capabilities as search-then-inspect and neither row has a
// group, so the two blocks become active together.
constexpr std::string_view kMemoryRecall =
    "Recall session history only when prior context can change the current answer.\n"
    "<critical>\n"
    "- Skip recall when the current instructions fully define the task.\n"
    "- Recall for continuations, past decisions, ambiguity or repeated failures.\n"
    "- Use {{READ_PROVIDER}} on session://current before any detailed history search.\n"
    "- Use {{SEARCH_PROVIDER}} on session://current/history with specific terms.\n"
    "- Open only matched history ranges with {{READ_PROVIDER}}.\n"
    "- Stop after no match or after six recall calls in total.\n"
    "</critical>";

// Besides the two tool placeholders this text has SEEN_LINE_MODE and LARGE_FILE_GUIDANCE, which
// depend on settings or on an optional capability and so need render_hashline. The text itself
// must not be passed to fmt::format: the lone `}` in the last example and the double braces would
// be read as format syntax.
constexpr std::string_view kHashlineEdit =
    "Use {{READ_PROVIDER}} (or another active provider that emits the same header) to obtain "
    "`[PATH#TAG]` headers and numbered lines before editing with {{EDIT_PROVIDER}}. A tag binds "
    "the complete normalized file content; any change to the file gives it a new tag.\n"
    "<critical>\n"
    "- Use the header and line numbers returned by each successful Edit for the next edit.\n"
    "- Re-read after a stale tag, missing context or an unexpected result.\n"
    "- Use line numbers for small precise ranges.\n"
    "- Use 'start'..'end' anchors for wide or structural ranges.\n"
    "- Prefix every literal body row with `+`.\n"
    "- Body rows are the exact final text of the lines.\n"
    "</critical>\n"
    "Operations: `PUT N.=M:` replaces lines N to M with the body; `CUT N.=M` deletes them; "
    "`PUT <N:` inserts before line N and `PUT >N:` after it; `PUT <1:` inserts at the top and "
    "`PUT >$:` at the end; `REM` removes the file; `MV DEST` moves it. Write `N.=N` for a "
    "single line and `++text` for a body line that itself begins with `+`.\n"
    "Anchor locators `PUT 'start'..'end':` and `CUT 'start'..'end':` match lines after "
    "trimming; each anchor must be unique in the file.\n"
    "Registers: `CUT 5.=9 @fn` keeps the cut lines in register fn and a bodyless `PUT >40 @fn` "
    "writes them back. Named registers persist across Edit calls; one anonymous register lives "
    "for the current call only.\n"
    "All sections of a call are checked before any is applied. Stale content is recovered only "
    "when one consistent offset explains it; head or tail edits on stale content apply with a "
    "warning.\n"
    "Seen-line enforcement is {{SEEN_LINE_MODE}}.\n"
    "Unsupported legacy forms: `path + patch`, `@PATH#TAG`, `old_string/new_string`, "
    "apply_patch, unified diffs and syntactic block locators.\n"
    "<anti-patterns>\n"
    "- Editing without a current header.\n"
    "- Guessing line numbers after an earlier edit shifted them.\n"
    "- Omitting the `+` prefix on body rows.\n"
    "- Repeating a failed edit unchanged.\n"
    "- Replacing a whole file to change a few lines.\n"
    "- Mixing tags of different reads in one call.\n"
    "- Using anchors that occur more than once.\n"
    "- Rewriting unchanged lines around the change.\n"
    "- Splitting one logical change across many calls.\n"
    "</anti-patterns>\n"
    "{{LARGE_FILE_GUIDANCE}}\n"
    "Example:\n"
    "```text\n"
    "[src/lib.rs#A1B2]\n"
    "PUT 3.=3:\n"
    "+let total = a + b;\n"
    "```\n"
    "Example:\n"
    "```text\n"
    "[src/lib.rs#A1B2]\n"
    "CUT 'fn old'..'}':\n"
    "```";

// READ_PROVIDER stands for PathRead here but for EditableSnapshotRead in the Hashline text, so the
// same placeholder can name different tools in the two protocols. The fuzzy placeholders come from
// the render context, not from a capability.
constexpr std::string_view kReplaceEdit =
    "Use {{READ_PROVIDER}} to inspect the target, then call {{EDIT_PROVIDER}} with one existing "
    "`path` and an `edits` array. Each entry has `old_text` (the exact text to find), "
    "`new_text` (its replacement) and optional `all` (replace every occurrence instead of "
    "requiring a unique match).\n"
    "Without `all`, `old_text` must match exactly once. Fuzzy matching is {{FUZZY_MODE}} with "
    "threshold {{FUZZY_THRESHOLD}}. A fuzzy match is accepted only when it is unique and scores "
    "at least the threshold.\n"
    "Entries apply in order; when a later entry fails, the earlier committed entries stay.\n"
    "The legacy parameters `old_string`, `new_string` and `replace_all` are not supported.\n"
    "<critical>\n"
    "- Read the current content before editing.\n"
    "- Copy `old_text` exactly from the latest read.\n"
    "- Include enough context to make each match unique.\n"
    "- Re-read after any failed entry before retrying.\n"
    "- Keep each entry to one logical change.\n"
    "</critical>";

constexpr std::string_view kTodoInspection =
    "Use the persisted todo list for non-trivial multi-step implementation, debugging, "
    "refactoring, or investigation work. Omit it for trivial or purely informational requests.\n"
    "{{TODO_READ_PROVIDER}} returns the authoritative current revision and the stable item ids; "
    "call it at the start of non-trivial work and whenever the current state is uncertain. The "
    "highest successful revision in the conversation is the current one.\n"
    "<critical>\n"
    "- Inspect todos before non-trivial work when the backlog is unknown.\n"
    "- Trust only the highest successful revision.\n"
    "- MUST NOT reconstruct todo state from older events.\n"
    "</critical>";

constexpr std::string_view kTodoStructure =
    "Use {{TODO_WRITE_PROVIDER}} only for structural changes: adding, rewording or removing "
    "items. Pass `content` for the item text, `id` for an existing item (ignored on `add`; ids "
    "are system-assigned `T####`), `add` to create an item and `base_revision` with the revision "
    "you read. New tasks start pending; this provider does not change status. After a stale "
    "revision, call {{TODO_READ_PROVIDER}} and retry against the new revision.\n"
    "<critical>\n"
    "- Always pass the latest `base_revision`.\n"
    "- MUST NOT invent item ids.\n"
    "- Keep item texts short and verifiable.\n"
    "</critical>";

// Kept apart from the structure text because the two depend on different capabilities: a session
// with only one of the two providers gets only the matching block.
constexpr std::string_view kTodoProgress =
    "Use {{TODO_ADVANCE_PROVIDER}} for progress transitions. Activate pending items, complete or "
    "pause in_progress items, and reopen completed items when their outcome no longer holds. "
    "Keep the active batch coherent, complete only verified outcomes, and resolve active work "
    "before ending a turn. {{TODO_READ_PROVIDER}} snapshots show the current state.\n"
    "<critical>\n"
    "- Activate an item before working on it.\n"
    "- Complete an item only after verifying its outcome.\n"
    "- Pause work that is no longer active.\n"
    "- MUST NOT end a turn with unexplained in_progress items.\n"
    "</critical>";

// The instructions run from draft through confirmation to clearing, so the row requires all three
// capabilities; with one missing the whole block is left out. DRAFT_PROVIDER occurs three times
// and each occurrence is replaced.
constexpr std::string_view kPlanLifecycle =
    "For complex work, save the complete proposed plan with {{DRAFT_PROVIDER}} and ask for "
    "confirmation. Treat every reply that does not confirm as revision feedback and save the "
    "revised plan with {{DRAFT_PROVIDER}}. On explicit cancellation call {{DRAFT_PROVIDER}} with "
    "empty content. Call {{CONFIRM_PROVIDER}} only after explicit confirmation, and "
    "{{CLEAR_PROVIDER}} once the confirmed work is complete.\n"
    "<critical>\n"
    "- MUST NOT confirm a plan without explicit user confirmation.\n"
    "- MUST NOT start confirmed work before the confirmation succeeded.\n"
    "- Keep the saved plan complete, not a diff.\n"
    "- Clear the plan only after the work is complete.\n"
    "</critical>";

// ---- Renderers --------------------------------------------------------------------

// A renderer that only fills placeholders from capabilities.
WorkflowRenderer placeholder_renderer(std::string_view text,
                                      std::vector<std::pair<std::string_view, C>> placeholders) {
  // The lambda keeps the list by copy but the text and the placeholder names only as views. It
  // lives in the registry for the rest of the process, so these views must point to storage that
  // lasts as long, such as string literals.
  return [text, placeholders](const WorkflowRenderContext&, const CapabilityResolution& r,
                              const PromptWorkflow&) -> Result<RenderedWorkflow> {
    RenderedWorkflow out;
    std::string body(text);
    // Each pair must match a placeholder in the text and a capability the row requires. A
    // placeholder that is left out of the list stays in the output as raw `{{NAME}}`.
    for (const auto& [name, c] : placeholders) fill(body, out, r, name, c);
    return finish(std::move(body), std::move(out));
  };
}

// Handles the one protocol whose text varies with optional capabilities. Reading and editing are
// guaranteed by the row; search and overwrite are not, so each is tested before its provider is
// named.
Result<RenderedWorkflow> render_hashline(const WorkflowRenderContext& ctx,
                                         const CapabilityResolution& r, const PromptWorkflow&) {
  // The row is chosen from capabilities alone, without looking at the configured mode. The check
  // stops a session from being taught an edit syntax that differs from its setting.
  if (ctx.edit_mode != config::EditMode::Hashline) return fail("hashline workflow/config mismatch");
  RenderedWorkflow out;
  std::string body(kHashlineEdit);
  fill(body, out, r, "READ_PROVIDER", C::EditableSnapshotRead);
  fill(body, out, r, "EDIT_PROVIDER", C::HashlineEdit);
  // The replacement is literal, not a fmt pattern, so the braces are written exactly as they stand
  // in the text.
  body = text::replace_all(body, "{{SEEN_LINE_MODE}}",
                           ctx.enforce_seen_lines ? "enabled" : "disabled");
  // The sentence is appended after the closing fence of the last example, hence the leading
  // newline. The references are added by hand because no placeholder, and so no fill call, is
  // involved.
  if (r.find(C::ContentSearch)) {
    const std::string& search = provider(r, C::ContentSearch);
    body += fmt::format(
        "\n{} results may also provide per-file hashline headers and mark only displayed "
        "match/context lines as seen.",
        search);
    out.tool_refs.insert(search);
    out.fact_refs.insert(tool_cap(C::ContentSearch));
  }
  std::string guidance;
  // Either branch yields a one-line list item, so the placeholder is replaced in both cases. With
  // an overwrite provider the advice is a full rewrite; otherwise it is to batch the edits.
  if (r.find(C::FileOverwrite)) {
    const std::string& writer = provider(r, C::FileOverwrite);
    guidance = fmt::format("- Prefer one {} rewrite for many large-file changes.", writer);
    out.tool_refs.insert(writer);
    out.fact_refs.insert(tool_cap(C::FileOverwrite));
  } else {
    // Adds no references: fill has already recorded the HashlineEdit provider and its fact.
    guidance =
        fmt::format("- Batch related changes into one {} call.", provider(r, C::HashlineEdit));
  }
  // The placeholder fixes where the guidance goes, ahead of the examples, even though the search
  // sentence has already been added at the end.
  body = text::replace_all(body, "{{LARGE_FILE_GUIDANCE}}", guidance);
  return finish(std::move(body), std::move(out));
}

Result<RenderedWorkflow> render_replace(const WorkflowRenderContext& ctx,
                                        const CapabilityResolution& r, const PromptWorkflow&) {
  // Refuses only Hashline, so any other edit mode is described by this text. That is the
  // counterpart of the check in render_hashline: no mode passes both.
  if (ctx.edit_mode == config::EditMode::Hashline) return fail("replace workflow/config mismatch");
  RenderedWorkflow out;
  std::string body(kReplaceEdit);
  fill(body, out, r, "READ_PROVIDER", C::PathRead);
  fill(body, out, r, "EDIT_PROVIDER", C::ContentReplaceEdit);
  // Mode and threshold are both written even when fuzzy matching is off; the sentence then reads
  // "disabled with threshold ...".
  body = text::replace_all(body, "{{FUZZY_MODE}}", ctx.fuzzy_match ? "enabled" : "disabled");
  // Fixed to three decimals so that the text doesn't depend on how a double happens to print: the
  // default 0.95 becomes "0.950".
  body = text::replace_all(body, "{{FUZZY_THRESHOLD}}", fmt::format("{:.3f}", ctx.fuzzy_threshold));
  return finish(std::move(body), std::move(out));
}

// A header block and one line per applicable capability.
std::string header_and_lines(std::string_view header, const std::vector<std::string>& lines) {
  // The header is trimmed and followed by exactly one newline, so the items start directly below
  // it. Newlines go only between items: two items give header, newline, first, newline, second.
  std::string text(text::trim(header));
  text += '\n';
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text;
}

// Advises on a capability only if there is a real choice between a specialized tool and a
// fallback. Bindings without that contrast are passed over, even if the capability itself is
// available.
Result<RenderedWorkflow> render_provider_routing(const WorkflowRenderContext&,
                                                 const CapabilityResolution& r,
                                                 const PromptWorkflow&) {
  // The array order is the order of the lines in the output, whatever order the resolution holds
  // its bindings in.
  static constexpr std::pair<C, std::string_view> kRows[] = {
      {C::PathRead, "path reading"},
      {C::ContentSearch, "content search"},
      {C::PathDiscovery, "path discovery"},
  };
  RenderedWorkflow out;
  std::vector<std::string> lines;
  for (const auto& [c, label] : kRows) {
    const tools::CapabilityBinding* b = r.find(c);
    if (!b) continue;
    std::vector<std::string> fallbacks;
    for (const auto& alt : b->alternatives) {
      // Alternatives of other kinds are ignored, because the sentence built below tells the model
      // to hold back on these tools.
      if (alt.kind == OfferKind::Fallback) fallbacks.push_back(alt.tool);
    }
    // Both conditions are needed. A specialized primary with no fallback has nothing to be
    // preferred over, and a primary that is not specialized must not be recommended as if it were.
    if (fallbacks.empty() || b->primary.kind != OfferKind::Specialized) continue;
    // For content search with primary `find_text` and fallbacks `sh` and `run`, the line reads "-
    // For content search, prefer find_text. Use sh, run only when shell semantics are genuinely
    // required."
    lines.push_back(
        fmt::format("- For {}, prefer {}. Use {} only when shell semantics are genuinely required.",
                    label, b->primary.tool, fmt::join(fallbacks, ", ")));
    out.tool_refs.insert(b->primary.tool);
    out.tool_refs.insert(fallbacks.begin(), fallbacks.end());
    // Records the specialized kind of fact, matching the condition of the row, where the other
    // renderers record tool_cap.
    out.fact_refs.insert(specialized(c));
  }
  // A header with no routes below it would announce providers and name none, so an empty list is
  // an error and not a shorter text.
  if (lines.empty()) return fail("routing workflow activated without a routable binding");
  return finish(header_and_lines("Route common inspection operations through the active "
                                 "specialized providers:\n\n<critical>\n- Use specialized "
                                 "providers for their declared operations.\n- Use fallbacks only "
                                 "for required shell semantics.\n- Keep every provider within "
                                 "its declared scope.\n</critical>",
                                 lines),
                std::move(out));
}

Result<RenderedWorkflow> render_mutation_routing(const WorkflowRenderContext&,
                                                 const CapabilityResolution& r,
                                                 const PromptWorkflow&) {
  // Each pattern takes two arguments in a fixed order: first the specialized tool, then the shell.
  // A new pattern has to keep that order.
  static constexpr std::pair<C, std::string_view> kRows[] = {
      {C::FileCreate, "- For file creation, use {} rather than {} redirection or heredocs."},
      {C::FileOverwrite,
       "- For full-file replacement, use {} rather than {} redirection or heredocs."},
      {C::FileEdit,
       "- For changes to existing file content, use {} with its resolved edit protocol rather "
       "than mutation commands through {} such as sed or awk."},
  };
  RenderedWorkflow out;
  // Looked up without a test because ShellExec is the mandatory part of the row. The reference is
  // recorded once here, since every line names the shell.
  const std::string& shell = provider(r, C::ShellExec);
  out.tool_refs.insert(shell);
  out.fact_refs.insert(tool_cap(C::ShellExec));
  std::vector<std::string> lines;
  for (const auto& [c, pattern] : kRows) {
    const tools::CapabilityBinding* b = r.find(c);
    // If the shell is itself the primary for a capability, the line would say to use a tool rather
    // than itself, so it is dropped. With the shell serving creation and another tool serving
    // edits, only the edit line remains.
    if (!b || b->primary.tool == shell) continue;
    // The pattern comes from the array at run time, so fmt cannot check it during compilation and
    // needs fmt::runtime. A placeholder too many shows up only when the row is rendered.
    lines.push_back(fmt::format(fmt::runtime(pattern), b->primary.tool, shell));
    out.tool_refs.insert(b->primary.tool);
    out.fact_refs.insert(tool_cap(c));
  }
  // The requirement speaks of capabilities, not of tool names, so this is the first point where it
  // can turn out that the shell serves every one of them.
  if (lines.empty()) {
    return fail("mutation routing workflow activated without distinct specialized providers");
  }
  return finish(header_and_lines("Route file mutations through the active specialized providers "
                                 "instead of the general shell provider:\n\n<critical>\n- MUST "
                                 "use specialized providers for supported file mutations.\n- "
                                 "MUST NOT use shell mutation when specialized providers "
                                 "apply.\n- Keep unrelated file operations outside shell "
                                 "commands.\n</critical>",
                                 lines),
                std::move(out));
}

// Lists whichever of the two execution providers exist. One is enough for the row to be active,
// and when both are bound the reader gets both and chooses by isolation needs.
Result<RenderedWorkflow> render_python_routing(const WorkflowRenderContext&,
                                               const CapabilityResolution& r,
                                               const PromptWorkflow&) {
  static constexpr std::pair<C, std::string_view> kRows[] = {
      {C::HostPythonExec, "host execution"},
      {C::SandboxedPythonExec, "sandboxed execution"},
  };
  RenderedWorkflow out;
  std::vector<std::string> lines;
  for (const auto& [c, label] : kRows) {
    const tools::CapabilityBinding* b = r.find(c);
    if (!b) continue;
    lines.push_back(fmt::format("- {} provides {}.", b->primary.tool, label));
    out.tool_refs.insert(b->primary.tool);
    out.fact_refs.insert(tool_cap(c));
  }
  return finish(header_and_lines(
                    "Choose an active execution provider according to the isolation and "
                    "host-access needs of the task:\n\n<critical>\n- For new JSON or CSV content, "
                    "compute it in one run.\n- Persist files only through an active file "
                    "mutation provider.\n- MUST NOT edit existing structured files through "
                    "execution providers.\n- MUST change the script or approach before retrying "
                    "failures.\n</critical>",
                    lines),
                std::move(out));
}

// Shorthand for the table. The braced return fills PromptWorkflow by position, so its order must
// follow the field order of that struct. By default a row has no group and so competes with no
// other.
PromptWorkflow row(WorkflowRequirementKind kind, std::vector<WorkflowFact> first,
                   std::vector<WorkflowFact> second, std::string id, WorkflowRenderer renderer,
                   std::optional<std::string> group = std::nullopt, uint16_t priority = 100) {
  return {kind,          std::move(first),    std::move(second),
          std::move(id), std::move(renderer), std::move(group),
          priority};
}

// The position of a row matters: active rows are returned in this order, their ids enter the
// fingerprint in it, and equal priorities within a group are decided by it. Moving rows can thus
// change the output even if no row is edited.
std::vector<PromptWorkflow> build_registry() {
  using K = WorkflowRequirementKind;
  std::vector<PromptWorkflow> t;
  t.push_back(row(K::All, {tool_cap(C::ContentSearch), tool_cap(C::PathRead)}, {},
                  "search-then-inspect",
                  placeholder_renderer(kSearchThenInspect, {{"SEARCH_PROVIDER", C::ContentSearch},
                                                            {"READ_PROVIDER", C::PathRead}})));
  // Shares the group "edit-protocol" with the next row, so a session never gets both edit
  // syntaxes. Both have the default priority; if both requirements are met, this one wins by
  // coming first.
  t.push_back(row(K::All, {tool_cap(C::EditableSnapshotRead), tool_cap(C::HashlineEdit)}, {},
                  "hashline-edit", render_hashline, "edit-protocol"));
  t.push_back(row(K::All, {tool_cap(C::PathRead), tool_cap(C::ContentReplaceEdit)}, {},
                  "replace-edit", render_replace, "edit-protocol"));
  // The only row built on specialized facts. Any one of the three activates it, and the renderer
  // then decides for each capability whether it gets a line.
  t.push_back(
      row(K::Any,
          {specialized(C::PathRead), specialized(C::ContentSearch), specialized(C::PathDiscovery)},
          {}, "specialized-provider-routing", render_provider_routing));
  // Needs the shell plus at least one of the three file capabilities: without a shell there is
  // nothing to steer away from, without the others nowhere to steer to.
  t.push_back(row(K::AllPlusAny, {tool_cap(C::ShellExec)},
                  {tool_cap(C::FileCreate), tool_cap(C::FileOverwrite), tool_cap(C::FileEdit)},
                  "specialized-mutation-routing", render_mutation_routing));
  t.push_back(row(K::Any, {tool_cap(C::HostPythonExec), tool_cap(C::SandboxedPythonExec)}, {},
                  "python-execution-routing", render_python_routing));
  t.push_back(row(K::All, {tool_cap(C::TodoInspect)}, {}, "todo-inspection",
                  placeholder_renderer(kTodoInspection, {{"TODO_READ_PROVIDER", C::TodoInspect}})));
  t.push_back(row(
      K::All, {tool_cap(C::TodoInspect), tool_cap(C::TodoStructureMutation)}, {}, "todo-structure",
      placeholder_renderer(kTodoStructure, {{"TODO_READ_PROVIDER", C::TodoInspect},
                                            {"TODO_WRITE_PROVIDER", C::TodoStructureMutation}})));
  t.push_back(row(
      K::All, {tool_cap(C::TodoInspect), tool_cap(C::TodoProgressTransition)}, {}, "todo-progress",
      placeholder_renderer(kTodoProgress, {{"TODO_READ_PROVIDER", C::TodoInspect},
                                           {"TODO_ADVANCE_PROVIDER", C::TodoProgressTransition}})));
  t.push_back(row(K::All,
                  {tool_cap(C::PlanDraft), tool_cap(C::PlanConfirm), tool_cap(C::PlanClear)}, {},
                  "plan-lifecycle",
                  placeholder_renderer(kPlanLifecycle, {{"DRAFT_PROVIDER", C::PlanDraft},
                                                        {"CONFIRM_PROVIDER", C::PlanConfirm},
                                                        {"CLEAR_PROVIDER", C::PlanClear}})));
  t.push_back(row(K::All, {tool_cap(C::ContentSearch), tool_cap(C::PathRead)}, {}, "memory-recall",
                  placeholder_renderer(kMemoryRecall, {{"SEARCH_PROVIDER", C::ContentSearch},
                                                       {"READ_PROVIDER", C::PathRead}}),
                  std::nullopt, 90));
  return t;
}

// Runs before any selection because ids serve as keys there: with a repeated id, selecting one row
// would mark the other as selected too. The views in the set point into the table, so no id is
// copied.
Status check_table(std::span<const PromptWorkflow> table) {
  std::set<std::string_view> ids;
  for (const PromptWorkflow& w : table) {
    if (!ids.insert(w.id).second) return failf("duplicate workflow id '{}'", w.id);
    // AllPlusAny needs both lists filled, since each is a condition of its own. For the other
    // kinds only `first` is looked at.
    if (w.kind == WorkflowRequirementKind::AllPlusAny) {
      if (w.first.empty() || w.second.empty()) {
        return fail("Condition failed: `!all.is_empty() && !any.is_empty()`");
      }
    } else if (w.first.empty()) {
      return fail("workflow requirement cannot be empty");
    }
  }
  return {};
}

}  // namespace

// Both the text and its spelling matter beyond display: resolve_workflows hashes it, so a changed
// word changes every fingerprint that includes such a fact.
std::string workflow_fact_text(const WorkflowFact& fact) {
  return fmt::format("{}({})",
                     fact.first == RequirementItemKind::ToolCapability ? "ToolCapability"
                                                                       : "SpecializedWithFallback",
                     tools::capability_name(fact.second));
}

// For Any the row's `first` list moves to the second slot of the result, because rows keep their
// only list in `first` whichever kind they are. The last value is true exactly when the any-list
// counts.
tools::CapabilityRequirement workflow_requirement(const PromptWorkflow& w) {
  switch (w.kind) {
    case WorkflowRequirementKind::All:
      return {w.first, {}, false};
    case WorkflowRequirementKind::Any:
      return {{}, w.first, true};
    case WorkflowRequirementKind::AllPlusAny:
      break;
  }
  // AllPlusAny leaves the switch to end here, so that the function returns a value on every path.
  return {w.first, w.second, true};
}

std::span<const PromptWorkflow> workflow_registry() {
  // Initialised on first use, once even with concurrent callers. The vector is const and never
  // resized, so pointers to its rows, such as those in ResolvedWorkflows::active, stay valid while
  // the process runs.
  static const std::vector<PromptWorkflow> kTable = build_registry();
  return kTable;
}

std::set<WorkflowFact> resolved_workflow_facts(const CapabilityResolution& resolution) {
  return tools::satisfied_requirement_items(resolution);
}

// The result holds pointers into `table` and copies no rows, so the table must outlive it. The
// registry does; a temporary table would not.
Result<ResolvedWorkflows> resolve_workflows(std::span<const PromptWorkflow> table,
                                            const CapabilityResolution& resolution) {
  if (auto ok = check_table(table); !ok) return fail(std::move(ok.error()));
  ResolvedWorkflows out;
  // Computed once and not changed by the selection, so choosing a row cannot make another one
  // eligible.
  out.facts = resolved_workflow_facts(resolution);

  std::set<std::string_view> selected;
  std::set<std::string_view> taken_groups;
  // The first pass takes every row that qualifies, apart from the losers in a group. In the next
  // pass those losers are skipped because their group is taken, no candidates remain and the loop
  // ends.
  while (true) {
    std::vector<size_t> candidates;
    for (size_t i = 0; i < table.size(); ++i) {
      const PromptWorkflow& w = table[i];
      if (selected.contains(w.id)) continue;
      // Without this test the runner-up of a group would be picked in the pass after the winner,
      // and both edit protocols would be active.
      if (w.exclusive_group && taken_groups.contains(*w.exclusive_group)) continue;
      if (!tools::capability_requirement_met(workflow_requirement(w), out.facts)) continue;
      candidates.push_back(i);
    }
    if (candidates.empty()) break;
    // One winner per named group: highest priority, then lowest index.
    std::map<std::string_view, size_t> group_winner;
    std::vector<size_t> winners;
    for (size_t i : candidates) {
      const PromptWorkflow& w = table[i];
      if (!w.exclusive_group) {
        winners.push_back(i);
        continue;
      }
      auto [it, inserted] = group_winner.emplace(*w.exclusive_group, i);
      // Candidates come in rising index order and the comparison is strict, so a tie keeps the
      // earlier row: with index 1 and index 2 both at priority 100, 1 stays. If index 2 had 110,
      // it would replace 1.
      if (!inserted && w.priority > table[it->second].priority) it->second = i;
    }
    for (const auto& [group, i] : group_winner) winners.push_back(i);
    std::stable_sort(winners.begin(), winners.end());
    bool added = false;
    for (size_t i : winners) {
      if (selected.insert(table[i].id).second) {
        added = true;
        if (table[i].exclusive_group) taken_groups.insert(*table[i].exclusive_group);
      }
    }
    if (!added) break;
  }

  std::string input("vesk-prompt-workflows-v1");
  // Added as a character because appending "\0" as a C string would add nothing. The separator
  // keeps neighbouring entries apart: "ab", "c" and "a", "bc" would otherwise give the same input.
  input.push_back('\0');
  // Walks the table, not the set of selected ids, which is sorted alphabetically. This gives table
  // order for both the active list and the hash input.
  for (const PromptWorkflow& w : table) {
    if (!selected.contains(w.id)) continue;
    out.active.push_back(&w);
    input += w.id;
    input.push_back('\0');
  }
  // All facts go in, also those no active row uses, so two sessions with the same active rows can
  // still differ in fingerprint. Tool names, edit settings and rendered texts are not part of it.
  for (const WorkflowFact& fact : out.facts) {
    input += workflow_fact_text(fact);
    input.push_back('\0');
  }
  out.fingerprint = hash::sha256_hex(input);
  return out;
}

// Returns copies of the ids, so the list remains usable after the resolved result or its table is
// gone.
std::vector<std::string> workflow_ids(const ResolvedWorkflows& resolved) {
  std::vector<std::string> ids;
  ids.reserve(resolved.active.size());
  for (const PromptWorkflow* w : resolved.active) ids.push_back(w->id);
  return ids;
}

}  // namespace vesk::prompt
