/*
 * Runs the full resolution on small settings and checks which tools come out active, why others
 * are hidden, and how capabilities are bound. The helpers flatten a resolution into name lists,
 * JSON or short strings such as "Read+Bash", so that one comparison covers both content and order.
 * Further tests pin exact error messages, the way custom tools join in, the bytes behind both
 * fingerprints and the requirement checks. Since the built-in catalogue is used as it is, changes
 * to its tools, order or offers show up in the expected values.
 */
#include "core/tools/surface.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/base/hash.h"
#include "core/base/json_writer.h"
#include "tests/support/results.h"

namespace vesk::tools {
namespace {

using nlohmann::json;
using U = UnavailabilityReason;
using C = SemanticCapability;

std::vector<std::string> names(const SurfaceResolution& r) { return collect_tool_names(*r.surface); }

json hidden(const SurfaceResolution& r) {
  // Starts as an array so that a surface with nothing hidden compares equal to [] and not to null.
  json out = json::array();
  for (const auto& v : hidden_tools_json(*r.surface)) out.push_back(v.get());
  return out;
}

// "Read" or "Read+Bash" for a bound capability, "" for an unbound one.
std::string binding(const SurfaceResolution& r, C c) {
  const CapabilityBinding* b = r.capabilities->find(c);
  if (b == nullptr) return "";
  std::string out = b->primary.tool;
  for (const auto& alt : b->alternatives) out += "+" + alt.tool;
  return out;
}

// Always sets the list, even when it is empty: with_tools({}) permits no tool, whereas default
// settings carry no list and permit the usual ones.
config::ToolSettings with_tools(std::vector<std::string> tools) {
  config::ToolSettings s;
  s.enabled_tools = std::move(tools);
  return s;
}

TEST(ToolSurfaceTest, DefaultSurfaceAndBindings) {
  auto r = resolve_tool_surface(config::ToolSettings{}, false, false, {});
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(names(*r),
            (std::vector<std::string>{"Read", "Glob", "Grep", "Write", "Edit", "Bash", "Python",
                                      "TodoRead", "TodoWrite", "TodoAdvance", "PlanDraft",
                                      "PlanConfirm", "PlanClear", "SubAgent"}));
  EXPECT_EQ(hidden(*r), json::parse(R"([{"name":"PythonSandbox","reason":"FeatureUnavailable"}])"));
  // Positions count from zero in surface order: Read 0, Glob 1, Grep 2, Write 3, Edit 4, Bash 5.
  EXPECT_EQ(r->surface->index.at("Bash"), 5u);
  EXPECT_EQ(r->surface->tools[5].spec.effect, ToolEffect::Execute);
  EXPECT_EQ(binding(*r, C::PathRead), "Read+Bash");
  EXPECT_EQ(binding(*r, C::DataCompute), "Python");
  // The default edit mode is Hashline, so Edit provides HashlineEdit and its offer for content
  // replacement is filtered out.
  EXPECT_EQ(binding(*r, C::ContentReplaceEdit), "");
  EXPECT_EQ(binding(*r, C::HashlineEdit), "Edit");
  EXPECT_EQ(binding(*r, C::EditableSnapshotRead), "Read");
  EXPECT_EQ(binding(*r, C::Delegation), "SubAgent");
  EXPECT_EQ(r->capabilities->bindings.front().capability, C::PathRead);  // capability order
  const json first = capability_bindings_json(*r->capabilities).front().get();
  EXPECT_EQ(first, json::parse(R"({"capability":"PathRead","primary":"Read","tier":"Specialized",
      "alternatives":["Bash"],"use_scope":"FilesystemPath"})"));
  // The fingerprint texts: one binding line per offer in "tool:kind:priority:condition" form.
  const auto items = satisfied_requirement_items(*r->capabilities);
  // PathRead has Read as its Specialized primary and Bash as a Fallback, which earns the item.
  // DataCompute has Python alone, with no alternative to fall back on.
  EXPECT_TRUE(items.contains({RequirementItemKind::SpecializedWithFallback, C::PathRead}));
  EXPECT_FALSE(items.contains({RequirementItemKind::SpecializedWithFallback, C::DataCompute}));
}

// Which tools each setting hides, and why.
TEST(ToolSurfaceTest, HidingRules) {
  // The active list is compared in full and in order, while some_hidden names only the hidden
  // tools worth checking in that case.
  struct Case {
    const char* what;
    config::ToolSettings settings;
    bool sub_agent;
    bool vfs;
    std::vector<std::string> active;
    std::map<std::string, U> some_hidden;
  };
  config::ToolSettings always_ask;
  always_ask.approval_mode = config::ApprovalMode::AlwaysAsk;
  config::ToolSettings write_mode;
  write_mode.approval_mode = config::ApprovalMode::Write;
  // A per-tool entry is added to a mode that would ask, to show that the entry wins for Bash while
  // Write still follows the mode.
  config::ToolSettings bash_allowed = always_ask;
  bash_allowed.approval["Bash"] = config::ApprovalDecision::Allow;
  config::ToolSettings read_prompt;
  read_prompt.approval["Read"] = config::ApprovalDecision::Prompt;
  // Edit has to be hidden along with Read: it requires Read, so leaving it active would make the
  // resolution fail instead of giving a surface to compare.
  read_prompt.approval["Edit"] = config::ApprovalDecision::Deny;
  config::ToolSettings read_prompt_always_ask = always_ask;
  // No entry for Edit is needed here, because the always-ask mode already hides it and a hidden
  // tool's dependencies are not checked.
  read_prompt_always_ask.approval["Read"] = config::ApprovalDecision::Prompt;
  const std::vector<Case> cases = {
      {"always-ask", always_ask, false, false, {"Read", "Glob", "Grep", "TodoRead"},
       {{"TodoWrite", U::ApprovalPromptUnavailable}, {"Bash", U::ApprovalPromptUnavailable}}},
      {"write", write_mode, false, false,
       {"Read", "Glob", "Grep", "Write", "Edit", "TodoRead", "TodoWrite", "TodoAdvance",
        "PlanDraft", "PlanConfirm", "PlanClear"},
       {{"SubAgent", U::ApprovalPromptUnavailable}}},
      {"allow beats the mode", bash_allowed, false, false,
       {"Read", "Glob", "Grep", "Bash", "TodoRead"}, {{"Write", U::ApprovalPromptUnavailable}}},
      {"prompt and deny entries", read_prompt, false, false,
       {"Glob", "Grep", "Write", "Bash", "Python", "TodoRead", "TodoWrite", "TodoAdvance",
        "PlanDraft", "PlanConfirm", "PlanClear", "SubAgent"},
       {{"Read", U::ApprovalPromptUnavailable}, {"Edit", U::DeniedByApproval}}},
      {"a prompt entry beats a mode that allows the tool", read_prompt_always_ask, false, false,
       {"Glob", "Grep", "TodoRead"}, {{"Read", U::ApprovalPromptUnavailable}}},
      {"sub-agent on a read-only fs", {}, true, true,
       {"Read", "Glob", "Grep", "Write", "Bash", "Python", "TodoRead", "TodoWrite", "TodoAdvance",
        "PlanDraft", "PlanConfirm", "PlanClear"},
       {{"SubAgent", U::UnavailableForRole}, {"Edit", U::UnavailableForBackend}}},
      {"empty list", with_tools({}), false, false, {},
       {{"Read", U::NotWhitelisted}, {"PythonSandbox", U::FeatureUnavailable}}},
  };
  // The label is printed with each check, since the cases share these lines. A failed ASSERT
  // leaves the test, so later cases do not run after it.
  for (const Case& c : cases) {
    auto r = resolve_tool_surface(c.settings, c.sub_agent, c.vfs, {});
    ASSERT_TRUE(r) << c.what << ": " << r.error().full();
    EXPECT_EQ(names(*r), c.active) << c.what;
    for (const auto& [name, reason] : c.some_hidden) {
      // Checked first because at() throws on a missing name, which would hide the name of the
      // case.
      ASSERT_TRUE(r->surface->hidden.contains(name)) << c.what << " " << name;
      EXPECT_EQ(r->surface->hidden.at(name), reason) << c.what << " " << name;
    }
  }
}

TEST(ToolSurfaceTest, ResolutionFailures) {
  config::ToolSettings deny_read;
  deny_read.approval["Read"] = config::ApprovalDecision::Deny;
  config::ToolSettings bad_key;
  // Tool names are matched by case, so "bash" is an unknown key and not a setting for Bash.
  bad_key.approval["bash"] = config::ApprovalDecision::Allow;
  struct Case {
    config::ToolSettings settings;
    bool vfs;
    std::string error;
  };
  // The errors come from different stages. Repeated, feature-gated and unknown names fail in
  // validation, Edit on the read-only backend fails while entries are classified, and a missing
  // Read fails in the dependency check that follows. Listing Edit without Read and denying Read
  // end in the same message.
  const Case cases[] = {
      {deny_read, false, "tool 'Edit' requires active tool 'Read'"},
      {with_tools({"Edit"}), false, "tool 'Edit' requires active tool 'Read'"},
      {with_tools({"Read", "Edit"}), true,
       "tool 'Edit' is unavailable with the read-only VFS backend because it requires a local "
       "editable snapshot provider"},
      {with_tools({"Read", "Read"}), false, "duplicate enabled tool 'Read'"},
      {with_tools({"PythonSandbox"}), false,
       "tool 'PythonSandbox' in enabled_tools requires the 'python-sandbox' feature in this "
       "build"},
      {bad_key, false,
       "unknown tool 'bash' in tool approval override; known tools: Read, Glob, Grep, Write, "
       "Edit, Bash, Python, TodoRead, TodoWrite, TodoAdvance, PlanDraft, PlanConfirm, PlanClear, "
       "SubAgent, PythonSandbox"},
  };
  for (const Case& c : cases) {
    auto r = resolve_tool_surface(c.settings, false, c.vfs, {});
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(ToolSurfaceTest, BackendAndEditModeShapeTheBindings) {
  auto vfs = resolve_tool_surface(config::ToolSettings{}, false, true, {});
  ASSERT_TRUE(vfs);
  // Bash itself is still active on this backend; only its local-only offers are dropped, so Read
  // is left without an alternative.
  EXPECT_EQ(binding(*vfs, C::PathRead), "Read");  // Bash fallbacks need the local fs
  EXPECT_EQ(binding(*vfs, C::EditableSnapshotRead), "");
  EXPECT_EQ(binding(*vfs, C::PathDiscovery), "Glob");

  config::ToolSettings replace;
  // Replace mode swaps the capability Edit provides. It also removes the snapshot read, this time
  // because of the mode, whereas above the backend was the cause.
  replace.edit_mode = config::EditMode::Replace;
  auto r = resolve_tool_surface(replace, false, false, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(binding(*r, C::ContentReplaceEdit), "Edit");
  EXPECT_EQ(binding(*r, C::HashlineEdit), "");
  EXPECT_EQ(binding(*r, C::EditableSnapshotRead), "");
}

TEST(ToolSurfaceTest, CustomToolsJoinTheSurfaceAndTheBindings) {
  const json schema = {{"type", "object"}, {"additionalProperties", false}};
  // The three tools cover different paths: one offers a capability, one must be asked for by name,
  // and one depends on the first.
  std::vector<CustomToolDefinition> custom(3);
  custom[0].name = "deploy";
  custom[0].description = "Deploys";
  custom[0].input_schema = schema;
  custom[0].effect = ToolEffect::Execute;
  custom[0].offers = {{200, C::PathRead, CapabilityCondition::Unconditional, OfferKind::Fallback}};
  custom[1].name = "secret";
  custom[1].input_schema = schema;
  custom[1].explicit_only = true;
  custom[2].name = "needs_deploy";
  custom[2].input_schema = schema;
  custom[2].dependencies = {"deploy"};

  auto r = resolve_tool_surface(config::ToolSettings{}, false, false, custom);
  ASSERT_TRUE(r) << r.error().full();
  // Custom tools follow the built-in ones in the order they are given, so the last definition ends
  // the list.
  EXPECT_EQ(names(*r).back(), "needs_deploy");
  EXPECT_FALSE(r->surface->index.contains("secret"));
  // An explicit-only custom tool that nobody listed leaves no trace, unlike a built-in one, which
  // would be recorded as hidden with ExplicitOptInRequired.
  EXPECT_FALSE(r->surface->hidden.contains("secret"));
  EXPECT_EQ(r->surface->tools[r->surface->index.at("deploy")].definition.get(),
            json::parse(R"({"name":"deploy","description":"Deploys",
                "input_schema":{"type":"object","additionalProperties":false}})"));
  // A fallback sorts after Specialized offers; the higher priority first among fallbacks.
  EXPECT_EQ(binding(*r, C::PathRead), "Read+deploy+Bash");
  ASSERT_TRUE(surface_lookup(*r->surface, "deploy"));
  EXPECT_EQ(surface_lookup(*r->surface, "deploy")->effect, ToolEffect::Execute);
  EXPECT_FALSE(surface_lookup(*r->surface, "nothing"));

  // The approval map decides for custom tools too; a dependency that is hidden fails.
  config::ToolSettings denied;
  // Denying deploy hides it, yet needs_deploy stays on the surface, so the check made after all
  // custom tools are placed reports the gap.
  denied.approval["deploy"] = config::ApprovalDecision::Deny;
  auto d = resolve_tool_surface(denied, false, false, custom);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "tool 'needs_deploy' requires active tool 'deploy'");

  // The list names secret first, but the surface still puts built-in tools before custom ones.
  // Being listed is enough to opt in to secret. The unlisted needs_deploy is not considered at
  // all, so its missing dependency raises no error.
  auto only = resolve_tool_surface(with_tools({"secret", "Read"}), false, false, custom);
  ASSERT_TRUE(only) << only.error().full();
  EXPECT_EQ(names(*only), (std::vector<std::string>{"Read", "secret"}));
  EXPECT_EQ(only->surface->hidden.at("Bash"), U::NotWhitelisted);
}

TEST(ToolSurfaceTest, FingerprintsFollowWhatTheModelSees) {
  // Returns a copy of the string, since the resolution it comes from is destroyed when the
  // statement ends.
  auto fp = [](const config::ToolSettings& s) {
    return resolve_tool_surface(s, false, false, {})->surface->fingerprint;
  };
  config::ToolSettings base;
  config::ToolSettings limit = base;
  // The tools offered stay the same, and the digest covers just names and definitions, so a
  // difference means the limit reaches the text of a definition.
  limit.tool_result_max_bytes = 5000;
  config::ToolSettings mode = base;
  mode.edit_mode = config::EditMode::Replace;
  // The order of the enabled list does not matter: active names are collected in a set and the
  // surface follows its own order.
  EXPECT_EQ(fp(with_tools({"Read", "Grep"})), fp(with_tools({"Grep", "Read"})));
  EXPECT_NE(fp(with_tools({"Read", "Grep"})), fp(base));
  EXPECT_NE(fp(limit), fp(base));
  EXPECT_NE(fp(mode), fp(base));
  EXPECT_EQ(fp(base), fp(base));  // stable across runs of the resolution
  EXPECT_EQ(fp(with_tools({})), hash::sha256_hex(std::string("vesk-tool-surface-v1") + '\0'));
  // Per tool: its name, a zero byte, its compact definition and a zero byte.
  auto read_only = resolve_tool_surface(with_tools({"Read"}), false, false, {});
  ASSERT_TRUE(read_only);
  ASSERT_EQ(read_only->surface->tools.size(), 1u);
  // Grouping from the left keeps every step a std::string operation. The zero bytes are added as
  // characters because a C string literal would end at the first one.
  std::string surface_text = std::string("vesk-tool-surface-v1") + '\0' + "Read" + '\0';
  // Fully qualified because the using declaration above makes the plain name json mean the
  // nlohmann type.
  vesk::json::dump_to(surface_text, read_only->surface->tools[0].definition.get());
  surface_text += '\0';
  EXPECT_EQ(read_only->surface->fingerprint, hash::sha256_hex(surface_text));
  auto empty = resolve_tool_surface(with_tools({}), false, false, {});
  ASSERT_TRUE(empty);
  // Without active tools no offer passes the filter, so the digest below covers only the tag and
  // its zero byte.
  EXPECT_TRUE(empty->capabilities->bindings.empty());
  EXPECT_EQ(empty->capabilities->fingerprint,
            hash::sha256_hex(std::string("vesk-tool-capabilities-v1") + '\0'));

  // The capability fingerprint digests "tool:kind:priority:condition" per offer.
  auto one = resolve_tool_surface(with_tools({"SubAgent"}), false, false, {});
  ASSERT_TRUE(one);
  std::string text = std::string("vesk-tool-capabilities-v1") + '\0' + "Delegation" + '\0' +
                     "SubAgent:Specialized:100:Unconditional" + '\0';
  EXPECT_EQ(one->capabilities->fingerprint, hash::sha256_hex(text));
}

TEST(ToolSurfaceTest, GuidanceAndRequirements) {
  auto r = resolve_tool_surface(with_tools({"Read", "Bash"}), false, false, {});
  ASSERT_TRUE(r);
  const std::vector<std::string> ok = {"Read"};
  // Grep comes before Glob here on purpose: both are inactive, and the error must name Glob, which
  // is first in byte order.
  const std::vector<std::string> bad = {"Read", "Grep", "Glob"};
  EXPECT_TRUE(check_guidance_tools_active(ok, *r->surface));
  EXPECT_EQ(test_support::error_of(check_guidance_tools_active(bad, *r->surface)).message(),
            "runtime guidance referenced inactive tool 'Glob'");

  // Written by hand and not taken from the resolution, so that the checks below depend on exactly
  // one item.
  const std::set<RequirementItem> have = {{RequirementItemKind::ToolCapability, C::PathRead}};
  EXPECT_TRUE(capability_requirement_met({}, have));
  // Asking for any item out of an empty list cannot be met, while the wholly empty requirement
  // above is met by default.
  EXPECT_FALSE(capability_requirement_met({.has_any = true}, have));
  // Every item in all must be present, but one match in any is enough: ShellExec is missing and
  // PathRead satisfies both lists.
  EXPECT_TRUE(capability_requirement_met(
      {.all = {{RequirementItemKind::ToolCapability, C::PathRead}},
       .any = {{RequirementItemKind::ToolCapability, C::ShellExec},
               {RequirementItemKind::ToolCapability, C::PathRead}},
       .has_any = true},
      have));
  // Having the capability does not imply the stronger item: the two kinds are separate entries,
  // even for the same capability.
  EXPECT_FALSE(capability_requirement_met(
      {.all = {{RequirementItemKind::SpecializedWithFallback, C::PathRead}}}, have));
}

}  // namespace
}  // namespace vesk::tools
