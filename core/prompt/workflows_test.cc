/*
 * Checks which prompt workflows a set of tool bindings activates and what text their renderers
 * produce. Hand-built resolutions take one of two paths: through the resolver, which selects rows
 * and gives ids and a fingerprint, or straight to one row's renderer, which skips selection. The
 * second path lets a test give a renderer bindings that the resolver would not have picked it for.
 * Tests that need a different table change a copy, so the shared registry stays as it is for the
 * others.
 */
#include "core/prompt/workflows.h"

#include <gtest/gtest.h>

#include "core/base/hash.h"
#include "tests/support/results.h"

namespace vesk::prompt {
namespace {

using tools::CapabilityBinding;
using tools::CapabilityResolution;
using tools::OfferKind;
using C = tools::SemanticCapability;

// A resolution binding each capability to a tool; "Tool~Fallback" adds a fallback
// alternative after a specialized primary.
CapabilityResolution resolution(std::vector<std::pair<C, std::string>> bound) {
  // Sorted by capability, then by tool text, so the order in which a test lists its pairs does not
  // reach the code under test.
  CapabilityResolution r;
  std::sort(bound.begin(), bound.end());
  for (auto& [c, tools] : bound) {
    CapabilityBinding b;
    b.capability = c;
    const size_t tilde = tools.find('~');
    // Without a tilde `find` gives npos and `substr(0, npos)` takes the whole text: "Read" is just
    // a primary, while "Read~Bash" gives primary Read and alternative Bash.
    b.primary.tool = tools.substr(0, tilde);
    // Each primary counts as specialized, even Bash bound to ShellExec; a test that needs a
    // fallback has to write it after the tilde.
    b.primary.kind = OfferKind::Specialized;
    if (tilde != std::string::npos) {
      b.alternatives.push_back({.tool = tools.substr(tilde + 1), .kind = OfferKind::Fallback});
    }
    r.bindings.push_back(std::move(b));
  }
  return r;
}

// A failed resolve is recorded as a test failure and then yields an empty list, so a test that
// expects no ids cannot pass on an error.
std::vector<std::string> active_ids(const CapabilityResolution& r) {
  auto resolved = resolve_workflows(workflow_registry(), r);
  EXPECT_TRUE(resolved) << resolved.error().full();
  return resolved ? workflow_ids(*resolved) : std::vector<std::string>{};
}

// Calls the renderer of the row with this id, whether or not the resolver would select that row
// for `r`. The default context suits the hashline renderer; the replace renderer needs one with
// the replace mode set.
Result<RenderedWorkflow> render(std::string_view id, const CapabilityResolution& r,
                                WorkflowRenderContext ctx = {}) {
  for (const PromptWorkflow& w : workflow_registry()) {
    if (w.id == id) return w.renderer(ctx, r, w);
  }
  return fail("no such workflow");
}

// The order matters beyond this list: other tests here change rows 0, 2, 3 and 4 by index, so
// moving a row means adjusting them too.
TEST(PromptWorkflowsTest, TableHoldsElevenRowsInOrder) {
  std::vector<std::string> ids;
  for (const auto& w : workflow_registry()) ids.push_back(w.id);
  EXPECT_EQ(ids, (std::vector<std::string>{
                     "search-then-inspect", "hashline-edit", "replace-edit",
                     "specialized-provider-routing", "specialized-mutation-routing",
                     "python-execution-routing", "todo-inspection", "todo-structure",
                     "todo-progress", "plan-lifecycle", "memory-recall"}));
  // Row 10 is the last one, memory-recall.
  EXPECT_EQ(workflow_registry()[10].priority, 90);
}

TEST(PromptWorkflowsTest, SelectionAndExclusiveGroups) {
  // These bindings satisfy both edit workflows, which exclude each other: hashline-edit (row 1)
  // wins here, and replace-edit (row 2) appears once the hashline capabilities are gone.
  const auto edit_both = resolution({{C::EditableSnapshotRead, "Read"},
                                     {C::HashlineEdit, "Edit"},
                                     {C::PathRead, "Read"},
                                     {C::ContentReplaceEdit, "Replace"}});
  EXPECT_EQ(active_ids(edit_both), (std::vector<std::string>{"hashline-edit"}));
  EXPECT_EQ(active_ids(resolution({{C::PathRead, "Read"}, {C::ContentReplaceEdit, "Replace"}})),
            (std::vector<std::string>{"replace-edit"}));
  // One pair of bindings can activate several rows, as long as they do not exclude each other.
  EXPECT_EQ(active_ids(resolution({{C::ContentSearch, "Grep"}, {C::PathRead, "Read"}})),
            (std::vector<std::string>{"search-then-inspect", "memory-recall"}));
  // A shell alone activates nothing; the mutation routing row also needs a capability such as
  // FileEdit beside it, as the next check shows.
  EXPECT_EQ(active_ids(resolution({{C::ShellExec, "Bash"}})), (std::vector<std::string>{}));
  EXPECT_EQ(active_ids(resolution({{C::ShellExec, "Bash"}, {C::FileEdit, "Edit"}})),
            (std::vector<std::string>{"specialized-mutation-routing"}));
  EXPECT_EQ(
      active_ids(resolution({{C::TodoInspect, "TodoRead"},
                             {C::TodoProgressTransition, "TodoAdvance"},
                             {C::SandboxedPythonExec, "PythonSandbox"}})),
      (std::vector<std::string>{"python-execution-routing", "todo-inspection", "todo-progress"}));
  // A specialized primary without a fallback is no routing fact.
  EXPECT_EQ(active_ids(resolution({{C::PathDiscovery, "Glob"}})), (std::vector<std::string>{}));
  EXPECT_EQ(active_ids(resolution({{C::PathDiscovery, "Glob~Bash"}})),
            (std::vector<std::string>{"specialized-provider-routing"}));

  // In a group, a higher priority beats a lower table index.
  std::vector<PromptWorkflow> table(workflow_registry().begin(), workflow_registry().end());
  // Row 2 is replace-edit. With the same bindings as at the top of the test, the raised priority
  // alone turns the result from hashline-edit to replace-edit.
  table[2].priority = 200;
  auto resolved = resolve_workflows(table, edit_both);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(workflow_ids(*resolved), (std::vector<std::string>{"replace-edit"}));
}

// Pins the exact bytes behind the fingerprint: the seed, then the active workflow ids, then the
// facts, each ended by a NUL. A change to the order, a name or a separator changes the hash and
// fails here.
TEST(PromptWorkflowsTest, FingerprintVector) {
  struct Case {
    CapabilityResolution r;
    std::string input;
  };
  using namespace std::string_literals;
  // The `s` suffix keeps the NUL bytes. A plain literal would be cut at its first NUL, losing the
  // terminator here and everything after the first id in the cases below.
  const std::string seed = "vesk-prompt-workflows-v1\0"s;
  // With nothing bound the input is the seed alone. In the second case PathRead comes before
  // ContentSearch although the pairs are listed the other way round. In the third, one binding
  // gives two facts: the capability itself and its having a fallback.
  const Case cases[] = {
      {resolution({}), seed},
      {resolution({{C::ContentSearch, "Grep"}, {C::PathRead, "Read"}}),
       seed + "search-then-inspect\0memory-recall\0ToolCapability(PathRead)\0"
              "ToolCapability(ContentSearch)\0"s},
      {resolution({{C::PathRead, "Read~Bash"}}),
       seed + "specialized-provider-routing\0ToolCapability(PathRead)\0"
              "SpecializedWithFallback(PathRead)\0"s},
  };
  for (const Case& c : cases) {
    auto resolved = resolve_workflows(workflow_registry(), c.r);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->fingerprint, hash::sha256_hex(c.input));
  }
}

// Nothing is bound in these calls, yet each one fails: the resolver rejects a malformed row even
// when no capability could activate it.
TEST(PromptWorkflowsTest, TableChecks) {
  const CapabilityResolution none;
  std::vector<PromptWorkflow> dup(workflow_registry().begin(), workflow_registry().end());
  // Row 3 takes the id of row 0.
  dup[3].id = "search-then-inspect";
  EXPECT_EQ(test_support::error_of(resolve_workflows(dup, none)).message(),
            "duplicate workflow id 'search-then-inspect'");
  std::vector<PromptWorkflow> empty(workflow_registry().begin(), workflow_registry().end());
  empty[0].first.clear();
  EXPECT_EQ(test_support::error_of(resolve_workflows(empty, none)).message(),
            "workflow requirement cannot be empty");
  std::vector<PromptWorkflow> both(workflow_registry().begin(), workflow_registry().end());
  // Row 4 loses its `second` list and reports a different error than row 0 did for an emptied
  // `first`, so the two rows cannot be swapped in this test.
  both[4].second.clear();
  EXPECT_EQ(test_support::error_of(resolve_workflows(both, none)).message(),
            "Condition failed: `!all.is_empty() && !any.is_empty()`");
}

// Each edit renderer checks the configured edit mode as well as using the bindings, so fitting
// bindings with the wrong mode give an error instead of text for the wrong tool.
TEST(PromptWorkflowsTest, EditRenderersFollowTheEditMode) {
  const auto hashline = resolution({{C::EditableSnapshotRead, "Read"},
                                    {C::HashlineEdit, "Edit"},
                                    {C::ContentSearch, "Grep"},
                                    {C::FileOverwrite, "Write"}});
  auto h = render("hashline-edit", hashline, {.enforce_seen_lines = true});
  ASSERT_TRUE(h) << h.error().full();
  EXPECT_TRUE(h->content.starts_with("Use Read (or another active provider"));
  EXPECT_NE(h->content.find("Seen-line enforcement is enabled."), std::string::npos);
  EXPECT_NE(h->content.find("- Prefer one Write rewrite for many large-file changes."),
            std::string::npos);
  EXPECT_TRUE(
      h->content.ends_with("\nGrep results may also provide per-file hashline headers "
                           "and mark only displayed match/context lines as seen."));
  // A leftover "{{" would mean that a template placeholder was not filled in.
  EXPECT_EQ(h->content.find("{{"), std::string::npos);
  // Four bindings on four different tools: each tool is named once, and there are four facts.
  EXPECT_EQ(h->tool_refs, (std::set<std::string>{"Edit", "Grep", "Read", "Write"}));
  EXPECT_EQ(h->fact_refs.size(), 4u);

  // Without a FileOverwrite binding the advice on large changes names Edit instead of Write, and
  // the default context leaves seen-line enforcement off.
  auto batch = render("hashline-edit",
                      resolution({{C::EditableSnapshotRead, "Read"}, {C::HashlineEdit, "Edit"}}));
  ASSERT_TRUE(batch);
  EXPECT_NE(batch->content.find("- Batch related changes into one Edit call."), std::string::npos);
  EXPECT_NE(batch->content.find("Seen-line enforcement is disabled."), std::string::npos);

  // The threshold is printed with three decimals, so 0.95 has to appear as 0.950 below.
  const WorkflowRenderContext replace_mode{
      .fuzzy_threshold = 0.95, .edit_mode = config::EditMode::Replace, .fuzzy_match = false};
  EXPECT_EQ(test_support::error_of(render("hashline-edit", hashline, replace_mode)).message(),
            "hashline workflow/config mismatch");
  const auto replace = resolution({{C::PathRead, "Read"}, {C::ContentReplaceEdit, "Replace"}});
  EXPECT_EQ(test_support::error_of(render("replace-edit", replace)).message(),
            "replace workflow/config mismatch");
  auto r = render("replace-edit", replace, replace_mode);
  ASSERT_TRUE(r);
  EXPECT_NE(r->content.find("Fuzzy matching is disabled with threshold 0.950."), std::string::npos);
  EXPECT_TRUE(
      r->content.starts_with("Use Read to inspect the target, then call Replace with one "
                             "existing"));
}

TEST(PromptWorkflowsTest, RoutingRenderers) {
  // Glob has no fallback, so it gets no line in the text and is missing from `tool_refs`, while
  // Bash is listed once although two bindings fall back to it.
  auto routing = render("specialized-provider-routing", resolution({{C::PathRead, "Read~Bash"},
                                                                    {C::ContentSearch, "Grep~Bash"},
                                                                    {C::PathDiscovery, "Glob"}}));
  ASSERT_TRUE(routing);
  EXPECT_TRUE(routing->content.ends_with(
      "</critical>\n- For path reading, prefer Read. Use Bash only when shell semantics are "
      "genuinely required.\n- For content search, prefer Grep. Use Bash only when shell "
      "semantics are genuinely required."));
  EXPECT_EQ(routing->tool_refs, (std::set<std::string>{"Bash", "Grep", "Read"}));
  // With no fallback left there is nothing to route, and the renderer fails rather than giving a
  // heading with no lines under it.
  EXPECT_EQ(test_support::error_of(
                render("specialized-provider-routing", resolution({{C::PathRead, "Read"}})))
                .message(),
            "routing workflow activated without a routable binding");

  // Every mutation capability is served by the shell's own tool, so there is no other tool to
  // prefer over it.
  const auto same_tool = resolution({{C::ShellExec, "Bash"},
                                     {C::FileCreate, "Bash"},
                                     {C::FileOverwrite, "Bash"},
                                     {C::FileEdit, "Bash"}});
  EXPECT_EQ(test_support::error_of(render("specialized-mutation-routing", same_tool)).message(),
            "mutation routing workflow activated without distinct specialized providers");
  // One mutation tool that differs from the shell is enough; capabilities without a binding add no
  // line.
  auto mutation = render("specialized-mutation-routing",
                         resolution({{C::ShellExec, "Bash"}, {C::FileCreate, "Write"}}));
  ASSERT_TRUE(mutation);
  EXPECT_TRUE(mutation->content.ends_with(
      "</critical>\n- For file creation, use Write rather than Bash redirection or heredocs."));

  // With both kinds of Python bound, each tool gets its own line, host before sandboxed.
  auto python = render(
      "python-execution-routing",
      resolution({{C::HostPythonExec, "Python"}, {C::SandboxedPythonExec, "PythonSandbox"}}));
  ASSERT_TRUE(python);
  EXPECT_TRUE(python->content.ends_with(
      "</critical>\n- Python provides host execution.\n- PythonSandbox provides sandboxed "
      "execution."));
}

}  // namespace
}  // namespace vesk::prompt
