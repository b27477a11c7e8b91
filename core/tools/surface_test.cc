#include "core/tools/surface.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/base/hash.h"

namespace vesk::tools {
namespace {

using nlohmann::json;

std::vector<std::string> names(const SurfaceResolution& r) {
  return collect_tool_names(*r.surface);
}

json hidden(const SurfaceResolution& r) {
  json out = json::array();
  for (const auto& v : hidden_tools_json(*r.surface)) out.push_back(v.get());
  return out;
}

TEST(ToolSurfaceTest, DefaultSurface) {
  auto r = resolve_tool_surface(config::ToolSettings{}, false, false, {});
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(names(*r),
            (std::vector<std::string>{"Read", "Glob", "Grep", "Write", "Edit", "Bash", "Python",
                                      "TodoRead", "TodoWrite", "TodoAdvance", "PlanDraft",
                                      "PlanConfirm", "PlanClear", "SubAgent"}));
  EXPECT_EQ(hidden(*r), json::parse(R"([{"name":"PythonSandbox","reason":"FeatureUnavailable"}])"));
  EXPECT_EQ(r->role, AgentRole::Primary);
  EXPECT_EQ(r->backend, FilesystemBackend::Local);
  EXPECT_EQ(agent_role_name(r->role), "Primary");
  EXPECT_EQ(filesystem_backend_name(FilesystemBackend::ReadOnlyVfs), "ReadOnlyVfs");
  EXPECT_EQ(r->surface->index.at("Bash"), 5u);
  EXPECT_EQ(r->surface->fingerprint.size(), 64u);
  EXPECT_TRUE(capability_bindings_json(*r->capabilities).empty());
  EXPECT_EQ(r->capabilities->fingerprint,
            hash::sha256_hex(std::string("vesk-tool-capabilities-v1") + '\0'));
}

TEST(ToolSurfaceTest, RoleBackendWhitelistAndCustomTools) {
  auto sub = resolve_tool_surface(config::ToolSettings{}, true, true, {});
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->role, AgentRole::SubAgent);
  EXPECT_EQ(sub->backend, FilesystemBackend::ReadOnlyVfs);
  EXPECT_EQ(hidden(*sub), json::parse(R"([{"name":"Edit","reason":"UnavailableForBackend"},
      {"name":"PythonSandbox","reason":"FeatureUnavailable"},
      {"name":"SubAgent","reason":"UnavailableForRole"}])"));

  config::ToolSettings listed;
  listed.enabled_tools = std::vector<std::string>{"Read", "Edit"};
  auto vfs_edit = resolve_tool_surface(listed, false, true, {});
  ASSERT_FALSE(vfs_edit);
  EXPECT_EQ(vfs_edit.error().message(),
            "tool 'Edit' is unavailable with the read-only VFS backend because it requires a "
            "local editable snapshot provider");

  const std::vector<CustomToolDefinition> custom = {
      {.name = "deploy", .description = "Deploys", .input_schema = json{{"type", "object"}}},
      {.name = "secret", .description = "", .input_schema = json{}, .explicit_only = true},
  };
  auto with_custom = resolve_tool_surface(config::ToolSettings{}, false, false, custom);
  ASSERT_TRUE(with_custom);
  EXPECT_EQ(names(*with_custom).back(), "deploy");
  EXPECT_FALSE(with_custom->surface->index.contains("secret"));
  EXPECT_FALSE(with_custom->surface->hidden.contains("secret"));
  EXPECT_EQ(
      with_custom->surface->tools.back().definition.get(),
      json::parse(R"({"name":"deploy","description":"Deploys","input_schema":{"type":"object"}})"));

  listed.enabled_tools = std::vector<std::string>{"secret", "Read"};
  auto only = resolve_tool_surface(listed, false, false, custom);
  ASSERT_TRUE(only);
  EXPECT_EQ(names(*only), (std::vector<std::string>{"Read", "secret"}));
  EXPECT_EQ(only->surface->hidden.at("Bash"), UnavailabilityReason::NotWhitelisted);
}

TEST(ToolSurfaceTest, FingerprintFollowsTheSurfaceNotTheListOrder) {
  config::ToolSettings a, b, empty;
  a.enabled_tools = std::vector<std::string>{"Read", "Grep"};
  b.enabled_tools = std::vector<std::string>{"Grep", "Read"};
  empty.enabled_tools = std::vector<std::string>{};
  auto ra = resolve_tool_surface(a, false, false, {});
  auto rb = resolve_tool_surface(b, false, false, {});
  auto re = resolve_tool_surface(empty, false, false, {});
  auto full = resolve_tool_surface(config::ToolSettings{}, false, false, {});
  EXPECT_EQ(ra->surface->fingerprint, rb->surface->fingerprint);
  EXPECT_NE(ra->surface->fingerprint, full->surface->fingerprint);
  EXPECT_TRUE(re->surface->tools.empty());
  EXPECT_EQ(re->surface->fingerprint, hash::sha256_hex(std::string("vesk-tool-surface-v1") + '\0'));
}

}  // namespace
}  // namespace vesk::tools
