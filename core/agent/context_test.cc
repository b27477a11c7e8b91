/*
 * Checks what a turn's context is derived to: the model name and alias table in its config copy,
 * the memory sizes that follow from the trajectory window, and the tools that qualify as
 * inspection. The first two go through derive_child_context on a session that holds nothing but a
 * config. The last calls inspection_providers directly, first on resolved tool surfaces and then
 * on bindings made by hand.
 */
#include "core/agent/context.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/tools/surface.h"

namespace vesk::agent {
namespace {

using tools::SemanticCapability;

runtime::SessionContextRef session_with(config::AgentConfig config) {
  auto s = std::make_shared<runtime::SessionContext>();
  s->config = std::move(config);
  return s;
}

// The primary's condition keeps its default; no test here looks at it.
tools::CapabilityBinding bound(SemanticCapability capability, std::string tool) {
  tools::CapabilityBinding b;
  b.capability = capability;
  b.primary.tool = std::move(tool);
  return b;
}

// Order and duplicates are kept, so a tool that serves two capabilities shows up twice.
std::vector<std::string> provider_tools(const std::vector<InspectionProvider>& providers) {
  std::vector<std::string> out;
  for (const InspectionProvider& p : providers) out.push_back(p.tool);
  return out;
}

// The alias case starts with "pro" mapped to "old-pro-id" and must end with "pro-id"; the case
// without an alias must leave that old entry alone. The displayed name equals config.model in
// both.
TEST(DeriveChildContextTest, TheModelTakesTheAliasAndTheAliasTableMapsIt) {
  config::AgentConfig config;
  config.model = "configured";
  config.model_aliases = {{"flash", "flash-id"}, {"pro", "old-pro-id"}};
  const struct {
    llm::ResolvedModel model;
    std::string config_model;
    std::map<std::string, std::string> aliases;
  } cases[] = {
      {{"pro", "pro-id", "pro-id", std::string("pro")},
       "pro",
       {{"flash", "flash-id"}, {"pro", "pro-id"}}},
      {{"model-id", "model-id", "model-id", std::nullopt},
       "model-id",
       {{"flash", "flash-id"}, {"pro", "old-pro-id"}}},
  };
  for (const auto& c : cases) {
    auto ctx = derive_child_context(session_with(config), c.model);
    EXPECT_EQ(ctx->config.model, c.config_model);
    EXPECT_EQ(ctx->config.model_aliases, c.aliases);
    EXPECT_EQ(ctx->model, c.model.model);
    EXPECT_EQ(ctx->display_model(), c.config_model);
  }
}

// A window of 30 gives a history limit of 30, while a window of 6 still gives 24, so a short
// window does not shrink the history to its own size. The detector takes the window as it is, 6
// included.
TEST(DeriveChildContextTest, MemoriesAreSizedFromTheEditLoopWindow) {
  const struct {
    uint64_t window, history_limit;
  } cases[] = {{30, 30}, {6, 24}};
  for (const auto& c : cases) {
    config::AgentConfig config;
    config.trajectory_window = c.window;
    // Zero is the edge case: the evidence memory is still expected to hold one entry.
    config.history_ring_size = 0;
    config.edit_loop_severity = {0.1, 0.2, 0.3};
    config.edit_alternation_severity = {0.4, 0.5};
    auto ctx = derive_child_context(session_with(config), llm::ResolvedModel{"m", "m", "m", {}});
    EXPECT_EQ(ctx->detector.window, c.window);
    EXPECT_EQ(ctx->decision.trajectory.history_limit, c.history_limit);
    EXPECT_EQ(ctx->decision.trajectory.evidence_memory, 1u);
    EXPECT_EQ(ctx->detector.edit_loop_severity, config.edit_loop_severity);
    EXPECT_EQ(ctx->detector.edit_alternation_severity, config.edit_alternation_severity);
  }
}

TEST(DeriveChildContextTest, InspectionProvidersAreReadOnlyBuiltInPrimariesInCapabilityOrder) {
  // The default surface: Read, Grep, Glob, then Bash for focused verification.
  auto defaults = tools::resolve_tool_surface(config::ToolSettings{}, false, false, {});
  // Fatal on failure, since the next statement dereferences the result.
  ASSERT_TRUE(defaults) << defaults.error().full();
  // Read and Grep appear twice because they are also the primaries for ResourceRead and
  // ResourceSearch, the fourth and fifth places in the order.
  EXPECT_EQ(provider_tools(inspection_providers(*defaults->capabilities)),
            (std::vector<std::string>{"Read", "Grep", "Glob", "Read", "Grep", "Bash"}));

  // Without Bash no focused verification is offered.
  config::ToolSettings no_bash;
  no_bash.enabled_tools = std::vector<std::string>{"Read", "Grep", "Glob"};
  auto hidden = tools::resolve_tool_surface(no_bash, false, false, {});
  ASSERT_TRUE(hidden) << hidden.error().full();
  for (const InspectionProvider& p : inspection_providers(*hidden->capabilities)) {
    EXPECT_NE(p.capability, InspectionCapability::FocusedVerificationExec) << p.tool;
  }

  // A custom primary has no catalogue entry; a mutating one is no inspection, except for
  // focused verification, which runs a command.
  tools::CapabilityResolution bindings;
  // Five bindings leave two: Lookup, Write and Edit drop out, so the first provider is Read under
  // ResourceRead, not under PathRead.
  bindings.bindings = {bound(SemanticCapability::PathRead, "Lookup"),
                       bound(SemanticCapability::ContentSearch, "Write"),
                       bound(SemanticCapability::PathDiscovery, "Edit"),
                       bound(SemanticCapability::ResourceRead, "Read"),
                       bound(SemanticCapability::FocusedVerificationExec, "Bash")};
  const std::vector<InspectionProvider> providers = inspection_providers(bindings);
  EXPECT_EQ(provider_tools(providers), (std::vector<std::string>{"Read", "Bash"}));
  // Stops the test before providers[0] is read from a list that came out too short.
  ASSERT_EQ(providers.size(), 2u);
  EXPECT_EQ(providers[0].capability, InspectionCapability::ResourceRead);
}

}  // namespace
}  // namespace vesk::agent
