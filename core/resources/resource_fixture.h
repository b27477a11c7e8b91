// A tool context with the built-in resource handlers, and `Read` calls through it, for
// the tests of the resource handlers.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/resources/builtin_handlers.h"
#include "core/tools/path_target.h"
#include "core/tools/read.h"
#include "core/tools/tool.h"
#include "tests/support/read_calls.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_context.h"

namespace vesk::resources {

class ResourceFixture : public ::testing::Test {
 protected:
  ResourceFixture() : ctx_(test_support::make_tool_context(root())) {
    ctx_.session_dir = root() / "session";
    ctx_.home = root() / "home";
    ctx_.resources =
        std::make_shared<tools::ResourceRegistry>(register_builtin_resource_handlers());
  }

  const std::filesystem::path& root() const { return tmp_.path(); }

  // What the handler answers, as Read hands it the target.
  Result<tools::ResourceContent> read_through_registry(std::string_view target) {
    auto parsed = tools::parse_path_selector(target);
    if (!parsed) return fail(std::move(parsed.error()));
    return tools::read_resource(*ctx_.resources, *parsed, ctx_);
  }

  Result<tools::ToolOutput> read(std::string_view target) {
    return test_support::read_target(ctx_, target);
  }
  std::string text(std::string_view target) { return test_support::read_text(ctx_, target); }
  std::string error(std::string_view target) { return test_support::read_error(ctx_, target); }

  test_support::TempDir tmp_{"vesk-resource"};
  tools::ToolContext ctx_;
};

}  // namespace vesk::resources
